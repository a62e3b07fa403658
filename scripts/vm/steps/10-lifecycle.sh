# The package's life on the VM, sourced by scripts/vm-lifecycle.sh (see scripts/vm/README.md).
# Three plugins: the shipped example plugin (compiled, reattachable), the Python example plugin
# under the reattachable name veltra-fleethub, and a plain copy of the example plugin under a
# program path of its own (not reattachable).
# shellcheck shell=bash

example_exe=/usr/libexec/kelvane/kelvane-example-plugin
python_exe=/usr/local/libexec/kelvane-python/kelvane-python-plugin
plain_exe=/usr/local/libexec/kelvane-plain-plugin
lifecycle_plugins="example veltra-fleethub plain"

[ -x "$build_dir/python-plugin/kelvane-python-plugin" ] ||
  { echo "vm-lifecycle.sh: $build_dir/python-plugin is not built (cmake --build $build_dir)" >&2; exit 1; }
vm_payload "$build_dir/bin/kelvane-example-plugin" "$plain_exe" 0755
vm_payload "$build_dir/python-plugin" /usr/local/libexec/kelvane-python
chmod -R go-w "$payload/files/usr/local/libexec/kelvane-python"
rm -rf "$payload/files/usr/local/libexec/kelvane-python/__pycache__"
vm_plugin example <<< "exec: \"$example_exe\""
vm_plugin veltra-fleethub <<< "exec: \"$python_exe\""
vm_plugin plain <<< "exec: \"$plain_exe\""
vm_env KELVANE_FIRST_PASS_PAUSE=1s KELVANE_REPORT_DELAY_MAX=0s

# The upgrade is the same build under a higher version: dpkg replaces every file of it while the
# agent runs, which is what an upgrade does to a running service.
next_version="${version}+vm1"
next_deb="$work/kelvane_next.deb"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next_version/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$work/next" "$next_deb" > /dev/null
rm -rf "$work/next"

exe_of() {  # exe_of NAME: the program path of a lifecycle plugin
  case "$1" in example) echo "$example_exe" ;; veltra-fleethub) echo "$python_exe" ;; plain) echo "$plain_exe" ;; esac
}
declare -A pid=()
# Waits until an agent other than $1 runs and every lifecycle plugin has a process; fills
# agent and pid[NAME].
wait_running() {
  local deadline=$((SECONDS + ${2:-120})) n all
  while :; do
    agent="$(agent_pid)"
    all=1
    for n in $lifecycle_plugins; do
      pid[$n]="$(pids_of "$(exe_of "$n")")"
      [ -n "${pid[$n]}" ] || all=0
    done
    if [ -n "$agent" ] && [ "$agent" != 0 ] && [ "$agent" != "${1:-}" ] && [ "$all" = 1 ]; then return 0; fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 1
  done
}
pids_text() { local n out=""; for n in $lifecycle_plugins; do out+="$n ${pid[$n]:-none}, "; done; echo "${out%, }"; }

# The first accepted report after event line $1 in which every lifecycle plugin is running,
# checked against the instance; prints a summary, fails when none came within $2 seconds.
wait_report() {
  local since="$1" deadline=$((SECONDS + ${2:-120})) out
  while :; do
    if out="$(events_since "$since" | python3 -c '
import json, sys
want, instance = sys.argv[1].split(), sys.argv[2]
for line in sys.stdin:
    e = json.loads(line)
    if e["svc"] != "ias" or not e["ok"] or e["method"] != "PUT":
        continue
    st = {p["name"]: p["status"] for p in e["plugins"]}
    if all(st.get(n) == "running" for n in want) and e["instance"] == instance and e["principal"] == instance:
        print("report accepted for %s (signed with the session key of a token issued to %s): %s" % (
            e["instance"], e["principal"], ", ".join("%s %s" % kv for kv in sorted(st.items()))))
        sys.exit(0)
sys.exit(1)' "$lifecycle_plugins" "$instance_id")"; then echo "$out"; return 0; fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 2
  done
}
refusals_since() {  # refusals_since N: the stand-ins' refusals of the agent's requests
  events_since "$1" | python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if not e["ok"]:
        print("%s %s %s: %s" % (e["svc"], e["method"], e["path"], e.get("reason")))'
}
log_size() { guest sh -c 'wc -c < /var/log/kelvane/agent.log' 2>/dev/null || echo 0; }
log_since() { guest tail -c +"$(( $1 + 1 ))" /var/log/kelvane/agent.log 2>/dev/null; }
# The agent's log lines since byte N written in this boot (the lines of the stop before a
# reboot come first in the file; a line without a time belongs with the one before it).
log_this_boot() {
  log_since "$1" | awk -v b="$(guest uptime -s)" '
    /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]/ {
      t = substr($0, 1, 19); gsub("/", "-", t); on = (t >= b) }
    on'
}
# Reboots and waits for the new boot to answer; fails after 5 minutes. The guest's systemd goes
# through its whole reboot; QEMU (started with -no-reboot) then ends and is started again on
# the same disk, so the machine comes up from a cold reset (under software emulation a warm
# reset left the next boot several times slower here).
reboot_vm() {
  local old
  old="$(boot_id)"
  guest systemctl --no-block reboot > /dev/null 2>&1 || true
  local deadline=$((SECONDS + 300)) now
  while qemu_running; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 1
  done
  wait "$qemu_pid" 2>/dev/null || true
  start_qemu "$used_accel"
  while :; do
    now="$(boot_id || true)"
    [ -z "$now" ] || [ "$now" = "$old" ] || break
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 2
  done
  GUEST_TIMEOUT=300 guest systemctl is-system-running --wait > /dev/null 2>&1 || true
}
show_unit() {  # the unit's cgroup view into the run's log
  say "--- systemctl show Kelvane.service"
  guest systemctl show Kelvane.service >> "$runlog" 2>&1 || true
}

# --- the stand-ins refuse what they must ------------------------------------------------------
step_standins() {
  local out rc
  wait_for 30 grep -q "stand-ins listening" "$work/standins.log" || { detail="the stand-ins did not start, see $work/standins.log"; abort=1; return 1; }
  out="$(ip netns exec "$netns" python3 -B "$rig/standins.py" selfcheck "$work/pki" \
    --metadata "$metadata_addr" --auth "$auth_addr" --ias "$ias_addr" 2>&1)" && rc=0 || rc=$?
  say "$out"
  detail="$(tr '\n' ';' <<< "$out" | sed 's/;$//; s/;/; /g')"
  [ "$rc" = 0 ]
}
vm_step 5 standins step_standins

# --- boot --------------------------------------------------------------------------------------
step_boot() {
  local t0=$SECONDS
  if [ "$accel" != tcg ] && [ -r /dev/kvm ]; then
    start_qemu kvm
    # On some of these machines a guest under KVM stops right after the boot loader's first
    # line ("Probing EDD"): the kernel's own first line is what shows it runs. Under KVM it
    # comes within a second or two; 30 s allow for a loaded machine.
    for _ in $(seq 1 30); do grep -q "Linux version" "$console" && break; qemu_running || break; sleep 1; done
    if ! grep -q "Linux version" "$console"; then
      say "KVM: the kernel printed nothing in 30 s; software emulation instead"
      kill -KILL "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true
      if [ "$accel" = kvm ]; then detail="the kernel printed nothing under KVM in 30 s"; abort=1; return 1; fi
      start_qemu tcg
    fi
  else
    start_qemu tcg
  fi
  if ! wait_for 300 guest true; then
    detail="the VM does not answer after 300 s (accel $used_accel), see $console"; abort=1; return 1
  fi
  local state cg
  state="$(GUEST_TIMEOUT=300 guest systemctl is-system-running --wait 2>/dev/null || true)"
  cg="$(guest stat -fc %T /sys/fs/cgroup 2>/dev/null || true)"
  detail="accel $used_accel, up in $((SECONDS - t0)) s, PID 1 $(guest cat /proc/1/comm) ($state), kernel $(guest uname -r), /sys/fs/cgroup $cg"
  guest test -f /sys/fs/cgroup/cgroup.controllers || { detail="$detail, no cgroup.controllers"; return 1; }
  [ "$(guest cat /proc/1/comm)" = systemd ] && [ "$cg" = cgroup2fs ] && case "$state" in running|degraded) true ;; *) false ;; esac
}
vm_step 10 boot step_boot

# --- install ---------------------------------------------------------------------------------
step_install() {
  gsh 'cp -a /mnt/payload/files/. / &&
       cp /mnt/payload/rig-ca.crt /usr/local/share/ca-certificates/kelvane-vm-rig.crt &&
       update-ca-certificates >/dev/null' >> "$runlog" 2>&1 || { detail="the payload did not go in"; return 1; }
  # No route leaves the VM's link: the install is offline by construction.
  guest dpkg -i /mnt/payload/kelvane.deb >> "$runlog" 2>&1 || { detail="dpkg -i failed, see $runlog"; return 1; }
  gsh 'cp /mnt/payload/agent.yml /etc/kelvane/agent.yml && mkdir -p /etc/sysconfig && cp /mnt/payload/Kelvane.env /etc/sysconfig/Kelvane'
  local st en ac
  st="$(guest dpkg-query -W -f '${Status} ${Version}' kelvane 2>/dev/null)"
  en="$(guest systemctl is-enabled Kelvane.service 2>/dev/null || true)"
  ac="$(guest systemctl is-active Kelvane.service 2>/dev/null || true)"
  detail="dpkg -i offline: $st, unit $en, $ac (not started by hand)"
  [ "$st" = "install ok installed $version" ] && [ "$en" = enabled ] && [ "$ac" = inactive ]
}
vm_step 20 install step_install

# --- the agent starts at boot --------------------------------------------------------------
step_boot_start() {
  events_mark="$(events_count)"
  reboot_vm || { detail="the VM did not come back after a reboot"; abort=1; return 1; }
  if ! wait_running "" 180; then detail="agent \"$agent\", plugins: $(pids_text)"; return 1; fi
  local enter finish cgroup procgroup
  enter="$(guest systemctl show -p ActiveEnterTimestampMonotonic --value Kelvane.service)"
  finish="$(guest systemctl show -p FinishTimestampMonotonic --value)"
  cgroup="$(guest systemctl show -p ControlGroup --value Kelvane.service)"
  procgroup="$(guest cat /proc/"$agent"/cgroup)"
  controllers="$(guest cat "/sys/fs/cgroup$cgroup/cgroup.controllers" 2>/dev/null || true)"
  show_unit
  log_processes "started at boot"
  detail="active at boot (entered before boot finished: $enter < $finish µs), ControlGroup $cgroup (controllers: ${controllers:-none}), agent $agent in $procgroup; $(pids_text)"
  local n ok=1
  for n in $lifecycle_plugins; do
    for p in ${pid[$n]}; do
      case "$(guest cat /proc/"$p"/cgroup)" in "0::$cgroup"|"0::$cgroup/"*) ;; *) ok=0; detail="$detail; $n $p outside the unit's cgroup" ;; esac
    done
  done
  # The agent in the unit's cgroup or one below it (an agent that puts its plugins into cgroups
  # of their own under the unit has to leave the unit's own cgroup on cgroup v2).
  case "$procgroup" in "0::$cgroup"|"0::$cgroup/"*) ;; *) ok=0 ;; esac
  [ "$ok" = 1 ] && [ -n "$finish" ] && [ "$finish" != 0 ] && [ "$enter" -le "$finish" ] &&
    [ "$cgroup" = /system.slice/Kelvane.service ]
}
vm_step 30 boot-start step_boot_start

# --- first reports ---------------------------------------------------------------------------
step_reports() {
  local r refused fed
  r="$(wait_report "$events_mark" 180)" || { detail="no accepted report with every plugin running within 180 s; refusals: $(refusals_since "$events_mark" | head -n 3)"; return 1; }
  fed="$(events_since "$events_mark" | python3 -c '
import json, sys
print(sum(1 for l in sys.stdin if (e := json.loads(l))["svc"] == "auth" and e["ok"] and e["subject"] == sys.argv[1]))' "$instance_id")"
  refused="$(refusals_since "$events_mark")"
  detail="$r; $fed token(s) issued by X.509 federation to the instance's certificate"
  [ -n "$refused" ] && detail="$detail; refused: $(echo "$refused" | head -n 3 | tr '\n' ';')"
  guest grep -q "plugin status updated" /var/log/kelvane/agent.log || { detail="$detail; the agent did not log \"plugin status updated\""; return 1; }
  [ "$fed" -ge 1 ] && [ -z "$refused" ]
}
vm_step 40 reports step_reports

# --- a plugin SIGKILLed is relaunched ----------------------------------------------------------
step_sigkill() {
  local old="${pid[plain]}" new="" size
  size="$(log_size)"
  # shellcheck disable=SC2086  # every pid of the program
  guest kill -KILL $old
  local deadline=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$deadline" ]; do
    new="$(pids_of "$plain_exe")"
    [ -n "$new" ] && [ "$new" != "$old" ] && break
    sleep 1
  done
  detail="plain $old -> ${new:-none}"
  [ -n "$new" ] && [ "$new" != "$old" ] || return 1
  pid[plain]="$new"
  log_since "$size" | grep -q "relaunch plugin:\[plain\]" || { detail="$detail, no \"relaunch plugin:[plain]\" line"; return 1; }
  detail="$detail (\"relaunch plugin:[plain]\")"
}
vm_step 50 sigkill step_sigkill

# Compares two plugin pid sets: the reattachable ones must keep theirs, the plain one must not.
declare -A before=()
remember() { local n; for n in $lifecycle_plugins; do before[$n]="${pid[$n]}"; done; }
kept_check() {  # kept_check: 0 when example and veltra-fleethub kept their pids and plain did not
  local n ok=0 out=""
  for n in example veltra-fleethub; do
    if [ "${before[$n]}" = "${pid[$n]}" ]; then out+="$n kept ${pid[$n]}, "; else out+="$n ${before[$n]} -> ${pid[$n]} (not kept), "; ok=1; fi
  done
  if [ "${before[plain]}" != "${pid[plain]}" ]; then out+="plain ${before[plain]} -> ${pid[plain]}"; else out+="plain kept ${pid[plain]} (should be relaunched)"; ok=1; fi
  kept="$out"
  return $ok
}

# --- restart keeps the reattachable plugins ----------------------------------------------------
step_restart() {
  local a0="$agent"
  remember
  guest systemctl restart Kelvane.service >> "$runlog" 2>&1 || true
  if ! wait_running "$a0" 120; then detail="agent $a0 -> \"$agent\", plugins: $(pids_text)"; return 1; fi
  sleep 3; wait_running "$a0" 60 || true
  local ok=0; kept_check || ok=1
  detail="agent $a0 -> $agent, $kept"
  log_processes "after restart"
  return $ok
}
vm_step 60 restart step_restart

# --- upgrade while running -----------------------------------------------------------------
step_upgrade() {
  local a0="$agent" urc exe v
  remember
  guest dpkg -i /mnt/payload/kelvane_next.deb >> "$runlog" 2>&1 && urc=0 || urc=$?
  if ! wait_running "$a0" 120; then detail="dpkg exit $urc, agent $a0 -> \"$agent\", plugins: $(pids_text)"; return 1; fi
  sleep 3; wait_running "$a0" 60 || true
  exe="$(guest readlink /proc/"$agent"/exe)"
  v="$(guest dpkg-query -W -f '${Version}' kelvane)"
  local ok=0; kept_check || ok=1
  detail="dpkg exit $urc, $v, agent $a0 -> $agent ($exe), $kept"
  [ "$urc" = 0 ] && [ "$v" = "$next_version" ] && [ "$exe" = /usr/bin/kelvane ] && [ "$ok" = 0 ]
}
vm_step 70 upgrade step_upgrade

# --- reboot ------------------------------------------------------------------------------------
step_reboot() {
  local mark size records n p old_pids="" bad="" fresh=""
  remember
  for n in $lifecycle_plugins; do old_pids+=" ${pid[$n]}"; done
  records="$(gsh 'for f in /var/lib/kelvane/reattach/*; do [ -f "$f" ] && printf "%s: %s\n" "${f##*/}" "$(cat "$f")"; done' 2>/dev/null)"
  say "--- reattach records before the reboot"; say "$records"
  size="$(log_size)"
  mark="$(events_count)"
  reboot_vm || { detail="the VM did not come back after a reboot"; abort=1; return 1; }
  if ! wait_running "" 180; then detail="agent \"$agent\", plugins: $(pids_text)"; return 1; fi
  local boot_log
  boot_log="$(log_this_boot "$size")"
  say "--- the agent's log of the new boot"; say "$boot_log"
  # Records of the last boot are not adopted: each reattachable plugin is launched afresh.
  for n in example veltra-fleethub; do
    grep -q "starting plugin:\[$n\]" <<< "$boot_log" || fresh+=" $n"
  done
  # ... and are no reason to signal anything.
  for p in $old_pids; do
    grep -E "killing.* $p( |$)" <<< "$boot_log" > /dev/null && bad+=" $(grep -E "killing.* $p( |$)" <<< "$boot_log" | head -n 1)"
  done
  log_processes "after reboot"
  show_unit
  local r
  r="$(wait_report "$mark" 180)" || r=""
  local same=""
  for n in $lifecycle_plugins; do [ "${before[$n]}" != "${pid[$n]}" ] || same+=" $n"; done
  detail="old pids${old_pids} -> $(pids_text)"
  [ -z "$same" ] || detail="$detail (same number in the new boot:$same)"
  [ -z "$fresh" ] || detail="$detail; not launched afresh:$fresh"
  [ -z "$bad" ] || detail="$detail; killing lines for old pids:$bad"
  if [ -n "$r" ]; then detail="$detail; $r"; else detail="$detail; no accepted report after the reboot"; fi
  [ -z "$fresh" ] && [ -z "$bad" ] && [ -n "$r" ]
}
vm_step 80 reboot step_reboot

# --- stop --------------------------------------------------------------------------------------
step_stop() {
  remember
  guest systemctl stop Kelvane.service >> "$runlog" 2>&1 || true
  local rc out e f p
  out="$(guest kelvanectl status 2>&1)" && rc=0 || rc=$?
  e="$(pids_of "$example_exe")"; f="$(pids_of "$python_exe")"; p="$(pids_of "$plain_exe")"
  detail="kelvanectl status exit $rc, example \"$e\" and veltra-fleethub \"$f\" left running, plain \"$p\""
  [ "$rc" = 4 ] && [ "$e" = "${before[example]}" ] && [ "$f" = "${before[veltra-fleethub]}" ] && [ -z "$p" ] &&
    grep -q "left running (reattachable): .*example (pid ${before[example]})" <<< "$out"
}
vm_step 90 stop step_stop

# --- purge -----------------------------------------------------------------------------------
step_purge() {
  local prc load e f
  guest env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kelvane >> "$runlog" 2>&1 && prc=0 || prc=$?
  load="$(guest systemctl show -p LoadState --value Kelvane.service 2>/dev/null || true)"
  e="$(pids_of "$example_exe")"; f="$(pids_of "$python_exe")"
  detail="apt-get purge exit $prc, LoadState $load, example \"$e\", veltra-fleethub \"$f\""
  [ "$prc" = 0 ] && [ "$load" = not-found ] && [ -z "$e" ] && [ -z "$f" ] &&
    ! guest test -e /etc/systemd/system/Kelvane.service && ! guest test -e /var/lib/kelvane
}
vm_step 95 purge step_purge

# --- poweroff --------------------------------------------------------------------------------
step_poweroff() {
  guest systemctl --no-block poweroff > /dev/null 2>&1 || true
  for _ in $(seq 1 180); do qemu_running || break; sleep 1; done
  if qemu_running; then detail="QEMU still runs 180 s after poweroff"; return 1; fi
  local rc=0
  wait "$qemu_pid" || rc=$?
  qemu_pid=""
  detail="the VM powered off, QEMU exit $rc"
  [ "$rc" = 0 ]
}
vm_step 99 poweroff step_poweroff

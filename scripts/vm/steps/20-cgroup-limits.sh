# Plugin resource limits on the VM (cgroup v2 under systemd), sourced by scripts/vm-lifecycle.sh
# after 10-lifecycle.sh. Four plugins of the limits fixture (tests/fixtures/limits):
#   hog          allocates 1 GiB under a memory limit of 64M: killed by the kernel in its cgroup
#   forker       forks without end as the user nobody under a task limit of 32
#   spinner      spins a core under a CPU share of 10%
#   patchkeeper  only serves, with limits, on the reattach whitelist: kept across restarts
# Each has a program path of its own: the orphan clean-up before a launch ends every process of
# the plugin's program. The steps run after the lifecycle's reboot (80), with the agent and
# every plugin running.
# shellcheck shell=bash

limits_dir=/usr/local/libexec/kelvane-limits
[ -x "$build_dir/tests/fixtures/kelvane-limits-plugin" ] ||
  { echo "vm-lifecycle.sh: $build_dir/tests/fixtures/kelvane-limits-plugin is not built" >&2; exit 1; }
for n in hog forker spinner patchkeeper; do
  vm_payload "$build_dir/tests/fixtures/kelvane-limits-plugin" "$limits_dir/$n" 0755
done
vm_plugin hog <<EOT
exec: "$limits_dir/hog"
args: [alloc, "1073741824"]
limits:
  memory: 64M
EOT
vm_plugin forker <<EOT
exec: "$limits_dir/forker"
args: [fork-loop]
runas: nobody
limits:
  tasks: 32
EOT
vm_plugin spinner <<EOT
exec: "$limits_dir/spinner"
args: [spin]
limits:
  cpu: 10%
EOT
vm_plugin patchkeeper <<EOT
exec: "$limits_dir/patchkeeper"
args: [serve]
limits:
  memory: 128M
  tasks: 64
EOT

# The cgroup (below /sys/fs/cgroup) of plugin NAME's process, and that pid: the process of its
# program whose parent is not that program too (the fork loop's children are).
limits_pid() {
  guest env "EXE=$limits_dir/$1" sh -c 'for d in /proc/[0-9]*; do
      [ "$(readlink "$d/exe")" = "$EXE" ] || continue
      ppid="$(sed -n "s/^PPid:\t//p" "$d/status")"
      [ "$(readlink /proc/$ppid/exe)" = "$EXE" ] && continue
      echo "${d#/proc/}"; exit 0
    done; exit 1' 2>/dev/null
}
limits_cgroup() { local p; p="$(limits_pid "$1")" && guest sed -n 's/^0:://p' /proc/"$p"/cgroup; }
agent_log_count() { local n; n="$(guest grep -c -- "$1" /var/log/kelvane/agent.log 2>/dev/null)"; echo "${n:-0}"; }

step_limits_memory() {
  local a0 good0 mark cg kills events relaunches delays report a1 good1
  a0="$(agent_pid)"; good0="$(pids_of "$plain_exe")"
  wait_for 240 guest sh -c '[ "$(grep -c "plugin:\[hog\] killed: memory limit 64M reached" /var/log/kelvane/agent.log)" -ge 3 ]' ||
    { detail="no \"plugin:[hog] killed: memory limit 64M reached\" three times in 240 s"; return 1; }
  kills="$(agent_log_count 'plugin:\[hog\] killed: memory limit 64M reached')"
  events="$(guest cat /sys/fs/cgroup/kelvane.slice/kelvane-hog.slice/memory.events | tr '\n' ' ')"
  relaunches="$(agent_log_count 'relaunch plugin:\[hog\]')"
  delays="$(guest grep -o 'plugin:\[hog\] exited, checking it again in [0-9.a-z]*' /var/log/kelvane/agent.log | awk '{print $NF}' | head -n 6 | tr '\n' ' ')"
  cg="$(guest dmesg | grep -m1 -o 'oom-kill:.*task_memcg=[^,]*' || true)"
  # A report carries the reason (the first report after a kill: any accepted one of the run).
  report=""
  local deadline=$((SECONDS + 120))
  while [ -z "$report" ] && [ "$SECONDS" -lt "$deadline" ]; do
    report="$(events_since 0 | python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e["svc"] == "ias" and e["ok"] and e["method"] == "PUT":
        for p in e["plugins"]:
            if p["name"] == "hog" and "memory limit 64M reached" in (p.get("message") or ""):
                print("%s %s %r" % (p["name"], p["status"], p["message"])); sys.exit(0)
' || true)"
    [ -n "$report" ] || sleep 3
  done
  a1="$(agent_pid)"; good1="$(pids_of "$plain_exe")"
  log_status "hog killed for its memory limit"
  detail="$kills kills logged, $relaunches relaunches, exit back-off $delays; slice memory.events: $events; kernel: $cg; report: ${report:-none within 120 s}; agent $a0 -> $a1, plain plugin $good0 -> $good1"
  [ -n "$report" ] && [ "$a0" = "$a1" ] && [ "$good0" = "$good1" ] && [ "$relaunches" -ge 2 ] &&
    case "$cg" in *kelvane-hog*) true ;; *) false ;; esac
}
vm_step 84 limits-memory step_limits_memory

step_limits_tasks() {
  local cg max peak=0 n i events checks0 checks1 threads errors
  cg="$(limits_cgroup forker)" || { detail="no forker process"; return 1; }
  max="$(guest cat "/sys/fs/cgroup$cg/pids.max")"
  checks0="$(agent_log_count 'health check of plugin:\[plain\]')"
  for i in $(seq 1 15); do
    n="$(guest cat "/sys/fs/cgroup$cg/pids.current")"
    [ "$n" -gt "$peak" ] && peak="$n"
    sleep 1
  done
  events="$(guest cat "/sys/fs/cgroup$cg/pids.events" | tr '\n' ' ')"
  checks1="$(agent_log_count 'health check of plugin:\[plain\]')"
  threads="$(guest sh -c "ls /proc/$(agent_pid)/task | wc -l")"
  errors="$(agent_log_count 'Resource temporarily unavailable')"
  local logged
  logged="$(agent_log_count 'plugin:\[forker\] task limit 32 reached')"
  detail="forker in $cg: pids.max $max, at most $peak tasks over 15 s, pids.events $events; \"task limit 32 reached\" logged $logged times; the agent checked plain $((checks1 - checks0)) times meanwhile, has $threads threads, $errors \"Resource temporarily unavailable\""
  [ "$max" = 32 ] && [ "$peak" -le 32 ] && [ "$peak" -ge 30 ] && [ "$logged" -ge 1 ] && [ "$((checks1 - checks0))" -ge 2 ] &&
    [ "$errors" = 0 ]
}
vm_step 85 limits-tasks step_limits_tasks

step_limits_cpu() {
  local cg quota u0 u1 t0 t1 pct
  cg="$(limits_cgroup spinner)" || { detail="no spinner process"; return 1; }
  quota="$(guest cat "/sys/fs/cgroup$cg/cpu.max")"
  t0="$(guest cat /proc/uptime | cut -d' ' -f1)"; u0="$(guest sed -n 's/^usage_usec //p' "/sys/fs/cgroup$cg/cpu.stat")"
  sleep 10
  t1="$(guest cat /proc/uptime | cut -d' ' -f1)"; u1="$(guest sed -n 's/^usage_usec //p' "/sys/fs/cgroup$cg/cpu.stat")"
  pct="$(python3 -c "print('%.1f' % ((${u1} - ${u0}) / ((${t1} - ${t0}) * 1e6) * 100))")"
  detail="spinner in $cg: cpu.max $quota; used $(( (u1 - u0) / 1000 )) ms of CPU in $(python3 -c "print('%.1f' % (${t1} - ${t0}))") s: $pct% of one core"
  python3 -c "import sys; sys.exit(0 if 5 <= $pct <= 11.5 else 1)"
}
vm_step 86 limits-cpu step_limits_cpu

step_limits_restart() {
  local p0 cg0 max0 p1 cg1 max1 a0
  p0="$(limits_pid patchkeeper)" || { detail="no patchkeeper process"; return 1; }
  cg0="$(guest sed -n 's/^0:://p' /proc/"$p0"/cgroup)"; max0="$(guest cat "/sys/fs/cgroup$cg0/memory.max")"
  a0="$(agent_pid)"
  guest systemctl restart Kelvane.service || { detail="systemctl restart failed"; return 1; }
  wait_running "$a0" 120 || { detail="the agent did not come back"; return 1; }
  wait_for 60 guest grep -q "reattaching plugin:\[patchkeeper\]" /var/log/kelvane/agent.log
  sleep 6
  p1="$(limits_pid patchkeeper || true)"
  cg1="$(guest sed -n 's/^0:://p' /proc/"$p1"/cgroup 2>/dev/null || true)"
  max1="$(guest cat "/sys/fs/cgroup$cg1/memory.max" 2>/dev/null || true)"
  log_processes "after a restart with limits"
  detail="patchkeeper $p0 in $cg0 (memory.max $max0) -> $p1 in $cg1 (memory.max $max1) across systemctl restart (agent $a0 -> $(agent_pid))"
  [ -n "$p1" ] && [ "$p0" = "$p1" ] && [ "$cg0" = "$cg1" ] && [ "$max1" = 134217728 ] &&
    case "$cg1" in /kelvane.slice/kelvane-patchkeeper.slice/*.scope) true ;; *) false ;; esac
}
vm_step 87 limits-restart step_limits_restart

step_oom_score() {
  local a adj score p padj pscore ok=1 out=""
  a="$(agent_pid)"
  adj="$(guest cat /proc/"$a"/oom_score_adj)"; score="$(guest cat /proc/"$a"/oom_score)"
  for p in $(pids_of "$plain_exe") $(pids_of "$example_exe") "$(limits_pid patchkeeper)"; do
    padj="$(guest cat /proc/"$p"/oom_score_adj)"; pscore="$(guest cat /proc/"$p"/oom_score)"
    out+="plugin $p adj $padj score $pscore; "
    [ "$padj" = 0 ] && [ "$pscore" -gt "$score" ] || ok=0
  done
  detail="agent $a adj $adj score $score; ${out%; }"
  [ "$adj" = -900 ] && [ "$ok" = 1 ]
}
vm_step 88 oom-score step_oom_score

step_limits_status() {
  local out
  out="$(guest kelvanectl status 2>&1 || true)"
  say "--- kelvanectl status with limits"; say "$out"
  local head hog spinner
  head="$(echo "$out" | grep -m1 'PLUGIN')"
  hog="$(echo "$out" | grep -m1 ' patchkeeper ')"
  spinner="$(echo "$out" | grep -m1 ' spinner ')"
  detail="$(echo "$head" | tr -s ' ') | $(echo "$spinner" | tr -s ' ' | cut -c1-120) | $(echo "$hog" | tr -s ' ' | cut -c1-120)"
  case "$head" in *MEMORY*CPU*) ;; *) return 1 ;; esac
  echo "$spinner" | grep -Eq ' [0-9.]+[KMG] +[0-9]+\.[0-9]% '
}
vm_step 89 limits-status step_limits_status

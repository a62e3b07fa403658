#!/usr/bin/env bash
# The package's whole life under a real systemd as PID 1: a Debian 12 root booted with
# systemd-nspawn on a private network (loopback only), the package installed offline with its
# dependencies fetched beforehand, then enable --now, restart, an upgrade while running, stop,
# kelvanectl's exit code, purge and poweroff. Prints one line per step with its verdict and a
# summary; exits 1 when a step failed.
#
#   scripts/nspawn-lifecycle.sh [--deb PKG.deb] [--cache DIR] [--keep]
#
# Runs as root. Without --deb the package is built from the build tree (scripts/package.sh
# --no-build; BUILD_DIR as there). The Debian root is made once with debootstrap and kept in
# --cache (default $KELVANE_NSPAWN_CACHE or /var/cache/kelvane-nspawn, about 250 MB), from the
# Debian archive apt on this machine uses (scripts/debian-mirror.sh; KELVANE_NSPAWN_MIRROR
# overrides it); each run
# works on a copy of it. --keep leaves the run's folder for a look afterwards. debootstrap and
# systemd-container are installed from Debian's packages when missing. Too slow for CI (a few
# minutes); the unit-level tests of each step run there.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KELVANE_NSPAWN_CACHE:-/var/cache/kelvane-nspawn}"
mirror="${KELVANE_NSPAWN_MIRROR:-}"
deb=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --deb) deb="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "nspawn-lifecycle.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "nspawn-lifecycle.sh: run as root" >&2; exit 2; }

passed=0
failed=0
verdict() {  # verdict PASS|FAIL step text
  printf '%-4s %-22s %s\n' "$1" "$2" "$3"
  if [ "$1" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# --- Tools -------------------------------------------------------------------------------
missing=()
command -v debootstrap >/dev/null 2>&1 || missing+=(debootstrap)
command -v systemd-nspawn >/dev/null 2>&1 || missing+=(systemd-container)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

work="$(mktemp -d /var/tmp/kelvane-nspawn.XXXXXX)"
root="$work/root"
nspawn_pid=""
cgroups=()
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  # Our own cgroup folders go, with what the container's systemd made inside them, once this
  # shell has moved back to where it came from.
  for cg in "${cgroups[@]}"; do
    echo "$BASHPID" > "$(dirname "$cg")/cgroup.procs" 2>/dev/null || true
  done
  for cg in "${cgroups[@]}"; do
    find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  done
  if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- The package and its upgrade ----------------------------------------------------------
if [ -z "$deb" ]; then
  deb="$("$repo/scripts/package.sh" --no-build --out "$work" | tail -n 1)"
fi
version="$(dpkg-deb -f "$deb" Version)"
# The upgrade is the same build under a higher version: dpkg replaces every file of it while
# the agent runs, which is what an upgrade does to a running service.
next="$work/kelvane_next.deb"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: ${version}+lifecycle1/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$work/next" "$next" >/dev/null
rm -rf "$work/next"

# --- The Debian 12 root, made once ---------------------------------------------------------
# From the archive apt on this machine uses (or KELVANE_NSPAWN_MIRROR).
if [ ! -d "$cache/root-bookworm" ]; then
  [ -n "$mirror" ] || mirror="$("$repo/scripts/debian-mirror.sh" bookworm)"
  mkdir -p "$cache"
  rm -rf "$cache/root.tmp"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,sudo bookworm "$cache/root.tmp" "$mirror" \
    > "$cache/debootstrap.log" 2>&1 || { echo "debootstrap failed, see $cache/debootstrap.log" >&2; exit 1; }
  mv "$cache/root.tmp" "$cache/root-bookworm"
fi
cp -a "$cache/root-bookworm" "$root"
verdict PASS root "Debian 12 root from $cache/root-bookworm"

# --- Dependencies, fetched before the network goes ----------------------------------------
cp "$deb" "$root/root/kelvane.deb"
cp "$next" "$root/root/kelvane_next.deb"
if systemd-nspawn -q -D "$root" --register=no --keep-unit --pipe -- /bin/sh -c \
    'apt-get update -q && apt-get install -y -q --download-only /root/kelvane.deb' > "$work/download.log" 2>&1; then
  verdict PASS download "dependencies of $(basename "$deb") fetched"
else
  verdict FAIL download "see $work/download.log"; keep=1; exit 1
fi

# What the lifecycle runs with: the shipped example plugin (reattachable) and a plain one
# (a copy of it under a program path of its own), short intervals, and the metadata from a
# file given to the agent by a drop-in (the agent's unit starts it without arguments).
mkdir -p "$root/usr/local/libexec" "$root/etc/systemd/system/Kelvane.service.d" "$root/etc/sysconfig"
cp "$repo/scripts/demo/metadata.json" "$root/etc/kelvane-metadata.json"
cat > "$root/etc/systemd/system/Kelvane.service.d/lifecycle.conf" <<'UNIT'
[Service]
ExecStart=
ExecStart=/usr/bin/kelvane -metadata-config /etc/kelvane-metadata.json
UNIT
printf 'KELVANE_FIRST_PASS_PAUSE=1s\nKELVANE_REPORT_DELAY_MAX=0s\n' > "$root/etc/sysconfig/Kelvane"
cat > "$work/agent.yml" <<'YAML'
logDir: "/var/log/kelvane"
agentHardStopInterval: 25s
pluginHardStopInterval: 10s
pluginHealthCheckInterval: 3s
pluginInfoUpdateInterval: 6h
plugins:
  example:
    exec: "/usr/libexec/kelvane/kelvane-example-plugin"
  plain:
    exec: "/usr/local/libexec/kelvane-plain-plugin"
YAML

# --- Boot ------------------------------------------------------------------------------
# The host has no systemd as PID 1: nspawn runs from a cgroup of its own in every hierarchy.
while IFS=: read -r _ controllers path; do
  case "$controllers" in
    "") mnt=/sys/fs/cgroup/unified; [ -d "$mnt" ] || mnt=/sys/fs/cgroup ;;
    name=systemd) mnt=/sys/fs/cgroup/systemd ;;
    *) mnt="/sys/fs/cgroup/${controllers%%,*}"; [ -d "$mnt" ] || mnt="/sys/fs/cgroup/$controllers" ;;
  esac
  [ -d "$mnt$path" ] || continue
  cg="${mnt%/}${path%/}/kelvane-nspawn-$$"
  mkdir "$cg" 2>/dev/null || continue
  # A hierarchy that takes no process this way (cpuset without its settings) is left as it was.
  if echo "$BASHPID" > "$cg/cgroup.procs" 2>/dev/null; then cgroups+=("$cg"); else rmdir "$cg"; fi
done <<< "$(cat /proc/self/cgroup)"

systemd-nspawn -q -b -D "$root" --private-network --register=no --keep-unit > "$work/console.log" 2>&1 &
nspawn_pid=$!
pid1=""
for _ in $(seq 1 300); do
  for c in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$c"/comm 2>/dev/null)" = systemd ] && pid1="$c"
  done
  [ -n "$pid1" ] && break
  sleep 0.2
done
inside() { nsenter -t "$pid1" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C "$@"; }
state=""
if [ -n "$pid1" ]; then
  for _ in $(seq 1 300); do
    state="$(inside systemctl is-system-running 2>/dev/null || true)"
    case "$state" in running|degraded) break ;; esac
    sleep 0.2
  done
fi
case "$state" in
  running|degraded) verdict PASS boot "systemd is PID 1 ($state), private network" ;;
  *) verdict FAIL boot "no running systemd (state \"$state\"), see $work/console.log"; keep=1; exit 1 ;;
esac

# Pids of the processes running a program, read from the container's /proc (minbase has no
# ps). A program replaced on disk (an upgrade) still counts. The path goes in through the
# environment: as an argument it would make this scan a process of the plugin for the agent's
# orphan clean-up.
pids_of() {
  inside env "WANT=$1" sh -c 'for d in /proc/[0-9]*; do
      case "$(readlink "$d/exe" 2>/dev/null)" in "$WANT"|"$WANT (deleted)") echo "${d#/proc/}" ;; esac
    done; true' | sort -n | tr '\n' ' ' | sed 's/ $//'
}
agent_pid() { inside systemctl show -p MainPID --value Kelvane.service; }
# Waits until an agent other than $1 and both plugins run, or 90 s have passed; sets a, e, p.
wait_running() {
  local deadline=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$deadline" ]; do
    a="$(agent_pid)"; e="$(pids_of /usr/libexec/kelvane/kelvane-example-plugin)"
    p="$(pids_of /usr/local/libexec/kelvane-plain-plugin)"
    if [ -n "$a" ] && [ "$a" != 0 ] && [ "$a" != "${1:-}" ] && [ -n "$e" ] && [ -n "$p" ]; then return 0; fi
    sleep 0.5
  done
  return 1
}

# --- Install offline -----------------------------------------------------------------------
# dpkg leaves the package unconfigured for want of its dependencies; apt then installs them from
# its cache and configures it (apt alone will not install a local file without a download).
inside dpkg -i /root/kelvane.deb > "$work/install.log" 2>&1 || true
if inside apt-get install -f -y -q --no-download >> "$work/install.log" 2>&1 &&
    [ "$(inside dpkg-query -W -f '${Status}' kelvane)" = "install ok installed" ] &&
    inside test -f /etc/systemd/system/Kelvane.service &&
    [ "$(inside systemctl is-enabled Kelvane.service 2>/dev/null)" = enabled ]; then
  verdict PASS install "offline, unit written and enabled"
else
  verdict FAIL install "see $work/install.log"
fi
cp "$work/agent.yml" "$root/etc/kelvane/agent.yml"
inside cp /usr/libexec/kelvane/kelvane-example-plugin /usr/local/libexec/kelvane-plain-plugin
inside systemctl daemon-reload

# --- enable --now ----------------------------------------------------------------------------
inside systemctl enable --now Kelvane.service > /dev/null 2>&1 || true
if wait_running; then
  agent1="$a"; example1="$e"; plain1="$p"
  verdict PASS "enable --now" "agent $agent1, example $example1, plain $plain1"
else
  verdict FAIL "enable --now" "agent \"$(agent_pid)\", plugins not both running"
  agent1=""; example1=""; plain1=""
fi
sleep 5  # a pass or two, so the example plugin's reattach record is written
inside kelvanectl status > "$work/status-running.txt" 2>&1 && rc=0 || rc=$?
if [ "$rc" = 0 ]; then verdict PASS "status running" "kelvanectl status exit 0"; else
  verdict FAIL "status running" "kelvanectl status exit $rc"; fi

# --- restart: the reattachable plugin keeps its pid ----------------------------------------
inside systemctl restart Kelvane.service || true
if wait_running "$agent1" && [ "$e" = "$example1" ] && [ "$p" != "$plain1" ]; then
  verdict PASS restart "agent $agent1 -> $a, example kept $e, plain $plain1 -> $p"
else
  verdict FAIL restart "agent $agent1 -> $a, example $example1 -> $e, plain $plain1 -> $p"
fi
agent2="$a"; example2="$e"; sleep 5

# --- upgrade while running ---------------------------------------------------------------
# The unit as a version without KillMode wrote it: the upgrade brings it up to date.
inside sed -i '/^KillMode=process$/d' /etc/systemd/system/Kelvane.service
inside systemctl daemon-reload
inside dpkg -i /root/kelvane_next.deb > "$work/upgrade.log" 2>&1 && urc=0 || urc=$?
exe=""
if wait_running "$agent2"; then exe="$(inside readlink /proc/"$a"/exe)"; fi
if [ "$urc" = 0 ] && [ "$exe" = /usr/bin/kelvane ] && [ "$e" = "$example2" ] &&
    inside grep -qx KillMode=process /etc/systemd/system/Kelvane.service &&
    ! grep -q "not installed\|Init already exists" "$work/upgrade.log"; then
  verdict PASS upgrade "agent $agent2 -> $a on the new binary, example kept $e, unit updated"
else
  verdict FAIL upgrade "dpkg exit $urc, agent $agent2 -> $a ($exe), example $example2 -> $e, see $work/upgrade.log"
fi
example3="$e"; sleep 5

# --- stop: the last record says so ---------------------------------------------------------
inside systemctl stop Kelvane.service || true
inside kelvanectl status > "$work/status-stopped.txt" 2>&1 && rc=0 || rc=$?
left="$(pids_of /usr/libexec/kelvane/kelvane-example-plugin)"
plain_left="$(pids_of /usr/local/libexec/kelvane-plain-plugin)"
if [ "$rc" = 4 ] && [ "$left" = "$example3" ] && [ -z "$plain_left" ] &&
    grep -q "left running (reattachable): example (pid $example3)" "$work/status-stopped.txt"; then
  verdict PASS stop "kelvanectl status exit 4, example $left left running, plain ended"
else
  verdict FAIL stop "kelvanectl status exit $rc, example \"$left\", plain \"$plain_left\""
fi

# --- purge ------------------------------------------------------------------------------
inside apt-get purge -y -q kelvane > "$work/purge.log" 2>&1 && prc=0 || prc=$?
load="$(inside systemctl show -p LoadState --value Kelvane.service 2>/dev/null || true)"
left="$(pids_of /usr/libexec/kelvane/kelvane-example-plugin)"
if [ "$prc" = 0 ] && [ "$load" = not-found ] && [ -z "$left" ] &&
    ! inside test -e /etc/systemd/system/Kelvane.service && ! inside test -e /var/lib/kelvane; then
  verdict PASS purge "unit gone and unloaded, reattachable plugin ended, /var/lib/kelvane gone"
else
  verdict FAIL purge "apt exit $prc, LoadState $load, example \"$left\", see $work/purge.log"
fi

# --- poweroff ---------------------------------------------------------------------------
inside systemctl poweroff > /dev/null 2>&1 || true
for _ in $(seq 1 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
if ! kill -0 "$nspawn_pid" 2>/dev/null; then
  if wait "$nspawn_pid"; then
    verdict PASS poweroff "the container shut down"
  else
    verdict FAIL poweroff "nspawn exit status $?"
  fi
  nspawn_pid=""
else
  verdict FAIL poweroff "still running after 60 s"
fi

echo "summary: $passed passed, $failed failed (package $version, upgrade to ${version}+lifecycle1)"
[ "$failed" = 0 ] || { keep=1; exit 1; }

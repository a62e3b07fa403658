#!/usr/bin/env bash
# The agent beside one hostile plugin, against a run of good plugins only: for each attack,
# the agent's peak resident memory (VmHWM), the longest gap between two checks of a good
# plugin that found it running, the agent's share of a core over the measuring window (from
# its /proc stat), and, for the control-frame floods, how long a SIGKILLed good plugin took to
# be launched again. The default call deadline applies.
# Usage: bench/footprint/hostile.sh [build-dir] [seconds] [attack...]
#   Attacks: fixture:<mode> (the C++ fixture plugin) or h2:<mode> (the raw HTTP/2 fixture).
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
window="${2:-20}"
shift $(($# > 2 ? 2 : $#)) || true
attacks=("$@")
if [ ${#attacks[@]} -eq 0 ]; then
  attacks=(fixture:helper-holds-pipes fixture:hang-status fixture:big-status fixture:control-chars
           h2:declare:104857600 h2:declare:1073741824 h2:declare:4294967295 h2:gzip h2:headers:4000000
           h2:bigvalue h2:bigtrailer h2:ping h2:ping-unread h2:settings h2:settings-unread
           h2:stdio-unknown h2:stdio h2:stdout-flood h2:stderr-flood h2:accept-unix h2:accept-tcp)
fi
work="$(mktemp -d /tmp/kvh.XXXXXX)"
agent_pid=""
kill_plugins() {
  local exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in "$work"/p*) kill -KILL "${proc#/proc/}" 2>/dev/null || true ;; esac
  done
  # Script plugins run an interpreter: find them by their command line.
  for proc in /proc/[0-9]*; do
    { tr '\0' ' ' < "$proc/cmdline"; } 2>/dev/null | grep -q "$work/p" && kill -KILL "${proc#/proc/}" 2>/dev/null || true
  done
}
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  kill_plugins
  rm -rf "$work"
}
trap cleanup EXIT

export KELVANE_CONFIG_FILE="$work/missing.yml" KELVANE_PACKAGED_CONFIG_FILE="$work/missing.rpmnew"
export KELVANE_REATTACH_DIR="$work/reattach" KELVANE_IMAGE_MARKER_DIR="$work/markers"
export KELVANE_SELFHEAL_PROGRAM="$work/no-selfheal" KELVANE_FIRST_PASS_PAUSE=1s
export KELVANE_STATUS_FILE="$work/status.json" KELVANE_REPORT_DELAY_MAX=0s
export KELVANE_METADATA_URL=http://127.0.0.1:1
echo '{"id": "i", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}}' > "$work/metadata.json"
ticks=$(getconf CLK_TCK)

passes() { (grep -c '=========health check=========' "$work/log/agent.log" 2>/dev/null || true) | head -1; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); split($0, f, " "); print f[12] + f[13] }' "/proc/$agent_pid/stat"; }

# run LABEL ATTACK ("" for good plugins only)
run() {
  local label="$1" attack="$2" kind="" mode=""
  rm -rf "$work/log" "$work"/p* "$work/status.json"
  mkdir -p "$work/log" "$work/reattach" "$work/markers"
  if [ -n "$attack" ]; then kind="${attack%%:*}"; mode="${attack#*:}"; fi
  {
    printf 'logDir: %s/log\npluginHealthCheckInterval: 1s\npluginHardStopInterval: 3s\nagentHardStopInterval: 5s\nplugins:\n' "$work"
    for i in 1 2; do
      if [ "$i" = 2 ] && [ -n "$attack" ]; then
        if [ "$kind" = fixture ]; then
          cp "$build/tests/fixtures/kelvane-fixture-plugin" "$work/p$i"
        else
          cp "$build/tests/fixtures/kelvane-h2-hostile" "$work/p$i"
          chmod 700 "$work/p$i"
        fi
        printf "  p%s:\n    exec: %s/p%s\n    args: ['%s']\n" "$i" "$work" "$i" "$mode"
      else
        cp "$build/bin/kelvane-example-plugin" "$work/p$i"
        printf '  p%s:\n    exec: %s/p%s\n' "$i" "$work" "$i"
      fi
    done
  } > "$work/agent.yml"
  "$build/bin/kelvane" -agent-config "$work/agent.yml" -metadata-config "$work/metadata.json" \
    </dev/null >/dev/null 2>&1 &
  agent_pid=$!
  local waited=0
  until [ "$(passes)" -ge 3 ] 2>/dev/null || [ $waited -ge 600 ]; do sleep 0.2; waited=$((waited + 1)); done
  local c0 c1 t0 t1 relaunch="-"
  c0=$(cpu_ticks); t0=$(date +%s.%N)
  sleep "$window"
  c1=$(cpu_ticks); t1=$(date +%s.%N)
  case "$mode" in ping*|settings*)
    local before pid k0
    before=$(grep -c 'started plugin:\[p1\]' "$work/log/agent.log" || true)
    pid=$(pgrep -f "^$work/p1\$" | head -1 || true)
    if [ -n "$pid" ]; then
      k0=$(date +%s.%N)
      kill -KILL "$pid"
      for _ in $(seq 1 600); do
        [ "$(grep -c 'started plugin:\[p1\]' "$work/log/agent.log" || true)" -gt "$before" ] && break
        sleep 0.05
      done
      relaunch=$(echo "$(date +%s.%N) - $k0" | bc)
      relaunch=$(printf '%.1f s' "$relaunch")
    fi
    sleep 3 ;;
  esac
  local hwm alive=yes
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent_pid/status" 2>/dev/null || echo 0)
  kill -0 "$agent_pid" 2>/dev/null || alive=no
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" || true
  agent_pid=""
  kill_plugins
  local cpu
  cpu=$(echo "scale=1; 100 * ($c1 - $c0) / $ticks / ($t1 - $t0)" | bc)
  awk -v label="$label" -v hwm="$hwm" -v cpu="$cpu" -v alive="$alive" -v relaunch="$relaunch" '
    function secs(t,  a) { split(t, a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
    /health check of plugin:\[p1\], desiredState:\[Enable\], currentState:\[running\]/ {
      t = secs($2); if (last != "" && t - last > gap) gap = t - last; last = t; n++
    }
    END { printf "%-26s peak RSS %7.1f MB  longest gap between checks %5.1f s (%3d checks)  agent CPU %5s %%  alive %-3s  relaunch %s\n",
                 label, hwm / 1024, gap, n, cpu, alive, relaunch }' "$work/log/agent.log"
}

run "good only" ""
for a in "${attacks[@]}"; do run "$a" "$a"; done

#!/usr/bin/env bash
# Resident memory and health-check pass duration of the agent with four well-behaved plugins,
# against three well-behaved ones beside one hostile fixture plugin (one run per hostile
# kind). A pass runs from its "=========health check=========" line to the last line the agent
# itself wrote before the next pass (plugin lines, which carry a level tag, are left out).
# Usage: bench/footprint/hostile.sh [build-dir] [passes]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
passes="${2:-8}"
work="$(mktemp -d /tmp/kvh.XXXXXX)"
agent_pid=""
# Ends, by pid, the processes that run one of this run's plugin copies.
kill_plugins() {
  local exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in "$work"/p*) kill -KILL "${proc#/proc/}" 2>/dev/null || true ;; esac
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
export KELVANE_PLUGIN_CALL_TIMEOUT=2s
echo '{"id": "i", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}}' > "$work/metadata.json"

# run LABEL HOSTILE-MODE ("" for four good plugins)
run() {
  local label="$1" mode="$2"
  rm -rf "$work/log" "$work"/p* "$work/status.json"
  mkdir -p "$work/log" "$work/reattach" "$work/markers"
  {
    printf 'logDir: %s/log\npluginHealthCheckInterval: 1s\npluginHardStopInterval: 3s\nagentHardStopInterval: 5s\nplugins:\n' "$work"
    for i in 1 2 3 4; do
      if [ "$i" = 4 ] && [ -n "$mode" ]; then
        cp "$build/tests/fixtures/kelvane-fixture-plugin" "$work/p$i"
        printf '  p%s:\n    exec: %s/p%s\n    args: [%s]\n' "$i" "$work" "$i" "$mode"
      else
        cp "$build/bin/kelvane-example-plugin" "$work/p$i"
        printf '  p%s:\n    exec: %s/p%s\n' "$i" "$work" "$i"
      fi
    done
  } > "$work/agent.yml"
  "$build/bin/kelvane" -agent-config "$work/agent.yml" -metadata-config "$work/metadata.json" \
    </dev/null >/dev/null 2>&1 &
  agent_pid=$!
  until [ "$( (grep -c '=========health check=========' "$work/log/agent.log" 2>/dev/null || true) | head -1)" -ge $((passes + 2)) ] 2>/dev/null; do
    sleep 0.2
  done
  local hwm rss
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent_pid/status")
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  agent_pid=""
  kill_plugins
  # Passes after the warm-up pass and the pause after it; the last one may be cut short by
  # the stop and is left out.
  awk -v label="$label" -v hwm="$hwm" -v rss="$rss" '
    function secs(t,  a) { split(t, a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
    $3 ~ /\.cpp:[0-9]+:$/ {
      if ($0 ~ /=========health check=========/) {
        if (start != "" && pass > 1) { d = last - start; s += d; if (d > m) m = d; n++ }
        pass++; start = secs($2)
      }
      last = secs($2)
    }
    END { printf "%-28s peak RSS %6.1f MB  RSS %6.1f MB  pass mean %6.3f s  max %6.3f s  (%d passes)\n",
                 label, hwm / 1024, rss / 1024, s / n, m, n }' "$work/log/agent.log"
}

run "4 good" ""
for mode in helper-holds-pipes hang-status big-status flood-stderr control-chars; do
  run "3 good + $mode" "$mode"
done

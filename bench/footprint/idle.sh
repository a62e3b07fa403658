#!/usr/bin/env bash
# The agent's idle cost with three example plugins supervised at the default health-check
# period: CPU time the agent used over a window (after start-up and its first passes) and its
# resident memory at the end.
# Usage: bench/footprint/idle.sh [build-dir] [seconds, default 300]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
window="${2:-300}"
work="$(mktemp -d /tmp/kvidle.XXXXXX)"
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  for p in one two three; do pkill -KILL -f "$work/$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/log" "$work/reattach"
{
  printf 'logDir: %s/log\nplugins:\n' "$work"
  for p in one two three; do
    cp "$build/bin/kelvane-example-plugin" "$work/$p"
    printf '  %s:\n    exec: %s/%s\n' "$p" "$work" "$p"
  done
} > "$work/agent.yml"
cat > "$work/metadata.json" <<'JSON'
{"id": "instance.bench", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}}
JSON
export KELVANE_CONFIG_FILE="$work/missing.yml" KELVANE_PACKAGED_CONFIG_FILE="$work/missing.rpmnew"
export KELVANE_REATTACH_DIR="$work/reattach" KELVANE_IMAGE_MARKER_DIR="$work/markers"
"$build/bin/kelvane" -agent-config "$work/agent.yml" -metadata-config "$work/metadata.json" \
  </dev/null >/dev/null 2>&1 &
agent_pid=$!
until [ "$(grep -c 'started plugin:' "$work/log/agent.log" 2>/dev/null || true)" -ge 3 ] 2>/dev/null; do sleep 0.2; done
# Past the first reporting pass (60 s after the first): only the scheduled passes remain.
until [ "$(grep -c '=========health check=========' "$work/log/agent.log")" -ge 2 ]; do sleep 1; done
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
c0=$(cpu)
sleep "$window"
c1=$(cpu)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")
pss=$(awk '/^Pss:/ {print $2}' "/proc/$agent_pid/smaps_rollup")
threads=$(awk '/Threads/ {print $2}' "/proc/$agent_pid/status")
awk -v c="$((c1 - c0))" -v t="$ticks" -v w="$window" -v r="$rss" -v p="$pss" -v n="$threads" 'BEGIN {
  printf "idle over %d s with 3 plugins: agent CPU %.2f s (%.4f %% of one core), RSS %d KiB, PSS %d KiB, %d threads\n",
    w, c / t, 100 * c / t / w, r, p, n }'

#!/usr/bin/env bash
# Starts the agent with a log folder, and reports the time from exec to its first log line,
# to its "service starting" line, and its resident memory once started.
# Usage: bench/footprint/footprint.sh [build-dir] [runs]
set -euo pipefail
build="${1:-build}"
runs="${2:-5}"
agent="$(cd "$build" && pwd)/bin/kelvane"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'logDir: %s/log\n' "$work" > "$work/agent.yml"

export KELVANE_CONFIG_FILE="$work/missing.yml" KELVANE_PACKAGED_CONFIG_FILE="$work/missing.rpmnew"
export KELVANE_INIT_ROOT="$work" KELVANE_REATTACH_DIR="$work/reattach"

now_ns() { date +%s%N; }
wait_for() {  # file text
  until grep -q -- "$2" "$1" 2>/dev/null; do sleep 0.001; done
}

for i in $(seq "$runs"); do
  rm -rf "$work/log"
  t0=$(now_ns)
  "$agent" -agent-config "$work/agent.yml" </dev/null >/dev/null 2>&1 &
  pid=$!
  wait_for "$work/log/agent.log" "logFilepath"
  t1=$(now_ns)
  wait_for "$work/log/agent.log" "service starting"
  t2=$(now_ns)
  wait_for "$work/log/agent.log" "health check"
  sleep 0.5
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"; wait "$pid" || true
  printf 'run %d: first log line %d ms, "service starting" %d ms, RSS after start %d KiB\n' \
    "$i" $(((t1 - t0) / 1000000)) $(((t2 - t0) / 1000000)) "$rss"
done

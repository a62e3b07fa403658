#!/usr/bin/env bash
# The agent's idle cost with three example plugins supervised at the default health-check
# period: CPU time the agent used over a window (after start-up and its first passes) and its
# resident memory at the end.
# It also shows where the resident pages are (by mapping, with the anonymous share of each) and
# which threads used CPU or woke up during the window.
# Usage: bench/footprint/idle.sh [build-dir] [seconds, default 300]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
window="${2:-300}"
work="$(mktemp -d /tmp/kvidle.XXXXXX)"
agent_pid=""
floor_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$floor_pid" ] && kill -TERM "$floor_pid" 2>/dev/null && wait "$floor_pid" 2>/dev/null || true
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
# Reporting finds no metadata service (refused at once, the same on every machine) and the
# status record stays in the scratch folder.
export KELVANE_METADATA_URL="http://127.0.0.1:1" KELVANE_STATUS_FILE="$work/status.json"
"$build/bin/kelvane" -agent-config "$work/agent.yml" -metadata-config "$work/metadata.json" \
  </dev/null >/dev/null 2>&1 &
agent_pid=$!
until [ "$(grep -c 'started plugin:' "$work/log/agent.log" 2>/dev/null || true)" -ge 3 ] 2>/dev/null; do sleep 0.2; done
# Past the first reporting pass (60 s after the first): only the scheduled passes remain.
until [ "$(grep -c '=========health check=========' "$work/log/agent.log")" -ge 2 ]; do sleep 1; done
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
# The floor: a program that loads the same libraries, runs each once as the agent needs it
# (bench/footprint/floor.cpp) and holds a channel to each plugin's socket (found with ss; none
# when it is missing).
sockets=()
if command -v ss >/dev/null; then
  for p in one two three; do
    pid=$(pgrep -f "^$work/$p" | head -n 1 || true)
    [ -n "$pid" ] && sockets+=($(ss -xlpn 2>/dev/null | awk -v pid="pid=$pid," 'index($0, pid) {print $5}'))
  done
fi
"$build/bench/footprint_floor" "${sockets[@]}" </dev/null >"$work/floor.out" 2>&1 &
floor_pid=$!
# Its one-off work (a Status call to each plugin, an RSA key, ...) ends before the window.
floor_deadline=$((SECONDS + 60))
until grep -qx ready "$work/floor.out" 2>/dev/null; do
  [ "$SECONDS" -lt "$floor_deadline" ] || { echo "idle.sh: the floor never got ready" >&2; exit 1; }
  sleep 0.2
done
# Per thread: name, CPU ticks, voluntary context switches (each one a wake-up).
threads_now() {
  local pid="${1:-$agent_pid}"
  for t in /proc/"$pid"/task/*; do
    printf '%s %s %s\n' "$(basename "$t")" "$(awk '{print $14 + $15}' "$t/stat")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"
    tr ' ' '_' <"$t/comm"
  done | paste -d' ' - - 2>/dev/null
}
c0=$(cpu)
threads_now >"$work/threads0"
threads_now "$floor_pid" >"$work/floor0"
sleep "$window"
c1=$(cpu)
threads_now >"$work/threads1"
threads_now "$floor_pid" >"$work/floor1"
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")
pss=$(awk '/^Pss:/ {print $2}' "/proc/$agent_pid/smaps_rollup")
threads=$(awk '/Threads/ {print $2}' "/proc/$agent_pid/status")
awk -v c="$((c1 - c0))" -v t="$ticks" -v w="$window" -v r="$rss" -v p="$pss" -v n="$threads" 'BEGIN {
  printf "idle over %d s with 3 plugins: agent CPU %.2f s (%.4f %% of one core), RSS %d KiB, PSS %d KiB, %d threads\n",
    w, c / t, 100 * c / t / w, r, p, n }'
echo "threads that used CPU or woke during the window (by name):"
awk -v t="$ticks" -v w="$window" 'NR == FNR {c0[$1] = $2; v0[$1] = $3; next}
  ($1 in c0) { n[$4]++; c[$4] += $2 - c0[$1]; v[$4] += $3 - v0[$1] }
  END { printf "  %-18s %7s %10s %12s\n", "thread", "count", "CPU s", "wakes/min"
        for (k in n) printf "  %-18s %7d %10.2f %12.1f\n", k, n[k], c[k] / t, 60 * v[k] / w | "sort -k4 -rn" }' \
  "$work/threads0" "$work/threads1"
echo "resident pages by mapping (KiB; anonymous = private pages written, e.g. relocations):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "") ? "[anonymous]" : $6; sub(/.*\//, "", name) }
  /^Rss:/ { rss[name] += $2; trss += $2 } /^Pss:/ { pss[name] += $2 } /^Anonymous:/ { an[name] += $2; tan += $2 }
  END { printf "  %8s %8s %8s  %s\n", "RSS", "PSS", "anon", "mapping"
        for (k in rss) if (rss[k] >= 100) printf "  %8d %8d %8d  %s\n", rss[k], pss[k], an[k], k | "sort -rn"
        close("sort -rn")
        printf "  total %d KiB resident: %d anonymous, %d file-backed\n", trss, tan, trss - tan }' \
  "/proc/$agent_pid/smaps"
awk -v t="$ticks" -v w="$window" -v r="$(awk '/VmRSS/ {print $2}' "/proc/$floor_pid/status")" \
  -v p="$(awk '/^Pss:/ {print $2}' "/proc/$floor_pid/smaps_rollup")" -v ch="${#sockets[@]}" \
  'NR == FNR {c0[$1] = $2; v0[$1] = $3; next} ($1 in c0) {n++; c += $2 - c0[$1]; v += $3 - v0[$1]}
  END { printf "floor (the same libraries, each run once as the agent needs it, %d channels): RSS %d KiB, PSS %d KiB, %d threads, CPU %.2f s, %.1f wake-ups/min\n",
        ch, r, p, n, c / t, 60 * v / w }' "$work/floor0" "$work/floor1"

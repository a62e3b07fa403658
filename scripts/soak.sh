#!/usr/bin/env bash
# scripts/soak.sh MINUTES: runs the built agent (build/bin/kelvane, or $BUILD_DIR) with three
# copies of the example plugin and a 1 s health-check period, kills one plugin (in turn) with
# SIGKILL every 10 s, and samples the agent's resident memory, open descriptors, threads and
# CPU time every 10 s. Prints a table and a verdict. Not part of CI.
#
# Verdict: the agent's resident memory after the first minute (the warm-up) is fitted against
# time by least squares (scripts/soak-slope.awk), over the whole run after the warm-up and over
# its last third; the run fails when the growth fitted over the last third is more than
# SOAK_RSS_TAIL_KB (default 64: page granularity, not a trend), so memory that levels off
# passes and memory that keeps growing fails, whatever the run's length. The last sample's
# descriptors and threads must be at most SOAK_FD_SLACK / SOAK_THREAD_SLACK (default 4) above
# the sample taken at one minute (a relaunch in flight holds a few pipes and a thread). The
# agent must still be running and every plugin must have been relaunched after each kill. The
# plugins' socket folders (in the soak folder's sockets/, their TMPDIR) must not pile up: at
# most 12 at the end. Status reports go out without their random delay (it holds the pass, up
# to 2 minutes) and find no metadata. Needs at least 2 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:?usage: scripts/soak.sh MINUTES}"
build_dir="$(cd "${BUILD_DIR:-build}" && pwd)"
agent_bin="$build_dir/bin/kelvane"
plugin_bin="$build_dir/bin/kelvane-example-plugin"
[ -x "$agent_bin" ] && [ -x "$plugin_bin" ] || { echo "build first: scripts/build.sh" >&2; exit 2; }
rss_tail="${SOAK_RSS_TAIL_KB:-64}"
fd_slack="${SOAK_FD_SLACK:-4}"
thread_slack="${SOAK_THREAD_SLACK:-4}"

dir="$(mktemp -d /tmp/kvsoak.XXXXXX)"
mkdir -p "$dir/log" "$dir/reattach" "$dir/markers" "$dir/sockets"
plugins=(sample patchkeeper vitals)
# Each plugin runs a program of its own: orphan clean-up matches processes by executable.
for p in "${plugins[@]}"; do cp "$plugin_bin" "$dir/$p"; done
{
  echo "logDir: $dir/log"
  echo "pluginHealthCheckInterval: 1s"
  echo "pluginHardStopInterval: 5s"
  echo "agentHardStopInterval: 10s"
  echo "plugins:"
  for p in "${plugins[@]}"; do printf '  %s:\n    exec: %s/%s\n' "$p" "$dir" "$p"; done
} > "$dir/agent.yml"
cat > "$dir/metadata.json" <<'JSON'
{"id": "instance.soak", "compartmentId": "compartment.soak", "availabilityDomain": "AD-1", "region": "dev",
 "agentConfig": {"monitoringDisabled": false, "managementDisabled": false, "allPluginsDisabled": false,
  "pluginsConfig": [{"name": "", "desiredState": "ENABLED"},
                    {"name": "Patch Keeper Agent", "desiredState": "ENABLED"}]}}
JSON

KELVANE_CONFIG_FILE="$dir/missing.yml" KELVANE_PACKAGED_CONFIG_FILE="$dir/missing.rpmnew" \
  KELVANE_REATTACH_DIR="$dir/reattach" KELVANE_IMAGE_MARKER_DIR="$dir/markers" \
  KELVANE_SELFHEAL_PROGRAM="$dir/no-selfheal" KELVANE_FIRST_PASS_PAUSE=1s \
  KELVANE_STATUS_FILE="$dir/status.json" KELVANE_METADATA_URL="http://127.0.0.1:1" \
  TMPDIR="$dir/sockets" KELVANE_REPORT_DELAY_MAX=0s \
  "$agent_bin" -agent-config "$dir/agent.yml" -metadata-config "$dir/metadata.json" \
  < /dev/null > "$dir/stdout" 2> "$dir/stderr" &
agent=$!

cleanup() {
  kill -TERM "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  # The whitelisted plugin outlives the agent by design; end it and the others by their pid.
  for p in "${plugins[@]}"; do
    for pid in $(pids_of "$p"); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  echo "soak folder (log, configuration): $dir"
}

# Pids of live processes running the copy $dir/$1 (a zombie's exe link cannot be read).
pids_of() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$dir/$1" 2>/dev/null | cut -d/ -f3
}
trap cleanup EXIT
trap "exit 130" INT TERM

ticks="$(getconf CLK_TCK)"
sample() {  # elapsed_s rss_kb fds threads cpu_s socket_folders
  local rss threads cpu fds socks
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")"
  threads="$(awk '/^Threads:/ {print $2}' "/proc/$agent/status")"
  cpu="$(awk -v t="$ticks" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$agent/stat")"
  fds="$(ls "/proc/$agent/fd" | wc -l)"
  # The plugins' socket folders (TMPDIR): a killed plugin leaves one, the next start clears it.
  socks="$(find "$dir/sockets" -mindepth 1 -maxdepth 1 -name 'kelvane-plugin-*' | wc -l)"
  echo "$1 $rss $fds $threads $cpu $socks"
}

# Let the first pass launch all three.
for _ in $(seq 1 300); do
  n=0
  for p in "${plugins[@]}"; do [ -n "$(pids_of "$p")" ] && n=$((n + 1)); done
  [ "$n" -eq 3 ] && break
  sleep 0.2
done

start=$(date +%s)
end=$((start + minutes * 60))
samples=()
kills=0
turn=0
printf '%8s %10s %6s %8s %9s %8s %8s\n' "time_s" "rss_kb" "fds" "threads" "cpu_s" "sockdirs" "kills"
while :; do
  kill -0 "$agent" 2>/dev/null || { echo "agent exited"; break; }
  now=$(date +%s)
  s="$(sample $((now - start)))"
  samples+=("$s")
  printf '%8s %10s %6s %8s %9s %8s %8s\n' $s "$kills"
  [ "$now" -ge "$end" ] && break
  victim="${plugins[$((turn % 3))]}"
  turn=$((turn + 1))
  for pid in $(pids_of "$victim"); do kill -KILL "$pid" && kills=$((kills + 1)); done
  sleep 10
done

verdict=PASS
reasons=()
if ! kill -0 "$agent" 2>/dev/null; then verdict=FAIL; reasons+=("the agent is not running"); fi
# The sample at one minute (the seventh, 60 s after the first) against the last one.
if [ "${#samples[@]}" -ge 8 ]; then
  read -r _ rss1 fd1 th1 _ _ <<< "${samples[6]}"
  read -r _ rssN fdN thN cpuN sockN <<< "${samples[-1]}"
  if [ $((fdN - fd1)) -gt "$fd_slack" ]; then verdict=FAIL; reasons+=("descriptors grew $((fdN - fd1))"); fi
  if [ $((thN - th1)) -gt "$thread_slack" ]; then verdict=FAIL; reasons+=("threads grew $((thN - th1))"); fi
  # Three live plugins plus the folders of the kills of the last minute or so (six at 10 s).
  if [ "$sockN" -gt 12 ]; then verdict=FAIL; reasons+=("$sockN socket folders left"); fi
  echo "after the first minute: rss $((rssN - rss1)) kB, descriptors $((fdN - fd1)), threads $((thN - th1)); cpu ${cpuN}s in total"
else
  verdict=FAIL
  reasons+=("too short: needs at least 2 minutes")
fi
printf '%s\n' "${samples[@]}" | cut -d' ' -f1,2 > "$dir/rss.txt"
slope_rc=0
awk -v warmup=60 -v limit="$rss_tail" -f scripts/soak-slope.awk "$dir/rss.txt" || slope_rc=$?
case "$slope_rc" in
  0) ;;
  1) verdict=FAIL; reasons+=("rss still growing over the last third (more than $rss_tail kB)") ;;
  *) verdict=FAIL; reasons+=("too short for a slope: needs at least 2 minutes") ;;
esac
for p in "${plugins[@]}"; do
  [ -n "$(pids_of "$p")" ] || { verdict=FAIL; reasons+=("$p is not running"); }
done
echo "plugins killed: $kills; relaunches logged: $(grep -c 'relaunch plugin:' "$dir/log/agent.log" || true)"
echo "verdict: $verdict ${reasons[*]:-}"
[ "$verdict" = PASS ]

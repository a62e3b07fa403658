#!/usr/bin/env bash
# The agent beside three general-purpose supervisors (supervisord, runit, s6), each keeping
# the same three plugin programs running (copies of the example plugin; each supervisor runs
# copies of its own, since the agent clears away processes of its plugins' programs that it
# did not launch), measured side by side in one run:
#   - resident and private memory (RSS, USS: the pages no other process maps) of the
#     supervisor, over its whole tree for runit (runsvdir and a runsv per program) and s6
#     (s6-svscan and an s6-supervise per program); the plugins are not counted;
#   - threads (processes for the trees);
#   - voluntary wake-ups (voluntary context switches of every thread) over an idle window,
#     all four idle at the same time (the agent between two health-check passes);
#   - a SIGKILLed plugin to its new process (median over the kills, the plugins in turn, each
#     killed once it has run PEERS_KILL_AFTER seconds, default 61: the agent counts a plugin
#     that dies sooner after its start as a crash loop and waits longer each time; the four
#     supervisors' kills run at the same time);
#   - SIGTERM to the supervisor (SIGHUP for runsvdir, its signal to take its services down)
#     to the last plugin's exit.
# Then where the agent's resident and private pages are, by mapping, and the same figures for
# build/bench/footprint_floor (every library the agent loads, each run once the way the agent
# needs it: a channel and a Status call to each of its plugins, a YAML parse, a regular
# expression, an HTTP request, an RSA key, a signature and a TLS context; nothing else).
# The floor runs beside the others over the idle window (its wake-ups) and is ended before the
# memory of the agent and the peers is taken: a process that maps the same libraries shares
# their pages and lowers the private memory of the other. The floor's own figures are taken
# while the agent runs, so its USS is the lower for it; the by-mapping tables add, for both,
# the private memory each would have alone with the agent's plugins (footprint_probe pages:
# pages none of the plugins maps, whatever else the machine runs), which neither other
# processes of the machine nor the floor can lower.
# Last, the agent's memory above the floor's, kind of mapping by kind.
#
# The peers run with their default settings, as general-purpose supervisors; a plugin under
# them gets the handshake environment the agent would give it (the cookie, the port range
# and the offered protocol version: KELVANE_PLUGIN_COOKIE, PLUGIN_MIN_PORT, PLUGIN_MAX_PORT,
# PLUGIN_PROTOCOL_VERSIONS), or it refuses to serve. Its handshake line goes nowhere.
# The peers come from Debian (supervisor, runit, s6); the script installs whichever is missing
# (as root, with apt-get).
#
# Usage: bench/footprint/peers.sh [build-dir] [idle seconds, default 120] [kills, default 20]
# A quick look: bench/footprint/peers.sh build 20 5. Run it under `taskset -c 0,1` to see a
# 2-core machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="$(cd "${1:-build}" && pwd)"
window="${2:-120}"
kills="${3:-20}"
kill_after="${PEERS_KILL_AFTER:-61}"
for f in bin/kelvane bin/kelvane-example-plugin bench/footprint_probe bench/footprint_floor; do
  [ -x "$build/$f" ] || { echo "peers.sh: $build/$f missing: build first" >&2; exit 2; }
done
probe="$build/bench/footprint_probe"

missing=()
command -v supervisord >/dev/null || missing+=(supervisor)
command -v runsvdir >/dev/null || missing+=(runit)
command -v s6-svscan >/dev/null || missing+=(s6)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

cookie="${KELVANE_PLUGIN_COOKIE_VALUE:-$(sed -n 's/.*plugin_cookie_value = "\(.*\)";/\1/p' src/base/settings.h)}"
work="$(mktemp -d /tmp/kvpeers.XXXXXX)"
mkdir -p "$work/sockets" "$work/agent/log" "$work/agent/reattach" "$work/supervisord" \
  "$work/runit" "$work/s6"
plugins=(one two three)
for s in agent supervisord runit s6; do
  mkdir -p "$work/bin/$s"
  for p in "${plugins[@]}"; do cp "$build/bin/kelvane-example-plugin" "$work/bin/$s/$p"; done
done
handshake=(KELVANE_PLUGIN_COOKIE="$cookie" PLUGIN_MIN_PORT=10000 PLUGIN_MAX_PORT=25000 PLUGIN_PROTOCOL_VERSIONS=1
  TMPDIR="$work/sockets")

declare -A top=()  # supervisor name -> pid of its top process
floor_pid=""
loops=()           # the kill loops, while they run
cleanup() {
  for l in "${loops[@]}"; do kill -KILL "$l" 2>/dev/null || true; done
  # The supervisors first (runsv and s6-supervise would start a killed plugin again), then
  # whatever still runs one of the copies.
  for s in "${!top[@]}"; do kill -KILL "${top[$s]}" 2>/dev/null || true; done
  [ -n "$floor_pid" ] && kill -KILL "$floor_pid" 2>/dev/null || true
  for pid in $(pgrep -x runsv; pgrep -x s6-supervise); do
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in "$work"/*) kill -KILL "$pid" 2>/dev/null || true ;; esac
  done
  for p in "${plugins[@]}" ; do
    for pid in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$work/bin/*/$p" 2>/dev/null | cut -d/ -f3); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

# --- the four supervisors -------------------------------------------------------------------
{
  printf 'logDir: %s/agent/log\nplugins:\n' "$work"
  for p in "${plugins[@]}"; do printf '  %s:\n    exec: %s/bin/agent/%s\n' "$p" "$work" "$p"; done
} > "$work/agent/agent.yml"
echo '{"id": "instance.bench", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}}' \
  > "$work/agent/metadata.json"
env KELVANE_CONFIG_FILE="$work/agent/missing.yml" KELVANE_PACKAGED_CONFIG_FILE="$work/agent/missing.rpmnew" \
  KELVANE_REATTACH_DIR="$work/agent/reattach" KELVANE_IMAGE_MARKER_DIR="$work/agent/markers" \
  KELVANE_METADATA_URL="http://127.0.0.1:1" KELVANE_STATUS_FILE="$work/agent/status.json" \
  KELVANE_FIRST_PASS_PAUSE=1s KELVANE_REPORT_DELAY_MAX=0s TMPDIR="$work/sockets" \
  "$build/bin/kelvane" -agent-config "$work/agent/agent.yml" -metadata-config "$work/agent/metadata.json" \
  </dev/null >/dev/null 2>&1 &
top[agent]=$!

{
  printf '[supervisord]\nnodaemon=true\nlogfile=%s/supervisord/supervisord.log\npidfile=%s/supervisord/pid\n' "$work" "$work"
  printf 'childlogdir=%s/supervisord\n' "$work"
  env_line="$(printf '%s,' "${handshake[@]}" | sed 's/=\([^,]*\)/="\1"/g; s/,$//')"
  for p in "${plugins[@]}"; do
    printf '[program:%s]\ncommand=%s/bin/supervisord/%s\nenvironment=%s\nautorestart=true\n' "$p" "$work" "$p" "$env_line"
  done
} > "$work/supervisord/supervisord.conf"
supervisord -n -c "$work/supervisord/supervisord.conf" </dev/null >/dev/null 2>&1 &
top[supervisord]=$!

for s in runit s6; do
  for p in "${plugins[@]}"; do
    mkdir -p "$work/$s/$p"
    printf '#!/bin/sh\nexport %s\nexec %s/bin/%s/%s\n' "${handshake[*]}" "$work" "$s" "$p" > "$work/$s/$p/run"
    chmod +x "$work/$s/$p/run"
  done
done
(cd "$work/runit" && exec runsvdir "$work/runit" </dev/null >/dev/null 2>&1) &
top[runit]=$!
(cd "$work/s6" && exec s6-svscan "$work/s6" </dev/null >/dev/null 2>&1) &
top[s6]=$!
names=(agent supervisord runit s6)

children() { cat /proc/"$1"/task/*/children 2>/dev/null || true; }
# The supervisor's own processes: the top one, and for the trees its runsv / s6-supervise.
tree() {
  echo "${top[$1]}"
  case "$1" in
    runit | s6) for c in $(children "${top[$1]}"); do echo "$c"; done ;;
  esac
}
# Pids of the plugin copies the supervisor runs, in the order of `plugins`.
plugin_pids() {
  local s="$1" p pid
  for p in "${plugins[@]}"; do
    pid=""
    for t in $(tree "$s"); do
      for c in $(children "$t"); do
        [ "$(readlink "/proc/$c/exe" 2>/dev/null)" = "$work/bin/$s/$p" ] && pid="$c"
      done
    done
    echo "${pid:-none}"
  done
}

deadline=$((SECONDS + 120))
for s in "${names[@]}"; do
  until ! plugin_pids "$s" | grep -q none; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "peers.sh: $s did not start the three plugins" >&2; exit 1; }
    sleep 0.2
  done
done
# The agent: past its first reporting pass (the first pause is shortened to 1 s), so that only
# the scheduled passes (every 10 minutes) remain.
until [ "$(grep -c '=========health check=========' "$work/agent/log/agent.log" 2>/dev/null || true)" -ge 2 ]; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "peers.sh: the agent's second pass never came" >&2; exit 1; }
  sleep 0.5
done
sleep 2

# The floor, beside them: a channel to each of the agent's plugins.
sockets=()
for pid in $(plugin_pids agent); do
  sockets+=($(ss -xlpn 2>/dev/null | awk -v pid="pid=$pid," 'index($0, pid) {print $5}'))
done
"$build/bench/footprint_floor" "${sockets[@]}" </dev/null >"$work/floor.out" 2>&1 &
floor_pid=$!
# Its one-off work (a Status call to each plugin, an RSA key, ...) ends before the idle window.
floor_deadline=$((SECONDS + 60))
until grep -qx ready "$work/floor.out" 2>/dev/null; do
  [ "$SECONDS" -lt "$floor_deadline" ] || { echo "peers.sh: the floor never got ready" >&2; exit 1; }
  sleep 0.2
done
sleep 2

# --- idle -------------------------------------------------------------------------------------
sum_status() {  # field pid... : sum of a /proc/PID/status field (kB or count)
  local f="$1"; shift
  for pid in "$@"; do awk -v f="$f:" '$1 == f {print $2}' "/proc/$pid/status"; done | awk '{s += $1} END {print s + 0}'
}
uss() { for pid in "$@"; do awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup"; done | awk '{s += $1} END {print s + 0}'; }
wakes() { for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null; done | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}'; }

declare -A rss=() uss_kb=() threads=() procs=() woke=() relaunch=() stop=()
declare -A w0=()
for s in "${names[@]}"; do w0[$s]=$(wakes $(tree "$s")); done
floor_w0=$(wakes "$floor_pid")
agent_threads0="$(for t in /proc/"${top[agent]}"/task/*; do printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
  "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"; done)"
echo "idle window: ${window} s, all four supervisors and the floor at once (load: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
sleep "$window"
for s in "${names[@]}"; do woke[$s]=$(( $(wakes $(tree "$s")) - ${w0[$s]} )); done
floor_woke=$(( $(wakes "$floor_pid") - floor_w0 ))
agent_threads1="$(for t in /proc/"${top[agent]}"/task/*; do printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
  "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"; done)"
agent_plugins=($(plugin_pids agent))
floor_rss=$(sum_status VmRSS "$floor_pid"); floor_uss=$(uss "$floor_pid"); floor_threads=$(sum_status Threads "$floor_pid")
floor_smaps="$(cat "/proc/$floor_pid/smaps")"
floor_pages="$("$probe" pages "$floor_pid" "${agent_plugins[@]}" 2>/dev/null || true)"
kill -TERM "$floor_pid" 2>/dev/null || true; wait "$floor_pid" 2>/dev/null || true; floor_pid=""
sleep 1
for s in "${names[@]}"; do
  t=($(tree "$s"))
  rss[$s]=$(sum_status VmRSS "${t[@]}")
  uss_kb[$s]=$(uss "${t[@]}")
  threads[$s]=$(sum_status Threads "${t[@]}")
  procs[$s]=${#t[@]}
done
agent_smaps="$(cat "/proc/${top[agent]}/smaps")"
agent_pages="$("$probe" pages "${top[agent]}" "${agent_plugins[@]}" 2>/dev/null || true)"

# --- kills: the four supervisors at once, each over its own plugins ---------------------------------
median() { sort -n | awk '{v[NR] = $1} END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ticks="$(getconf CLK_TCK)"
age() {  # seconds since the process started
  awk -v t="$ticks" -v up="$(cut -d' ' -f1 /proc/uptime)" '{ sub(/.*\) /, ""); print up - $20 / t }' "/proc/$1/stat" 2>/dev/null || echo 0
}
kill_loop() {
  local s="$1" i idx pid pids
  : > "$work/kills.$s"
  for ((i = 0; i < kills; i++)); do
    idx=$((i % 3))
    pids=($(plugin_pids "$s"))
    pid="${pids[$idx]}"
    [ "$pid" != none ] || { echo "peers.sh: $s lost plugin ${plugins[$idx]}" >&2; return; }
    while awk -v a="$(age "$pid")" -v k="$kill_after" 'BEGIN {exit !(a < k)}'; do sleep 0.5; done
    if out="$("$probe" relaunch "$pid" 60)"; then
      echo "$out" | awk '{print $2}' >> "$work/kills.$s"
    fi
  done
}
loops=()
for s in "${names[@]}"; do
  kill_loop "$s" &
  loops+=($!)
done
wait "${loops[@]}"
for s in "${names[@]}"; do relaunch[$s]="$(median < "$work/kills.$s")"; done

# --- stop --------------------------------------------------------------------------------------
for s in "${names[@]}"; do
  sig=15
  [ "$s" = runit ] && sig=1
  pids=($(plugin_pids "$s"))
  stop[$s]="$("$probe" stop "$sig" "${top[$s]}" "${pids[@]}" -- 60 || echo '-')"
  wait "${top[$s]}" 2>/dev/null || true
  unset "top[$s]"
done

# --- the table ---------------------------------------------------------------------------------
cores="$(nproc) of $(getconf _NPROCESSORS_CONF) cores"
echo
echo "three plugins (copies of the example plugin), $cores, idle ${window} s, $kills kills; load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-44s | %14s | %14s | %18s | %18s |\n' figure Kelvane supervisord "runit (whole tree)" "s6 (whole tree)"
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..16})" "$(printf -- '-%.0s' {1..16})" \
  "$(printf -- '-%.0s' {1..20})" "$(printf -- '-%.0s' {1..20})"
row() {
  printf '| %-44s | %14s | %14s | %18s | %18s |\n' "$1" "$2" "$3" "$4" "$5"
}
mb() { awk -v k="$1" 'BEGIN {printf "%.2f MB", k / 1024}'; }
row "resident memory (RSS)" "$(mb "${rss[agent]}")" "$(mb "${rss[supervisord]}")" "$(mb "${rss[runit]}")" "$(mb "${rss[s6]}")"
row "private memory (USS)" "$(mb "${uss_kb[agent]}")" "$(mb "${uss_kb[supervisord]}")" "$(mb "${uss_kb[runit]}")" "$(mb "${uss_kb[s6]}")"
row "threads" "${threads[agent]}" "${threads[supervisord]}" "${procs[runit]} processes" "${procs[s6]} processes"
row "voluntary wake-ups in ${window} s idle" "${woke[agent]}" "${woke[supervisord]}" "${woke[runit]}" "${woke[s6]}"
ms() { [ "$1" = - ] && echo - || awk -v v="$1" 'BEGIN {printf "%.1f ms", v}'; }
row "SIGKILLed plugin to its new process (median)" "$(ms "${relaunch[agent]}")" "$(ms "${relaunch[supervisord]}")" \
  "$(ms "${relaunch[runit]}")" "$(ms "${relaunch[s6]}")"
row "SIGTERM to the last plugin's exit" "$(ms "${stop[agent]}")" "$(ms "${stop[supervisord]}")" "$(ms "${stop[runit]}")" "$(ms "${stop[s6]}")"
echo "(runit's stop: SIGHUP to runsvdir, which takes every service down; kills timed:$(for s in "${names[@]}"; do printf ' %s %d' "$s" "$(wc -l < "$work/kills.$s")"; done))"

# --- where the agent's memory is ---------------------------------------------------------------------
echo
awk -v r="${rss[agent]}" -v u="${uss_kb[agent]}" -v fr="$floor_rss" -v fu="$floor_uss" -v ft="$floor_threads" \
  -v fw="$floor_woke" -v w="$window" -v n="${#sockets[@]}" 'BEGIN {
  printf "floor (footprint_floor: the same libraries and RPC settings, each library run once as the agent needs it, %d channels): RSS %.2f MB, USS %.2f MB, %d threads, %d wake-ups in %d s\n", n, fr / 1024, fu / 1024, ft, fw, w
  printf "agent against the floor: RSS %.2fx, USS %+.2f MB (the agent'"'"'s USS taken with the floor ended, the floor'"'"'s beside the agent, which shares its library pages: the \"alone\" figures below compare like with like)\n", r / fr, (u - fu) / 1024 }'
# Resident and private pages by kind of mapping: the heap, thread stacks (an anonymous mapping
# right above a one-page guard), other anonymous memory, the agent's own binary, and for the
# shared libraries their code, their read-only data and what the loader wrote into them
# (relocations: private dirty pages of a library mapping). "alone" is the private memory if
# only the process and the agent's plugins ran (footprint_probe pages; "-" when it could not
# read the pages: not root).
by_kind() {  # binary pages-output < smaps
  awk -v bin="$1" -v pages="$2" '
    BEGIN {
      have_alone = 0
      n = split(pages, pl, "\n")
      for (i = 1; i <= n; i++) if (split(pl[i], f, " ") >= 7) { alone_of[f[1]] = f[7]; have_alone = 1 }
    }
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, a, "-"); path = $6; perm = $2
      if (path == "[heap]") kind = "heap"
      else if (path == "[stack]") kind = "thread stacks"
      else if (path == "" && perm == "rw-p" && prev_guard && prev_end == a[1]) kind = "thread stacks"
      else if (path == "" || path ~ /^\[/) kind = "other anonymous"
      else if (path == bin) kind = "agent binary"
      else if (perm ~ /x/) kind = "library code"
      else kind = "library data"
      noaccess = (path == "" && perm == "---p"); end = a[2]
      start = a[1]; sub(/^0+/, "", start); if (start == "") start = "0"
      alone[kind] += alone_of[start]
      next
    }
    /^Size:/ { prev_guard = noaccess && $2 == 4; prev_end = end }
    /^Rss:/ { rss[kind] += $2 }
    /^Private_(Clean|Dirty):/ { priv[kind] += $2 }
    /^Private_Dirty:/ { if (kind == "library data" || kind == "library code") reloc += $2 }
    END {
      printf "  %-28s %9s %9s %9s\n", "mapping", "RSS kB", "USS kB", "alone kB"
      n = split("heap,thread stacks,other anonymous,agent binary,library code,library data", k, ",")
      for (i = 1; i <= n; i++) {
        printf "  %-28s %9d %9d %9s\n", k[i], rss[k[i]], priv[k[i]], have_alone ? alone[k[i]] + 0 : "-"
        trss += rss[k[i]]; tpriv += priv[k[i]]; talone += alone[k[i]]
      }
      printf "  %-28s %9s %9d\n", "  of which relocated (dirty)", "", reloc
      printf "  %-28s %9d %9d %9s\n", "all", trss, tpriv, have_alone ? talone : "-"
    }'
}
agent_kinds="$(echo "$agent_smaps" | by_kind "$build/bin/kelvane" "$agent_pages")"
floor_kinds="$(echo "$floor_smaps" | by_kind "$build/bench/footprint_floor" "$floor_pages")"
echo "agent, by mapping (taken with the floor ended):"
echo "$agent_kinds"
echo "floor, by mapping (taken while the agent ran):"
echo "$floor_kinds"
# Where the agent's memory above the floor is: the difference of the two tables, kind by kind.
echo "agent above the floor, by mapping (RSS kB, alone kB):"
awk 'FNR == 1 { file++ } /^  [a-z]/ && !/^  mapping/ {
    k = substr($0, 3, 28); sub(/ +$/, "", k); n = split(substr($0, 31), v, " ")
    if (file == 1) { order[++kinds] = k; ar[k] = v[1]; aa[k] = v[n] } else { fr[k] = v[1]; fa[k] = v[n] }
  }
  END {
    line = ""
    for (i = 1; i <= kinds; i++) {
      k = order[i]; if (k == "all") continue
      alone = (aa[k] == "-" || fa[k] == "-") ? "-" : sprintf("%+d", aa[k] - fa[k])
      line = line sprintf("%s%s %+d / %s", line == "" ? "  " : ", ", k, ar[k] - fr[k], alone)
    }
    print line
  }' <(echo "$agent_kinds") <(echo "$floor_kinds")
echo "largest private parts of the agent (kB):"
echo "$agent_smaps" | awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "") ? "[anonymous]" : $6; sub(/.*\//, "", name) }
  /^Private_(Clean|Dirty):/ { p[name] += $2 } END { for (k in p) if (p[k] >= 32) printf "  %7d  %s\n", p[k], k | "sort -rn | head -12" }'
echo "agent threads and their wake-ups over the idle window:"
awk 'NR == FNR {v[$1] = $3; next} { n[$2]++; d[$2] += $3 - (($1 in v) ? v[$1] : $3) }
  END { for (k in n) printf "  %-18s %3d thread(s) %6d wake-ups\n", k, n[k], d[k] | "sort" }' \
  <(echo "$agent_threads0") <(echo "$agent_threads1")

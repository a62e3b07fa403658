#!/usr/bin/env bash
# The README's two commands on a fresh Debian 12: a minimal debootstrap root with nothing but
# git, a clean clone of this checkout's HEAD in it, then `scripts/demo.sh` (which installs what
# is missing and builds) until it shows supervision and a report, and `scripts/test.sh` in full.
# A missing install step in scripts/bootstrap.sh shows here before a user finds it. Prints one
# line per step with its verdict and a summary; exits 1 when a step failed.
#
#   scripts/fresh-root.sh [--cache DIR] [--cpus N] [--keep] [--demo-only] [-- TEST.SH-ARGS]
#
# Runs as root. The root is made once with debootstrap (minbase and git) and kept in --cache
# (default $KELVANE_FRESH_ROOT_CACHE or /var/cache/kelvane-fresh-root); each run works on a copy
# under /var/tmp. The mirror is the machine's own Debian mirror, read from its apt sources
# ($KELVANE_FRESH_ROOT_MIRROR overrides it). The packages are installed by the checkout's
# scripts/bootstrap.sh with the machine's network; the demo and the tests then run on a private
# network (loopback only), with --cpus CPUs (default 4) and at low priority. Slow: the full
# test run builds the tree three times (plain, sanitizers, fuzz), an hour or more on 4 CPUs.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KELVANE_FRESH_ROOT_CACHE:-/var/cache/kelvane-fresh-root}"
cpus=4
keep=0
demo_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cache) cache="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --demo-only) demo_only=1; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-root.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "fresh-root.sh: run as root" >&2; exit 2; }

passed=0
failed=0
verdict() {  # verdict PASS|FAIL step text
  printf '%-4s %-10s %s\n' "$1" "$2" "$3"
  if [ "$1" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# The machine's Debian mirror: the first bookworm entry of its apt sources, deb822 or one-line.
machine_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { uris = ""; suites = ""; deb = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:.*(^|[ \t])deb([ \t]|$)/) deb = 1
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris); sub(/[ \t].*/, "", uris) }
          if ($i ~ /^Suites:/) suites = $i
        }
        if (deb && uris != "" && suites ~ /[ \t]bookworm([ \t]|$)/) { print uris; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $3 == "bookworm" { u = $2; if (u ~ /^\[/) u = $3; print u; exit }' "$f"
  done
}
mirror="${KELVANE_FRESH_ROOT_MIRROR:-$(machine_mirror | head -n 1)}"
[ -n "$mirror" ] || { echo "fresh-root.sh: no bookworm mirror in the apt sources; set KELVANE_FRESH_ROOT_MIRROR" >&2; exit 2; }

# --- Tools -------------------------------------------------------------------------------
missing=()
command -v debootstrap >/dev/null 2>&1 || missing+=(debootstrap)
command -v systemd-nspawn >/dev/null 2>&1 || missing+=(systemd-container)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

work="$(mktemp -d /var/tmp/kelvane-fresh.XXXXXX)"
root="$work/root"
cleanup() {
  if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- The Debian 12 root, made once ---------------------------------------------------------
if [ ! -d "$cache/root-bookworm" ]; then
  mkdir -p "$cache"
  rm -rf "$cache/root.tmp"
  debootstrap --variant=minbase --include=git bookworm "$cache/root.tmp" "$mirror" \
    > "$cache/debootstrap.log" 2>&1 || { echo "debootstrap failed, see $cache/debootstrap.log" >&2; exit 1; }
  mv "$cache/root.tmp" "$cache/root-bookworm"
fi
cp -a "$cache/root-bookworm" "$root"
commit="$(git -C "$repo" rev-parse HEAD)"
git clone -q --no-hardlinks "$repo" "$root/src"
git -C "$root/src" checkout -q --detach "$commit"
verdict PASS root "Debian 12 root from $cache/root-bookworm, clone of ${commit:0:12}"

# Runs a command in the root as root, in /src: with the machine's network for installing, on
# a private one (loopback only) otherwise.
run_in() {  # run_in net|private LOG COMMAND...
  local net="$1" log="$2"; shift 2
  local opts=(-q -D "$root" --register=no --keep-unit --pipe --chdir=/src
              --capability=all "--cpu-affinity=0-$((cpus - 1))"
              --setenv=LANG=C.UTF-8 --setenv=HOME=/root)
  [ "$net" = private ] && opts+=(--private-network)
  nice -n 10 systemd-nspawn "${opts[@]}" -- "$@" > "$log" 2>&1
}

# --- Packages: the checkout's own bootstrap ------------------------------------------------
if run_in net "$work/bootstrap.log" scripts/bootstrap.sh; then
  verdict PASS bootstrap "scripts/bootstrap.sh installed $(grep -c '^Setting up ' "$work/bootstrap.log" || true) packages"
else
  verdict FAIL bootstrap "see $work/bootstrap.log"; keep=1
fi

# --- scripts/demo.sh: supervision and a report ------------------------------------------------
# The demo runs until it has logged both plugins' start, the stand-in has accepted a report,
# and a plugin killed behind its back is relaunched; then it gets SIGTERM like Ctrl-C.
cat > "$work/demo-run.sh" <<'DEMO'
#!/bin/bash
log=build/demo/log/agent.log reports=build/demo/reports.log
scripts/demo.sh > build-demo.out 2>&1 &
demo=$!
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
wait_for() {  # wait_for FILE TEXT SECONDS
  local end=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$end" ]; do has "$1" "$2" && return 0; kill -0 "$demo" 2>/dev/null || return 1; sleep 1; done
  return 1
}
step() { if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fi; }
# The build comes first: as long as it may take.
step "demo started sample" wait_for "$log" "started plugin:[sample]" 7200
step "demo started patchkeeper" wait_for "$log" "started plugin:[patchkeeper]" 120
step "report accepted" wait_for "$reports" "report instance=" 120
step "status line printed" has build-demo.out "kelvanectl status --file"
pkill -KILL -f build/demo/bin/sample
step "sample relaunched" wait_for "$log" "relaunch plugin:[sample]" 120
switch() {  # switch ENABLED|DISABLED: the desired state of the entry named ""
  python3 - "$1" <<'PY'
import json, sys
p = "build/demo/metadata.json"
d = json.load(open(p))
for e in d["agentConfig"]["pluginsConfig"]:
    if e["name"] == "":
        e["desiredState"] = sys.argv[1]
open(p + ".new", "w").write(json.dumps(d, indent=2))
PY
  mv build/demo/metadata.json.new build/demo/metadata.json
}
switch DISABLED
step "sample stopped when disabled" wait_for "$log" "plugin:[sample] stopped." 120
switch ENABLED
step "sample started when enabled" wait_for "$log" "plugin:[sample] started." 120
# The record is written as the pass ends, a moment after its last line.
ctl() { build/bin/kelvanectl status --file build/demo/status.json > build-demo-status.out 2>&1; }
end=$((SECONDS + 10)); until ctl || [ "$SECONDS" -ge "$end" ]; do sleep 1; done
if ctl; then echo "ok   kelvanectl status exit 0"; else
  echo "FAIL kelvanectl status exit $?: $(tr '\n' ' ' < build-demo-status.out | cut -c1-200)"; fi
kill -TERM "$demo"
wait "$demo"
echo "demo exit $?"
pkill -f build/demo/bin/patchkeeper || true
DEMO
chmod +x "$work/demo-run.sh"
cp "$work/demo-run.sh" "$root/root/demo-run.sh"
run_in private "$work/demo.log" /root/demo-run.sh || true
cp "$root/src/build-demo.out" "$work/demo.out" 2>/dev/null || true
while read -r mark text; do
  case "$mark" in
    ok) verdict PASS demo "$text" ;;
    FAIL) verdict FAIL demo "$text (see $work/demo.out)"; keep=1 ;;
  esac
done < <(grep -E '^(ok|FAIL) ' "$work/demo.log")
grep -qE '^(ok|FAIL) ' "$work/demo.log" || { verdict FAIL demo "no step ran, see $work/demo.log"; keep=1; }

# --- scripts/test.sh in full -----------------------------------------------------------------
if [ "$demo_only" = 0 ]; then
  start=$SECONDS
  run_in private "$work/test.log" scripts/test.sh "$@" && rc=0 || rc=$?
  mins=$(( (SECONDS - start) / 60 ))
  summary="$(grep -E 'tests passed|tests failed' "$work/test.log" | tr '\n' ';' | sed 's/;$//')"
  if [ "$rc" = 0 ]; then
    verdict PASS test.sh "exit 0 in ${mins} min: $summary"
  else
    verdict FAIL test.sh "exit $rc in ${mins} min: ${summary:-no test summary}, see $work/test.log"; keep=1
  fi
fi

echo "summary: $passed passed, $failed failed (commit ${commit:0:12}, mirror $mirror)"
[ "$failed" = 0 ] || { keep=1; exit 1; }

#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (or $FUZZ_BUILD_DIR) and runs them.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   fuzz each target SECONDS (default 60) on its
#                                           corpus; new inputs go to a scratch folder under
#                                           the build folder, never into fuzz/corpus
#   scripts/fuzz.sh replay [TARGET...]      run each target once over its committed corpus
#                                           (no fuzzing); fails on any finding
#
# Findings (crash, leak, timeout, out-of-memory) are written to <build>/findings/ and make the
# script fail. FUZZ_JOBS runs that many targets at once (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
mode="${1:-60}"
[ $# -gt 0 ] && shift
if [ "$mode" != replay ] && ! [[ "$mode" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS|replay] [TARGET...]" >&2
  exit 2
fi

# Stack traces with function names when a symbolizer is installed.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
    break
  fi
done

# Limits per input: a hang or unbounded growth is a finding, not a stuck script.
limits=(-rss_limit_mb=2048 -timeout=25)

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja -DKELVANE_FUZZ=ON \
    -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=None >/dev/null
fi
nice -n 10 cmake --build "$build_dir" --target fuzz_all -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
findings="$build_dir/findings"
mkdir -p "$findings"

if [ "$mode" = replay ]; then
  failed=0
  for t in "${targets[@]}"; do
    files=("fuzz/corpus/$t"/*)
    if [ ! -e "${files[0]}" ]; then
      echo "$t: no corpus in fuzz/corpus/$t" >&2
      failed=1
      continue
    fi
    if "$build_dir/fuzz/$t" "${limits[@]}" -artifact_prefix="$findings/$t-" "${files[@]}" \
        >"$build_dir/fuzz/$t.replay.log" 2>&1; then
      echo "$t: ${#files[@]} inputs replayed, no finding"
    else
      echo "$t: FINDING while replaying (log: $build_dir/fuzz/$t.replay.log)" >&2
      tail -n 30 "$build_dir/fuzz/$t.replay.log" >&2
      failed=1
    fi
  done
  exit $failed
fi

seconds="$mode"
work="$build_dir/corpus-work"
run_one() {
  local t="$1"
  local log="$build_dir/fuzz/$t.fuzz.log" rc=0
  mkdir -p "$work/$t"
  nice -n 10 "$build_dir/fuzz/$t" "${limits[@]}" -max_len=8192 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/$t-" "$work/$t" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  local execs corpus found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work/$t" "fuzz/corpus/$t" -type f | wc -l)
  found=$(find "$findings" -maxdepth 1 -name "$t-*" -type f | wc -l)
  printf '%-18s %6ss %12s execs %6s corpus files %3s findings%s\n' "$t" "$seconds" "${execs:-?}" "$corpus" "$found" \
    "$([ $rc -ne 0 ] && echo "  (exit $rc, see $log)")"
  return $rc
}

export -f run_one
export build_dir work findings seconds
jobs="${FUZZ_JOBS:-1}"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c "$(declare -p limits); run_one {}" || status=$?
exit $status

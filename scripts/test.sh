#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with the output of failures shown;
# then builds the whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer (no
# recovery: the first finding fails the test) in a second folder and runs every test there.
# Extra arguments go to both ctest runs. KELVANE_SKIP_SANITIZERS=1 runs the plain pass only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" "$@"

if [ "${KELVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
  asan_dir="${ASAN_BUILD_DIR:-build-asan}"
  BUILD_DIR="$asan_dir" scripts/build.sh -DKELVANE_SANITIZE=address,undefined -DKELVANE_BUILD_BENCH=OFF
  export KELVANE_SANITIZER_REPORTS="$(pwd)/$asan_dir/sanitizer-reports"
  rm -rf "$KELVANE_SANITIZER_REPORTS"
  # shellcheck source=scripts/sanitizers/env.sh
  . scripts/sanitizers/env.sh
  status=0
  ctest --test-dir "$asan_dir" --output-on-failure -j "$(nproc)" "$@" || status=$?
  # Also the findings of processes no test watches (plugins, agents ended with a signal).
  scripts/sanitizers/check-reports.sh "$KELVANE_SANITIZER_REPORTS" || status=1
  [ "$status" -eq 0 ] || exit "$status"
fi

# Fuzz corpora: every target runs once over its committed inputs (clang build in build-fuzz/).
scripts/fuzz.sh replay

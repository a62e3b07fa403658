#!/usr/bin/env bash
# Builds the test programs that do not involve gRPC with ThreadSanitizer in build-tsan (or
# $TSAN_BUILD_DIR) and runs their tests: ctest -LE grpc. The label grpc is set by kelvane_test
# on every test program that links gRPC (directly or through a module) and by hand on the tests
# that start the agent or plugins (they speak gRPC). Debian's gRPC and protobuf are not built
# with ThreadSanitizer, so their synchronisation is invisible to it and it would report races
# that are not there. Extra arguments go to ctest. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
dir="${TSAN_BUILD_DIR:-build-tsan}"
cmake -S . -B "$dir" -G Ninja -DKELVANE_SANITIZE=thread -DKELVANE_BUILD_BENCH=OFF
mapfile -t targets < "$dir/tests-without-grpc.txt"
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
export KELVANE_SANITIZER_REPORTS="$(pwd)/$dir/sanitizer-reports"
rm -rf "$KELVANE_SANITIZER_REPORTS"
# shellcheck source=scripts/sanitizers/env.sh
. scripts/sanitizers/env.sh
status=0
# The programs left unbuilt show up as NAME_NOT_BUILT placeholders; they all link gRPC.
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -LE grpc -E '_NOT_BUILT$' "$@" || status=$?
scripts/sanitizers/check-reports.sh "$KELVANE_SANITIZER_REPORTS" || status=1
exit "$status"

#!/usr/bin/env bash
# Builds the suite with ThreadSanitizer in build-tsan (or $TSAN_BUILD_DIR) and runs every test
# that does not involve gRPC: ctest -LE grpc. The label grpc is set by kelvane_test on every test
# program that links gRPC (directly or through a module) and by hand on the tests that start the
# agent or plugins (they speak gRPC); Debian's gRPC and protobuf are not built with
# ThreadSanitizer, so their synchronisation is invisible to it and its reports there are noise.
# Extra arguments go to ctest. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
dir="${TSAN_BUILD_DIR:-build-tsan}"
BUILD_DIR="$dir" scripts/build.sh -DKELVANE_SANITIZE=thread -DKELVANE_BUILD_BENCH=OFF
# shellcheck source=scripts/sanitizers/env.sh
. scripts/sanitizers/env.sh
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -LE grpc "$@"

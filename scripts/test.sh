#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with the output of failures shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" "$@"

# Fuzz corpora: every target runs once over its committed inputs (clang build in build-fuzz/).
scripts/fuzz.sh replay

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on the embedded
# development configuration (dev metadata file, example plugin) until Ctrl-C or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh
build_dir="${BUILD_DIR:-build}"
run_dir="$(pwd)/$build_dir/demo"
mkdir -p "$run_dir/log" "$run_dir/reattach"
sed -e "s#@BIN@#$(pwd)/$build_dir/bin#g" -e "s#@LOG@#$run_dir/log#g" \
  scripts/demo/agent.yml.in > "$run_dir/agent.yml"
echo "agent log: $run_dir/log/agent.log"
export KELVANE_REATTACH_DIR="$run_dir/reattach"
export KELVANE_CONFIG_FILE="$run_dir/agent.yml"
export KELVANE_PACKAGED_CONFIG_FILE="$run_dir/agent.yml.rpmnew"
exec "$build_dir/bin/kelvane" -dev -agent-config "$run_dir/agent.yml" \
  -metadata-config "$(pwd)/scripts/demo/metadata.json" "$@"

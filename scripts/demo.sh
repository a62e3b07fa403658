#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on the embedded
# development configuration (dev metadata file, two copies of the example plugin) until Ctrl-C
# or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh
build_dir="${BUILD_DIR:-build}"
run_dir="$(pwd)/$build_dir/demo"
mkdir -p "$run_dir/log" "$run_dir/reattach" "$run_dir/bin" "$run_dir/markers"
# Each plugin runs a program of its own: orphan clean-up matches processes by executable.
for p in sample patchkeeper; do
  cp -f "$build_dir/bin/kelvane-example-plugin" "$run_dir/bin/$p.new"
  mv -f "$run_dir/bin/$p.new" "$run_dir/bin/$p"
done
sed -e "s#@BIN@#$run_dir/bin#g" -e "s#@LOG@#$run_dir/log#g" \
  scripts/demo/agent.yml.in > "$run_dir/agent.yml"
# The metadata file is copied so that editing it (to switch a plugin off and on) leaves the
# repository alone.
[ -f "$run_dir/metadata.json" ] || cp scripts/demo/metadata.json "$run_dir/metadata.json"
echo "agent log:     $run_dir/log/agent.log"
echo "metadata file: $run_dir/metadata.json"
export KELVANE_REATTACH_DIR="$run_dir/reattach"
export KELVANE_CONFIG_FILE="$run_dir/agent.yml"
export KELVANE_PACKAGED_CONFIG_FILE="$run_dir/agent.yml.rpmnew"
export KELVANE_IMAGE_MARKER_DIR="$run_dir/markers"
export KELVANE_STATUS_FILE="$run_dir/status.json"
export KELVANE_FIRST_PASS_PAUSE="${KELVANE_FIRST_PASS_PAUSE:-5s}"
exec "$build_dir/bin/kelvane" -dev -agent-config "$run_dir/agent.yml" \
  -metadata-config "$run_dir/metadata.json" "$@"

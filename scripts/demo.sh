#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on the embedded
# development configuration (dev metadata file, two copies of the example plugin) until Ctrl-C
# or SIGTERM. Status reports go to the development stand-in of the instance-agent service on
# 127.0.0.1:19000, which checks each signature against the development key and prints every
# report it accepts to build/demo/reports.log.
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
# A development key and the development provider chain's configuration file, in a home folder
# of the demo's own: the user's ~/.veltra is never read or written.
home="$run_dir/home"
mkdir -p "$home/.veltra"
key="$home/.veltra/dev_key.pem"
if [ ! -s "$key" ]; then
  (umask 077 && openssl genrsa -out "$key.new" 2048 2>/dev/null && mv -f "$key.new" "$key")
fi
fingerprint="$(openssl rsa -in "$key" -pubout -outform DER 2>/dev/null | openssl md5 -c | sed 's/^.*= //')"
cat > "$home/.veltra/config" <<CONFIG
[DEFAULT]
user=vrn1.user.dev..kelvane
tenancy=vrn1.tenancy.dev..kelvane
fingerprint=$fingerprint
key_file=$key
region=dev-region-1
CONFIG
echo "agent log:     $run_dir/log/agent.log"
echo "metadata file: $run_dir/metadata.json"
echo "reports:       $run_dir/reports.log"
echo "status record: $build_dir/bin/kelvanectl status --file $run_dir/status.json"
"$build_dir/bin/kelvane-dev-controlplane" --public-key "$key" >> "$run_dir/reports.log" 2>&1 &
controlplane=$!
trap 'kill "$controlplane" 2>/dev/null || true' EXIT
export KELVANE_HOME_DIR="$home"
unset VELTRA_CONFIG_FILE
export KELVANE_REPORT_DELAY_MAX="${KELVANE_REPORT_DELAY_MAX:-5s}"
export KELVANE_REATTACH_DIR="$run_dir/reattach"
export KELVANE_CONFIG_FILE="$run_dir/agent.yml"
export KELVANE_PACKAGED_CONFIG_FILE="$run_dir/agent.yml.rpmnew"
export KELVANE_IMAGE_MARKER_DIR="$run_dir/markers"
export KELVANE_STATUS_FILE="$run_dir/status.json"
export KELVANE_FIRST_PASS_PAUSE="${KELVANE_FIRST_PASS_PAUSE:-5s}"
# The agent runs in the background so that this script, still alive, can end the stand-in
# after it; a signal to the script is passed on to the agent.
"$build_dir/bin/kelvane" -dev -agent-config "$run_dir/agent.yml" \
  -metadata-config "$run_dir/metadata.json" "$@" &
agent=$!
trap 'kill -TERM "$agent" 2>/dev/null || true' INT TERM
status=0
wait "$agent" || status=$?
# A signal interrupts the first wait; the second waits for the agent's own exit.
if kill -0 "$agent" 2>/dev/null; then wait "$agent" || status=$?; fi
exit "$status"

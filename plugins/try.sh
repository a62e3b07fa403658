#!/usr/bin/env bash
# plugins/try.sh PROGRAM [NAME [AGENT FLAGS...]]: runs the locally built agent in the
# foreground with one plugin, PROGRAM, named NAME (PROGRAM's base name by default), until
# Ctrl-C. Everything goes to a scratch folder (build/try, or $TRY_DIR): the configuration,
# the metadata file that switches the plugin on (edit its "desiredState" to DISABLED and back
# to ENABLED to see Stop and Start), the reattach records and the status record. The agent
# and the plugin log to this terminal. Status reports have nowhere to go and fail; that is
# logged and changes nothing else. For example, after scripts/build.sh:
#
#   plugins/try.sh build/python-plugin/kelvane-python-plugin python
#   plugins/try.sh build/bin/kelvane-example-plugin cppexample -debug
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: plugins/try.sh PROGRAM [NAME [AGENT FLAGS...]]" >&2
  exit 2
fi
program="$(realpath "$1")"
name="${2:-$(basename "$program")}"
shift $(($# < 2 ? $# : 2))
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
dir="${TRY_DIR:-$build_dir/try}"
mkdir -p "$dir/reattach" "$dir/markers"
cat > "$dir/agent.yml" <<YAML
pluginHealthCheckInterval: 10s
plugins:
  $name:
    exec: $program
YAML
# A plugin that is not one of the platform's own has the empty public name.
[ -f "$dir/metadata.json" ] || cat > "$dir/metadata.json" <<JSON
{"id": "instance.try", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}}
JSON
echo "metadata file: $dir/metadata.json" >&2
export KELVANE_CONFIG_FILE="$dir/agent.yml"
export KELVANE_PACKAGED_CONFIG_FILE="$dir/agent.yml.rpmnew"
export KELVANE_REATTACH_DIR="$dir/reattach"
# Each plugin's private TMPDIR, a plain folder here (no tmpfs of its own to unmount afterwards).
export KELVANE_PLUGIN_RUNTIME_DIR="$dir/run"
export KELVANE_PLUGIN_RUNTIME_SIZE=off
export KELVANE_IMAGE_MARKER_DIR="$dir/markers"
export KELVANE_STATUS_FILE="$dir/status.json"
export KELVANE_FIRST_PASS_PAUSE=1s
export KELVANE_REPORT_DELAY_MAX=0s
export KELVANE_METADATA_URL=http://127.0.0.1:1
exec "$build_dir/bin/kelvane" -agent-config "$dir/agent.yml" -metadata-config "$dir/metadata.json" "$@"

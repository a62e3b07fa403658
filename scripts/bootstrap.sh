#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Installs go without recommended packages, so everything the build, the tests and the demo's
# walk-through use is named here, even what a full Debian install usually has already:
# python3-pkg-resources (imported by grpc_tools.protoc), procps (pkill, ps). scripts/fresh-root.sh
# checks this list on a minimal Debian 12 root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libyaml-cpp-dev nlohmann-json3-dev libssl-dev openssl libcurl4-openssl-dev libre2-dev
  zlib1g-dev gzip libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev lintian
  clang-16 libclang-rt-16-dev
  heaptrack
  python3 python3-grpcio python3-grpc-tools python3-pkg-resources
  procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

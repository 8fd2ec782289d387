#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only when some are
# missing, then configures and builds one build directory.
#   scripts/setup.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config ca-certificates openssl
  libssl-dev libev-dev libcurl4-openssl-dev libyajl-dev libfmt-dev
  libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  zlib1g-dev libbrotli-dev libarchive-dev libidn2-dev
  curl git tar podman runc busybox-static hyperfine time jq clang-format util-linux
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "${missing[@]}"
fi

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WERROR=ON "$@"
cmake --build "$build_dir" -j "$(nproc)"

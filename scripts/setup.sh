#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the fuzz targets need.
# A no-op when all of them are present.
set -euo pipefail

packages=(
  make cmake ninja-build ccache pkg-config g++ git lld
  clang-14 libclang-rt-14-dev
  libsodium-dev libb2-dev librust-blake3-dev libxxhash-dev xxhash b3sum
  libasio-dev nlohmann-json3-dev libtoml11-dev libfmt-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev tmux nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"

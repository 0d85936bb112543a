#!/usr/bin/env bash
# Installs what the project needs on Debian 12: the system libraries (as root, or prints the
# apt-get line otherwise), the npm dev dependencies, and builds the add-on.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake pkg-config
  libgrpc++-dev libcurl4-openssl-dev libdeflate-dev libflatbuffers-dev flatbuffers-compiler liblz4-dev libzstd-dev
  ca-certificates libgtest-dev clang libclang-rt-14-dev clang-format
  # The release build (npm run prebuild) and the install test (npm run test:install).
  dpkg-dev debian-archive-keyring unicode-data debootstrap)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (its npm is then bundled): only a machine
# without node gets Debian's.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  else
    echo "Missing system packages. Install them with:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

npm install --no-audit --no-fund
npm run build

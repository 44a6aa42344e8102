#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: when everything is already installed it returns in about a second.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libace-dev libace-ssl-dev libssl-dev libcurl4-openssl-dev
  libxerces-c-dev libdb5.3++-dev libsqlite3-dev zlib1g-dev libminizip-dev
  librsync-dev libicu-dev picojson-dev libboost-dev
  qtbase5-dev qtscript5-dev libqt5webkit5-dev libqt5xmlpatterns5-dev
  libfuse3-dev fuse3 xvfb xauth
  clang clang-format libclang-rt-14-dev lld libprotobuf-dev protobuf-compiler rsync rdiff
  gzip
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

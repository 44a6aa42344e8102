#!/usr/bin/env bash
# The two-way sync against Syncthing (scripts/syncthing-bench.py): two
# Syncthing instances on 127.0.0.1 and nimbulark-service with two
# nimbulark-headless clients, the same workloads through both (10,000 files
# of 4 KiB, a 1 GiB file, 4 KiB changed in its middle, a folder of 10,000
# files renamed), the time until the second folder is identical, the
# resident memory with 100,000 watched files, and then the start time of a
# client over those records and over an empty replica. Installs the Debian
# package syncthing when it is missing (and says so), builds both programs in
# the test tree build/ (or $BUILD_DIR) and prints the table; arguments go to
# the bench (--files N, --large-mib N, --memory-files N, --no-start-times,
# --output FILE, --help).
# Usage: bash scripts/syncthing-bench.sh [bench arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if ! command -v syncthing > /dev/null; then
  echo "syncthing-bench.sh: installing the Debian package syncthing (the bench's anchor)" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y syncthing >&2
fi
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target nimbulark-service nimbulark-headless
export SSL_CERT_FILE=/dev/null SSL_CERT_DIR=/dev/null
exec python3 scripts/syncthing-bench.py --build "$BUILD_DIR" "$@"

#!/usr/bin/env bash
# The full kill trials of the two-way sync (scripts/engine-kill-trials.py):
# nimbulark-service and two nimbulark-headless clients of one user on
# 127.0.0.1, each with its own folder mapped to one root, a busy workload on
# both folders, at least 20 SIGKILLs of a client at random points with a
# restart each, then identical folders and nothing written lost. The test
# suite runs a small version (ctest -R EngineKillTrials, 3 kills). Build
# folder: the test tree build/, or $BUILD_DIR. Arguments go to the trial
# (--kills N, --seed N, --offline-writes, --keep, --help).
# Usage: bash scripts/engine-kill-trials.sh [trial arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target nimbulark-service nimbulark-headless
# The service trusts nothing of the system's: the TLS library need not read
# every root certificate.
export SSL_CERT_FILE=/dev/null SSL_CERT_DIR=/dev/null
exec python3 scripts/engine-kill-trials.py --build "$BUILD_DIR" --kills 20 "$@"

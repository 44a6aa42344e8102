#!/usr/bin/env bash
# The longer run of the killed-writer test of the Berkeley DB database: a
# writer child is killed with SIGKILL at a random point of each trial, the
# store is reopened, and every reported commit must be there whole, with no
# partial transaction. CI runs 8 trials inside the test suite; this runs
# many more (TRIALS, default 500). Build folder: the test tree build/, or $BUILD_DIR.
# Usage: TRIALS=2000 bash scripts/bdb-kill-trials.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target zr_datastore_tests
ZR_BDB_KILL_TRIALS="${TRIALS:-500}" "$BUILD_DIR/lib/datastore/zr_datastore_tests" \
  --gtest_filter='ZrBdbDatabaseTest.CommittedTransactionsSurviveAKilledWriter'

#!/usr/bin/env bash
# The full-size run of the SQLite migration tests: a Berkeley DB volume of
# RECORDS records (default 100,000) is copied to SQLite whole, and copied
# again after a child doing the same was killed with SIGKILL past the middle.
# The test suite runs the same tests on 15,000 records.
# Build folder: the test tree build/, or $BUILD_DIR.
# Usage: RECORDS=200000 bash scripts/migration-trials.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target zr_datastore_tests
ZR_MIGRATION_RECORDS="${RECORDS:-100000}" "$BUILD_DIR/lib/datastore/zr_datastore_tests" \
  --gtest_filter='ZrClientSqliteMigrationTest.*'

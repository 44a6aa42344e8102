#!/usr/bin/env bash
# The full-size run of the SQLite migration tests: a Berkeley DB volume of
# RECORDS records (default 100,000) is copied to SQLite whole, and copied
# again after a child doing the same was killed with SIGKILL past the middle.
# The test suite runs the same tests on 15,000 records.
# Then the kill trials of the schema driver: TRIALS (default 100) children
# each run initDb on an old Berkeley DB volume store and die by SIGKILL at a
# different point (mid-copy, before and between the swap's moves); after
# each a fresh initDb must end with a whole SQLite store holding every
# record. TRIAL_RECORDS (default 2,000) sizes that store. The suite runs
# one round of 9 trials on a store of 500 records.
# Last the same trials of the sync engine's database ("fslink.db"): an old
# Berkeley DB form killed in each of its four migrations and in the swaps.
# Build folder: the test tree build/, or $BUILD_DIR.
# Usage: RECORDS=200000 TRIALS=300 bash scripts/migration-trials.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target zr_datastore_tests zr_fslink_tests
ZR_MIGRATION_RECORDS="${RECORDS:-100000}" "$BUILD_DIR/lib/datastore/zr_datastore_tests" \
  --gtest_filter='ZrClientSqliteMigrationTest.*'
ZR_SCHEMA_KILL_TRIALS="${TRIALS:-100}" ZR_SCHEMA_KILL_RECORDS="${TRIAL_RECORDS:-2000}" \
  "$BUILD_DIR/lib/datastore/zr_datastore_tests" --gtest_filter='ZrClientDbSchemaKillTest.*'
ZR_FSDB_KILL_TRIALS="${TRIALS:-100}" ZR_FSDB_KILL_RECORDS="${TRIAL_RECORDS:-2000}" \
  "$BUILD_DIR/lib/fslink/zr_fslink_tests" --gtest_filter='ZrFsDbSchemaKillTest.*'

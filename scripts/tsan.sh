#!/usr/bin/env bash
# Builds the libraries and tests with clang and ThreadSanitizer (build folder:
# build-tsan/, or $BUILD_DIR) and runs the tests of the threaded parts under
# it: tasks, task groups and pools, locks and conditions, latches, the event
# loop and platform events, loggers and log files, worker threads, the
# lifecycle, metrics, the platform monitor, the stop-point server, the
# bandwidth throttle and the connection manager's tables and teardowns.
# Together with the other scripts, which build with gcc, this keeps the code
# building with both compilers.
# Usage: bash scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build-tsan}"
# Line tables are all a report needs; the benchmarks are built by the
# README's test command.
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DZR_SANITIZE_THREAD=ON -DZR_BUILD_BENCHMARKS=OFF -DZR_WERROR="${ZR_WERROR:-OFF}"
cmake --build "$BUILD_DIR"

# The socket connection, test connection, connection manager socket and TLS
# loopback tests are left out: their only reports come from ACE's own connector and acceptor code
# (a lazily created lock inside libACE, built without ThreadSanitizer, and
# the connector's non-blocking handler being destroyed while the reactor
# thread closes it); they run under AddressSanitizer with the rest.
THREADED='^(ZrThreadTaskManager|ZrTaskGroup|ZrTaskLock|ZrTaskCondition|ZrTaskQueue|ZrManualTaskManager|ZrCountdown|ZrEventLoop|ZrPlatformEvent|ZrLogger|ZrLogManager|ZrFileAppender|ZrWorkerThread|ZrLifecycleManager|ZrCoreComponents|ZrWorkspaceIdRepository|ZrMetric|ZrPlatformMonitorAgent|ZrStopPoint|ZrBandwidthThrottle|ZrUploadThrottleSettings|ZrConnectionManagerTable|ZrConnectionManagerConfig|ZrConnectionManagerTeardown|ResponseListener|ConnectionTest|MessageChannel|QueryListener|ZrSqliteDatabaseThreads|BucketAccessTest|ZrLocalVolumeThreads|ZrLocalVolumeQueries|ZrDatabaseCheckpointer)[A-Za-z]*\.'
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan.supp"
cd "$BUILD_DIR"
# Death tests fork a threaded process, which ThreadSanitizer does not follow.
ctest --output-on-failure --no-tests=error -j "$(nproc)" -R "$THREADED" -E 'DeathTest'

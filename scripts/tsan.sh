#!/usr/bin/env bash
# Builds the libraries and tests with clang and ThreadSanitizer (build folder:
# build-tsan/, or $BUILD_DIR) and runs the tests of the threaded parts under
# it: every test of a suite marked ZR_THREADED_SUITE(Suite) in its source,
# which the build labels "threaded" (test_support/zrthreadedsuite.h).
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
# README's test command; only the test files holding a threaded suite are
# built, the only tests run here.
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DZR_SANITIZE_THREAD=ON -DZR_BUILD_BENCHMARKS=OFF -DZR_THREADED_TESTS_ONLY=ON -DZR_TEST_LOGIN_PASSWORD=ON -DZR_TEST_PASSTHROUGH_AUTH=ON -DZR_WERROR="${ZR_WERROR:-OFF}"
cmake --build "$BUILD_DIR"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan.supp"
cd "$BUILD_DIR"
# Death tests fork a threaded process, which ThreadSanitizer does not follow.
# ThreadSanitizer makes the tests busy themselves: 2 run per core (at most
# 8 at once, for memory).
jobs="${ZR_TEST_JOBS:-$(( $(nproc) * 2 < 8 ? $(nproc) * 2 : 8 ))}"
ctest --output-on-failure --no-tests=error -j "$jobs" -L threaded -E 'DeathTest'

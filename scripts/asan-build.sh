#!/usr/bin/env bash
# Configures and builds the sanitizer tree: every library, the tests and the
# libFuzzer targets, compiled once with clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage instrumentation
# (build folder: build-asan/, or $BUILD_DIR). scripts/sanitize.sh runs its
# tests and scripts/fuzz.sh its fuzz targets; whichever runs second finds
# the tree built.
# Usage: bash scripts/asan-build.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build-asan}"
# -O1 with line tables: the sanitizers' usual trade between run time,
# compile time and readable reports. Assertions stay on.
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DZR_SANITIZE=ON -DZR_BUILD_FUZZERS=ON -DZR_BUILD_BENCHMARKS=OFF -DZR_TEST_LOGIN_PASSWORD=ON -DZR_TEST_PASSTHROUGH_AUTH=ON \
  -DZR_WERROR="${ZR_WERROR:-OFF}" ${ZR_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR"

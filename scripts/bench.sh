#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them. The build folder is
# the one of scripts/test.sh (build/, or $BUILD_DIR), configured the same way,
# so a tree the tests were built in is reused.
# Usage: bash scripts/bench.sh [benchmark filter regex]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target zr_framework_bench zr_datastore_bench zr_fslink_bench zr_kingfisher_bench zr_service_bench
for bench in zr_framework_bench zr_datastore_bench zr_fslink_bench zr_kingfisher_bench zr_service_bench; do
  "$BUILD_DIR/benchmarks/$bench" --benchmark_filter="${1:-.}" --benchmark_min_time=0.2
done

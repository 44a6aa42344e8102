#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them. Usage: bash scripts/sanitize.sh   (build folder: build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
BUILD_DIR="${BUILD_DIR:-build-asan}" \
ZR_CMAKE_ARGS="-DZR_SANITIZE=ON -DZR_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug" \
  bash scripts/test.sh

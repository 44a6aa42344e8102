#!/usr/bin/env bash
# Builds the sanitizer tree (scripts/asan-build.sh: clang with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in it.
# Usage: bash scripts/sanitize.sh   (build folder: build-asan/, or $BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/asan-build.sh
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
cd "${BUILD_DIR:-build-asan}"
# Most tests spend their time waiting on sockets, timers and child
# processes, so 3 run per core (at most 16 at once, for memory) keep the
# cores busy.
jobs="${ZR_TEST_JOBS:-$(( $(nproc) * 3 < 16 ? $(nproc) * 3 : 16 ))}"
ctest --output-on-failure --no-tests=error -j "$jobs"

#!/usr/bin/env bash
# Builds the sanitizer tree (scripts/asan-build.sh: clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and coverage for libFuzzer), then runs each
# libFuzzer target of it for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/, as many targets at once as there are cores
# (FUZZ_JOBS).
# Usage: bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
# With FUZZ_RUNS=N each target runs at most N inputs from the fixed seed 1,
# so that the same tree always explores the same inputs (what CI uses).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET="${1:-60}"
shift || true
BUILD_DIR="${BUILD_DIR:-build-asan}"
BUILD_DIR="$BUILD_DIR" bash scripts/asan-build.sh

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Runs one target; its report goes to $BUILD_DIR/fuzz/<target>.log and its
# summary to <target>.summary, printed in order once every target is done.
fuzz_one() {
  local t="$1" work limits
  work="$(mktemp -d)"
  if [ -d "fuzz/corpus/$t" ]; then cp -r "fuzz/corpus/$t/." "$work/"; fi
  limits=(-max_total_time="$SECONDS_PER_TARGET")
  if [ -n "${FUZZ_RUNS:-}" ]; then limits+=(-runs="$FUZZ_RUNS" -seed=1); fi
  {
    echo "== fuzzing $t for ${SECONDS_PER_TARGET}s"
    if ! "$BUILD_DIR/fuzz/$t" "${limits[@]}" -rss_limit_mb=2048 -timeout=10 \
         -artifact_prefix="$BUILD_DIR/fuzz/$t-" -print_final_stats=1 "$work" 2>"$BUILD_DIR/fuzz/$t.log"; then
      echo "fuzz target $t failed; see $BUILD_DIR/fuzz/$t.log"
      tail -40 "$BUILD_DIR/fuzz/$t.log"
      echo FAILED
    else
      grep -E "stat::number_of_executed_units|Done" "$BUILD_DIR/fuzz/$t.log" | tail -2 || true
    fi
  } >"$BUILD_DIR/fuzz/$t.summary"
  rm -rf "$work"
}

# The targets run side by side, one per core (each is single-threaded).
jobs="${FUZZ_JOBS:-$(nproc)}"
running=0
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  cat "$BUILD_DIR/fuzz/$t.summary"
  if grep -qx FAILED "$BUILD_DIR/fuzz/$t.summary"; then status=1; fi
done
exit $status

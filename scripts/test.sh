#!/usr/bin/env bash
# Installs what is needed, builds everything (libraries, tests and
# benchmarks, optimised as released) and runs every test.
# Usage: bash scripts/test.sh        (build folder: build/, or $BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
# Tests never need a display; Qt code (later) runs offscreen.
export QT_QPA_PLATFORM=offscreen
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "${XDG_RUNTIME_DIR}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d /tmp/nimbulark-runtime.XXXXXX)"
  export XDG_RUNTIME_DIR
fi

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_WERROR="${ZR_WERROR:-OFF}" ${ZR_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR"
cd "$BUILD_DIR"
# Most tests spend their time waiting on sockets, timers and child
# processes, so 3 run per core (at most 16 at once, for memory) keep the
# cores busy.
jobs="${ZR_TEST_JOBS:-$(( $(nproc) * 3 < 16 ? $(nproc) * 3 : 16 ))}"
# CTest names a skipped test but not why. Its output passes through as it
# comes until the summary, which is held back; then the reason each skipped
# test gave is printed, and the summary last.
set +e
ctest --output-on-failure --no-tests=error -j "$jobs" 2>&1 | awk '
  held == 0 && /^[0-9]+% tests passed/ { held = 1 }
  held { tail[n++] = $0; next }
  { print; fflush() }
  END {
    while ((getline line < "Testing/Temporary/LastTest.log") > 0) {
      if (line ~ /^\[ RUN      \] /) { split(line, f, " "); name = f[4] }
      else if (line ~ /: Skipped$/) { getline reason < "Testing/Temporary/LastTest.log"; print "Skipped " name ": " reason }
    }
    for (i = 0; i < n; i++) print tail[i]
  }'
rc=${PIPESTATUS[0]}
set -e
exit "$rc"

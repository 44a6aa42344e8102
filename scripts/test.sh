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
ctest --output-on-failure --no-tests=error -j "$(nproc)"

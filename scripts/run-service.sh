#!/usr/bin/env bash
# Builds and runs nimbulark-service, the test service clients talk to.
# Installs what is needed, configures a release tree in build-service/ (or
# $BUILD_DIR) with the program alone (no tests, benchmarks or header
# checks), builds the target nimbulark-service there and runs it with the
# arguments given (see --help). Build output goes to standard error, so
# standard output carries only the service's own lines.
# Usage: bash scripts/run-service.sh [--data DIR] [--config FILE] [--port N]
set -euo pipefail
# Relative paths among the arguments (--data, --config) are the caller's:
# the service runs from the folder the script was started in.
caller_dir="$PWD"
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build-service}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZR_BUILD_TESTS=OFF -DZR_BUILD_BENCHMARKS=OFF >&2
cmake --build "$BUILD_DIR" --target nimbulark-service >&2
service="$(realpath "$BUILD_DIR/app/service/nimbulark-service")"
cd "$caller_dir"
exec "$service" "$@"

#!/usr/bin/env bash
# The full run of the transfer test through the real nimbulark-service: a
# 1 GiB file and 10,000 files of 4 KiB pushed by one client and downloaded
# byte-identical by a second. The test suite moves a sample (32 MiB, 200
# files) through the same code; this takes several minutes. Build folder:
# the test tree build/, or $BUILD_DIR.
# Usage: bash scripts/transfer-trials.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target zr_service_tests nimbulark-service
ZR_TRANSFER_FULL=1 "$BUILD_DIR/app/service/zr_service_tests" \
  --gtest_filter='ZrFileTransferTest.ALargeFileAndManySmallFilesReachASecondClientByteIdentical'

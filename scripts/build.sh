#!/usr/bin/env bash
# Configures build/ and builds the given targets, or everything (program, tests,
# driver, benchmarks) without any:
#
#   scripts/build.sh            everything (the test command)
#   scripts/build.sh program    the program and the files it installs, alone
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
ninja -C "$BUILD_DIR" "$@"

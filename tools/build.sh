#!/usr/bin/env bash
# Configures and builds both plug-ins: the 32-bit build (framulcator.auo, its
# tests and tools) into ${BUILD_DIR:-build} and the 64-bit build
# (framulcator.auo2, its tests and tools) into ${BUILD_DIR:-build}/x64.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
x64="$build/x64"
cmake -S . -B "$x64" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DFRAMULCATOR_X64_BUILD="$(realpath "$x64")" >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --build "$x64" -j "$(nproc)"

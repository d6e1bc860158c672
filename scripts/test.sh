#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: a normal build (with the desktop
# backend) and a build with AddressSanitizer and UndefinedBehaviorSanitizer (headless only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNAL_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNAL_SANITIZE=ON -DVORNAL_WERROR=ON -DVORNAL_WITH_QT=OFF -DVORNAL_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

# A short run of every fuzz target (clang; tests/fuzz/run.sh SECONDS runs them longer).
if command -v clang++ >/dev/null; then
  bash tests/fuzz/run.sh 20
fi

#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: a normal build (with the desktop
# backend) and a build with AddressSanitizer and UndefinedBehaviorSanitizer (headless only); then
# the Windows build's tests under Wine, and the fuzz targets briefly.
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

# The module for Windows: cross-built with mingw-w64, its headless tests run under Wine (plain ctest
# runs them through Wine), the HTTP layer also against the sandbox of the build above.
wine=$(command -v wine64 || ls /usr/lib/wine/wine64 2>/dev/null || command -v wine || true)
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -n "$wine" ]; then
  # The first Wine program after Wine was installed or changed creates or updates its configuration
  # (about 15 s, far longer under load) while every other one waits: done here, alone, so that it
  # never falls inside the build's parallel test discovery and its time limit.
  WINEDEBUG=-all "$wine" cmd.exe /c exit || true
  cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNAL_SANDBOX_PROGRAM="$PWD/build/bin/vornal-sandbox"
  cmake --build build-win64 -j "$jobs"
  (cd build-win64 && WINEDEBUG=-all ctest --output-on-failure -j "$jobs")
else
  echo "Windows build skipped: mingw-w64 (x86_64-w64-mingw32-g++-posix) or Wine (wine64) is not installed"
fi

# A short run of every fuzz target (clang; tests/fuzz/run.sh SECONDS runs them longer).
if command -v clang++ >/dev/null; then
  bash tests/fuzz/run.sh 20
fi

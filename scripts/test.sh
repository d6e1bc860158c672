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

# The module for Windows, 64- and 32-bit: cross-built with mingw-w64, its headless tests run under
# Wine (plain ctest runs them through Wine), against the loopback test servers and the sandbox of
# the build above, which the tests reach on 127.0.0.1.
for arch in x86_64:wine64:win64: i686:wine:win32:win32; do
  IFS=: read -r cpu loader folder winearch <<<"$arch"
  if ! command -v "$cpu-w64-mingw32-g++-posix" >/dev/null; then
    echo "Windows $cpu build skipped: mingw-w64 ($cpu-w64-mingw32-g++-posix) is not installed"
    continue
  fi
  cmake -S . -B "build-$folder" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$cpu.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNAL_SANDBOX_PROGRAM="$PWD/build/bin/vornal-sandbox" -DVORNAL_TEST_SERVERS_PROGRAM="$PWD/build/bin/vornal-test-servers"
  wine=$(ls "/usr/lib/wine/$loader" 2>/dev/null || command -v "$loader" || true)
  if [ -n "$wine" ]; then
    # The first Wine program after Wine was installed or changed creates or updates its configuration
    # (about 15 s, far longer under load) while every other one waits: done here, alone, so that it
    # never falls inside the build's parallel test discovery and its time limit.
    # The 32-bit tests use a Wine configuration of their build folder's own (cmake/mingw-w64.cmake).
    if [ -n "$winearch" ]; then
      WINEARCH=$winearch WINEPREFIX="$PWD/build-$folder/wine-prefix" WINEDEBUG=-all "$wine" cmd.exe /c exit || true
    else
      WINEDEBUG=-all "$wine" cmd.exe /c exit || true
    fi
  fi
  cmake --build "build-$folder" -j "$jobs"
  if [ -n "$wine" ]; then
    (cd "build-$folder" && WINEDEBUG=-all ctest --output-on-failure -j "$jobs")
  else
    echo "Windows $cpu tests skipped: Wine ($loader) is not installed"
  fi
done

# A short run of every fuzz target (clang; tests/fuzz/run.sh SECONDS runs them longer).
if command -v clang++ >/dev/null; then
  bash tests/fuzz/run.sh 20
fi

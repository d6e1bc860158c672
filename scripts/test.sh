#!/usr/bin/env bash
# Installs what is needed, checks the formatting, builds, and runs every test: a normal build (with
# the desktop backend), a build with AddressSanitizer and UndefinedBehaviorSanitizer (headless only),
# the Windows builds' tests under Wine, and the fuzz targets briefly.
#   bash scripts/test.sh           everything; what CI runs
#   bash scripts/test.sh --quick   the format check and the Linux build's unit and road tests
# It ends with one line per suite and a last line "N passed, N failed". The first failure stops the
# run; the lines are printed all the same, and the exit status is not zero.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *)
    echo "usage: bash scripts/test.sh [--quick]" >&2
    exit 2
    ;;
esac

suites=(format Linux sanitizers "Windows 64" "Windows 32" fuzzing)
declare -A verdicts  # one line per suite
passed=0 failed=0    # over all suites
suite="" started=0   # the suite under way, and since when

begin() {
  suite=$1
  started=$SECONDS
  echo "=== $suite"
}

elapsed() {
  local s=$((SECONDS - started))
  printf '%d:%02d' $((s / 60)) $((s % 60))
}

# verdict PASSED FAILED SKIPPED [NOTE]: the line of the suite under way.
verdict() {
  verdicts[$suite]=$(printf '%-11s %d passed, %d failed, %d skipped, %s%s' "$suite:" "$1" "$2" "$3" "$(elapsed)" "${4:+ ($4)}")
  passed=$((passed + $1))
  failed=$((failed + $2))
  suite=""
}

not_run() { verdicts[$1]=$(printf '%-11s not run: %s' "$1:" "$2"); }

finish() {
  local status=$?
  if [ -n "$suite" ]; then
    # A step of the suite failed before its tests had a verdict (set-up, configuring, building).
    verdicts[$suite]=$(printf '%-11s failed before its tests had a verdict (see above), %s' "$suite:" "$(elapsed)")
    failed=$((failed + 1))
  fi
  echo
  [ -z "${verdicts[setup]:-}" ] || echo "${verdicts[setup]}"
  for name in "${suites[@]}"; do
    [ -n "${verdicts[$name]:-}" ] || not_run "$name" "an earlier step failed"
    echo "${verdicts[$name]}"
  done
  echo "$passed passed, $failed failed"
  exit "$status"
}
trap finish EXIT

# run_ctest BUILD [ctest options]: the build's tests; the suite's line from CTest's own count.
run_ctest() {
  local build=$1 results status=0
  shift
  results="$PWD/$build/ctest-results.xml"
  rm -f "$results"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --output-junit "$results" "$@") || status=$?
  if [ ! -f "$results" ]; then  # CTest itself failed
    [ "$status" != 0 ] || status=1
    return "$status"
  fi
  count() { grep -o "$1=\"[0-9]*\"" "$results" | head -n 1 | grep -o '[0-9]*'; }
  local tests failures skipped
  tests=$(count tests)
  failures=$(count failures)
  skipped=$(($(count skipped) + $(count disabled)))
  verdict $((tests - failures - skipped)) "$failures" "$skipped"
  return "$status"
}

begin setup
bash scripts/setup.sh
suite=""

begin format
mapfile -d '' sources < <(git ls-files -z '*.cpp' '*.h' '*.c')
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "Not formatted as .clang-format says; to fix: git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i"
  verdict 0 1 0 "${#sources[@]} files"
  exit 1
fi
verdict 1 0 0 "${#sources[@]} files"

jobs=$(nproc)

begin Linux
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNAL_WERROR=ON
cmake --build build -j "$jobs"
if [ "$quick" = 1 ]; then
  run_ctest build -L 'unit|road'
  for name in sanitizers "Windows 64" "Windows 32" fuzzing; do not_run "$name" "--quick"; done
  exit 0
fi
run_ctest build

begin sanitizers
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNAL_SANITIZE=ON -DVORNAL_WERROR=ON -DVORNAL_WITH_QT=OFF -DVORNAL_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest build-asan

# The module for Windows, 64- and 32-bit: cross-built with mingw-w64, its headless tests run under
# Wine (plain ctest runs them through Wine), against the loopback test servers and the sandbox of
# the build above, which the tests reach on 127.0.0.1.
for arch in x86_64:wine64:win64::"Windows 64" i686:wine:win32:win32:"Windows 32"; do
  IFS=: read -r cpu loader folder winearch name <<<"$arch"
  if ! command -v "$cpu-w64-mingw32-g++-posix" >/dev/null; then
    not_run "$name" "mingw-w64 ($cpu-w64-mingw32-g++-posix) is not installed"
    continue
  fi
  begin "$name"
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
    WINEDEBUG=-all run_ctest "build-$folder"
  else
    verdict 0 0 0 "built; its tests not run: Wine ($loader) is not installed"
  fi
done

# A short run of every fuzz target (clang; tests/fuzz/run.sh SECONDS runs them longer).
if command -v clang++ >/dev/null; then
  begin fuzzing
  status=0
  mkdir -p build-fuzz
  bash tests/fuzz/run.sh 20 | tee build-fuzz/verdict.txt || status=$?
  ok=$(grep -c ' ok ' build-fuzz/verdict.txt || true)
  bad=$(grep -c ' FAILED ' build-fuzz/verdict.txt || true)
  if [ "$status" != 0 ] && [ "$bad" = 0 ]; then exit "$status"; fi
  verdict "$ok" "$bad" 0 "targets, 20 s each"
  [ "$status" = 0 ] || exit "$status"
else
  not_run fuzzing "clang++ is not installed"
fi

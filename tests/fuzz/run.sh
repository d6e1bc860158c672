#!/usr/bin/env bash
# Runs every fuzz target for a while, several at once, each from its committed seeds and the corpus
# it grew before; fails when one finds a crash, a leak, a time-out or a property that does not hold.
#   bash tests/fuzz/run.sh [SECONDS per target, default 20] [PARALLEL targets, default 8]
# Builds the targets first (clang, in build-fuzz). What a target finds is kept in
# build-fuzz/fuzz/<target>/ (its log, its grown corpus, the input that failed).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
parallel=${2:-8}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNAL_FUZZ=ON \
  -DVORNAL_WITH_QT=OFF -DVORNAL_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzzers

run() {
  local target=$1 dir="$build/fuzz/$1"
  mkdir -p "$dir/corpus" "$dir/found"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/found/" "$dir/corpus" "tests/fuzz/corpus/$target" >"$dir/log" 2>&1
}

targets=()
for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
declare -A pids
failed=0
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run "$target" &
  pids[$target]=$!
done
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then result=ok; else result=FAILED; failed=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/fuzz/$target/log" | grep -o '[0-9]*$' || echo "?")
  printf '%-20s %-7s %12s runs in %ss\n' "$target" "$result" "$runs" "$seconds"
  [ "$result" = ok ] || tail -n 30 "$build/fuzz/$target/log"
done
exit "$failed"

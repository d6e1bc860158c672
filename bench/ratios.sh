#!/usr/bin/env bash
# Every benchmark pair in one run, by hand (not in CI): the headless pairs (devhost_bench), the
# recording page's first paint and the desktop soak, one after the other on one Release build;
# each program's whole output goes to OUT_DIR and the ratio lines of all three are printed at the
# end. The soak takes about 15 s a consultation (300: about 75 minutes).
#
#   bash bench/ratios.sh [SOAK_CONSULTATIONS] [OPENINGS] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
consultations=${1:-300}
openings=${2:-20}
out=${3:-bench-ratios}
build=${VORNAL_BENCH_BUILD_DIR:-build-release}
mkdir -p "$out"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$(nproc)" --target devhost_bench page_first_paint desktop_soak \
  VornalTalvoxAIModulePackage vornal-devhost vornal-sandbox
echo "commit $(git rev-parse --short HEAD), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
"$build/bin/devhost_bench" | tee "$out/devhost_bench.txt"
VORNAL_BENCH_BUILD_DIR=$build bash bench/page-first-paint.sh "$openings" 2>&1 | tee "$out/page-first-paint.txt"
VORNAL_SOAK_BUILD_DIR=$build bash bench/desktop-soak.sh "$consultations" 10 2>&1 | tee "$out/desktop-soak.txt"
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
grep -h -E '^ratio |^  beside it' "$out/devhost_bench.txt" "$out/page-first-paint.txt" "$out/desktop-soak.txt"

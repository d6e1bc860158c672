#!/usr/bin/env bash
# The recording page's first paint, by hand (not in CI): REPETITIONS (default 10) openings of the
# recording window by the host's record action, on a virtual display under openbox, each followed
# by the same page in a new tab of headless Chromium; prints each opening, the medians, minima and
# maxima, the ratio, and the start of either browser. Takes about 3 s an opening.
#
#   bash bench/page-first-paint.sh [REPETITIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VORNAL_BENCH_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$(nproc)" --target page_first_paint VornalTalvoxAIModulePackage
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bin/page_first_paint" "${1:-10}"

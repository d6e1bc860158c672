#!/usr/bin/env bash
# The cut-service soak, by hand (not in CI): CONSULTATIONS (default 100) through the reference host,
# headless, against the sandbox stopped for 1 to 3 s at a random moment between the stop and the
# apply; prints how many ended applied and whether each visit's diagnosis was written once. SEED
# repeats a run's cuts. Exits 1 unless every consultation ended applied.
#
#   bash bench/cut-service-soak.sh [CONSULTATIONS] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VORNAL_SOAK_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNAL_WITH_QT=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" --target cut_service_soak
exec "$build/bin/cut_service_soak" "${1:-100}" ${2:+"$2"}

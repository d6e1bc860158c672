#!/usr/bin/env bash
# The desktop soak, by hand (not in CI): CONSULTATIONS (default 100) in one reference-host process
# on a virtual display under openbox, with real X input; prints the memory, open files and threads
# of the host and of the web engine's processes after WARM_UP (default 10) consultations, every 25
# and at the end. Takes about 17 s a consultation.
#
#   bash bench/desktop-soak.sh [CONSULTATIONS] [WARM_UP]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VORNAL_SOAK_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$(nproc)" --target desktop_soak VornalTalvoxAIModulePackage vornal-sandbox
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bin/desktop_soak" "${1:-100}" "${2:-10}"

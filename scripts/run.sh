#!/usr/bin/env bash
# The main job: installs what is needed, builds, starts the local stand-ins of the three services,
# and runs a consultation for a sample visit through the reference host and the module. With a
# display and the desktop built, the host's windows open; otherwise the consultation runs headless
# and its account (JSON) is printed. The services are stopped at the end.
#
#   bash scripts/run.sh [DATA_DIR]     (default: build/run; keeps the host's database and logs)
#   VORNAL_RUN_VN=681218080003 bash scripts/run.sh     another of the sample visits
#   VORNAL_RUN_HEADLESS=1 bash scripts/run.sh          headless even on a desktop
#   VORNAL_RUN_BUILD_DIR=build-x bash scripts/run.sh   another build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=${VORNAL_RUN_BUILD_DIR:-build}
# The build's progress goes to stderr: stdout carries the account alone.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$build" -j "$(nproc)" --target vornal-devhost vornal-sandbox >&2
bin="$build/bin"

data=$(mkdir -p "${1:-$build/run}" && cd "${1:-$build/run}" && pwd)
vn=${VORNAL_RUN_VN:-681218080001}
mkdir -p "$data/sandbox" "$data/host"
rm -f "$data/sandbox/listening.json"

# Credentials of this run only, handed to the services and to the module alike.
export CRV_TLX_APIKEY="tlx-$(openssl rand -hex 16)"
export VORNAL_TALVOX_PROVIDER_CLIENT_ID=$(cat /proc/sys/kernel/random/uuid)
export VORNAL_TALVOX_PROVIDER_SECRET_KEY=$(openssl rand -hex 16)
export VORNAL_PROVIDER_USER=doctor
export VORNAL_PROVIDER_PASSWORD=$(openssl rand -hex 12)
umask 077
cat > "$data/sandbox/run-scenario.json" <<JSON
{
  "extends": "default",
  "description": "the main job's consultation: the default answers, with a doctor of this run",
  "users": [{"username": "doctor", "password": "$VORNAL_PROVIDER_PASSWORD",
             "profile": {"provider_id": "PRV-0001-SBX", "name_th": "นพ.สมชาย ใจดี", "name_en": "Somchai Jaidee"}}]
}
JSON
umask 022

"$bin/vornal-sandbox" --port 0 --data "$data/sandbox" --scenario "$data/sandbox/run-scenario.json" \
  > "$data/sandbox.out" 2>&1 &
sandbox_pid=$!
stop_sandbox() {
  kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null || true
}
trap stop_sandbox EXIT

for _ in $(seq 100); do
  [ -s "$data/sandbox/listening.json" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$data/sandbox.out" >&2; echo "run.sh: the sandbox did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$data/sandbox/listening.json" ] || { echo "run.sh: the sandbox did not start in time" >&2; exit 1; }
state=$(cat "$data/sandbox/listening.json")
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$state")
ca_file=$(sed -n 's/.*"ca_file":"\([^"]*\)".*/\1/p' <<<"$state")

# The module and the host reach the services by their own names, routed to the local port, and
# trust only the sandbox's CA.
export VORNAL_TALVOX_CA_FILE="$ca_file"
export VORNAL_TALVOX_CONNECT_TO="api.carivo.test:443:127.0.0.1:$port,api.talvox.test:443:127.0.0.1:$port,provider.vornal.test:443:127.0.0.1:$port"
# No settings file of this machine's user changes what this run reaches: only this environment.
export VORNAL_TALVOX_SETTINGS="$data/module-settings.ini"
echo "# the main job's module settings come from its environment" > "$VORNAL_TALVOX_SETTINGS"
# The user's configuration folder (the outbox of reports not yet delivered) is this run's too: a
# report kept by another run, for services that never knew its transaction, is not sent here, and
# this run's leave the machine user's own outbox alone.
export XDG_CONFIG_HOME="$data/config"
echo "sandbox on https://127.0.0.1:$port (journal: $data/sandbox/journal.jsonl)" >&2

if [ -z "${VORNAL_RUN_HEADLESS:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } \
   && "$bin/vornal-devhost" --desktop-available; then
  "$bin/vornal-devhost" --data "$data/host" --vn "$vn"
else
  "$bin/vornal-devhost" --headless --data "$data/host" --vn "$vn" \
    --script devhost/samples/consultation.script --account "$data/account.json"
  echo "account: $data/account.json" >&2
fi

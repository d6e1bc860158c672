#!/usr/bin/env bash
# One consultation through a host of the C face against the sandbox, in a user profile named
# "หมอ สมชาย" that holds the module's settings file, the CA file it names (a relative path) and the
# user's configuration folder (the outbox):
#   run-host.sh SANDBOX WINE HOST PACKAGE [SCENARIO]
# WINE is empty for a host of the build machine. Prints the host's account; fails unless the host
# says the summary was saved and the sandbox stored both summaries the module reports.
set -euo pipefail
sandbox=$1 wine=$2 host=$3 package=$4 scenario=${5:-default}
data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
"$sandbox" --port 0 --data "$data/sandbox" --scenario "$scenario" >"$data/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$data/out" && break
  kill -0 "$pid" 2>/dev/null || { cat "$data/out"; exit 1; }
  sleep 0.1
done
port=$(sed -n 's|.*listening on https://127.0.0.1:\([0-9]*\).*|\1|p' "$data/out")
[ -n "$port" ] || { echo "the sandbox did not start:"; cat "$data/out"; exit 1; }

profile="$data/หมอ สมชาย"
mkdir -p "$profile/config"
cp "$data/sandbox/ca.pem" "$profile/ca.pem"
client=3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18 secret=Sbx7Kq2Lm9Pz4Rt6Vw8Xy1Ab3Cd5Ef0G key=sandbox-tlx-key-4f9c2e7a1b3d
connect=""
for name in api.carivo.test api.talvox.test provider.vornal.test; do
  connect+="${connect:+,}$name:443:127.0.0.1:$port"
done
cat >"$profile/VornalTalvoxAIModule.ini" <<INI
CaFile = ca.pem
ConnectTo = $connect
ProviderClientId = $client
ProviderSecretKey = $secret
INI
# Nothing of the machine's own settings is read.
unset VORNAL_TALVOX_SETTINGS VORNAL_TALVOX_CA_FILE VORNAL_TALVOX_CONNECT_TO
unset VORNAL_TALVOX_PROVIDER_CLIENT_ID VORNAL_TALVOX_PROVIDER_SECRET_KEY

if [ -n "$wine" ]; then
  # Wine shows the build machine's root folder as drive Z:; the profile's application data is the
  # user's configuration folder.
  win() { printf 'Z:%s' "$1" | tr / '\\'; }
  export APPDATA; APPDATA=$(win "$profile/config")
  WINEDEBUG=${WINEDEBUG:--all} $wine "$host" "$(win "$package")" "$(win "$profile")" 681218080001 doctor \
    sandbox-doctor-1 "$client" "$secret" "$key" >"$data/account.json" 2>"$data/host.log" || status=$?
else
  XDG_CONFIG_HOME="$profile/config" "$host" "$package" "$profile" 681218080001 doctor sandbox-doctor-1 \
    "$client" "$secret" "$key" >"$data/account.json" 2>"$data/host.log" || status=$?
fi
cat "$data/account.json"
if [ "${status:-0}" -ne 0 ]; then
  echo "the host ended with status $status; its log:"
  cat "$data/host.log"
  exit 1
fi
stored=$(curl -sS --cacert "$data/sandbox/ca.pem" --connect-to "localhost:443:127.0.0.1:$port" \
  https://localhost/_sandbox/summaries | jq -r '[.summaries[].endpoint] | join(",")')
echo "stored by the sandbox: $stored"
[ "$stored" = "summaryOrig,addSummary" ]

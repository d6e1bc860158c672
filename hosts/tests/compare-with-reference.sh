#!/usr/bin/env bash
# The same consultation through the reference host (C++, the host contract) and through a host of
# the C face, against one sandbox: the requests the module made (paths and bodies, with the
# sandbox's fresh transaction ids and tokens set aside) and the texts written into the visit screen
# and the diagnosis must be the same.
#   compare-with-reference.sh SANDBOX DEVHOST HOST PACKAGE
set -euo pipefail
sandbox=$1 devhost=$2 host=$3 package=$4
data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
source "$(dirname "$0")/../../tests/support/start-sandbox.sh"
start_sandbox "$sandbox" "$data"

client=3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18 secret=Sbx7Kq2Lm9Pz4Rt6Vw8Xy1Ab3Cd5Ef0G key=sandbox-tlx-key-4f9c2e7a1b3d
digest=compare-digest-key-7d41
connect=""
for name in api.carivo.test api.talvox.test provider.vornal.test; do
  connect+="${connect:+,}$name:443:127.0.0.1:$port"
done
mkdir -p "$data/settings" "$data/reference" "$data/foreign"
cat >"$data/settings/VornalTalvoxAIModule.ini" <<INI
CaFile = $data/sandbox/ca.pem
ConnectTo = $connect
ProviderClientId = $client
ProviderSecretKey = $secret
INI
unset VORNAL_TALVOX_CA_FILE VORNAL_TALVOX_CONNECT_TO VORNAL_TALVOX_PROVIDER_CLIENT_ID VORNAL_TALVOX_PROVIDER_SECRET_KEY
export VORNAL_TALVOX_SETTINGS="$data/settings/VornalTalvoxAIModule.ini"

printf 'wait 8500\nanalyse\napply\n' >"$data/script"
XDG_CONFIG_HOME="$data/reference" CRV_TLX_APIKEY=$key VORNAL_PROVIDER_USER=doctor VORNAL_PROVIDER_PASSWORD=sandbox-doctor-1 \
  VORNAL_DEVHOST_CID_DIGEST_KEY=$digest "$devhost" --headless --vn 681218080001 --script "$data/script" \
  --data "$data/reference/host" --module "$package" >"$data/reference.json" 2>"$data/reference.log" ||
  { echo "the reference host failed:"; cat "$data/reference.json" "$data/reference.log"; exit 1; }
# The reference host tells the module its machine's address: the other host tells the same.
ip=$(jq -r '.requests[] | select(.url | endswith("/getTxnID")) | .body | fromjson | .client.client_ip' "$data/reference.json")
XDG_CONFIG_HOME="$data/foreign" "$host" "$package" "$data/settings" 681218080001 doctor sandbox-doctor-1 \
  "$client" "$secret" "$key" "$digest" "$ip" >"$data/foreign.json" 2>"$data/foreign.log" ||
  { echo "the host failed:"; cat "$data/foreign.json" "$data/foreign.log"; exit 1; }

norm='def same: walk(if type == "object" then with_entries(if (.key | test("^(txn_id|txnID|vornal_token|access_token)$")) then .value = "(fresh)" else . end) else . end);'
jq "$norm"' {requests: [.requests[] | select(.transport != "ProviderSignIn") | {path: (.url | sub("^https?://[^/]*"; "")), body: (.body | fromjson | same)}],
             screens: [.screens[] | {vn, cc, hpi}], diagnosis: [.diagnosis[] | {vn, diag_text}]}' \
  "$data/reference.json" >"$data/reference.cmp"
jq "$norm"' {requests: [.requests[] | {path, body: (.body | fromjson | same)}],
             screens: [.screens[] | {vn, cc, hpi}], diagnosis: [.diagnosis[] | {vn, diag_text}]}' \
  "$data/foreign.json" >"$data/foreign.cmp"
echo "$(jq '.requests | length' "$data/foreign.cmp") requests, $(jq '[.screens[].cc[], .screens[].hpi[]] | length' "$data/foreign.cmp") screen texts, diagnosis $(jq -r '.diagnosis[0].diag_text | length' "$data/foreign.cmp") characters"
jq -c . "$data/foreign.cmp" | cut -c1-600
diff -u "$data/reference.cmp" "$data/foreign.cmp" && echo "the same requests and texts as the reference host"

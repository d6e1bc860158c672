#!/usr/bin/env bash
# One consultation through a host of the C face against the sandbox, in a user profile named
# "หมอ สมชาย" that holds the module's settings file, the CA file it names (a relative path) and the
# user's configuration folder (the outbox):
#   run-host.sh SANDBOX HOST PACKAGE plain|outbox|thai-code-page|pending [WINE...]
# WINE (the command that starts a Windows program) is left out for a host of the build machine. Prints the host's account; fails unless the host
# says the summary was saved and the sandbox stored both summaries the module reports. With "outbox"
# the host runs twice: the first report finds the exchange service down and is kept in the
# profile's outbox; the service is back for the second start, which reads it back and delivers it.
# With "thai-code-page" the host hands the summary answers back in the Thai code page (874): the
# visit screen must get the sections as the service wrote them. With "pending" the doctor keeps the
# first summary for later; the host's next start offers it, the doctor takes it and applies it,
# then records the next consultation.
set -euo pipefail
sandbox=$1 host=$2 package=$3 mode=$4
shift 4
wine=("$@")
data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
source "$(dirname "$0")/../../tests/support/start-sandbox.sh"
start_sandbox "$sandbox" "$data"

profile="$data/หมอ สมชาย"
mkdir -p "$profile/config"
cp "$data/sandbox/ca.pem" "$profile/ca.pem"
client=3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18 secret=Sbx7Kq2Lm9Pz4Rt6Vw8Xy1Ab3Cd5Ef0G key=sandbox-tlx-key-4f9c2e7a1b3d
connect=""
for name in api.carivo.test api.talvox.test provider.vornal.test; do
  connect+="${connect:+,}$name:443:127.0.0.1:$port"
done
# The CA file by its full path (the profile's Thai name in it), or relative to the settings file.
if [ "$mode" = plain ] && [ ${#wine[@]} -gt 0 ]; then
  cafile=$(printf 'Z:%s' "$profile/ca.pem" | tr / '\\')
elif [ "$mode" = plain ]; then
  cafile="$profile/ca.pem"
else
  cafile=ca.pem
fi
cat >"$profile/VornalTalvoxAIModule.ini" <<INI
CaFile = $cafile
ConnectTo = $connect
ProviderClientId = $client
ProviderSecretKey = $secret
INI
# Nothing of the machine's own settings is read.
unset VORNAL_TALVOX_SETTINGS VORNAL_TALVOX_CA_FILE VORNAL_TALVOX_CONNECT_TO
unset VORNAL_TALVOX_PROVIDER_CLIENT_ID VORNAL_TALVOX_PROVIDER_SECRET_KEY

# One run of the host: its account in account-N.json, its log in host-N.log; its status is echoed.
run() {
  local status=0
  if [ ${#wine[@]} -gt 0 ]; then
    # Wine shows the build machine's root folder as drive Z:.
    win() { printf 'Z:%s' "$1" | tr / '\\'; }
    WINEDEBUG=${WINEDEBUG:--all} "${wine[@]}" "$host" "$(win "$package")" "$(win "$profile")" 681218080001 doctor \
      sandbox-doctor-1 "$client" "$secret" "$key" "$(win "$profile/config")" >"$data/account-$1.json" \
      2>"$data/host-$1.log" || status=$?
  else
    "$host" "$package" "$profile" 681218080001 doctor sandbox-doctor-1 "$client" "$secret" "$key" \
      "$profile/config" >"$data/account-$1.json" 2>"$data/host-$1.log" || status=$?
  fi
  cat "$data/account-$1.json" >&2
  echo "$status"
}
control() {
  curl -sS --cacert "$data/sandbox/ca.pem" --connect-to "localhost:443:127.0.0.1:$port" "$@"
}
stored() { control https://localhost/_sandbox/summaries | jq -r '[.summaries[].endpoint] | join(",")'; }
scenario() { control -H 'Content-Type: application/json' -d "$1" "https://localhost/_sandbox/scenario${2:-}" >/dev/null; }
outbox="$profile/config/Vornal/VornalTalvoxOutbox.json"

[ "$mode" = thai-code-page ] && export VORNAL_C_HOST_ANSWER_CODE_PAGE=874
if [ "$mode" = outbox ]; then
  # The report of the first consultation finds the exchange service down: it waits in the outbox
  # of the profile, and the host's next start sends it.
  scenario '{"extends": "default", "endpoints": {"addSummary": [{"kind": "html_error", "http_status": 502, "times": "always"}]}}'
  run 1 >/dev/null
  [ -s "$outbox" ] || { echo "nothing was kept in the outbox $outbox"; cat "$data/host-1.log"; exit 1; }
  grep -q addSummary "$outbox" || { echo "the outbox holds no addSummary:"; cat "$outbox"; exit 1; }
  echo "kept in the outbox of the profile: $(wc -c <"$outbox") bytes"
  [ "$(stored)" = summaryOrig ] || { echo "stored before the second start: $(stored)"; exit 1; }
  scenario '{}' /default
fi
pending="$profile/config/Vornal/VornalTalvoxPendingSummaries.json"
if [ "$mode" = pending ]; then
  VORNAL_C_HOST_SUMMARY=keep run 1 >/dev/null
  grep -q 681218080001 "$pending" 2>/dev/null ||
    { echo "nothing is pending in $pending"; cat "$data/host-1.log"; exit 1; }
  echo "kept for later in the profile: $(wc -c <"$pending") bytes"
  export VORNAL_C_HOST_ANSWER=yes
fi
status=$(run 2)
if [ "$status" -ne 0 ]; then
  echo "the host ended with status $status; its log:"
  cat "$data/host-2.log"
  exit 1
fi
echo "stored by the sandbox: $(stored)"
if [ "$mode" = outbox ]; then
  [ "$(stored)" = "summaryOrig,addSummary,summaryOrig,addSummary" ] || exit 1
  if [ -s "$outbox" ] && grep -q addSummary "$outbox"; then
    echo "the outbox still holds the push:"; cat "$outbox"; exit 1
  fi
  echo "the kept push was read back from the outbox and delivered"
elif [ "$mode" = pending ]; then
  # Both consultations reported as applied, the kept one first.
  [ "$(stored | tr , '\n' | grep -c '^addSummary$')" = 2 ]
else
  [ "$(stored)" = "summaryOrig,addSummary" ]
fi
if [ "$mode" = pending ]; then
  windows=$(jq '.summary_windows' "$data/account-2.json") applied=$(jq '.screens[0].cc | length' "$data/account-2.json")
  echo "second start: $windows summary windows, $applied chief complaints applied"
  [ "$windows" = 2 ] && [ "$applied" = 2 ] || exit 1
  if grep -q 681218080001 "$pending" 2>/dev/null; then echo "still pending:"; cat "$pending"; exit 1; fi
fi
if [ "$mode" = thai-code-page ]; then
  cc=$(jq -r '.screens[0].cc[0]' "$data/account-2.json")
  echo "chief complaint on the visit screen: $cc"
  [ "$cc" = "ไข้ ไอ เจ็บคอ 3 วัน" ]
fi

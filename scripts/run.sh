#!/usr/bin/env bash
# The main job: installs what is needed, builds, starts the local stand-ins of the three services,
# and runs a consultation for a sample visit through the reference host and the module. With a
# display and the desktop built, the host's windows open for you; otherwise the consultation runs
# headless and its account (JSON) is written. The services are stopped at the end, and the last
# line says what the consultation did and where its account is.
#
#   bash scripts/run.sh [DATA_DIR]     (default: build/run; keeps the host's database and logs)
#   bash scripts/run.sh --desktop [DATA_DIR]
#                                      the desktop on a virtual display of its own (Xvfb, openbox,
#                                      a fake microphone), a consultation clicked through as a
#                                      doctor would, and screenshots of each window in DATA_DIR
#   VORNAL_RUN_VN=681218080003 bash scripts/run.sh     another of the sample visits
#   VORNAL_RUN_HEADLESS=1 bash scripts/run.sh          headless even on a desktop
#   VORNAL_RUN_BUILD_DIR=build-x bash scripts/run.sh   another build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
desktop=0
if [ "${1:-}" = --desktop ]; then
  desktop=1
  shift
fi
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

# The pushes of the summary the sandbox received during this consultation, as "delivered of sent":
# the journal's lines after those it held before (it keeps earlier runs' too).
journal="$data/sandbox/journal.jsonl"
journal_before=0
[ ! -f "$journal" ] || journal_before=$(wc -l <"$journal")
pushes() {
  tail -n +$((journal_before + 1)) "$journal" |
    jq -rs '[.[] | select(.endpoint == "summaryOrig" or .endpoint == "addSummary")]
            | "\(map(select(.http_status == 200)) | length) of \(length)"'
}

# run_desktop: the consultation on the desktop, on a virtual X server of its own, clicked through
# with real X input as a doctor would; a screenshot of each step.
run_desktop() {
  "$bin/vornal-devhost" --desktop-available || { echo "run.sh: this build has no desktop (VORNAL_WITH_QT=OFF)" >&2; exit 1; }
  local shots="$data/screenshots" n=90
  mkdir -p "$shots"
  rm -f "$shots"/*.png
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || xdpyinfo -display ":$n" >/dev/null 2>&1; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$data/xvfb.out" 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >"$data/openbox.out" 2>&1 &
  wm_pid=$!
  # The web engine's fake microphone: a tone, recorded as a real one would be.
  export QTWEBENGINE_CHROMIUM_FLAGS="--use-fake-device-for-media-stream ${QTWEBENGINE_CHROMIUM_FLAGS:-}"
  "$bin/vornal-devhost" --data "$data/host" --vn "$vn" >"$data/devhost.out" 2>&1 &
  host_pid=$!
  stop_desktop() {
    kill "$host_pid" "$wm_pid" "$xvfb_pid" 2>/dev/null || true
    wait "$host_pid" "$wm_pid" "$xvfb_pid" 2>/dev/null || true
  }
  trap 'stop_desktop; stop_sandbox' EXIT

  window() { xdotool search --name "$1" 2>/dev/null | head -n 1; }
  await() {  # await TITLE SECONDS: the window's id, once it is shown
    local id=""
    for _ in $(seq $(($2 * 10))); do
      id=$(window "$1") && [ -n "$id" ] && { echo "$id"; return; }
      kill -0 "$host_pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "run.sh: no window \"$1\" after $2 s; the host's output is in $data/devhost.out" >&2
    return 1
  }
  shot() { import -window root "$shots/$1.png"; }
  # click WINDOW X Y: a click at X, Y of the window's client area (from its right or its bottom edge
  # when negative).
  click() {
    local info left top width height x=$2 y=$3
    info=$(xwininfo -id "$1")
    left=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    top=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    width=$(sed -n 's/^ *Width: *//p' <<<"$info")
    height=$(sed -n 's/^ *Height: *//p' <<<"$info")
    [ "$x" -ge 0 ] || x=$((width + x))
    [ "$y" -ge 0 ] || y=$((height + y))
    xdotool mousemove --sync $((left + x)) $((top + y)) click 1
  }

  local signin recording summary information main
  signin=$(await '^(เข้าสู่ระบบ Provider ID|Provider ID sign-in)$' 120)  # the web engine's first start takes long on a busy machine
  sleep 0.5
  shot 1-sign-in
  xdotool windowactivate --sync "$signin" key Return
  recording=$(await '^Recording->' 30)
  sleep 9.5  # the analyse button is usable 8 s after the session starts
  shot 2-recording
  click "$recording" $((84 + 45)) $((-41 + 8 + 12))
  summary=$(await '^VornalTalvoxSpeech2TextSummarizeForm' 60)
  sleep 1
  shot 3-summary
  click "$summary" $((-(652 - 424 - 123) - 61)) $((-41 + 6 + 12))
  information=$(await '^(แจ้งให้ทราบ|Information)$' 15)
  sleep 0.3
  shot 4-saved
  xdotool windowactivate --sync "$information" key Return
  sleep 1
  shot 5-after
  main=$(window '^Vornal - outpatient visits')
  [ -z "$main" ] || wmctrl -i -c "$main"
  for _ in $(seq 150); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
  local applied diag
  applied=$(sqlite3 "$data/host/devhost.sqlite3" "select count(*) from user_variable where var_key like '%:LastVN' and var_value = '$vn'")
  diag=$(sqlite3 "$data/host/devhost.sqlite3" "select count(*) from opd_diag_text where vn = '$vn' and diag_text <> ''")
  echo "run.sh: desktop consultation of visit $vn: summary $([ "$applied" = 1 ] && [ -f "$shots/4-saved.png" ] && echo applied || echo "not applied")," \
    "diagnosis $([ "$diag" = 1 ] && echo written || echo "not written"), pushes delivered: $(pushes); screenshots: $shots"
}

if [ "$desktop" = 1 ]; then
  run_desktop
elif [ -z "${VORNAL_RUN_HEADLESS:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } \
   && "$bin/vornal-devhost" --desktop-available; then
  "$bin/vornal-devhost" --data "$data/host" --vn "$vn"
  echo "run.sh: desktop consultation of visit $vn ended; pushes delivered: $(pushes); the host's data: $data/host"
else
  status=0
  "$bin/vornal-devhost" --headless --data "$data/host" --vn "$vn" \
    --script devhost/samples/consultation.script --account "$data/account.json" >/dev/null || status=$?
  [ -s "$data/account.json" ] || exit "$status"
  jq -r --arg vn "$vn" --arg pushes "$(pushes)" --arg account "$data/account.json" '
    (if any(.dialogs[]; .text == "บันทึกสำเร็จ!") then "summary applied" else "summary not applied" end) as $applied
    | ([.screens[] | to_entries[] | select(.key != "vn" and (.value | length) > 0) | .key]
       + [.diagnosis[] | select(.in_database) | "diag"] | join(", ")) as $sections
    | "run.sh: consultation of visit \($vn): \($applied), sections written: \(if $sections == "" then "none" else $sections end),"
      + " pushes delivered: \($pushes)\(if .as_scripted then "" else ", not as scripted" end); account: \($account)"' \
    "$data/account.json"
  exit "$status"
fi

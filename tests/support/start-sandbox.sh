# Sourced by the test scripts that run a program against the sandbox. start_sandbox PROGRAM FOLDER
# starts it on 127.0.0.1 and a free port, with its data in FOLDER/sandbox and its output in
# FOLDER/out, waits until it listens (10 s at most), and sets pid and port. The caller stops it.
start_sandbox() {
  "$1" --port 0 --data "$2/sandbox" >"$2/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$2/out" && break
    kill -0 "$pid" 2>/dev/null || { cat "$2/out"; exit 1; }
    sleep 0.1
  done
  port=$(sed -n 's|.*listening on https://127.0.0.1:\([0-9]*\).*|\1|p' "$2/out")
  [ -n "$port" ] || { echo "the sandbox did not start:"; cat "$2/out"; exit 1; }
}

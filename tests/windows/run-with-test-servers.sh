#!/usr/bin/env bash
# Runs a Windows test program under Wine with the tests' loopback servers on the build machine:
#   run-with-test-servers.sh SERVERS-PROGRAM WINE TEST-PROGRAM [ARGS...]
# The helper (vornal-test-servers) takes control requests on 127.0.0.1 and a free port, which the
# test finds in VORNAL_TEST_SERVERS; it ends with this script. Listing the tests needs no servers.
set -euo pipefail
servers=$1 wine=$2
shift 2
export WINEDEBUG=${WINEDEBUG:--all}
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$wine" "$@"
done
out=$(mktemp)
"$servers" >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 200); do
  grep -q "^listening on" "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$out")
[ -n "$port" ] || { echo "the test servers did not start:"; cat "$out"; exit 1; }
VORNAL_TEST_SERVERS=$port "$wine" "$@"

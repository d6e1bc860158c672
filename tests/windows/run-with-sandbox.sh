#!/usr/bin/env bash
# Runs a Windows test program under Wine against a sandbox on the build machine:
#   run-with-sandbox.sh SANDBOX-PROGRAM WINE TEST-PROGRAM [ARGS...]
# The sandbox listens on 127.0.0.1 and a free port; the test gets the port, the sandbox's CA file
# and a CA file that signed nothing here through the environment. Stops the sandbox at the end.
set -euo pipefail
sandbox=$1 wine=$2
shift 2
data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
source "$(dirname "$0")/../support/start-sandbox.sh"
start_sandbox "$sandbox" "$data"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Other test CA" \
  -keyout "$data/other.key" -out "$data/other.pem" 2>/dev/null
# Wine shows the build machine's root folder as drive Z:.
export VORNAL_SANDBOX_PORT=$port VORNAL_SANDBOX_CA_FILE="Z:$data/sandbox/ca.pem" VORNAL_OTHER_CA_FILE="Z:$data/other.pem"
WINEDEBUG=${WINEDEBUG:--all} "$wine" "$@"

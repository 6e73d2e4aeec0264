#!/usr/bin/env bash
# The agent against the bundled platform simulator, called by `./run demo` with the build
# directory. Both run for WDL_DEMO_SECONDS (default 30) or until Ctrl-C; then the demo prints what
# the simulated platform received. All files go to a fresh temporary directory.
set -euo pipefail
BUILD=${1:?usage: tools/demo.sh <build dir>}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/wendrel
SIM=$BUILD/tools/pallix-sim/pallix-sim
SCENARIO=$ROOT/tools/pallix-sim/scenarios/demo.json
SECONDS_TO_RUN=${WDL_DEMO_SECONDS:-30}
for f in "$BIN" "$SIM"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run ./run build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-demo-XXXXXX")
sim_pid=
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== wendrel -version"
"$BIN" -version
echo

echo "== starting the platform simulator (scenario $SCENARIO)"
"$SIM" --scenario "$SCENARIO" --ca-out "$work/ca.pem" --ports-out "$work/ports.json" --quiet \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 50); do [ -s "$work/ports.json" ] && break; sleep 0.1; done
[ -s "$work/ports.json" ] || { echo "demo: the simulator did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }
https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/ports.json")
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$work/ports.json")
echo "   API at https://127.0.0.1:$https_port, control API at http://127.0.0.1:$http_port/_sim/"
echo

echo "== starting wendrel against it for ${SECONDS_TO_RUN}s (files in $work)"
SSL_CERT_FILE="$work/ca.pem" ProgramData="$work/ProgramData" TEMP="$work/Temp" \
  WDL_METADATA_ADDRESS="http://127.0.0.1:$http_port" \
  "$BIN" -client_id demo-instance-client -client_secret demo-secret-change-me \
  -account 60073 -api_hostname "127.0.0.1:$https_port" -pidfile "$work/wendrel.pid" &
agent_pid=$!
sleep "$SECONDS_TO_RUN" || true
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=
echo

control() { curl -s "http://127.0.0.1:$http_port/_sim/$1"; echo; }
echo "== what the platform received"
echo "-- requests (method path status):"
control requests | tr '{' '\n' | sed -n 's/.*"method":"\([A-Z]*\)".*"path":"\([^"]*\)".*"status":\([0-9]*\).*/   \1 \2 \3/p'
echo "-- audit entries:"
control audit_entries | tr '{' '\n' | sed -n 's/.*"summary":"\([^"]*\)".*/   \1/p'
echo "-- lifecycle states:"
control states
echo
echo "The files the agent wrote are in $work (left for you to look at)."

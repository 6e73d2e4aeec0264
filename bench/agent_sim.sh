# Sourced by the whole-process benchmarks: starts the simulator (demo scenario) and the real agent
# against it in a scratch directory, and ends both on exit.
# Needs BUILD (the build directory); sets WORK, SIM_PID, AGENT_PID, HTTPS_PORT, HTTP_PORT.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=$BUILD/wendrel
SIM=$BUILD/tools/pallix-sim/pallix-sim
SCENARIO=$ROOT/tools/pallix-sim/scenarios/demo.json
for f in "$BIN" "$SIM"; do
  [ -x "$f" ] || { echo "$(basename "$0"): $f is missing; run ./run build first" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-bench-XXXXXX")
SIM_PID=
AGENT_PID=
stop_agent_and_sim() {
  [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null || true
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap stop_agent_and_sim EXIT

# The control API of the simulator: sim_control METHOD PATH [curl arguments].
sim_control() {
  local method=$1 path=$2
  shift 2
  curl -s -X "$method" "http://127.0.0.1:$HTTP_PORT/_sim/$path" "$@"
}

start_sim() {
  "$SIM" --scenario "$SCENARIO" --ca-out "$WORK/ca.pem" --ports-out "$WORK/ports.json" --quiet \
    >"$WORK/sim.out" 2>"$WORK/sim.err" &
  SIM_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/ports.json" ] && break; sleep 0.1; done
  [ -s "$WORK/ports.json" ] || { echo "$(basename "$0"): the simulator did not start" >&2; exit 1; }
  HTTPS_PORT=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$WORK/ports.json")
  HTTP_PORT=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$WORK/ports.json")
}

# Starts the agent with the demo credentials and any extra arguments, without waiting.
launch_agent() {
  SSL_CERT_FILE="$WORK/ca.pem" ProgramData="$WORK/ProgramData" TEMP="$WORK/Temp" \
    WDL_METADATA_ADDRESS="http://127.0.0.1:$HTTP_PORT" \
    "$BIN" -client_id demo-instance-client -client_secret demo-secret-change-me \
    -account 60073 -api_hostname "127.0.0.1:$HTTPS_PORT" "$@" >"$WORK/agent.out" 2>&1 &
  AGENT_PID=$!
}

# Starts the agent as launch_agent does, and waits until its router connection is open.
start_agent() {
  launch_agent "$@"
  for _ in $(seq 300); do
    # Read in full first: grep -q would end the pipe early and fail curl under pipefail.
    [[ $(sim_control GET router) == *'"open":true'* ]] && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): the agent did not connect" >&2
  tail -20 "$WORK/agent.out" >&2
  exit 1
}

# The agent's resident and private memory, in KiB: "RSS RssAnon".
agent_memory() {
  awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} END {print r, a}' "/proc/$AGENT_PID/status"
}

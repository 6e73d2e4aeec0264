#!/usr/bin/env bash
# The agent doing its job against the bundled platform simulator, called by `./run demo` with the
# build directory: the boot runlist, a runlist pushed over the router, a local run streamed to
# curl, monitoring and tags, in about WDL_DEMO_SECONDS (default 30); then a summary of what the
# simulated platform received. WDL_DEMO_DEBUG=1 runs the agent with its debug log. All files go to
# a fresh temporary directory, left for you to look at.
set -euo pipefail
BUILD=${1:?usage: tools/demo.sh <build dir>}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/wendrel
SIM=$BUILD/tools/pallix-sim/pallix-sim
SCENARIO=$ROOT/tools/pallix-sim/scenarios/demo.json
SECONDS_TO_RUN=${WDL_DEMO_SECONDS:-30}
INSTANCE_HREF=/api/clouds/6/instances/DEMO0001
for f in "$BIN" "$SIM"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run ./run build first" >&2; exit 1; }
done
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run ./run setup demo" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-demo-XXXXXX")
log=$work/wendrel.log
sim_pid=
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
started=$SECONDS

step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*; the agent's log is $log" >&2; exit 1; }
# Waits up to $1 seconds for the command after it to succeed.
await() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}
logged() { grep -q -- "$1" "$log"; }

step "wendrel -version"
"$BIN" -version

step "starting the platform simulator (scenario tools/pallix-sim/scenarios/demo.json)"
"$SIM" --scenario "$SCENARIO" --ca-out "$work/ca.pem" --ports-out "$work/ports.json" --quiet \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
await 10 test -s "$work/ports.json" || { cat "$work/sim.err" >&2; fail "the simulator did not start"; }
https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/ports.json")
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$work/ports.json")
control_url=http://127.0.0.1:$http_port
control() { curl -sS --fail-with-body "$control_url/_sim/$1" "${@:2}"; }
echo "   API at https://127.0.0.1:$https_port, control API at $control_url/_sim/"

# Audit requests are metered: 7 at once, then one each 50 s for the whole agent. The log's entry
# would spend the first ones on its start-up lines, so the simulator answers its create after 15 s,
# and the lines gather into one request behind it; the two boot entries' creates are answered
# after 2 s, so that their text gathers too. That leaves slots for the local run's entry and the
# pushed runlist's within the demo's half minute.
control faults -X POST -d '{"path":"/api/audit_entries","method":"POST","body_contains":"log+pid",
  "delay_ms":15000,"times":1}' >/dev/null
control faults -X POST -d '{"path":"/api/audit_entries","method":"POST","delay_ms":2000,
  "times":2}' >/dev/null

step "starting wendrel against it"
echo "   Scripts run through a PowerShell stand-in, tools/demo/powershell: this machine has no"
echo "   PowerShell, so the stand-in runs each script with bash after turning the few PowerShell"
echo "   forms the demo uses (\$env:NAME, Write-Output, Write-Host, Start-Sleep) into bash."
echo "   The agent's log: $log"
debug=()
[ -n "${WDL_DEMO_DEBUG:-}" ] && debug=(-debug)
PATH="$ROOT/tools/demo:$PATH" SSL_CERT_FILE="$work/ca.pem" ProgramData="$work/ProgramData" \
  TEMP="$work/Temp" WDL_METADATA_ADDRESS="$control_url" \
  "$BIN" -client_id demo-instance-client -client_secret demo-secret-change-me \
  -account 60073 -api_hostname "127.0.0.1:$https_port" -pidfile "$work/wendrel.pid" \
  "${debug[@]}" >"$log" 2>&1 &
agent_pid=$!

step "the boot runlist"
await 30 logged "Entering main loop" || fail "the agent did not reach its main loop"
sed -n -e 's/^[0-9/]* [0-9:]* //' -e '/Starting runlist\|Scrivlet:\|^    [A-Z].* = \|^Hello\|State update/p' \
  "$log" | sed 's/^/   /'
grep -q '"state":"operational"' <(control states) || fail "the boot runlist did not make the instance operational"
echo "   The instance is operational."

# A local tool finds the local interface through the secret file.
secret_file=$work/ProgramData/Pallix/Wendrel/secret
await 10 test -s "$secret_file" || fail "no secret file at $secret_file"
port=$(sed -n 's/^PX_WDL_PORT=//p' "$secret_file")
secret=$(sed -n 's/^PX_WDL_SECRET=//p' "$secret_file")
local_api() {
  local method=$1 target=$2
  shift 2
  curl -sS -X "$method" -H "X-WDL-Secret: $secret" "http://127.0.0.1:$port$target" "$@"
}

# A runlist of one Scrivlet; the platform's Scrivlet text is PowerShell.
bundle() {
  python3 - "$@" <<'EOF'
import json, sys
name, policy, text = sys.argv[1:4]
scrivlet = {"json_class": "Pallix::ScrivletInstantiation",
            "data": [name, text, {"SITE": "demo.example.com"}, [], "", 3001, True, None, {}, "1"]}
print(json.dumps({"json_class": "Pallix::ExecutableBundle",
                  "data": [[scrivlet], None, 0, None, [], [], None,
                           {"json_class": "Pallix::RunlistPolicy", "data": [policy, "", 0]}, None]}))
EOF
}

step "a local run, streamed to curl (POST /wdl/run/scrivlet with the secret file's secret)"
control local_bundles -X POST -d "{\"scrivlet\": $(bundle 'demo: check the site' local \
  'Write-Output "Checking $env:SITE"
Start-Sleep -Seconds 1
Write-Output "All good"
')}" >/dev/null
local_api POST "/wdl/run/scrivlet?scrivlet=check" --no-buffer | sed 's/^/   | /'

step "a runlist pushed over the router (/instance_scheduler/schedule_bundle)"
control router/request -X POST -d "{\"path\": \"/instance_scheduler/schedule_bundle\", \
  \"data\": $(bundle 'demo: deploy' deploy 'Write-Output "Deploying to $env:SITE"
Write-Output "Deployed"
')}" >/dev/null
deployed() { sed -n "/Starting runlist 'deploy'/,\$p" "$log" | grep -q "Scrivlet execution"; }
await 20 deployed || fail "the pushed runlist did not run"
sed -n -e 's/^[0-9/]* [0-9:]* //' -e "/Starting runlist 'deploy'/,/Scrivlet execution/p" "$log" |
  grep -v '^    [A-Za-z_]*=' | sed 's/^/   /'
echo "   (its output goes to its audit entry: see the summary below)"

step "monitoring switched on over the local interface (PUT /wdl/metrova/control)"
local_api PUT "/wdl/metrova/control?enable_monitoring=all" -o /dev/null -w '   answered %{http_code}\n'
local_api GET /wdl/metrova/control | sed 's/^/   /'
echo

remaining=$((SECONDS_TO_RUN - (SECONDS - started)))
if [ "$remaining" -gt 0 ]; then
  step "letting the agent work for ${remaining}s more (statistics, pings, monitoring uploads)"
  sleep "$remaining"
fi

step "stopping the agent (SIGTERM: it flushes its audit entries first)"
kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_pid=
tail -n 3 "$log" | sed -e 's/^[0-9/]* [0-9:]* //' -e 's/^/   /'

step "what the platform received"
python3 "$ROOT/tools/demo/summary.py" "$control_url" "$INSTANCE_HREF"

cat <<EOF

The files of this run are in $work:
  wendrel.log (the agent's log), ProgramData/Pallix/Wendrel (its state and secret files),
  Temp/wendrel (its spool folders), sim.err (the simulator's messages).
Run it again with ./run demo; WDL_DEMO_DEBUG=1 ./run demo adds the agent's debug log, and
WDL_DEMO_SECONDS=N lets the agent work for N seconds in all.
EOF

#!/usr/bin/env bash
# Memory of the whole agent with monitoring at level "all" and three plugins: runs the agent
# against the simulator, adds three collectd exec-style plugins (one PUTVAL line a second each)
# and switches monitoring on through the local API with curl, then reads VmRSS and RssAnon from
# /proc/PID/status once a minute for WDL_MON_MINUTES (default 10) minutes. Reports each reading
# and the growth from minute 2 to the end (goal: RssAnon flat), and the uploads the simulator's
# Metrova host received.
# Usage: bench/monitoring_memory.sh <build dir>
set -euo pipefail
BUILD=${1:?usage: bench/monitoring_memory.sh <build dir>}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/wendrel
SIM=$BUILD/tools/pallix-sim/pallix-sim
SCENARIO=$ROOT/tools/pallix-sim/scenarios/demo.json
MINUTES=${WDL_MON_MINUTES:-10}
for f in "$BIN" "$SIM"; do
  [ -x "$f" ] || { echo "monitoring_memory: $f is missing; run ./run build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-monmem-XXXXXX")
sim_pid=
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$SIM" --scenario "$SCENARIO" --ca-out "$work/ca.pem" --ports-out "$work/ports.json" --quiet \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/ports.json" ] && break; sleep 0.1; done
[ -s "$work/ports.json" ] || { echo "monitoring_memory: the simulator did not start" >&2; exit 1; }
https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/ports.json")
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$work/ports.json")

# Operational already: no boot runlist, only monitoring at work.
echo '{"client_id":"demo-instance-client","state":1}' >"$work/state.json"
PATH="$ROOT/tests/fixtures/bin:/usr/bin:/bin" SSL_CERT_FILE="$work/ca.pem" \
  ProgramData="$work/ProgramData" TEMP="$work/Temp" \
  WDL_METADATA_ADDRESS="http://127.0.0.1:$http_port" \
  "$BIN" -client_id demo-instance-client -client_secret demo-secret-change-me \
  -account 60073 -api_hostname "127.0.0.1:$https_port" -boot "$work/state.json" -norr \
  >"$work/agent.out" 2>&1 &
agent_pid=$!

secret_file=$work/ProgramData/Pallix/Wendrel/secret
for _ in $(seq 300); do [ -s "$secret_file" ] && break; sleep 0.1; done
[ -s "$secret_file" ] ||
  { echo "monitoring_memory: the agent wrote no secret file" >&2; tail "$work/agent.out" >&2; exit 1; }
port=$(sed -n 's/^PX_WDL_PORT=//p' "$secret_file")
secret=$(sed -n 's/^PX_WDL_SECRET=//p' "$secret_file")
wdl() { curl -sS -o /dev/null -w '%{http_code}' -X "$1" -H "X-WDL-Secret: $secret" \
  "http://127.0.0.1:$port$2"; }

for n in 1 2 3; do
  cat >"$work/plugin$n.sh" <<EOF
#!/bin/sh
while true; do
  echo "PUTVAL \"\$COLLECTD_HOSTNAME/exec-bench$n/gauge-value\" interval=\$COLLECTD_INTERVAL N:$n"
  sleep 1
done
EOF
  chmod 755 "$work/plugin$n.sh"
  [ "$(wdl PUT "/wdl/metrova/exec/bench$n?executable=$work/plugin$n.sh")" = 204 ] ||
    { echo "monitoring_memory: adding plugin $n failed" >&2; exit 1; }
done
[ "$(wdl PUT "/wdl/metrova/control?enable_monitoring=all")" = 200 ] ||
  { echo "monitoring_memory: enabling monitoring failed" >&2; exit 1; }

echo "agent with monitoring at all and three plugins, ${MINUTES} min (pid $agent_pid)"
printf '%-7s %10s %10s %8s\n' minute VmRSS_kB RssAnon_kB uploads
first_rss=
first_anon=
for minute in $(seq 0 "$MINUTES"); do
  [ "$minute" -gt 0 ] && sleep 60
  kill -0 "$agent_pid" 2>/dev/null ||
    { echo "monitoring_memory: the agent ended" >&2; tail "$work/agent.out" >&2; exit 1; }
  rss=$(awk '/^VmRSS/ {print $2}' /proc/"$agent_pid"/status)
  anon=$(awk '/^RssAnon/ {print $2}' /proc/"$agent_pid"/status)
  uploads=$(curl -s "http://127.0.0.1:$http_port/_sim/requests?prefix=/push/" |
    grep -o '"status":204' | wc -l)
  printf '%-7s %10s %10s %8s\n' "$minute" "$rss" "$anon" "$uploads"
  if [ "$minute" -eq 2 ] || { [ "$MINUTES" -lt 2 ] && [ "$minute" -eq 0 ]; }; then
    first_rss=$rss
    first_anon=$anon
  fi
done
echo "growth from minute $([ "$MINUTES" -lt 2 ] && echo 0 || echo 2) to $MINUTES:" \
  "VmRSS $((rss - first_rss)) kB, RssAnon $((anon - first_anon)) kB"
echo "plugin trouble lines in the log:" \
  "$(grep -c 'returned invalid output\|has unexpectedly exited' "$work/agent.out" || true)"

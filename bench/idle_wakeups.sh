#!/usr/bin/env bash
# Wake-ups of an idle, connected agent: runs the agent against the simulator, waits until the
# router connection is open, then counts each thread's context switches (voluntary and
# nonvoluntary, from /proc/PID/task/*/status) over WDL_IDLE_SECONDS (default 60) and reports
# wake-ups per second per thread, their total (goal: below 0.2), RSS and RssAnon.
# Usage: bench/idle_wakeups.sh <build dir>
set -euo pipefail
BUILD=${1:?usage: bench/idle_wakeups.sh <build dir>}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/wendrel
SIM=$BUILD/tools/pallix-sim/pallix-sim
SCENARIO=$ROOT/tools/pallix-sim/scenarios/demo.json
WINDOW=${WDL_IDLE_SECONDS:-60}
for f in "$BIN" "$SIM"; do
  [ -x "$f" ] || { echo "idle_wakeups: $f is missing; run ./run build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-idle-XXXXXX")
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
[ -s "$work/ports.json" ] || { echo "idle_wakeups: the simulator did not start" >&2; exit 1; }
https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/ports.json")
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$work/ports.json")

SSL_CERT_FILE="$work/ca.pem" ProgramData="$work/ProgramData" TEMP="$work/Temp" \
  WDL_METADATA_ADDRESS="http://127.0.0.1:$http_port" \
  "$BIN" -client_id demo-instance-client -client_secret demo-secret-change-me \
  -account 60073 -api_hostname "127.0.0.1:$https_port" >"$work/agent.out" 2>&1 &
agent_pid=$!

# Connected: the simulator lists an open router connection. Then a few seconds for start-up to
# settle (the first audit uploads, the declaration).
for _ in $(seq 300); do
  curl -s "http://127.0.0.1:$http_port/_sim/router" | grep -q '"open":true' && break
  sleep 0.1
done
curl -s "http://127.0.0.1:$http_port/_sim/router" | grep -q '"open":true' ||
  { echo "idle_wakeups: the agent did not connect" >&2; tail "$work/agent.out" >&2; exit 1; }
sleep 5

# tid name switches, one line per thread.
sample() {
  for t in /proc/"$agent_pid"/task/*; do
    local tid=${t##*/}
    local name sw
    name=$(cat "$t/comm" 2>/dev/null) || continue
    sw=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}' "$t/status" \
      2>/dev/null) || continue
    echo "$tid $name $sw"
  done
}
sample >"$work/before"
sleep "$WINDOW"
sample >"$work/after"

echo "idle agent, connected, ${WINDOW}s window (pid $agent_pid)"
printf '%-8s %-16s %10s %12s\n' tid thread switches wakeups/s
join "$work/before" "$work/after" | awk -v w="$WINDOW" '
  { d = $5 - $3; total += d; printf "%-8s %-16s %10d %12.3f\n", $1, $2, d, d / w }
  END { printf "%-25s %10d %12.3f\n", "total", total, total / w }'
grep -E '^(VmRSS|RssAnon)' /proc/"$agent_pid"/status

#!/usr/bin/env bash
# A fleet on one machine: N real agents (WDL_FLEET_N, default 500), each with its own state file,
# TEMP and ProgramData, against one simulator. Reports
#   - the idle load on the platform: requests per agent per hour by endpoint over
#     WDL_FLEET_IDLE_SECONDS (default 600) once every agent is connected;
#   - the cost on the machine: RSS and private memory per agent, and the simulator's CPU;
#   - a router restart: every router connection dropped at once; connects per second, the peak,
#     and the time until 95 % are connected again;
#   - an outage: every connection dropped and every handshake refused for WDL_FLEET_OUTAGE_SECONDS
#     (default 60); the same figures from the outage's end, and the connects refused during it;
#   - the start times of the token renewals (tokens last WDL_FLEET_TOKEN_LIFETIME seconds,
#     default 1200, so that a run of the default length sees them: the agent renews at half the
#     lifetime, and every 2 s when a token lasts 10 minutes or less).
# Every wait is bounded; everything started is ended and the scratch directory removed on exit.
# WDL_FLEET_AGENT names another agent binary (for instance an older build, to compare).
# Usage: bench/fleet.sh <build dir>
set -euo pipefail
BUILD=${1:?usage: bench/fleet.sh <build dir>}
N=${WDL_FLEET_N:-500}
IDLE=${WDL_FLEET_IDLE_SECONDS:-600}
OUTAGE=${WDL_FLEET_OUTAGE_SECONDS:-60}
LIFETIME=${WDL_FLEET_TOKEN_LIFETIME:-1200}
START_RATE=${WDL_FLEET_START_RATE:-25}  # agents started per second
RECOVER=${WDL_FLEET_RECOVER_SECONDS:-240}  # longest wait for the fleet to be back
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${WDL_FLEET_AGENT:-$BUILD/wendrel}
SIM=$BUILD/tools/pallix-sim/pallix-sim
for f in "$BIN" "$SIM"; do
  [ -x "$f" ] || { echo "fleet: $f is missing; run ./run build first" >&2; exit 1; }
done
for tool in jq curl python3; do
  command -v $tool >/dev/null || { echo "fleet: needs $tool" >&2; exit 1; }
done
# The simulator holds a TLS connection per agent and more while they reconnect.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-fleet-XXXXXX")
SIM_PID=
AGENT_PIDS=()
cleanup() {
  set +e
  if [ ${#AGENT_PIDS[@]} -gt 0 ]; then
    kill -TERM "${AGENT_PIDS[@]}" 2>/dev/null
    for _ in $(seq 100); do
      alive=0
      for p in "${AGENT_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
      [ $alive = 0 ] && break
      sleep 0.2
    done
    kill -KILL "${AGENT_PIDS[@]}" 2>/dev/null
  fi
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The scenario: the demo's instance without its runlists, and one client per agent.
python3 - "$ROOT/tools/pallix-sim/scenarios/demo.json" "$N" "$LIFETIME" >"$WORK/scenario.json" <<'EOF'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["clients"] = [{"client_id": "fleet-%d" % i, "client_secret": "fleet-secret-%d" % i}
                       for i in range(int(sys.argv[2]))]
scenario["token_lifetime"] = int(sys.argv[3])
scenario.pop("boot_bundle", None)
scenario.pop("decommission_bundle", None)
json.dump(scenario, sys.stdout)
EOF

"$SIM" --scenario "$WORK/scenario.json" --ca-out "$WORK/ca.pem" --ports-out "$WORK/ports.json" \
  --threads 8 --quiet >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 100); do [ -s "$WORK/ports.json" ] && break; sleep 0.1; done
[ -s "$WORK/ports.json" ] || { echo "fleet: the simulator did not start" >&2; exit 1; }
HTTPS_PORT=$(jq -r .https_port "$WORK/ports.json")
HTTP_PORT=$(jq -r .http_port "$WORK/ports.json")
sim_control() {
  local method=$1 path=$2
  shift 2
  curl -sS --max-time 30 -X "$method" "http://127.0.0.1:$HTTP_PORT/_sim/$path" "$@"
}
counts() { sim_control GET counts; }
router_open() { counts | jq .router_open; }
# User and system CPU seconds of a process so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
# Waits until at least $1 router connections are open, at most $2 seconds; false on time-out.
await_open() {
  local want=$1 deadline=$(($(date +%s) + $2))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    [ "$(router_open)" -ge "$want" ] && return 0
    sleep 1
  done
  return 1
}

echo "fleet: $N agents ($BIN) against one simulator (pid $SIM_PID), $START_RATE started a second"
started=$(date +%s.%N)
sim_cpu0=$(cpu_seconds "$SIM_PID")
for i in $(seq 0 $((N - 1))); do
  dir=$WORK/agent-$i
  mkdir -p "$dir/ProgramData" "$dir/Temp"
  # Operational already: no boot runlist, as an agent after its first boot.
  echo "{\"client_id\":\"fleet-$i\",\"state\":1}" >"$dir/state.json"
  SSL_CERT_FILE="$WORK/ca.pem" ProgramData="$dir/ProgramData" TEMP="$dir/Temp" \
    WDL_METADATA_ADDRESS="http://127.0.0.1:$HTTP_PORT" PATH="$ROOT/tests/fixtures/bin:/usr/bin:/bin" \
    "$BIN" -client_id "fleet-$i" -client_secret "fleet-secret-$i" -account 60073 \
    -api_hostname "127.0.0.1:$HTTPS_PORT" -boot "$dir/state.json" >"$dir/out" 2>&1 &
  AGENT_PIDS+=($!)
  [ $(((i + 1) % START_RATE)) = 0 ] && sleep 1
done
if ! await_open "$N" "$RECOVER"; then
  echo "fleet: only $(router_open) of $N agents connected; the first one's log ends:" >&2
  tail -5 "$WORK/agent-0/out" >&2
  exit 1
fi
echo "fleet: all $N connected after $(awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN {printf "%.0f", n - s}') s"

# --- idle load ---
sleep 30  # the start-up's own requests are done
counts >"$WORK/counts0.json"
t0=$(date +%s.%N)
cpu0=$(cpu_seconds "$SIM_PID")
sleep $((IDLE / 2))
# Memory in the middle of the idle window, every agent: RSS, private (clean + dirty) and RssAnon.
for p in "${AGENT_PIDS[@]}"; do
  awk '/^Rss:/ {r = $2} /^Private_Clean:/ {pc = $2} /^Private_Dirty:/ {pd = $2}
       END {printf "%d %d ", r, pc + pd}' "/proc/$p/smaps_rollup" 2>/dev/null || continue
  awk '/^RssAnon:/ {print $2}' "/proc/$p/status"
done >"$WORK/memory"
sleep $((IDLE - IDLE / 2))
counts >"$WORK/counts1.json"
t1=$(date +%s.%N)
cpu1=$(cpu_seconds "$SIM_PID")
window=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')

echo
echo "Idle load over ${window%.*} s, per agent per hour (token lifetime $LIFETIME s):"
jq -rn --slurpfile a "$WORK/counts0.json" --slurpfile b "$WORK/counts1.json" --arg n "$N" --arg w "$window" '$a[0] as $a | $b[0] as $b |
  def rate(x): (x / ($n | tonumber) / ($w | tonumber) * 3600);
  def diff(k): (($b.requests[k] // 0) - ($a.requests[k] // 0));
  def sum(p): ([$b.requests | to_entries[] | select(.key | test(p)) | .value] | add // 0) -
              ([$a.requests | to_entries[] | select(.key | test(p)) | .value] | add // 0);
  ["token (POST /api/oauth2)", rate(diff("POST /api/oauth2"))],
  ["instance (GET /api/session/instance)", rate(diff("GET /api/session/instance"))],
  ["audit (create and append)", rate(sum("^POST /api/audit_entries"))],
  ["stats (router frames)", rate(($b.router_frames.stats // 0) - ($a.router_frames.stats // 0))],
  ["router pings", rate($b.router_pings - $a.router_pings)],
  ["every HTTP request", rate(([$b.requests[]] | add) - ([$a.requests[]] | add))]
  | "  \(.[0] | . + " " * (40 - length)) \(.[1] * 10 | round / 10)"'
echo "  by endpoint:"
jq -rn --slurpfile a "$WORK/counts0.json" --slurpfile b "$WORK/counts1.json" --arg n "$N" --arg w "$window" '$a[0] as $a | $b[0] as $b |
  $b.requests | to_entries[] | select(.value - ($a.requests[.key] // 0) > 0)
  | "    \(.key | . + " " * (44 - length)) \((.value - ($a.requests[.key] // 0)) / ($n | tonumber) / ($w | tonumber) * 3600 * 10 | round / 10)"'

echo
echo "Memory per agent (KiB, $(wc -l <"$WORK/memory") agents, in the middle of the idle window):"
python3 - "$WORK/memory" <<'EOF'
import statistics, sys
rows = [list(map(int, line.split())) for line in open(sys.argv[1]) if len(line.split()) == 3]
print("  %-10s %8s %8s %8s %8s" % ("", "mean", "median", "min", "max"))
for name, column in (("RSS", 0), ("private", 1), ("RssAnon", 2)):
    v = [r[column] for r in rows]
    print("  %-10s %8d %8d %8d %8d" % (name, statistics.mean(v), statistics.median(v), min(v), max(v)))
EOF
echo "Simulator CPU while idle: $(awk -v a="$cpu0" -v b="$cpu1" -v w="$window" 'BEGIN {printf "%.1f", (b - a) / w * 100}') % of one core"

# Connects per second from the simulator's counters, from Unix second $1 on: prints the series
# (seconds from the event: accepted/refused, seconds without any left out), the peak, and the
# time until 95 % of N were accepted. $2: the second from which the 95 % are counted.
report_connects() {
  counts >"$WORK/counts.json"
  jq -rn --slurpfile c "$WORK/counts.json" --arg from "$1" --arg back "$2" --arg n "$N" '
    $c[0] as $c | ($from | tonumber) as $f | ($back | tonumber) as $k | ($n | tonumber) as $n |
    [$c.connects[] | select(.[0] >= $f)] as $s |
    "  connects/s (second: accepted/refused): " +
      ([$s[] | "\(.[0] - $f):\(.[1])/\(.[2])"] | join(" ")),
    "  peak: \([$s[] | .[1]] | max // 0) accepted in one second" +
      " (\([$s[] | .[1] + .[2]] | max // 0) handshakes with refusals)",
    (reduce ($s[] | select(.[0] >= $k)) as $x ({sum: 0, at: null};
       .sum += $x[1] | if .at == null and .sum >= 0.95 * $n then .at = $x[0] else . end)
     | "  95 % connected again \(if .at == null then "never (within the wait)" else "after \(.at - $k + 1) s" end)"),
    "  refused during the outage: \([$s[] | .[2]] | add // 0)"'
}

# --- a router restart ---
echo
echo "Router restart: every connection dropped at once"
cpu0=$(cpu_seconds "$SIM_PID")
restart=$(date +%s)
sim_control POST router/drop_all >/dev/null
sleep 3
await_open "$N" "$RECOVER" || echo "  (only $(router_open) of $N back after ${RECOVER} s)"
sleep 2
report_connects "$restart" "$restart" | grep -v "refused during"
echo "  simulator CPU: $(awk -v a="$cpu0" -v b="$(cpu_seconds "$SIM_PID")" -v w=$(($(date +%s) - restart)) 'BEGIN {printf "%.1f", (b - a) / w * 100}') % of one core over $(($(date +%s) - restart)) s"

# --- an outage ---
echo
echo "Outage: every connection dropped and the router refusing for $OUTAGE s"
cpu0=$(cpu_seconds "$SIM_PID")
outage=$(date +%s)
sim_control POST router/refuse --data-binary "{\"seconds\":$OUTAGE}" >/dev/null
sim_control POST router/drop_all >/dev/null
sleep "$OUTAGE"
await_open "$N" "$RECOVER" || echo "  (only $(router_open) of $N back ${RECOVER} s after the outage)"
sleep 2
report_connects "$outage" $((outage + OUTAGE))
echo "  (seconds counted from the start of the outage; the 95 % from its end, at second $OUTAGE)"
echo "  simulator CPU: $(awk -v a="$cpu0" -v b="$(cpu_seconds "$SIM_PID")" -v w=$(($(date +%s) - outage)) 'BEGIN {printf "%.1f", (b - a) / w * 100}') % of one core over $(($(date +%s) - outage)) s"

# --- token renewals ---
echo
echo "Tokens issued, by 30 s from the first agent's start (the first $N are the start-up's):"
counts | jq -r --arg s "$started" '
  ($s | tonumber | floor) as $f |
  [.token_issues[] | ((. - $f) / 30 | floor) * 30] | group_by(.) |
  map("  \(.[0])-\(.[0] + 29) s: \(length)") | .[]'
echo "Simulator CPU over the whole run: $(awk -v a="$sim_cpu0" -v b="$(cpu_seconds "$SIM_PID")" 'BEGIN {printf "%.0f", b - a}') s"

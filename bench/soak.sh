#!/usr/bin/env bash
# Memory of a busy agent over time: runs the agent against the simulator for WDL_SOAK_SECONDS
# (default 600) while the simulator pushes router messages at WDL_SOAK_RATE a second (default 4).
# The messages have no handler, so each is acknowledged and logged, and the log's text flows into
# its audit entry. Every WDL_SOAK_SAMPLE seconds (default 30) it samples RSS and private memory
# (RssAnon). It reports the table, the growth of both between the first and the last sample of the
# second half (goal: none, within 64 KiB) and whether every message was acknowledged.
# Further load for a figure of the whole agent: --runlists runs a one-Scrivlet runlist through the
# local interface every WDL_SOAK_RUNLIST_EVERY seconds (default 300; checks that each ran and names
# the answer of one that did not), --monitoring switches monitoring on at level "all".
# The pace fits the agent's audit budget of one request per 50 s: a local run takes two (its
# entry's create and its text's append) and the busy log wants one whenever it can. A runlist a
# minute asks for more than the budget: the creates, which go first, then take most of the slots,
# the log's text waits minutes for its turn, and memory grows with that backlog.
# Usage: bench/soak.sh <build dir> [--runlists] [--monitoring]
set -euo pipefail
USAGE="usage: bench/soak.sh <build dir> [--runlists] [--monitoring]"
BUILD=${1:?$USAGE}
shift
RUNLISTS=0
MONITORING=0
for arg in "$@"; do
  case $arg in
    --runlists) RUNLISTS=1 ;;
    --monitoring) MONITORING=1 ;;
    *) echo "$USAGE" >&2; exit 2 ;;
  esac
done
SECONDS_TOTAL=${WDL_SOAK_SECONDS:-600}
RATE=${WDL_SOAK_RATE:-4}
SAMPLE=${WDL_SOAK_SAMPLE:-30}
RUNLIST_EVERY=${WDL_SOAK_RUNLIST_EVERY:-300}
source "$(dirname "$0")/agent_sim.sh"
start_sim
if [ $((RUNLISTS + MONITORING)) -gt 0 ]; then
  # Operational already, with the PowerShell stand-in for the runlists' scripts.
  echo '{"client_id":"demo-instance-client","state":1}' >"$WORK/state.json"
  PATH="$ROOT/tests/fixtures/bin:/usr/bin:/bin" start_agent -boot "$WORK/state.json"
  secret_file=$WORK/ProgramData/Pallix/Wendrel/secret
  for _ in $(seq 300); do [ -s "$secret_file" ] && break; sleep 0.1; done
  [ -s "$secret_file" ] ||
    { echo "soak: the agent wrote no secret file" >&2; tail "$WORK/agent.out" >&2; exit 1; }
  LOCAL_PORT=$(sed -n 's/^PX_WDL_PORT=//p' "$secret_file")
  LOCAL_SECRET=$(sed -n 's/^PX_WDL_SECRET=//p' "$secret_file")
else
  start_agent
fi
# The local interface: local_call METHOD TARGET [curl arguments].
local_call() {
  local method=$1 target=$2
  shift 2
  curl -sS -X "$method" -H "X-WDL-Secret: $LOCAL_SECRET" "http://127.0.0.1:$LOCAL_PORT$target" "$@"
}
if [ "$MONITORING" = 1 ]; then
  [ "$(local_call PUT "/wdl/metrova/control?enable_monitoring=all" -o /dev/null -w '%{http_code}')" = 200 ] ||
    { echo "soak: enabling monitoring failed" >&2; exit 1; }
fi

# One unique message per push; its type and path have no handler. Only messages the simulator
# could send count (none while the agent reconnects).
push_messages() {
  local n=0 pause
  pause=$(awk -v r="$RATE" 'BEGIN {printf "%.4f", 1 / r}')
  while :; do
    local body="{\"uuid\":\"soak-$((n + 1))\",\"from\":\"rs-soak\",\"version\":24,"
    body+="\"type\":\"Request\",\"path\":\"/soak/no_handler\",\"data\":{\"n\":$((n + 1))}}"
    if sim_control POST router/push -f -o /dev/null --data-binary "$body"; then
      n=$((n + 1))
      # Renamed into place, so a reader never sees the file empty.
      echo "$n" >"$WORK/pushed.new" && mv "$WORK/pushed.new" "$WORK/pushed"
    fi
    sleep "$pause"
  done
}
# A runlist every RUNLIST_EVERY seconds, one at a time; each run's answer ends with the script's
# output.
run_runlists() {
  local bundle='{"scrivlet":{"json_class":"Pallix::ExecutableBundle","data":[[{"json_class":'
  bundle+='"Pallix::ScrivletInstantiation","data":["soak","echo soak run output\n",{},[],"",2001,'
  bundle+='true,null,{},"3"]}],null,0,null,[],[],null,{"json_class":"Pallix::RunlistPolicy",'
  bundle+='"data":["local","",0]},null]}}'
  sim_control POST local_bundles -f -o /dev/null --data-binary "$bundle" ||
    { echo "soak: setting the runlist failed" >&2; return 1; }
  local n=0 ok=0 next
  next=$(date +%s)
  while :; do
    n=$((n + 1))
    local_call POST "/wdl/run/scrivlet?scrivlet=soak" -o "$WORK/run.out" || true
    if grep -q "soak run output" "$WORK/run.out"; then
      ok=$((ok + 1))
    else
      echo "soak: runlist $n did not run: $(tail -1 "$WORK/run.out")" >&2
    fi
    echo "$n $ok" >"$WORK/runs.new" && mv "$WORK/runs.new" "$WORK/runs"
    next=$((next + RUNLIST_EVERY))
    while [ "$(date +%s)" -lt "$next" ]; do sleep 1; done
  done
}
echo 0 >"$WORK/pushed"
echo "0 0" >"$WORK/runs"
push_messages &
PUSHER_PID=$!
RUNNER_PID=
if [ "$RUNLISTS" = 1 ]; then
  run_runlists &
  RUNNER_PID=$!
fi
stop_load() {
  kill "$PUSHER_PID" $RUNNER_PID 2>/dev/null || true
  wait "$PUSHER_PID" $RUNNER_PID 2>/dev/null || true
}
trap 'stop_load; stop_agent_and_sim' EXIT

load="$RATE router messages/s"
[ "$RUNLISTS" = 1 ] && load+=", a runlist every ${RUNLIST_EVERY}s"
[ "$MONITORING" = 1 ] && load+=", monitoring at all"
echo "soak: ${SECONDS_TOTAL}s, $load, a sample every ${SAMPLE}s (agent pid $AGENT_PID)"
printf '%8s %9s %9s %10s\n' seconds messages "RSS KiB" "RssAnon KiB"
: >"$WORK/samples"
start=$(date +%s)
elapsed=0
while :; do
  read -r rss anon < <(agent_memory)
  printf '%8d %9d %9d %10d\n' "$elapsed" "$(cat "$WORK/pushed")" "$rss" "$anon" | tee -a "$WORK/samples"
  [ "$elapsed" -ge "$SECONDS_TOTAL" ] && break
  next=$((elapsed + SAMPLE))
  [ "$next" -gt "$SECONDS_TOTAL" ] && next=$SECONDS_TOTAL
  while [ $(($(date +%s) - start)) -lt "$next" ]; do sleep 1; done
  elapsed=$next
  kill -0 "$AGENT_PID" 2>/dev/null || { echo "soak: the agent has ended" >&2; tail "$WORK/agent.out" >&2; exit 1; }
done
stop_load

# The second half: from the first sample at or after half the time to the last one.
awk -v half=$((SECONDS_TOTAL / 2)) '
  $1 >= half && !seen { r0 = $3; a0 = $4; seen = 1 }
  { r1 = $3; a1 = $4; anon = $4 }
  END {
    printf "second half: RSS %+d KiB, RssAnon %+d KiB (goal: within 64 KiB); RssAnon at the end %d KiB (goal: below 4096)\n",
      r1 - r0, a1 - a0, anon
  }' "$WORK/samples"

# Every pushed message must have been acknowledged: wait a little for the last ones.
pushed=$(cat "$WORK/pushed")
acked=0
for _ in $(seq 50); do
  acked=$(sim_control GET router | grep -o '"acks":\[[^]]*\]' | grep -o '"soak-[0-9]*"' | sort -u | wc -l)
  [ "$acked" -ge "$pushed" ] && break
  sleep 0.2
done
echo "messages pushed: $pushed, acknowledged: $acked"
[ "$acked" -ge "$pushed" ] || { echo "soak: $((pushed - acked)) messages were not acknowledged" >&2; exit 1; }
if [ "$RUNLISTS" = 1 ]; then
  read -r runs ran <"$WORK/runs"
  echo "runlists started: $runs, ran to the end: $ran"
  # The last one may still be running when the time is up.
  [ "$ran" -ge $((runs - 1)) ] || { echo "soak: $((runs - 1 - ran)) runlists did not run" >&2; exit 1; }
fi

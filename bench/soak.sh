#!/usr/bin/env bash
# Memory of a busy agent over time: runs the agent against the simulator for WDL_SOAK_SECONDS
# (default 600) while the simulator pushes router messages at WDL_SOAK_RATE a second (default 4).
# The messages have no handler, so each is acknowledged and logged, and the log's text flows into
# its audit entry. Every WDL_SOAK_SAMPLE seconds (default 30) it samples RSS and private memory
# (RssAnon). It reports the table, the growth of both between the first and the last sample of the
# second half (goal: none, within 64 KiB) and whether every message was acknowledged.
# Usage: bench/soak.sh <build dir>
set -euo pipefail
BUILD=${1:?usage: bench/soak.sh <build dir>}
SECONDS_TOTAL=${WDL_SOAK_SECONDS:-600}
RATE=${WDL_SOAK_RATE:-4}
SAMPLE=${WDL_SOAK_SAMPLE:-30}
source "$(dirname "$0")/agent_sim.sh"
start_sim
start_agent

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
      echo "$n" >"$WORK/pushed"
    fi
    sleep "$pause"
  done
}
echo 0 >"$WORK/pushed"
push_messages &
PUSHER_PID=$!
trap 'kill "$PUSHER_PID" 2>/dev/null || true; stop_agent_and_sim' EXIT

echo "soak: ${SECONDS_TOTAL}s, $RATE router messages/s, a sample every ${SAMPLE}s (agent pid $AGENT_PID)"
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
kill "$PUSHER_PID" 2>/dev/null || true
wait "$PUSHER_PID" 2>/dev/null || true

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

#!/usr/bin/env bash
# Wake-ups of an idle, connected agent: runs the agent against the simulator, waits until the
# router connection is open, then counts each thread's context switches (voluntary and
# nonvoluntary, from /proc/PID/task/*/status) over WDL_IDLE_SECONDS (default 60) and reports
# wake-ups per second per thread (both kinds; the preempted column is the nonvoluntary part),
# their total (goal: below 0.2), RSS and RssAnon.
# Usage: bench/idle_wakeups.sh <build dir>
set -euo pipefail
BUILD=${1:?usage: bench/idle_wakeups.sh <build dir>}
WINDOW=${WDL_IDLE_SECONDS:-60}
source "$(dirname "$0")/agent_sim.sh"
start_sim
start_agent
# A few seconds for start-up to settle (the first audit uploads, the declaration).
sleep 5

# "tid name voluntary nonvoluntary", one line per thread. A voluntary switch is a sleep that
# ended (a wake-up); a nonvoluntary one is a preemption, which a busy machine adds.
sample() {
  for t in /proc/"$AGENT_PID"/task/*; do
    local tid=${t##*/}
    local name sw
    name=$(cat "$t/comm" 2>/dev/null) || continue
    sw=$(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
      END {print v, n}' "$t/status" 2>/dev/null) || continue
    echo "$tid $name $sw"
  done
}
sample >"$WORK/before"
sleep "$WINDOW"
sample >"$WORK/after"

echo "idle agent, connected, ${WINDOW}s window (pid $AGENT_PID)"
printf '%-8s %-16s %10s %12s %12s\n' tid thread switches wakeups/s preempted
join "$WORK/before" "$WORK/after" | awk -v w="$WINDOW" '
  { v = $6 - $3; n = $7 - $4; d = v + n; total += d; pre += n
    printf "%-8s %-16s %10d %12.3f %12d\n", $1, $2, d, d / w, n }
  END { printf "%-25s %10d %12.3f %12d\n", "total", total, total / w, pre }'
grep -E '^(VmRSS|RssAnon)' /proc/"$AGENT_PID"/status

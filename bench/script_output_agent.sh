#!/usr/bin/env bash
# Script output through the agent: the real agent runs a boot runlist of one script against the
# simulator (under the PowerShell stand-in of tests/fixtures/bin), and the script's own wall time
# there is put beside the same script run alone into a pipe. Two scripts: 20,000 short lines, and
# 64 MiB in lines of 64 bytes. The runlist's audit entry takes at most 500 writes between two
# uploads and, after the first few, one upload per 50 s, so output that outruns it waits: the
# script itself, once the pipe is full, and the runlist, which ends only when all output has been
# read. The figures show how much (expect minutes). Also the start-up time to "Entering main loop"
# with an empty boot runlist (WDL_STARTUP_RUNS runs, default 5). WDL_STARTUP_ONLY=1 measures only
# the start-up.
# Usage: bench/script_output_agent.sh <build dir>
set -euo pipefail
BUILD=${1:?usage: bench/script_output_agent.sh <build dir>}
STARTUP_RUNS=${WDL_STARTUP_RUNS:-5}
source "$(dirname "$0")/agent_sim.sh"
export PATH="$ROOT/tests/fixtures/bin:$PATH"
start_sim

now_ns() { date +%s%N; }

# The text as a JSON string.
json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\t'/\\t}
  s=${s//$'\n'/\\n}
  printf '"%s"' "$s"
}

# A boot runlist of the given scripts: set_boot_runlist [NAME TEXT]...
set_boot_runlist() {
  local executables="" sep=""
  while [ $# -gt 0 ]; do
    executables+="$sep{\"json_class\":\"Pallix::ScrivletInstantiation\",\"data\":[$(json_string "$1"),"
    executables+="$(json_string "$2"),{},[],\"\",0,true,{},{},\"1\"]}"
    sep=","
    shift 2
  done
  local bundle="{\"json_class\":\"Pallix::ExecutableBundle\",\"data\":[[$executables],null,0,null,"
  bundle+="[],[],null,{\"json_class\":\"Pallix::RunlistPolicy\",\"data\":[\"\",\"boot\",0]},null]}"
  sim_control POST bundles -f -o /dev/null --data-binary "{\"boot\":$bundle}"
}

# Waits until the agent's output holds the text; fails after 30 minutes or when the agent ends.
await_agent_output() {
  local deadline=$((SECONDS + 1800))
  until grep -sqF "$1" "$WORK/agent.out"; do
    kill -0 "$AGENT_PID" 2>/dev/null || { echo "the agent ended:" >&2; tail -20 "$WORK/agent.out" >&2; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "no \"$1\" from the agent" >&2; exit 1; }
    sleep 0.01
  done
}

# Each run boots afresh: a new state file, so the boot runlist runs again, and a new output file,
# so no line of the run before is taken for this one's.
boot_agent() {
  rm -f "$WORK/state.json" "$WORK/agent.out"
  launch_agent -boot "$WORK/state.json"
}

end_agent() {
  kill -KILL "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
  AGENT_PID=
}

# The script text: its body between two time stamps written to TIMES (start and end, in ns).
timed_script() {
  printf 's=$(date +%%s%%N)\n%s\ne=$(date +%%s%%N)\necho "$s $e" >%s\n' "$1" "$WORK/times"
}

# Seconds between the two stamps of the last run.
script_seconds() { awk '{printf "%.3f", ($2 - $1) / 1e9}' "$WORK/times"; }

LINES_BODY='i=0
while [ $i -lt 20000 ]; do echo "line $i"; i=$((i + 1)); done'
MIB_BODY='yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde | head -c 67108864'

outputs=(lines mib)
[ "${WDL_STARTUP_ONLY:-0}" = 1 ] && outputs=()
if [ ${#outputs[@]} -gt 0 ]; then
  echo "script output under the agent (boot runlist, one script) beside the script alone"
  echo "(script s: its own wall time; runlist s: from its runlist's start to \"Entering main loop\")"
  printf '%-20s %14s %20s %22s %8s\n' script "alone: script s" "agent: script s" "agent: runlist s" factor
fi
for name in "${outputs[@]}"; do
  if [ "$name" = lines ]; then body=$LINES_BODY; label="20,000 short lines"; else body=$MIB_BODY; label="64 MiB"; fi
  script=$(timed_script "$body")
  printf '%s\n' "$script" >"$WORK/alone.sh"
  /bin/sh "$WORK/alone.sh" | cat >/dev/null
  alone=$(script_seconds)

  set_boot_runlist "$name" "$script"
  rm -f "$WORK/times"
  boot_agent
  await_agent_output "Starting runlist"
  started=$(now_ns)
  await_agent_output "Entering main loop"
  runlist=$(awk -v a="$started" -v b="$(now_ns)" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  end_agent
  [ -s "$WORK/times" ] || { echo "the script did not run under the agent" >&2; tail -20 "$WORK/agent.out" >&2; exit 1; }
  under=$(script_seconds)
  printf '%-20s %14s %20s %22s %7.0fx\n' "$label" "$alone" "$under" "$runlist" \
    "$(awk -v a="$alone" -v r="$runlist" 'BEGIN {print (a > 0 ? r / a : 0)}')"
done

# Start-up: from the launch to "Entering main loop", with an empty boot runlist.
set_boot_runlist
times=()
for _ in $(seq "$STARTUP_RUNS"); do
  t0=$(now_ns)
  boot_agent
  await_agent_output "Entering main loop"
  times+=("$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN {printf "%.3f", (b - a) / 1e9}')")
  end_agent
done
printf '%s\n' "${times[@]}" | sort -n | awk '
  { t[NR] = $1 }
  END { printf "start-up to \"Entering main loop\", empty boot runlist, %d runs: min %.3f s, median %.3f s, max %.3f s\n",
        NR, t[1], t[int((NR + 1) / 2)], t[NR] }'

#!/usr/bin/env bash
# What failed local runs leave behind in a running agent: its thread count and RssAnon (from
# /proc/PID/status) before and after WDL_FAILED_RUNS (default 6) local runs that fail after their
# audit entry has been created (the simulator has no local bundle, so each asks for one and gets
# 404). Each run's entry must be closed and sent in full; threads should return to their count and
# RssAnon stay within some 64 KiB.
# Usage: bench/failed_local_runs.sh <build dir>
set -euo pipefail
BUILD=${1:?usage: bench/failed_local_runs.sh <build dir>}
RUNS=${WDL_FAILED_RUNS:-6}
source "$(dirname "$0")/agent_sim.sh"
start_sim
start_agent
SECRET_FILE=$WORK/ProgramData/Pallix/Wendrel/secret
for _ in $(seq 100); do [ -s "$SECRET_FILE" ] && break; sleep 0.1; done
PORT=$(sed -n 's/^PX_WDL_PORT=//p' "$SECRET_FILE")
SECRET=$(sed -n 's/^PX_WDL_SECRET=//p' "$SECRET_FILE")
sleep 5  # start-up's own audit uploads settle
# A request refused at once, before any audit entry: the local server keeps a handler thread for
# the next request, which is no part of what the runs leave.
curl -s -o /dev/null -X POST -H "X-WDL-Secret: $SECRET" "http://127.0.0.1:$PORT/wdl/run/recipe?thread=x"
sleep 1

sample() {
  local threads rss
  threads=$(ls /proc/"$AGENT_PID"/task | wc -l)
  rss=$(awk '/^RssAnon/ {print $2}' /proc/"$AGENT_PID"/status)
  echo "$threads $rss"
}
names() { cat /proc/"$AGENT_PID"/task/*/comm | sort | uniq -c; }
names >"$WORK/names.before"
read -r threads_before rss_before < <(sample)
for i in $(seq "$RUNS"); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-WDL-Secret: $SECRET" \
    "http://127.0.0.1:$PORT/wdl/run/recipe?recipe=missing$i")
  echo "run $i: HTTP $code"
done
sleep 2  # the entries' last appends
read -r threads_after rss_after < <(sample)
names >"$WORK/names.after"
diff "$WORK/names.before" "$WORK/names.after" | sed -n 's/^[<>]/threads &/p' || true
echo "threads: $threads_before before, $threads_after after $RUNS failed local runs"
echo "RssAnon: $rss_before kB before, $rss_after kB after ($((rss_after - rss_before)) kB)"

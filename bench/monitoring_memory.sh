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
MINUTES=${WDL_MON_MINUTES:-10}
source "$(dirname "$0")/agent_sim.sh"
start_sim

# Operational already: no boot runlist, only monitoring at work.
echo '{"client_id":"demo-instance-client","state":1}' >"$WORK/state.json"
PATH="$ROOT/tests/fixtures/bin:/usr/bin:/bin" start_agent -boot "$WORK/state.json" -norr

secret_file=$WORK/ProgramData/Pallix/Wendrel/secret
for _ in $(seq 300); do [ -s "$secret_file" ] && break; sleep 0.1; done
[ -s "$secret_file" ] ||
  { echo "monitoring_memory: the agent wrote no secret file" >&2; tail "$WORK/agent.out" >&2; exit 1; }
port=$(sed -n 's/^PX_WDL_PORT=//p' "$secret_file")
secret=$(sed -n 's/^PX_WDL_SECRET=//p' "$secret_file")
wdl() { curl -sS -o /dev/null -w '%{http_code}' -X "$1" -H "X-WDL-Secret: $secret" \
  "http://127.0.0.1:$port$2"; }

for n in 1 2 3; do
  cat >"$WORK/plugin$n.sh" <<EOF
#!/bin/sh
while true; do
  echo "PUTVAL \"\$COLLECTD_HOSTNAME/exec-bench$n/gauge-value\" interval=\$COLLECTD_INTERVAL N:$n"
  sleep 1
done
EOF
  chmod 755 "$WORK/plugin$n.sh"
  [ "$(wdl PUT "/wdl/metrova/exec/bench$n?executable=$WORK/plugin$n.sh")" = 204 ] ||
    { echo "monitoring_memory: adding plugin $n failed" >&2; exit 1; }
done
[ "$(wdl PUT "/wdl/metrova/control?enable_monitoring=all")" = 200 ] ||
  { echo "monitoring_memory: enabling monitoring failed" >&2; exit 1; }

echo "agent with monitoring at all and three plugins, ${MINUTES} min (pid $AGENT_PID)"
printf '%-7s %10s %10s %8s\n' minute VmRSS_kB RssAnon_kB uploads
first_rss=
first_anon=
for minute in $(seq 0 "$MINUTES"); do
  [ "$minute" -gt 0 ] && sleep 60
  kill -0 "$AGENT_PID" 2>/dev/null ||
    { echo "monitoring_memory: the agent ended" >&2; tail "$WORK/agent.out" >&2; exit 1; }
  read -r rss anon < <(agent_memory)
  uploads=$(sim_control GET "requests?prefix=/push/" |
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
  "$(grep -c 'returned invalid output\|has unexpectedly exited' "$WORK/agent.out" || true)"

#!/usr/bin/env bash
# The local listener under wrk: GET /wdl/proc, and GET /api/session/instance through the proxy to
# the platform simulator, beside nginx proxying the same upstream with the same connection count
# in the same run. Called by `./run bench` with the build directory; needs wrk and nginx.
#   WDL_BENCH_CONNECTIONS (16), WDL_BENCH_SECONDS (10), WDL_BENCH_ROUNDS (1): wrk's load
#   WDL_BENCH_CPUS, WDL_BENCH_CLIENT_CPUS (taskset lists): where the proxies and the load run
set -euo pipefail
BUILD=${1:?usage: bench/local_proxy_wrk.sh <build dir>}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/wendrel
SIM=$BUILD/tools/pallix-sim/pallix-sim
CONNS=${WDL_BENCH_CONNECTIONS:-16}
DURATION=${WDL_BENCH_SECONDS:-10}
ROUNDS=${WDL_BENCH_ROUNDS:-1}
IO_THREADS=2  # the listener's I/O threads (HttpServerOptions)
# Optional pinning, for fair figures on a shared machine: the listener and nginx on the same CPUs
# (they run in turns), wrk and the simulator on others.
PIN=${WDL_BENCH_CPUS:+taskset -c $WDL_BENCH_CPUS}
CLIENT_PIN=${WDL_BENCH_CLIENT_CPUS:+taskset -c $WDL_BENCH_CLIENT_CPUS}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "local_proxy_wrk: $tool is missing (Debian package $tool)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-wrk-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/nginx*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

$CLIENT_PIN "$SIM" --scenario "$ROOT/tools/pallix-sim/scenarios/demo.json" --ca-out "$work/ca.pem" \
  --ports-out "$work/ports.json" --quiet >/dev/null 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ports.json" ] && break; sleep 0.1; done
https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/ports.json")
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$work/ports.json")

SSL_CERT_FILE="$work/ca.pem" ProgramData="$work/ProgramData" TEMP="$work/Temp" \
  WDL_METADATA_ADDRESS="http://127.0.0.1:$http_port" \
  $PIN "$BIN" -client_id demo-instance-client -client_secret demo-secret-change-me -norr \
  -account 60073 -api_hostname "127.0.0.1:$https_port" >"$work/agent.out" 2>&1 &
pids+=($!)
secret_file=$work/ProgramData/Pallix/Wendrel/secret
for _ in $(seq 300); do [ -s "$secret_file" ] && break; sleep 0.1; done
[ -s "$secret_file" ] || { echo "local_proxy_wrk: the agent did not start" >&2; tail "$work/agent.out" >&2; exit 1; }
port=$(sed -n 's/^PX_WDL_PORT=//p' "$secret_file")
secret=$(sed -n 's/^PX_WDL_SECRET=//p' "$secret_file")

# nginx gets a token of its own and the same upstream, configured as an operator would for this
# job: HTTP/1.1 with kept connections to the upstream (at least as many as the benchmark's
# connections) and TLS sessions reused. Its certificate check of the upstream is off, where the
# agent's is on: any advantage is nginx's. Two of them: one worker, and as many workers as the
# listener has I/O threads (the fair match).
token=$(curl -s --cacert "$work/ca.pem" "https://127.0.0.1:$https_port/api/oauth2" \
  -H "X-API-VERSION: 1.5" \
  --data "grant_type=client_credentials&client_id=demo-instance-client&client_secret=demo-secret-change-me&p_x_version=24&wendrel_version=bench" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
write_nginx_conf() {  # name workers port
cat >"$work/$1.conf" <<CONF
daemon on;
pid $work/$1.pid;
error_log $work/$1.err;
worker_processes $2;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/$1-body;
  proxy_temp_path $work/$1-proxy;
  upstream platform { server 127.0.0.1:$https_port; keepalive $((CONNS > 32 ? CONNS : 32)); }
  server {
    listen 127.0.0.1:$3;
    location /api/ {
      proxy_pass https://platform;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host 127.0.0.1:$https_port;
      proxy_set_header Authorization "Bearer $token";
      proxy_set_header X-API-VERSION 1.5;
      proxy_set_header X-Account 60073;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_ssl_verify off;
      proxy_ssl_session_reuse on;
    }
  }
}
CONF
}
# A port that nothing listens on may still be bound by an outgoing connection: nginx tries a few.
next_port=$((port + 1))
start_nginx() {  # name workers; sets nginx_port
  local attempt
  for attempt in $(seq 20); do
    nginx_port=$next_port
    next_port=$((next_port + 1))
    write_nginx_conf "$1" "$2" "$nginx_port"
    $PIN "$NGINX" -c "$work/$1.conf" -p "$work" 2>"$work/$1.out" && { nginx_pids+=("$work/$1.pid"); return; }
  done
  echo "local_proxy_wrk: nginx did not start" >&2
  cat "$work/$1.out" >&2
  exit 1
}
# The master and workers of one nginx.
nginx_procs() {  # name
  local master
  master=$(cat "$work/$1.pid")
  echo "$master" $(pgrep -P "$master")
}
nginx_pids=()
start_nginx nginx1 1
nginx1_port=$nginx_port
start_nginx nginx2 "$IO_THREADS"
nginx2_port=$nginx_port

# wrk's figures: requests/s and the 99th percentile in milliseconds.
measure() {  # url [header]
  local url=$1
  shift
  local out
  out=$($CLIENT_PIN wrk -t 2 -c "$CONNS" -d "${DURATION}s" --latency "$@" "$url")
  if echo "$out" | grep -q "Non-2xx"; then echo "local_proxy_wrk: $(echo "$out" | grep Non-2xx) from $url" >&2; fi
  local rps p99
  rps=$(echo "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
  p99=$(echo "$out" | sed -n 's/^ *99% *\([0-9.]*[a-z]*\).*/\1/p')
  echo "$rps $(echo "$p99" | awk '/us$/ { print $0 / 1000; next } /ms$/ { print $0 + 0; next } /s$/ { print $0 * 1000 }')"
}
run() {  # name url [header]
  local name=$1
  shift
  read -r last_rps last_p99 < <(measure "$@")
  printf '%-28s %10s req/s   p99 %7.2f ms\n' "$name" "$last_rps" "$last_p99"
}
# The CPU time (user and system, in clock ticks) of processes so far.
cpu_ticks() {  # pid...
  local p u s t=0
  for p in "$@"; do
    read -r u s < <(awk '{ print $14, $15 }' "/proc/$p/stat" 2>/dev/null || echo 0 0)
    t=$((t + u + s))
  done
  echo "$t"
}
ticks_per_s=$(getconf CLK_TCK)
# run, with the CPU time of the proxy's processes per request, in microseconds.
run_cpu() {  # name "pid..." url [header]
  local name=$1 procs=$2
  shift 2
  local before
  # shellcheck disable=SC2086
  before=$(cpu_ticks $procs)
  read -r last_rps last_p99 < <(measure "$@")
  # shellcheck disable=SC2086
  last_cpu=$(awk -v t="$(($(cpu_ticks $procs) - before))" -v hz="$ticks_per_s" \
    -v n="$(awk -v r="$last_rps" -v d="$DURATION" 'BEGIN { print r * d }')" \
    'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')
  printf '%-28s %10s req/s   p99 %7.2f ms   CPU %5s us/request\n' "$name" "$last_rps" \
    "$last_p99" "$last_cpu"
}
$PIN "$BUILD/bench/local_proxy_server" "127.0.0.1:$https_port" "$work/ca.pem" "$token" >"$work/alone.txt" &
pids+=($!)
alone_pid=$!
for _ in $(seq 100); do grep -q ' ' "$work/alone.txt" 2>/dev/null && break; sleep 0.1; done
read -r alone_port alone_secret <"$work/alone.txt" ||
  { echo "local_proxy_wrk: the listener alone did not start" >&2; exit 1; }

echo "== local listener, $CONNS connections, ${DURATION}s each; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$PIN" ]; then
  echo "   the agent, the listener and nginx on CPUs $WDL_BENCH_CPUS;" \
    "wrk and the simulator on ${WDL_BENCH_CLIENT_CPUS:-any}"
fi
echo "-- the agent (every request logs a line into the metered log audit entry)"
run "wendrel GET /wdl/proc" "http://127.0.0.1:$port/wdl/proc" -H "X-WDL-Secret: $secret"
run "wendrel proxy /api/..." "http://127.0.0.1:$port/api/session/instance" -H "X-WDL-Secret: $secret"
echo "-- the listener alone (no log)"
run "listener GET /wdl/proc" "http://127.0.0.1:$alone_port/wdl/proc" -H "X-WDL-Secret: $alone_secret"
# Rounds of the proxies side by side, in turns, so a change of the machine's load hits all alike.
rows=$work/rounds.txt
for round in $(seq "$ROUNDS"); do
  echo "-- round $round of $ROUNDS (load $(cut -d' ' -f1 /proc/loadavg))"
  run_cpu "listener proxy /api/..." "$alone_pid" \
    "http://127.0.0.1:$alone_port/api/session/instance" -H "X-WDL-Secret: $alone_secret"
  listener="$last_rps $last_p99" cpus=$last_cpu
  run_cpu "nginx 1 worker" "$(nginx_procs nginx1)" "http://127.0.0.1:$nginx1_port/api/session/instance"
  nginx1="$last_rps $last_p99" cpus="$cpus $last_cpu"
  run_cpu "nginx $IO_THREADS workers" "$(nginx_procs nginx2)" \
    "http://127.0.0.1:$nginx2_port/api/session/instance"
  nginx2="$last_rps $last_p99" cpus="$cpus $last_cpu"
  run "upstream direct (https)" "https://127.0.0.1:$https_port/api/session/instance" \
    -H "Authorization: Bearer $token" -H "X-API-VERSION: 1.5" -H "X-Account: 60073"
  echo "$listener $nginx1 $nginx2 $last_rps $last_p99 $cpus" >>"$rows"
done
# Medians of the rounds; the added p99 is the proxy's p99 less that of the upstream called direct.
awk -v n="$ROUNDS" -v io="$IO_THREADS" '
  function median(col,   i, j, t, v) {
    for (i = 1; i <= n; i++) v[i] = row[i, col]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { for (c = 1; c <= NF; c++) row[NR, c] = $c }
  END {
    l = median(1); lp = median(2); a = median(3); ap = median(4); b = median(5); bp = median(6)
    d = median(7); dp = median(8); lc = median(9); ac = median(10); bc = median(11)
    printf "== medians of %d rounds            req/s    p99 ms   added p99 ms   CPU us/request\n", n
    printf "listener proxy                %9.0f %9.2f %9.2f %12.1f\n", l, lp, lp - dp, lc
    printf "nginx 1 worker                %9.0f %9.2f %9.2f %12.1f\n", a, ap, ap - dp, ac
    printf "nginx %d workers               %9.0f %9.2f %9.2f %12.1f\n", io, b, bp, bp - dp, bc
    printf "upstream direct               %9.0f %9.2f\n", d, dp
    printf "listener / nginx 1 worker: %.2f   listener / nginx %d workers: %.2f\n", l / a, io, l / b
    printf "CPU per request, listener / nginx %d workers: %.2f\n", io, (bc > 0 ? lc / bc : 0)
  }' "$rows"

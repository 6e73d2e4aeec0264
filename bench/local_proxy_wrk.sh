#!/usr/bin/env bash
# The local listener under wrk: GET /wdl/proc, and GET /api/session/instance through the proxy to
# the platform simulator, beside nginx proxying the same upstream with the same connection count
# in the same run. Called by `./run bench` with the build directory; needs wrk and nginx.
set -euo pipefail
BUILD=${1:?usage: bench/local_proxy_wrk.sh <build dir>}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/wendrel
SIM=$BUILD/tools/pallix-sim/pallix-sim
CONNS=${WDL_BENCH_CONNECTIONS:-16}
DURATION=${WDL_BENCH_SECONDS:-10}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "local_proxy_wrk: $tool is missing (Debian package $tool)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-wrk-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$SIM" --scenario "$ROOT/tools/pallix-sim/scenarios/demo.json" --ca-out "$work/ca.pem" \
  --ports-out "$work/ports.json" --quiet >/dev/null 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ports.json" ] && break; sleep 0.1; done
https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/ports.json")
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$work/ports.json")

SSL_CERT_FILE="$work/ca.pem" ProgramData="$work/ProgramData" TEMP="$work/Temp" \
  WDL_METADATA_ADDRESS="http://127.0.0.1:$http_port" \
  "$BIN" -client_id demo-instance-client -client_secret demo-secret-change-me -norr \
  -account 60073 -api_hostname "127.0.0.1:$https_port" >"$work/agent.out" 2>&1 &
pids+=($!)
secret_file=$work/ProgramData/Pallix/Wendrel/secret
for _ in $(seq 300); do [ -s "$secret_file" ] && break; sleep 0.1; done
[ -s "$secret_file" ] || { echo "local_proxy_wrk: the agent did not start" >&2; tail "$work/agent.out" >&2; exit 1; }
port=$(sed -n 's/^PX_WDL_PORT=//p' "$secret_file")
secret=$(sed -n 's/^PX_WDL_SECRET=//p' "$secret_file")

# nginx gets a token of its own and the same upstream, configured as an operator would for this
# job: two workers (the listener's two I/O threads), HTTP/1.1 with kept connections to the upstream
# (at least as many as the benchmark's connections) and TLS sessions reused. Its certificate check
# of the upstream is off, where the agent's is on: any advantage is nginx's.
token=$(curl -s --cacert "$work/ca.pem" "https://127.0.0.1:$https_port/api/oauth2" \
  -H "X-API-VERSION: 1.5" \
  --data "grant_type=client_credentials&client_id=demo-instance-client&client_secret=demo-secret-change-me&p_x_version=24&wendrel_version=bench" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
# A port that nothing listens on may still be bound by an outgoing connection: nginx tries a few.
nginx_port=$((port + 1))
write_nginx_conf() {
cat >"$work/nginx.conf" <<CONF
daemon on;
pid $work/nginx.pid;
error_log $work/nginx.err;
worker_processes 2;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  upstream platform { server 127.0.0.1:$https_port; keepalive $((CONNS > 32 ? CONNS : 32)); }
  server {
    listen 127.0.0.1:$nginx_port;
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
for attempt in $(seq 20); do
  write_nginx_conf
  "$NGINX" -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.out" && break
  [ "$attempt" -eq 20 ] &&
    { echo "local_proxy_wrk: nginx did not start" >&2; cat "$work/nginx.out" >&2; exit 1; }
  nginx_port=$((nginx_port + 1))
done

run() {  # name url [header]
  local name=$1 url=$2
  shift 2
  local out
  out=$(wrk -t 2 -c "$CONNS" -d "${DURATION}s" --latency "$@" "$url")
  local rps p99
  rps=$(echo "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
  p99=$(echo "$out" | sed -n 's/^ *99% *\([0-9.]*[a-z]*\).*/\1/p')
  printf '%-28s %10s req/s   p99 %s\n' "$name" "$rps" "$p99"
  last_rps=$rps
  if echo "$out" | grep -q "Non-2xx"; then echo "   ($(echo "$out" | grep Non-2xx))"; fi
}
"$BUILD/bench/local_proxy_server" "127.0.0.1:$https_port" "$work/ca.pem" "$token" >"$work/alone.txt" &
pids+=($!)
for _ in $(seq 100); do grep -q ' ' "$work/alone.txt" 2>/dev/null && break; sleep 0.1; done
read -r alone_port alone_secret <"$work/alone.txt" ||
  { echo "local_proxy_wrk: the listener alone did not start" >&2; exit 1; }

echo "== local listener, $CONNS connections, ${DURATION}s each"
echo "-- the agent (every request logs a line into the metered log audit entry)"
run "wendrel GET /wdl/proc" "http://127.0.0.1:$port/wdl/proc" -H "X-WDL-Secret: $secret"
run "wendrel proxy /api/..." "http://127.0.0.1:$port/api/session/instance" -H "X-WDL-Secret: $secret"
echo "-- the listener alone (no log)"
run "listener GET /wdl/proc" "http://127.0.0.1:$alone_port/wdl/proc" -H "X-WDL-Secret: $alone_secret"
run "listener proxy /api/..." "http://127.0.0.1:$alone_port/api/session/instance" \
  -H "X-WDL-Secret: $alone_secret"
listener_rps=$last_rps
run "nginx proxy /api/..." "http://127.0.0.1:$nginx_port/api/session/instance"
awk -v a="$listener_rps" -v b="$last_rps" 'BEGIN { if (b > 0) printf "listener / nginx: %.2f\n", a / b }'
run "upstream direct (https)" "https://127.0.0.1:$https_port/api/session/instance" \
  -H "Authorization: Bearer $token" -H "X-API-VERSION: 1.5" -H "X-Account: 60073"

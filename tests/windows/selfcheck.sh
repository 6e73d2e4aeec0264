#!/usr/bin/env bash
# wendrel.exe -selfcheck under Wine against the simulator: the token over HTTPS (curl with
# Schannel), the instance found and declared, the router WebSocket opened over wss:// (Schannel
# under Beast), each trusting the simulator's CA through SSL_CERT_FILE; then the same through a
# proxy that demands Basic credentials, and a router whose certificate comes from an unknown CA.
# The host is named "localhost": curl's Schannel backend matches DNS names only, not addresses.
#   selfcheck.sh <pallix-sim> <scenario> <wendrel.exe> <wine>
set -euo pipefail
sim=$1 scenario=$2 exe=$3 wine=$4
[ -n "$sim" ] || { echo "selfcheck: no simulator named (WDL_HOST_SIM; ./run test-windows sets it)"; exit 1; }
for f in "$sim" "$exe" "$wine"; do
  [ -x "$f" ] || { echo "selfcheck: $f is missing (the simulator comes from ./run build)"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The simulator, started again until Wine accepts its certificates.
source "$(dirname "$0")/wine_sim.sh"
start_wine_sim

# Wine maps the host's root to drive Z:.
ca_windows="Z:$(printf '%s' "$work/ca.pem" | tr / '\\')"
selfcheck() {
  status=0
  SSL_CERT_FILE=$ca_windows timeout 300 "$wine" "$exe" -selfcheck \
    -client_id demo-instance-client -client_secret demo-secret-change-me -account 60073 \
    -api_hostname "localhost:$https_port" "$@" >"$work/agent.out" 2>&1 || status=$?
  router=$(curl -s "http://127.0.0.1:$http_port/_sim/router" || true)
}
fail() {
  echo "selfcheck: $*"
  echo "--- agent output"; cat "$work/agent.out"
  echo "--- router connections"; echo "$router"
  exit 1
}

selfcheck
[ "$status" -eq 0 ] || fail "wendrel.exe -selfcheck ended with status $status"
for line in "WDL running in self-check mode: talk to PX then exit" \
            "Opening Websocket to wss://localhost:$https_port/router/connect" \
            "Self-check succeeded"; do
  grep -qF "$line" "$work/agent.out" || fail "no line \"$line\""
done
grep -q '"scheme":"https"' <<<"$router" || fail "the simulator saw no router connection over TLS"
cat "$work/agent.out"

# The same through a tinyproxy that demands Basic credentials: curl's requests and the router
# connection each go through a CONNECT tunnel.
command -v tinyproxy >/dev/null || { echo "selfcheck: tinyproxy is missing (./run setup)"; exit 1; }
proxy_port=
for _ in $(seq 10); do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\nBasicAuth wdl s3cret\n' \
    "$port" >"$work/tinyproxy.conf"
  tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 300); do
    kill -0 "$proxy_pid" 2>/dev/null || break
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then proxy_port=$port; break; fi
    sleep 0.1
  done
  [ -n "$proxy_port" ] && break
  kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true  # port taken
done
[ -n "$proxy_port" ] || { echo "selfcheck: tinyproxy did not start"; cat "$work/tinyproxy.log"; exit 1; }
pids+=("$proxy_pid")
selfcheck -http_proxy "http://wdl:s3cret@127.0.0.1:$proxy_port"
[ "$status" -eq 0 ] || fail "through the proxy wendrel.exe -selfcheck ended with status $status"
grep -qF "Self-check succeeded" "$work/agent.out" || fail "no line \"Self-check succeeded\" through the proxy"
tunnels=$(grep -c "CONNECT localhost:$https_port" "$work/tinyproxy.log" || true)
[ "$tunnels" -ge 2 ] || fail "the proxy saw $tunnels tunnels, not one for the API and one for the router"
echo "--- through the proxy: $tunnels tunnels"

# A router whose certificate comes from a CA that is neither in the store nor in SSL_CERT_FILE is
# refused.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/other.key" -out "$work/other.pem" 2>/dev/null
openssl s_server -www -accept 127.0.0.1:0 -cert "$work/other.pem" -key "$work/other.key" \
  >"$work/other.out" 2>&1 </dev/null &
pids+=("$!")
other_port=
for _ in $(seq 300); do
  other_port=$(sed -n -E 's/^ACCEPT 127\.0\.0\.1:([0-9]+)$/\1/p' "$work/other.out")
  [ -n "$other_port" ] && break
  sleep 0.1
done
[ -n "$other_port" ] || { echo "selfcheck: openssl s_server did not start"; cat "$work/other.out"; exit 1; }
curl -sf -X POST -d "{\"mode\":\"normal\",\"router_url\":\"wss://localhost:$other_port/router\"}" \
  "http://127.0.0.1:$http_port/_sim/oauth" >/dev/null
selfcheck
[ "$status" -eq 1 ] || fail "with an untrusted router certificate the self-check ended with $status"
for line in "WS connect: tls: certificate signed by unknown authority" \
            "Self-check failed: Websocket self-test failed: Websocket connection not open"; do
  grep -qF "$line" "$work/agent.out" || fail "no line \"$line\""
done
echo "--- untrusted router certificate refused"

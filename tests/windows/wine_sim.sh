# The simulator for wendrel.exe under Wine, sourced by the scripts beside it. They set $sim,
# $scenario and $work and keep the pids to end in $pids; start_wine_sim leaves the simulator's
# ports in $https_port and $http_port and its CA in $work/ca.pem.

# Wine's certificate check (crypt32) takes an ECDSA signature whose r or s is below 2^248, shorter
# than the curve's 32 bytes (about one signature in 128), as invalid; Windows does not. The simulator makes
# new certificates at every start, so it is started again until neither its CA's nor its
# server's signature has such a value.
short_signature() {
  local offset
  offset=$(openssl asn1parse -in "$1" | tail -1 | sed -E 's/^ *([0-9]+):.*/\1/')
  openssl asn1parse -in "$1" -strparse "$offset" |
    awk -F: '/prim: INTEGER/ { if (length($NF) < 64) short = 1 } END { exit !short }'
}
start_sim() {
  rm -f "$work/ports"
  "$sim" --scenario "$scenario" --ca-out "$work/ca.pem" --ports-out "$work/ports" --quiet \
    >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 300); do
    [ -s "$work/ports" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "simulator: it ended:"; cat "$work/sim.err"; exit 1; }
    sleep 0.1
  done
  [ -s "$work/ports" ] || { echo "simulator: it did not start in 30 s"; exit 1; }
  https_port=$(sed -E 's/.*"https_port":([0-9]+).*/\1/' "$work/ports")
  http_port=$(sed -E 's/.*"http_port":([0-9]+).*/\1/' "$work/ports")
  openssl s_client -connect "127.0.0.1:$https_port" -servername localhost </dev/null 2>/dev/null |
    sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/p' >"$work/server.pem"
}
start_wine_sim() {
  for attempt in $(seq 20); do
    start_sim
    [ -s "$work/server.pem" ] || { echo "simulator: no certificate from the simulator"; exit 1; }
    short_signature "$work/ca.pem" || short_signature "$work/server.pem" || return 0
    echo "[ NOTE ] the simulator's certificates have a short ECDSA value, which Wine refuses: new ones"
    kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
  done
  echo "simulator: no simulator certificates that Wine accepts"
  exit 1
}

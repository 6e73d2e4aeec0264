#!/usr/bin/env bash
# wendrel.exe as a Windows service under Wine's service manager, against the simulator: install
# (the client secret from the environment, never on a command line), start, connected to the
# router; stop, the log entry's last lines on the platform; uninstall. Its own Wine prefix, so no
# other test sees the service. (A self-upgrade as a service is not run here: after the helper's
# StartService, Wine's manager keeps the service START_PENDING and starts no process.)
#   service.sh <pallix-sim> <scenario> <wendrel.exe> <wine> <shared prefix>
set -euo pipefail
sim=$1 scenario=$2 exe=$3 wine=$4 shared_prefix=$5
[ -n "$sim" ] || { echo "service: no simulator named (WDL_HOST_SIM; ./run test-windows sets it)"; exit 1; }
for f in "$sim" "$exe" "$wine"; do
  [ -x "$f" ] || { echo "service: $f is missing"; exit 1; }
done
command -v curl >/dev/null || { echo "service: curl is missing (Debian package curl)"; exit 1; }
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || { echo "service: wineserver is missing (Debian package wine64)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  [ -d "$work/prefix" ] && WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/wine_sim.sh"
start_wine_sim
win() { printf 'Z:%s' "$1" | tr / '\\'; }

export WINEPREFIX=$work/prefix
if [ -d "$shared_prefix/drive_c" ]; then
  cp -a "$shared_prefix" "$WINEPREFIX"
else
  "$wine" wineboot --init >/dev/null 2>&1
fi
# The service manager's processes get the system environment: the simulator's CA and metadata.
session='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
"$wine" reg add "$session" /v SSL_CERT_FILE /d "$(win "$work/ca.pem")" /f >/dev/null
"$wine" reg add "$session" /v WDL_METADATA_ADDRESS /d "http://127.0.0.1:$http_port" /f >/dev/null
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w

mkdir -p "$work/bin"
cp "$exe" "$work/bin/wendrel.exe"
live="$work/bin/wendrel.exe"
printf '{"client_id":"demo-instance-client","state":1}\n' >"$work/state.json"
log="$work/agent.log"

fail() {
  echo "service: $*"
  echo "--- agent log"; cat "$log" 2>/dev/null || true
  echo "--- sc query"; "$wine" sc query Wendrel 2>&1 || true
  exit 1
}
state() { "$wine" sc query Wendrel 2>/dev/null | sed -n -E 's/^ *STATE *: *[0-9]+ +([A-Z_]+).*/\1/p'; }
await() {  # await <seconds> <what> <command...>
  local limit=$1 what=$2; shift 2
  for _ in $(seq $((limit * 2))); do "$@" && return 0; sleep 0.5; done
  fail "no $what within $limit s"
}
is_state() { [ "$(state)" = "$1" ]; }
log_count() { grep -c -F "$1" "$log" 2>/dev/null || true; }
has_lines() { [ "$(log_count "$1")" -ge "$2" ]; }
open_routers() {
  curl -s "http://127.0.0.1:$http_port/_sim/router" |
    python3 -c 'import json,sys; print(sum(1 for c in json.load(sys.stdin)["connections"] if c["open"]))'
}
routers_open() { [ "$(open_routers)" -ge "$1" ]; }

# --- install: the secret comes from the environment
client_secret=demo-secret-change-me "$wine" "$live" -install_service \
  -client_id demo-instance-client -account 60073 -api_hostname "localhost:$https_port" \
  -boot "$(win "$work/state.json")" -logfile "$(win "$log")" -norr >"$work/install.out" 2>&1 ||
  { cat "$work/install.out"; fail "-install_service failed"; }
grep -q "Service Wendrel installed" "$work/install.out" || fail "no install line: $(cat "$work/install.out")"
# Wine's sc has no "qc": the service's registry key shows its configuration.
key=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\Wendrel' 2>&1)
grep -q "Start.*0x2" <<<"$key" || fail "not started automatically: $key"
grep -q "ObjectName.*LocalSystem" <<<"$key" || fail "not LocalSystem: $key"
grep -q "ImagePath" <<<"$key" || fail "no image path: $key"
grep "ImagePath" <<<"$key" | grep -q "demo-secret" && fail "the secret is on the service's command line: $key"
grep -q "client_secret=demo-secret-change-me" <<<"$key" || fail "no secret in the environment: $key"
# Installing again updates the service in place.
client_secret=demo-secret-change-me "$wine" "$live" -install_service \
  -client_id demo-instance-client -account 60073 -api_hostname "localhost:$https_port" \
  -boot "$(win "$work/state.json")" -logfile "$(win "$log")" -norr >"$work/install.out" 2>&1 ||
  { cat "$work/install.out"; fail "a second -install_service failed"; }
echo "--- installed (twice): $(grep ImagePath <<<"$key")"; cat "$work/install.out"

# --- start: RUNNING once the main loop is reached, connected to the router
"$wine" net start Wendrel >"$work/net.out" 2>&1 || true
await 120 "RUNNING" is_state RUNNING
has_lines "Entering main loop" 1 || fail "RUNNING before the main loop"
await 60 "router connection" routers_open 1
echo "--- started: RUNNING, connected to the router"

# --- stop: the termination path, its last lines on the platform
"$wine" net stop Wendrel >"$work/net.out" 2>&1 || true
await 120 "STOPPED" is_state STOPPED
grep -q "Received SIGTERM signal, starting to shut down" "$log" || fail "no termination line"
entries=$(curl -s "http://127.0.0.1:$http_port/_sim/audit_entries")
log_id=$(python3 -c 'import json,sys
for e in json.load(sys.stdin)["audit_entries"]:
    if " log pid " in e["summary"]: print(e["id"])' <<<"$entries" | tail -1)
[ -n "$log_id" ] || fail "no log entry on the platform: $entries"
platform_log=$(curl -s "http://127.0.0.1:$http_port/_sim/audit_entries/$log_id/text")
grep -q "Windows shutdown in progress" <<<"$platform_log" || fail "the last lines did not reach the platform: $platform_log"
echo "--- stopped: the termination's lines reached the platform"

# --- uninstall: stopped first, then gone
"$wine" "$live" -uninstall_service >"$work/uninstall.out" 2>&1 ||
  { cat "$work/uninstall.out"; fail "-uninstall_service failed"; }
grep -q "Service Wendrel removed" "$work/uninstall.out" || fail "no removal line"
"$wine" sc query Wendrel >/dev/null 2>&1 && fail "the service is still there"
grep -q "Received SIGTERM signal" <(tail -n 20 "$log") || fail "uninstall did not stop the service first"
echo "--- uninstalled"

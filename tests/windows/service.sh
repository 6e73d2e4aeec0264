#!/usr/bin/env bash
# wendrel.exe as a Windows service under Wine's service manager, against the simulator: install
# (the client secret from the environment, never on a command line), start, connected to the
# router; stop, the log entry's last lines on the platform; uninstall (service_env.sh: the set-up;
# service_upgrade.sh: the self-upgrade as a service).
#   service.sh <pallix-sim> <scenario> <wendrel.exe> <wine> <shared prefix>
set -euo pipefail
sim=$1 scenario=$2 exe=$3 wine=$4 shared_prefix=$5
[ -n "$sim" ] || { echo "service: no simulator named (WDL_HOST_SIM; ./run test-windows sets it)"; exit 1; }
source "$(dirname "$0")/service_env.sh"

# --- install: the secret comes from the environment
install_service "$work/install.out" || { cat "$work/install.out"; fail "-install_service failed"; }
grep -q "Service Wendrel installed" "$work/install.out" || fail "no install line: $(cat "$work/install.out")"
# Wine's sc has no "qc": the service's registry key shows its configuration.
key=$("$wine" reg query 'HKLM\System\CurrentControlSet\Services\Wendrel' 2>&1)
grep -q "Start.*0x2" <<<"$key" || fail "not started automatically: $key"
grep -q "ObjectName.*LocalSystem" <<<"$key" || fail "not LocalSystem: $key"
grep -q "ImagePath" <<<"$key" || fail "no image path: $key"
grep "ImagePath" <<<"$key" | grep -q "demo-secret" && fail "the secret is on the service's command line: $key"
grep -q "client_secret=demo-secret-change-me" <<<"$key" || fail "no secret in the environment: $key"
# Installing again updates the service in place.
install_service "$work/install.out" || { cat "$work/install.out"; fail "a second -install_service failed"; }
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

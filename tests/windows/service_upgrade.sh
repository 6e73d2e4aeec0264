#!/usr/bin/env bash
# The self-upgrade of wendrel.exe running as a Windows service under Wine's service manager,
# against the simulator. An upgrade to the agent built with a version text of its own swaps the
# executable (the running one kept as wendrel.exe.old) and restarts the service on it: the new
# program connects to the router and its local interface tells the new version. Upgrades to
# programs that pass the self-check and then fail as the service, one that ends at once and one
# that reports RUNNING but never connects to the router, are rolled back: the previous program is
# in place and running again and its log says why. The new program's limit is 20 s
# (WDL_UPGRADE_LIMIT_SECONDS) instead of 120 s.
#   service_upgrade.sh <pallix-sim> <scenario> <wendrel.exe> <wine> <shared prefix>
#                      <wendrel-next.exe> <ends-at-once.exe> <never-connects.exe>
set -euo pipefail
sim=$1 scenario=$2 exe=$3 wine=$4 shared_prefix=$5 next=$6 ends_at_once=$7 never_connects=$8
[ -n "$sim" ] || { echo "service: no simulator named (WDL_HOST_SIM; ./run test-windows sets it)"; exit 1; }
for f in "$next" "$ends_at_once" "$never_connects"; do
  [ -f "$f" ] || { echo "service: $f is missing"; exit 1; }
done
service_env="WDL_UPGRADE_LIMIT_SECONDS=20"
source "$(dirname "$0")/service_env.sh"

mkdir -p "$work/new"
cp "$next" "$work/new/wendrel.exe"
cp "$ends_at_once" "$work/new/ends-at-once.exe"
cp "$never_connects" "$work/new/never-connects.exe"
next_version=10.0.0.1  # its short version (cmake/windows_service.cmake)

# The local interface of the program now running, from the secret file it wrote.
secret_file() { find "$WINEPREFIX/drive_c" -path '*/Pallix/Wendrel/secret' 2>/dev/null | head -1; }
local_get() {
  local file port secret
  file=$(secret_file)
  [ -n "$file" ] || return 1
  port=$(sed -n 's/^PX_WDL_PORT=//p' "$file") secret=$(sed -n 's/^PX_WDL_SECRET=//p' "$file")
  curl -s -m 10 -H "X-WDL-Secret: $secret" "http://127.0.0.1:$port$1"
}
running_version_is() { [ "$(local_get /wdl/proc/version)" = "$1" ]; }
version_answered() { [ -n "$(local_get /wdl/proc/version)" ]; }
upgrade() {  # upgrade <Linux path of the new program>
  local file port secret
  file=$(secret_file)
  port=$(sed -n 's/^PX_WDL_PORT=//p' "$file") secret=$(sed -n 's/^PX_WDL_SECRET=//p' "$file")
  curl -s -m 300 -H "X-WDL-Secret: $secret" --data-urlencode "exec=$(win "$1")" \
    "http://127.0.0.1:$port/wdl/upgrade"
}
started_count() { log_count "Wendrel10 has started logging here"; }
up_again() {  # started more often than $1 times, RUNNING, connected and answering
  [ "$(started_count)" -gt "$1" ] && is_state RUNNING && routers_open 1 && running_version_is "$2"
}

install_service "$work/install.out" || { cat "$work/install.out"; fail "-install_service failed"; }
"$wine" net start Wendrel >"$work/net.out" 2>&1 || true
await 120 "RUNNING" is_state RUNNING
await 60 "router connection" routers_open 1
await 60 "local interface" version_answered
running_version_is "$next_version" && fail "the first program already tells the new version"
echo "--- started: RUNNING, connected to the router"

# --- an upgrade to a working program: swapped, restarted on it
starts=$(started_count)
answer=$(upgrade "$work/new/wendrel.exe")
[ "$answer" = "Self-upgrade self-check successful." ] || fail "upgrade answered: $answer"
await 180 "new program up" up_again "$starts" "$next_version"
cmp -s "$live" "$next" || fail "the live executable is not the new program"
cmp -s "$live.old" "$exe" || fail "the previous executable is not kept as wendrel.exe.old"
has_lines "Self-upgrade: $(win "$work/new/wendrel.exe") is in place" 1 || fail "no hand-over line"
has_lines "Received SIGTERM signal, starting to shut down" 1 || fail "the old program did not end through its termination"
grep -q "Self-upgrade failed\|rolled back" "$log" && fail "a roll-back after a good upgrade"
echo "--- upgraded: $(local_get /wdl/proc/version)"

# --- upgrades to programs that fail as the service: rolled back, with the reason
rolled_back() { [ "$(log_count "Self-upgrade rolled back: the previous program is in place again")" -gt "$1" ]; }
for failing in "ends-at-once.exe:it stopped (exit code" \
  "never-connects.exe:it reported RUNNING but did not connect to the router within 20s"; do
  program=${failing%%:*} why=${failing#*:}
  starts=$(started_count) rollbacks=$(log_count "Self-upgrade rolled back")
  answer=$(upgrade "$work/new/$program")
  [ "$answer" = "Self-upgrade self-check successful." ] || fail "upgrade to $program answered: $answer"
  await 240 "roll-back of $program" rolled_back "$rollbacks"
  await 60 "previous program up after $program" up_again "$starts" "$next_version"
  cmp -s "$live" "$next" || fail "the previous program is not in place again after $program"
  grep -q -F "Self-upgrade failed: the new program $(win "$live") did not come up: $why" "$log" ||
    fail "no line that says why $program was rolled back"
  echo "--- $program rolled back: $(local_get /wdl/proc/version)"
done

# The set-up that the service tests share, sourced by them after they set $sim, $scenario, $exe,
# $wine and $shared_prefix: the simulator, a Wine prefix of the test's own (so no other test sees
# the service) whose service manager's processes get the simulator's CA and metadata address,
# wendrel.exe in $live, and the helpers below. Extra system environment for the service: NAME=value
# words in $service_env.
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

source "$(dirname "${BASH_SOURCE[0]}")/wine_sim.sh"
start_wine_sim
win() { printf 'Z:%s' "$1" | tr / '\\'; }

export WINEPREFIX=$work/prefix
if [ -d "$shared_prefix/drive_c" ]; then
  cp -a "$shared_prefix" "$WINEPREFIX"
else
  "$wine" wineboot --init >/dev/null 2>&1
fi
session='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
for setting in "SSL_CERT_FILE=$(win "$work/ca.pem")" "WDL_METADATA_ADDRESS=http://127.0.0.1:$http_port" \
  ${service_env:-}; do
  "$wine" reg add "$session" /v "${setting%%=*}" /d "${setting#*=}" /f >/dev/null
done
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
# Wine ends the service manager and every service once the last ordinary program has ended, and
# starts them again (the automatic ones too) with the next one; Windows runs services for good.
# A persistent wineserver keeps them running between the test's commands, as Windows does, for
# up to 900 s (the test's time-out) after the last ordinary program, so that one a killed test
# leaves behind ends by itself.
"$wineserver" -p900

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

# install_service <out file>: -install_service with the secret from the environment.
install_service() {
  client_secret=demo-secret-change-me "$wine" "$live" -install_service \
    -client_id demo-instance-client -account 60073 -api_hostname "localhost:$https_port" \
    -boot "$(win "$work/state.json")" -logfile "$(win "$log")" -norr >"$1" 2>&1
}

#!/usr/bin/env bash
# The Wine prefix of the end-to-end tests of wendrel.exe:  e2e_prefix.sh <wine> <prefix>
# Made once (wineboot), then, as each run needs it:
# - ProgramData, TEMP and TMP, which Wine takes from the registry whatever the Linux environment
#   says, point at the variables WDL_ProgramData and WDL_TEMP, so that each test gives its agent
#   folders of its own while the tests share the prefix and run side by side;
# - the wineserver is kept running, with the prefix's own processes (services.exe and the rest)
#   started here, detached: started by a test's agent they would keep its output streams open.
#   It ends 60 s after the last Windows process, or when the run's last step stops it.
set -euo pipefail
wine=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d" DISPLAY=
wineserver=$(dirname "$wine")/wineserver
[ -x "$wine" ] || { echo "e2e_prefix: $wine is missing (Debian package wine64)"; exit 1; }
mkdir -p "$WINEPREFIX"
# An earlier run's server is gone before the new one starts: one still saving its registry would
# take the changes below with it.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p60 </dev/null >/dev/null 2>&1
setsid "$wine" wineboot --init </dev/null >/dev/null 2>&1
reg() { setsid "$wine" reg add "$@" /f </dev/null >/dev/null 2>&1; }
# Ready once a new process sees both redirections.
for _ in $(seq 30); do
  reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList' /v ProgramData /t REG_EXPAND_SZ /d '%WDL_ProgramData%'
  for name in TEMP TMP; do
    reg 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%WDL_TEMP%'
  done
  seen=$(WDL_ProgramData=data WDL_TEMP=temp setsid "$wine" cmd /c 'echo %ProgramData% %TEMP% %TMP%' \
    </dev/null 2>/dev/null | tr -d '\r') || true
  [ "$seen" = "data temp temp" ] && exit 0
  sleep 1
done
echo "e2e_prefix: a new process's ProgramData, TEMP and TMP do not follow WDL_ProgramData and" \
  "WDL_TEMP (last seen: $seen)"
exit 1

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
"$wineserver" -k 2>/dev/null || true
"$wineserver" -p60 </dev/null >/dev/null 2>&1
setsid "$wine" wineboot --init </dev/null >/dev/null 2>&1
reg() { setsid "$wine" reg add "$@" /f </dev/null >/dev/null 2>&1; }
reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList' /v ProgramData /t REG_EXPAND_SZ /d '%WDL_ProgramData%'
for name in TEMP TMP; do
  reg 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%WDL_TEMP%'
done

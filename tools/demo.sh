#!/usr/bin/env bash
# A first look at the agent on this machine, called by `./run demo` with the build directory.
# The agent needs the platform (or its simulator) for anything past its start-up; until the
# simulator is wired in here, the demo shows what the agent does on its own.
set -euo pipefail
BUILD=${1:?usage: tools/demo.sh <build dir>}
BIN=$BUILD/wendrel
[ -x "$BIN" ] || { echo "demo: $BIN is missing; run ./run build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== wendrel -version"
"$BIN" -version
echo

echo "== wendrel without options (files go to $work)"
echo "   It starts up, finds no client_id on the command line or in the environment, and stops"
echo "   with exit status 1."
status=0
env -i PATH="$PATH" HOME="$work" ProgramData="$work/ProgramData" TEMP="$work/Temp" \
  "$BIN" || status=$?
echo "   exit status: $status"
echo

echo "The platform simulator is not part of this demo yet, so the demo ends here: a connected"
echo "agent with a boot runlist comes with it."

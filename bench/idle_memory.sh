#!/usr/bin/env bash
# Memory of an idle, connected agent: runs the agent (the build's wendrel, or the binary given,
# such as build-release/wendrel) against the simulator of the build, waits until its router
# connection is open, lets it idle WDL_IDLE_SECONDS (default 30), then reports from
# /proc/PID/smaps_rollup its resident set, its private memory (Private_Clean + Private_Dirty, and
# each, with the anonymous part) and its proportional set, beside the size of the binary, then the
# resident set by mapping (the binary's file pages, each library's, the heap, ...). Goal for
# the release build: RSS at most 8 MiB; private dirty memory at most 3 MiB. The clean private
# pages are the binary's own code, which no other process maps.
# Usage: bench/idle_memory.sh <build dir> [agent binary]
set -euo pipefail
BUILD=${1:?usage: bench/idle_memory.sh <build dir> [agent binary]}
source "$(dirname "$0")/agent_sim.sh"
BIN=${2:-$BIN}
[ -x "$BIN" ] || { echo "idle_memory: $BIN is missing" >&2; exit 1; }
start_sim
start_agent
sleep "${WDL_IDLE_SECONDS:-30}"
awk -v bin="$BIN" -v size="$(stat -c %s "$BIN")" '
  /^Rss:/ { rss = $2 } /^Pss:/ { pss = $2 } /^Private_Clean:/ { clean = $2 }
  /^Private_Dirty:/ { dirty = $2 } /^Anonymous:/ { anon = $2 }
  END { printf "%s: RSS %.1f MiB, private %.1f MiB (clean %.1f, dirty %.1f, anonymous %.1f), " \
               "PSS %.1f MiB, binary %.1f MiB\n", bin, rss / 1024, (clean + dirty) / 1024,
               clean / 1024, dirty / 1024, anon / 1024, pss / 1024, size / 1048576 }' \
  "/proc/$AGENT_PID/smaps_rollup"
echo "resident by mapping (KiB):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]" } /^Rss:/ { rss[name] += $2 }
     END { for (n in rss) if (rss[n] > 0) printf "  %6d  %s\n", rss[n], n }' \
  "/proc/$AGENT_PID/smaps" | sort -rn

#!/usr/bin/env python3
"""Prints what the simulated platform received from the demo's agent, for a person to read.

Usage: summary.py <control API base URL> <instance href>
"""
import json
import re
import sys
import urllib.request
from collections import Counter
from datetime import datetime

BASE, HREF = sys.argv[1], sys.argv[2]


def get(path):
    with urllib.request.urlopen(BASE + path, timeout=10) as reply:
        return json.load(reply)


def clock(seconds):
    return datetime.fromtimestamp(seconds).strftime("%H:%M:%S")


# Request paths by kind: an id in the path does not make a kind of its own.
KINDS = [
    (r"^/api/oauth2$", "token"),
    (r"^/api/session/instance$", "instance"),
    (r"^/api/trellum/booter/declare$", "declaration"),
    (r"^/api/trellum/booter/get_(boot|decommission)_bundle$", "runlist fetch"),
    (r"^/api/trellum/scheduler/bundle_(recipe|scrivlet)$", "local run bundle"),
    (r"^/api/trellum/state_recorder/record$", "state report"),
    (r"^/api/audit_entries$", "audit entry create"),
    (r"^/api/audit_entries/\d+/append$", "audit entry append"),
    (r"^/api/tags/by_resource$", "tag read"),
    (r"^/api/tags/multi_(add|delete)$", "tag change"),
    (r"^/push/acct/", "monitoring upload"),
    (r"^/router/connect$", "router connection"),
    (r"^/alive/|^/dead/", "keep-alive"),
]


def kind_of(path):
    for pattern, kind in KINDS:
        if re.search(pattern, path):
            return kind
    return "other (" + path + ")"


def section(title):
    print("\n-- " + title)


section("audit entries (summary, then the first lines of each)")
for entry in get("/_sim/audit_entries")["audit_entries"]:
    # The banners' rows of stars say nothing on their own.
    lines = [l for l in entry["text"].splitlines() if l.strip(" *")]
    print(f"   #{entry['id']} {entry['summary']}  ({entry['text_bytes']} bytes)")
    for line in lines[:6]:
        print("        " + line[:100])
    if len(lines) > 6:
        print(f"        ... {len(lines) - 6} more lines")

section("lifecycle state transitions")
for state in get("/_sim/states")["states"]:
    kind = f" ({state['kind']})" if state["kind"] else ""
    print(f"   {clock(state['time'])}  {state['state']}{kind}")

section("requests by kind")
counts = Counter(kind_of(r["path"]) for r in get("/_sim/requests")["requests"])
for kind, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
    print(f"   {n:4d}  {kind}")

section("router")
router = get("/_sim/router")
frames = Counter(f["kind"] for f in router["frames"])
print(f"   connections: {len(router['connections'])}, messages acknowledged: "
      f"{len(router['acks'])}, replies: {len(router['replies'])}, statistics: "
      f"{frames.get('stats', 0)}")

section("monitoring (the time-series service)")
series = get("/_sim/metrova")["series"]
received = sum(s["received"] for s in series.values())
print(f"   {received} samples of {len(series)} series")
for name in sorted(series)[:6]:
    print("     " + name)
if len(series) > 6:
    print(f"     ... and {len(series) - 6} more")

section("the instance's tags")
for tag in get("/_sim/tags")["tags"].get(HREF, []):
    print("   " + tag)

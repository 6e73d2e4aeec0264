#!/bin/bash
# Serves six 64 MiB files over TLS with nginx and fetches them four at a time, in turns, with curl
# and with the agent's downloader (bench_downloads), five rounds each; the best round of each
# gives the ratio (goal: at least 0.9 of curl) beside the downloader's peak resident set (goal:
# under 16 MiB). Dirty pages of a round are written out before the next starts, so neither side
# pays for the other's writes. Usage: downloads_vs_curl.sh <build>
set -euo pipefail
BUILD=${1:?build directory}
command -v nginx >/dev/null || { echo "downloads_vs_curl: nginx is missing (./run setup)" >&2; exit 1; }
command -v curl >/dev/null || { echo "downloads_vs_curl: curl is missing (./run setup)" >&2; exit 1; }
dir=$(mktemp -d)
trap '[ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")"; rm -rf "$dir"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
mkdir "$dir/files" "$dir/curl"
for i in 0 1 2 3 4 5; do head -c $((64 << 20)) /dev/urandom >"$dir/files/f$i"; done
# Below the kernel's range of ports for outgoing connections, which may hold any port above it;
# a port that another server holds is passed over.
for attempt in $(seq 20); do
  port=$((20000 + RANDOM % 12000))
  cat >"$dir/nginx.conf" <<CONF
daemon on; user root root; worker_processes 4; pid $dir/nginx.pid; error_log $dir/error.log;
events {}
http { access_log off; sendfile on;
  server { listen 127.0.0.1:$port ssl; ssl_certificate $dir/cert.pem;
           ssl_certificate_key $dir/key.pem; root $dir/files; } }
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" 2>"$dir/nginx.out" && break
  [ "$attempt" = 20 ] &&
    { echo "downloads_vs_curl: nginx did not start" >&2; cat "$dir/nginx.out" >&2; exit 1; }
done
for _ in $(seq 50); do curl -sf --cacert "$dir/cert.pem" -o /dev/null "https://127.0.0.1:$port/f0" \
  && break; sleep 0.1; done
sync

fetch_with_curl() {
  local start end
  start=$(date +%s.%N)
  printf 'f%s\n' 0 1 2 3 4 5 | xargs -P4 -I{} curl -sS --cacert "$dir/cert.pem" \
    -o "$dir/curl/{}" "https://127.0.0.1:$port/{}"
  end=$(date +%s.%N)
  rate=$(echo "384 / ($end - $start)" | bc -l)
  rm -f "$dir"/curl/*
  sync
}
# The downloader's rate (MiB/s) and peak resident set (MiB), from the benchmark's JSON report: its
# console line prints the rate with a unit of its choosing (M/s, G/s).
fetch_with_downloader() {
  local figures
  WDL_BENCH_DOWNLOAD_HOST=127.0.0.1:$port SSL_CERT_FILE=$dir/cert.pem \
    ${WDL_BENCH_WRAP:-} "$BUILD/bench/bench_downloads" --benchmark_format=json >"$dir/report.json" \
    2>"$dir/report.err" ||
    { echo "downloads_vs_curl: bench_downloads failed" >&2; cat "$dir/report.err" >&2; exit 1; }
  figures=$(python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"): sys.exit("downloads_vs_curl: " + b.get("error_message", "failed"))
print(b["bytes_per_second"] / (1 << 20), b["peak_rss_MiB"])' "$dir/report.json")
  read -r agent rss <<<"$figures"
  sync
}

best_curl=0 best_agent=0 peak=0
for round in 1 2 3 4 5; do
  # Turns alternate, so that neither side always runs on the heels of the other's writes.
  if [ $((round % 2)) -eq 1 ]; then fetch_with_curl; fetch_with_downloader
  else fetch_with_downloader; fetch_with_curl; fi
  printf 'round %d: curl %.1f MiB/s, downloader %.1f MiB/s, peak RSS %.1f MiB\n' \
    "$round" "$rate" "$agent" "$rss"
  best_curl=$(echo "if ($rate > $best_curl) $rate else $best_curl" | bc -l)
  best_agent=$(echo "if ($agent > $best_agent) $agent else $best_agent" | bc -l)
  peak=$(echo "if ($rss > $peak) $rss else $peak" | bc -l)
done
printf 'downloads: %.2f of curl (best rounds: %.1f vs %.1f MiB/s), peak RSS %.1f MiB\n' \
  "$(echo "$best_agent / $best_curl" | bc -l)" "$best_agent" "$best_curl" "$peak"

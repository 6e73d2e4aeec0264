#!/bin/bash
# Serves six 64 MiB files over TLS with nginx, fetches them four at a time with curl, then with the
# agent's downloader (bench_downloads), and prints both rates. Usage: downloads_vs_curl.sh <build>
set -euo pipefail
BUILD=${1:?build directory}
command -v nginx >/dev/null || { echo "downloads_vs_curl: nginx is missing (./run setup)" >&2; exit 1; }
dir=$(mktemp -d)
trap '[ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")"; rm -rf "$dir"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
mkdir "$dir/files" "$dir/curl"
for i in 0 1 2 3 4 5; do head -c $((64 << 20)) /dev/urandom >"$dir/files/f$i"; done
port=$((20000 + RANDOM % 20000))
cat >"$dir/nginx.conf" <<CONF
daemon on; user root root; worker_processes 4; pid $dir/nginx.pid; error_log $dir/error.log;
events {}
http { access_log off; sendfile on;
  server { listen 127.0.0.1:$port ssl; ssl_certificate $dir/cert.pem;
           ssl_certificate_key $dir/key.pem; root $dir/files; } }
CONF
nginx -c "$dir/nginx.conf" -p "$dir"
sleep 0.5
start=$(date +%s.%N)
printf 'f%s\n' 0 1 2 3 4 5 | xargs -P4 -I{} curl -sS --cacert "$dir/cert.pem" -o "$dir/curl/{}" \
  "https://127.0.0.1:$port/{}"
end=$(date +%s.%N)
echo "curl: 384 MiB in $(echo "$end - $start" | bc) s -> $(echo "384 / ($end - $start)" | bc -l | cut -c1-6) MiB/s"
WDL_BENCH_DOWNLOAD_HOST=127.0.0.1:$port SSL_CERT_FILE=$dir/cert.pem \
  "$BUILD/bench/bench_downloads" 2>&1 | grep -v '^ *Downloading\|KB in\|Done with'

#!/usr/bin/env bash
# HTTPS relays over HTTP/2: 16 concurrent browsers relayed by the agent to nginx (TLS,
# HTTP/2, one shared upstream connection), beside the same nginx reached directly over
# HTTP/2 by h2load (one connection, 16 concurrent streams) and by 16 HTTP/2 connections.
# Reports requests per second, the agent's CPU time per relayed request and the number of
# upstream connections nginx saw from the agent.
# Runs inside private network and mount namespaces of its own (needs root): a private CA is
# made for the run and trusted only there. Usage:
#   bench/h2_bench.sh [path/to/testtool]   (default build/release/testtool)
# DURATION (seconds per run, default 10) changes the runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
agent=$(realpath "${1:-$here/../build/release/testtool}")
duration=${DURATION:-10}

if [[ -z "${IN_BENCH_NS:-}" ]]; then
  exec unshare -n -m --propagation private env IN_BENCH_NS=1 DURATION="$duration" bash "$0" "$agent"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/tls"
head -c 1024 /dev/urandom > "$work/www/1k.bin"

# A private CA and a certificate for localhost, trusted in this mount namespace only.
(
  cd "$work/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=bench CA" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
    -subj "/CN=localhost" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem >/dev/null 2>&1
  cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.pem
)
mount --bind "$work/tls/bundle.pem" /etc/ssl/certs/ca-certificates.crt

cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  log_format conn '\$connection \$server_protocol \$remote_port';
  access_log $work/access.log conn;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:8443 ssl http2;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    root $work/www;
  }
}
NGINX
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
"$agent" -testServer https://localhost:8443 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8000/1k.bin && break; sleep 0.05; done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

printf '%-44s %12s %10s %s\n' "run" "req/s" "p99" "agent CPU/request"
: > "$work/access.log"
before=$(cpu_ticks "$agent_pid")
out=$(wrk -t2 -c16 -d"${duration}s" --latency http://127.0.0.1:8000/1k.bin 2>&1)
after=$(cpu_ticks "$agent_pid")
reqs=$(awk '/requests in/{print $1}' <<<"$out")
cpu=$(awk -v t=$((after - before)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f µs", t / hz / n * 1e6}')
printf '%-44s %12s %10s %s\n' "agent, 16 browsers (HTTP/1.1), HTTP/2 upstream" \
  "$(awk '/Requests\/sec/{print $2}' <<<"$out")" "$(awk '$1=="99%"{print $2}' <<<"$out")" "$cpu"
echo "  upstream: $(awk '{print $2}' "$work/access.log" | sort | uniq -c | tr -s ' ' | tr '\n' ';')" \
  "connections: $(awk '{print $1}' "$work/access.log" | sort -u | wc -l)"

h2() {  # label clients streams
  local out
  out=$(h2load -D "$duration" -c "$2" -m "$3" -t 1 https://localhost:8443/1k.bin 2>&1)
  printf '%-44s %12s\n' "$1" "$(awk '/^finished in/{gsub(",","",$4); print $4}' <<<"$out")"
}
h2 "direct h2load, 1 connection, 16 streams" 1 16
h2 "direct h2load, 16 connections, 1 stream" 16 1
if grep -q 'proxy error' "$work/agent.log"; then
  echo "agent logged $(grep -c 'proxy error' "$work/agent.log") proxy errors, e.g.: $(grep -m1 'proxy error' "$work/agent.log")"
fi

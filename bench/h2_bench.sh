#!/usr/bin/env bash
# HTTPS relays of a 1 KiB file, the path of a real deployment: nginx with TLS and HTTP/2 as
# the test server (a private CA that the agent trusts), reached by the agent (libcurl, one
# shared HTTP/2 connection), by nginx as a reverse proxy to the same https upstream (pooled
# HTTP/1.1 connections over TLS), and directly over HTTP/2 by h2load. The browsers (wrk,
# HTTP/1.1 keep-alive) come with 16 and 256 connections. Rounds are interleaved; each row
# gives requests per second and the CPU time per request of the relaying process (the agent,
# the proxy's workers), then the medians over the rounds.
# Runs inside private network and mount namespaces of its own (needs root): the CA is made
# for the run and trusted only there. Usage:
#   bench/h2_bench.sh [path/to/testtool...]   (default build/release/testtool)
# Several builds take turns in each round, each started afresh for its cell (labels:
# LABELS="after before"). DURATION (seconds per run, default 4), ROUNDS (default 3) and
# PROXY_WORKERS (the proxy's nginx workers, default 1) change the runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
agents=()
for a in "${@:-$here/../build/release/testtool}"; do agents+=("$(realpath "$a")"); done
read -r -a labels <<<"${LABELS:-}"
duration=${DURATION:-4}
rounds=${ROUNDS:-3}
workers=${PROXY_WORKERS:-1}

if [[ -z "${IN_BENCH_NS:-}" ]]; then
  exec unshare -n -m --propagation private env IN_BENCH_NS=1 DURATION="$duration" ROUNDS="$rounds" \
    PROXY_WORKERS="$workers" LABELS="${LABELS:-}" bash "$0" "${agents[@]}"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/tls" "$work/proxy"
head -c 1024 /dev/urandom > "$work/www/1k.bin"

# A private CA and a certificate for localhost, trusted in this mount namespace only (the
# system bundle that libcurl and h2load read is replaced by one with the CA added).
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
# nginx as a reverse proxy to the same https upstream: verified TLS, pooled connections,
# sessions reused, streaming answers; room to keep one per browser (no handshake per relay).
cat > "$work/proxy/nginx.conf" <<NGINX
worker_processes $workers;
pid $work/proxy/nginx.pid;
error_log $work/proxy/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream origin { server 127.0.0.1:8443; keepalive 512; }
  server {
    listen 127.0.0.1:8082;
    location / {
      proxy_pass https://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host localhost;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $work/tls/ca.pem;
      proxy_ssl_session_reuse on;
      proxy_buffering off;
    }
  }
}
NGINX
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
/usr/sbin/nginx -c "$work/proxy/nginx.conf" -p "$work/proxy" -g 'daemon off;' &
proxy_pid=$!
start_agent() {
  "$1" -testServer https://localhost:8443 2>>"$work/agent.log" &
  agent_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8000/1k.bin && break; sleep 0.05; done
}
stop_agent() { kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; }
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8082/1k.bin && break; sleep 0.05; done

# CPU ticks of a process; for the proxy, of all its workers.
cpu_ticks() {
  if [[ $1 == "$proxy_pid" ]]; then
    local total=0 p
    for p in $(pgrep -P "$1"); do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
    echo "$total"
  else
    awk '{print $14 + $15}' "/proc/$1/stat"
  fi
}
results="$work/results"
: > "$results"

relay() {  # label url connections pid
  local before after out reqs rps cpu threads=4
  before=$(cpu_ticks "$4")
  out=$(wrk -t"$threads" -c"$3" -d"${duration}s" "$2" 2>&1)
  after=$(cpu_ticks "$4")
  reqs=$(awk '/requests in/{print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/{printf "%d", $2}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", t / hz / n * 1e6}')
  printf '%-40s %10s %10s µs %s\n' "$1" "$rps" "$cpu" \
    "$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ' || true)"
  echo "$1|$rps|$cpu" >> "$results"
}
direct() {  # label connections
  local out rps
  out=$(h2load -D "$duration" -c "$2" -m 1 -t 4 https://localhost:8443/1k.bin 2>&1)
  rps=$(awk '/^finished in/{gsub(",","",$4); printf "%d", $4}' <<<"$out")
  printf '%-40s %10s\n' "$1" "$rps"
  echo "$1|$rps|-" >> "$results"
}

printf '%-40s %10s %13s\n' "run" "req/s" "CPU/request"
for round in $(seq "$rounds"); do
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for c in 16 256; do
    for i in "${!agents[@]}"; do
      start_agent "${agents[$i]}"
      : > "$work/access.log"
      relay "${labels[$i]:-agent}, $c browsers" http://127.0.0.1:8000/1k.bin "$c" "$agent_pid"
      echo "  upstream connections of the agent: $(awk '{print $1}' "$work/access.log" | sort -u | wc -l)" \
        "($(awk '{print $2}' "$work/access.log" | sort | uniq -c | tr -s ' ' | tr '\n' ';'))"
      stop_agent
    done
    relay "nginx proxy, $c browsers" http://127.0.0.1:8082/1k.bin "$c" "$proxy_pid"
    direct "direct h2load, $c connections" "$c"
  done
done
echo "medians over $rounds rounds:"
awk -v line='%-40s %10d %s\n' -v cpu='%10.1f µs' -f "$here/medians.awk" "$results"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -q 'proxy error' "$work/agent.log"; then
  echo "agent logged $(grep -c 'proxy error' "$work/agent.log") proxy errors, e.g.: $(grep -m1 'proxy error' "$work/agent.log")"
fi

#!/usr/bin/env bash
# The pass-through under load, beside direct access to the same nginx and beside nginx as a
# reverse proxy to it, in one run: requests per second and p99 latency for a 1 KiB file at
# 16 connections, MB/s for a 16 MiB file on one and on four connections, the relaying CPU
# time per request and per GB of the agent and of the nginx proxy, the agent's peak RSS
# during 16 concurrent 16 MiB relays, and the cost of relays that cannot reuse an upstream
# connection. The machine's load average is printed before and after.
# Runs inside a private network namespace of its own (needs root). Usage:
#   bench/passthrough_bench.sh [path/to/testtool]   (default build/release/testtool)
# DURATION (seconds per run, default 10) and LOAD (busy-loop processes beside the runs,
# default 0) change the runs. The minimal relays of bench/relay_floor.cpp (built with the
# benchmarks; RELAY_FLOOR names another path) add the floor of a relay through user space.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
agent=$(realpath "${1:-$here/../build/release/testtool}")
duration=${DURATION:-10}
floor=$(realpath -m "${RELAY_FLOOR:-$(dirname "$agent")/bench/relay_floor}")
load=${LOAD:-0}

if [[ -z "${IN_BENCH_NETNS:-}" ]]; then
  exec unshare -n env IN_BENCH_NETNS=1 DURATION="$duration" LOAD="$load" RELAY_FLOOR="$floor" bash "$0" "$agent"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the files as an unprivileged user
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/origin" "$work/proxy"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c $((16 << 20)) /dev/urandom > "$work/www/16m.bin"

# The origin: the test server that all three paths reach. Port 8081 keeps connections open;
# port 8083 closes each one after its answer (every relay then opens a new connection).
cat > "$work/origin/nginx.conf" <<NGINX
worker_processes 1;
pid $work/origin/nginx.pid;
error_log $work/origin/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:8081; root $work/www; }
  server { listen 127.0.0.1:8083; root $work/www; keepalive_timeout 0; }
}
NGINX
# nginx as a reverse proxy to the origin, pooled upstream connections, streaming answers.
cat > "$work/proxy/nginx.conf" <<NGINX
worker_processes 1;
pid $work/proxy/nginx.pid;
error_log $work/proxy/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream origin { server 127.0.0.1:8081; keepalive 32; }
  server {
    listen 127.0.0.1:8082;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
NGINX
/usr/sbin/nginx -c "$work/origin/nginx.conf" -p "$work/origin" -g 'daemon off;' &
/usr/sbin/nginx -c "$work/proxy/nginx.conf" -p "$work/proxy" -g 'daemon off;' &
proxy_pid=$!
"$agent" -testServer http://127.0.0.1:8081 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8000/1k.bin && break; sleep 0.05; done
curl -sf -o /dev/null http://127.0.0.1:8082/1k.bin
proxy_worker=$(pgrep -P "$proxy_pid" | head -1)

for _ in $(seq "$load"); do (while :; do :; done) & done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hwm() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }

# Runs wrk; prints: requests req/s p99 MB/s errors
measure() {  # url connections
  local threads=2; (( $2 < 2 )) && threads=1
  local out
  out=$(wrk -t"$threads" -c"$2" -d"${duration}s" --latency "$1" 2>&1)
  local reqs rps p99 tput errs
  reqs=$(awk '/requests in/{print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  tput=$(awk '/Transfer\/sec/{print $2}' <<<"$out")
  errs=$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ' || true)
  echo "$reqs $rps $p99 $tput ${errs:--}"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %12s %10s %12s %14s %s\n' "run" "req/s" "p99" "transfer/s" "CPU/request" "CPU/GB"
row() {  # label url connections [pid of the relaying process to charge]
  local before after res
  [[ -n "${4:-}" ]] && before=$(cpu_ticks "$4")
  res=$(measure "$2" "$3")
  read -r reqs rps p99 tput errs <<<"$res"
  local cpu="-" per_gb="-" size=1024
  [[ $2 == *16m.bin ]] && size=$((16 << 20))
  if [[ -n "${4:-}" ]]; then
    after=$(cpu_ticks "$4")
    cpu=$(awk -v t=$((after - before)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" \
      'BEGIN{printf "%.1f µs", t / hz / n * 1e6}')
    per_gb=$(awk -v t=$((after - before)) -v n="$reqs" -v s="$size" -v hz="$(getconf CLK_TCK)" \
      'BEGIN{printf "%.2f s", t / hz / (n * s / 1e9)}')
  fi
  printf '%-34s %12s %10s %12s %14s %s %s\n' "$1" "$rps" "$p99" "$tput" "$cpu" "$per_gb" "$([[ $errs == - ]] || echo "$errs")"
}

row "1 KiB, 16 conns, direct" http://127.0.0.1:8081/1k.bin 16
row "1 KiB, 16 conns, nginx proxy" http://127.0.0.1:8082/1k.bin 16 "$proxy_worker"
row "1 KiB, 16 conns, agent" http://127.0.0.1:8000/1k.bin 16 "$agent_pid"
row "16 MiB, 1 conn, direct" http://127.0.0.1:8081/16m.bin 1
row "16 MiB, 1 conn, nginx proxy" http://127.0.0.1:8082/16m.bin 1 "$proxy_worker"
row "16 MiB, 1 conn, agent" http://127.0.0.1:8000/16m.bin 1 "$agent_pid"
# The floor of any relay through user space: bench/relay_floor.cpp (built with the benchmarks).
if [[ -x "$floor" ]]; then
  for mode in copy splice; do
    "$floor" 8084 8081 "$mode" &
    floor_pid=$!
    for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8084/1k.bin && break; sleep 0.05; done
    row "16 MiB, 1 conn, minimal relay, $mode" http://127.0.0.1:8084/16m.bin 1 "$floor_pid"
    kill "$floor_pid"; wait "$floor_pid" 2>/dev/null || true
  done
fi
row "16 MiB, 4 conns, direct" http://127.0.0.1:8081/16m.bin 4
row "16 MiB, 4 conns, nginx proxy" http://127.0.0.1:8082/16m.bin 4 "$proxy_worker"
row "16 MiB, 4 conns, agent" http://127.0.0.1:8000/16m.bin 4 "$agent_pid"
row "16 MiB, 16 conns, agent" http://127.0.0.1:8000/16m.bin 16 "$agent_pid"
echo "agent peak RSS (VmHWM) after all runs: $(hwm "$agent_pid") KiB; nginx proxy: $(hwm "$proxy_pid") KiB"

# Relays that open a new upstream connection each (the origin closes after every answer).
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
"$agent" -testServer http://127.0.0.1:8083 2>>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8000/1k.bin && break; sleep 0.05; done
row "1 KiB, 16 conns, agent, no reuse" http://127.0.0.1:8000/1k.bin 16 "$agent_pid"
row "1 KiB, 16 conns, direct, no reuse" http://127.0.0.1:8083/1k.bin 16
if grep -q 'proxy error' "$work/agent.log"; then
  echo "agent logged $(grep -c 'proxy error' "$work/agent.log") proxy errors, e.g.: $(grep -m1 'proxy error' "$work/agent.log")"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

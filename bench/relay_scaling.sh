#!/usr/bin/env bash
# Relays on many cores: one or more agent builds side by side with nginx as a reverse proxy
# (as many workers as the agent has engines) and direct access to the same nginx test server,
# in interleaved rounds: 1 KiB at 16 and 256 connections (req/s, CPU per relay), 16 MiB on 1
# and 4 connections (MB/s, CPU per GB), then the medians. Each agent is started afresh for
# its cell, so that builds take turns on port 8000. The load average is printed per round.
# Runs inside a private network namespace of its own (needs root). Usage:
#   bench/relay_scaling.sh testtool [testtool...]     (labels: LABELS="after before")
# DURATION (s per cell, default 4), ROUNDS (default 3), THREADS (wrk, default 4),
# PROXY_WORKERS (default: usable cores up to 8), TASKSET (a CPU list for the agent, e.g. 0,1),
# CELLS (file and connections, comma-separated; default "1k.bin 16,1k.bin 256,16m.bin 1,16m.bin 4").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
duration=${DURATION:-4}
rounds=${ROUNDS:-3}
threads=${THREADS:-4}
cores=$(nproc)
workers=${PROXY_WORKERS:-$(( cores < 8 ? cores : 8 ))}
agents=()
for a in "$@"; do agents+=("$(realpath "$a")"); done
(( ${#agents[@]} > 0 )) || { echo "usage: $0 testtool [testtool...]" >&2; exit 2; }
read -r -a labels <<<"${LABELS:-}"

if [[ -z "${IN_BENCH_NETNS:-}" ]]; then
  exec unshare -n env IN_BENCH_NETNS=1 DURATION="$duration" ROUNDS="$rounds" THREADS="$threads" \
    PROXY_WORKERS="$workers" TASKSET="${TASKSET:-}" LABELS="${LABELS:-}" CELLS="${CELLS:-}" bash "$0" "${agents[@]}"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/origin" "$work/proxy"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c $((16 << 20)) /dev/urandom > "$work/www/16m.bin"

cat > "$work/origin/nginx.conf" <<NGINX
worker_processes auto;
pid $work/origin/nginx.pid;
error_log $work/origin/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:8081; root $work/www; }
}
NGINX
cat > "$work/proxy/nginx.conf" <<NGINX
worker_processes $workers;
pid $work/proxy/nginx.pid;
error_log $work/proxy/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream origin { server 127.0.0.1:8081; keepalive 64; }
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
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8082/1k.bin && break; sleep 0.05; done

hz=$(getconf CLK_TCK)
# CPU ticks of a process, or of the children of one (nginx's workers).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
children_ticks() {
  local total=0 p
  for p in $(pgrep -P "$1"); do total=$((total + $(cpu_ticks "$p"))); done
  echo "$total"
}
results="$work/results"
: > "$results"

agent_pid=
start_agent() {
  if [[ -n "${TASKSET:-}" ]]; then
    taskset -c "$TASKSET" "$1" -testServer http://127.0.0.1:8081 2>>"$work/agent.log" &
  else
    "$1" -testServer http://127.0.0.1:8081 2>>"$work/agent.log" &
  fi
  agent_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8000/1k.bin && break; sleep 0.05; done
}
stop_agent() { kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; }

# label url connections ticks-function pid
cell() {
  local before=0 after=0 out reqs rps tput size=1024 cost="-"
  [[ $2 == *16m.bin ]] && size=$((16 << 20))
  [[ -n "$4" ]] && before=$($4 "$5")
  local t=$threads; (( $3 < t )) && t=$3
  out=$(wrk -t"$t" -c"$3" -d"${duration}s" "$2" 2>&1)
  [[ -n "$4" ]] && after=$($4 "$5")
  reqs=$(awk '/requests in/{print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/{printf "%d", $2}' <<<"$out")
  tput=$(awk -v n="$reqs" -v s="$size" -v d="$duration" 'BEGIN{printf "%d", n * s / d / 1e6}')
  if [[ -n "$4" ]]; then
    if (( size == 1024 )); then
      cost=$(awk -v t=$((after - before)) -v n="$reqs" -v hz="$hz" 'BEGIN{printf "%.1f", t / hz / n * 1e6}')
    else
      cost=$(awk -v t=$((after - before)) -v n="$reqs" -v s="$size" -v hz="$hz" 'BEGIN{printf "%.0f", t / hz / (n * s / 1e9) * 1e3}')
    fi
  fi
  local value=$rps unit="µs/relay"
  (( size == 1024 )) || { value=$tput; unit="ms/GB"; }
  printf '  %-36s %10s %8s %s %s\n' "$1" "$value" "$cost" "$unit" \
    "$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ' || true)"
  echo "$1|$value|$cost" >> "$results"
}

echo "cores $cores, nginx proxy workers $workers, wrk threads $threads, ${duration} s per cell, agent CPUs ${TASKSET:-all}"
printf '  %-36s %10s %8s\n' "cell" "req/s|MB/s" "CPU"
for round in $(seq "$rounds"); do
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  IFS=, read -r -a items <<<"${CELLS:-1k.bin 16,1k.bin 256,16m.bin 1,16m.bin 4}"
  for item in "${items[@]}"; do
    read -r file c <<<"$item"
    size=1KiB; [[ $file == 16m.bin ]] && size=16MiB
    cell "$size c=$c direct" "http://127.0.0.1:8081/$file" "$c" "" ""
    cell "$size c=$c nginx proxy" "http://127.0.0.1:8082/$file" "$c" children_ticks "$proxy_pid"
    for i in "${!agents[@]}"; do
      start_agent "${agents[$i]}"
      cell "$size c=$c ${labels[$i]:-agent$i}" "http://127.0.0.1:8000/$file" "$c" cpu_ticks "$agent_pid"
      stop_agent
    done
  done
done
echo "medians over $rounds rounds (req/s or MB/s, CPU µs per relay or ms per GB):"
awk -v line='  %-36s %10d %s\n' -v cpu='%8.1f' -f "$here/medians.awk" "$results"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -q 'proxy error' "$work/agent.log"; then
  echo "agents logged $(grep -c 'proxy error' "$work/agent.log") proxy errors, e.g.: $(grep -m1 'proxy error' "$work/agent.log")"
fi

#!/usr/bin/env bash
# /ping throughput and latency (wrk, keep-alive, 1/16/256 connections) beside nginx
# answering a fixed 200 in the same run; 1,000 concurrent keep-alive connections; idle
# RSS; time from start to the first answered /ping. CPU per request of the agent and of
# nginx's workers beside each row.
# Runs inside a private network namespace of its own (needs root). Usage:
#   bench/ping_bench.sh [path/to/testtool] [path/to/other/testtool [path/to/third/testtool]]
# (default build/release/testtool). With a second build, its rows ("other", and "third" for a
# third one) are interleaved with the first one's and nginx's, ROUNDS times (default 1); each
# agent then runs only for its own row, all on port 8000. DURATION (seconds per row, default 5), THREADS (wrk's
# threads for 16 and more connections, default 2: with few client threads the client's own
# wake-ups are the limit, see README.md) and AGENT_CPUS (a CPU list the agents are pinned to
# with taskset, e.g. 0,1) change the runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
agent=$(realpath "${1:-$here/../build/release/testtool}")
other=${2:+$(realpath "$2")}
third=${3:+$(realpath "$3")}
duration=${DURATION:-5}
client_threads=${THREADS:-2}
rounds=${ROUNDS:-1}
agent_cpus=${AGENT_CPUS:-}

if [[ -z "${IN_BENCH_NETNS:-}" ]]; then
  exec unshare -n env IN_BENCH_NETNS=1 DURATION="$duration" THREADS="$client_threads" \
    ROUNDS="$rounds" AGENT_CPUS="$agent_cpus" bash "$0" "$agent" ${other:+"$other"} ${third:+"$third"}
fi
pin=()
[[ -n "$agent_cpus" ]] && pin=(taskset -c "$agent_cpus")
ip link set lo up
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

cat > "$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server { listen 127.0.0.1:8081; location / { return 200 "pong\n"; } }
}
NGINX
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
nginx_pid=$!

# Start to first answered /ping.
python3 - "$agent" <<'PY'
import socket, subprocess, sys, time
t0 = time.perf_counter()
subprocess.run(["/bin/true"])
base = time.perf_counter() - t0
t0 = time.perf_counter()
p = subprocess.Popen([sys.argv[1]], stderr=subprocess.DEVNULL)
while True:
    try:
        s = socket.create_connection(("127.0.0.1", 8000))
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n")
        if s.recv(4096).startswith(b"HTTP/1.1 200"):
            break
    except OSError:
        time.sleep(0.0002)
t1 = time.perf_counter()
print(f"start to first answered /ping: {(t1 - t0) * 1000:.2f} ms "
      f"(starting and reaping /bin/true alone: {base * 1000:.2f} ms)")
p.kill(); p.wait()
PY

"${pin[@]}" "$agent" 2>/dev/null &
pid=$!
sleep 0.5
# RSS counts the pages of the shared libraries mapped in (RssFile); RssAnon is the agent's own.
rss() { awk '/VmRSS/{r=$2" "$3} /RssAnon/{a=$2" "$3} END{print r" (anonymous " a ")"}' "/proc/$pid/status"; }
echo "idle RSS after start: $(rss)"
curl -s http://127.0.0.1:8000/ping >/dev/null
echo "idle RSS after one /ping: $(rss)"

cpu_ticks() { local sum=0 p; for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$sum"; }
run() {  # name url connections pids to charge...
  local out name=$1 url=$2 conns=$3
  shift 3
  local threads=$client_threads; (( conns < 2 )) && threads=1
  local before after
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$url" 2>&1)
  after=$(cpu_ticks "$@")
  local rps p50 p99 errs cpu reqs
  reqs=$(awk '/requests in/{print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/{print $2}' <<<"$out")
  p50=$(awk '$1=="50%"{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f µs", t / hz / n * 1e6}')
  errs=$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ' || true)
  printf '%-8s c=%-5s %12s req/s  CPU/req %-9s p50 %-9s p99 %-9s %s\n' "$name" "$conns" "$rps" "$cpu" "$p50" "$p99" "$errs"
}
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
echo "wrk threads: $client_threads (1 for one connection)${agent_cpus:+; agents pinned to CPUs $agent_cpus}"
if [[ -z "$other" ]]; then
  for c in 1 16 256 1000; do
    run agent http://127.0.0.1:8000/ping "$c" "$pid"
    # shellcheck disable=SC2086
    run nginx http://127.0.0.1:8081/ping "$c" $nginx_workers
  done
else
  kill "$pid"; wait "$pid" 2>/dev/null || true
  start_agent() {  # binary: starts it on port 8000, sets pid
    "${pin[@]}" "$1" 2>/dev/null &
    pid=$!
    until curl -s http://127.0.0.1:8000/ping >/dev/null; do sleep 0.05; done
  }
  stop_agent() { kill "$pid"; wait "$pid" 2>/dev/null || true; }
  for round in $(seq 1 "$rounds"); do
    echo "round $round"
    for c in 1 16 256 1000; do
      start_agent "$agent"; run agent http://127.0.0.1:8000/ping "$c" "$pid"; stop_agent
      start_agent "$other"; run other http://127.0.0.1:8000/ping "$c" "$pid"; stop_agent
      if [[ -n "$third" ]]; then
        start_agent "$third"; run third http://127.0.0.1:8000/ping "$c" "$pid"; stop_agent
      fi
      # shellcheck disable=SC2086
      run nginx http://127.0.0.1:8081/ping "$c" $nginx_workers
    done
  done
  start_agent "$agent"
  wrk -t"$client_threads" -c1000 -d"${duration}s" http://127.0.0.1:8000/ping >/dev/null
fi
echo "agent peak RSS: $(awk '/VmHWM/{print $2, $3}' /proc/$pid/status); threads now: $(awk '/Threads/{print $2}' /proc/$pid/status)"
sleep 1
echo "agent RSS after the load: $(awk '/VmRSS/{print $2, $3}' /proc/$pid/status); threads: $(awk '/Threads/{print $2}' /proc/$pid/status)"

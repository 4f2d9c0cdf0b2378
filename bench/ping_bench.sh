#!/usr/bin/env bash
# /ping throughput and latency (wrk, keep-alive, 1/16/256 connections) beside nginx
# answering a fixed 200 in the same run; 1,000 concurrent keep-alive connections; idle
# RSS; time from start to the first answered /ping.
# Runs inside a private network namespace of its own (needs root). Usage:
#   bench/ping_bench.sh [path/to/testtool]   (default build/release/testtool)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
agent=$(realpath "${1:-$here/../build/release/testtool}")
duration=${DURATION:-5}

if [[ -z "${IN_BENCH_NETNS:-}" ]]; then
  exec unshare -n env IN_BENCH_NETNS=1 DURATION="$duration" bash "$0" "$agent"
fi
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

"$agent" 2>/dev/null &
pid=$!
sleep 0.5
echo "idle RSS after start: $(awk '/VmRSS/{print $2, $3}' /proc/$pid/status)"
curl -s http://127.0.0.1:8000/ping >/dev/null
echo "idle RSS after one /ping: $(awk '/VmRSS/{print $2, $3}' /proc/$pid/status)"

run() {  # name url connections
  local out
  local threads=2; (( $3 < 2 )) && threads=1
  out=$(wrk -t"$threads" -c"$3" -d"${duration}s" --latency "$2" 2>&1)
  local rps p50 p99 errs
  rps=$(awk '/Requests\/sec/{print $2}' <<<"$out")
  p50=$(awk '$1=="50%"{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  errs=$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ' || true)
  printf '%-8s c=%-5s %12s req/s  p50 %-9s p99 %-9s %s\n' "$1" "$3" "$rps" "$p50" "$p99" "$errs"
}
for c in 1 16 256; do
  run agent http://127.0.0.1:8000/ping "$c"
  run nginx http://127.0.0.1:8081/ping "$c"
done
run agent http://127.0.0.1:8000/ping 1000
echo "agent peak RSS: $(awk '/VmHWM/{print $2, $3}' /proc/$pid/status); threads now: $(awk '/Threads/{print $2}' /proc/$pid/status)"
sleep 1
echo "agent RSS after the load: $(awk '/VmRSS/{print $2, $3}' /proc/$pid/status); threads: $(awk '/Threads/{print $2}' /proc/$pid/status)"

#!/usr/bin/env bash
# Soak: the agent under a mixed load for a set time, with upstream and browser faults, while
# its open descriptors, threads and resident memory are sampled. Fails (exit 1) when the agent
# stops answering /ping, logs what no fault explains, or does not return near its idle levels
# once the load stops (see soak_load.py for the margins).
#
# Runs in a private network namespace of its own (needs root). Usage:
#   tests/soak/soak.sh [path/to/testtool] [path/to/testpeer]
#     (defaults: build/release/testtool and build/release/peer/testpeer)
# Environment:
#   DURATION  seconds of load after the warm-up (default 600)
#   WARMUP    seconds of warm-up load before the baseline (default: a tenth of DURATION,
#             10 to 30)
#   VALGRIND  1: run the agent under valgrind --leak-check=full, paced ten times slower
#   PACE      multiplies the pauses between requests (default 1, or 10 under VALGRIND)
#   KEEP      1: keep the work folder (logs) and print its path
# A sanitizer build is used by passing its binary; its reports end up in the agent's log, and
# it ends through its leak check.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
agent=$(realpath "${1:-$here/../../build/release/testtool}")
peer=$(realpath "${2:-$here/../../build/release/peer/testpeer}")
duration=${DURATION:-600}
valgrind=${VALGRIND:-0}

if [[ -z "${IN_SOAK_NETNS:-}" ]]; then
  exec unshare -n env IN_SOAK_NETNS=1 bash "$0" "$agent" "$peer"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/testtool-soak-XXXXXX)
chmod 755 "$work"  # nginx workers read the files as an unprivileged user
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ "${KEEP:-0}" == 1 ]]; then echo "work folder: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/nginx"
large_size=$((4 << 20))
head -c 1024 /dev/urandom > "$work/www/small.bin"
head -c "$large_size" /dev/urandom > "$work/www/large.bin"

# The test server: nginx with the static files; /fault/close closes without an answer;
# /py/ goes unbuffered to the scripted server (event stream, protocol switch, resets).
cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:8081;
    root $work/www;
    location = /fault/close { return 444; }
    location /py/ {
      proxy_pass http://127.0.0.1:8082;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
    }
  }
}
NGINX
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
python3 "$here/soak_upstream.py" 8082 &
# The test peer, without its page server and without a rate limit for the one local source.
"$peer" -addr 127.0.0.1 -http= -rate 1000000 -burst 1000000 -logEvery 3600 2>"$work/peer.log" &

agent_cmd=("$agent" -udpTestHost 127.0.0.1 -testServer http://127.0.0.1:8081)
pace=${PACE:-1}
if [[ "$valgrind" == 1 ]]; then
  agent_cmd=(valgrind --leak-check=full --show-leak-kinds=definite,indirect
             --errors-for-leak-kinds=definite,indirect --log-file="$work/valgrind.log"
             "${agent_cmd[@]}")
  pace=${PACE:-10}
fi
# A sanitizer build keeps a small quarantine, so that its memory settles within the run.
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16} "${agent_cmd[@]}" 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 600); do
  curl -sf -o /dev/null http://127.0.0.1:8000/ping && break
  kill -0 "$agent_pid" 2>/dev/null || { echo "agent ended at start:"; cat "$work/agent.log"; exit 1; }
  sleep 0.1
done
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8081/small.bin && break; sleep 0.05; done

echo "agent $agent (pid $agent_pid)$([[ $valgrind == 1 ]] && echo ' under valgrind'), load ${duration}s"
status=0
PACE="$pace" LARGE_SIZE="$large_size" LARGE_MD5=$(md5sum "$work/www/large.bin" | cut -d' ' -f1) \
  python3 "$here/soak_load.py" "$agent_pid" "$work/agent.log" "$duration" ${WARMUP:+"$WARMUP"} || status=1

# A sanitizer build (its binary calls LeakSanitizer's check) ends through its leak-check
# signal: LeakSanitizer looks at the running agent, which then exits with 0, or with its
# report and another status. Other builds end by SIGTERM.
if grep -qa __lsan_do_recoverable_leak_check "$agent"; then
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "FAIL: the agent ended before the leak check"
    status=1
  fi
  kill -USR1 "$agent_pid" 2>/dev/null || true
  agent_status=0
  wait "$agent_pid" 2>/dev/null || agent_status=$?
  if [[ $agent_status != 0 ]]; then
    echo "FAIL: the agent's leak check ended with status $agent_status"
    status=1
  fi
else
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
fi
if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/agent.log"; then
  echo "FAIL: sanitizer reports in the agent's log:"
  grep -m5 -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/agent.log"
  status=1
fi
if [[ "$valgrind" == 1 ]]; then
  echo "valgrind:"
  grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable' "$work/valgrind.log" | sed 's/^==[0-9]*== /  /'
  if grep -qE 'definitely lost: [1-9]' "$work/valgrind.log" ||
     ! grep -qE 'ERROR SUMMARY: 0 errors' "$work/valgrind.log"; then
    echo "FAIL: valgrind reports errors or definite leaks (log kept)"
    KEEP=1
    status=1
  fi
fi
exit "$status"

#!/usr/bin/env bash
# Where the agent's time goes while it relays: perf samples (cpu-clock, call graphs) of the
# agent for a 1 KiB file at 16 connections and a 16 MiB file on one connection, relayed from
# a local nginx, plus the system calls and context switches per relayed request.
# Runs inside a private network namespace of its own (needs root). Usage:
#   bench/relay_profile.sh [path/to/testtool] [out-dir]   (default build/release/testtool, ./profile)
# DURATION (seconds per case, default 8), CASES (default "small large"; also "many": 1 KiB at 256
# connections, "four": 16 MiB on 4), THREADS (wrk, default 2). Reports land in out-dir: small.txt, large.txt...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
agent=$(realpath "${1:-$here/../build/release/testtool}")
out=$(realpath -m "${2:-profile}")
duration=${DURATION:-8}

if [[ -z "${IN_BENCH_NETNS:-}" ]]; then
  mkdir -p "$out"
  exec unshare -n env IN_BENCH_NETNS=1 DURATION="$duration" CASES="${CASES:-small large}" THREADS="${THREADS:-2}" bash "$0" "$agent" "$out"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c $((16 << 20)) /dev/urandom > "$work/www/16m.bin"
cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:8081; root $work/www; }
}
NGINX
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
"$agent" -testServer http://127.0.0.1:8081 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:8000/1k.bin && break; sleep 0.05; done

# Context switches of all the agent's threads, voluntary and not.
switches() {
  local total=0 v
  for f in /proc/"$agent_pid"/task/*/status; do
    v=$(awk '/ctxt_switches/{s += $2} END {print s}' "$f" 2>/dev/null || echo 0)
    total=$((total + v))
  done
  echo "$total"
}

profile() {  # name url connections
  local name=$1 threads=${THREADS:-2}
  (( $3 < threads )) && threads=$3
  # One run under strace -c for system calls per request; one under perf for the samples.
  local sc="$work/$name.strace"
  timeout $((duration / 2 + 2)) strace -c -f -p "$agent_pid" -o "$sc" 2>/dev/null &
  local st=$!
  sleep 0.5
  local wrk_out
  wrk_out=$(wrk -t"$threads" -c"$3" -d"$((duration / 2))s" "$2" 2>&1)
  wait "$st" 2>/dev/null || true
  local reqs_strace
  reqs_strace=$(awk '/requests in/{print $1}' <<<"$wrk_out")

  local s0 s1 reqs
  s0=$(switches)
  perf record -e cpu-clock -F 2000 -g -p "$agent_pid" -o "$work/$name.data" -- sleep "$duration" \
    >/dev/null 2>&1 &
  local pp=$!
  wrk_out=$(wrk -t"$threads" -c"$3" -d"${duration}s" "$2" 2>&1)
  wait "$pp" || true
  s1=$(switches)
  reqs=$(awk '/requests in/{print $1}' <<<"$wrk_out")
  set +o pipefail  # head ends the reports early
  {
    echo "== $name: $2, $3 connections, $reqs requests in ${duration}s =="
    echo "context switches per request: $(awk -v s=$((s1 - s0)) -v n="$reqs" 'BEGIN{printf "%.2f", s / n}')"
    echo "system calls per request (strace -c, $reqs_strace requests, slowed by strace):"
    awk -v n="$reqs_strace" 'NR>2 && $NF !~ /total/ && NF>=5 {c=$4; printf "  %-16s %8.2f\n", $NF, c / n}' "$sc" |
      sort -k2 -nr | head -15
    echo
    echo "-- by shared object --"
    perf report -i "$work/$name.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -15
    echo
    echo "-- top symbols (self) --"
    perf report -i "$work/$name.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$' | head -40
    echo
    echo "-- top symbols (with callees) --"
    perf report -i "$work/$name.data" --children --sort sym --stdio -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$' | head -40
  } > "$out/$name.txt"
  set -o pipefail
  echo "wrote $out/$name.txt"
}

for c in ${CASES:-small large}; do
  case $c in
    small) profile small http://127.0.0.1:8000/1k.bin 16 ;;
    large) profile large http://127.0.0.1:8000/16m.bin 1 ;;
    many) profile many http://127.0.0.1:8000/1k.bin 256 ;;
    four) profile four http://127.0.0.1:8000/16m.bin 4 ;;
  esac
done

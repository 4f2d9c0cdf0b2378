#!/usr/bin/env bash
# The call quality test's load: the agent's load generator (bench/load_client.cpp) against the
# test peer's load service, beside iperf3 client and server, over loopback in one run, the same
# number of TCP streams each way (the system's default congestion control for both).
# Throughput, and CPU time per GB moved of the client and of the server side. iperf3 3.12 runs
# all its streams on one thread, so it also runs as a process (client and server) per stream.
#   bench/load_bench.sh [BUILD_DIR] [SECONDS] [STREAMS]     (root: a network namespace of its own)
set -euo pipefail
build=${1:-build/release}
seconds=${2:-10}
streams=${3:-4}
if [[ -z ${LOAD_BENCH_INSIDE:-} ]]; then
  exec unshare -n env LOAD_BENCH_INSIDE=1 "$0" "$@"
fi
ip link set lo up
peer=$build/peer/testpeer
client=$build/bench/load_client
for f in "$peer" "$client"; do [[ -x $f ]] || { echo "missing $f (build the release preset)" >&2; exit 2; }; done
command -v iperf3 >/dev/null || { echo "iperf3 missing: scripts/install-deps test" >&2; exit 2; }
work=$(mktemp -d)
tck=$(getconf CLK_TCK)
cpu_of() { awk -v t="$tck" '{printf "%.2f", ($14 + $15) / t}' "/proc/$1/stat"; }

# No cap that matters on loopback: the bench measures the service, not its limits.
"$peer" -addr 127.0.0.1 -http "" -logEvery 3600 -loadMbps 1000000 -loadCap 1000000 2>"$work/peer.log" &
peer_pid=$!
iperf3 -s -p 5201 >"$work/iperf3-server.log" 2>&1 &
iperf_pid=$!
servers=()
for ((i = 1; i <= streams; i++)); do
  iperf3 -s -p $((5300 + i)) >/dev/null 2>&1 &
  servers+=($!)
done
trap 'kill $peer_pid $iperf_pid ${servers[*]} 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.5
cpu_sum() { local t=0 p; for p in "$@"; do t=$(awk -v a="$t" -v b="$(cpu_of "$p")" 'BEGIN { print a + b }'); done; echo "$t"; }

printf '| direction | load | Mbit/s | client CPU s/GB | server CPU s/GB |\n|---|---|---:|---:|---:|\n'
for dir in up down; do
  # Ours.
  s0=$(cpu_of $peer_pid)
  read -r up down took ccpu < <("$client" 127.0.0.1 5004 5005 "$dir" "$streams" "$seconds")
  s1=$(cpu_of $peer_pid)
  mbps=$([[ $dir == up ]] && echo "$up" || echo "$down")
  ours=$(awk -v m="$mbps" -v s="$took" -v c="$ccpu" -v a="$s0" -v b="$s1" \
    'BEGIN { gb = m * s / 8 / 1000; printf "%.0f %.3f %.3f", m, c / gb, (b - a) / gb }')
  # iperf3, the same streams and seconds.
  s0=$(cpu_of $iperf_pid)
  reverse=$([[ $dir == down ]] && echo -R || true)
  TIMEFORMAT='%U %S'
  { time iperf3 -c 127.0.0.1 -p 5201 -P "$streams" -t "$seconds" $reverse --json >"$work/iperf3.json"; } 2>"$work/time"
  s1=$(cpu_of $iperf_pid)
  theirs=$(python3 - "$work/iperf3.json" "$work/time" "$s0" "$s1" <<'PY'
import json, sys
end = json.load(open(sys.argv[1]))["end"]["sum_received"]
user, system = map(float, open(sys.argv[2]).read().split())
gb = end["bytes"] / 1e9
print("%.0f %.3f %.3f" % (end["bits_per_second"] / 1e6, (user + system) / gb, (float(sys.argv[4]) - float(sys.argv[3])) / gb))
PY
)
  # iperf3, a client and a server process per stream, all at once.
  s0=$(cpu_sum "${servers[@]}")
  { time (
      for ((i = 1; i <= streams; i++)); do
        iperf3 -c 127.0.0.1 -p $((5300 + i)) -t "$seconds" $reverse --json >"$work/iperf3-$i.json" &
      done
      wait
    ); } 2>"$work/time-many"
  s1=$(cpu_sum "${servers[@]}")
  many=$(python3 - "$work" "$streams" "$s0" "$s1" <<'PY'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])
ends = [json.load(open("%s/iperf3-%d.json" % (work, i)))["end"]["sum_received"] for i in range(1, n + 1)]
user, system = map(float, open(work + "/time-many").read().split())
gb = sum(e["bytes"] for e in ends) / 1e9
mbps = sum(e["bits_per_second"] for e in ends) / 1e6
print("%.0f %.3f %.3f" % (mbps, (user + system) / gb, (float(sys.argv[4]) - float(sys.argv[3])) / gb))
PY
)
  read -r om oc os <<<"$ours"
  read -r im ic is <<<"$theirs"
  read -r mm mc ms <<<"$many"
  printf '| %s | testtool | %s | %s | %s |\n' "$dir" "$om" "$oc" "$os"
  printf '| %s | iperf3 -P %s | %s | %s | %s |\n' "$dir" "$streams" "$im" "$ic" "$is"
  printf '| %s | iperf3, %s processes | %s | %s | %s |\n' "$dir" "$streams" "$mm" "$mc" "$ms"
  awk -v a="$om" -v b="$mm" -v c="$os" -v d="$ms" -v dir="$dir" \
    'BEGIN { printf "| %s | testtool / iperf3 processes | %.2f × | | %.2f × |\n", dir, a / b, c / d }'
done

#!/usr/bin/env bash
# Runs the fuzz targets for longer than the test command does: each target for the given
# time, as many at once as there are cores. What a run finds stays under
# fuzz/findings/<target>/: the inputs it added (corpus/), any crashing, leaking or hanging
# input, and libFuzzer's log. Prints the executions of each target at the end.
#
#   fuzz/run_long.sh [-t SECONDS] [-j JOBS] [TARGET...]
#
# SECONDS per target (default 1800); JOBS at once (default: the number of cores); TARGET is
# a name such as json or http_server (default: all of them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=1800
jobs=$(nproc)
while getopts "t:j:h" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,10p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if (($#)); then
  targets=("$@")
else
  targets=()
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for t in "${targets[@]}"; do
  [[ -d "$root/fuzz/corpus/$t" ]] || { echo "unknown target: $t" >&2; exit 2; }
done

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export UBSAN_OPTIONS=print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
findings="$root/fuzz/findings"

run_one() {
  local t=$1 dir="$findings/$1"
  mkdir -p "$dir/corpus"
  local status=0
  (cd "$dir" && "$root/build/fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" \
      "$dir/corpus" "$root/fuzz/corpus/$t" >"$dir/log" 2>&1) || status=$?
  echo "$status" >"$dir/status"
}

echo "== ${#targets[@]} targets, ${seconds}s each, $jobs at once; findings in $findings"
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

failed=0
printf '%-16s %14s %10s  %s\n' target executions exec/s outcome
for t in "${targets[@]}"; do
  dir="$findings/$t"
  execs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$dir/log" | tail -1)
  rate=$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$dir/log" | tail -1)
  outcome=ok
  if [[ "$(cat "$dir/status")" != 0 ]]; then
    failed=1
    artifact=$(ls -t "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | head -1 || true)
    outcome="FAILED (exit $(cat "$dir/status"))${artifact:+: fuzz/findings/$t/$artifact}; see fuzz/findings/$t/log"
  fi
  printf '%-16s %14s %10s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$outcome"
done
exit $failed

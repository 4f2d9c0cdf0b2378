#!/usr/bin/env bash
# Runs the browser tests: run.sh TESTTOOL TESTPEER [ARTIFACT_DIR]
# The impaired-line tests also use the build's tests/impair_relay and tests/queue_link (beside
# TESTTOOL; IMPAIR_RELAY_BIN and QUEUE_LINK_BIN override).
# Each test file runs in a private network namespace of its own with only loopback up, so
# the fixed ports 8000, 8080, 5060 and 15000-20000 never collide, neither with this machine
# nor between files running at once. As many files run at once as node --test would pick
# (one core left over, at least one; BROWSER_JOBS overrides it). Each file's processes
# write their logs and screenshots to ARTIFACT_DIR/<file>/. Needs root.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if (($# < 2)); then
  echo "usage: $0 TESTTOOL TESTPEER [ARTIFACT_DIR]" >&2
  exit 2
fi
export TESTTOOL_BIN="$(realpath "$1")"
export TESTPEER_BIN="$(realpath "$2")"
# The tests' impairment tools, built beside the agent (tests/ of the same build).
tools="$(dirname "$TESTTOOL_BIN")/tests"
export IMPAIR_RELAY_BIN="${IMPAIR_RELAY_BIN:-$tools/impair_relay}"
export QUEUE_LINK_BIN="${QUEUE_LINK_BIN:-$tools/queue_link}"
artifacts="$(realpath -m "${3:-$PWD/browser-artifacts}")"
export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
if [[ ! -x $CHROMIUM ]]; then
  echo "$CHROMIUM is missing: scripts/install-deps test installs Debian's chromium" >&2
  exit 1
fi
"$here/setup.sh"
cores=$(nproc)
jobs=${BROWSER_JOBS:-$((cores > 2 ? cores - 1 : 1))}
cd "$here"
files=(*.test.mjs)
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png "$artifacts"/*.log
for file in "${files[@]}"; do rm -rf "${artifacts:?}/${file%.test.mjs}"; done

declare -A file_of=()
stop_all() {
  local pid
  for pid in "${!file_of[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'stop_all; exit 130' INT TERM

# report PID STATUS: the file's TAP output, then one line with its outcome.
failed=()
report() {
  local file=${file_of[$1]}
  unset "file_of[$1]"
  cat "$artifacts/${file%.test.mjs}/tap.txt"
  if (($2 == 0)); then
    echo "== $file: passed"
  else
    echo "== $file: FAILED (exit $2)"
    failed+=("$file")
  fi
}

for file in "${files[@]}"; do
  while ((${#file_of[@]} >= jobs)); do
    status=0
    wait -n -p done_pid "${!file_of[@]}" || status=$?
    report "$done_pid" "$status"
  done
  dir="$artifacts/${file%.test.mjs}"
  mkdir -p "$dir"
  BROWSER_ARTIFACTS="$dir" unshare --net -- bash -c 'ip link set lo up && exec node --test "$1"' \
    bash "./$file" >"$dir/tap.txt" 2>&1 &
  file_of[$!]=$file
done
while ((${#file_of[@]})); do
  status=0
  wait -n -p done_pid "${!file_of[@]}" || status=$?
  report "$done_pid" "$status"
done

if ((${#failed[@]})); then
  echo "browser tests failed in: ${failed[*]}"
  exit 1
fi
echo "browser tests passed: ${#files[@]} files, $jobs at once"

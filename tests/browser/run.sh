#!/usr/bin/env bash
# Runs the browser tests: run.sh TESTTOOL TESTPEER [ARTIFACT_DIR]
# Everything (agent, test peer, Chromium) runs inside a private network namespace with only
# loopback up, so the fixed ports 8000, 8080, 5060 and 15000-20000 never collide. Needs root.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if (($# < 2)); then
  echo "usage: $0 TESTTOOL TESTPEER [ARTIFACT_DIR]" >&2
  exit 2
fi
export TESTTOOL_BIN="$(realpath "$1")"
export TESTPEER_BIN="$(realpath "$2")"
export BROWSER_ARTIFACTS="$(realpath -m "${3:-$PWD/browser-artifacts}")"
export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
if [[ ! -x $CHROMIUM ]]; then
  echo "$CHROMIUM is missing: scripts/install-deps test installs Debian's chromium" >&2
  exit 1
fi
"$here/setup.sh"
mkdir -p "$BROWSER_ARTIFACTS"
rm -f "$BROWSER_ARTIFACTS"/*.png "$BROWSER_ARTIFACTS"/*.log
cd "$here"
exec unshare --net -- bash -c 'ip link set lo up && exec node --test "$@"' bash ./*.test.mjs

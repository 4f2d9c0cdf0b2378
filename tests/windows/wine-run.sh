#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and quiet, in the tests' own Wine prefix
# (build/wine unless WINEPREFIX is set), made on first use.
#
#   wine-run.sh PROGRAM.exe [ARGS...]   run it (this process becomes the program)
#   wine-run.sh --prepare               make the prefix if needed, then --stop
#   wine-run.sh --stop                  end the prefix's wineserver and wait for it
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/wine}
export WINEDEBUG=-all
# No Mono or Gecko installer prompts; no window at all.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

stop() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
}
prepare() {
  [[ -e "$WINEPREFIX/system.reg" ]] && return 0
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
}
case ${1:-} in
  --stop) stop; exit 0 ;;
  --prepare) prepare; stop; exit 0 ;;
esac
prepare
exec "$wine" "$@"

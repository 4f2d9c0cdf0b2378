#!/usr/bin/env bash
# Installs the browser tests' npm packages exactly as package-lock.json pins them (npm ci),
# unless node_modules already matches it. Safe to run at the same time from several builds.
set -euo pipefail
cd "$(dirname "$0")"
exec 9<package-lock.json
flock 9
stamp=node_modules/.package-lock.sha256
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [[ -f $stamp && "$(cat "$stamp")" == "$want" ]]; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"

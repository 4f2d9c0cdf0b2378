#!/usr/bin/env bash
# Checks the release artefacts that scripts/package wrote: check.sh [PACKAGE_DIR]
# (default build/package). lintian on both Debian packages; both installed with dpkg into a
# throwaway root (an overlay of this system in a private mount and network namespace, gone
# when the check ends), where the agent's -h runs from its installed path, its man page reads
# without warnings, systemd-analyze verifies the service and rates its sandbox, the test peer
# starts with the options of /etc/default/testtool-peer and answers the installed agent, and
# both packages are removed and purged again; the zip holds the agent and its read-me.
# Needs root.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(realpath "${1:-$repo/build/package}")
shopt -s nullglob
agent_deb=("$dir"/testtool_*.deb)
peer_deb=("$dir"/testtool-peer_*.deb)
zip=("$dir"/testtool-*-windows-x86_64.zip)
if ((${#agent_deb[@]} != 1 || ${#peer_deb[@]} != 1 || ${#zip[@]} != 1)); then
  echo "$dir: expected one testtool and one testtool-peer package and one zip (scripts/package)" >&2
  exit 1
fi

passed=0 failed=0
check() {
  local name=$1
  shift
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  if ((rc == 0)); then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    sed 's/^/    /' <<<"$out"
    failed=$((failed + 1))
  fi
}

lint() {
  # Remaining tags are explained in the packages' lintian overrides; any other fails.
  local out rc=0
  out=$(lintian --pedantic --info --fail-on error,warning,info,pedantic "$@" 2>&1) || rc=$?
  grep -v '^running with root privileges' <<<"$out" || true
  return $rc
}
check "lintian testtool" lint "${agent_deb[0]}"
check "lintian testtool-peer" lint "${peer_deb[0]}"

zip_holds() {
  local listing
  listing=$(unzip -Z1 "${zip[0]}")
  grep -qx 'testtool-[0-9.]*-windows-x86_64/testtool.exe' <<<"$listing" &&
    grep -qx 'testtool-[0-9.]*-windows-x86_64/README.txt' <<<"$listing" || {
    echo "$listing"
    return 1
  }
}
check "zip holds testtool.exe and README.txt" zip_holds

# The installed packages, in a throwaway root. The script below runs there as root.
inside=$(
  cat <<'INSIDE'
set -uo pipefail
passed=0 failed=0
check() {
  local name=$1; shift
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  if ((rc == 0)); then echo "ok: $name"; passed=$((passed + 1))
  else echo "FAILED: $name"; sed 's/^/    /' <<<"$out"; failed=$((failed + 1)); fi
}
installed() { dpkg -i /tmp/debs/*.deb; }
agent_help() {
  local out rc=0
  out=$(/usr/bin/testtool -h 2>&1) || rc=$?
  echo "$out"
  ((rc == 0)) && [[ $out == "Usage of /usr/bin/testtool:"* && $out == *"  -udpTestHost string"* ]]
}
man_page() {
  local path warnings
  path=$(man -w testtool) && [[ $path == /usr/share/man/man1/testtool.1.gz ]] || { echo "man -w: $path"; return 1; }
  warnings=$(MANWIDTH=80 man --warnings -l "$path" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$warnings"; return 1; }
  zcat "$path" | grep -q 'udp test host'
}
unit_verified() {
  local out
  out=$(systemd-analyze verify /lib/systemd/system/testtool-peer.service 2>&1) || { echo "$out"; return 1; }
  [[ -z $out ]] || { echo "$out"; return 1; }
}
unit_exposure() {
  # systemd's own rating of the sandbox, 0 (none exposed) to 10, at most 2.0 here.
  systemd-analyze security --offline=true --threshold=20 /lib/systemd/system/testtool-peer.service
}
unit_enabled() { [[ -L /etc/systemd/system/multi-user.target.wants/testtool-peer.service ]]; }
peer_and_agent() {
  local peer agent rc=1 page answer
  # The service's command line, from the installed options file.
  . /etc/default/testtool-peer
  /usr/libexec/testtool-peer/testpeer $TESTPEER_OPTIONS 2>/tmp/peer.log &
  peer=$!
  /usr/bin/testtool -udpTestHost 127.0.0.1 -testServer http://127.0.0.1:8080 2>/tmp/agent.log &
  agent=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null http://127.0.0.1:8080/ && curl -sf -o /dev/null http://127.0.0.1:8000/ping && break
    sleep 0.1
  done
  page=$(curl -sf http://127.0.0.1:8000/)            # the page, through the agent
  answer=$(curl -sf http://127.0.0.1:8000/algTest)   # the SIP ALG probe against the peer
  if [[ $page == *"<html"* && $answer == *'"ReceivedRaw":"'[A-Za-z0-9]* ]]; then rc=0; fi
  kill $peer $agent; wait $peer $agent 2>/dev/null
  ((rc == 0)) || { echo "page: ${page:0:200}"; echo "algTest: $answer"; cat /tmp/peer.log /tmp/agent.log; }
  return $rc
}
removed() {
  dpkg -r testtool testtool-peer && dpkg -P testtool testtool-peer &&
    [[ ! -e /usr/bin/testtool && ! -e /etc/default/testtool-peer && ! -e /lib/systemd/system/testtool-peer.service ]]
}
check "dpkg -i both packages" installed
check "testtool -h from /usr/bin" agent_help
check "man testtool reads without warnings" man_page
check "systemd-analyze verify testtool-peer.service" unit_verified
check "systemd-analyze security: exposure of testtool-peer.service at most 2.0" unit_exposure
check "testtool-peer.service enabled" unit_enabled
check "the peer with /etc/default/testtool-peer answers the installed agent" peer_and_agent
check "both packages removed and purged" removed
echo "$passed $failed" >/tmp/counts
INSIDE
)
throwaway=$(mktemp -d)
trap 'rm -rf "$throwaway"' EXIT
mkdir -p "$throwaway/root"
unshare --mount --net --propagation private -- bash -c '
  set -e
  t=$1 agent=$2 peer=$3 script=$4
  ip link set lo up
  mount -t tmpfs tmpfs "$t/root"
  mkdir -p "$t/root/upper" "$t/root/work" "$t/root/merged"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$t/root/upper,workdir=$t/root/work" "$t/root/merged"
  m=$t/root/merged
  mount -t proc proc "$m/proc"
  mount --rbind /dev "$m/dev"
  mount -t tmpfs tmpfs "$m/run"
  mount -t tmpfs tmpfs "$m/tmp"
  mkdir "$m/tmp/debs" && cp "$agent" "$peer" "$m/tmp/debs/"
  chroot "$m" bash -c "$script"
  cp "$m/tmp/counts" "$t/counts"
' bash "$throwaway" "${agent_deb[0]}" "${peer_deb[0]}" "$inside" || true
if [[ -f $throwaway/counts ]]; then
  read -r p f <"$throwaway/counts"
  passed=$((passed + p)) failed=$((failed + f))
else
  echo "FAILED: the throwaway root"
  failed=$((failed + 1))
fi
echo "packages: $passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# The README's commands on a truly fresh Debian 12: a minimal bookworm root made by debootstrap,
# a clean clone of this repository's HEAD in it, and then, as root in that root:
#   1. scripts/demo, as a new user runs it: its packages, its build, and the page's address
#      (served in a private network namespace, so that it meets nothing on this machine);
#   2. scripts/package, with only the demo's packages there: it installs what it needs;
#   3. the README's test command, scripts/test.
# usage: tests/fresh/run.sh WORKDIR [--keep | --again | --package]
# Needs root, the network, about an hour and 15 GB in WORKDIR. Logs and times land in
# WORKDIR/*.log; the root is removed at the end unless --keep. --again takes the root that
# --keep left, brings its clone up to HEAD and runs the test command there once more, then
# the quick mode in a second, new clone. --package runs step 2 alone in a new root (and
# removes it). The root is bound onto itself (so that it is a mount
# point, as / is on a machine), and /proc, /sys and /dev are mounted, in a private mount
# namespace, so no mount outlives a step. Packages' services are not started inside the root
# (policy-rc.d, as usual in a chroot): they would run on this machine.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "${1:?usage: $0 WORKDIR [--keep | --again | --package]}")
mode=${2-}
root=$work/root
mkdir -p "$work"
"$repo/scripts/install-deps" test >/dev/null

if [[ $mode == --again ]]; then
  git -C "$root/root/testtool" pull -q --ff-only "$repo" "$(git -C "$repo" rev-parse HEAD)"
  rm -rf "$root/root/testtool-quick"
  git clone -q "$repo" "$root/root/testtool-quick"
else
  if [[ ! -e $work/base.done ]]; then
    rm -rf "$work/base"
    debootstrap --variant=minbase bookworm "$work/base" http://deb.debian.org/debian >"$work/debootstrap.log"
    touch "$work/base.done"
  fi
  rm -rf "$root"
  cp -a "$work/base" "$root"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  git clone -q "$repo" "$root/root/testtool"
fi
env_ca=()
if [[ -n ${NODE_EXTRA_CA_CERTS-} ]]; then
  # The authorities this machine's Node trusts, so that npm reaches the registry as it does here.
  cp "$NODE_EXTRA_CA_CERTS" "$root/etc/node-extra-ca.crt"
  env_ca=(NODE_EXTRA_CA_CERTS=/etc/node-extra-ca.crt)
fi

# in_root [--private-net] COMMAND: COMMAND as root in the root, in /root/testtool.
in_root() {
  local net=()
  if [[ $1 == --private-net ]]; then net=(--net); shift; fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  unshare --mount --propagation private "${net[@]}" -- bash -c '
    root=$1; shift
    ip link set lo up 2>/dev/null || true
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${@:2}" \
      bash -c "cd /root/testtool || exit 1; $1"
  ' bash "$root" "$@" "${env_ca[@]}"
}

# step NAME COMMAND...: runs a step, its output in WORKDIR/NAME.log, and its time.
step() {
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  "$@" >"$work/$name.log" 2>&1 || rc=$?
  echo "$name: exit $rc after $(($(date +%s) - start)) s" | tee -a "$work/times.log"
  return $rc
}

: >>"$work/times.log"
failed=0
if [[ $mode == --again ]]; then
  step test-again in_root 'scripts/test' || failed=1
  step quick-new-clone in_root 'cd /root/testtool-quick && scripts/test --quick' || failed=1
  exit $failed
fi
if [[ $mode == --package ]]; then
  step package in_root 'scripts/package' || failed=1
  rm -rf "$root"
  exit $failed
fi
step demo-packages in_root 'scripts/install-deps build && dpkg-query -W -f="\${Package}\n" | wc -l' || failed=1
step demo in_root --private-net '
  scripts/demo >demo.out 2>&1 & pid=$!
  for _ in $(seq 1800); do grep -q "Open http://127.0.0.1:8080/" demo.out && break; sleep 1; done
  cat demo.out
  page=$(exec 3<>/dev/tcp/127.0.0.1/8080 && printf "GET / HTTP/1.0\r\n\r\n" >&3 && head -1 <&3)
  echo "page: $page"
  kill -TERM $pid; wait $pid || true
  [[ $page == "HTTP/1.1 200"* ]]' || failed=1
step package in_root 'scripts/package' || failed=1
step test in_root 'scripts/test' || failed=1
[[ $mode == --keep ]] || rm -rf "$root"
exit $failed

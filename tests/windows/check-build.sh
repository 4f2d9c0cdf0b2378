#!/usr/bin/env bash
# Checks the Windows build's products: testtool.exe imports only Windows system DLLs (all
# else is linked in), and the zip package holds the program and the users' read-me.
#
#   check-build.sh BUILD_DIR
set -euo pipefail
build=$1
exe="$build/testtool.exe"
allowed=" advapi32.dll bcrypt.dll crypt32.dll iphlpapi.dll kernel32.dll msvcrt.dll shell32.dll ws2_32.dll "
status=0
while read -r dll; do
  lower=${dll,,}
  if [[ $allowed != *" $lower "* ]]; then
    echo "testtool.exe imports $dll, which is not a Windows system DLL" >&2
    status=1
  fi
done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -B "$out" >/dev/null)
zip=$(ls "$out"/testtool-*-windows-x86_64.zip)
listing=$(unzip -Z1 "$zip" | sort)
top=$(basename "$zip" .zip)
expected=$(printf '%s\n' "$top/README.txt" "$top/testtool.exe")
if [[ $listing != "$expected" ]]; then
  printf 'package holds:\n%s\nexpected:\n%s\n' "$listing" "$expected" >&2
  status=1
fi
# The read-me opens in any Windows editor: CR LF line ends throughout.
bare=$(unzip -p "$zip" "$top/README.txt" | grep -c -v $'\r$' || true)
if [[ $bare != 0 ]]; then
  echo "README.txt has $bare lines without CR LF" >&2
  status=1
fi
exit $status

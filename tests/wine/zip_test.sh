#!/usr/bin/env bash
# The Windows zip (tools/package -windows) holds both programs and the guide, and the programs
# start from the unpacked zip under wine: -help lists the options, -version names the build.
# Skipped (77) when the zip has not been made or wine is missing.
set -euo pipefail
windows=${TRELVIK_WINDOWS_DIR:-$1}
zip=$(compgen -G "$windows/package/trelvik-*-windows-x86_64.zip" | head -n1 || true)
if [ -z "$zip" ] || ! command -v wine >/dev/null; then
  echo "SKIP: no Windows zip in $windows/package (tools/package -windows) or no wine"
  exit 77
fi
export WINEPREFIX=$windows/wineprefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

listing=$(unzip -Z1 "$zip")
for f in trelvik.exe trelvik-sim.exe README.md trelvik.txt trelvik-sim.txt; do
  grep -qE "(^|/)$f\$" <<<"$listing" || { echo "FAIL: $zip lacks $f"; fail=1; }
done
unzip -q "$zip" -d "$tmp"
dir=$(dirname "$(find "$tmp" -name trelvik.exe | head -n1)")

for prog in trelvik trelvik-sim; do
  exe="$dir/$prog.exe"
  file "$exe" | grep -q "PE32+ executable (console) x86-64" || { echo "FAIL: $prog.exe is not a PE32+ console program"; fail=1; }
  # Under wine the programs run without a console here: output goes to the pipes as it is.
  if ! help=$(wine "$exe" -help 2>&1 </dev/null | tr -d '\r'); then
    echo "FAIL: $prog.exe -help did not end with status 0"; fail=1
  fi
  grep -qE '^  -port' <<<"$help" || { echo "FAIL: $prog.exe -help lists no -port:"; echo "$help"; fail=1; }
  if ! version=$(wine "$exe" -version </dev/null 2>&1 | tr -d '\r'); then
    echo "FAIL: $prog.exe -version did not end with status 0"; fail=1
  fi
  echo "$version"
  grep -qE "^$prog [0-9]+\.[0-9]+\.[0-9]+\$" <<<"$version" || { echo "FAIL: $prog.exe: no version line"; fail=1; }
  grep -qE "^compiler: +GCC [0-9]" <<<"$version" || { echo "FAIL: $prog.exe: no compiler"; fail=1; }
  grep -qE "^libraries: +utf8proc [0-9]" <<<"$version" || { echo "FAIL: $prog.exe: utf8proc not named"; fail=1; }
  # The guide's page of the program: every option of -help is in it.
  page="$dir/$prog.txt"
  for f in $(sed -n 's/^  -\([^ ]*\).*/\1/p' <<<"$help"); do
    grep -qE "^ +-$f( |\$)" "$page" || { echo "FAIL: $prog.txt does not show -$f"; fail=1; }
  done
done
exit $fail

#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a temporary root with dpkg -x and
# runs the programs from there; the package declares the libraries they need.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$tmp"/out/trelvik_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no .deb"; ls -R "$tmp/out"; exit 1; }
deb=${debs[0]}
echo "== $(basename "$deb")"
info=$(dpkg-deb -I "$deb")
echo "$info"
fail=0
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in libc6 libstdc++6 libutf8proc; do
  grep -q "$lib" <<<"$depends" || { echo "FAIL: Depends lacks $lib"; fail=1; }
done
root="$tmp/root"
dpkg -x "$deb" "$root"
for f in usr/bin/trelvik usr/bin/trelvik-sim usr/share/man/man1/trelvik.1 usr/share/man/man1/trelvik-sim.1 \
         usr/share/doc/trelvik/README.md; do
  [ -e "$root/$f" ] || { echo "FAIL: package lacks /$f"; fail=1; }
done
# The installed program is the one built here.
if ! diff <("$root/usr/bin/trelvik" -version) <("$build/trelvik" -version); then
  echo "FAIL: installed trelvik -version differs from the build's"; fail=1
fi
"$root/usr/bin/trelvik" -version
"$root/usr/bin/trelvik-sim" -help >"$tmp/sim-help" || { echo "FAIL: trelvik-sim -help"; fail=1; }
grep -q -- "-fault" "$tmp/sim-help" || { echo "FAIL: trelvik-sim -help lists no -fault"; fail=1; }
exit $fail

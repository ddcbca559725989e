#!/usr/bin/env bash
# -version of both programs names the program, the commit of the source tree it was built from,
# the date, the compiler and utf8proc.
set -euo pipefail
build=$1 src=$2
expected=unknown
if command -v git >/dev/null && git -C "$src" rev-parse --short=12 HEAD >/dev/null 2>&1; then
  expected=$(git -C "$src" rev-parse --short=12 HEAD)
fi
fail=0
for prog in trelvik trelvik-sim; do
  out=$("$build/$prog" -version)
  echo "$out"
  grep -qE "^$prog [0-9]+\.[0-9]+\.[0-9]+\$" <<<"$out" || { echo "FAIL: $prog: no version line"; fail=1; }
  grep -qE "^commit: +$expected(-modified)?\$" <<<"$out" || { echo "FAIL: $prog: commit is not $expected"; fail=1; }
  grep -qE "^built: +[0-9]{4}-[0-9]{2}-[0-9]{2}\$" <<<"$out" || { echo "FAIL: $prog: no build date"; fail=1; }
  grep -qE "^compiler: +(GCC|Clang) [0-9]" <<<"$out" || { echo "FAIL: $prog: no compiler"; fail=1; }
  grep -qE "^libraries: +utf8proc [0-9]" <<<"$out" || { echo "FAIL: $prog: utf8proc not named"; fail=1; }
done
exit $fail

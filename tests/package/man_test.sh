#!/usr/bin/env bash
# Every option a program lists for -help is in its manual page and in the README, and man renders
# the page without a warning. Also: the keys of the help box are in trelvik.1.
set -euo pipefail
build=$1
readme=$2
fail=0
for prog in trelvik trelvik-sim; do
  page="$build/man/$prog.1"
  [ -s "$page" ] || { echo "FAIL: $page missing or empty"; exit 1; }
  warnings=$(MANWIDTH=120 man --warnings -l "$page" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then
    echo "FAIL: man -l $page warns:"; echo "$warnings"; fail=1
  fi
  rendered=$(MANWIDTH=120 man -l "$page" 2>/dev/null | col -b)
  flags=$("$build/$prog" -help 2>/dev/null | sed -n 's/^  -\([^ ]*\).*/\1/p')
  [ -n "$flags" ] || { echo "FAIL: no options in $prog -help"; exit 1; }
  for f in $flags; do
    # An option heads its own entry in the page.
    esc=$(sed 's/-/\\-/g' <<<"$f")
    if ! grep -qxF ".B \\-$esc" "$page" && ! grep -qF ".BI \\-$esc \"" "$page"; then
      echo "FAIL: $prog.1 has no entry for -$f"; fail=1
    fi
    if ! grep -qE "^ +-$f( |\$)" <<<"$rendered"; then echo "FAIL: rendered $prog.1 does not show -$f"; fail=1; fi
    if ! grep -qE -- "(^|[^a-z-])-$f([^a-z-]|\$)" "$readme"; then echo "FAIL: README.md does not name $prog -$f"; fail=1; fi
  done
  echo "$prog: $(wc -w <<<"$flags") options checked"
done
# The key table of the full-screen view.
rendered=$(MANWIDTH=120 man -l "$build/man/trelvik.1" 2>/dev/null | col -b)
for needle in "KEYS" "rediscover the server model" "toggle this help" "mouse click" "COMMANDS" "watch -dsts D/SLOT"; do
  grep -qF -- "$needle" <<<"$rendered" || { echo "FAIL: trelvik.1 lacks \"$needle\""; fail=1; }
done
exit $fail

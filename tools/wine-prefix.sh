# Sourced by tools/build-windows, tools/test-windows and tools/test, never run on its own.
#   hold_wine <the Windows build's folder, absolute>
# Runs wine in that build's own prefix, so nothing needs or touches ~/.wine, with one wineserver
# held until the sourcing shell exits. The prefix is set up here, before anything else starts
# under it: a fresh prefix set up by two programs at once, or a program starting while the
# server of the one before is shutting down, can fail to start (wine exits with 1). Doing it
# here also keeps the set-up out of the tests' time-outs.
hold_wine() {
  export WINEPREFIX=$1/wineprefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wine cmd /c exit >/dev/null 2>&1 || true
}

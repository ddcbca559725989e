# Sourced by tools/build-windows, tools/test-windows and tools/test, never run on its own.
#   hold_wine <the Windows build's folder, absolute>
# Runs wine in that build's own prefix, so nothing needs or touches ~/.wine, with one wineserver
# held until the sourcing shell exits. The prefix is set up here, before anything else starts
# under it: a fresh prefix set up by two programs at once, or a program starting while the
# server of the one before is shutting down, can fail to start (wine exits with 1). Doing it
# here also keeps the set-up out of the tests' time-outs.
#
# wine_retry: what every ctest run under wine adds. A test that fails is run once more before the
# pass fails: under wine a program now and then ends at once having printed nothing (wine did not
# start it), and one test once stalled until its time-out (not seen again in 27 runs of it and 6
# full passes; cause not found). A fault that shows every time fails both runs.
wine_retry=(--repeat until-pass:2)
hold_wine() {
  : "${1:?hold_wine needs the folder of the Windows build}"
  export WINEPREFIX=$1/wineprefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wine cmd /c exit >/dev/null 2>&1 || true
}

#!/usr/bin/env bash
# Sets up, builds and runs every test under Wine and Xvfb: the 32-bit suite
# (framulcator.auo and the core) in $WINEPREFIX, the 64-bit suite
# (framulcator.auo2 and the core) in $WINEPREFIX64. Arguments go to both
# ctest runs (-R NAME, for example).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
tools/build.sh
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-framulcator}"
export WINEPREFIX64="${WINEPREFIX64:-$WINEPREFIX-x64}"
export FRAMULCATOR_BUILD="${BUILD_DIR:-build}"
# Each prefix's wineserver and Wine's services are started first, detached
# from every pipe: started by the first test instead, they would hold that
# test's output open and ctest would wait on it until the prefix went idle.
# Whatever the tests leave behind ends with the server: each prefix is this
# run's own.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  suite() {
    local prefix="$1" arch="$2" tree="$3"
    shift 3
    export WINEPREFIX="$prefix" WINEARCH="$arch"
    echo "== $arch suite: $tree (WINEPREFIX=$prefix)"
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    local status=0
    ctest --test-dir "$tree" --output-on-failure -j "${TEST_JOBS:-4}" "$@" || status=$?
    wineserver -k || true
    return $status
  }
  status=0
  suite "$WINEPREFIX" win32 "$FRAMULCATOR_BUILD" "$@" || status=1
  suite "$WINEPREFIX64" win64 "$FRAMULCATOR_BUILD/x64" "$@" || status=1
  exit $status' test.sh "$@"

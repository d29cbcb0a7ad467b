#!/usr/bin/env bash
# Sets up, builds and runs every test under Wine and Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
tools/build.sh
export WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-framulcator}"
export FRAMULCATOR_BUILD="${BUILD_DIR:-build}"
# The prefix's wineserver and Wine's services are started first, detached
# from every pipe: started by the first test instead, they would hold that
# test's output open and ctest would wait on it until the prefix went idle.
# Whatever the tests leave behind ends with the server: the prefix is this
# run's own.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  status=0
  ctest --test-dir "$FRAMULCATOR_BUILD" --output-on-failure -j "${TEST_JOBS:-4}" "$@" || status=$?
  wineserver -k || true
  exit $status' test.sh "$@"

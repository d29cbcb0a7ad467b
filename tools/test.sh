#!/usr/bin/env bash
# Sets up, builds and runs every test under Wine and Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
tools/build.sh
export WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-framulcator}"
build="${BUILD_DIR:-build}"
status=0
xvfb-run -a -s "-screen 0 1024x768x24" \
  ctest --test-dir "$build" --output-on-failure -j "${TEST_JOBS:-4}" "$@" || status=$?
# Nothing the tests started may outlive them.
timeout 60 wineserver -w || wineserver -k || true
exit $status

#!/usr/bin/env bash
# Installs what building and running under Wine needs on Debian 12 (as root),
# makes the locales the tests use, prepares the Wine prefixes (a 32-bit one
# for framulcator.auo, $WINEPREFIX, and a 64-bit one for framulcator.auo2,
# $WINEPREFIX64, default $WINEPREFIX-x64) and fetches the Windows ffmpeg.exe
# files that the demo encodes with, 32- and 64-bit, and the 64-bit ffmpeg
# 4.2.1 that the AV1 sample's test runs (Debian's ffmpeg judges the
# results). Safe to rerun.
set -euo pipefail

need=()
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
for p in g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 xvfb xauth cmake googletest \
         locales zip imagemagick x11-apps xdotool ffmpeg; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
# npm fetches the demo's ffmpeg.exe; a Node.js installed from elsewhere
# brings its own.
command -v npm >/dev/null || need+=(npm)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# Japanese (code page 932) and German (decimal comma) locales for Wine.
for l in ja_JP de_DE; do
  locale -a 2>/dev/null | grep -qi "^$l.utf-\?8$" || localedef -i $l -f UTF-8 $l.UTF-8
done

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-framulcator}"
export WINEPREFIX64="${WINEPREFIX64:-$WINEPREFIX-x64}"
# With wine64 installed a new prefix is 64-bit unless asked otherwise; the
# 32-bit suites keep a prefix of their own.
[ -f "$WINEPREFIX/system.reg" ] || WINEARCH=win32 wineboot -i >/dev/null 2>&1
WINEARCH=win32 wineserver -w
# Without wine64 a prefix asked for as win64 silently comes out 32-bit.
[ -x /usr/lib/wine/wine64 ] || { echo "tools/setup.sh: /usr/lib/wine/wine64 is missing (apt-get install wine64)" >&2; exit 1; }
[ -f "$WINEPREFIX64/system.reg" ] || WINEPREFIX="$WINEPREFIX64" WINEARCH=win64 wineboot -i >/dev/null 2>&1
# The registry reaches the disk when the prefix's server ends.
WINEPREFIX="$WINEPREFIX64" wineserver -w
grep -q '^#arch=win64' "$WINEPREFIX64/system.reg" 2>/dev/null ||
  { echo "tools/setup.sh: $WINEPREFIX64 is not a 64-bit Wine prefix; remove it and run again" >&2; exit 1; }

# Each checked against its pinned SHA-256; nothing is fetched when they are
# there. The 64-bit 4.1 is the 16-bit demo's, for its 10-bit libx265; the
# 4.2.1 has libaom-av1, for the AV1 sample's test.
"$(dirname "$0")/fetch_ffmpeg.sh" >/dev/null
"$(dirname "$0")/fetch_ffmpeg.sh" --x64 >/dev/null
"$(dirname "$0")/fetch_ffmpeg.sh" --av1 >/dev/null

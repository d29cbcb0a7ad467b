#!/usr/bin/env bash
# Installs what building and running under Wine needs on Debian 12 (as root),
# makes the locales the tests use, prepares the Wine prefix and fetches the
# Windows ffmpeg.exe that the demo encodes with (Debian's ffmpeg judges the
# result). Safe to rerun.
set -euo pipefail

need=()
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
for p in g++-mingw-w64-i686 wine wine32:i386 xvfb xauth cmake googletest locales zip \
         imagemagick x11-apps xdotool ffmpeg; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# Japanese (code page 932) and German (decimal comma) locales for Wine.
for l in ja_JP de_DE; do
  locale -a 2>/dev/null | grep -qi "^$l.utf-\?8$" || localedef -i $l -f UTF-8 $l.UTF-8
done

export WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-framulcator}"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
wineserver -w

# Checked against its pinned SHA-256; nothing is fetched when it is there.
"$(dirname "$0")/fetch_ffmpeg.sh" >/dev/null

#!/usr/bin/env bash
# The plug-in's whole job in one command: installs what is missing, builds,
# lays out a small AviUtl installation and exports a generated clip through
# the real framulcator.auo. The stand-in host plays AviUtl; the demo profile
# runs the stand-in TCPSource client, which checks every frame against the
# pattern and writes the clip as YUV4MPEG2. Afterwards the file's header and
# size are checked and one frame is saved as a PNG.
#
#   tools/demo.sh [--frames N]      (BUILD_DIR and WINEPREFIX are respected)
set -euo pipefail
cd "$(dirname "$0")/.."

width=1280 height=720 rate_num=30000 rate_den=1001 frames=150
usage() { echo "usage: tools/demo.sh [--frames N]   (N frames of 1280x720 at 30000/1001, default 150)"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) [ $# -ge 2 ] || { usage >&2; exit 64; }; frames=$2; shift 2 ;;
    --frames=*) frames=${1#--frames=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "tools/demo.sh: unknown option $1" >&2; usage >&2; exit 64 ;;
  esac
done
case "$frames" in
  ''|*[!0-9]*|0) echo "tools/demo.sh: --frames takes a whole number from 1 up" >&2; exit 64 ;;
esac

tools/setup.sh
tools/build.sh

export WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-framulcator}"
build="${BUILD_DIR:-build}"
bin="$build/bin"

# The prefix's wineserver and Wine's services start first, detached from any
# pipe: started by the export instead, they would hold its progress pipe open
# until the prefix went idle. The server stays 5 s after the last program;
# nothing the export starts outlives it (the host returns only when the batch
# has ended).
wineserver -p5 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# build/demo/AviUtl is the installation as a user has it; the output goes to a
# folder with a blank in its name, so the profile's quoting is exercised.
demo="$(realpath -m "$build/demo")"
host="$demo/AviUtl"
videos="$demo/My Videos"
rm -rf "$demo"
mkdir -p "$host/tools" "$demo/Temp" "$videos"
cp "$bin/standin_host.exe" "$bin/framulcator.auo" "$host/"
cp tools/demo/framulcator.ini "$host/"
cp "$bin/tcpsource_client.exe" "$host/tools/"

stem="$videos/framulcator-demo"
y4m="$stem.y4m"
picture_frame=$((frames / 2))
win() { winepath -w "$1" 2>/dev/null; }

# Wine takes TEMP from its registry, not from Linux, so a launcher batch gives
# the host a TEMP folder of the demo's own (the job's script and batch go there).
{
  printf '@echo off\r\n'
  printf 'set "TEMP=%s"\r\n' "$(win "$demo/Temp")"
  printf 'set "TMP=%s"\r\n' "$(win "$demo/Temp")"
  printf 'set "DEMO_PICTURE_FRAME=%s"\r\n' "$picture_frame"
  printf '"%s" --width %s --height %s --frames %s --rate %s/%s --output "%s"\r\n' \
    "$(win "$host/standin_host.exe")" "$width" "$height" "$frames" "$rate_num" "$rate_den" "$(win "$y4m")"
  printf 'exit /b %%ERRORLEVEL%%\r\n'
} >"$demo/export.bat"

echo
echo "Demo export: $frames frames of ${width}x${height} at $rate_num/$rate_den through the built framulcator.auo"
echo "  installation: $host"

# The client, the profile's tool, reports on stderr twice a second how many
# frames the plug-in has served it; on a terminal the lines overwrite each
# other.
show_progress() {
  local tty=0 line shown=0
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    line=${line%$'\r'}
    case "$line" in
      "tcpsource_client: received "*)
        line="served ${line#tcpsource_client: received }"
        if [ $tty = 1 ]; then printf '\r  %s\033[K' "$line"; else printf '  %s\n' "$line"; fi
        shown=1 ;;
      *) [ $shown = 1 ] && [ $tty = 1 ] && printf '\n'; shown=0; printf '%s\n' "$line" ;;
    esac
  done
  [ $shown = 1 ] && [ $tty = 1 ] && printf '\n'
  return 0
}

# With pipefail the pipeline fails with the host's status; show_progress
# itself always succeeds.
status=0
(cd "$demo" && wine cmd /c export.bat 2>&1 >"$demo/host.log") | show_progress || status=$?

value() { sed -n "s/^$2=\\(.*\\)\$/\\1/p" "$1" | tr -d '\r' | tail -n 1; }
fail() {
  echo "tools/demo.sh: $*" >&2
  echo "  host log:   $demo/host.log" >&2
  [ -f "$stem.client.log" ] && echo "  client log: $stem.client.log" >&2
  exit 1
}

[ "$status" = 0 ] || fail "the stand-in host ended with status $status"
[ "$(value "$demo/host.log" result)" = 1 ] || fail "the plug-in did not answer the export with 1"
[ -f "$stem.client.log" ] || fail "the demo profile never ran: no $stem.client.log"
[ "$(value "$stem.client.log" ok)" = 1 ] || fail "the client did not finish its job; its faults are above, its report is in the log"
received=$(value "$stem.client.log" frames)
verified=$(value "$stem.client.log" verified)
[ "$received" = "$frames" ] || fail "the client received $received frames, not $frames"
[ "$verified" = "$frames" ] || fail "only $verified of $frames frames matched the pattern"

# The file as a player sees it, read back by a checker of its own rather than
# by the client that wrote it: the stream header, then per frame "FRAME\n" and
# the 4:2:2 planes, each equal to that frame of the generated pattern.
[ -f "$y4m" ] || fail "no output file $y4m"
checker="$build/demo-tools/y4m_check.exe"
if [ ! -f "$checker" ] || [ tools/demo/y4m_check.cpp -nt "$checker" ] || [ tools/pattern.h -nt "$checker" ]; then
  mkdir -p "$build/demo-tools"
  i686-w64-mingw32-g++-posix -O2 -Wall -Wextra -Werror -static -I . tools/demo/y4m_check.cpp -o "$checker"
fi
wine "$checker" "$(win "$y4m")" "$width" "$height" "$rate_num" "$rate_den" "$frames" >"$demo/check.log" 2>&1 \
  || fail "the output file is not the pattern: $(tr -d '\r' <"$demo/check.log")"
frame_bytes=$((2 * width * height))
size=$(stat -c %s "$y4m")

png="$stem-frame$picture_frame.png"
convert "$stem.ppm" "$png" || fail "convert could not make $png"
rm -f "$stem.ppm"

elapsed_ms=$(value "$demo/host.log" elapsed.ms)
served=$(value "$demo/host.log" getFrame.calls)
client_ms=$(value "$stem.client.log" elapsed.ms)
awk -v f="$frames" -v ms="$elapsed_ms" -v cms="$client_ms" -v fb="$frame_bytes" -v sz="$size" \
    -v served="$served" -v y4m="$y4m" -v png="$png" -v pf="$picture_frame" -v w="$width" -v h="$height" '
  function per_s(n, t) { return t > 0 ? n * 1000 / t : 0 }
  BEGIN {
    printf "\nDone: every frame came through the plug-in, and the file holds the generated pattern.\n"
    printf "  output file: %s\n", y4m
    printf "               YUV4MPEG2 4:2:2, %d x %d, %.1f MB (ffplay, mpv or ffmpeg -i open it)\n", w, h, sz / 1e6
    printf "  frames:      %d (the host served %d: the client reads one frame ahead)\n", f, served
    printf "  time taken:  %.2f s for the whole export, batch start included\n", ms / 1000
    printf "  throughput:  %.1f frames/s, %.1f MB/s of YUY2 while frames flowed (%.1f frames/s over the whole export)\n",
           per_s(f, cms), per_s(f, cms) * fb / 1e6, per_s(f, ms)
    printf "  picture:     %s (frame %d)\n", png, pf
  }'

#!/usr/bin/env bash
# The plug-in's whole job in one command: installs what is missing, builds,
# lays out a small AviUtl installation with the real Windows ffmpeg.exe in its
# tools folder and exports a generated clip with sound through the real
# framulcator.auo. The stand-in host plays AviUtl; the demo profile runs the
# stand-in TCPSource client, which pulls and checks every frame and streams
# them into ffmpeg.exe, which encodes H.264 and AAC into an MP4. Afterwards
# Debian's ffprobe and ffmpeg judge the file as a user would: streams, size,
# rate, frame count, the sound's length, the picture against the pattern and
# the tone's frequency; one frame and the sound are saved as PNGs.
#
# --lossless exports YUV4MPEG2 instead, without an encoder, and compares
# every byte of every frame with the pattern. --16bit exports the plug-in's
# 16-bit clip (%AVS16%) instead, in the 64-bit Wine prefix, through the real
# 64-bit ffmpeg.exe into HEVC Main 10 and AAC, and judges the 10-bit result
# (an 8-bit one fails) against the 16-bit pattern. --y4m has the real
# ffmpeg.exe read the plug-in's YUV4MPEG2 stream %Y4M% itself, from its named
# pipe, with no stand-in between them, into H.264 and AAC, judged as the
# default export is; --y4m --16bit has the 64-bit ffmpeg.exe read %Y4M10%
# into HEVC Main 10, judged as --16bit is. --readme, for the default export
# only, writes the plug-in's log of the run into README.md (and README.ja.md
# where it has the same markers) between <!-- demo-log --> and
# <!-- /demo-log -->; other runs leave the checkout as it is.
#
#   tools/demo.sh [--frames N] [--lossless | --16bit] [--y4m] [--readme]
#   (BUILD_DIR, WINEPREFIX and, for --16bit, WINEPREFIX64 are respected)
set -euo pipefail
cd "$(dirname "$0")/.."

width=1280 height=720 rate_num=30000 rate_den=1001 frames=150 lossless=0 readme=0 deep=0 stream=0
sound_rate=48000 sound_channels=2
usage() {
  echo "usage: tools/demo.sh [--frames N] [--lossless | --16bit] [--y4m] [--readme]"
  echo "  N frames of 1280x720 at 30000/1001 (default 150) with stereo sound, encoded by ffmpeg.exe to MP4;"
  echo "  --lossless writes YUV4MPEG2 instead and compares every byte with the pattern;"
  echo "  --16bit exports the 16-bit clip (%AVS16%) through the 64-bit ffmpeg.exe to HEVC Main 10 and judges it;"
  echo "  --y4m has ffmpeg.exe read the plug-in's YUV4MPEG2 stream itself: %Y4M% to H.264, with --16bit %Y4M10%"
  echo "        through the 64-bit ffmpeg.exe to HEVC Main 10, judged as the runs without it;"
  echo "  --readme writes the plug-in's log of the default export into README.md's demo block"
}
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) [ $# -ge 2 ] || { usage >&2; exit 64; }; frames=$2; shift 2 ;;
    --frames=*) frames=${1#--frames=}; shift ;;
    --lossless) lossless=1; shift ;;
    --16bit) deep=1; shift ;;
    --y4m) stream=1; shift ;;
    --readme) readme=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "tools/demo.sh: unknown option $1" >&2; usage >&2; exit 64 ;;
  esac
done
case "$frames" in
  ''|*[!0-9]*|0) echo "tools/demo.sh: --frames takes a whole number from 1 up" >&2; exit 64 ;;
esac
# The README tells of the default export: 150 frames into an MP4.
if [ $readme = 1 ] && { [ $lossless = 1 ] || [ "$frames" != 150 ]; }; then
  echo "tools/demo.sh: --readme writes the default export's log (150 frames, MP4); leave out --frames and --lossless" >&2
  exit 64
fi
# The 16-bit round is an encode judged against the pattern; the lossless
# round and the README's log block are the 8-bit export's.
if [ $deep = 1 ] && [ $lossless = 1 ]; then
  echo "tools/demo.sh: --16bit encodes HEVC Main 10 and --lossless writes the 8-bit clip without an encoder; give one of them" >&2
  exit 64
fi
if [ $deep = 1 ] && [ $readme = 1 ]; then
  echo "tools/demo.sh: --readme writes the default 8-bit export's log; leave out --16bit" >&2
  exit 64
fi
# The stream rounds are encodes through ffmpeg.exe, away from the README's
# log block.
if [ $stream = 1 ] && [ $lossless = 1 ]; then
  echo "tools/demo.sh: --y4m has ffmpeg.exe encode the stream and --lossless writes the 8-bit clip without an encoder; give one of them" >&2
  exit 64
fi
if [ $stream = 1 ] && [ $readme = 1 ]; then
  echo "tools/demo.sh: --readme writes the default export's log; leave out --y4m" >&2
  exit 64
fi

tools/setup.sh
tools/build.sh

export WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-framulcator}"
# The 64-bit ffmpeg.exe needs the 64-bit prefix (tools/setup.sh makes it);
# the 32-bit host, plug-in and client run there beside it.
if [ $deep = 1 ]; then
  export WINEARCH=win64 WINEPREFIX="${WINEPREFIX64:-$WINEPREFIX-x64}"
fi
build="${BUILD_DIR:-build}"
bin="$build/bin"

# Paths inside the checkout are printed relative to it.
show() { case "$1" in "$PWD"/*) printf '%s' "${1#"$PWD"/}" ;; *) printf '%s' "$1" ;; esac; }

ffmpeg_exe=
if [ $deep = 1 ]; then
  ffmpeg_exe=$(tools/fetch_ffmpeg.sh --x64 | tail -n 1) || {
    echo "tools/demo.sh: check 'encoder': the 64-bit ffmpeg.exe could not be fetched (messages above)" >&2
    exit 1
  }
elif [ $lossless = 0 ]; then
  ffmpeg_exe=$(tools/fetch_ffmpeg.sh | tail -n 1) || {
    echo "tools/demo.sh: check 'encoder': ffmpeg.exe could not be fetched (messages above)" >&2
    exit 1
  }
fi
if [ $lossless = 0 ]; then
  for tool in ffmpeg ffprobe; do
    command -v $tool >/dev/null || {
      echo "tools/demo.sh: check 'judge': Debian's $tool is missing (tools/setup.sh installs the ffmpeg package)" >&2
      exit 1
    }
  done
fi

# build/demo/AviUtl is the installation as a user has it; the output goes to a
# folder with a blank in its name, so the profile's quoting is exercised. The
# 16-bit and the stream rounds each have a folder of their own (demo-16bit,
# demo-y4m, demo-y4m-16bit), so each leaves the others' results.
variant=
[ $stream = 0 ] || variant=-y4m
[ $deep = 0 ] || variant=$variant-16bit
demo="$(realpath -m "$build/demo$variant")"
host="$demo/AviUtl"
videos="$demo/My Videos"
judge="$demo/judge"

# The demo's folder is a drive of its own, so that every path the export
# sees and logs reads as a Windows user's does (D:\AviUtl\framulcator.ini),
# not as Wine shows the build machine's folders (Z:\ and the Linux path): the
# first letter from D: that is free, or already the demo's. The link stays in
# the prefix, for export.bat.
drive=
for letter in d e f g h i j k l m n o p q r s t u v w x y; do
  link="$WINEPREFIX/dosdevices/$letter:"
  if [ -L "$link" ] || [ -e "$link" ]; then
    [ "$(readlink "$link")" = "$demo" ] && { drive=$letter; break; }
  elif ln -s "$demo" "$link"; then
    drive=$letter
    break
  fi
done
[ -n "$drive" ] || { echo "tools/demo.sh: no drive letter is free in $WINEPREFIX/dosdevices for $(show "$demo")" >&2; exit 1; }
drive=$(printf '%s' "$drive" | tr a-z A-Z)
# A path below the demo's folder, on its drive.
dos() { local below="${1#"$demo"}"; printf '%s:%s' "$drive" "${below//\//\\}"; }

# The prefix's wineserver and Wine's services start first, detached from any
# pipe: started by the export instead, they would hold its progress pipe open
# until the prefix went idle. The server stays 5 s after the last program;
# nothing the export starts outlives it (the host returns only when the batch
# has ended).
wineserver -p5 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

rm -rf "$demo"
mkdir -p "$host/tools" "$demo/Temp" "$videos" "$judge"
cp "$bin/standin_host.exe" "$bin/framulcator.auo" "$host/"
# The stream rounds have ffmpeg.exe alone in the tools folder: nothing can
# stand between it and the plug-in's pipe.
[ $stream = 1 ] || cp "$bin/tcpsource_client.exe" "$host/tools/"
if [ $lossless = 1 ]; then
  cp tools/demo/lossless.ini "$host/framulcator.ini"
  ext=y4m
elif [ $stream = 1 ]; then
  if [ $deep = 1 ]; then cp tools/demo/y4m10.ini "$host/framulcator.ini"; else cp tools/demo/y4m.ini "$host/framulcator.ini"; fi
  cp "$ffmpeg_exe" "$host/tools/ffmpeg.exe"
  ext=mp4
elif [ $deep = 1 ]; then
  cp tools/demo/hevc10.ini "$host/framulcator.ini"
  cp "$ffmpeg_exe" "$host/tools/ffmpeg.exe"
  ext=mp4
else
  cp tools/demo/framulcator.ini "$host/framulcator.ini"
  cp "$ffmpeg_exe" "$host/tools/ffmpeg.exe"
  ext=mp4
fi

stem="$videos/framulcator-demo$variant"
out="$stem.$ext"
picture_frame=$((frames / 2))
frame_seconds=$(awk -v n="$rate_num" -v d="$rate_den" 'BEGIN { printf "%.6f", d / n }')
video_seconds=$(awk -v f="$frames" -v n="$rate_num" -v d="$rate_den" 'BEGIN { printf "%.6f", f * d / n }')
# As many sample frames as the video lasts, rounded down.
sound_samples=$((frames * rate_den * sound_rate / rate_num))
win() { winepath -w "$1" 2>/dev/null; }

# The export's sound: the stand-in host serves its tones (tools/tone.h:
# 440 + 220 x channel Hz at a quarter of full scale) and the plug-in writes
# them for the profile's %WAV%.
host_sound=
[ $lossless = 1 ] || host_sound=" --sound $sound_rate,$sound_channels"

# Wine takes TEMP from its registry, not from Linux, so a launcher batch gives
# the host a TEMP folder of the demo's own (the job's script and batch go there).
{
  printf '@echo off\r\n'
  printf 'set "TEMP=%s"\r\n' "$(dos "$demo/Temp")"
  printf 'set "TMP=%s"\r\n' "$(dos "$demo/Temp")"
  printf 'set "DEMO_PICTURE_FRAME=%s"\r\n' "$picture_frame"
  printf '"%s" --width %s --height %s --frames %s --rate %s/%s%s --output "%s"\r\n' \
    "$(dos "$host/standin_host.exe")" "$width" "$height" "$frames" "$rate_num" "$rate_den" "$host_sound" \
    "$(dos "$out")"
  printf 'exit /b %%ERRORLEVEL%%\r\n'
} >"$demo/export.bat"

echo
if [ $lossless = 1 ]; then
  echo "Demo export: $frames frames of ${width}x${height} at $rate_num/$rate_den through the built framulcator.auo"
elif [ $stream = 1 ] && [ $deep = 1 ]; then
  echo "Demo export: $frames frames of ${width}x${height} at $rate_num/$rate_den with stereo sound at $sound_rate Hz"
  echo "  through the built framulcator.auo's 10-bit stream (%Y4M10%, YUV4MPEG2 C420p10 on a named pipe), read by the"
  echo "  real 64-bit ffmpeg.exe itself (HEVC Main 10 and AAC in MP4), host and plug-in (32-bit) in the 64-bit Wine prefix"
elif [ $stream = 1 ]; then
  echo "Demo export: $frames frames of ${width}x${height} at $rate_num/$rate_den with stereo sound at $sound_rate Hz"
  echo "  through the built framulcator.auo's 8-bit stream (%Y4M%, YUV4MPEG2 C420mpeg2 on a named pipe), read by the"
  echo "  real ffmpeg.exe itself (H.264 and AAC in MP4)"
elif [ $deep = 1 ]; then
  echo "Demo export: $frames frames of ${width}x${height} at $rate_num/$rate_den with stereo sound at $sound_rate Hz"
  echo "  through the built framulcator.auo's 16-bit clip (%AVS16%, YUV444P16) into the real 64-bit ffmpeg.exe"
  echo "  (HEVC Main 10 and AAC in MP4), host, plug-in and client (32-bit) beside it in the 64-bit Wine prefix"
else
  echo "Demo export: $frames frames of ${width}x${height} at $rate_num/$rate_den with stereo sound at $sound_rate Hz"
  echo "  through the built framulcator.auo into the real ffmpeg.exe (H.264 and AAC in MP4)"
fi
echo "  installation: $(show "$host")"

# What the export prints on the console: the client reports twice a second
# how many frames the plug-in has served it, ffmpeg.exe its progress line
# (ended by a carriage return, so split here too). On a terminal both share
# one line that is rewritten; elsewhere each report is a line. Every line,
# ffmpeg's progress lines included, is kept in export.log. In the 16-bit
# rounds a message that repeats the one shown before is counted, not shown
# again: under Wine, x265 reports for each of its threads that it cannot pin
# it to a NUMA node. The stream rounds have no client, so ffmpeg's line
# alone counts.
show_progress() {
  local tty=0 line shown=0 served= encoded= said= repeats=0
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$demo/export.log"
    if [ $repeats -gt 0 ] && [ -n "$line" ] && [ "$line" != "$said" ]; then
      [ $shown = 1 ] && printf '\n'; shown=0
      printf '  (%d more times; every line is in export.log)\n' "$repeats"
      repeats=0
    fi
    case "$line" in
      "tcpsource_client: received "*)
        served=${line#tcpsource_client: received }
        [ $tty = 1 ] || printf '  served %s\n' "$served" ;;
      frame=*)
        encoded=$(printf '%s' "$line" | tr -s ' ' | sed 's/ *$//')
        [ $tty = 1 ] || printf '  ffmpeg: %s\n' "$encoded" ;;
      '') continue ;;
      *)
        if [ $deep = 1 ] && [ "$line" = "$said" ]; then repeats=$((repeats + 1)); continue; fi
        [ $shown = 1 ] && printf '\n'; shown=0; printf '%s\n' "$line"; said=$line; continue ;;
    esac
    if [ $tty = 1 ] && [ $stream = 1 ]; then
      printf '\r  ffmpeg: %s\033[K' \
        "$(printf '%s' "$encoded" | sed -n 's/^frame= *\([0-9]*\) fps= *\([0-9.]*\).*/frame \1, \2 frames\/s/p')"
      shown=1
    elif [ $tty = 1 ]; then
      printf '\r  served %s%s\033[K' "$served" \
        "$(printf '%s' "$encoded" | sed -n 's/^frame= *\([0-9]*\) fps= *\([0-9.]*\).*/; ffmpeg: frame \1, \2 frames\/s/p')"
      shown=1
    fi
  done
  [ $shown = 1 ] && printf '\n'
  [ $repeats = 0 ] || printf '  (%d more times; every line is in export.log)\n' "$repeats"
  return 0
}

# With pipefail the pipeline fails with the host's status; show_progress
# itself always succeeds.
status=0
: >"$demo/export.log"
(cd "$demo" && wine cmd /c export.bat 2>&1 >"$demo/host.log") | stdbuf -o0 tr '\r' '\n' | show_progress || status=$?

value() { sed -n "s/^$2=\\(.*\\)\$/\\1/p" "$1" | tr -d '\r' | tail -n 1; }
fail() {
  echo "tools/demo.sh: check '$1' failed: $2" >&2
  echo "  logs in $(show "$demo"):" >&2
  echo "    host.log   (the stand-in host's report)" >&2
  echo "    export.log (everything the export printed: the client's faults, ffmpeg's messages and progress)" >&2
  [ -f "$stem.client.log" ] && echo "    $(show "$stem.client.log") (the client's report)" >&2
  [ -n "$(ls -A "$judge" 2>/dev/null)" ] && echo "    judge/     (ffprobe's and ffmpeg's findings on the output file)" >&2
  [ -f "$demo/check.log" ] && echo "    check.log  (the Y4M checker's findings)" >&2
  exit 1
}

[ "$status" = 0 ] || fail export "the stand-in host ended with status $status"
[ "$(value "$demo/host.log" result)" = 1 ] || fail export "the plug-in did not answer the export with 1"
client_log="$stem.client.log"
if [ $stream = 0 ]; then
  [ -f "$stem.client.log" ] || fail export "the demo profile never ran: no $(show "$stem.client.log")"
  if [ $lossless = 0 ]; then
    [ -n "$(value "$client_log" pipe.pid)" ] || fail encoder "the client could not start tools\\ffmpeg.exe; its fault is in export.log"
    pipe_exit=$(value "$client_log" pipe.exitCode)
    [ "$pipe_exit" = 0 ] || fail encoder "ffmpeg.exe ended with exit code $pipe_exit; its messages are in export.log"
  fi
  [ "$(value "$client_log" ok)" = 1 ] || fail client "the client did not finish its job; its faults are in export.log, its report in the log"
fi
# The plug-in's own account: its last line is the outcome, and the client
# spoke TCPDeliver 0.2's protocol (in the 16-bit round, on the 16-bit clip).
# In the stream rounds ffmpeg.exe is the batch's one line, so the batch's
# exit code is ffmpeg's.
plugin_log="$host/framulcator.log"
[ -f "$plugin_log" ] || fail log "the plug-in wrote no $(show "$plugin_log")"
if [ $stream = 1 ]; then
  batch_end=$(tr -d '\r' <"$plugin_log" | cut -c 21- | grep '^info  batch ended after ' | tail -n 1) ||
    fail export "the plug-in's log has no line for the batch's end: see $(show "$plugin_log")"
  ffmpeg_exit=${batch_end##* with exit code }
  [ "$ffmpeg_exit" = 0 ] || fail encoder "ffmpeg.exe ended with exit code $ffmpeg_exit; its messages are in export.log"
fi
log_done=$(tail -n 1 "$plugin_log" | tr -d '\r' | cut -c 21-)
[ "$log_done" = "info  done: every frame was served" ] || fail log "the plug-in's log ends \"$log_done\""
connection= pipe_name=
if [ $stream = 1 ]; then
  # ffmpeg.exe read the whole stream in one opening, to its end.
  described="the 8-bit 4:2:0 stream of %Y4M%"
  [ $deep = 0 ] || described="the 10-bit 4:2:0 stream of %Y4M10%"
  connection=$(tr -d '\r' <"$plugin_log" | cut -c 21- |
    grep -F "info  connection 1 ($described): $frames frames written, " | grep ', the stream ended after the last frame$') ||
    fail log "the plug-in's log has no connection line for all $frames frames of $described, read to its end: see $(show "$plugin_log")"
  pipe_name=$(tr -d '\r' <"$plugin_log" | grep -o '\\\\\.\\pipe\\[^ ]*' | head -n 1) || true
elif [ $deep = 1 ]; then
  connection=$(tr -d '\r' <"$plugin_log" | cut -c 21- |
    grep -F "info  connection 1 (TCPSource 4.1, the 16-bit clip of %AVS16%): frames 0-$((frames - 1)), $frames served") ||
    fail log "the plug-in's log has no connection line for all $frames frames of the 16-bit clip of %AVS16% in 4.1: see $(show "$plugin_log")"
  [ "$(value "$client_log" clip)" = yuv444p16 ] || fail client "the client was served '$(value "$client_log" clip)', not the 16-bit clip (yuv444p16)"
else
  grep -q "info  connection 1 (TCPSource 4.1): frames 0-$((frames - 1)), $frames served" "$plugin_log" ||
    fail log "the plug-in's log has no connection line for all $frames frames in 4.1: see $(show "$plugin_log")"
fi
if [ $stream = 0 ]; then
  received=$(value "$client_log" frames)
  verified=$(value "$client_log" verified)
  [ "$received" = "$frames" ] || fail client "the client received $received frames, not $frames"
  [ "$verified" = "$frames" ] || fail client "only $verified of $frames frames matched the pattern"
fi
[ -f "$out" ] || fail output "no output file $(show "$out")"
size=$(stat -c %s "$out")

# The pattern as YUV4MPEG2: the lossless round reads its file back with it,
# the MP4 round measures the decoded frames against what it writes.
checker="$build/demo-tools/y4m_check.exe"
if [ ! -f "$checker" ] || [ tools/demo/y4m_check.cpp -nt "$checker" ] || [ tools/pattern.h -nt "$checker" ] ||
   [ tools/pattern_yc48.h -nt "$checker" ]; then
  mkdir -p "$build/demo-tools"
  i686-w64-mingw32-g++-posix -O2 -Wall -Wextra -Werror -static -I . tools/demo/y4m_check.cpp -o "$checker"
fi
checker="$(realpath "$checker")"

elapsed_ms=$(value "$demo/host.log" elapsed.ms)
served=$(value "$demo/host.log" getFrame.calls)
client_ms=
[ $stream = 1 ] || client_ms=$(value "$client_log" elapsed.ms)
frame_bytes=$((2 * width * height))

if [ $lossless = 1 ]; then
  # The file as a player sees it, read back by a checker of its own rather
  # than by the client that wrote it: the stream header, then per frame
  # "FRAME\n" and the 4:2:2 planes, each equal to that frame of the pattern.
  wine "$checker" "$(win "$out")" "$width" "$height" "$rate_num" "$rate_den" "$frames" >"$demo/check.log" 2>&1 \
    || fail pattern "the output file is not the pattern: $(tr -d '\r' <"$demo/check.log")"
  png="$stem-frame$picture_frame.png"
  convert "$stem.ppm" "$png" || fail picture "convert could not make $(show "$png")"
  rm -f "$stem.ppm"
  awk -v f="$frames" -v ms="$elapsed_ms" -v cms="$client_ms" -v fb="$frame_bytes" -v sz="$size" \
      -v served="$served" -v y4m="$(show "$out")" -v png="$(show "$png")" -v pf="$picture_frame" \
      -v w="$width" -v h="$height" -v plog="$(show "$plugin_log")" -v last="$log_done" '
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
      printf "  plug-in log: %s (its last line: %s)\n", plog, last
    }'
  exit 0
fi

# ---- The MP4, judged with Debian's ffprobe and ffmpeg ----

# Thresholds, and why:
# - PSNR: every decoded frame, each plane, at least 35 dB against its frame
#   of the pattern. x264 at CRF 20 gives this pattern about 50 dB and more;
#   a frame one off (the bars move 4 pixels a frame) or a wrong frame scores
#   below 20 dB, which the demo measures too and prints.
# - Tone: within 1 Hz of 440 + 220 x channel Hz. AAC keeps a tone's pitch;
#   a wrong sample rate (44100 for 48000) moves it by 8 %, swapped channels
#   by 220 Hz.
# - Sound length: within one frame of the video's.
# The 16-bit round judges the luma alone, in 10 bits (PSNR's peak is 1023,
# so the same error scores 12 dB more than in 8 bits): at least 45 dB. x265
# at CRF 20 gives this pattern about 58 dB and more, a frame one off below
# 20 dB. Its reference is the 16-bit pattern brought to yuv420p10le by
# Debian's ffmpeg, which dithers as ffmpeg.exe did before x265 saw the frames.
psnr_floor=35
tone_tolerance=1
[ $deep = 0 ] || psnr_floor=45

probe_entries=codec_name,profile,width,height,r_frame_rate,avg_frame_rate,nb_read_frames,duration,sample_rate,channels
[ $deep = 0 ] || probe_entries=$probe_entries,pix_fmt
probe() {
  ffprobe -v error -count_frames -select_streams "$1" \
    -show_entries stream=$probe_entries \
    -of default=nw=1 "$out" >"$judge/ffprobe-$2.txt" 2>>"$judge/ffprobe.log" || true
}
probed() { sed -n "s/^$2=//p" "$judge/ffprobe-$1.txt" | head -n 1; }

ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$out" >"$judge/streams.txt" 2>"$judge/ffprobe.log" \
  || fail container "ffprobe cannot read $(show "$out"): $(head -n 3 "$judge/ffprobe.log")"
[ "$(tr '\n' ' ' <"$judge/streams.txt")" = "video audio " ] \
  || fail container "the MP4 should hold one video and one audio stream; it holds: $(tr '\n' ' ' <"$judge/streams.txt")"
probe v:0 video
probe a:0 audio

v_codec=$(probed video codec_name) v_profile=$(probed video profile)
v_width=$(probed video width) v_height=$(probed video height)
v_rate=$(probed video r_frame_rate) v_avg=$(probed video avg_frame_rate)
v_frames=$(probed video nb_read_frames) v_seconds=$(probed video duration)
a_codec=$(probed audio codec_name) a_rate=$(probed audio sample_rate)
a_channels=$(probed audio channels) a_seconds=$(probed audio duration)

if [ $deep = 1 ]; then
  # What the encoder wrote, not what the profile asked: ffmpeg with an
  # 8-bit-only libx265, asked for yuv420p10le, warns, writes 8-bit Main and
  # exits 0.
  v_pix=$(probed video pix_fmt)
  [ "$v_codec" = hevc ] || fail video "the video stream is '$v_codec', not HEVC"
  if [ "$v_profile" != "Main 10" ] || [ "$v_pix" != yuv420p10le ]; then
    case "$v_pix" in
      yuv420p|yuvj420p)
        fail video "the video stream is HEVC profile '$v_profile' in $v_pix (8 bits a sample), not Main 10 in yuv420p10le: the encoder wrote no 10-bit video (an ffmpeg whose libx265 is 8-bit only, asked for yuv420p10le, takes yuv420p with no more than a warning, in export.log, and exits 0)" ;;
      *) fail video "the video stream is HEVC profile '$v_profile' in $v_pix, not Main 10 in yuv420p10le" ;;
    esac
  fi
else
  [ "$v_codec" = h264 ] || fail video "the video stream is '$v_codec', not H.264"
fi
[ "$v_width x $v_height" = "$width x $height" ] || fail video "the video is $v_width x $v_height, not $width x $height"
[ "$v_rate" = "$rate_num/$rate_den" ] && [ "$v_avg" = "$rate_num/$rate_den" ] \
  || fail video "the video's frame rate is $v_rate (average $v_avg), not $rate_num/$rate_den"
[ "$v_frames" = "$frames" ] || fail video "ffprobe decoded $v_frames frames, not $frames"
[ "$a_codec" = aac ] || fail sound "the audio stream is '$a_codec', not AAC"
[ "$a_rate" = "$sound_rate" ] && [ "$a_channels" = "$sound_channels" ] \
  || fail sound "the sound is $a_rate Hz with $a_channels channels, not $sound_rate Hz with $sound_channels"
awk -v a="$a_seconds" -v v="$v_seconds" -v f="$frame_seconds" 'BEGIN { d = a - v; exit !(a != "" && (d < 0 ? -d : d) <= f + 1e-6) }' \
  || fail sound "the sound lasts $a_seconds s and the video $v_seconds s: more than one frame ($frame_seconds s) apart"

# PSNR of every decoded frame against the pattern, which the checker writes
# as YUV4MPEG2 into ffmpeg's standard input. Both streams get the frame index
# as time stamp, so frame n meets pattern n; the pattern is brought to the
# encoder's 4:2:0 by the same kind of scaler the encoder used. "first" is the
# pattern frame the reference starts with: 1 measures each frame against the
# next one, what a shifted frame would score. The 16-bit round's pattern is
# the 16-bit clip's (C444p16), brought to 10 bits.
pattern_write=--write pattern_format=yuv420p judged_planes='^psnr_[yuv]$'
[ $deep = 0 ] || pattern_write=--write16 pattern_format=yuv420p10le judged_planes='^psnr_y$'
psnr() {
  local first=$1 name=$2 count=$(( frames - $1 ))
  (cd "$judge" &&
    wine "$checker" $pattern_write "$width" "$height" "$rate_num" "$rate_den" "$count" "$first" 2>"pattern-$name.log" |
    ffmpeg -hide_banner -nostats -i "$out" -f yuv4mpegpipe -i - -lavfi \
      "[0:v]settb=$rate_den/$rate_num,setpts=N[decoded];[1:v]format=$pattern_format,settb=$rate_den/$rate_num,setpts=N[pattern];[decoded][pattern]psnr=stats_file=psnr-$name.txt:shortest=1" \
      -f null - >"psnr-$name.log" 2>&1) || true
}
# Per frame the lowest of the judged planes (all three; the 16-bit round the
# luma); "inf" is a frame without error.
psnr_summary() {
  awk -v planes="$judged_planes" '{ low = 1e9
         for (i = 1; i <= NF; i++) { split($i, kv, ":")
           if (kv[1] ~ planes) { v = kv[2] == "inf" ? 99 : kv[2] + 0; if (v < low) low = v }
           if (kv[1] == "psnr_y") { y = kv[2] == "inf" ? 99 : kv[2] + 0; sum += y } }
         if (NR == 1 || low < min) min = low; if (NR == 1 || low > max) max = low }
       END { printf "%d %.1f %.1f %.1f\n", NR, min, max, NR ? sum / NR : 0 }' "$judge/psnr-$1.txt" 2>/dev/null || echo "0 0 0 0"
}
psnr 0 aligned
read -r p_count p_min p_max p_avg < <(psnr_summary aligned)
[ "$p_count" = "$frames" ] || fail picture "the PSNR pass compared $p_count frames, not $frames (judge/psnr-aligned.log)"
awk -v m="$p_min" -v t="$psnr_floor" 'BEGIN { exit !(m >= t) }' \
  || fail picture "the worst frame scores $p_min dB against the pattern, below the $psnr_floor dB a correct frame reaches (judge/psnr-aligned.txt has every frame)"
shift_note=
if [ "$frames" -ge 2 ]; then
  psnr 1 shifted
  read -r s_count s_min s_max s_avg < <(psnr_summary shifted)
  [ "$s_count" = $((frames - 1)) ] || fail picture "the shifted PSNR pass compared $s_count frames, not $((frames - 1)) (judge/psnr-shifted.log)"
  # The judge itself: were neighbouring frames alike, the floor proved nothing.
  awk -v m="$s_max" -v t="$psnr_floor" 'BEGIN { exit !(m < t) }' \
    || fail picture "a frame measured against the next pattern frame scores $s_max dB, so $psnr_floor dB cannot tell frames apart"
  shift_note="$s_max"
fi

# The tone: the decoded sound as 16-bit samples, per channel the periods
# counted between upward crossings of half its peak (which noise near zero
# cannot fake) and their length measured to a fraction of a sample.
ffmpeg -hide_banner -v error -i "$out" -map 0:a:0 -f s16le -acodec pcm_s16le - 2>"$judge/tone.log" |
  od -An -v -td2 -w$((2 * sound_channels)) |
  awk -v rate="$sound_rate" -v channels="$sound_channels" '
    { for (c = 1; c <= channels; c++) { v = $c; s[c, NR] = v; if (v > peak[c]) peak[c] = v; if (-v > peak[c]) peak[c] = -v } }
    END {
      for (c = 1; c <= channels; c++) {
        h = peak[c] / 2; armed = 0; count = 0
        for (n = 2; n <= NR; n++) {
          v = s[c, n]; p = s[c, n - 1]
          if (v < -h) armed = 1
          else if (armed && p < h && v >= h) { t = n - 1 + (h - p) / (v - p); if (!count) first = t; last = t; count++; armed = 0 }
        }
        hz = count > 1 ? (count - 1) * rate / (last - first) : 0
        db = peak[c] > 0 ? 20 * log(peak[c] / 32768) / log(10) : -999
        printf "%d %.3f %.1f %d\n", c - 1, hz, db, (count > 1 ? count - 1 : 0)
      }
      printf "samples %d\n", NR
    }' >"$judge/tone.txt" || true
tone_words=
for c in $(seq 0 $((sound_channels - 1))); do
  read -r _ hz db periods < <(awk -v c="$c" '$1 == c' "$judge/tone.txt") || true
  want=$((440 + 220 * c))
  [ -n "${hz:-}" ] || fail tone "no sound could be decoded from channel $c (judge/tone.log)"
  awk -v hz="$hz" -v want="$want" -v tol="$tone_tolerance" 'BEGIN { d = hz - want; exit !((d < 0 ? -d : d) <= tol) }' \
    || fail tone "channel $c carries $hz Hz ($periods periods at $db dBFS), not $want Hz"
  awk -v db="$db" 'BEGIN { exit !(db > -30 && db < -1) }' \
    || fail tone "channel $c peaks at $db dBFS; the tone is at about -12 dBFS"
  name=$([ "$c" = 0 ] && echo left || { [ "$c" = 1 ] && echo right || echo "channel $c"; })
  tone_words="$tone_words${tone_words:+, }$name $(printf '%.1f' "$hz") Hz at $db dBFS"
done

# The pictures: one decoded frame, and 20 ms of the decoded sound from the
# middle of the clip, each channel in its own band.
frame_png="$stem-frame$picture_frame.png"
ffmpeg -hide_banner -v error -y -i "$out" -vf "select=eq(n\\,$picture_frame)" -frames:v 1 "$frame_png" 2>"$judge/png.log" \
  && [ -s "$frame_png" ] || fail pictures "ffmpeg could not save frame $picture_frame as $(show "$frame_png") (judge/png.log)"
sound_png="$stem-sound.png"
sound_at=$(awk -v s="$video_seconds" 'BEGIN { t = s / 2 - 0.01; printf "%.3f", t < 0 ? 0 : t }')
ffmpeg -hide_banner -v error -y -i "$out" -filter_complex \
  "[0:a:0]atrim=start=$sound_at:duration=0.02,asetpts=PTS-STARTPTS,showwavespic=s=960x320:split_channels=1:colors=0x50e050|0xffb030[waves];color=c=0x181818:s=960x320[ground];[ground][waves]overlay=shortest=1,format=rgb24" \
  -frames:v 1 "$sound_png" 2>>"$judge/png.log" \
  && [ -s "$sound_png" ] || fail pictures "ffmpeg could not save the sound as $(show "$sound_png") (judge/png.log)"

ffmpeg_line=$(grep '^frame=' "$demo/export.log" | tail -n 1 | tr -s ' ' | sed 's/ *$//')
if [ $stream = 1 ]; then
  # The rate while frames flowed is the plug-in's: the stream's writing
  # lasted as long as ffmpeg.exe took to read it.
  stream_rate=$(printf '%s' "$connection" | sed -n 's/.* MB in [0-9.]* s, \([0-9.]*\) frames\/s, .*/\1/p')
  if [ $deep = 1 ]; then
    video_words="HEVC ($v_profile, $v_pix)" what="the plug-in's %Y4M10% stream straight into the 64-bit ffmpeg.exe"
    holds="the pattern in 10 bits and the tone" judged_what="10-bit luma PSNR"
  else
    video_words="H.264 ($v_profile)" what="the plug-in's %Y4M% stream straight into ffmpeg.exe"
    holds="the pattern and the tone" judged_what="PSNR"
  fi
  # The pipe's name goes through the environment: awk -v would read its
  # backslashes as escapes.
  DEMO_PIPE="$pipe_name" awk -v f="$frames" -v ms="$elapsed_ms" -v sz="$size" -v what="$what" -v holds="$holds" -v vw="$video_words" \
      -v out="$(show "$out")" -v frame_png="$(show "$frame_png")" -v sound_png="$(show "$sound_png")" \
      -v pf="$picture_frame" -v w="$width" -v h="$height" -v rate="$v_rate" -v jw="$judged_what" \
      -v vs="$v_seconds" -v as="$a_seconds" -v ar="$a_rate" -v ac="$a_channels" -v fs="$frame_seconds" \
      -v pmin="$p_min" -v pavg="$p_avg" -v floor="$psnr_floor" -v shift="$shift_note" -v tone="$tone_words" \
      -v at="$sound_at" -v ff="$ffmpeg_line" -v logs="$(show "$demo")" -v conn="${connection#info  }" \
      -v srate="$stream_rate" -v plog="$(show "$plugin_log")" -v last="$log_done" '
    BEGIN {
      pipe = ENVIRON["DEMO_PIPE"]
      printf "\nDone: every frame came through %s, and the MP4 holds %s.\n", what, holds
      printf "  output file: %s (%.1f kB)\n", out, sz / 1e3
      printf "  video:       %s, %d x %d at %s, %d of %d frames decoded\n", vw, w, h, rate, f, f
      at_frames = index(conn, "): ")
      printf "  stream:      %s in the plug-in'"'"'s log:\n", substr(conn, 1, at_frames)
      printf "               %s\n", substr(conn, at_frames + 3)
      printf "               read by ffmpeg.exe itself from %s, which ended with exit code 0\n", pipe
      printf "  sound:       AAC, %d Hz, %d channels, %.3f s; the video lasts %.3f s (one frame, %.3f s, allowed)\n",
             ar, ac, as, vs, fs
      printf "  picture:     %s against the pattern: worst frame %.1f dB, average %.1f dB (at least %d dB wanted)\n",
             jw, pmin, pavg, floor
      if (shift != "")
        printf "               measured against the next pattern frame, no frame scores more than %.1f dB\n", shift
      printf "  tone:        %s (440 and 660 Hz wanted, within 1 Hz)\n", tone
      printf "  time taken:  %.2f s for the whole export, batch start and encoding included\n", ms / 1000
      printf "  throughput:  %s frames/s while the stream was written, as fast as ffmpeg.exe read it\n", srate
      printf "  ffmpeg.exe:  %s\n", ff
      printf "  frame PNG:   %s (frame %d, decoded from the MP4)\n", frame_png, pf
      printf "  sound PNG:   %s (20 ms from %.2f s, left above right)\n", sound_png, at
      printf "  plug-in log: %s (its last line: %s)\n", plog, last
      printf "  logs:        %s (export.log: every line the export printed, ffmpeg progress included)\n", logs
    }'
  exit 0
fi
if [ $deep = 1 ]; then
  awk -v f="$frames" -v ms="$elapsed_ms" -v cms="$client_ms" -v sz="$size" \
      -v out="$(show "$out")" -v frame_png="$(show "$frame_png")" -v sound_png="$(show "$sound_png")" \
      -v pf="$picture_frame" -v w="$width" -v h="$height" -v vp="$v_profile" -v pix="$v_pix" -v rate="$v_rate" \
      -v vs="$v_seconds" -v as="$a_seconds" -v ar="$a_rate" -v ac="$a_channels" -v fs="$frame_seconds" \
      -v pmin="$p_min" -v pavg="$p_avg" -v floor="$psnr_floor" -v shift="$shift_note" -v tone="$tone_words" \
      -v at="$sound_at" -v ff="$ffmpeg_line" -v logs="$(show "$demo")" -v conn="${connection#info  }" \
      -v plog="$(show "$plugin_log")" -v last="$log_done" '
    function per_s(n, t) { return t > 0 ? n * 1000 / t : 0 }
    BEGIN {
      printf "\nDone: every frame came through the plug-in'"'"'s 16-bit clip into ffmpeg.exe, and the MP4 holds the pattern in 10 bits and the tone.\n"
      printf "  output file: %s (%.1f kB)\n", out, sz / 1e3
      printf "  video:       HEVC (%s, %s), %d x %d at %s, %d of %d frames decoded\n", vp, pix, w, h, rate, f, f
      at_frames = index(conn, "): ")
      printf "  16-bit clip: %s in the plug-in'"'"'s log:\n", substr(conn, 1, at_frames)
      printf "               %s\n", substr(conn, at_frames + 3)
      printf "               every sample of all %d frames as the client expected (YC48 pattern, YUV444P16)\n", f
      printf "  sound:       AAC, %d Hz, %d channels, %.3f s; the video lasts %.3f s (one frame, %.3f s, allowed)\n",
             ar, ac, as, vs, fs
      printf "  picture:     10-bit luma PSNR against the pattern: worst frame %.1f dB, average %.1f dB (at least %d dB wanted)\n",
             pmin, pavg, floor
      if (shift != "")
        printf "               measured against the next pattern frame, no frame scores more than %.1f dB\n", shift
      printf "  tone:        %s (440 and 660 Hz wanted, within 1 Hz)\n", tone
      printf "  time taken:  %.2f s for the whole export, batch start and encoding included\n", ms / 1000
      printf "  throughput:  %.1f frames/s while frames flowed, as fast as ffmpeg.exe took them\n", per_s(f, cms)
      printf "  ffmpeg.exe:  %s\n", ff
      printf "  frame PNG:   %s (frame %d, decoded from the MP4)\n", frame_png, pf
      printf "  sound PNG:   %s (20 ms from %.2f s, left above right)\n", sound_png, at
      printf "  plug-in log: %s (its last line: %s)\n", plog, last
      printf "  logs:        %s (export.log: every line the export printed, ffmpeg progress included)\n", logs
    }'
  exit 0
fi
awk -v f="$frames" -v ms="$elapsed_ms" -v cms="$client_ms" -v sz="$size" -v served="$served" \
    -v out="$(show "$out")" -v frame_png="$(show "$frame_png")" -v sound_png="$(show "$sound_png")" \
    -v pf="$picture_frame" -v w="$width" -v h="$height" -v vp="$v_profile" -v rate="$v_rate" \
    -v vs="$v_seconds" -v as="$a_seconds" -v ar="$a_rate" -v ac="$a_channels" -v fs="$frame_seconds" \
    -v pmin="$p_min" -v pavg="$p_avg" -v floor="$psnr_floor" -v shift="$shift_note" -v tone="$tone_words" \
    -v at="$sound_at" -v ff="$ffmpeg_line" -v logs="$(show "$demo")" \
    -v plog="$(show "$plugin_log")" -v last="$log_done" '
  function per_s(n, t) { return t > 0 ? n * 1000 / t : 0 }
  BEGIN {
    printf "\nDone: every frame came through the plug-in into ffmpeg.exe, and the MP4 holds the pattern and the tone.\n"
    printf "  output file: %s (%.1f kB)\n", out, sz / 1e3
    printf "  video:       H.264 (%s), %d x %d at %s, %d of %d frames decoded\n", vp, w, h, rate, f, f
    printf "  sound:       AAC, %d Hz, %d channels, %.3f s; the video lasts %.3f s (one frame, %.3f s, allowed)\n",
           ar, ac, as, vs, fs
    printf "  picture:     PSNR against the pattern: worst frame %.1f dB, average %.1f dB (at least %d dB wanted)\n",
           pmin, pavg, floor
    if (shift != "")
      printf "               measured against the next pattern frame, no frame scores more than %.1f dB\n", shift
    printf "  tone:        %s (440 and 660 Hz wanted, within 1 Hz)\n", tone
    printf "  time taken:  %.2f s for the whole export, batch start and encoding included\n", ms / 1000
    printf "  throughput:  %.1f frames/s while frames flowed, as fast as ffmpeg.exe took them\n", per_s(f, cms)
    printf "  ffmpeg.exe:  %s\n", ff
    printf "  frame PNG:   %s (frame %d, decoded from the MP4)\n", frame_png, pf
    printf "  sound PNG:   %s (20 ms from %.2f s, left above right)\n", sound_png, at
    printf "  plug-in log: %s (its last line: %s)\n", plog, last
    printf "  logs:        %s (export.log: every line the export printed, ffmpeg progress included)\n", logs
  }'

# Asked for, the README's demo block becomes this run's log: generated, never
# pasted. Other runs leave the checkout as it is (the block would change with
# every run's times, process ids and port).
if [ $readme = 1 ]; then
  block="$demo/readme-block.txt"
  tr -d '\r' <"$plugin_log" | sed 's/^/    /' >"$block"
  written=
  for readme_file in README.md README.ja.md; do
    [ -f "$readme_file" ] || continue
    if [ "$(grep -cx '<!-- demo-log -->' "$readme_file")" != 1 ] ||
       [ "$(grep -cx '<!-- /demo-log -->' "$readme_file")" != 1 ]; then
      [ "$readme_file" = README.md ] && fail readme "README.md has not one pair of <!-- demo-log --> and <!-- /demo-log --> lines"
      echo "  $readme_file has no demo-log markers; it is left as it is"
      continue
    fi
    awk -v block="$block" '
      $0 == "<!-- /demo-log -->" { skip = 0 }
      !skip { print }
      $0 == "<!-- demo-log -->" { while ((getline line < block) > 0) print line; skip = 1 }' \
      "$readme_file" >"$readme_file.new" && mv "$readme_file.new" "$readme_file"
    written="$written${written:+ and }$readme_file"
  done
  echo "  README:      the demo-log block of $written is this run's plug-in log"
fi

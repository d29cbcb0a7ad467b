#!/usr/bin/env bash
# Frame-serving throughput under Wine, in one run: framulcator.auo in the
# stand-in host serving a TCPSource-like client, side by side with a bare
# protocol server, a raw TCP stream, an anonymous pipe and the idle loop's CPU;
# at 1920x1080 also the 16-bit clip of a %AVS16% profile (YUV444P16 from the
# host's YC48) and the core's conversion alone, and in exports of their own
# the YUV4MPEG2 streams of %Y4M%, %Y4M10% and %Y4M16%, each beside a bare
# named-pipe blast of the same bytes and its conversion alone; framulcator.auo2 in the
# stand-in ExEdit2 host against the bare server, in the 64-bit prefix; the
# sound file a %WAV% profile gets, against a plain write of as many bytes,
# and its share of a whole export's time; the CPU time per served 1920x1080
# frame in both dialects (3.x and TCPDeliver 0.2's 4.1) and of the 16-bit
# clip against the raw stream's of the same bytes; and whole exports with
# the export's log against exports whose log cannot be written.
#
#   bench/run.sh [--quick] [--no-build] [--bin DIR] [--bin64 DIR] [--count-calls]
#
#   --quick        one small size, few frames, one round: shows the benchmark
#                  still runs (its numbers mean nothing)
#   --no-build     skip tools/setup.sh and tools/build.sh and use what is
#                  built ($BUILD_DIR, default build; the 64-bit build in its x64)
#   --bin DIR      take the 32-bit programs from DIR
#   --bin64 DIR    take standin_host2.exe and framulcator.auo2 from DIR
#   --count-calls  also count the socket calls per frame of the plug-in and
#                  of the bare server (a short traced run, slow)
set -euo pipefail

quick=0 build=1 countCalls=0 bin="" bin64=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --no-build) build=0 ;;
    --bin) [ $# -ge 2 ] || { echo "bench: --bin needs a folder" >&2; exit 64; }
           bin="$(cd "$2" && pwd)"; shift ;;
    --bin64) [ $# -ge 2 ] || { echo "bench: --bin64 needs a folder" >&2; exit 64; }
           bin64="$(cd "$2" && pwd)"; shift ;;
    --count-calls) countCalls=1 ;;
    *) echo "usage: bench/run.sh [--quick] [--no-build] [--bin DIR] [--bin64 DIR] [--count-calls]" >&2; exit 64 ;;
  esac
  shift
done
cd "$(dirname "$0")/.."

export WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-framulcator}"
export WINEPREFIX64="${WINEPREFIX64:-$WINEPREFIX-x64}"
[ -n "$bin" ] || bin="${BUILD_DIR:-build}/bin"
[ -n "$bin64" ] || bin64="${BUILD_DIR:-build}/x64/bin"
if [ $build = 1 ]; then
  tools/setup.sh
  tools/build.sh >/dev/null
fi
for f in "$bin/standin_host.exe" "$bin/framulcator.auo" "$bin/bench_client.exe" "$bin/bench_peer.exe" \
         "$bin/bench_convert.exe" "$bin/tcpsource_client.exe" "$bin64/standin_host2.exe" "$bin64/framulcator.auo2"; do
  [ -f "$f" ] || { echo "bench: $f is missing (build first)" >&2; exit 2; }
done

# Each size: every line takes turns of 150 ms not counted and 300 ms
# counted, two turns a round, seven rounds and one to start (about 45 s a
# size, whatever the machine's speed).
# The sound: stereo at 48 kHz as long as soundFrames frames at 30000/1001
# (about 256 MB in a full run), in soundRounds rounds.
# The .auo2 is measured at size2 only.
# Both dialects are served at sizeBoth (one connection, turns of each), and
# the 16-bit clip beside them with the conversion alone; the CPU per frame is
# read at that size over cpuRounds rounds of cpuCount frames (a third as many
# of the 16-bit clip: as many bytes).
# The sound's share: whole exports of shareFrames frames at shareSize with
# their sound, in shareRounds rounds.
# The streams are measured at sizeBoth too, each opening streamFrames
# frames long (more than a turn reads).
if [ $quick = 1 ]; then
  sizes="64x64" rounds=1 timing="--turns 1 --warmup-ms 50 --turn-ms 100" idleMs=2500 windowS=1
  soundFrames=300 soundRounds=1 size2=64x64 sizeBoth=64x64 cpuCount=20 cpuRounds=1
  logSize=64x64 logFrames=30 logRounds=1 shareSize=64x64 shareFrames=30 shareRounds=1
else
  sizes="1920x1080 1280x720 640x480 64x64" rounds=7 timing="--turns 2" idleMs=7000 windowS=5
  soundFrames=40000 soundRounds=5 size2=1920x1080 sizeBoth=1920x1080 cpuCount=150 cpuRounds=4
  logSize=640x480 logFrames=300 logRounds=7 shareSize=1920x1080 shareFrames=300 shareRounds=3
fi
allModes="served,bare,raw,pipe-frame,pipe-64k,pipe-64k-1m,whole"
# The clip's length; frame numbers wrap at it.
frames=300 streamFrames=3000

work="$(mktemp -d /tmp/framulcator-bench.XXXXXX)"
hostPid="" hostUnix=""
cleanup() {
  # Only the idle export this script started in the background, by its ids.
  if [ -n "$hostPid" ]; then
    [ -n "$hostUnix" ] && kill "$hostUnix" 2>/dev/null
    kill "$hostPid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# An installation as AviUtl users have it: the host, the plug-in and its
# profile file in one folder, the encoder tools in "tools" beside them.
install="$work/AviUtl"
mkdir -p "$install/tools" "$work/Temp" "$work/Out" "$work/reports"
cp "$bin/standin_host.exe" "$bin/framulcator.auo" "$install/"
cp "$bin/bench_client.exe" "$bin/bench_peer.exe" "$bin/bench_convert.exe" "$bin/tcpsource_client.exe" \
  "$install/tools/"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Wine puts its own TEMP over the one it inherits; the host gets its own here.
printf '@echo off\r\nset "TEMP=%s"\r\n"%%~dp0standin_host.exe" %%*\r\n' "$(winpath "$work/Temp")" \
  > "$install/run_host.bat"

# profile LINE...: profile 0, one line each.
profile() {
  { printf '!bench\r\n'; printf '%s\r\n' "$@"; printf 'exit\r\n'; } > "$install/framulcator.ini"
}
# run_host W H FRAMES [OPTION...]: one export through profile 0, the host
# costing nothing.
run_host() {
  local w="$1" h="$2" n="$3"
  shift 3
  wine cmd /c "$(winpath "$install/run_host.bat")" --settings 0,0 --static-frame \
    --width "$w" --height "$h" --frames "$n" --output "$(winpath "$work/Out/out.mp4")" "$@"
}
check_host() {
  grep -q '^result=1' "$1" || { echo "bench: the export did not succeed:" >&2; cat "$1" >&2; exit 1; }
}

# The YUV4MPEG2 streams at W x H: an export for each, of a profile that
# names that stream's variable alone, as a user who encodes from the stream
# has it (the serving loop looks at every pipe of the export between a
# stream's frames, and a served clip's connection looks at them too between
# requests, so the streams are kept out of the clips' export and out of
# each other's). bench_client reads each stream from the pipe the batch
# names, as an encoder does, against bench_peer's blast of the same bytes on
# a pipe made as the plug-in makes its own, and times the stream's
# conversion alone.
run_streams() {
  local w="$1" h="$2" variable suffix report
  for variable in Y4M Y4M10 Y4M16; do
    suffix="${variable#Y4M}"
    report="$work/reports/y4m$suffix-${w}x$h.txt"
    profile "bench_client.exe rounds --y4m$suffix %$variable% --width $w --height $h --frames $streamFrames --rounds $rounds $timing --modes y4m$suffix,blast$suffix,convert-y4m$suffix --label y4m$suffix --report \"$(winpath "$report")\""
    run_host "$w" "$h" "$streamFrames" > "$work/host-y4m$suffix.txt"
    check_host "$work/host-y4m$suffix.txt"
    tr -d '\r' < "$report" 2>/dev/null | grep -qx 'failures=0' ||
      { echo "bench: a line failed in the %$variable% export" >&2; exit 1; }
    reports+=("$(winpath "$report")")
  done
}

reports=()
for size in $sizes; do
  w="${size%x*}" h="${size#*x}"
  report="$work/reports/$size.txt"
  modes="$allModes" scripts="--script %AVS%"
  # There the profile names %AVS16% too, so the export serves the 16-bit
  # clip on a second port; the client reads its script (the job's script's
  # name with 16 added: tmp<pid>__tavrine16.avs).
  if [ "$size" = "$sizeBoth" ]; then
    modes="served,served41,served16,${allModes#served,},convert" scripts="--script %AVS% --script16 %AVS16%"
  fi
  profile "bench_client.exe rounds $scripts --width $w --height $h --frames $frames --rounds $rounds $timing --modes $modes --report \"$(winpath "$report")\""
  run_host "$w" "$h" "$frames" > "$work/host-$size.txt"
  check_host "$work/host-$size.txt"
  tr -d '\r' < "$report" 2>/dev/null | grep -qx 'failures=0' ||
    { echo "bench: a line failed at $size" >&2; exit 1; }
  reports+=("$(winpath "$report")")
  if [ "$size" = "$sizeBoth" ]; then
    run_streams "$w" "$h"
  fi
done

# ---- framulcator.auo2 in the stand-in ExEdit2 host ----

# As ExEdit2 keeps it: the plug-in, its profile file and its tools in the
# data folder's Plugin folder, the host elsewhere; the 64-bit prefix runs the
# 32-bit benchmark programs as well.
install2="$work/aviutl2"
plugin2="$install2/data/Plugin"
mkdir -p "$plugin2/tools"
cp "$bin64/standin_host2.exe" "$install2/"
cp "$bin64/framulcator.auo2" "$plugin2/"
cp "$bin/bench_client.exe" "$bin/bench_peer.exe" "$plugin2/tools/"
printf '@echo off\r\nset "TEMP=%s"\r\n"%%~dp0standin_host2.exe" --plugin "%s" %%*\r\n' \
  "$(winpath "$work/Temp")" "$(winpath "$plugin2/framulcator.auo2")" > "$install2/run_host2.bat"
w="${size2%x*}" h="${size2#*x}"
report="$work/reports/auo2-$size2.txt"
printf '!bench\r\n%s\r\nexit\r\n' "bench_client.exe rounds --script %AVS% --width $w --height $h --frames $frames \
--rounds $rounds $timing --modes served,bare --label auo2 --report \"$(winpath "$report")\"" > "$plugin2/framulcator.ini"
WINEPREFIX="$WINEPREFIX64" WINEARCH=win64 wine cmd /c "$(winpath "$install2/run_host2.bat")" --static-frame \
  --width "$w" --height "$h" --frames "$frames" --output "$(winpath "$work/Out/out.mp4")" > "$work/host2.txt"
check_host "$work/host2.txt"
tr -d '\r' < "$report" 2>/dev/null | grep -qx 'failures=0' ||
  { echo "bench: a line of the .auo2 failed" >&2; exit 1; }
reports+=("$(winpath "$report")")

# ---- The idle serving loop: an export whose encoder does not connect ----

# CPU time of a process, all its threads, in ns.
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
# The wineserver of this prefix is the one process that works in its
# server-<device>-<inode of the prefix> folder. Its program name depends on
# the Wine packages (wineserver, wineserver32, wineserver64), so it is found
# by that folder and by being a wineserver of any name.
wineserver_pid() {
  local tag p
  tag="$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))"
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/cwd" 2>/dev/null)" in */"$tag") ;; *) continue ;; esac
    case "$(basename "$(readlink "$p/exe" 2>/dev/null)")" in wineserver*) echo "${p#/proc/}"; return ;; esac
  done
}
# The Wine process whose command line holds every word given (our folder's
# name is in every path of this run; the arguments are words of their own).
unix_pid_of() {
  local f word all
  for f in $(grep -l -a -F -e "$1" /proc/[0-9]*/cmdline 2>/dev/null); do
    all=1
    for word in "${@:2}"; do grep -q -a -F -e "$word" "$f" 2>/dev/null || { all=0; break; }; done
    if [ $all = 1 ]; then f="${f#/proc/}"; echo "${f%/cmdline}"; return; fi
  done
}

marker="$work/idle.started"
profile "bench_client.exe idle --ms $idleMs --marker \"$(winpath "$marker")\""
run_host 64 64 10 > "$work/host-idle.txt" &
hostPid=$!
for _ in $(seq 600); do [ -f "$marker" ] && break; sleep 0.05; done
[ -f "$marker" ] || { echo "bench: the idle export did not start its batch" >&2; exit 1; }
# Let the batch's start settle before the window opens.
sleep 0.5
stem="$(basename "$work")"
hostUnix="$(unix_pid_of standin_host.exe "$stem")" sleeperUnix="$(unix_pid_of bench_client.exe "$stem")"
serverUnix="$(wineserver_pid)"
[ -n "$hostUnix" ] && [ -n "$sleeperUnix" ] && [ -n "$serverUnix" ] ||
  { echo "bench: not found: host \"$hostUnix\", idle program \"$sleeperUnix\", wineserver \"$serverUnix\"" >&2; exit 1; }
t0=$(date +%s%N) h0=$(cpu_ns "$hostUnix") s0=$(cpu_ns "$serverUnix") z0=$(cpu_ns "$sleeperUnix")
sleep "$windowS"
t1=$(date +%s%N) h1=$(cpu_ns "$hostUnix") s1=$(cpu_ns "$serverUnix") z1=$(cpu_ns "$sleeperUnix")
wait "$hostPid"
hostPid=""
check_host "$work/host-idle.txt"
awk -v h=$((h1 - h0)) -v s=$((s1 - s0)) -v z=$((z1 - z0)) -v t=$((t1 - t0)) 'BEGIN {
  printf "window.seconds=%.1f\nhost.percent=%.3f\nwineserver.percent=%.3f\nsleeper.percent=%.3f\n",
    t / 1e9, 100 * h / t, 100 * s / t, 100 * z / t }' > "$work/reports/idle.txt"

# ---- The sound file of a %WAV% profile ----

# The profile names %WAV% in a line of its own, so the job writes the sound
# before the batch starts; the host hands out one prepared block, so only
# the plug-in's reading and writing is timed (from the first getAudio call
# to the progress call that reports the whole sound written). The plain
# write puts as many bytes from memory into the same TEMP folder in the
# same 1 MiB blocks. The two take turns, in alternating order.
profile 'rem %WAV%'
soundReport="$work/reports/sound.txt"
samples=$(( soundFrames * 1001 * 48000 / 30000 )) wavUs="" plainUs=""
soundBytes=$(( samples * 4 + 44 ))
: > "$soundReport"
for round in $(seq "$soundRounds"); do
  for turn in $([ $((round % 2)) = 1 ] && echo "wav plain" || echo "plain wav"); do
    if [ $turn = wav ]; then
      run_host 64 64 "$soundFrames" --sound 48000,2 --static-sound > "$work/host-sound.txt"
      check_host "$work/host-sound.txt"
      grep -q "^sound.samples=$samples" "$work/host-sound.txt" ||
        { echo "bench: the host's sound is not $samples sample frames long" >&2; exit 1; }
      wavUs="$(tr -d '\r' < "$work/host-sound.txt" | sed -n 's/^sound.us=//p')"
    else
      plainUs="$(wine "$install/tools/bench_client.exe" write --bytes "$soundBytes" --block 1048576 \
        --path "$(winpath "$work/Temp/plain.wav")" | tr -d '\r' | sed -n 's/^write.us=//p')"
    fi
  done
  [ -n "$wavUs" ] && [ -n "$plainUs" ] || { echo "bench: the sound round $round measured nothing" >&2; exit 1; }
  echo "sound round=$round bytes=$soundBytes wav.us=$wavUs plain.us=$plainUs" >> "$soundReport"
done

# ---- The sound's share of an export's time ----

# Whole exports as a user has them: shareFrames frames at shareSize served
# to tcpsource_client (every frame asked in turn, as TCPSource asks them,
# nothing kept), with stereo sound at 48 kHz as long as the video, for a
# profile that names %WAV%. The host times the sound file (from its first
# getAudio call to the progress call that reports the whole sound written)
# and its whole output call; it hands out one prepared frame and one
# prepared block of sound, so what is timed is the plug-in's.
profile 'rem %WAV%' "tcpsource_client.exe %AVS% --discard"
shareReport="$work/reports/share.txt"
: > "$shareReport"
for round in $(seq "$shareRounds"); do
  run_host "${shareSize%x*}" "${shareSize#*x}" "$shareFrames" --sound 48000,2 --static-sound \
    > "$work/host-share.txt"
  check_host "$work/host-share.txt"
  shareUs="$(tr -d '\r' < "$work/host-share.txt" | sed -n 's/^sound.us=//p')"
  shareMs="$(tr -d '\r' < "$work/host-share.txt" | sed -n 's/^elapsed.ms=//p')"
  [ -n "$shareUs" ] && [ -n "$shareMs" ] ||
    { echo "bench: the sound's share round $round measured nothing" >&2; exit 1; }
  echo "share round=$round size=$shareSize frames=$shareFrames sound.us=$shareUs elapsed.ms=$shareMs" >> "$shareReport"
done

# ---- CPU time per served frame: the plug-in in both dialects and 16 bits, the raw streams ----

# One export whose encoder is bench_client cpu: it moves cpuCount frames in
# 3.2 and in 4.1 (both on the 8-bit clip's connection) and a third as many
# of the 16-bit clip (3.2, on a connection of its own), round r in that order
# turned by r.
# Around each run it makes a marker and waits for this script's answer, so
# the counters of the host's Wine process and the wineserver are read while
# nothing moves. Then bench_client cpu against bench_peer's raw streams of
# the 8-bit and of the 16-bit clip's bytes, each sending process and the
# wineserver read alike. The client's own CPU is not counted; the
# wineserver's work for it is, on every line alike.
markers="$work/markers"
mkdir -p "$markers"
wait_marker() {
  local _
  for _ in $(seq 12000); do [ -f "$1" ] && return 0; sleep 0.005; done
  echo "bench: $(basename "$1") never came" >&2
  return 1
}
# cpu_runs LINE=PID...: reads PID and the wineserver around every run of
# each LINE, in the client's order (round r: the list turned by r), into the
# CPU report.
cpuReport="$work/reports/cpu.txt"
: > "$cpuReport"
cpu_runs() {
  local lines=("$@") round i entry line pid p0 s0 p1 s1 moved
  for round in $(seq 0 $((cpuRounds - 1))); do
    for i in $(seq 0 $((${#lines[@]} - 1))); do
      entry="${lines[$(( (i + round) % ${#lines[@]} ))]}"
      line="${entry%%=*}" pid="${entry#*=}"
      wait_marker "$markers/$round.$line.ready"
      p0=$(cpu_ns "$pid") s0=$(cpu_ns "$serverUnix")
      : > "$markers/$round.$line.go"
      wait_marker "$markers/$round.$line.done"
      p1=$(cpu_ns "$pid") s1=$(cpu_ns "$serverUnix")
      : > "$markers/$round.$line.read"
      # The client's done marker says how many frames the run moved.
      moved="$(tr -d '\r\n' < "$markers/$round.$line.done")"
      case "$moved" in frames=[1-9]*) ;; *) echo "bench: $round.$line.done says \"$moved\"" >&2; return 1 ;; esac
      echo "cpu line=$line round=$round process.ns=$((p1 - p0)) wineserver.ns=$((s1 - s0)) $moved" >> "$cpuReport"
    done
  done
}
w="${sizeBoth%x*}" h="${sizeBoth#*x}"
cpuArgs=(--width "$w" --height "$h" --frames "$frames" --count "$cpuCount" --rounds "$cpuRounds"
         --markers "$(winpath "$markers")")
profile "bench_client.exe cpu --script %AVS% --script16 %AVS16% ${cpuArgs[*]:0:10} --markers \"$(winpath "$markers")\""
run_host "$w" "$h" "$frames" > "$work/host-cpu.txt" &
hostPid=$!
wait_marker "$markers/start"
hostUnix="$(unix_pid_of standin_host.exe "$stem")" serverUnix="$(wineserver_pid)"
[ -n "$hostUnix" ] && [ -n "$serverUnix" ] ||
  { echo "bench: not found: host \"$hostUnix\", wineserver \"$serverUnix\"" >&2; exit 1; }
cpu_runs 3.2="$hostUnix" 4.1="$hostUnix" 16="$hostUnix"
wait "$hostPid"
hostPid=""
check_host "$work/host-cpu.txt"
rm -f "$markers"/*
wine "$install/tools/bench_client.exe" cpu --line raw "${cpuArgs[@]}" > "$work/cpu-raw.txt" 2>&1 &
rawPid=$!
wait_marker "$markers/start"
peerUnix="$(unix_pid_of bench_peer.exe "$stem" yuy2)" peer16Unix="$(unix_pid_of bench_peer.exe "$stem" yuv444p16)"
serverUnix="$(wineserver_pid)"
[ -n "$peerUnix" ] && [ -n "$peer16Unix" ] ||
  { echo "bench: the raw streams' bench_peer were not found: \"$peerUnix\", \"$peer16Unix\"" >&2; exit 1; }
cpu_runs raw="$peerUnix" raw16="$peer16Unix"
wait "$rawPid" || { echo "bench: the raw cpu runs failed:" >&2; cat "$work/cpu-raw.txt" >&2; exit 1; }

# ---- The export's log: written, or a log that cannot be written ----

# Whole exports through tcpsource_client (every frame asked in turn, nothing
# checked or kept), the host's own time for its output call: once with
# framulcator.log written as usual, once with a folder of that name in its
# place, so the plug-in skips the file. The two take turns, in alternating
# order.
profile "tcpsource_client.exe %AVS% --discard"
logReport="$work/reports/log.txt"
: > "$logReport"
for round in $(seq "$logRounds"); do
  for turn in $([ $((round % 2)) = 1 ] && echo "written skipped" || echo "skipped written"); do
    rm -rf "$install/framulcator.log"
    [ $turn = skipped ] && mkdir "$install/framulcator.log"
    run_host "${logSize%x*}" "${logSize#*x}" "$logFrames" > "$work/host-log.txt"
    check_host "$work/host-log.txt"
    if [ $turn = written ]; then
      grep -q 'done: every frame was served' "$install/framulcator.log" ||
        { echo "bench: the export's log has no closing line" >&2; exit 1; }
    fi
    echo "log turn=$turn round=$round ms=$(tr -d '\r' < "$work/host-log.txt" | sed -n 's/^elapsed.ms=//p')" >> "$logReport"
  done
done
rm -rf "$install/framulcator.log"

# ---- Socket calls per frame (--count-calls) ----

# Wine's socket trace on: every send, recv and select of the plug-in's
# process (one export, the served line alone, so that its connection never
# waits for another line) and of the bare server's (the bare line alone),
# divided by the frames each served. The clip's opening and the last frame's
# pre-request are counted too.
count_calls() {
  local calls="--width 1920 --height 1080 --frames $frames --rounds 1 --turns 1 --warmup-ms 0 --turn-ms 1500"
  local served="$work/reports/calls-served.txt" bare="$work/reports/calls-bare.txt"
  profile "bench_client.exe rounds --script %AVS% $calls --modes served --report \"$(winpath "$served")\""
  WINEDEBUG=-all,+pid,+winsock run_host 1920 1080 "$frames" > "$work/host-calls.txt" 2> "$work/trace-served.txt"
  check_host "$work/host-calls.txt"
  WINEDEBUG=-all,+pid,+winsock wine "$install/tools/bench_client.exe" rounds $calls --modes bare \
    --report "$(winpath "$bare")" > /dev/null 2> "$work/trace-bare.txt"
  local hostId bareId
  hostId="$(sed -n 's/^host.pid=\([0-9]*\).*/\1/p' "$work/host-calls.txt" | head -1)"
  bareId="$(tr -d '\r' < "$bare" | sed -n 's/^moved mode=bare server=\([0-9]*\).*/\1/p')"
  echo "socket calls per 1920x1080 frame, from Wine's trace:"
  for line in "served $hostId $served" "bare $bareId $bare"; do
    set -- $line
    local moved
    moved="$(tr -d '\r' < "$3" | sed -n "s/^moved mode=$1 server=[0-9]* frames=\([0-9]*\).*/\1/p")"
    awk -v pid="$(printf '%04x' "$2")" -v frames="$moved" -v name="$1" -F: '
      $1 == pid && $5 ~ /^WS2_sendto socket/ { sends++ }
      $1 == pid && $5 ~ /^WS2_recv_base socket/ { recvs++ }
      $1 == pid && $5 ~ /^select read/ { selects++ }
      END { printf "  %-7s %4d frames: send %.2f, recv %.2f, select %.2f a frame\n",
              name, frames, sends / frames, recvs / frames, selects / frames }' "$work/trace-$1.txt"
  done
}

# ---- The table ----

echo "Framulcator frame-serving benchmark, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, $(wine --version)"
echo "(medians of $rounds round(s); MB/s counts pixel bytes, 10^6 bytes; frame time: request to last byte;"
echo " frames: frames counted over all rounds)"
if [ $quick = 1 ]; then
  echo "(--quick: a smoke run, the numbers mean nothing)"
fi
echo
wine "$install/tools/bench_client.exe" table --idle "$(winpath "$work/reports/idle.txt")" \
  --sound "$(winpath "$soundReport")" --sound-share "$(winpath "$shareReport")" "${reports[@]}" |
  tr -d '\r'
echo
# Medians over the rounds, per frame; the ratios are of the medians.
awk -v size="$sizeBoth" -v rounds="$cpuRounds" '
  function median(list, n,   i, j, t, a) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    p[f["line"]] = p[f["line"]] " " f["process.ns"] / f["frames"] / 1e3
    s[f["line"]] = s[f["line"]] " " f["wineserver.ns"] / f["frames"] / 1e3
    t[f["line"]] = t[f["line"]] " " (f["process.ns"] + f["wineserver.ns"]) / f["frames"] / 1e3
  }
  END {
    printf "CPU time per %s frame, the serving process and the wineserver together (median of %d round(s), us):\n", size, rounds
    split("3.2 4.1 raw 16 raw16", lines, " ")
    label["3.2"] = "served 3.x: standin_host with framulcator.auo"
    label["4.1"] = "served 4.1: the same, TCPDeliver 0.2 dialect"
    label["raw"] = "raw TCP stream: bench_peer, 64 KiB sends"
    label["16"] = "served 16-bit (YUV444P16 from YC48, 3.x)"
    label["raw16"] = "raw TCP stream of as many bytes (6wh a frame)"
    for (i = 1; i <= 5; i++) {
      l = lines[i]
      if (t[l] == "") continue
      total[l] = median(t[l])
      printf "  %-46s %8.1f  (process %.1f, wineserver %.1f)\n", label[l], total[l], median(p[l]), median(s[l])
    }
    if (total["raw"] > 0 && total["3.2"] > 0)
      printf "  ratios: 4.1/3.x %.3f, served 3.x/raw %.3f, served 4.1/raw %.3f\n",
        total["4.1"] / total["3.2"], total["3.2"] / total["raw"], total["4.1"] / total["raw"]
    if (total["raw16"] > 0 && total["16"] > 0)
      printf "  16-bit: served/raw of as many bytes %.3f (the process alone %.3f), served 16-bit/served 3.x %.3f\n",
        total["16"] / total["raw16"], median(p["16"]) / median(p["raw16"]), total["16"] / total["3.2"]
  }' "$cpuReport"
echo
# Medians of each turn's host time; the spread is of the rounds' ratios.
awk -v size="$logSize" -v frames="$logFrames" -v rounds="$logRounds" '
  function median(list, n,   i, j, t, a) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    ms[f["turn"]] = ms[f["turn"]] " " f["ms"]
    by[f["round"], f["turn"]] = f["ms"]
  }
  END {
    lo = 1e9; hi = 0
    for (r = 1; r <= rounds; r++) {
      q = by[r, "written"] / by[r, "skipped"]
      if (q < lo) lo = q
      if (q > hi) hi = q
    }
    w = median(ms["written"]); k = median(ms["skipped"])
    printf "An export with its log against one whose log cannot be written (%s, %d frames, median of %d round(s)):\n", size, frames, rounds
    printf "  written %.0f ms, skipped %.0f ms: ratio %.3f (rounds %.3f-%.3f), wanted <= 1.03 %s\n",
      w, k, w / k, lo, hi, w / k <= 1.03 ? "PASS" : "FAIL"
  }' "$logReport"
if [ $countCalls = 1 ]; then
  echo
  count_calls
fi

#!/usr/bin/env bash
# Judges the file a test under Wine left in FOLDER with Debian's ffprobe,
# as the demo judges its output: FOLDER/clip.mp4 must hold, stream by
# stream, each value FOLDER/expected.txt names, a line "STREAM KEY=VALUE"
# each ("v:0 pix_fmt=yuv420p10le"). Frames are counted by decoding
# (nb_read_frames). Prints what it found; exits 1 on the first fault.
#
#   tests/exedit2/ffprobe_judge.sh FOLDER
set -euo pipefail
folder=${1:?usage: ffprobe_judge.sh FOLDER}
file="$folder/clip.mp4" expected="$folder/expected.txt"
[ -s "$file" ] || { echo "ffprobe_judge: no $file (the test that writes it failed or did not run)" >&2; exit 1; }
[ -s "$expected" ] || { echo "ffprobe_judge: no $expected" >&2; exit 1; }
command -v ffprobe >/dev/null || { echo "ffprobe_judge: Debian's ffprobe is missing (tools/setup.sh installs ffmpeg)" >&2; exit 1; }

faults=0 checked=0
for stream in $(cut -d' ' -f1 "$expected" | sort -u); do
  keys=$(awk -v s="$stream" '$1 == s { split($2, kv, "="); printf "%s%s", n++ ? "," : "", kv[1] }' "$expected")
  found=$(ffprobe -v error -count_frames -select_streams "$stream" -show_entries "stream=$keys" \
            -of default=nw=1 "$file") || { echo "ffprobe_judge: ffprobe cannot read $file" >&2; exit 1; }
  while read -r _ pair; do
    key=${pair%%=*} want=${pair#*=}
    got=$(printf '%s\n' "$found" | sed -n "s/^$key=//p" | head -n 1)
    checked=$((checked + 1))
    if [ "$got" = "$want" ]; then
      echo "$stream $key=$got"
    else
      echo "ffprobe_judge: $stream $key is '$got', not '$want' in $file" >&2
      faults=$((faults + 1))
    fi
  done < <(awk -v s="$stream" '$1 == s' "$expected")
done
[ "$faults" = 0 ] || { echo "ffprobe_judge: $faults of $checked values differ" >&2; exit 1; }
echo "ffprobe_judge: all $checked values as expected"

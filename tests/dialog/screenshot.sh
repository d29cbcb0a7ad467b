#!/usr/bin/env bash
# Takes a picture of the settings dialog, opened through the real plug-in in
# the dialog host, and keeps it as a PNG (for the README and as a build
# artefact). Without a display or the X tools there is no picture, and that
# is not a failure.
#   screenshot.sh BIN_DIR OUT.png PROFILE_FILE
set -u
bin=$1
out=$2
profiles=$3
for tool in wine xwd convert; do
  command -v "$tool" >/dev/null || { echo "no $tool here: no picture taken"; exit 0; }
done
[ -n "${DISPLAY:-}" ] || { echo "no X display: no picture taken"; exit 0; }

work=$(mktemp -d)
host_pid=
cleanup() {
  touch "$work/done"
  [ -n "$host_pid" ] && wait "$host_pid"
  rm -rf "$work"
}
trap cleanup EXIT

cp "$bin/dialog_host.exe" "$bin/framulcator.auo" "$work/" || exit 1
cp "$profiles" "$work/framulcator.ini" || exit 1

# The host sees Windows paths; the Unix root is drive Z: in Wine.
win="Z:$(printf '%s' "$work" | tr / '\\')"
desktop="framulcator$$"
# A desktop of Wine's own draws the caption and frame that Xvfb, having no
# window manager, would not.
# Wine's own fonts, when the prefix lacks them, so the picture shows Tahoma
# and real caption buttons rather than stand-ins.
fonts=()
for dir in /usr/share/wine/fonts /usr/lib/wine/fonts /opt/wine*/share/wine/fonts; do
  [ -f "$dir/marlett.ttf" ] && { fonts=(--fonts "Z:$(printf '%s' "$dir" | tr / '\\')"); break; }
done
wine explorer "/desktop=$desktop,480x260" "$win\\dialog_host.exe" --settings 1,1 ${fonts[@]+"${fonts[@]}"} \
  --ready "$win\\ready" --done "$win\\done" --steps "hold,cancel" >"$work/host.log" 2>&1 &
host_pid=$!

for _ in $(seq 600); do
  [ -f "$work/ready" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$work/ready" ]; then
  echo "the dialog did not come up"; cat "$work/host.log"; exit 1
fi
read -r x y w h < "$work/ready"
sleep 1   # let the dialog paint; the picture is all that waits on this

# The dialog with a margin of the host window around it.
m=12
x=$(( x > m ? x - m : 0 )); y=$(( y > m ? y - m : 0 ))
w=$(( w + 2 * m )); h=$(( h + 2 * m ))
mkdir -p "$(dirname "$out")"
{ xwd -silent -name "$desktop - Wine desktop" 2>/dev/null || xwd -silent -root; } |
  convert xwd:- -crop "${w}x${h}+${x}+${y}" +repage "png:$out" || { echo "no picture written"; exit 1; }
echo "picture of the dialog: $out"

#!/bin/bash
# GIMP's interface on an Xvfb display opens the bundled sample through the plug-in (as a file
# named on GIMP's command line, the way a double-click opens it): waits until the screen shows
# the grid image at 100 %, with the image grid on, and leaves the screen as a PNG. The last
# line is "N passed, N failed"; exit 77 (a skip) without GIMP or Xvfb.
#   run_gimp_screenshot.sh BUILD_DIR CHECK_PROGRAM KRLHOST SAMPLE.krl OUT.png
set -u
build=$1
check=$2
krlhost=$3
sample=$4
shot=$5
here=$(cd "$(dirname "$0")" && pwd)

for program in gimp-2.10 gimp-console-2.10 Xvfb; do
  if ! command -v $program > /dev/null; then
    echo "SKIPPED: $program is not installed (gimp/ci.sh installs GIMP and Xvfb)"
    echo "0 passed, 0 failed"
    exit 77
  fi
done

work=$(mktemp -d /tmp/krl-gimp-ui-XXXXXX)
xvfb=
gimp=
cleanup() {
  [ -z "$gimp" ] || kill "$gimp" 2> /dev/null
  [ -z "$xvfb" ] || kill "$xvfb" 2> /dev/null
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/profile.sh"
install_plugin || finish
# One window holding the image at 1:1 with its grid shown, no tips.
cat >> "$GIMP2_DIRECTORY/gimprc" << 'RC'
(initial-zoom-to-fit no)
(default-view (show-grid yes))
(show-tips no)
RC
cat > "$GIMP2_DIRECTORY/sessionrc" << 'RC'
(session-info "toplevel"
    (factory-entry "gimp-single-image-window")
    (position 0 0)
    (size 1024 768))
(single-window-mode yes)
RC
"$krlhost" open "$sample" "$work/sample.pam" || { fail "krlhost opens the sample" "$sample"; finish; }

# Xvfb says its display number once it accepts clients.
mkdir -p "$work/fb"
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -fbdir "$work/fb" -nolisten tcp 3> "$work/display" 2> "$work/xvfb.err" &
xvfb=$!
read -r display < "$work/display"
if [ -z "$display" ]; then
  fail "Xvfb starts" "$(tail -3 "$work/xvfb.err")"
  finish
fi
DISPLAY=:$display timeout 300 gimp-2.10 -d -f --no-splash "$sample" > "$work/gimp.out" 2> "$work/gimp.err" &
gimp=$!

# Until the frame buffer shows the image (GIMP draws it when it is ready), at most 3 minutes.
shown=no
for _ in $(seq 360); do
  if cp "$work/fb/Xvfb_screen0" "$work/screen.xwd" 2> /dev/null &&
     "$check" screen-shows "$work/screen.xwd" "$work/sample.pam" 200 > "$work/check.out"; then
    shown=yes
    break
  fi
  kill -0 "$gimp" 2> /dev/null || break
  sleep 0.5
done
if [ $shown = yes ]; then
  pass "GIMP's window shows the sample's grid image at 100 %"
else
  fail "GIMP's window shows the sample's grid image at 100 %" "$(cat "$work/check.out"); $(grep -v Gtk-WARNING "$work/gimp.err" | tail -3)"
fi
kill "$gimp" 2> /dev/null
wait "$gimp" 2> /dev/null
gimp=

# The screen as a PNG, through GIMP's own XWD and PNG plug-ins.
rm -f "$shot"
gimp_batch "$work/convert.err" "(let ((img (car (file-xwd-load 1 \"$work/screen.xwd\" \"screen.xwd\"))))
  (file-png-save2 1 img (car (gimp-image-get-active-drawable img)) \"$shot\" \"$shot\" 0 9 0 0 0 0 0 0 0)
  (gimp-image-delete img))"
if [ -s "$shot" ] && grep -q 'executed successfully' "$work/convert.err"; then
  pass "the screenshot is written: $shot"
else
  fail "the screenshot is written" "$(tail -3 "$work/convert.err")"
fi
if grep -qE 'Plug-in crashed|GIMP-CRITICAL|GIMP-Error' "$work/gimp.err"; then
  fail "GIMP opens the sample without an error" "$(grep -E 'crashed|CRITICAL|GIMP-Error' "$work/gimp.err" | head -3)"
else
  pass "GIMP opens the sample without an error"
fi
finish

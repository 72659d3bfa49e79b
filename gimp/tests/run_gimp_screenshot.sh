#!/bin/bash
# GIMP's interface on an Xvfb display opens the bundled sample through the plug-in (as a file
# named on GIMP's command line, the way a double-click opens it): waits until the screen shows
# the grid image at 100 %, with the image grid on, and leaves the screen as a PNG. Then, in a
# second GIMP, an interactive export of a flattened sequence: GIMP's export dialog offers to add
# the alpha channel the module needs; the screen is left as gimp_export_alpha.png beside
# OUT.png, the dialog is answered with Enter, and the file exported must be the sequence as it
# was. Then, in a third GIMP, a new grey image through file-krl-save2: GIMP's offer to convert
# it (gimp_export_dialog.png), the plug-in's rate dialog, and the rate entered kept as the last
# value (gimp_export_rate.png). The last line is "N passed, N failed"; exit 77 (a skip) without GIMP, Xvfb or xdotool.
#   run_gimp_screenshot.sh BUILD_DIR CHECK_PROGRAM KRLHOST SAMPLE.krl OUT.png
set -u
build=$1
check=$2
krlhost=$3
sample=$4
shot=$5
here=$(cd "$(dirname "$0")" && pwd)

for program in gimp-2.10 gimp-console-2.10 Xvfb xwininfo xdotool; do
  if ! command -v $program > /dev/null; then
    echo "SKIPPED: $program is not installed (gimp/ci.sh installs GIMP, Xvfb, x11-utils and xdotool)"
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

if grep -qE 'Plug-in crashed|GIMP-CRITICAL|GIMP-Error' "$work/gimp.err"; then
  fail "GIMP opens the sample without an error" "$(grep -E 'crashed|CRITICAL|GIMP-Error' "$work/gimp.err" | head -3)"
else
  pass "GIMP opens the sample without an error"
fi

# The export dialog. Opaque frames, so that the flattened image with alpha added again is the
# sequence byte for byte.
dialog_shot=$(dirname "$shot")/gimp_export_dialog.png
"$check" make "$work/shot.krl" 160 90 0 3 25 opaque || { fail "the dialog's fixture" "not made"; finish; }
# GIMP's File > Export sets GIMP_INTERACTIVE_EXPORT for the plug-in; without it libgimp's
# export dialog makes its changes without asking, as for a script.
DISPLAY=:$display GIMP_INTERACTIVE_EXPORT=1 timeout 300 gimp-2.10 -d -f --no-splash -b "(let* ((img (car (file-krl-load 1 \"$work/shot.krl\" \"shot.krl\")))
         (layer (car (gimp-image-get-active-layer img))))
    (gimp-display-new img)
    (gimp-layer-flatten layer)
    (file-krl-save 0 img layer \"$work/exported.krl\" \"exported.krl\")
    (gimp-quit 1))" > "$work/gimp-dialog.out" 2> "$work/gimp-dialog.err" &
gimp=$!
dialog=
for _ in $(seq 360); do
  dialog=$(DISPLAY=:$display xwininfo -root -tree 2> /dev/null | grep -m1 '"Export File"' | awk '{ print $1 }')
  [ -n "$dialog" ] && break
  kill -0 "$gimp" 2> /dev/null || break
  sleep 0.5
done
if [ -n "$dialog" ]; then
  pass "an interactive export of a flattened sequence opens GIMP's export dialog"
  sleep 2 # until the dialog is drawn
  cp "$work/fb/Xvfb_screen0" "$work/dialog.xwd"
  # No window manager runs, so the dialog is given the focus directly.
  DISPLAY=:$display xdotool windowfocus --sync "$dialog" key Return 2> "$work/xdotool.err"
else
  fail "an interactive export of a flattened sequence opens GIMP's export dialog" "$(grep -v Gtk-WARNING "$work/gimp-dialog.err" | tail -3)"
fi
wait "$gimp" 2> /dev/null
gimp=
if cmp -s "$work/shot.krl" "$work/exported.krl"; then
  pass "the dialog answered with Export: alpha added, the sequence exported as it was"
else
  fail "the dialog answered with Export" "$(cmp "$work/shot.krl" "$work/exported.krl" 2>&1 | head -1); $(tail -2 "$work/xdotool.err" 2> /dev/null)"
fi

# A new grey image, exported interactively through file-krl-save2 three times in one GIMP: GIMP's
# export dialog offers to convert it to RGB (gimp_export_dialog.png), the plug-in's dialog then
# asks for the rate (7 is typed in); an export with the last values takes 7; a second
# interactive export offers 7 (gimp_export_rate.png) and is answered as offered.
rate_shot=$(dirname "$shot")/gimp_export_rate.png
DISPLAY=:$display GIMP_INTERACTIVE_EXPORT=1 timeout 300 gimp-2.10 -d -f --no-splash -b "(let* ((new (lambda (type layer-type)
                (let* ((img (car (gimp-image-new 32 24 type)))
                       (layer (car (gimp-layer-new img 32 24 layer-type \"Background\" 100 LAYER-MODE-NORMAL))))
                  (gimp-image-insert-layer img layer 0 0)
                  (gimp-drawable-fill layer FILL-WHITE)
                  img)))
         (grey (new GRAY GRAY-IMAGE))
         (rgba (new RGB RGBA-IMAGE)))
    (gimp-display-new grey)
    (file-krl-save2 0 grey (car (gimp-image-get-active-layer grey)) \"$work/grey.krl\" \"grey.krl\" 0)
    (file-krl-save2 2 rgba (car (gimp-image-get-active-layer rgba)) \"$work/last.krl\" \"last.krl\" 0)
    (file-krl-save2 0 rgba (car (gimp-image-get-active-layer rgba)) \"$work/again.krl\" \"again.krl\" 0)
    (gimp-quit 1))" > "$work/gimp-grey.out" 2> "$work/gimp-grey.err" &
gimp=$!
window() { # window TITLE [NOT-ID]: the id of the first window of that title (other than NOT-ID), waited for
  local id=
  for _ in $(seq 360); do
    id=$(DISPLAY=:$display xwininfo -root -tree 2> /dev/null | grep "\"$1\"" | awk '{ print $1 }' | grep -vx "${2:-none}" | head -1)
    [ -n "$id" ] && break
    kill -0 "$gimp" 2> /dev/null || break
    sleep 0.5
  done
  echo "$id"
}
prompt=$(window "Export File")
if [ -n "$prompt" ]; then
  pass "an interactive export of a grey image opens GIMP's export dialog"
  sleep 2
  cp "$work/fb/Xvfb_screen0" "$work/convert.xwd"
  DISPLAY=:$display xdotool windowfocus --sync "$prompt" key Return 2>> "$work/xdotool.err"
else
  fail "an interactive export of a grey image opens GIMP's export dialog" "$(grep -v Gtk-WARNING "$work/gimp-grey.err" | tail -3)"
fi
asked=$(window "Export Image as Kinorelle")
if [ -n "$asked" ]; then
  pass "then the plug-in's dialog, titled Export Image as Kinorelle, asks for the rate"
  sleep 1
  DISPLAY=:$display xdotool windowfocus --sync "$asked" key ctrl+a type 7 2>> "$work/xdotool.err"
  DISPLAY=:$display xdotool windowfocus --sync "$asked" key Return 2>> "$work/xdotool.err"
else
  fail "then the plug-in's dialog, titled Export Image as Kinorelle, asks for the rate" "$(grep -v Gtk-WARNING "$work/gimp-grey.err" | tail -3)"
fi
again=$(window "Export Image as Kinorelle" "$asked")
if [ -n "$again" ]; then
  sleep 2
  cp "$work/fb/Xvfb_screen0" "$work/rate.xwd"
  DISPLAY=:$display xdotool windowfocus --sync "$again" key Return 2>> "$work/xdotool.err"
else
  fail "a second interactive export asks for the rate again" "$(grep -v Gtk-WARNING "$work/gimp-grey.err" | tail -3)"
fi
wait "$gimp" 2> /dev/null
gimp=
holds() { # holds NAME CHECK-ARGS...
  local name=$1 out
  shift
  if out=$("$check" "$@"); then pass "$name"; else fail "$name" "$out; $(grep -v Gtk-WARNING "$work/gimp-grey.err" | tail -2)"; fi
}
holds "the grey image, converted to RGB, is exported as one frame at the 7 fps typed in" sequence "$work/grey.krl" 32 24 1 7
holds "the grey image's white frame is white and opaque" frame-fill "$work/grey.krl" 0 255 255 255 255
holds "an export with the last values takes the 7 fps entered last" sequence "$work/last.krl" 32 24 1 7
holds "the next interactive export offers the 7 fps entered last" sequence "$work/again.krl" 32 24 1 7

# The screens as PNGs, through GIMP's own XWD and PNG plug-ins.
alpha_shot=$(dirname "$shot")/gimp_export_alpha.png
rm -f "$shot" "$dialog_shot" "$alpha_shot" "$rate_shot"
to_png() { echo "(let ((img (car (file-xwd-load 1 \"$1\" \"screen.xwd\"))))
  (file-png-save2 1 img (car (gimp-image-get-active-drawable img)) \"$2\" \"$2\" 0 9 0 0 0 0 0 0 0)
  (gimp-image-delete img))"; }
batch=("$(to_png "$work/screen.xwd" "$shot")")
[ -e "$work/dialog.xwd" ] && batch+=("$(to_png "$work/dialog.xwd" "$alpha_shot")")
[ -e "$work/convert.xwd" ] && batch+=("$(to_png "$work/convert.xwd" "$dialog_shot")")
[ -e "$work/rate.xwd" ] && batch+=("$(to_png "$work/rate.xwd" "$rate_shot")")
gimp_batch "$work/convert.err" "${batch[@]}"
for f in "$shot" "$alpha_shot" "$dialog_shot" "$rate_shot"; do
  if [ -s "$f" ]; then
    pass "the screenshot is written: $f"
  else
    fail "the screenshot is written: $f" "$(tail -3 "$work/convert.err")"
  fi
done
finish

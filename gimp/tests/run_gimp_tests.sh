#!/bin/bash
# The plug-in in the real GIMP 2.10, with no display: installs it (cmake --install, component
# gimp) into a private GIMP profile, opens and exports fixtures through Script-Fu in one GIMP
# process, then checks the files GIMP wrote and the messages it printed. The last line is
# "N passed, N failed"; exit 0 when nothing failed, 77 (a skip) when GIMP is not installed.
#   run_gimp_tests.sh BUILD_DIR CHECK_PROGRAM KRLHOST
set -u
build=$1
check=$2
krlhost=$3
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v gimp-console-2.10 > /dev/null; then
  echo "SKIPPED: gimp-console-2.10 is not installed (Debian's gimp; gimp/ci.sh installs it)"
  echo "0 passed, 0 failed"
  exit 77
fi

work=$(mktemp -d /tmp/krl-gimp-XXXXXX)
[ -n "${KRL_GIMP_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
. "$here/profile.sh"
install_plugin || finish
if [ "$(ls "$folder" | sort | tr '\n' ' ')" = "Kinorelle.QPI file-krl libkrlwin.so locale " ] &&
   [ "$(ls "$folder/locale")" = "file-krl.pot" ] &&
   readelf -d "$folder/file-krl" | grep -q 'RUNPATH.*\[\$ORIGIN\]'; then
  pass "install: file-krl/ holds the program, the module, libkrlwin.so and locale/file-krl.pot, the program's run path \$ORIGIN"
else
  fail "install layout" "$(ls -R "$folder" | tr '\n' ' '); $(readelf -d "$folder/file-krl" | grep -i runpath)"
fi
# The template holds the texts marked in every source, export and load messages among them.
pot=$folder/locale/file-krl.pot
if grep -q '^msgid "_Frames per second:"' "$pot" && grep -q '^msgid "Exports an image as a Kinorelle sequence"' "$pot" &&
   grep -q '^msgid "About Kinorelle"' "$pot" && grep -q 'charset=' "$pot"; then
  pass "install: the message template holds the dialog's, the procedures' and the About box's texts"
else
  fail "install: the message template" "$(grep -c '^msgid' "$pot" 2>&1) msgids in $pot"
fi

# Fixtures. grid: 7 frames of 24 x (6998 + 2) at 12 frames a second, 4 frames to a column, so
# 2 columns of 4 rows and one empty cell; column: 5 opaque frames of 16 x 12 at rate 0.
cd "$work" || exit 1
"$check" make grid.krl 24 6998 2 7 12 &&
  "$check" make column.krl 16 12 0 5 0 opaque &&
  "$check" make cut.krl 16 12 0 5 0 short &&
  "$check" make empty.krl 16 12 0 0 0 &&
  "$check" make rate24.krl 8 4 0 2 24 &&
  "$check" make anim12.krl 20 10 0 4 12 opaque &&
  cp grid.krl grid-copy && cp grid.krl grid.dat && cp column.krl target.krl &&
  head -c 5000 /dev/urandom > junk.krl &&
  "$krlhost" open grid.krl grid.pam || { fail "fixtures" "could not be made"; finish; }

gimp_batch "$work/tests.err" "(begin (define krl-work \"$work\") (load \"$here/krl_tests.scm\"))"
if ! grep -q '^DONE$' gimp-results.txt 2>/dev/null; then
  fail "the Script-Fu tests ran to their end" "$(grep -v '^$' tests.err | tail -5)"
fi
while read -r word rest; do
  case $word in
    PASS) pass "$rest" ;;
    FAIL) fail "${rest%%: *}" "${rest#*: }" ;;
  esac
done < <(grep -E '^(PASS|FAIL) ' gimp-results.txt 2>/dev/null)

# What each case printed: the lines after its "[case]" marker, up to the next one.
messages() { awk -v c="[case] $1" 'index($0, "[case] ") { on = index($0, c) > 0; next } on' tests.err; }
if grep -qE 'Plug-in crashed|GIMP-CRITICAL|GLib-CRITICAL|segmentation' tests.err; then
  fail "no crash and no critical warning" "$(grep -E 'crashed|CRITICAL|segmentation' tests.err | head -3)"
else
  pass "no crash and no critical warning"
fi

same() { # same NAME EXPECTED ACTUAL
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1" "$3 differs from $2 ($(cmp "$2" "$3" 2>&1 | head -1))"; fi
}
holds() { # holds NAME CHECK-ARGS...
  local name=$1 out
  shift
  if out=$("$check" "$@"); then pass "$name"; else fail "$name" "$out"; fi
}

holds "grid: pixels, gaps and empty cell exactly as krlhost open gives them" pam-equals-raw grid.pam grid-open.raw
same "grid: exported unchanged, byte-identical" grid.krl grid-unchanged.krl
same "grid: saved as XCF, reopened and exported, byte-identical" grid.krl grid-xcf.krl
same "grid: paint over a gap and an empty cell does not reach the file" grid.krl grid-gap.krl
holds "grid: a rectangle painted inside frame 3 reaches only that frame" \
  painted grid.krl grid-painted.krl 2 3 5 5 4 255 0 0 255
holds "two layers: the visible composite is exported" \
  painted column.krl column-two-layers.krl 1 2 3 4 5 0 0 255 255
same "two layers: a hidden layer is not exported" column.krl column-hidden.krl
for k in 0 1 2 3 4 5 6; do
  holds "layers: layer of frame $((k + 1)) holds its frame's pixels" frame-equals grid.krl $k layer-$k.raw
done
same "layers: exported unchanged, byte-identical" grid.krl layers-unchanged.krl
same "layers: the earlier names and names without a delay export the frames they number" grid.krl layers-old-names.krl
same "layers: a frame without alpha is exported opaque" column.krl column-flattened-frame.krl
holds "layers: a layer painted reaches only its frame" painted grid.krl layers-painted.krl 3 1 2 6 3 0 255 0 255

# Every refused export left the target as it was, and no temporary beside it.
same "refused exports leave the target byte-identical" column.krl target.krl
leftovers=$(find "$work" -maxdepth 1 -name '.*.krl-*')
if [ -z "$leftovers" ]; then pass "refused exports leave no temporary"; else fail "refused exports leave no temporary" "$leftovers"; fi
if [ ! -e damaged.krl ]; then pass "the export of damaged document information writes nothing"; else fail "the export of damaged document information writes nothing" "damaged.krl exists"; fi

# What GIMP recorded of the plug-in when it registered it (its pluginrc), not what the plug-in says.
rc=$GIMP2_DIRECTORY/pluginrc
proc_def() { awk -v p="(proc-def \"$1\"" 'index($0, p) { on = 1 } on { print } on && /^    \(icon/ { on = 0 }' "$rc"; }
for p in file-krl-load file-krl-load-layers file-krl-save; do
  if proc_def $p | grep -q '(mime-types "application/x-kinorelle")'; then
    pass "GIMP records the MIME type application/x-kinorelle for $p"
  else
    fail "GIMP records the MIME type application/x-kinorelle for $p" "$(proc_def $p | grep -E 'mime|extensions' | head -3)"
  fi
done
if proc_def file-krl-load | grep -q '(thumb-loader "file-krl-load-thumb")'; then
  pass "GIMP records file-krl-load-thumb as the thumbnail loader of file-krl-load"
else
  fail "GIMP records the thumbnail loader" "$(proc_def file-krl-load | grep -i thumb)"
fi
# GIMP writes its profile folder as ${gimp_dir}.
if grep -qF '(locale-def "file-krl" "${gimp_dir}/plug-ins/file-krl/locale")' "$rc"; then
  pass "GIMP records the plug-in's gettext domain file-krl with its locale folder"
else
  fail "GIMP records the plug-in's gettext domain" "$(grep -n 'locale-def' "$rc" | head -3)"
fi

holds "thumbnail: the preview of a cut file is its first frame, read in full" frame-equals cut.krl 0 thumb-cut.raw

holds "gif: a 12 fps sequence through GIMP's GIF exporter carries 8 cs a frame" gif-delays anim12.gif 8 8 8 8
holds "gif: GIMP's GIF of 40 ms frames carries 4 cs a frame" gif-delays made.gif 4 4 4
holds "gif: reopened and exported, the sequence has the GIF's 3 frames of 20 x 10 at 25 fps" sequence from-gif.krl 20 10 3 25
for k in 0 1 2; do
  holds "gif: frame $((k + 1)) of the sequence is the GIF's frame $((k + 1)) as GIMP reads it" frame-equals from-gif.krl $k gif-frame-$k.raw
done

holds "new sequence: the image's size, its 3 layers, 20 fps from the names" sequence new.krl 20 10 3 20
holds "new sequence: the bottom layer first, without alpha in the image made opaque" frame-fill new.krl 0 255 0 0 255
holds "new sequence: the hidden middle layer is frame 2" frame-fill new.krl 1 0 255 0 255
holds "new sequence: the small top layer on a transparent frame, cut at the canvas" \
  frame-fill new.krl 2 0 0 0 0 17 8 3 2 0 0 255 255
holds "new sequence: one layer, no delay in its name: one frame at 25 fps" sequence plain.krl 20 20 1 25
holds "new sequence: a layer without alpha gains alpha 255" frame-fill plain.krl 0 255 255 255 255
holds "new sequence: a grey 16-bit image gives RGB with alpha, 8 bits" frame-fill grey16.krl 0 255 255 255 255
holds "new sequence: the grey image's 10 fps" sequence grey16.krl 4 3 1 10
holds "new sequence: 4 frames of 10000 lines in 2 grid columns of 2 rows" sequence tall.krl 2 10000 4 10

module_message="This image is no longer a valid Kinorelle"
for c in "grid: a resized image is refused" "grid: an image without its alpha channel is refused" \
         "grid: a grey image is refused"; do
  # Once: the module's text travels in the export's one error, not in a box of its own too.
  n=$(messages "$c" | grep -c "$module_message")
  if [ "$n" -eq 1 ]; then
    pass "$c with the module's message, once"
  else
    fail "$c with the module's message, once" "printed $n times: $(messages "$c" | head -3)"
  fi
done
if messages "about" | grep -q "Vendra's Sequencia's Kinorelle format."; then
  pass "about: the module's About box texts"
else
  fail "about: the module's About box texts" "$(messages about | head -3)"
fi
finish

#!/bin/bash
# The plug-in in the real GIMP 2.10, with no display: installs it (cmake --install, component
# gimp) into a private GIMP profile, opens and exports fixtures through Script-Fu in one GIMP
# process, then checks the files GIMP wrote and the messages it printed. The last line is
# "N passed, N failed"; exit 0 when nothing failed, 77 (a skip) when GIMP is not installed.
#   run_gimp_tests.sh BUILD_DIR CHECK_PROGRAM KRLHOST [SYSCALL_FAULTS]
set -u
build=$1
check=$2
krlhost=$3
faults=${4:-}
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
# What an export must not replace, and what an open must refuse before the module reads it: a
# FIFO, a folder, a file with a second hard link, a read-only file; a trailer of frames of
# 30001 lines, and 1,036 bytes whose trailer claims one frame of 32767 x 16383 (2 GB).
mkfifo fifo.krl fifo-in.krl && mkdir folder.krl && cp column.krl linked.krl && ln linked.krl other-link.krl &&
  cp column.krl readonly.krl && chmod 444 readonly.krl &&
  "$check" claim lines30001.krl 1000 1 30001 1 &&
  "$check" claim claim.krl 1036 32767 16383 1 || { fail "special fixtures" "could not be made"; finish; }

scheme() { # scheme RESULTS FILE.scm: the Script-Fu that loads the shared helpers, then FILE
  echo "(begin (define krl-work \"$work\") (define krl-results \"$1\") (load \"$here/krl_lib.scm\") (load \"$here/$2\"))"
}
gimp_batch "$work/tests.err" "$(scheme gimp-results.txt krl_tests.scm)"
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

# The special files, with the plug-in's process limited to 800 MB of address space: enough to
# open a sequence, too little for a frame of 2 GB. The plug-in runs from a copy of its folder
# outside GIMP's plug-in folders, so that GIMP sees one program only, the one in the folder,
# which sets the limit and runs the copy; with two malloc arenas the plug-in's address space
# does not grow with the number of processors. A FIFO that an open waited on would stop the
# run at its time limit, without its DONE. What GIMP recorded of the plug-in itself is kept
# from before.
cp "$GIMP2_DIRECTORY/pluginrc" "$work/pluginrc.plugin"
plugin=$GIMP2_DIRECTORY/plug-ins/file-krl
limited=$work/limited
# AddressSanitizer reserves terabytes of address space for its shadow memory, so a build with
# it runs the same checks without the limit (the memory bound is the other builds' to show).
limit=800000
[ "${KRL_UNDER_ASAN:-0}" = 1 ] && limit=unlimited
cp -a "$plugin" "$limited" &&
  printf '#!/bin/sh\nulimit -v %s || exit 1\nexport MALLOC_ARENA_MAX=2\nulimit -v > "%s/limit-seen"\nexec "%s/file-krl" "$@"\n' \
    "$limit" "$limited" "$limited" > "$plugin/file-krl" || fail "the plug-in under a memory limit" "cannot put the limit in front of it"
gimp_seconds=120 gimp_batch "$work/special.err" "$(scheme special-results.txt krl_special_tests.scm)"
if [ "$limit" = unlimited ]; then
  echo "special files: run without the 800 MB limit under AddressSanitizer"
elif [ "$(cat "$limited/limit-seen" 2>&1)" = 800000 ]; then
  pass "special files: the plug-in ran with 800 MB of address space"
else
  fail "special files: the plug-in ran with 800 MB of address space" "$(cat "$limited/limit-seen" 2>&1)"
fi
if ! grep -q '^DONE$' special-results.txt 2>/dev/null; then
  fail "the special files' Script-Fu tests ran to their end" "$(grep -v '^$' special.err | tail -5)"
fi
while read -r word rest; do
  case $word in
    PASS) pass "$rest" ;;
    FAIL) fail "${rest%%: *}" "${rest#*: }" ;;
  esac
done < <(grep -E '^(PASS|FAIL) ' special-results.txt 2>/dev/null)
if grep -qE 'Plug-in crashed|GIMP-CRITICAL|GLib-CRITICAL|segmentation' special.err; then
  fail "special files: no crash and no critical warning" "$(grep -E 'crashed|CRITICAL|segmentation' special.err | head -3)"
else
  pass "special files: no crash and no critical warning"
fi
says() { # says CASE TEXT: the error the case got holds TEXT
  local got
  got=$(sed -n "s/^ERROR $1: //p" special-results.txt)
  if [ -n "$2" ] && [[ $got == *"$2"* ]]; then pass "$1: says \"$2\""; else fail "$1: says \"$2\"" "it said: $got"; fi
}
for c in "load of a FIFO" "load as layers of a FIFO" "thumbnail of a FIFO"; do
  says "$c" "cannot open: it is a named pipe (FIFO), not a regular file"
done
says "load of a folder" "cannot open: it is a folder, not a regular file"
# A trailer the module refuses: the reason krlhost info gives for the same file.
info_reason() { "$krlhost" info "$1" 2>&1 > /dev/null | sed -n 's/^.*: the format module refuses it: //p'; }
reason=$(info_reason empty.krl)
says "load of no frames" "cannot open: the format module refuses it: ${reason:-(krlhost info gave no reason)}"
says "thumbnail of no frames" "cannot open: the format module refuses it: ${reason:-(krlhost info gave no reason)}"
reason=$(info_reason lines30001.krl)
says "load of frames of 30001 lines" "cannot open: the format module refuses it: ${reason:-(krlhost info gave no reason)}"
says "thumbnail of frames of 30001 lines" "cannot open: the format module refuses it: ${reason:-(krlhost info gave no reason)}"
for c in "load of 1036 bytes claiming a frame of 2 GB" "load as layers of 1036 bytes claiming a frame of 2 GB" \
         "thumbnail of 1036 bytes claiming a frame of 2 GB"; do
  says "$c" "cannot open: the file is 1036 bytes long, too short for its first frame: its trailer says frames of 32767 x 16383 pixels"
done
says "load of 3328 bytes holding 3 of 5 frames" "cannot open: the file is 3328 bytes long, too short for its 5 frames"

# The refused targets are as they were.
if [ -p fifo.krl ]; then pass "export onto a FIFO: it is still the FIFO"; else fail "export onto a FIFO: it is still the FIFO" "$(ls -l fifo.krl 2>&1)"; fi
if [ -d folder.krl ] && [ -z "$(ls -A folder.krl)" ]; then
  pass "export onto a folder: it is still the empty folder"
else
  fail "export onto a folder: it is still the empty folder" "$(ls -la folder.krl 2>&1 | head -3)"
fi
if [ "$(stat -c %i linked.krl)" = "$(stat -c %i other-link.krl)" ] && [ "$(stat -c %h other-link.krl)" = 2 ] &&
   cmp -s column.krl linked.krl && cmp -s column.krl other-link.krl; then
  pass "export onto a hard-linked file: both names still one file, the other link's contents unchanged"
else
  fail "export onto a hard-linked file: both names still one file" "$(stat -c '%n %i %h' linked.krl other-link.krl | tr '\n' ' ')"
fi
if [ "$(stat -c %a readonly.krl)" = 444 ] && cmp -s column.krl readonly.krl; then
  pass "export onto a read-only file: unchanged, still read-only"
else
  fail "export onto a read-only file: unchanged, still read-only" "$(stat -c '%a %s' readonly.krl)"
fi

# Every refused export left the target as it was, and no temporary beside it.
same "refused exports leave the target byte-identical" column.krl target.krl
leftovers=$(find "$work" -maxdepth 2 \( -name '.krl-*' -o -name '.*.krl-*' \))
if [ -z "$leftovers" ]; then pass "refused exports leave no temporary"; else fail "refused exports leave no temporary" "$leftovers"; fi
if [ ! -e damaged.krl ]; then pass "the export of damaged document information writes nothing"; else fail "the export of damaged document information writes nothing" "damaged.krl exists"; fi

# Exports whose fsync fails, in a third GIMP run with the fault injector preloaded into the
# plug-in only: the Nth fsync of its process fails with EIO, N read from fault-at at each start
# of the plug-in (0, or no file: none fails).
if [ -n "$faults" ]; then
  cp column.krl sync-before.krl && cp column.krl sync-after.krl && rm -f sync-faults.log &&
    # LD_PRELOAD splits its list at spaces too: the injector by its bare name, from its folder.
    printf '#!/bin/sh\nexport LD_LIBRARY_PATH="%s${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" LD_PRELOAD="%s" KRL_FAULT_CALL=fsync KRL_FAULT_LOG="%s" ASAN_OPTIONS=verify_asan_link_order=0\nexport KRL_FAULT_AT=$(cat "%s" 2>/dev/null)\nexec "%s/file-krl" "$@"\n' \
      "$(dirname "$faults")" "$(basename "$faults")" "$work/sync-faults.log" "$work/fault-at" "$limited" > "$plugin/file-krl" ||
    fail "the plug-in with the fault injector" "cannot put the injector in front of it"
  gimp_seconds=120 gimp_batch "$work/sync.err" "$(scheme sync-results.txt krl_sync_tests.scm)"
  if ! grep -q '^DONE$' sync-results.txt 2>/dev/null; then
    fail "the sync failures' Script-Fu tests ran to their end" "$(grep -v '^$' sync.err | tail -5)"
  fi
  while read -r word rest; do
    case $word in
      PASS) pass "$rest" ;;
      FAIL) fail "${rest%%: *}" "${rest#*: }" ;;
    esac
  done < <(grep -E '^(PASS|FAIL) ' sync-results.txt 2>/dev/null)
  if [ "$(tr '\n' ' ' < sync-faults.log 2>&1)" = "fsync file fsync folder " ]; then
    pass "sync failures: the injector failed the new file's fsync, then the folder's"
  else
    fail "sync failures: the injector failed the new file's fsync, then the folder's" "$(cat sync-faults.log 2>&1)"
  fi
  same "fsync of the file failing: the target is as it was" column.krl sync-before.krl
  same "fsync of the folder failing: the exported file is in place" grid.krl sync-after.krl
  leftovers=$(find "$work" -maxdepth 1 -name '.krl-*')
  if [ -z "$leftovers" ]; then pass "sync failures leave no temporary"; else fail "sync failures leave no temporary" "$leftovers"; fi
else
  echo "sync failures: no fault injector given, not run"
fi

# What GIMP recorded of the plug-in when it registered it (its pluginrc), not what the plug-in says.
rc=$work/pluginrc.plugin
proc_def() { awk -v p="(proc-def \"$1\"" 'index($0, "(proc-def ") { on = index($0, p) > 0 } on { print } on && /^    \(icon/ { on = 0 }' "$rc"; }
for p in file-krl-load file-krl-load-layers file-krl-save2; do
  if proc_def $p | grep -q '(mime-types "application/x-kinorelle")'; then
    pass "GIMP records the MIME type application/x-kinorelle for $p"
  else
    fail "GIMP records the MIME type application/x-kinorelle for $p" "$(proc_def $p | grep -E 'mime|extensions' | head -3)"
  fi
done
# The procedure's next version is the save handler; the first stays for the scripts that call it.
if proc_def file-krl-save2 | grep -q '(save-proc' && proc_def file-krl-save2 | grep -q '(extensions "krl")' &&
   proc_def file-krl-save | grep -q '(proc-arg 4 "raw-filename"' && ! proc_def file-krl-save | grep -q '(save-proc'; then
  pass "GIMP records file-krl-save2 as the save handler for .krl, and keeps file-krl-save as a procedure"
else
  fail "GIMP records file-krl-save2 as the save handler" "$(proc_def file-krl-save2 | grep -E 'save-proc|extension'); save: $(proc_def file-krl-save | grep -cE 'proc-arg|save-proc')"
fi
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
for c in "grid: an image without its alpha channel is refused"; do
  # Once: the module's text travels in the export's one error, not in a box of its own too.
  n=$(messages "$c" | grep -c "$module_message")
  if [ "$n" -eq 1 ]; then
    pass "$c with the module's message, once"
  else
    fail "$c with the module's message, once" "printed $n times: $(messages "$c" | head -3)"
  fi
done
# Opened, then converted or resized: exported as a new image would be, with one note.
holds "converted: a grid given another size is one frame of its new size at 25 fps" sequence grid-resized.krl 59 28000 1 25
holds "converted: a grid made grey is one frame, in RGB with alpha" sequence grid-grey.krl 58 28000 1 25
holds "converted: the grey grid's frame is the grid's composite, grey" frame-equals grid-grey.krl 0 grid-grey.raw
holds "converted: layers scaled are 4 frames of their new size at their names' 12 fps" sequence layers-scaled.krl 10 5 4 12
for c in grey indexed 16; do
  holds "converted: layers made $c are the 4 frames of 20 x 10 at 12 fps" sequence layers-$c.krl 20 10 4 12
done
holds "converted: layers made grey keep each frame's pixels, as grey" frame-equals layers-grey.krl 2 layers-grey-2.raw
note="exported as a new sequence"
for c in "converted: a grid given another size" "converted: a grid made grey" "converted: layers scaled" \
         "converted: layers made grey" "converted: layers made indexed" "converted: layers made 16 bits"; do
  n=$(messages "$c" | grep -c "$note")
  if [ "$n" -eq 1 ] && ! messages "$c" | grep -q "$module_message"; then
    pass "$c: one note that it is exported as a new sequence, no refusal"
  else
    fail "$c: one note that it is exported as a new sequence, no refusal" "$n notes: $(messages "$c" | head -3)"
  fi
done
if ! messages "names" | grep -q "$note" && ! messages "new sequence" | grep -q "$note"; then
  pass "converted: no note for an image exported back unchanged or a new image"
else
  fail "converted: no note for an image exported back unchanged or a new image" "$(grep -m2 "$note" tests.err)"
fi

# file-krl-save2's rate, and the note when the layers' delays differ.
holds "save2: the rate given, 7 fps" sequence save2-7.krl 6 4 3 7
holds "save2: the rate given wins over the names' 25 fps" sequence save2-30.krl 6 4 3 30
holds "save2: rate 0 takes the names' 40 ms, 25 fps" sequence save2-names.krl 6 4 3 25
holds "save2: rate 0 without delays in the names, 25 fps" sequence save2-plain.krl 6 4 3 25
holds "save: file-krl-save still takes the names' rate" sequence save-names.krl 6 4 3 25
holds "delays: 40, 100 and 40 ms give the common 40 ms, 25 fps" sequence delays-merged.krl 6 4 3 25
holds "delays: the rate given, 12 fps, over three delays" sequence delays-given.krl 6 4 3 12
delays_note() { # delays_note CASE EXPECTED-TEXT, or "" for no note
  local got
  got=$(messages "$1" | grep "frame delays differ")
  local ok=no
  if [ -z "$2" ]; then
    [ -z "$got" ] && ok=yes
  elif [ "$(printf '%s\n' "$got" | grep -c .)" -eq 1 ] && printf '%s' "$got" | grep -qF "$2"; then
    ok=yes
  fi
  if [ $ok = yes ]; then
    pass "$1: ${2:-no note}"
  else
    fail "$1: ${2:-no note}" "printed: ${got:-nothing}"
  fi
}
delays_note "delays: equal delays" ""
delays_note "save2: the rate given" ""
delays_note "delays: two delays, the common one taken" "delays differ (40 ms, 100 ms), but a Kinorelle sequence has one frame rate. It was exported at 25 frames per second (40 ms a frame)"
delays_note "delays: three delays, the rate given" "delays differ (40 ms, 100 ms, 250 ms), but a Kinorelle sequence has one frame rate. It was exported at 12 frames per second (83 ms a frame)"

if messages "about" | grep -q "Vendra's Sequencia's Kinorelle format."; then
  pass "about: the module's About box texts"
else
  fail "about: the module's About box texts" "$(messages about | head -3)"
fi
finish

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
if [ "$(ls "$folder" | sort | tr '\n' ' ')" = "Kinorelle.QPI file-krl libkrlwin.so " ] &&
   readelf -d "$folder/file-krl" | grep -q 'RUNPATH.*\[\$ORIGIN\]'; then
  pass "install: file-krl/ holds the program, the module and libkrlwin.so, the program's run path \$ORIGIN"
else
  fail "install layout" "$(ls "$folder" | tr '\n' ' '); $(readelf -d "$folder/file-krl" | grep -i runpath)"
fi

# Fixtures. grid: 7 frames of 24 x (6998 + 2) at 12 frames a second, 4 frames to a column, so
# 2 columns of 4 rows and one empty cell; column: 5 opaque frames of 16 x 12 at rate 0.
cd "$work" || exit 1
"$check" make grid.krl 24 6998 2 7 12 &&
  "$check" make column.krl 16 12 0 5 0 opaque &&
  "$check" make cut.krl 16 12 0 5 0 short &&
  "$check" make empty.krl 16 12 0 0 0 &&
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
holds "layers: a layer painted reaches only its frame" painted grid.krl layers-painted.krl 3 1 2 6 3 0 255 0 255

# Every refused export left the target as it was, and no temporary beside it.
same "refused exports leave the target byte-identical" column.krl target.krl
leftovers=$(find "$work" -maxdepth 1 -name '.*.krl-*')
if [ -z "$leftovers" ]; then pass "refused exports leave no temporary"; else fail "refused exports leave no temporary" "$leftovers"; fi
if [ ! -e plain.krl ]; then pass "the export without a sequence writes nothing"; else fail "the export without a sequence writes nothing" "plain.krl exists"; fi

module_message="This image is no longer a valid Kinorelle"
for c in "grid: a resized image is refused" "grid: an image without its alpha channel is refused" \
         "grid: a grey image is refused"; do
  if messages "$c" | grep -q "$module_message"; then
    pass "$c with the module's message"
  else
    fail "$c with the module's message" "not printed: $(messages "$c" | head -3)"
  fi
done
if messages "about" | grep -q "Vendra's Sequencia's Kinorelle format."; then
  pass "about: the module's About box texts"
else
  fail "about: the module's About box texts" "$(messages about | head -3)"
fi
finish

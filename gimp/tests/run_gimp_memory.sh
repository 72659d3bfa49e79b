#!/bin/bash
# The plug-in's memory in the real GIMP 2.10, with GIMP's default settings (whose tile cache,
# half the machine's memory, libgimp hands every plug-in): a sequence whose grid is 524 MB is
# opened and exported, as the grid and as layers, and no file-krl process may hold half the
# grid at any moment; each export must give the original file back. The last line is
# "N passed, N failed"; exit 0 when nothing failed, 77 (a skip) when GIMP is not installed.
#   run_gimp_memory.sh BUILD_DIR CHECK_PROGRAM
set -u
build=$1
check=$2
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v gimp-console-2.10 > /dev/null; then
  echo "SKIPPED: gimp-console-2.10 is not installed (Debian's gimp; gimp/ci.sh installs it)"
  echo "0 passed, 0 failed"
  exit 77
fi

work=$(mktemp -d /tmp/krl-gimp-memory-XXXXXX)
[ -n "${KRL_GIMP_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
. "$here/profile.sh"
install_plugin || finish
gimp_batch "$work/query.err" # the plug-in is queried here, so that the measured run only runs it

# 128 frames of 1000 x 1000: a grid of 5 columns of 26 cells, 5040 x 26000 pixels (524 MB).
"$check" make "$work/big.krl" 1000 1000 0 128 25 opaque || { fail "fixture" "could not be made"; finish; }
grid_bytes=$(( 5040 * 26000 * 4 ))
script="(begin
  (define (drawable img) (car (gimp-image-get-active-drawable img)))
  (let ((img (car (file-krl-load RUN-NONINTERACTIVE \"$work/big.krl\" \"big.krl\"))))
    (file-krl-save RUN-NONINTERACTIVE img (drawable img) \"$work/grid.krl\" \"grid.krl\")
    (gimp-image-delete img))
  (let ((img (car (file-krl-load-layers RUN-NONINTERACTIVE \"$work/big.krl\" \"big.krl\"))))
    (file-krl-save RUN-NONINTERACTIVE img (drawable img) \"$work/layers.krl\" \"layers.krl\")
    (gimp-image-delete img))
  (gimp-message \"DONE\"))"
gimp_batch_peaks "$work/memory.err" "$script"
if ! grep -q DONE "$work/memory.err"; then
  fail "the Script-Fu ran to its end" "$(grep -v '^$' "$work/memory.err" | tail -5)"
  finish
fi

if cmp -s "$work/big.krl" "$work/grid.krl" && cmp -s "$work/big.krl" "$work/layers.krl"; then
  pass "524 MB grid: the exports as the grid and as layers give the original file back"
else
  fail "524 MB grid: the exports give the original file back" "$(cmp "$work/big.krl" "$work/grid.krl" 2>&1; cmp "$work/big.krl" "$work/layers.krl" 2>&1)"
fi
# The calls in order: open as the grid, its export, open as layers, its export.
mapfile -t krl < <(awk '$1 == "file-krl" {print $2}' "$work/peaks.txt")
if [ "${#krl[@]}" -ne 4 ]; then
  fail "four file-krl processes watched" "$(tr '\n' ' ' < "$work/peaks.txt")"
elif [ -n "${KRL_UNDER_ASAN:-}" ]; then
  echo "SKIPPED the memory bound: AddressSanitizer's shadow and quarantine count in the resident size"
else
  names=("open as the grid" "its export" "open as layers" "their export")
  for i in 0 1 2 3; do
    mb=$(( krl[i] / 1024 ))
    if [ $(( krl[i] * 1024 )) -lt $(( grid_bytes / 2 )) ]; then
      pass "524 MB grid, ${names[i]}: the plug-in's peak is $mb MB, below half the grid"
    else
      fail "524 MB grid, ${names[i]}: the plug-in's peak below half the grid" "$mb MB"
    fi
  done
fi
finish

#!/usr/bin/env bash
# krlhost on real footage: a camera pan across a photograph shipped by Debian, cut into a
# Kinorelle sequence of at least 1 GB, opened to PNG and PAM and saved back from each, beside dd
# of the same bytes and vips encoding and decoding the same pixels at the same settings (zlib
# level 1, filter sub). Prints every figure as a ratio, with peak memory. Not a test.
#   bench/host_bench.sh BUILD_DIR KRLHOST [SIZE_MB] [WORK_DIR]
# KRLHOST_ARGS adds options to every open and save (for example "--threads 2"); RUN_PREFIX
# runs every command under a prefix (for example "taskset -c 0,1"). WORK_DIR (default a new
# folder under /tmp, removed afterwards) needs about 4 x SIZE_MB of space.
set -euo pipefail
build=${1:?usage: host_bench.sh BUILD_DIR KRLHOST [SIZE_MB] [WORK_DIR]}
krlhost=${2:?usage: host_bench.sh BUILD_DIR KRLHOST [SIZE_MB] [WORK_DIR]}
size_mb=${3:-1024}
work=${4:-}
read -r -a extra <<< "${KRLHOST_ARGS:-}"
read -r -a prefix <<< "${RUN_PREFIX:-}"
repo=$(cd "$(dirname "$0")/.." && pwd)

need=()
[ -d /usr/share/wallpapers/Path ] || need+=(plasma-workspace-wallpapers)
command -v vips > /dev/null || need+=(libvips-tools)
[ -x /usr/bin/time ] || need+=(time)
command -v bc > /dev/null || need+=(bc)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  apt-get install -y "${need[@]}" > /dev/null
fi

if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/krlhost-footage-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# The footage tool: from the build tree when it has one, else built here from its two sources.
maker=$(find "$build" -name krl_make_footage -type f -perm -u+x 2> /dev/null | head -1)
if [ -z "$maker" ]; then
  maker=$work/krl_make_footage
  g++ -std=c++20 -O2 -I"$repo/tools" "$repo/tools/make_footage.cpp" "$repo/tools/krlgen.cpp" -o "$maker"
fi

# A photograph of a forest path, 2560 x 1600; frames of 1280 x 720 pan across and down it.
photo=/usr/share/wallpapers/Path/contents/images/2560x1600.jpg
pw=2560 ph=1600 w=1280 h=720
vips bandjoin_const "$photo" "$work/photo.v" 255 2> /dev/null
vips rawsave "$work/photo.v" "$work/photo.rgba" 2> /dev/null
frames=$(( (size_mb * 1048576 + w * h * 4 - 1) / (w * h * 4) ))
"$maker" "$work/photo.rgba" $pw $ph "$work/seq.krl" $w $h "$frames"
rm -f "$work/photo.v" "$work/photo.rgba"
per_column=$(( 30000 / h ))
columns=$(( (frames + per_column - 1) / per_column ))
grid_rows=$(( (frames + columns - 1) / columns ))
image_w=$(( w * columns + 10 * (columns - 1) ))
band=$(( image_w * h * 4 ))
frame=$(( w * h * 4 ))
bytes=$(stat -c %s "$work/seq.krl")

# run KEY COMMAND...: the best of RUNS (default 2) runs, seconds into T[KEY] and peak resident
# kilobytes into M[KEY]. The first write of a gigabyte into a fresh file here can take several
# times as long as the next one, whatever writes it; the best run is the machine's figure.
declare -A T M
runs=${RUNS:-2}
run() {
  local key=$1 i secs kb; shift
  T[$key]=
  for (( i = 0; i < runs; i++ )); do
    cat "$work/seq.krl" > /dev/null # every run starts from the same warm cache
    sync                            # and with no earlier run's writes still going to disk
    /usr/bin/time -f "%e %M" -o "$work/time" "${prefix[@]}" "$@" > /dev/null 2> "$work/err" || {
      echo "failed: $*" >&2; cat "$work/err" >&2; exit 1; }
    read -r secs kb < <(tail -1 "$work/time")
    if [ -z "${T[$key]}" ] || [ "$(echo "$secs < ${T[$key]}" | bc -l)" = 1 ]; then
      T[$key]=$secs M[$key]=$kb
    fi
  done
}

run dd dd if="$work/seq.krl" of="$work/dd.krl" bs=4M
# krlhost flushes every file it writes to the disk before renaming it into place; dd does
# not. The same copy flushed shows what that flush costs on this disk.
run dd_fsync dd if="$work/seq.krl" of="$work/dd.krl" bs=4M conv=fsync
run open_png "$krlhost" open "${extra[@]}" "$work/seq.krl" "$work/seq.png"
run open_pam "$krlhost" open "${extra[@]}" "$work/seq.krl" "$work/seq.pam"
run save_png "$krlhost" save "${extra[@]}" "$work/seq.png" "$work/back.krl"
cmp "$work/seq.krl" "$work/back.krl"
run save_pam "$krlhost" save "${extra[@]}" --like "$work/seq.krl" "$work/seq.pam" "$work/back.krl"
cmp "$work/seq.krl" "$work/back.krl"
rm -f "$work/seq.pam" "$work/dd.krl"

# The peer on the same pixels: the grid as vips's own uncompressed format (not timed), then
# vips's PNG encode of it, its decode of its own PNG and of krlhost's, and krlhost's save from
# vips's PNG (a foreign PNG: no document chunk, so --like).
vips copy "$work/seq.png" "$work/grid.v"
run vips_enc vips pngsave "$work/grid.v" "$work/peer.png" --compression 1 --filter sub
rm -f "$work/grid.v"
run vips_dec vips avg "$work/peer.png"
run vips_dec_own vips avg "$work/seq.png"
run save_foreign "$krlhost" save "${extra[@]}" --like "$work/seq.krl" "$work/peer.png" "$work/back.krl"
cmp "$work/seq.krl" "$work/back.krl"

ratio() { echo "scale=2; $1 / $2" | bc -l; }
mb() { echo "scale=0; $1 / 1024" | bc -l; }
row() { # label key [peer-key peer-label]
  local r_dd r_peer="" mem
  r_dd=$(ratio "${T[$2]}" "${T[dd]}")
  [ -n "${3:-}" ] && r_peer=$(printf '%6s x %s' "$(ratio "${T[$2]}" "${T[$3]}")" "$4")
  mem=$(printf '%5s MB, %4s x (band+frame)' "$(mb "${M[$2]}")" "$(ratio "$(( M[$2] * 1024 ))" $(( band + frame )))")
  printf '  %-36s %6s x dd   %-28s  peak %s\n' "$1" "$r_dd" "$r_peer" "$mem"
}
echo "footage: $frames frames of ${w}x${h} panned across $(basename "$(dirname "$(dirname "$(dirname "$photo")")")")," \
     "$(( bytes / 1048576 )) MB; grid ${columns} x ${grid_rows}, ${image_w} pixels wide;" \
     "band $(( band / 1048576 )) MB, frame $(( frame / 1048576 )) MB; krlhost options: ${KRLHOST_ARGS:-none};" \
     "prefix: ${RUN_PREFIX:-none}; $(nproc) cores"
echo "PNG by krlhost $(( $(stat -c %s "$work/seq.png") / 1048576 )) MB, by vips $(( $(stat -c %s "$work/peer.png") / 1048576 )) MB"
echo "time as a ratio to dd of the .krl file (${T[dd]} s, peak $(mb "${M[dd]}") MB) and to vips on the same pixels:"
row "dd flushed to the disk (conv=fsync)" dd_fsync
row "open to PNG" open_png vips_enc "vips pngsave"
row "open to PAM" open_pam
row "save from krlhost's PNG" save_png vips_dec "vips decode"
row "save from vips's PNG (--like)" save_foreign vips_dec "vips decode"
row "save from PAM (--like)" save_pam
row "vips pngsave (compression 1, sub)" vips_enc
row "vips decode of its own PNG" vips_dec
row "vips decode of krlhost's PNG" vips_dec_own vips_dec "vips on its own"
echo "every save gave back the original file byte for byte"

#!/usr/bin/env bash
# krlhost on real footage, in one run: a camera pan across a photograph shipped by Debian, cut
# into a Kinorelle sequence of SIZE_MB, on tmpfs so that the programs and not the disk are
# timed. open to PNG and PAM against dd of the same bytes and against vips encoding the same
# pixels (all cores, then everything under `taskset -c 0,1`); save from krlhost's PNG and from
# vips's against vips's decode; frames against ffmpeg writing the same frames as PNG files from
# raw RGBA, join against ffmpeg decoding the files join reads; then open and save on the disk
# against dd conv=fsync. Medians of RUNS interleaved rounds, peak memory, every round trip
# compared byte for byte, and each ratio beside its goal. Not a test.
#   bench/host_bench.sh BUILD_DIR KRLHOST [SIZE_MB] [TMPFS_DIR] [DISK_DIR]
# BEFORE=KRLHOST (another build, say the one before a change) runs each of krlhost's jobs on
# tmpfs a second time with that krlhost, right after the first in the same round, and prints its
# rows under the first's, marked "(before)"; its outputs must be the same bytes.
# FOOTAGE (default both) chooses the footage: "pan", the photograph as it is; "grain", the same
# pan with sensor-like noise new in every frame (Gaussian, GRAIN levels in each channel, default
# 3, seeded, so every run makes the same file); "both", one after the other, each measured and
# reported on its own. TMPFS_DIR (default a new folder under /dev/shm) needs about 7 x SIZE_MB
# (9 x for a moment before each job); DISK_DIR (default a new folder under /var/tmp) about
# 2 x SIZE_MB; DISK_DIR "none" skips the disk rows. Folders made here are removed afterwards.
# RUNS (default 5) rounds; SIZE_MB small is a smoke run.
set -euo pipefail
usage="usage: host_bench.sh BUILD_DIR KRLHOST [SIZE_MB] [TMPFS_DIR] [DISK_DIR]"
build=${1:?$usage}
krlhost=$(realpath "${2:?$usage}")
size_mb=${3:-1024}
work=${4:-}
disk=${5:-}
runs=${RUNS:-5}
before=${BEFORE:+$(realpath "$BEFORE")}
grain=${GRAIN:-3}
case ${FOOTAGE:-both} in
  pan|grain) kinds=${FOOTAGE:-both} ;;
  both) kinds="pan grain" ;;
  *) echo "FOOTAGE is pan, grain or both, not $FOOTAGE" >&2; exit 2 ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)

need=()
[ -d /usr/share/wallpapers/Path ] || need+=(plasma-workspace-wallpapers)
command -v vips > /dev/null || need+=(libvips-tools)
command -v ffmpeg > /dev/null || need+=(ffmpeg)
[ -x /usr/bin/time ] || need+=(time)
command -v bc > /dev/null || need+=(bc)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  apt-get install -y "${need[@]}" > /dev/null
fi

made=()
cleanup() { for d in "${made[@]}"; do rm -rf "$d"; done; }
trap cleanup EXIT
if [ -z "$work" ]; then
  work=$(mktemp -d /dev/shm/krlhost-footage-XXXXXX)
  made+=("$work")
fi
mkdir -p "$work"
if [ -z "$disk" ]; then
  disk=$(mktemp -d /var/tmp/krlhost-disk-XXXXXX)
  made+=("$disk")
fi
[ "$disk" = none ] || mkdir -p "$disk"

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
rm -f "$work/photo.v"
frames=$(( (size_mb * 1048576 + w * h * 4 - 1) / (w * h * 4) ))
per_column=$(( 30000 / h ))
columns=$(( (frames + per_column - 1) / per_column ))
grid_rows=$(( (frames + columns - 1) / columns ))
image_w=$(( w * columns + 10 * (columns - 1) ))
band=$(( image_w * h * 4 ))
frame=$(( w * h * 4 ))

# The jobs, each a key and a command line; every round runs each job once, in this order, so
# that a burst of load elsewhere on the machine spreads over all of them. Every kind of footage
# runs the same jobs on files of the same names.
declare -A CMD SHOW SECS MEM
order=()
job() { local key=$1; shift; order+=("$key"); CMD[$key]=$(printf '%q ' "$@"); SHOW[$key]="$*"; }
two="taskset -c 0,1"
ffpng=(-c:v png -pred sub -compression_level 1)
ffraw=(-f rawvideo -pix_fmt rgba -s ${w}x${h})
# key command...: with BEFORE, the same job by the other krlhost as key_b.
twin() { local key=$1; shift; [ -z "$before" ] || job "${key}_b" "$before" "$@"; }

job dd dd if="$work/seq.krl" of="$work/dd.krl" bs=4M
job open_png "$krlhost" open "$work/seq.krl" "$work/seq.png"
twin open_png open "$work/seq.krl" "$work/seq_b.png"
job open_pam "$krlhost" open "$work/seq.krl" "$work/seq.pam"
twin open_pam open "$work/seq.krl" "$work/seq_b.pam"
job vips_enc vips pngsave "$work/grid.v" "$work/peer.png" --compression 1 --filter sub
job save_png "$krlhost" save "$work/seq.png" "$work/back.krl"
twin save_png save "$work/seq.png" "$work/back_b.krl"
job save_foreign "$krlhost" save --like "$work/seq.krl" "$work/peer.png" "$work/back_foreign.krl"
twin save_foreign save --like "$work/seq.krl" "$work/peer.png" "$work/back_foreign_b.krl"
job vips_dec vips avg "$work/peer.png"
job frames "$krlhost" frames "$work/seq.krl" "$work/frames"
twin frames frames "$work/seq.krl" "$work/frames_b"
job ff_frames ffmpeg -v error -y "${ffraw[@]}" -i "$work/frames.rgba" "${ffpng[@]}" "$work/ff/frame-%04d.png"
job join "$krlhost" join "$work/frames" "$work/back_join.krl"
twin join join "$work/frames" "$work/back_join_b.krl"
# ffmpeg decodes the very files join reads: frames names them frame-0001.png on, with at least
# four digits and as many as the frame count has.
digits=$(( ${#frames} > 4 ? ${#frames} : 4 ))
job ff_join ffmpeg -v error -y -i "$work/frames/frame-%0${digits}d.png" -f rawvideo -pix_fmt rgba "$work/ff_back.rgba"
job dd_2 $two dd if="$work/seq.krl" of="$work/dd.krl" bs=4M
job open_png_2 $two "$krlhost" open "$work/seq.krl" "$work/seq2.png"
[ -z "$before" ] || job open_png_2_b $two "$before" open "$work/seq.krl" "$work/seq2_b.png"
job open_pam_2 $two "$krlhost" open "$work/seq.krl" "$work/seq2.pam"
[ -z "$before" ] || job open_pam_2_b $two "$before" open "$work/seq.krl" "$work/seq2_b.pam"
job vips_enc_2 $two vips pngsave "$work/grid.v" "$work/peer2.png" --compression 1 --filter sub
job save_png_2 $two "$krlhost" save "$work/seq.png" "$work/back2.krl"
[ -z "$before" ] || job save_png_2_b $two "$before" save "$work/seq.png" "$work/back2_b.krl"
job vips_dec_2 $two vips avg "$work/peer.png"
if [ "$disk" != none ]; then
  job disk_dd dd if="$work/seq.krl" of="$disk/dd.krl" bs=4M conv=fsync
  job disk_open "$krlhost" open "$work/seq.krl" "$disk/seq.png"
  job disk_save "$krlhost" save "$disk/seq.png" "$disk/back.krl"
fi

# Before a job: its outputs from the round before are removed (a frames folder must be empty).
prepare() {
  case $1 in
    # krlhost's PNG from the round before: replacing it, the open freed 550 MB of tmpfs inside
    # its timed run (about 0.05 s), which the other jobs, writing new files, never did.
    open_png) rm -f "$work/seq.png" ;;
    disk_open) rm -f "$disk/seq.png" ;;
    frames) rm -rf "$work/frames" ;;
    frames_b) rm -rf "$work/frames_b" ;;
    ff_frames) rm -rf "$work/ff"; mkdir -p "$work/ff" ;;
    vips_enc) [ -f "$work/grid.v" ] || vips copy "$work/seq.png" "$work/grid.v" ;;
  esac
  sync # no earlier job's writes still going to the disk
  # Every job starts on memory the VM has just used. The guest reports memory left free for a
  # couple of seconds to its host (virtio-balloon free page reporting), which takes it back; the
  # first touch of such a page then costs the host a fault, and a job that ran after a pause
  # (the outputs just removed, sync) took up to three times as long as the same job run straight
  # after another. Filling and freeing twice the footage (and a little) on tmpfs right before the
  # job puts every job in the same state, the one a program run on a busy machine sees.
  dd if=/dev/zero of="$work/warm" bs=4M count=$(( (2 * size_mb + 256) / 4 )) 2> /dev/null
  rm -f "$work/warm"
}

# After a job: its output is checked against the original where it is a round trip, then every
# output no later job reads is removed, so that tmpfs never holds more than the inputs and one
# output (the machine has no swap: a full tmpfs would slow every job down by its pressure on
# memory). Every job thus writes a new file, as dd does.
settle() {
  case $1 in
    dd|dd_2) rm -f "$work/dd.krl" ;;
    open_pam) rm -f "$work/seq.pam" ;;
    open_pam_2) rm -f "$work/seq2.pam" ;;
    open_png_2) cmp "$work/seq.png" "$work/seq2.png"; rm -f "$work/seq2.png" ;; # the same bytes on two cores
    vips_enc_2) rm -f "$work/peer2.png" ;;
    save_png) cmp "$work/seq.krl" "$work/back.krl"; rm -f "$work/back.krl" ;;
    save_png_2) cmp "$work/seq.krl" "$work/back2.krl"; rm -f "$work/back2.krl" ;;
    save_foreign) cmp "$work/seq.krl" "$work/back_foreign.krl"; rm -f "$work/back_foreign.krl" ;;
    ff_frames) rm -rf "$work/ff" ;;
    join) cmp "$work/seq.krl" "$work/back_join.krl"; rm -f "$work/back_join.krl" ;;
    # The other krlhost's outputs: the same bytes as this one's.
    open_png_b) cmp "$work/seq.png" "$work/seq_b.png"; rm -f "$work/seq_b.png" ;;
    open_pam_b) rm -f "$work/seq_b.pam" ;;
    open_png_2_b) cmp "$work/seq.png" "$work/seq2_b.png"; rm -f "$work/seq2_b.png" ;;
    open_pam_2_b) rm -f "$work/seq2_b.pam" ;;
    save_png_b) cmp "$work/seq.krl" "$work/back_b.krl"; rm -f "$work/back_b.krl" ;;
    save_png_2_b) cmp "$work/seq.krl" "$work/back2_b.krl"; rm -f "$work/back2_b.krl" ;;
    save_foreign_b) cmp "$work/seq.krl" "$work/back_foreign_b.krl"; rm -f "$work/back_foreign_b.krl" ;;
    join_b) cmp "$work/seq.krl" "$work/back_join_b.krl"; rm -f "$work/back_join_b.krl" ;;
    frames_b) diff -r "$work/frames" "$work/frames_b" > /dev/null; rm -rf "$work/frames_b" ;;
    ff_join) cmp "$work/frames.rgba" "$work/ff_back.rgba"; rm -f "$work/ff_back.rgba" ;;
    disk_dd) rm -f "$disk/dd.krl" ;;
    disk_save) cmp "$work/seq.krl" "$disk/back.krl"; rm -f "$disk/back.krl" ;;
  esac
}

median() { tr ' ' '\n' <<< "${SECS[$1]}" | grep . | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ratio() { echo "scale=3; $1 / $2" | bc -l | sed 's/^\./0./'; }
mb() { echo $(( $1 / 1024 )); }
# row label key [base-key base-label]...: the median, then its ratio to each base; with BEFORE,
# the same for the other krlhost's job below it.
row() {
  one_row "$@"
  local label=$1 key=$2; shift 2
  [ -z "${CMD[${key}_b]:-}" ] || one_row "  (before)" "${key}_b" "$@"
}
one_row() {
  local label=$1 key=$2 out; shift 2
  out=$(printf '  %-40s %6.2f s  %5s MB' "$label" "${T[$key]}" "$(mb "${MEM[$key]}")")
  while [ $# -ge 2 ]; do
    out+=$(printf '  %6s x %s' "$(ratio "${T[$key]}" "${T[$1]}")" "$2")
    shift 2
  done
  echo "$out"
}
# goal label figure unit op bound: a figure beside its goal, and whether it is met.
goal() {
  local met=no
  [ "$(echo "$2 $4 $5" | bc -l)" = 1 ] && met=yes
  printf '  %-52s %8s %-3s  %2s %5s %-3s  %s\n' "$1" "$2" "$3" "$4" "$5" "$3" "$met"
}

# What every job ran, peers included, with the paths inside the tmpfs folder made relative to it
# and those in the disk folder under DISK/ (no path here holds a space).
echo "$(nproc) cores; krlhost on its default thread count, one a core: $(nproc) on all cores, 2 under"
echo "taskset -c 0,1. vips encodes the grid that krlhost's PNG holds, decoded beforehand (untimed)"
echo "into vips's own format (grid.v); ffmpeg writes and reads the same frames as raw RGBA. The jobs:"
for key in "${order[@]}"; do
  shown=${SHOW[$key]//$krlhost/krlhost}
  [ "$disk" = none ] || shown=${shown//$disk\//DISK\/}
  printf '  %-13s %s\n' "$key" "${shown//$work\//}"
done

for kind in $kinds; do
  SECS=() MEM=()
  case $kind in
    pan) noise=() what="panned across a photograph" ;;
    grain) noise=(--grain "$grain" 1) what="panned across a photograph, Gaussian grain of $grain levels (seed 1)" ;;
  esac
  "$maker" "${noise[@]}" "$work/photo.rgba" $pw $ph "$work/seq.krl" $w $h "$frames"
  bytes=$(stat -c %s "$work/seq.krl")
  # The frames as raw RGBA for ffmpeg: the file's frames are stored one after the other.
  head -c $(( frames * frame )) "$work/seq.krl" > "$work/frames.rgba"

  for (( round = 0; round < runs; round++ )); do
    for key in "${order[@]}"; do
      prepare "$key"
      start=$(date +%s%N)
      eval "/usr/bin/time -f '%M' -o '$work/time' ${CMD[$key]}" > /dev/null 2> "$work/err" || {
        echo "failed ($kind): ${CMD[$key]}" >&2; cat "$work/err" >&2; exit 1; }
      secs=$(echo "scale=3; ($(date +%s%N) - $start) / 1000000000" | bc -l)
      kb=$(tail -1 "$work/time")
      SECS[$key]+="$secs "
      [ -n "${MEM[$key]:-}" ] && [ "${MEM[$key]}" -ge "$kb" ] || MEM[$key]=$kb
      settle "$key"
    done
  done
  if command -v pngcheck > /dev/null; then pngcheck -q "$work/seq.png" > /dev/null; fi

  declare -A T=()
  for key in "${order[@]}"; do T[$key]=$(median "$key"); done
  png=$(stat -c %s "$work/seq.png") peer=$(stat -c %s "$work/peer.png")
  echo
  echo "== footage \"$kind\": $frames frames of ${w}x${h} $what, $(( bytes / 1048576 )) MB;" \
       "grid ${columns} x ${grid_rows}, ${image_w} pixels wide; band $(( band / 1048576 )) MB," \
       "frame $(( frame / 1048576 )) MB; $(nproc) cores; medians of $runs interleaved rounds"
  echo "PNG by krlhost $png bytes, by vips $peer ($(ratio "$png" "$peer") x vips's)"
  echo "on tmpfs, all cores:           median   peak"
  row "dd of the .krl file" dd
  row "open to PNG" open_png dd dd vips_enc "vips pngsave"
  row "open to PAM" open_pam dd dd
  row "vips pngsave (compression 1, sub)" vips_enc dd dd
  row "save from krlhost's PNG" save_png vips_dec "vips decode"
  row "save from vips's PNG (--like)" save_foreign vips_dec "vips decode"
  row "vips decode of its PNG (avg)" vips_dec dd dd
  row "frames (PNG files)" frames ff_frames "ffmpeg png"
  row "ffmpeg raw RGBA to PNG files" ff_frames dd dd
  row "join" join ff_join "ffmpeg decode"
  row "ffmpeg PNG files to raw RGBA" ff_join dd dd
  echo "on tmpfs, taskset -c 0,1:"
  row "dd of the .krl file" dd_2
  row "open to PNG" open_png_2 dd_2 dd vips_enc_2 "vips pngsave"
  row "open to PAM" open_pam_2 dd_2 dd
  row "vips pngsave (compression 1, sub)" vips_enc_2 dd_2 dd
  row "save from krlhost's PNG" save_png_2 vips_dec_2 "vips decode"
  row "vips decode of its PNG (avg)" vips_dec_2 dd_2 dd
  if [ "$disk" != none ]; then
    echo "on the disk ($(df --output=source "$disk" | tail -1)), all cores:"
    row "dd conv=fsync" disk_dd
    row "open to PNG" disk_open disk_dd "dd conv=fsync"
    row "save from that PNG" disk_save disk_dd "dd conv=fsync"
  fi
  echo "goals (footage \"$kind\"; all cores unless said):       figure       goal        met"
  goal "open to PNG, time / dd's" "$(ratio "${T[open_png]}" "${T[dd]}")" x "<=" 0.9
  goal "open to PNG, vips pngsave's time / its" "$(ratio "${T[vips_enc]}" "${T[open_png]}")" x ">=" 30
  goal "the same under taskset -c 0,1" "$(ratio "${T[vips_enc_2]}" "${T[open_png_2]}")" x ">=" 8
  goal "PNG size / vips's" "$(ratio "$png" "$peer")" x "<=" 1.06
  goal "open to PAM, time / dd's" "$(ratio "${T[open_pam]}" "${T[dd]}")" x "<=" 1.0
  goal "save from its own PNG, vips decode's time / its" "$(ratio "${T[vips_dec]}" "${T[save_png]}")" x ">=" 14
  goal "save from vips's PNG, time / vips decode's" "$(ratio "${T[save_foreign]}" "${T[vips_dec]}")" x "<=" 0.3
  goal "frames, ffmpeg PNG writer's time / its" "$(ratio "${T[ff_frames]}" "${T[frames]}")" x ">=" 4
  goal "join, ffmpeg decode's time / its" "$(ratio "${T[ff_join]}" "${T[join]}")" x ">=" 3
  goal "peak memory, open to PNG" "$(mb "${MEM[open_png]}")" MB "<=" 100
  goal "peak memory, open to PAM" "$(mb "${MEM[open_pam]}")" MB "<=" 100
  goal "peak memory, save from its own PNG" "$(mb "${MEM[save_png]}")" MB "<=" 100
  goal "peak memory, save from vips's PNG (--like)" "$(mb "${MEM[save_foreign]}")" MB "<=" 100
  goal "peak memory, frames" "$(mb "${MEM[frames]}")" MB "<=" 100
  goal "peak memory, join" "$(mb "${MEM[join]}")" MB "<=" 100
  echo "every round trip gave the original bytes back; the PNG on two cores is the one on all"
  # The next kind starts from nothing of this one (vips's grid above all, made from this PNG).
  rm -rf "$work/seq.krl" "$work/frames.rgba" "$work/seq.png" "$work/peer.png" "$work/grid.v" "$work/frames" \
    "$work/time" "$work/err"
  [ "$disk" = none ] || rm -f "$disk/seq.png"
done

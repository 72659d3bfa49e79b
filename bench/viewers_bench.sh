#!/usr/bin/env bash
# The gdk-pixbuf loader and the OpenImageIO plug-in on real footage, in one run: a camera pan
# across a photograph shipped by Debian, cut into a Kinorelle sequence of SIZE_MB on tmpfs, read
# (a) to its first frame through gdk-pixbuf (the animation opened by name, its iterator's first
# frame), (b) frame by frame through gdk-pixbuf's animation iterator, the clock advanced by each
# frame's delay, (c) subimage by subimage through OpenImageIO's read_image, (b) and (c) against
# `cat FILE > /dev/null`. Medians of RUNS interleaved rounds, peak memory; (b) and (c) must
# touch the same bytes. Not a test.
#   bench/viewers_bench.sh BUILD_DIR [SIZE_MB] [TMPFS_DIR]
# BUILD_DIR is a build with KRL_BUILD_BENCH (cmake --preset bench && cmake --build build/bench):
# its krl_bench_pixbuf and krl_bench_oiio, its loader's cache and its plug-in. TMPFS_DIR (default a new folder
# under /dev/shm, removed afterwards) needs about 3 x SIZE_MB for a moment before each job.
# RUNS (default 5) rounds; SIZE_MB small is a smoke run.
set -euo pipefail
usage="usage: viewers_bench.sh BUILD_DIR [SIZE_MB] [TMPFS_DIR]"
build=$(realpath "${1:?$usage}")
size_mb=${2:-1024}
work=${3:-}
runs=${RUNS:-5}
repo=$(cd "$(dirname "$0")/.." && pwd)

for program in krl_bench_pixbuf krl_bench_oiio; do
  [ -x "$build/bin/$program" ] || { echo "no $build/bin/$program: build BUILD_DIR with KRL_BUILD_BENCH (cmake --preset bench)" >&2; exit 1; }
done
need=()
[ -d /usr/share/wallpapers/Path ] || need+=(plasma-workspace-wallpapers)
command -v vips > /dev/null || need+=(libvips-tools)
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
  work=$(mktemp -d /dev/shm/krl-viewers-XXXXXX)
  made+=("$work")
fi
mkdir -p "$work"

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
"$maker" "$work/photo.rgba" $pw $ph "$work/seq.krl" $w $h "$frames" > /dev/null
rm -f "$work/photo.v" "$work/photo.rgba"
bytes=$(stat -c %s "$work/seq.krl")
frame=$(( w * h * 4 ))

# The build's loader and MIME database (a load by name needs the type of *.krl), its plug-in.
export GDK_PIXBUF_MODULE_FILE=$build/viewers/pixbuf/loaders.cache
export XDG_DATA_DIRS=$build/viewers/pixbuf/share:/usr/local/share:/usr/share
export OIIO_LIBRARY_PATH=$build/viewers/oiio/plugins

declare -A CMD SECS MEM OUT
order=()
job() { local key=$1; shift; order+=("$key"); CMD[$key]=$(printf '%q ' "$@"); }
job cat cat "$work/seq.krl"
job first "$build/bin/krl_bench_pixbuf" first "$work/seq.krl"
job pixbuf "$build/bin/krl_bench_pixbuf" pixbuf "$work/seq.krl"
job oiio "$build/bin/krl_bench_oiio" oiio "$work/seq.krl"

# Every job starts on memory the VM has just used, as in host_bench.sh: the guest hands memory
# left free for a while back to its host, and the first touch of such a page costs a fault there.
prepare() {
  dd if=/dev/zero of="$work/warm" bs=4M count=$(( (2 * size_mb + 256) / 4 )) 2> /dev/null
  rm -f "$work/warm"
}

for (( round = 0; round < runs; round++ )); do
  for key in "${order[@]}"; do
    prepare
    start=$(date +%s%N)
    eval "/usr/bin/time -f '%M' -o '$work/time' ${CMD[$key]}" > "$work/out" 2> "$work/err" || {
      echo "failed: ${CMD[$key]}" >&2; cat "$work/err" >&2; exit 1; }
    secs=$(echo "scale=4; ($(date +%s%N) - $start) / 1000000000" | bc -l)
    kb=$(tail -1 "$work/time")
    SECS[$key]+="$secs "
    [ -n "${MEM[$key]:-}" ] && [ "${MEM[$key]}" -ge "$kb" ] || MEM[$key]=$kb
    [ "$key" = cat ] || OUT[$key]=$(tail -1 "$work/out")
  done
done

# (b) and (c) read every frame and touched the same bytes.
for key in pixbuf oiio; do
  case ${OUT[$key]} in
    "$frames frames "*) ;;
    *) echo "$key read: ${OUT[$key]}; the file has $frames frames" >&2; exit 1 ;;
  esac
done
[ "${OUT[pixbuf]##* sum }" = "${OUT[oiio]##* sum }" ] || { echo "pixbuf and oiio touched different bytes" >&2; exit 1; }

median() { tr ' ' '\n' <<< "${SECS[$1]}" | grep . | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
declare -A T
for key in "${order[@]}"; do T[$key]=$(median "$key"); done
ratio() { echo "scale=3; $1 / $2" | bc -l | sed 's/^\./0./'; }
row() {
  local label=$1 key=$2 out
  out=$(printf '  %-52s %7.3f s  %5s MB' "$label" "${T[$key]}" "$(( MEM[$key] / 1024 ))")
  [ $# -lt 3 ] || out+=$(printf '  %6s x %s' "$(ratio "${T[$key]}" "${T[$3]}")" "$4")
  echo "$out"
}
echo "footage: $frames frames of ${w}x${h} panned across a photograph, $(( bytes / 1048576 )) MB, frame" \
     "$(( frame / 1048576 )).$(( frame % 1048576 * 10 / 1048576 )) MB; $(nproc) cores; tmpfs; medians of $runs interleaved rounds (whole processes)"
row "cat FILE > /dev/null" cat
row "(a) first frame through gdk-pixbuf" first
row "(b) every frame, gdk-pixbuf animation iterator" pixbuf cat cat
row "(c) every frame, OpenImageIO read_image" oiio cat cat
echo "the program's own time for its work (last round): first ${OUT[first]#* frames }; pixbuf ${OUT[pixbuf]#* frames }; oiio ${OUT[oiio]#* frames }" | sed 's/ sum [0-9]*//g'

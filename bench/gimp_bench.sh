#!/usr/bin/env bash
# The GIMP plug-in on real footage: the footage of host_bench.sh (frames panned across a
# photograph Debian ships) as a Kinorelle sequence of SIZE_MB on tmpfs, and the same grid as a
# PNG made by krlhost open. One headless GIMP 2.10, with GIMP's default settings (a private
# profile that GIMP made itself, nothing tuned), opens and exports both in turn, RUNS rounds:
# file-krl-load against file-png-load, file-krl-save against file-png-save2 at compression 1,
# each call timed inside GIMP (Script-Fu's gettimeofday around it). The peak memory of each
# call's plug-in process is its VmHWM, read from /proc every few milliseconds while it runs
# (each call runs in a process of its own).
# The last round's file-krl-save must give the original file back, and its PNG export, saved
# back through krlhost, must give it back too. Not a test.
#   bench/gimp_bench.sh BUILD_DIR [SIZE_MB] [TMPFS_DIR]
# BUILD_DIR is a built tree with the plug-in (for example build/default); SIZE_MB defaults to
# 1024; TMPFS_DIR (default a new folder under /dev/shm, removed afterwards) needs about 3.5 x
# SIZE_MB. RUNS (default 3) rounds; a small SIZE_MB with RUNS=1 is a smoke run.
set -euo pipefail
usage="usage: gimp_bench.sh BUILD_DIR [SIZE_MB] [TMPFS_DIR]"
build=$(realpath "${1:?$usage}")
size_mb=${2:-1024}
given=${3:-}
runs=${RUNS:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
krlhost=$build/bin/krlhost

need=()
[ -d /usr/share/wallpapers/Path ] || need+=(plasma-workspace-wallpapers)
command -v vips > /dev/null || need+=(libvips-tools)
command -v gimp-console-2.10 > /dev/null || need+=(gimp)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  apt-get install -y "${need[@]}" > /dev/null
fi
[ -x "$krlhost" ] || { echo "no $krlhost: build the tree first" >&2; exit 1; }

if [ -n "$given" ]; then
  work=$given
  mkdir -p "$work"
else
  work=$(mktemp -d /dev/shm/krl-gimp-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
work=$(realpath "$work")

# The footage tool: from the build tree when it has one, else built here from its two sources.
maker=$(find "$build" -name krl_make_footage -type f -perm -u+x 2> /dev/null | head -1)
if [ -z "$maker" ]; then
  maker=$work/krl_make_footage
  g++ -std=c++20 -O2 -I"$repo/tools" "$repo/tools/make_footage.cpp" "$repo/tools/krlgen.cpp" -o "$maker"
fi
photo=/usr/share/wallpapers/Path/contents/images/2560x1600.jpg
pw=2560 ph=1600 w=1280 h=720
vips bandjoin_const "$photo" "$work/photo.v" 255 2> /dev/null
vips rawsave "$work/photo.v" "$work/photo.rgba" 2> /dev/null
frames=$(( (size_mb * 1048576 + w * h * 4 - 1) / (w * h * 4) ))
"$maker" "$work/photo.rgba" $pw $ph "$work/seq.krl" $w $h "$frames"
rm -f "$work/photo.v" "$work/photo.rgba"
"$krlhost" open "$work/seq.krl" "$work/seq.png" > /dev/null

# A private profile with the plug-in installed as cmake --install lays it out (the tests'
# own helper): GIMP makes the profile in a first run, so every setting is GIMP's default.
. "$repo/gimp/tests/profile.sh"
install_plugin || { echo "the plug-in could not be installed" >&2; exit 1; }
gimp_batch "$work/query.err" # GIMP queries the new plug-in here, not in the timed run

cat > "$work/bench.scm" << EOF
(define out (open-output-file "$work/times.txt"))
(define (now) (let ((t (gettimeofday))) (+ (car t) (/ (cadr t) 1000000.0))))
(define (timed label round thunk)
  (let* ((t0 (now)) (r (thunk)) (t1 (now)))
    (display label out) (display " " out) (display round out) (display " " out)
    (display (- t1 t0) out) (newline out)
    r))
(define (drawable img) (car (gimp-image-get-active-drawable img)))
(define (one-round r)
  (let ((img (timed "krl-load" r (lambda () (car (file-krl-load RUN-NONINTERACTIVE "$work/seq.krl" "seq.krl"))))))
    (timed "krl-save" r (lambda () (file-krl-save RUN-NONINTERACTIVE img (drawable img) "$work/back.krl" "back.krl")))
    (gimp-image-delete img))
  (let ((img (timed "png-load" r (lambda () (car (file-png-load RUN-NONINTERACTIVE "$work/seq.png" "seq.png"))))))
    (timed "png-save" r (lambda () (file-png-save2 RUN-NONINTERACTIVE img (drawable img) "$work/back.png" "back.png"
                                                   0 1 0 0 0 0 0 0 0)))
    (gimp-image-delete img))
  (display "round-done " out) (display r out) (newline out))
(let loop ((r 1))
  (if (<= r $runs) (begin (one-round r) (loop (+ r 1)))))
(display "DONE" out) (newline out)
(close-output-port out)
EOF

# One GIMP for every round, with the peak of each plug-in process it starts recorded
# (gimp_batch_peaks, in the tests' helper).
gimp_seconds=$(( 600 + runs * size_mb / 2 ))
gimp_batch_peaks "$work/bench.err" "(load \"$work/bench.scm\")" || true
grep -q '^DONE$' "$work/times.txt" 2> /dev/null || { echo "the GIMP run failed:" >&2; tail -5 "$work/bench.err" >&2; exit 1; }

# Round trips, of the last round (each round writes over the files of the one before): the file
# file-krl-save wrote is the original, and the PNG file-png-save2 wrote holds the grid's pixels
# (krlhost saves it back into the original).
cmp "$work/seq.krl" "$work/back.krl" || { echo "file-krl-save did not give the original back" >&2; exit 1; }
"$krlhost" save --like "$work/seq.krl" "$work/back.png" "$work/back-png.krl" > /dev/null
cmp "$work/seq.krl" "$work/back-png.krl" || { echo "GIMP's PNG does not hold the grid's pixels" >&2; exit 1; }

median() { awk -v k="$1" '$1 == k {print $3}' "$work/times.txt" | sort -g |
             awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# The plug-ins' processes in the order they ran: each round file-krl loads then saves, then
# file-png loads then saves.
peaks() { awk -v c="$1" -v odd="$2" '$1 == c { n++; if ((n % 2 == 1) == (odd == 1) && $2 > m) m = $2 } END {print int(m / 1024)}' "$work/peaks.txt"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
kl=$(median krl-load) ks=$(median krl-save) pl=$(median png-load) ps=$(median png-save)
mkl=$(peaks file-krl 1) mks=$(peaks file-krl 0) mpl=$(peaks file-png 1) mps=$(peaks file-png 0)
# The grid's size from the PNG's header (width and height, big-endian, at bytes 16 and 20).
read -r gw gh < <(od -An -tu1 -j16 -N8 "$work/seq.png" |
                  awk '{print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8}')
echo "footage: $frames frames of ${w}x${h}, $(( $(stat -c %s "$work/seq.krl") / 1048576 )) MB; grid $gw x $gh pixels" \
     "($(( gw * gh * 4 / 1048576 )) MB of RGBA); PNG $(( $(stat -c %s "$work/seq.png") / 1048576 )) MB; $(nproc) cores;" \
     "$(gimp-console-2.10 --version | head -1); medians of $runs rounds, peaks the largest"
printf '%-34s %8s %8s\n' "call" "median" "peak"
printf '%-34s %7.2fs %5s MB\n' "file-krl-load" "$kl" "$mkl"
printf '%-34s %7.2fs %5s MB\n' "file-png-load" "$pl" "$mpl"
printf '%-34s %7.2fs %5s MB\n' "file-krl-save" "$ks" "$mks"
printf '%-34s %7.2fs %5s MB\n' "file-png-save2 (compression 1)" "$ps" "$mps"
echo "open:   time $(ratio "$kl" "$pl") x file-png-load (goal <= 0.35), peak $(ratio "$mkl" "$mpl") x (goal <= 0.4)"
echo "export: time $(ratio "$ks" "$ps") x file-png-save2 (goal <= 0.15), peak $(ratio "$mks" "$mps") x (goal <= 0.4)"
echo "rounds:"
awk '$1 != "round-done" && $1 != "DONE" {printf "  %s round %s: %.2f s\n", $1, $2, $3}' "$work/times.txt"
echo "plug-in processes in order (VmHWM):"
awk '{printf "  %s %d MB\n", $1, $2 / 1024}' "$work/peaks.txt"
echo "round trips: file-krl-save gave the original file back; GIMP's PNG saved back by krlhost gave it back"

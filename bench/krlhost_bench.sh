#!/usr/bin/env bash
# krlhost end to end on a large synthetic sequence: time and peak memory of open and save,
# beside a plain copy of the same file. Not a test; run it by hand.
#   bench/krlhost_bench.sh BUILD_DIR [SIZE_MB] [WORK_DIR]
# BUILD_DIR is a configured and built tree (for example build/default); SIZE_MB defaults to
# 1024; WORK_DIR (default: a new folder under /tmp, removed afterwards) needs about 3 x SIZE_MB
# of space. Frames are 1000 x 1000 pixels (4 MB).
set -euo pipefail
build=${1:?usage: bench.sh BUILD_DIR [SIZE_MB] [WORK_DIR]}
size_mb=${2:-1024}
work=${3:-}
bin=$(cd "$build/bin" && pwd)
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/krlhost-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
w=1000 h=1000
frames=$(( size_mb * 1024 * 1024 / (w * h * 4) ))
[ "$frames" -ge 1 ] || frames=1
per_column=$(( 30000 / h ))
columns=$(( (frames + per_column - 1) / per_column ))
image_w=$(( w * columns + 10 * (columns - 1) ))
band=$(( image_w * h * 4 ))
frame=$(( w * h * 4 ))

"$bin/krl_make_sample" "$work/seq.krl" --frames "$frames" --width "$w" --height "$h"
cat "$work/seq.krl" > /dev/null # warm cache for every run alike

run() { # label, command...
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@"
  read -r secs kb < "$work/time"
  printf '%-26s %7.2f s  peak %6.1f MB  (%.2f x band+frame)\n' "$label" "$secs" "$(echo "$kb/1024" | bc -l)" \
    "$(echo "$kb*1024/($band+$frame)" | bc -l)"
}

echo "sequence: $frames frames of ${w}x${h}, $(( $(stat -c %s "$work/seq.krl") / 1048576 )) MB; grid $columns columns;" \
     "band $(( band / 1048576 )) MB, frame $(( frame / 1048576 )) MB"
run "copy (cp)" cp "$work/seq.krl" "$work/copy.krl"
run "krlhost open -> PNG" "$bin/krlhost" open "$work/seq.krl" "$work/seq.png"
run "krlhost save PNG ->" "$bin/krlhost" save "$work/seq.png" "$work/back.krl"
run "krlhost open -> PAM" "$bin/krlhost" open "$work/seq.krl" "$work/seq.pam"
run "krlhost save PAM --like ->" "$bin/krlhost" save --like "$work/seq.krl" "$work/seq.pam" "$work/back2.krl"
cmp "$work/seq.krl" "$work/back.krl" && cmp "$work/seq.krl" "$work/back2.krl" && echo "both saves byte-identical"
echo "PNG $(( $(stat -c %s "$work/seq.png") / 1048576 )) MB, PAM $(( $(stat -c %s "$work/seq.pam") / 1048576 )) MB"

# Shared by the GIMP test runners (sourced): the tally of checks ending in "N passed, N failed",
# and a private GIMP profile with the plug-in installed as cmake --install lays it out. Needs
# $work and $build; sets $folder.

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

# Nothing of the user's GIMP is read or written.
export GIMP2_DIRECTORY=$work/profile HOME=$work/home XDG_CONFIG_HOME=$work/config
export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data TMPDIR=$work/tmp
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$TMPDIR"

gimp_batch() { # gimp_batch STDERR_FILE SCHEME...: one headless GIMP process, bounded (gimp_seconds, 300)
  local err=$1 b
  shift
  local args=()
  for b in "$@"; do args+=(-b "$b"); done
  DISPLAY= timeout "${gimp_seconds:-300}" gimp-console-2.10 -i -d -f --stack-trace-mode=never "${args[@]}" -b '(gimp-quit 0)' \
    > "$work/gimp.out" 2> "$err"
}

# Returns non-zero after reporting a failure.
install_plugin() {
  # GIMP makes its own profile in a run that only quits; a profile made by hand is not quiet.
  gimp_batch "$work/first.err"
  if [ ! -d "$GIMP2_DIRECTORY/plug-ins" ]; then
    fail "GIMP makes its profile" "no $GIMP2_DIRECTORY/plug-ins after a first run: $(tail -3 "$work/first.err")"
    return 1
  fi
  if ! DESTDIR=$work/stage cmake --install "$build" --component gimp > "$work/install.log" 2>&1; then
    fail "cmake --install --component gimp" "$(tail -3 "$work/install.log")"
    return 1
  fi
  folder=$(find "$work/stage" -type d -name file-krl | head -1)
  if [ -z "$folder" ] || [ ! -x "$folder/file-krl" ] || [ -n "$(find "$folder" -type l)" ]; then
    fail "install layout" "no folder file-krl/ holding the program, or links in it: $(find "$work/stage")"
    return 1
  fi
  local system_copy
  system_copy=$(pkg-config --variable=gimplibdir gimp-2.0 2>/dev/null)/plug-ins/file-krl
  if [ -e "$system_copy" ]; then
    fail "no other file-krl" "$system_copy is installed; GIMP would load both"
    return 1
  fi
  cp -a "$folder" "$GIMP2_DIRECTORY/plug-ins/"
}

# gimp_batch_peaks STDERR_FILE SCHEME...: gimp_batch, while the largest resident size (VmHWM,
# read from /proc every few milliseconds) of each plug-in process named file-krl or file-png
# that this GIMP starts is recorded: one line "NAME KB" for each, in the order they started, in
# $work/peaks.txt. Every call of a procedure runs in a process of its own.
gimp_batch_peaks() {
  gimp_batch "$@" &
  local batch=$! gimp= timer= p c kids key value status
  local -A peak=() name=()
  local seen=() pids=()
  while [ -z "$gimp" ] && kill -0 "$batch" 2> /dev/null; do
    [ -n "$timer" ] || timer=$(pgrep -P "$batch" | head -1)
    [ -z "$timer" ] || gimp=$(pgrep -P "$timer" | head -1)
    sleep 0.01
  done
  while kill -0 "$batch" 2> /dev/null; do
    for kids in /proc/"$gimp"/task/*/children; do
      pids=()
      read -r -a pids < "$kids" 2> /dev/null || [ ${#pids[@]} -gt 0 ] || continue
      for p in "${pids[@]}"; do
        # A new child has GIMP's name until it has started the plug-in's program.
        if [ -z "${name[$p]:-}" ]; then
          read -r c < "/proc/$p/comm" 2> /dev/null || continue
          case $c in file-krl|file-png) name[$p]=$c seen+=("$p") peak[$p]=0 ;; *) continue ;; esac
        fi
        while read -r key value _; do
          [ "$key" = VmHWM: ] && { [ "$value" -le "${peak[$p]}" ] || peak[$p]=$value; break; }
        done < "/proc/$p/status" 2> /dev/null || true
      done
    done 2> /dev/null
    sleep 0.005
  done
  wait "$batch"
  status=$?
  : > "$work/peaks.txt"
  for p in "${seen[@]}"; do echo "${name[$p]} ${peak[$p]}" >> "$work/peaks.txt"; done
  return $status
}

#!/usr/bin/env bash
# The README's two commands: makes sure of the Debian packages the build and the tests use
# (as root it installs those missing; as anyone else it names them), then runs a CMake
# workflow preset.
#   bash tools/run.sh main    # build everything, then open the bundled sample into a PNG
#   bash tools/run.sh test    # build everything, then run every test
# Without the optional packages the build and the tests go on without what needs them (the
# GIMP plug-in, the checks by pngcheck, valgrind, ffmpeg...), said in one line.
set -euo pipefail
cd "$(dirname "$0")/.."
workflow=${1:?usage: tools/run.sh main|test}

# What the build cannot do without.
required=(cmake g++ make pkg-config zlib1g-dev libpng-dev libgtest-dev python3)
# What the tests use where it is there: pngcheck reads every PNG krlhost writes; GIMP and its
# headers build and test the plug-in (gettext's xgettext builds its message template; under
# Xvfb, with xwininfo and xdotool to find and answer the export dialog, for the tests with the
# interface; GIMP's recommended packages included, as its tests expect them); valgrind watches
# the module's unload; ffmpeg and a photograph make real clips for krlhost's pipes; man and
# groff render the manual page, bash-completion runs the completion; ISA-L deflates the PNGs
# krlhost writes (zlib does without it); gdk-pixbuf's headers and tools (query-loaders) and
# shared-mime-info build and test the gdk-pixbuf loader, OpenImageIO's headers and oiiotool the
# OpenImageIO plug-in, strace the count of its system calls; eog plays a sequence
# through the loader under Xvfb; dpkg-dev (dpkg-shlibdeps) and file let cpack make the Debian
# package, lintian checks it.
optional=(pngcheck gimp libgimp2.0-dev gettext xvfb xauth x11-utils xdotool valgrind ffmpeg
  plasma-workspace-wallpapers groff-base man-db bash-completion libisal-dev
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info libopenimageio-dev openimageio-tools strace eog
  dpkg-dev file lintian)
# What each optional package stands for, in the line that says what is skipped.
declare -A part=([pngcheck]="pngcheck's checks" [gimp]="the GIMP plug-in" [libgimp2.0-dev]="the GIMP plug-in"
  [gettext]="the GIMP plug-in's message template"
  [xvfb]="the tests with a display" [xauth]="the tests with a display" [x11-utils]="the tests with a display"
  [xdotool]="the tests with a display" [valgrind]="the unload check under valgrind"
  [ffmpeg]="the ffmpeg clips" [plasma-workspace-wallpapers]="the clips of a photograph"
  [groff-base]="the manual page check" [man-db]="the manual page check" [bash-completion]="the completion check"
  [libisal-dev]="ISA-L's deflate (zlib instead)"
  [libgdk-pixbuf-2.0-dev]="the gdk-pixbuf loader" [libgdk-pixbuf2.0-bin]="the gdk-pixbuf loader's tests"
  [shared-mime-info]="the gdk-pixbuf loader's loads by name"
  [libopenimageio-dev]="the OpenImageIO plug-in" [openimageio-tools]="the oiiotool checks"
  [strace]="the system call counts of oiiotool" [eog]="eog playing a sequence"
  [dpkg-dev]="the Debian package" [file]="the Debian package" [lintian]="lintian's check of the Debian package")

missing() {
  local p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || echo "$p"
  done
}
mapfile -t need < <(missing "${required[@]}" "${optional[@]}")
if [ ${#need[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
  echo "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another apt (an unattended upgrade, a second build) may hold the lock: wait for it.
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${need[@]}" >/dev/null
  mapfile -t need < <(missing "${required[@]}" "${optional[@]}")
fi
mapfile -t lacking < <(missing "${required[@]}")
if [ ${#lacking[@]} -gt 0 ]; then
  echo "missing Debian packages the build needs (install them as root): ${lacking[*]}" >&2
  exit 1
fi
if [ ${#need[@]} -gt 0 ]; then
  declare -A seen=()
  list=""
  for p in "${need[@]}"; do
    [ -n "${seen[${part[$p]}]:-}" ] || list+="${list:+, }${part[$p]}"
    seen[${part[$p]}]=1
  done
  echo "skipping $list (missing Debian packages: ${need[*]}; as root this script installs them)"
fi

# Builds and tests on every core this process may use (taskset narrows it), unless the caller
# says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset "$workflow"
# The main job ends with the path of the PNG it wrote (the build tool's own last words come
# after the sample's open).
if [ "$workflow" = main ]; then
  echo "$PWD/build/default/sample/sample.png"
fi

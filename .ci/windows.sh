#!/usr/bin/env bash
# The Windows part of the CI. Two builds of the same sources with mingw-w64, each with static
# run-time libraries, the module's resources and its exports from the .def file:
# - win64 (preset "win64"): the module as a 64-bit DLL, what a 64-bit editor loads, and
#   krlhost.exe; its tests run under Wine's 64-bit loader (Debian's wine64), in a 64-bit prefix.
# - win32 (preset "win32"): the module as a 32-bit DLL; its tests run under Wine's 32-bit loader
#   (Debian's wine32:i386), which starts only where the kernel executes 32-bit programs. Whether
#   it does is found out by running one (a 32-bit hello world made with gcc -m32), not from the
#   architecture's name. Where it cannot, the 32-bit build is built (its records' layout is
#   checked by its own compiler) but not run, and this script says so in one line.
# For each build that runs, the Kinorelle files cross between it and the Linux build unchanged
# (krl_resave, the two krlhost programs, PNG both ways). The last line names which builds were
# tested, which were only built, and why.
# Run from .ci/run after the Linux tests (it uses build/default for the Linux side), or on its
# own: bash .ci/windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
installed() { dpkg -s "$1" >/dev/null 2>&1; }
install_missing() { # packages...: installs those not installed yet
  local p need=()
  for p in "$@"; do installed "$p" || need+=("$p"); done
  [ ${#need[@]} -gt 0 ] || return 0
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}
install_missing g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 \
  wine wine64 googletest libz-mingw-w64-dev xvfb xauth gcc-multilib

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# Does this kernel execute a 32-bit x86 program? (Some do not: "Exec format error".)
probe_dir=$(mktemp -d)
if ! printf 'int main(void) { return 0; }\n' | gcc -m32 -x c - -o "$probe_dir/probe32" 2>"$probe_dir/cc.err"; then
  run32=no
  why32="no 32-bit program could be built to probe it ($(head -n 1 "$probe_dir/cc.err"))"
elif "$probe_dir/probe32" 2>"$probe_dir/run.err"; then
  run32=yes
  why32=""
else
  run32=no
  why32="this machine cannot execute a 32-bit program ($(sed -n '1s/.*: //p' "$probe_dir/run.err"))"
fi
rm -rf "$probe_dir"
if [ "$run32" = yes ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    apt-get -o DPkg::Lock::Timeout=300 update -qq
  fi
  install_missing wine32:i386
fi

# Wine without a display, in a prefix of its own inside each build tree; no prompts for the
# .NET or HTML engines. The 64-bit loader is called by its own name: the wine command starts
# the 32-bit one wherever wine32 is installed.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=$(command -v wine64)
stop_wine() {
  local build
  for build in win32 win64; do
    for prefix in "$PWD/build/$build/wineprefix" "$PWD/build/$build/wineprefix-x"; do
      [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    done
  done
}
work=$(mktemp -d)
trap 'stop_wine; rm -rf "$work"' EXIT

linux_host=build/default/bin/krlhost
sample=build/default/sample/sample.krl
if [ ! -x "$linux_host" ] || [ ! -f "$sample" ]; then
  cmake --workflow --preset test >/dev/null
fi

# cross_check BUILD WINE: the files of the Linux build and of the Windows build BUILD (run by the
# Wine loader WINE) open and save to the same bytes on the other.
cross_check() {
  local build=$1 loader=$2 w="$work/$1"
  mkdir -p "$w"
  export WINEPREFIX="$PWD/build/$build/wineprefix"
  local resave="$loader build/$build/bin/krl_resave.exe"
  local winhost="$loader build/$build/bin/krlhost.exe"
  local matches="$loader build/$build/bin/krl_png_matches_pam.exe"
  # Linux saves, Windows opens and saves again: the same bytes.
  "$linux_host" open "$sample" "$w/linux.pam"
  "$linux_host" save --like "$sample" "$w/linux.pam" "$w/linux.krl"
  $resave "$w/linux.krl" "$w/windows.krl"
  cmp "$w/linux.krl" "$w/windows.krl"
  # Windows saves first, Linux opens it into the same image and saves the same bytes.
  $resave "$sample" "$w/windows-first.krl"
  "$linux_host" open "$w/windows-first.krl" "$w/windows-first.pam"
  cmp "$w/linux.pam" "$w/windows-first.pam"
  "$linux_host" save --like "$w/windows-first.krl" "$w/windows-first.pam" "$w/linux-second.krl"
  cmp "$w/windows-first.krl" "$w/linux-second.krl"
  # The same with the two hosts: krlhost.exe writes the PAM the Linux krlhost writes, and a file
  # saved by either host opens and saves to the same bytes with the other.
  $winhost open "$w/linux.krl" "$w/windows.pam"
  cmp "$w/linux.pam" "$w/windows.pam"
  $winhost save --like "$w/linux.krl" "$w/windows.pam" "$w/windows-host.krl"
  cmp "$w/linux.krl" "$w/windows-host.krl"
  $winhost open "$sample" "$w/winhost-first.pam"
  $winhost save --like "$sample" "$w/winhost-first.pam" "$w/winhost-first.krl"
  "$linux_host" open "$w/winhost-first.krl" "$w/winhost-linux.pam"
  cmp "$w/winhost-first.pam" "$w/winhost-linux.pam"
  "$linux_host" save --like "$w/winhost-first.krl" "$w/winhost-linux.pam" "$w/winhost-linux.krl"
  cmp "$w/winhost-first.krl" "$w/winhost-linux.krl"
  # PNG both ways, through the same codec on both systems: each build's PNG holds the pixels of
  # the Linux PAM (decoded on Windows by the system's imaging component, not by the codec) and
  # the document chunk, so either host saves it without --like, to the same bytes.
  "$linux_host" open "$sample" "$w/linux.png"
  $matches "$w/linux.png" "$w/linux.pam"
  $winhost save "$w/linux.png" "$w/linux-png-windows.krl"
  "$linux_host" save "$w/linux.png" "$w/linux-png-linux.krl"
  cmp "$w/linux-png-linux.krl" "$w/linux-png-windows.krl"
  cmp "$sample" "$w/linux-png-windows.krl"
  $winhost open "$sample" "$w/windows.png" 2>"$w/windows-png.err"
  if [ -s "$w/windows-png.err" ]; then
    cat "$w/windows-png.err" >&2
    return 1
  fi
  # At the default level the Linux build deflates with ISA-L where it has it, the Windows build
  # with zlib: the pixels agree (below), the bytes need not. At a level both give to zlib the
  # two codecs write the very same file.
  "$linux_host" open --level 6 "$sample" "$w/linux-level6.png"
  $winhost open --level 6 "$sample" "$w/windows-level6.png"
  cmp "$w/linux-level6.png" "$w/windows-level6.png"
  $matches "$w/windows.png" "$w/linux.pam"
  "$linux_host" save "$w/windows.png" "$w/windows-png-linux.krl"
  $winhost save "$w/windows.png" "$w/windows-png-windows.krl"
  cmp "$w/windows-png-linux.krl" "$w/windows-png-windows.krl"
  cmp "$sample" "$w/windows-png-linux.krl"
  "$linux_host" open "$w/windows-png-linux.krl" "$w/windows-png-linux.pam"
  cmp "$w/linux.pam" "$w/windows-png-linux.pam"
  echo "$build: files saved by the Linux build or by the $build build open and save identically on the other: ok"
}

echo "== Windows, 64-bit: build and tests under Wine's 64-bit loader"
cmake --workflow --preset win64
echo "== Windows, 64-bit: files cross between the Linux and the Windows builds"
cross_check win64 "$wine64"

if [ "$run32" = yes ]; then
  echo "== Windows, 32-bit: build and tests under Wine's 32-bit loader"
  cmake --workflow --preset win32
  echo "== Windows, 32-bit: files cross between the Linux and the Windows builds"
  cross_check win32 wine
  # The two Windows builds agree as well: what the 32-bit module saves, the 64-bit one
  # opens and saves to the same bytes.
  WINEPREFIX="$PWD/build/win32/wineprefix" wine build/win32/bin/krl_resave.exe "$sample" "$work/win32.krl"
  WINEPREFIX="$PWD/build/win64/wineprefix" "$wine64" build/win64/bin/krl_resave.exe "$work/win32.krl" "$work/win64.krl"
  cmp "$work/win32.krl" "$work/win64.krl"
  echo "Windows builds: win64 built and tested (wine64); win32 built and tested (wine32)"
else
  echo "== Windows, 32-bit: build only, no tests: $why32"
  cmake --preset win32 >/dev/null
  cmake --build --preset win32
  echo "Windows builds: win64 built and tested (wine64); win32 built, its layout checked, not run: $why32"
fi

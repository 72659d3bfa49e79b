#!/usr/bin/env bash
# The Windows part of the CI: builds the module as a 32-bit Windows DLL with mingw-w64, runs
# its tests under Wine (headless, and the boxes' test on an Xvfb display), and checks that
# Kinorelle files cross between the Linux and the Windows builds unchanged (krl_resave, and
# the two krlhost programs). Run from .ci/run after the Linux tests (it uses build/default for
# the Linux side), or on its own:
# bash .ci/windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
need=()
dpkg -s g++-mingw-w64-i686 >/dev/null 2>&1 || need+=(g++-mingw-w64-i686)
dpkg -s binutils-mingw-w64-i686 >/dev/null 2>&1 || need+=(binutils-mingw-w64-i686)
dpkg -s wine >/dev/null 2>&1 || need+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
dpkg -s googletest >/dev/null 2>&1 || need+=(googletest) # the sources GoogleTest is built from
dpkg -s libz-mingw-w64-dev >/dev/null 2>&1 || need+=(libz-mingw-w64-dev) # zlib for the codec's PNG
dpkg -s xvfb >/dev/null 2>&1 || need+=(xvfb) # the display of the boxes' test
dpkg -s xauth >/dev/null 2>&1 || need+=(xauth) # which xvfb-run needs
if [ ${#need[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# Wine without a display, in a prefix of its own inside the build tree; no prompts for the
# .NET or HTML engines.
export WINEPREFIX="$PWD/build/win32/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$PWD/build/win32/wineprefix-x" wineserver -k >/dev/null 2>&1 || true
}
trap stop_wine EXIT

echo "== Windows: build and tests under Wine"
cmake --workflow --preset win32

echo "== Windows: files cross between the Linux and the Windows builds"
linux_host=build/default/bin/krlhost
sample=build/default/sample/sample.krl
if [ ! -x "$linux_host" ] || [ ! -f "$sample" ]; then
  cmake --workflow --preset test >/dev/null
fi
resave="wine build/win32/bin/krl_resave.exe"
work=$(mktemp -d)
trap 'stop_wine; rm -rf "$work"' EXIT
# Linux saves, Windows opens and saves again: the same bytes.
"$linux_host" open "$sample" "$work/linux.pam"
"$linux_host" save --like "$sample" "$work/linux.pam" "$work/linux.krl"
$resave "$work/linux.krl" "$work/windows.krl"
cmp "$work/linux.krl" "$work/windows.krl"
# Windows saves first, Linux opens it into the same image and saves the same bytes.
$resave "$sample" "$work/windows-first.krl"
"$linux_host" open "$work/windows-first.krl" "$work/windows-first.pam"
cmp "$work/linux.pam" "$work/windows-first.pam"
"$linux_host" save --like "$work/windows-first.krl" "$work/windows-first.pam" "$work/linux-second.krl"
cmp "$work/windows-first.krl" "$work/linux-second.krl"
# The same with the two hosts: krlhost.exe writes the PAM the Linux krlhost writes, and a file
# saved by either host opens and saves to the same bytes with the other.
winhost="wine build/win32/bin/krlhost.exe"
$winhost open "$work/linux.krl" "$work/windows.pam"
cmp "$work/linux.pam" "$work/windows.pam"
$winhost save --like "$work/linux.krl" "$work/windows.pam" "$work/windows-host.krl"
cmp "$work/linux.krl" "$work/windows-host.krl"
$winhost open "$sample" "$work/winhost-first.pam"
$winhost save --like "$sample" "$work/winhost-first.pam" "$work/winhost-first.krl"
"$linux_host" open "$work/winhost-first.krl" "$work/winhost-linux.pam"
cmp "$work/winhost-first.pam" "$work/winhost-linux.pam"
"$linux_host" save --like "$work/winhost-first.krl" "$work/winhost-linux.pam" "$work/winhost-linux.krl"
cmp "$work/winhost-first.krl" "$work/winhost-linux.krl"
# PNG both ways, through the same codec on both systems: each build's PNG holds the pixels of
# the Linux PAM (decoded on Windows by the system's imaging component, not by the codec) and the
# document chunk, so either host saves it without --like, to the same bytes.
matches="wine build/win32/bin/krl_png_matches_pam.exe"
"$linux_host" open "$sample" "$work/linux.png"
$matches "$work/linux.png" "$work/linux.pam"
$winhost save "$work/linux.png" "$work/linux-png-windows.krl"
"$linux_host" save "$work/linux.png" "$work/linux-png-linux.krl"
cmp "$work/linux-png-linux.krl" "$work/linux-png-windows.krl"
cmp "$sample" "$work/linux-png-windows.krl"
$winhost open "$sample" "$work/windows.png" 2>"$work/windows-png.err"
if [ -s "$work/windows-png.err" ]; then
  cat "$work/windows-png.err" >&2
  exit 1
fi
# At the default level the Linux build deflates with ISA-L where it has it, the Windows build
# with zlib: the pixels agree (below), the bytes need not. At a level both give to zlib the two
# codecs write the very same file.
"$linux_host" open --level 6 "$sample" "$work/linux-level6.png"
$winhost open --level 6 "$sample" "$work/windows-level6.png"
cmp "$work/linux-level6.png" "$work/windows-level6.png"
$matches "$work/windows.png" "$work/linux.pam"
"$linux_host" save "$work/windows.png" "$work/windows-png-linux.krl"
$winhost save "$work/windows.png" "$work/windows-png-windows.krl"
cmp "$work/windows-png-linux.krl" "$work/windows-png-windows.krl"
cmp "$sample" "$work/windows-png-linux.krl"
"$linux_host" open "$work/windows-png-linux.krl" "$work/windows-png-linux.pam"
cmp "$work/linux.pam" "$work/windows-png-linux.pam"
echo "files saved on either platform open and save identically on the other: ok"

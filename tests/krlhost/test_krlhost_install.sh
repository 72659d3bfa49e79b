#!/usr/bin/env bash
# The installed tree works on its own, wherever it is moved: krlhost finds its system library
# and the module through their run paths and the plug-in folder of the installed layout.
#   test_krlhost_install.sh BUILD_DIR SAMPLE.krl
set -euo pipefail
build=$1 sample=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/krlhost-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Everything but the GIMP plug-in.
cmake --install "$build" --prefix "$work/first" --component Unspecified > /dev/null
mv "$work/first" "$work/moved"
p=$work/moved
for f in bin/krlhost lib/libkrlwin.so lib/krlhost/plugins/Kinorelle.QPI include/host_interface.h; do
  [ -f "$p/$f" ] || { echo "missing $f"; exit 1; }
done
env -u KRLHOST_PLUGINS "$p/bin/krlhost" list | grep -qx "plug-in folder: $p/lib/krlhost/plugins"
env -u KRLHOST_PLUGINS "$p/bin/krlhost" open "$sample" "$work/s.png"
env -u KRLHOST_PLUGINS "$p/bin/krlhost" save "$work/s.png" "$work/s.krl"
cmp "$sample" "$work/s.krl"
# (The moved tree may itself lie in the build tree, under the tests' temporary folder.)
if ldd "$p/bin/krlhost" | grep -v "$work" | grep -q "$build"; then echo "krlhost still refers to the build tree"; exit 1; fi
# Every component lands under the prefix given, the GIMP plug-in and the viewers' loaders too,
# so that an ordinary user's install and a packager's staged one never write outside it; only
# a GIMP folder the build was given as an absolute one (a user's profile) is its own.
gimp_dir=$(sed -n 's/^KRL_GIMP_PLUGIN_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
case $gimp_dir in /*) own=$gimp_dir/ ;; *) own="" ;; esac
for component in "" gimp pixbuf oiio; do
  out=$work/all-${component:-default}
  cmake --install "$build" --prefix "$out" ${component:+--component "$component"} > "$work/log"
  outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/log" | grep -v -F "$out/" |
    { if [ -n "$own" ]; then grep -v -F "$own"; else cat; fi; } || true)
  [ -z "$outside" ] || { echo "component ${component:-(all)} installs outside $out: $outside"; exit 1; }
done
[ -n "$own" ] || [ ! -x "$build/gimp/file-krl/file-krl" ] ||
  [ -x "$work/all-default/lib/gimp/2.0/plug-ins/file-krl/file-krl" ] ||
  { echo "the GIMP plug-in is not under the prefix"; exit 1; }
echo "installed tree works"

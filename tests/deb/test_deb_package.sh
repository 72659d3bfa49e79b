#!/usr/bin/env bash
# The Debian package made by cpack -G DEB from the build tree, into a temporary folder: its
# files (all below /usr, none in /usr/local or naming the build tree, owned by root, with the
# usual modes), its control fields and maintainer scripts, and lintian's verdict where lintian
# is installed. Nothing is installed.
#   test_deb_package.sh BUILD_DIR CPACK VERSION SOURCE_DIR GIMP(0|1) PIXBUF_DIR|- OIIO_DIR|- QUERY_LOADERS|-
# Exit 77 (skipped) where the package cannot be made here.
set -euo pipefail
build=$1 cpack=$2 version=$3 source=$4 gimp=$5 pixbuf_dir=$6 oiio_dir=$7 query_loaders=$8

for tool in dpkg dpkg-deb dpkg-shlibdeps file gzip "$cpack"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (dpkg-dev, file)"; exit 77; }
done
[ -f "$build/CPackConfig.cmake" ] || { echo "SKIP: no CPackConfig.cmake in $build"; exit 77; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1; }
arch=$(dpkg --print-architecture)
deb="$tmp/out/kinorelle_${version}-1_${arch}.deb"
shopt -s nullglob
debs=("$tmp"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ "${debs[0]}" != "$deb" ]; then
  echo "FAIL: expected exactly $(basename "$deb"), cpack made: ${debs[*]##*/}"; exit 1
fi

# ---- The files ----
dpkg-deb -c "$deb" >"$tmp/list"
# mode owner path, one a line; a link's target left out.
awk '{ p = $6; sub(/^\.\//, "/", p); print $1, $2, p }' "$tmp/list" >"$tmp/entries"
cut -d' ' -f3 "$tmp/entries" >"$tmp/paths"
expect=(/usr/bin/krlhost /usr/lib/krlhost/plugins/Kinorelle.QPI /usr/lib/libkrlwin.so
  /usr/include/host_interface.h /usr/share/man/man1/krlhost.1.gz
  /usr/share/bash-completion/completions/krlhost /usr/share/mime/packages/kinorelle.xml
  /usr/share/thumbnailers/kinorelle.thumbnailer
  /usr/share/doc/kinorelle/copyright /usr/share/doc/kinorelle/changelog.Debian.gz)
if [ "$gimp" = 1 ]; then
  expect+=(/usr/lib/gimp/2.0/plug-ins/file-krl/file-krl /usr/lib/gimp/2.0/plug-ins/file-krl/Kinorelle.QPI
    /usr/lib/gimp/2.0/plug-ins/file-krl/libkrlwin.so)
fi
[ "$pixbuf_dir" = - ] || expect+=("/usr/$pixbuf_dir/libpixbufloader-kinorelle.so")
[ "$oiio_dir" = - ] || expect+=("/usr/$oiio_dir/kinorelle.imageio.so")
for f in "${expect[@]}"; do
  grep -qxF "$f" "$tmp/paths" || bad "the package lacks $f"
done
# Executables: the programs; everything else read-only for all but root.
for f in /usr/bin/krlhost /usr/lib/gimp/2.0/plug-ins/file-krl/file-krl; do
  if grep -qxF "$f" "$tmp/paths"; then
    grep -qxF -- "-rwxr-xr-x root/root $f" "$tmp/entries" || bad "$f is not -rwxr-xr-x root/root: $(grep " $f\$" "$tmp/entries")"
  fi
done
while read -r mode owner path; do
  case "$path" in
    /usr/ | /usr/*) ;;
    *) bad "outside /usr: $path" ;;
  esac
  case "$path" in /usr/local/* | /usr/local) bad "in /usr/local: $path" ;; esac
  case "$path" in *"$build"* | *"${build#/}"*) bad "names the build tree: $path" ;; esac
  [ "$owner" = root/root ] || bad "$path is owned by $owner"
  case "$mode" in
    d*) [ "$mode" = drwxr-xr-x ] || bad "folder $path is $mode" ;;
    -*) [ "$mode" = -rw-r--r-- ] || [ "$mode" = -rwxr-xr-x ] || bad "file $path is $mode" ;;
    *) bad "$path is neither file nor folder: $mode" ;;
  esac
done <"$tmp/entries"
grep -qxF /usr/share/man/man1/krlhost.1 "$tmp/paths" && bad "the manual page is there uncompressed too"

# What the files hold: the manual and the changelog gzipped, the thumbnailer naming the
# installed krlhost, the programs' run paths relative to themselves.
mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
if gzip -dc "$tmp/root/usr/share/man/man1/krlhost.1.gz" >"$tmp/krlhost.1"; then
  cmp -s "$tmp/krlhost.1" "$source/krlhost/krlhost.1" || bad "krlhost.1.gz does not hold krlhost/krlhost.1"
else
  bad "krlhost.1.gz is not gzip"
fi
head -1 <(gzip -dc "$tmp/root/usr/share/doc/kinorelle/changelog.Debian.gz") |
  grep -qxF "kinorelle (${version}-1) unstable; urgency=medium" ||
  bad "changelog.Debian.gz does not open with the entry of ${version}-1"
grep -q '^Copyright: ' "$tmp/root/usr/share/doc/kinorelle/copyright" || bad "the copyright file has no Copyright field"
grep -qxF 'Exec=/usr/bin/krlhost thumbnail %i %o --size %s' "$tmp/root/usr/share/thumbnailers/kinorelle.thumbnailer" ||
  bad "the thumbnailer does not run /usr/bin/krlhost: $(cat "$tmp/root/usr/share/thumbnailers/kinorelle.thumbnailer")"
if grep -rlF "$build" "$tmp/root" >"$tmp/naming"; then
  bad "files naming the build tree $build: $(tr '\n' ' ' <"$tmp/naming")"
fi
if command -v readelf >/dev/null; then
  while read -r f want; do
    [ -f "$tmp/root$f" ] || continue
    got=$(readelf -d "$tmp/root$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
    [ "$got" = "$want" ] || bad "$f has the run path '$got', not '$want'"
  done <<LIST
/usr/bin/krlhost \$ORIGIN/../lib
/usr/lib/krlhost/plugins/Kinorelle.QPI \$ORIGIN:\$ORIGIN/../..
/usr/lib/gimp/2.0/plug-ins/file-krl/file-krl \$ORIGIN
LIST
fi

# ---- The control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kinorelle ] || bad "Package: $(field Package)"
[ "$(field Version)" = "${version}-1" ] || bad "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || bad "Architecture: $(field Architecture), dpkg says $arch"
[ "$(field Section)" = graphics ] || bad "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || bad "Maintainer is no name and address: $(field Maintainer)"
summary=$(field Description | sed -n 1p) # sed reads it all: head could stop dpkg-deb by SIGPIPE
[ -n "$summary" ] || bad "no Description"
[[ "${summary,,}" == kinorelle* ]] && bad "the Description starts with the package name: $summary"
depends=$(field Depends)
# Computed by dpkg-shlibdeps: the C and C++ runtimes every program here needs, and each
# component's own libraries.
wanted=(libc6 libstdc++6 zlib1g)
[ "$gimp" = 1 ] && wanted+=(libgimp2.0)
[ "$pixbuf_dir" = - ] || wanted+=(libgdk-pixbuf-2.0-0)
[ "$oiio_dir" = - ] || wanted+=("libopenimageio[0-9]*")
for d in "${wanted[@]}"; do
  # shellcheck disable=SC2053 # $d is a pattern
  [[ ", $depends" == *", "$d" ("* ]] || bad "Depends lacks a versioned $d: $depends"
done
[ "$(field Installed-Size)" -gt 0 ] || bad "Installed-Size: $(field Installed-Size)"

# ---- The maintainer scripts ----
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
grep -qxF 'activate-noawait ldconfig' "$tmp/control/triggers" 2>/dev/null ||
  bad "no ldconfig trigger for /usr/lib/libkrlwin.so"
if [ "$query_loaders" != - ]; then
  for s in postinst postrm; do
    [ -x "$tmp/control/$s" ] || { bad "no executable $s"; continue; }
    sh -n "$tmp/control/$s" || bad "$s is no valid sh"
    grep -qF "\"$query_loaders\" --update-cache" "$tmp/control/$s" || bad "$s does not run $query_loaders --update-cache"
    # The same script with the tool replaced by one that counts its runs: run for each of
    # dpkg's calls, twice over, and then with the tool missing.
    printf '#!/bin/sh\necho "$*" >>"%s"\n' "$tmp/calls.$s" >"$tmp/stub"
    chmod +x "$tmp/stub"
    sed "s|$query_loaders|$tmp/stub|g" "$tmp/control/$s" >"$tmp/$s"
    case $s in
      postinst) runs=(configure configure abort-upgrade) want=$'--update-cache\n--update-cache' ;;
      postrm) runs=(remove remove purge upgrade failed-upgrade disappear) want=$'--update-cache\n--update-cache\n--update-cache' ;;
    esac
    for a in "${runs[@]}"; do
      sh "$tmp/$s" "$a" 2.51-1 || bad "$s $a failed"
    done
    [ "$(cat "$tmp/calls.$s" 2>/dev/null)" = "$want" ] ||
      bad "$s ${runs[*]} ran the tool as: $(tr '\n' ';' <"$tmp/calls.$s" 2>/dev/null)"
    sed "s|$query_loaders|$tmp/missing/gdk-pixbuf-query-loaders|g" "$tmp/control/$s" >"$tmp/$s.missing"
    sh "$tmp/$s.missing" "${runs[0]}" 2.51-1 || bad "$s fails where gdk-pixbuf-query-loaders is missing"
    # A tool that fails stops no installation.
    printf '#!/bin/sh\nexit 3\n' >"$tmp/stub"
    sh "$tmp/$s" "${runs[0]}" 2.51-1 || bad "$s fails where gdk-pixbuf-query-loaders fails"
  done
fi

# ---- lintian ----
if command -v lintian >/dev/null; then
  # lintian exits 1 when it reports an error and with another code when it cannot check.
  rc=0
  TMPDIR=$tmp lintian --pedantic --display-info "$deb" >"$tmp/lintian" 2>&1 || rc=$?
  echo "lintian (exit $rc):"
  cat "$tmp/lintian"
  grep -q '^E: ' "$tmp/lintian" && bad "lintian reports errors"
  [ $rc -le 1 ] || bad "lintian could not check the package"
else
  echo "lintian is not installed: its check is left out"
fi

[ $fail -eq 0 ] && echo "the package $(basename "$deb") holds ${#expect[@]} expected files, all below /usr"
exit $fail

#!/bin/bash
# What the CI needs for the GIMP plug-in and its tests: Debian's GIMP 2.10 (gimp-console-2.10,
# gimp-2.10 and the file plug-ins the tests use), libgimp2.0-dev and gettext's xgettext for the
# build, and Xvfb with xauth, x11-utils' xwininfo and xdotool for the test of the interface.
# Installs only what is missing; run as root.
set -eu
need=()
for package in gimp libgimp2.0-dev gettext xvfb xauth x11-utils xdotool; do
  dpkg -s "$package" > /dev/null 2>&1 || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi
pkg-config --modversion gimp-2.0 > /dev/null
command -v gimp-console-2.10 > /dev/null
command -v Xvfb > /dev/null
command -v xgettext > /dev/null
command -v xdotool > /dev/null

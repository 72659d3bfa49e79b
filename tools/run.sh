#!/usr/bin/env bash
# The README's two commands: installs the Debian packages the build and the tests use beyond a
# fresh machine's (only those missing), then runs a CMake workflow preset.
#   bash tools/run.sh main    # build everything, then open the bundled sample into a PNG
#   bash tools/run.sh test    # build everything, then run every test
set -euo pipefail
cd "$(dirname "$0")/.."
workflow=${1:?usage: tools/run.sh main|test}

# pngcheck reads every PNG krlhost writes; GIMP and its headers build and test the plug-in
# (gettext's xgettext builds its message template; under Xvfb, with xwininfo and xdotool to find
# and answer the export dialog, for the one test with the interface; GIMP's recommended packages
# included, as its tests expect them); valgrind watches the module's unload; ISA-L deflates the
# PNGs krlhost writes (the build falls back to zlib without it).
packages=(pngcheck gimp libgimp2.0-dev gettext xvfb xauth x11-utils xdotool valgrind libisal-dev)
need=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing Debian packages (install them as root): ${need[*]}" >&2
    exit 1
  fi
fi

cmake --workflow --preset "$workflow"
# The main job ends with the path of the PNG it wrote (the build tool's own last words come
# after the sample's open).
if [ "$workflow" = main ]; then
  echo "$PWD/build/default/sample/sample.png"
fi

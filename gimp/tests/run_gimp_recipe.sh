#!/bin/bash
# The per-user GIMP recipe of the READMEs, run as a user runs it: its lines as README.md's
# Quick start gives them (gimp/README.md must give the same), in a copy of the source tree whose
# path holds a space, with HOME a fresh folder, for a new profile and for a profile in use (one
# GIMP has run in). Then GIMP, started with that HOME, must open a Kinorelle file through
# file-krl-load, and a second start must print nothing on standard error (a profile folder made
# by hand before GIMP's first start gives "You have a writable data folder configured ...
# gradients ... does not exist" on every start). As the current user and, when that is root and
# setpriv is there, as the unprivileged uid of nobody as well. The last line is "N passed, N
# failed"; exit 0 when nothing failed, 77 (a skip) when GIMP is not installed.
#   run_gimp_recipe.sh SOURCE_DIR BUILD_DIR KRLHOST
set -u
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
krlhost=$3

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

if ! command -v gimp-console-2.10 > /dev/null; then
  echo "SKIPPED: gimp-console-2.10 is not installed (Debian's gimp; gimp/ci.sh installs it)"
  echo "0 passed, 0 failed"
  exit 77
fi

# The recipe: the indented lines after README.md's "For GIMP, install the plug-in for one user",
# up to the blank line that ends them; gimp/README.md's sh block under "Install it for one user"
# holds the same commands (without the comment).
recipe=$(awk '/^For GIMP, install the plug-in for one user/ { on = 1; next }
              on && /^    / { print substr($0, 5); seen = 1; next }
              on && seen { exit }' "$source_dir/README.md")
manual=$(awk '/^## Install it for one user/ { on = 1; next }
              on && /^```sh/ { inside = 1; next }
              inside && /^```/ { exit }
              inside { print }' "$source_dir/gimp/README.md")
if [ -z "$recipe" ]; then
  fail "README.md gives the recipe" "no indented lines after 'For GIMP, install the plug-in for one user'"
  finish
fi
if [ "$(sed 's/  *# .*$//' <<<"$recipe")" = "$manual" ]; then
  pass "README.md and gimp/README.md give the same recipe"
else
  fail "README.md and gimp/README.md give the same recipe" "README.md: $recipe; gimp/README.md: $manual"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/krl-gimp-recipe-XXXXXX")
[ -n "${KRL_GIMP_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# A small sequence, and the size of the grid image GIMP must open it to.
if ! head -c $((5 * 4 * 3 * 4)) /dev/urandom | "$krlhost" -q join --raw 4x3 - "$work/small.krl"; then
  fail "fixture" "krlhost join could not make small.krl"
  finish
fi
chmod 644 "$work/small.krl"
grid=$("$krlhost" info "$work/small.krl" | sed -n 's/^  opens to:   \([0-9]*\) x \([0-9]*\) pixels.*/\1 \2/p')

# The users: nobody's uid first when this one is root, then this one. They share the clone:
# the first builds it from nothing, the next one's build has nothing left to do.
users=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null && id -u nobody > /dev/null 2>&1; then
  users+=(nobody)
fi
users+=("$(id -un)")
# The recipe's build on as many jobs as a user's environment would give it.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

# as USER HOME COMMAND...: runs COMMAND as USER with HOME and nothing of this run's GIMP,
# XDG or temporary folders, as a login of that user would have it.
as() {
  local user=$1 home=$2
  shift 2
  local env=(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u GIMP2_DIRECTORY -u DISPLAY
    HOME="$home" TMPDIR="$home/tmp")
  if [ "$user" = "$(id -un)" ]; then
    "${env[@]}" "$@"
  else
    setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups "${env[@]}" "$@"
  fi
}

# The source as a user's clone holds it, in a folder whose name has a space: without a build
# tree (nor the one under test).
clone="$work/Kinorelle clone"
mkdir -p "$clone"
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude="./$(realpath -m --relative-to="$source_dir" "$build_dir")" \
  -cf - . | tar -C "$clone" -xf -
[ "${users[0]}" = "$(id -un)" ] || chown -R "$(id -u "${users[0]}"):$(id -g "${users[0]}")" "$clone"

for user in "${users[@]}"; do
  for profile in new in-use; do
    home="$work/home of $user/$profile"
    mkdir -p "$home/tmp"
    [ "$user" = "$(id -un)" ] || chown -R "$(id -u "$user"):$(id -g "$user")" "$work/home of $user"
    what="$user, $profile profile"
    if [ "$profile" = in-use ]; then
      # GIMP has run here before, with its data.
      as "$user" "$home" gimp-console-2.10 -i -f -b '(gimp-quit 0)' > "$work/used.out" 2>&1
      if [ ! -d "$home/.config/GIMP/2.10/plug-ins" ]; then
        fail "$what: GIMP makes the profile in use" "$(tail -3 "$work/used.out")"
        continue
      fi
    fi
    # A build of the tree without its tests, made earlier (the recipe's own build then has
    # less to do; what it configures and installs is the recipe's).
    if ! (cd "$clone" && as "$user" "$home" cmake -S . -B build/default -DKRL_BUILD_TESTS=OFF) > "$work/seed.log" 2>&1; then
      fail "$what: cmake configures the clone" "$(tail -3 "$work/seed.log")"
      continue
    fi
    if (cd "$clone" && as "$user" "$home" bash -e -c "$recipe") > "$work/recipe.log" 2>&1; then
      pass "$what: the recipe runs to its end"
    else
      fail "$what: the recipe runs to its end" "$(tail -5 "$work/recipe.log")"
      continue
    fi
    plugin=$home/.config/GIMP/2.10/plug-ins/file-krl/file-krl
    if [ -x "$plugin" ]; then
      pass "$what: file-krl/ is in the profile's plug-in folder"
    else
      fail "$what: file-krl/ is in the profile's plug-in folder" "no $plugin"
    fi

    # GIMP finds the plug-in and opens the file through it.
    loaded="$home/tmp/loaded.txt"
    rm -f "$loaded"
    load="(let* ((img (car (file-krl-load RUN-NONINTERACTIVE \"$work/small.krl\" \"small.krl\")))
                 (out (open-output-file \"$loaded\")))
            (display (car (gimp-image-width img)) out) (display \" \" out)
            (display (car (gimp-image-height img)) out) (close-output-port out))"
    as "$user" "$home" timeout 120 gimp-console-2.10 -i -f -b "$load" -b '(gimp-quit 0)' > "$work/load.out" 2> "$work/load.err"
    if [ -n "$grid" ] && [ "$(cat "$loaded" 2>/dev/null)" = "$grid" ]; then
      pass "$what: GIMP opens small.krl through file-krl-load, to $grid pixels"
    else
      fail "$what: GIMP opens small.krl through file-krl-load" "got '$(cat "$loaded" 2>/dev/null)', not '$grid': $(tail -3 "$work/load.err")"
    fi
    if grep -qE 'Error|CRITICAL|crashed' "$work/load.err"; then
      fail "$what: the start after the install reports no error" "$(grep -E 'Error|CRITICAL|crashed' -A2 "$work/load.err" | head -5)"
    else
      pass "$what: the start after the install reports no error"
    fi
    # The next start, with GIMP's data (where a profile made by hand shows its missing folders).
    as "$user" "$home" timeout 120 gimp-console-2.10 -i -f -b '(gimp-quit 0)' > "$work/again.out" 2> "$work/again.err"
    if [ -s "$work/again.err" ]; then
      fail "$what: a second start prints nothing on standard error" "$(head -5 "$work/again.err")"
    else
      pass "$what: a second start prints nothing on standard error"
    fi
  done
done
finish

#!/usr/bin/env bash
# The installed manual page and bash completion, as a user meets them.
#   test_krlhost_manual.sh BUILD_DIR manual|completion
# Exits 77 (skipped) when the tool that reads them is not installed.
set -euo pipefail
build=$1 part=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/krlhost-manual-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/p" --component Unspecified > /dev/null
p=$work/p

case $part in
manual)
  page=$p/share/man/man1/krlhost.1
  [ -f "$page" ] || { echo "no manual page at $page"; exit 1; }
  command -v groff > /dev/null || { echo "groff is not installed (Debian package groff-base)"; exit 77; }
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "groff warns: $warnings"; exit 1; }
  command -v man > /dev/null || { echo "man is not installed (Debian package man-db)"; exit 77; }
  text=$(MANWIDTH=100 man -l "$page" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || { echo "man -l says: $(cat "$work/man.err")"; exit 1; }
  # Every command and option of krlhost's own help has its place in the page.
  help=$("$p/bin/krlhost" --help)
  for word in open save info frames join thumbnail about list --plugins --quiet --yes --version; do
    grep -q -- "$word" <<<"$help" || { echo "the help does not name $word"; exit 1; }
    grep -q -- "$word" <<<"$text" || { echo "the manual page does not name $word"; exit 1; }
  done
  for option in --fps --raw --convert --level --threads --force --size --like --json; do
    grep -q -- "$option" <<<"$text" || { echo "the manual page does not name $option"; exit 1; }
  done
  echo "manual page renders without warnings"
  ;;
completion)
  script=$p/share/bash-completion/completions/krlhost
  [ -f "$script" ] || { echo "no completion at $script"; exit 1; }
  lib=/usr/share/bash-completion/bash_completion
  [ -f "$lib" ] || { echo "bash-completion is not installed (Debian package bash-completion)"; exit 77; }
  mkdir "$work/here" "$work/here/shots" && cd "$work/here"
  touch clip.krl clip.png clip.pam take2.KRL notes.txt shots/frame-1.png shots/take1.krl
  offered() {
    bash -c '
      source "$1"; source "$2"; COMP_LINE=$3; COMP_POINT=${#COMP_LINE}
      read -ra COMP_WORDS <<<"$COMP_LINE"; [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _krlhost krlhost "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' bash "$lib" "$script" "$1"
  }
  expect() {
    got=$(offered "$1")
    [ "$got" = "$2" ] || { echo "'$1' offers '$got', not '$2'"; exit 1; }
  }
  expect "krlhost jo" "join "
  expect "krlhost -q th" "thumbnail "
  expect "krlhost --plugins shots fr" "frames "
  expect "krlhost join --r" "--raw "
  expect "krlhost open --l" "--level "
  expect "krlhost help in" "info "
  # Each operand the files it takes, by its place, and folders to go into.
  expect "krlhost open " "clip.krl shots take2.KRL "
  expect "krlhost open clip.krl " "clip.pam clip.png shots "
  expect "krlhost open --level 3 --pam clip.krl " "clip.pam clip.png shots "
  expect "krlhost -q open -- clip.krl " "clip.pam clip.png shots "
  expect "krlhost open shots/" "shots/take1.krl "
  expect "krlhost open clip.krl shots/" "shots/frame-1.png "
  expect "krlhost save " "clip.pam clip.png shots "
  expect "krlhost save --like clip.krl clip.png " "clip.krl shots take2.KRL "
  expect "krlhost save --like " "clip.krl shots take2.KRL "
  expect "krlhost info clip.krl " "clip.krl shots take2.KRL "
  expect "krlhost frames " "clip.krl shots take2.KRL "
  expect "krlhost frames clip.krl " "shots "
  expect "krlhost thumbnail --size 64 clip.krl " "clip.pam clip.png shots "
  expect "krlhost join " "clip.pam clip.png shots "
  expect "krlhost join shots " "clip.krl clip.pam clip.png shots take2.KRL "
  expect "krlhost open --" "-- --force --help --level --pam --plugins --quiet --threads --yes "
  echo "completion offers the commands, options and files"
  ;;
esac

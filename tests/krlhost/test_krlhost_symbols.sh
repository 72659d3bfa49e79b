#!/usr/bin/env bash
# The shipped krlhost holds no test instrument: no test variable it would read (no string
# KRLHOST_TEST anywhere in the file), no scripted presenter, no recording host, no fault plan of
# the tests' own (their names would show in its symbol table).
#   test_krlhost_symbols.sh KRLHOST
set -euo pipefail
[ -s "$1" ] || { echo "no program at $1"; exit 1; }
if grep -a -q 'KRLHOST_TEST' "$1"; then
  echo "$1 holds the test string KRLHOST_TEST"; exit 1
fi
syms=$(nm -C "$1" 2>/dev/null; nm -C -D "$1" 2>/dev/null) || true
[ -n "$syms" ] || { echo "no symbols read from $1"; exit 1; }
grep -q 'krl::Host::Open' <<<"$syms" || { echo "the symbol table does not show krl::Host; cannot judge"; exit 1; }
found=$(grep -E 'ScriptedPresenter|RecordingHost|RecordingImageSource|FailNthCall|HostProcCall|StepCall|ProgressCall' <<<"$syms" || true)
if [ -n "$found" ]; then
  echo "krlhost links test instruments:"; echo "$found"; exit 1
fi
echo "krlhost links no test instrument: ok"

#!/usr/bin/env bash
# The shipped krlhost holds no test instrument: no scripted presenter, no recording host, no
# fault plan of the tests' own (their names would show in its symbol table).
#   test_krlhost_symbols.sh KRLHOST
set -euo pipefail
syms=$(nm -C "$1" 2>/dev/null; nm -C -D "$1" 2>/dev/null) || true
[ -n "$syms" ] || { echo "no symbols read from $1"; exit 1; }
grep -q 'krl::Host::Open' <<<"$syms" || { echo "the symbol table does not show krl::Host; cannot judge"; exit 1; }
found=$(grep -E 'ScriptedPresenter|RecordingHost|RecordingImageSource|FailNthCall|HostProcCall|StepCall|ProgressCall' <<<"$syms" || true)
if [ -n "$found" ]; then
  echo "krlhost links test instruments:"; echo "$found"; exit 1
fi
echo "krlhost links no test instrument: ok"

#!/bin/sh
# Compiler launcher for sources that are checked but never linked: the compiler parses and
# instantiates everything, which is where a source stops compiling, and generates no code.
# The object it would have written is left empty, so that the build sees the step as done
# and redoes it only when the source or a header it includes changes.
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit $?
[ -z "$out" ] || : >"$out"

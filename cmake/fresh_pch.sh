#!/bin/sh
# Runs a compile and, when it writes a gcc-style precompiled header
# (-o NAME.gch), removes the one it replaces first: clang, given
# `-include NAME` as that compile is, takes NAME.gch already there as the
# base of the new one, which then refers to a file it overwrote and is
# refused as out of date (or the compile fails on a flag the old one was
# built without).
prev=
for arg in "$@"; do
  if [ "$prev" = -o ]; then
    case $arg in *.gch) rm -f -- "$arg" ;; esac
  fi
  prev=$arg
done
exec "$@"

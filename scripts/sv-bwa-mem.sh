#!/bin/sh
# Realignment command for the structural-variant core:
#   sv-bwa-mem.sh [bwa mem options] REF
# reads FASTQ on standard input and writes SAM on standard output. bwa wants
# a reads file, hence /dev/stdin; -T 20 keeps the short clips its default
# score floor of 30 would drop.
set -eu
if [ "$#" -lt 1 ]; then
    echo "usage: sv-bwa-mem.sh [bwa mem options] REF" >&2
    exit 2
fi
# The last argument is the reference; the ones before it go to bwa mem.
for REF in "$@"; do :; done
if ! command -v bwa >/dev/null 2>&1; then
    echo "sv-bwa-mem.sh: bwa is not installed" >&2
    exit 127
fi
for ext in amb ann bwt pac sa; do
    if [ ! -f "$REF.$ext" ]; then
        echo "sv-bwa-mem.sh: $REF has no bwa index ($REF.$ext is missing; run: bwa index $REF)" >&2
        exit 1
    fi
done
n=$#
i=1
for a in "$@"; do
    if [ "$i" -lt "$n" ]; then set -- "$@" "$a"; fi
    i=$((i + 1))
done
shift "$n"
exec bwa mem -v 1 -T 20 "$@" "$REF" /dev/stdin

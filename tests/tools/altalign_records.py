#!/usr/bin/env python3
"""Reads raw 28-byte alternate-alignment records (run and part files).

usage: altalign_records.py FILE [BEGIN:END ...]
For the whole file, or each byte range given, prints one line
"<records> <sorted 0/1> <shards>": the record count, whether the records are
in order (tid signed, rs, re, reverse, hid signed, hs, he; equal neighbours
allowed), and the distinct 1-Mb shards "tid:rs//1000000" in order of first
appearance, comma-separated.
"""
import struct
import sys

RECORD = struct.Struct("<iIIiIIB3x")


def records(data):
    if len(data) % RECORD.size:
        raise SystemExit("length %d is not a multiple of %d" % (len(data), RECORD.size))
    for off in range(0, len(data), RECORD.size):
        tid, rs, re, hid, hs, he, rev = RECORD.unpack_from(data, off)
        yield (tid, rs, re, rev, hid, hs, he)


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read()
    ranges = [tuple(int(x) for x in r.split(":")) for r in sys.argv[2:]] or [(0, len(data))]
    for begin, end in ranges:
        recs = list(records(data[begin:end]))
        ordered = all(recs[i] <= recs[i + 1] for i in range(len(recs) - 1))
        shards = []
        for r in recs:
            s = "%d:%d" % (r[0], r[1] // 1000000)
            if s not in shards:
                shards.append(s)
        print(len(recs), int(ordered), ",".join(shards))


if __name__ == "__main__":
    main()

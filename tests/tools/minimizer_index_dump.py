#!/usr/bin/python3
"""Reads a minimizer index file with struct alone and prints it as text.

usage: minimizer_index_dump.py FILE

The file: little-endian uint64 0xacac; uint64 key count; per key uint64 key,
uint64 n and n uint64 postings; uint64 sequence count; per sequence int32
cid, uint64 length, uint64 n and n pairs of uint64 (x, y); uint64 0xacac.
Checks the magic numbers, that every count fits in the file, that nothing
follows the suffix, and that keys, cids and each key's postings ascend.
Prints "key KEY N POSTING..." per key and "seq CID LENGTH N X:Y..." per
sequence (hexadecimal words, decimal counts); exits 1 naming the fault.
"""
import struct
import sys

MAGIC = 0xACAC


class Bad(Exception):
    pass


def dump(data):
    at = 0

    def take(fmt):
        nonlocal at
        size = struct.calcsize(fmt)
        if at + size > len(data):
            raise Bad("truncated at byte %d" % at)
        v = struct.unpack_from(fmt, data, at)
        at += size
        return v

    lines = []
    if take("<Q")[0] != MAGIC:
        raise Bad("bad prefix")
    (keys,) = take("<Q")
    last = None
    for _ in range(keys):
        key, n = take("<QQ")
        if last is not None and key <= last:
            raise Bad("keys out of order at %x" % key)
        last = key
        posts = take("<%dQ" % n)
        if any(posts[i] >= posts[i + 1] for i in range(len(posts) - 1)):
            raise Bad("postings of %x out of order" % key)
        lines.append("key %x %d %s" % (key, n, " ".join("%x" % p for p in posts)))
    (seqs,) = take("<Q")
    last = None
    for _ in range(seqs):
        cid, length, n = take("<iQQ")
        if last is not None and cid <= last:
            raise Bad("cids out of order at %d" % cid)
        last = cid
        words = take("<%dQ" % (2 * n))
        pairs = " ".join("%x:%x" % (words[2 * i], words[2 * i + 1]) for i in range(n))
        lines.append("seq %d %d %d %s" % (cid, length, n, pairs))
    if take("<Q")[0] != MAGIC:
        raise Bad("bad suffix")
    if at != len(data):
        raise Bad("%d bytes after the suffix" % (len(data) - at))
    return lines


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        lines = dump(data)
    except Bad as e:
        print("%s: %s" % (sys.argv[1], e), file=sys.stderr)
        sys.exit(1)
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Independent recomputations for the UMI read clustering tests.

lev FILE: each line "a b" -> "levenshtein hamming" (hamming over the shorter
length), by python-Levenshtein.
key FILE: each line "pair p0 p1 strand mol" or "single p strand" -> the
cluster key text: zlib CRC-32 of the packed coordinates, least significant
nibble first.
"""
import struct
import sys
import zlib


def lev(path):
    import Levenshtein
    for line in open(path):
        w = line.split()
        a = w[0] if len(w) > 0 and w[0] != "-" else ""
        b = w[1] if len(w) > 1 and w[1] != "-" else ""
        n = min(len(a), len(b))
        print(Levenshtein.distance(a, b), Levenshtein.hamming(a[:n], b[:n]))


def hexkey(crc):
    return "".join("0123456789abcdef"[(crc >> (4 * k)) & 0xF] for k in range(8))


def key(path):
    for line in open(path):
        w = line.split()
        if w[0] == "pair":
            p0, p1, strand, mol = (int(x) for x in w[1:])
            data = b"\0\0\0\0" + struct.pack("<II", p0 & 0xFFFFFFFF, p1 & 0xFFFFFFFF) + bytes([strand, mol])
        else:
            p, strand = int(w[1]), int(w[2])
            data = b"\0\0\0\0" + struct.pack("<I", p & 0xFFFFFFFF) + bytes([strand, 0])
        print(hexkey(zlib.crc32(data)))


if __name__ == "__main__":
    {"lev": lev, "key": key}[sys.argv[1]](sys.argv[2])

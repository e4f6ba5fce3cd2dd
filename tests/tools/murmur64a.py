#!/usr/bin/python3
"""MurmurHash2 64A of each standard-input line (hex of the bytes) with the
seed given as the first argument (hex), written from the published
algorithm; one hex hash per line."""
import struct
import sys

M = 0xc6a4a7935bd1e995
MASK = (1 << 64) - 1


def murmur64a(data, seed):
    h = (seed ^ (len(data) * M)) & MASK
    full = len(data) // 8 * 8
    for (k,) in struct.iter_unpack("<Q", data[:full]):
        k = (k * M) & MASK
        k ^= k >> 47
        k = (k * M) & MASK
        h ^= k
        h = (h * M) & MASK
    tail = data[full:]
    if tail:
        h ^= int.from_bytes(tail, "little")
        h = (h * M) & MASK
    h ^= h >> 47
    h = (h * M) & MASK
    h ^= h >> 47
    return h


def main():
    seed = int(sys.argv[1], 16)
    for line in sys.stdin:
        print("%016x" % murmur64a(bytes.fromhex(line.strip()), seed))


if __name__ == "__main__":
    main()

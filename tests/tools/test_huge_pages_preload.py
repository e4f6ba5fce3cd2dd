#!/usr/bin/env python3
"""The build tools' preload advises huge pages on large private anonymous
mappings only, and leaves the mappings themselves as the program asked.

usage: test_huge_pages_preload.py PRELOAD_SO
"""
import os
import subprocess
import sys
import unittest

PRELOAD = None

# Runs in a child with the preload: maps each size, writes and reads it back,
# and prints the kernel's flags of each mapping.
CHILD = r"""
import mmap, sys
sizes = [int(a) for a in sys.argv[1:]]
maps = []
for n in sizes:
    m = mmap.mmap(-1, n, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    m[0:4] = b"abcd"
    m[n - 4:n] = b"wxyz"
    assert m[0:4] == b"abcd" and m[n - 4:n] == b"wxyz"
    maps.append(m)
import ctypes
vmas = []
with open("/proc/self/smaps") as f:
    for line in f:
        head = line.split()[0]
        if "-" in head and not head.endswith(":"):
            lo, hi = (int(x, 16) for x in head.split("-"))
            vmas.append([lo, hi, []])
        elif head == "VmFlags:":
            vmas[-1][2] = line.split()[1:]
# Adjacent mappings with the same flags merge into one area: look up the
# area holding each mapping.
for m, n in zip(maps, sizes):
    at = ctypes.addressof(ctypes.c_char.from_buffer(m))
    flags = [v[2] for v in vmas if v[0] <= at < v[1]]
    print(n, " ".join(flags[0]) if flags else "-")
"""


def flags_under_preload(sizes):
    env = dict(os.environ, LD_PRELOAD=PRELOAD)
    p = subprocess.run([sys.executable, "-c", CHILD] + [str(n) for n in sizes],
                       env=env, capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError(f"child failed: {p.stderr}")
    out = {}
    for line in p.stdout.splitlines():
        n, _, flags = line.partition(" ")
        out[int(n)] = flags.split()
    return out


class HugePagesPreloadTest(unittest.TestCase):
    def test_large_mappings_get_the_advice_small_ones_not(self):
        cases = [(8 << 20, True), (1 << 20, True), ((1 << 20) - 4096, False), (64 << 10, False)]
        flags = flags_under_preload([n for n, _ in cases])
        thp = os.path.exists("/sys/kernel/mm/transparent_hugepage/enabled")
        for n, advised in cases:
            with self.subTest(size=n):
                self.assertIn(n, flags, f"mapping of {n} bytes not found in smaps")
                # A kernel without huge pages refuses the advice; the
                # mapping must still work (the child wrote and read it).
                if thp:
                    self.assertEqual("hg" in flags[n], advised, flags[n])


if __name__ == "__main__":
    PRELOAD = sys.argv.pop(1)
    unittest.main()

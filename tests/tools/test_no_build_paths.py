#!/usr/bin/env python3
"""The built driver carries no build machine's folder in what it loads: no
string of its loaded sections (read-only data, data, the dynamic section's
strings) names the source or build folder, while the C library's assert()
messages are there, naming their sources by the path below the tree. Debug
sections are not loaded and may name the folders.

usage: test_no_build_paths.py DRIVER SOURCE_DIR BUILD_DIR"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import elf_sections  # noqa: E402

SHF_ALLOC = 0x2
SHT_NOBITS = 8


def loaded_sections(path):
    """(name, bytes) of every section of the ELF file that is loaded."""
    elf = elf_sections.ElfFile(path)
    return [(elf.names[k], elf.bytes_of(k)) for k, h in enumerate(elf.sections)
            if h[2] & SHF_ALLOC and h[1] != SHT_NOBITS and h[5] > 0]


class NoBuildPathsTest(unittest.TestCase):
    driver = source = build = None

    def setUp(self):
        self.sections = loaded_sections(self.driver)
        self.assertTrue(any(n == ".rodata" for n, _ in self.sections), [n for n, _ in self.sections])

    def test_no_folder_of_the_build_machine(self):
        folders = {os.path.realpath(self.source), os.path.abspath(self.source),
                   os.path.realpath(self.build), os.path.abspath(self.build)}
        for folder in sorted(folders):
            needle = folder.rstrip("/").encode() + b"/"
            for name, data in self.sections:
                with self.subTest(folder=folder, section=name):
                    at = data.find(needle)
                    self.assertEqual(at, -1, data[max(0, at - 40):at + 120] if at >= 0 else b"")

    def test_assert_messages_name_the_path_below_the_tree(self):
        rodata = b"".join(d for n, d in self.sections if n.startswith(".rodata"))
        # Each assert() names its source file; those of the tree's own
        # sources appear by the path below it.
        below = set(re.findall(rb"(?<![/\w])variant/src/[\w/]+\.(?:cpp|h)\0", rodata))
        self.assertGreater(len(below), 20, sorted(below)[:5])


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    NoBuildPathsTest.driver, NoBuildPathsTest.source, NoBuildPathsTest.build = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])

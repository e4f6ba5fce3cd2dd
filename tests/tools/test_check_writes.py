#!/usr/bin/env python3
"""The source check of writes finds every kind of unexplained write in a small
tree, and passes calls that say why they are safe."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check_writes.py")

BASE = {
    "base/OutputStaging.cpp": 'int f() { return open(p, O_WRONLY | O_CREAT, 0666); }\nvoid g() { rename(a, b); }\n',
    "readdata/io/Reader.cpp": 'FILE* f = fopen(path, "rb");\nint fd = open(path, O_RDONLY);\n',
    "algo/x/Fine.cpp": '#include <fstream>\nvoid h() { file.open(path, true); obj->rename(a); }\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stdout


class CheckWritesTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("source check clean: 0 calls outside base/OutputStaging.cpp", out)

    def test_unexplained_writes_fail(self):
        cases = [
            ("planted ofstream in an algo", {"algo/vcall/X.cpp": 'void w() {\n    std::ofstream out("x.txt");\n}\n'},
             "algo/vcall/X.cpp:2: std::ofstream without a reason"),
            ("fopen w", {"algo/a/A.cpp": 'FILE* f = fopen(p.c_str(), "w");\n'}, "algo/a/A.cpp:1: fopen for writing"),
            ("fopen a+", {"algo/a/A.cpp": 'FILE* f = std::fopen(p, "a+");\n'}, "algo/a/A.cpp:1: fopen for writing"),
            ("open over lines", {"readdata/io/B.cpp": 'int fd = ::open(p,\n    O_RDWR | O_CLOEXEC);\n'},
             "readdata/io/B.cpp:1: open for writing"),
            ("openat trunc", {"base/C.cpp": "int fd = openat(dir, p, O_TRUNC);\n"}, "base/C.cpp:1: open for writing"),
            ("creat", {"base/D.cpp": "int fd = creat(p, 0600);\n"}, "base/D.cpp:1: creat"),
            ("rename", {"algo/b/E.cpp": "if (std::rename(a, b) != 0) return;\n"}, "algo/b/E.cpp:1: rename"),
            ("gzip writer", {"readdata/cram/F.cpp": 'gzFile g = gzopen(p, "wb");\n'}, "readdata/cram/F.cpp:1: gzip writer"),
            ("mkstemp", {"algo/c/G.cpp": "int fd = mkstemp(buf);\n"}, "algo/c/G.cpp:1: temporary file"),
            ("reason of another line", {"algo/c/H.cpp": 'int x = 1;  // source-check: not this\nrename(a, b);\n'},
             "algo/c/H.cpp:2: rename"),
            ("empty reason", {"algo/c/I.cpp": "rename(a, b);  // source-check:\n"}, "algo/c/I.cpp:1: rename"),
        ]
        for name, extra, expect in cases:
            with self.subTest(name):
                files = dict(BASE)
                files.update(extra)
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expect, out)

    def test_calls_with_reasons_or_no_write_pass(self):
        cases = [
            ("reason on the line", 'int fd = open("/dev/null", O_WRONLY);  // source-check: a device\n'),
            ("reason above", '// source-check: the run\'s own scratch file\nFILE* f = fopen(p, "w");\n'),
            ("in a comment", "// std::ofstream out(p); rename(a, b);\n/* creat(p, 0) */\n"),
            ("in a string", 'const char* m = "rename(a, b) and std::ofstream";\n'),
            ("reading", 'FILE* f = fopen(p, "r");\ngzFile g = gzopen(p, "rb");\n'),
            ("other names", "int fd = openRunFile(p, O_WRONLY | O_CREAT, 0666);\nrenameThing(a);\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                files = dict(BASE)
                files["algo/d/J.cpp"] = text
                code, out = run(files)
                self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()

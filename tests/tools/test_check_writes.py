#!/usr/bin/env python3
"""The source check of writes and reads finds every kind of unexplained write
or text read in a small tree, and passes calls that say why they are safe."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check_writes.py")

BASE = {
    "base/OutputStaging.cpp": 'int f() { return open(p, O_WRONLY | O_CREAT, 0666); }\nvoid g() { rename(a, b); }\n',
    # The opener owns reads, not writes.
    "readdata/io/IOHandleFactory.cpp": 'FILE* f = fopen(path, "rb");\nint fd = open(path, O_RDONLY);\n'
                                       'std::ifstream in(path);\nssize_t n = getline(&buf, &cap, f);\n',
    "algo/x/Fine.cpp": '#include <fstream>\nvoid h() { file.open(path, true); obj->rename(a); }\n',
    "algo/x/Said.cpp": 'int fd = open("/dev/null", O_WRONLY);  // source-check: a device\n',
}


def run(files, sub=None):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, os.path.join(root, sub) if sub else root],
                           capture_output=True, text=True)
        return p.returncode, p.stdout


class CheckWritesTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("source check clean: 1 calls in 4 sources outside base/OutputStaging.cpp", out)

    def test_nothing_judged_fails(self):
        cases = [
            ("missing folder", BASE, "gone", "gone is no folder"),
            ("empty folder", {}, None, "0 sources and 0 calls found"),
            ("no call left", {"algo/x/Fine.cpp": BASE["algo/x/Fine.cpp"]}, None, "1 sources and 0 calls found"),
        ]
        for name, files, path, expect in cases:
            with self.subTest(name):
                code, out = run(files, path)
                self.assertEqual(code, 1, out)
                self.assertIn(expect, out)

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
            ("write in the read owner", {"readdata/io/IOHandleFactory.cpp": 'FILE* f = fopen(p, "w");\n'},
             "readdata/io/IOHandleFactory.cpp:1: fopen for writing"),
            ("planted ifstream in an algo", {"algo/vcall/R.cpp": 'void r() {\n    std::ifstream in(path);\n}\n'},
             "algo/vcall/R.cpp:2: std::ifstream without a reason"),
            ("bare ifstream", {"algo/vcall/R.cpp": "ifstream in(path);\n"}, "algo/vcall/R.cpp:1: std::ifstream"),
            ("fopen r in an algo", {"algo/a/R.cpp": 'FILE* f = fopen(p.c_str(), "r");\n'},
             "algo/a/R.cpp:1: fopen for reading"),
            ("fopen rb", {"algo/a/R.cpp": 'FILE* f = std::fopen(p, "rb");\n'}, "algo/a/R.cpp:1: fopen for reading"),
            ("gzip reader", {"readdata/cram/R.cpp": 'gzFile g = gzopen(p, "rb");\n'},
             "readdata/cram/R.cpp:1: gzip reader"),
            ("getline", {"algo/a/R.cpp": "while (getline(&line, &cap, f) > 0) {}\n"},
             "algo/a/R.cpp:1: raw line reader"),
            ("fgets", {"algo/a/R.cpp": "while (fgets(buf, sizeof buf, f)) {}\n"}, "algo/a/R.cpp:1: raw line reader"),
            ("getdelim", {"algo/a/R.cpp": "getdelim(&line, &cap, '\\t', f);\n"}, "algo/a/R.cpp:1: raw line reader"),
            ("standard input lines", {"algo/a/R.cpp": "while (std::getline(std::cin, line)) {}\n"},
             "algo/a/R.cpp:1: raw line reader"),
            ("getline below an unreasoned open",
             {"algo/a/R.cpp": 'FILE* f = fopen(p, "r");\nwhile (getline(&line, &cap, f) > 0) {}\n'},
             "algo/a/R.cpp:2: raw line reader"),
            ("getline far below a reasoned open",
             {"algo/a/R.cpp": 'FILE* f = fopen(p, "r");  // source-check: binary\n' + "\n" * 70 +
              "while (getline(&line, &cap, f) > 0) {}\n"},
             "algo/a/R.cpp:72: raw line reader"),
            ("getline below a reasoned open of another file",
             {"algo/a/R.cpp": 'FILE* f = fopen(p, "r");  // source-check: binary\n',
              "algo/a/S.cpp": "while (getline(&line, &cap, f) > 0) {}\n"},
             "algo/a/S.cpp:1: raw line reader"),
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
            ("reasoned reads", '// source-check: a binary index\nFILE* f = fopen(p, "r");\n'
             'gzFile g = gzopen(p, "rb");  // source-check: a binary part this run wrote\n'
             'std::ifstream in(p, std::ios::binary);  // source-check: a binary table\n'),
            ("getline right below a reasoned open",
             '// source-check: the run\'s own scratch list\nFILE* f = fopen(p, "r");\n'
             'while (getline(&line, &cap, f) > 0) {}\n'),
            ("reasoned line reader", "while (fgets(buf, sizeof buf, f)) {}  // source-check: a pipe of this run\n"),
            ("the bounded line reader", "n = IOHandle::getline(h, &buf, &cap, '\\n', IOHandle::kTextLineLimit);\n"
             "reader.getline(&line);\nstd::getline(stream, line);\n"),
            ("like names", "std::ofstream out(p);  // source-check: a debug dump\nmy_ifstream_like x;\n"),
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

#!/usr/bin/env python3
"""The layering check finds every kind of bad include in a small tree."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check_layers.py")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stdout


BASE = {
    "base/Log.h": "#pragma once\n",
    "readdata/io/IOHandle.h": '#include "base/Log.h"\n',
    "readdata/bam/Bam.h": '#include "readdata/io/IOHandle.h"\n#include <vector>\n',
    "readdata/vcf/Vcf.h": '#include "readdata/io/IOHandle.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("layering clean: 4 files, 3 includes between folders", out)

    def test_bad_includes_fail(self):
        cases = [
            ("upward", {"readdata/io/X.cpp": '#include "readdata/bam/Bam.h"\n'},
             'readdata/io/X.cpp:1: "readdata/bam/Bam.h" runs up from readdata/io to readdata/bam'),
            ("same layer", {"readdata/bam/Y.cpp": '\n#include "readdata/vcf/Vcf.h"\n'},
             'readdata/bam/Y.cpp:2: "readdata/vcf/Vcf.h" reaches across the layer of readdata/bam'),
            ("unqualified", {"readdata/vcf/Z.cpp": '#include "IOHandle.h"\n'},
             'readdata/vcf/Z.cpp:1: include "IOHandle.h" is not path-qualified'),
            ("unknown folder", {"algo/newfamily/A.cpp": '#include "base/Log.h"\n'},
             "algo/newfamily/A.cpp: folder algo/newfamily has no layer"),
            ("base includes upward", {"base/B.cpp": '#include "readdata/io/IOHandle.h"\n'},
             'runs up from base to readdata/io'),
        ]
        for name, extra, expect in cases:
            with self.subTest(name):
                files = dict(BASE)
                files.update(extra)
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expect, out)
                self.assertIn("1 layering errors", out)


if __name__ == "__main__":
    unittest.main()

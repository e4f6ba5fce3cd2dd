#!/usr/bin/env python3
"""The layering check finds every kind of bad include in a small tree."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check_layers.py")


def run(files, layout=None):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        args = [sys.executable, CHECK, root]
        if layout is not None:
            doc = os.path.join(root, "layout.md")
            with open(doc, "w") as f:
                f.write(layout)
            args += ["--layout", doc]
        p = subprocess.run(args, capture_output=True, text=True)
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

    def test_layout_names_every_folder_bottom_first(self):
        rows = ["- `base`: runtime", "- `readdata/io`: streams", "- `readdata/bam`: BAM", "- `readdata/vcf`: VCF"]
        whole = "# Guide\n\n## Layout\n\n" + "\n".join(rows) + "\n\n## Tests\n\n- `tests/unit`: not a folder row\n"
        code, out = run(BASE, whole)
        self.assertEqual(code, 0, out)
        cases = [
            ("folder missing", whole.replace(rows[2] + "\n", ""), "source folder readdata/bam is missing from the Layout"),
            ("no such folder", whole.replace(rows[3], rows[3] + "\n- `algo/gone`: old"),
             "the Layout names algo/gone, which is no source folder"),
            ("upper layer first", whole.replace(rows[0] + "\n" + rows[1], rows[1] + "\n" + rows[0]),
             "the Layout lists base after readdata/io, which is on a higher layer"),
            ("no section", whole.replace("## Layout", "## Folders"), "no \"## Layout\" section"),
        ]
        for name, doc, expect in cases:
            with self.subTest(name):
                code, out = run(BASE, doc)
                self.assertEqual(code, 1, out)
                self.assertIn(expect, out)


if __name__ == "__main__":
    unittest.main()

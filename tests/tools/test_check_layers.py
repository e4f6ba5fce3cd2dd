#!/usr/bin/env python3
"""The layering check judges the headers the compiler read: a small ninja
build records them, and every kind of bad include, however it is spelt, is
named; a build it reads no dependencies of fails."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check_layers.py")
sys.path.insert(0, HERE)
from test_check_symbols import CXX, make_build  # noqa: E402

BASE = {
    # Distinct texts: GCC takes two "#pragma once" files of one text for one.
    "base/Log.h": "#pragma once\nint logLevel();\n",
    "base/Log.cpp": '#include "base/Log.h"\n',
    "readdata/io/IOHandle.h": '#pragma once\n#include "base/Log.h"\n',
    "readdata/io/IOHandle.cpp": '#include "readdata/io/IOHandle.h"\n',
    "readdata/bam/Bam.h": '#pragma once\n#include "readdata/io/IOHandle.h"\n#include <vector>\n',
    "readdata/bam/Bam.cpp": '#include "readdata/bam/Bam.h"\n',
    "readdata/vcf/Vcf.h": '#pragma once\n#include "readdata/io/IOHandle.h"\n',
    "readdata/vcf/Vcf.cpp": '#include "readdata/vcf/Vcf.h"\n',
    "algo/vcall/Genotyper.h": "#pragma once\nint genotype();\n",
    "algo/vcall/Extra.hpp": "#pragma once\nint extra();\n",
    "algo/vcall/Genotyper.cpp": '#include "algo/vcall/Genotyper.h"\n#include "readdata/bam/Bam.h"\n',
}


def run(files, layout=None, build_it=True):
    top = tempfile.mkdtemp(prefix="check_layers_")
    try:
        build = make_build(top, files, compile_flags="-E", run=build_it)
        args = [sys.executable, CHECK, build]
        if layout is not None:
            doc = os.path.join(top, "layout.md")
            with open(doc, "w") as f:
                f.write(layout)
            args += ["--layout", doc]
        p = subprocess.run(args, capture_output=True, text=True)
        return p.returncode, p.stdout
    finally:
        shutil.rmtree(top)


@unittest.skipIf(CXX is None or shutil.which("ninja") is None, "needs g++ and ninja")
class CheckLayersTest(unittest.TestCase):
    def test_clean_build_passes(self):
        code, out = run(BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("layering clean: 5 objects, 8 includes between folders", out)

    def test_bad_includes_fail_however_spelt(self):
        up = "runs up from readdata/io to algo/vcall"
        cases = [
            ("angle brackets", {"readdata/io/X.cpp": "#include <algo/vcall/Genotyper.h>\n"},
             "readdata/io/X.cpp: reads algo/vcall/Genotyper.h, which " + up),
            ("no blank", {"readdata/io/X.cpp": '#include"algo/vcall/Genotyper.h"\n'},
             "readdata/io/X.cpp: reads algo/vcall/Genotyper.h, which " + up),
            (".hpp header", {"readdata/io/X.cpp": '#include "algo/vcall/Extra.hpp"\n'},
             "readdata/io/X.cpp: reads algo/vcall/Extra.hpp, which " + up),
            (".cc source", {"readdata/io/X.cc": '#include "algo/vcall/Genotyper.h"\n'},
             "readdata/io/X.cc: reads algo/vcall/Genotyper.h, which " + up),
            ("through its own header", {"readdata/io/Y.h": "#include <algo/vcall/Genotyper.h>\n",
                                        "readdata/io/X.cpp": '#include "readdata/io/Y.h"\n'},
             "readdata/io/X.cpp: reads algo/vcall/Genotyper.h, which " + up),
            ("same layer", {"readdata/bam/Y.cpp": '\n#include "readdata/vcf/Vcf.h"\n'},
             "readdata/bam/Y.cpp: reads readdata/vcf/Vcf.h, which reaches across the layer of readdata/bam"),
            ("unknown folder", {"algo/newfamily/A.cpp": '#include "base/Log.h"\n'},
             "algo/newfamily: a source folder with no layer"),
            ("base includes upward", {"base/B.cpp": '#include "readdata/io/IOHandle.h"\n'},
             "runs up from base to readdata/io"),
        ]
        for name, extra, expect in cases:
            with self.subTest(name):
                files = dict(BASE)
                files.update(extra)
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expect, out)
                self.assertIn("1 layering errors", out)

    def test_nothing_read_fails(self):
        code, out = run(BASE, build_it=False)
        self.assertEqual(code, 1, out)
        self.assertIn("read no dependencies", out)
        code, out = run({"base/Log.h": "#pragma once\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("read no dependencies", out)
        with tempfile.TemporaryDirectory() as empty:
            p = subprocess.run([sys.executable, CHECK, empty], capture_output=True, text=True)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("no Ninja build folder", p.stdout)

    def test_layout_names_every_folder_bottom_first(self):
        rows = ["- `base`: runtime", "- `readdata/io`: streams", "- `readdata/bam`: BAM", "- `readdata/vcf`: VCF",
                "- `algo/vcall`: callers"]
        whole = "# Guide\n\n## Layout\n\n" + "\n".join(rows) + "\n\n## Tests\n\n- `tests/unit`: not a folder row\n"
        code, out = run(BASE, whole)
        self.assertEqual(code, 0, out)
        cases = [
            ("folder missing", whole.replace(rows[2] + "\n", ""),
             "source folder readdata/bam is missing from the Layout"),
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

#!/usr/bin/env python3
"""The layering check judges the headers the compiler read: a small ninja
build records them, and every kind of bad include, however it is spelt, is
named; a build it reads no dependencies of fails."""
import contextlib
import io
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
sys.path.insert(0, os.path.dirname(CHECK))
import check_layers  # noqa: E402


def check(args):
    """(status, stdout) of the check's command line with args, run in this
    process (its cache of the tree's files emptied: each case is a tree of
    its own)."""
    check_layers.folder_of.cache_clear()
    out, saved = io.StringIO(), sys.argv
    sys.argv = [CHECK] + args
    try:
        with contextlib.redirect_stdout(out):
            try:
                code = check_layers.main()
            except SystemExit as e:
                code = e.code if isinstance(e.code, int) else 1
    finally:
        sys.argv = saved
    return code, out.getvalue()

BASE = {
    # Distinct texts: GCC takes two "#pragma once" files of one text for one.
    "base/Log.h": "#pragma once\nint logLevel();\n",
    "base/Log.cpp": '#include "base/Log.h"\n',
    "readdata/io/IOHandle.h": '#pragma once\n#include "base/Log.h"\n',
    "readdata/io/IOHandle.cpp": '#include "readdata/io/IOHandle.h"\n',
    "readdata/bam/Bam.h": '#pragma once\n#include "readdata/io/IOHandle.h"\n#include <climits>\n',
    "readdata/bam/Bam.cpp": '#include "readdata/bam/Bam.h"\n',
    "readdata/vcf/Vcf.h": '#pragma once\n#include "readdata/io/IOHandle.h"\n',
    "readdata/vcf/Vcf.cpp": '#include "readdata/vcf/Vcf.h"\n',
    "algo/vcall/Genotyper.h": "#pragma once\nint genotype();\n",
    "algo/vcall/Extra.hpp": "#pragma once\nint extra();\n",
    "algo/vcall/Genotyper.cpp": '#include "algo/vcall/Genotyper.h"\n#include "readdata/bam/Bam.h"\n',
}


def library_includes(top, visible):
    """folder -> its library's include folders, as the build gives them: one
    per library it sees (build/include/qv_X holding a link to folder X)."""
    out = {}
    for folder, sees in visible.items():
        dirs = []
        for other in [folder] + sees:
            inc = os.path.join("build", "include", "qv_" + other.replace("/", "_"))
            link = os.path.join(top, inc, other)
            if not os.path.islink(link):
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(os.path.join(top, "src", "variant", "src", other), link)
            dirs.append(inc)
        out[folder] = dirs
    return out


# One tree rebuilt case after case: ninja compiles only the sources whose
# text, includes or flags changed since the case before, as in any
# incremental build; its deps and objects are the compiler's for the case.
SHARED = []


def shared_top(files):
    """The shared tree, holding exactly files below its source folder."""
    if not SHARED:
        SHARED.append(tempfile.mkdtemp(prefix="check_layers_"))
    top = SHARED[0]
    src = os.path.join(top, "src", "variant", "src")
    kept = {}  # unchanged file -> its time, which the tree's writer renews
    for d, _, names in os.walk(src, topdown=False):
        for name in names:
            rel = os.path.relpath(os.path.join(d, name), src)
            if rel not in files:
                os.remove(os.path.join(d, name))
        if d != src and not os.listdir(d):
            os.rmdir(d)
    for path, text in files.items():
        full = os.path.join(src, path)
        if os.path.isfile(full):
            with open(full) as f:
                if f.read() == text:
                    kept[full] = os.stat(full).st_mtime_ns
                    continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return top, kept


def run(files, layout=None, build_it=True, visible=None, changed=()):
    """(status, output) of the check of a build of files; visible: folder ->
    the other folders its library sees (the whole tree when not given);
    changed: files made newer than the build after it (in a tree of its own,
    as is a build never run)."""
    shared = build_it and not changed
    top, kept = shared_top(files) if shared else (tempfile.mkdtemp(prefix="check_layers_"), {})
    try:
        build = make_build(top, files, compile_flags="-c", run=False,
                           folder_includes=library_includes(top, visible or {}))
        for full, ns in kept.items():
            os.utime(full, ns=(ns, ns))
        if build_it:
            p = subprocess.run(["ninja", "-C", build], capture_output=True, text=True)
            assert p.returncode == 0, p.stdout + p.stderr
        for path in changed:
            full = os.path.join(top, "src", "variant", "src", path)
            later = os.stat(full).st_mtime + 5
            os.utime(full, (later, later))
        args = [build]
        if layout is not None:
            doc = os.path.join(top, "layout.md")
            with open(doc, "w") as f:
                f.write(layout)
            args += ["--layout", doc]
        return check(args)
    finally:
        if not shared:
            shutil.rmtree(top)


@unittest.skipIf(CXX is None or shutil.which("ninja") is None, "needs g++ and ninja")
class CheckLayersTest(unittest.TestCase):
    def test_clean_build_passes(self):
        code, out = run(BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("layering clean: 5 objects, 8 includes between folders, 6 headers", out)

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
             "readdata/io/X.cpp: reads algo/vcall/Genotyper.h, which " + up,
             "readdata/io/Y.h: reads algo/vcall/Genotyper.h, which " + up),
            ("same layer", {"readdata/bam/Y.cpp": '\n#include "readdata/vcf/Vcf.h"\n'},
             "readdata/bam/Y.cpp: reads readdata/vcf/Vcf.h, which reaches across the layer of readdata/bam"),
            ("unknown folder", {"algo/newfamily/A.cpp": '#include "base/Log.h"\n'},
             "algo/newfamily: a source folder with no layer"),
            ("base includes upward", {"base/B.cpp": '#include "readdata/io/IOHandle.h"\n'},
             "runs up from base to readdata/io"),
        ]
        for name, extra, *expect in cases:
            with self.subTest(name):
                files = dict(BASE)
                files.update(extra)
                code, out = run(files)
                self.assertEqual(code, 1, out)
                for e in expect:
                    self.assertIn(e, out)
                self.assertIn("%d layering errors" % len(expect), out)

    def test_header_edges_are_judged_where_only_upper_sources_read_them(self):
        # The lower header is read by an upper source only: the objects'
        # dependencies show nothing amiss, the header's own do.
        up = {"readdata/io/Up.h": '#pragma once\n#include "algo/vcall/Genotyper.h"\n',
              "algo/vcall/Uses.cpp": '#include "readdata/io/Up.h"\n'}
        sees_down = {"readdata/io": ["base"], "algo/vcall": ["readdata/io", "readdata/bam", "base"]}
        cases = [
            ("whole tree in sight", None,
             "readdata/io/Up.h: reads algo/vcall/Genotyper.h, which runs up from readdata/io to algo/vcall"),
            ("out of its library's sight", sees_down,
             "readdata/io/Up.h: includes, where its library cannot see it, algo/vcall/Genotyper.h, which runs up "
             "from readdata/io to algo/vcall"),
        ]
        for name, visible, expect in cases:
            with self.subTest(name):
                files = dict(BASE)
                files.update(up)
                code, out = run(files, visible=visible)
                self.assertEqual(code, 1, out)
                self.assertIn(expect, out)
                self.assertIn("1 layering errors", out)
        code, out = run(BASE, visible=sees_down)
        self.assertEqual(code, 0, out)

    def test_deps_and_calls_across_or_up_fail(self):
        cases = [
            # A DEPS entry on one layer hands its headers to the compiles.
            ("DEPS across a layer", {}, {"readdata/bam": ["readdata/vcf", "readdata/io", "base"]},
             "library qv_readdata_bam (readdata/bam) compiles with the headers of readdata/vcf: its DEPS reach "
             "across the layer of readdata/bam"),
            ("DEPS up", {}, {"readdata/io": ["algo/vcall", "base"]},
             "library qv_readdata_io (readdata/io) compiles with the headers of algo/vcall: its DEPS reach up "
             "from readdata/io"),
            # A hand-written declaration needs no include at all.
            ("call across a layer", {"readdata/bam/Call.cpp": "int vcfCount();\nint f() { return vcfCount(); }\n",
                                     "readdata/vcf/Count.cpp": "int vcfCount() { return 3; }\n"}, None,
             "references vcfCount(), which only readdata/vcf defines: it reaches across the layer of readdata/bam"),
            ("call up", {"readdata/io/Call.cpp": "int genotype();\nint g() { return genotype(); }\n",
                         "algo/vcall/Def.cpp": "int genotype() { return 1; }\n"}, None,
             "references genotype(), which only algo/vcall defines: it reaches up from readdata/io"),
            ("data up", {"base/Use.cpp": "extern int level;\nint h() { return level; }\n",
                         "readdata/io/Level.cpp": "int level = 2;\n"}, None,
             "references level, which only readdata/io defines: it reaches up from base"),
        ]
        for name, extra, visible, expect in cases:
            with self.subTest(name):
                files = dict(BASE)
                files.update(extra)
                code, out = run(files, visible=visible)
                self.assertEqual(code, 1, out)
                self.assertIn(expect, out)
                self.assertIn("1 layering errors", out)
        # Calls down the layers, and a function defined both above and below
        # (the lower one serves), are clean.
        files = dict(BASE)
        files.update({"readdata/io/Def.cpp": "int ioCount() { return 1; }\n",
                      "algo/vcall/Call.cpp": "int ioCount();\nint h() { return ioCount(); }\n"})
        code, out = run(files)
        self.assertEqual(code, 0, out)

    def test_a_build_older_than_its_sources_fails(self):
        # A source or a header changed after the build: what the build
        # recorded is no more what the tree includes.
        for changed, obj in (("readdata/bam/Bam.cpp", "qv_readdata_bam.dir/Bam.cpp.o"),
                             ("readdata/io/IOHandle.h", "qv_readdata_io.dir/IOHandle.cpp.o")):
            with self.subTest(changed):
                code, out = run(BASE, changed=[changed])
                self.assertEqual(code, 1, out)
                self.assertIn(obj + ": older than a file it is compiled from: the build is out of date", out)

    def test_nothing_read_fails(self):
        code, out = run(BASE, build_it=False)
        self.assertEqual(code, 1, out)
        self.assertIn("read no dependencies", out)
        code, out = run({"base/Log.h": "#pragma once\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("read no dependencies", out)
        code, out = run({"base/Log.cpp": "int logLevel() { return 0; }\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("read no header of the libraries", out)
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


def tearDownModule():
    for top in SHARED:
        shutil.rmtree(top)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The ALT readers check, on objects the compiler builds here: it names an
object that reads a record's ALT text without saying why (a plain call, a
call hidden in a macro or reached through an alias), a second definition of
the reader, and a tree without libraries; it passes the allele model and a
call that says why it takes the whole text."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check_alt_readers.py")
CXX = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++") or shutil.which("clang++")

HEADER = "struct VCFCache { struct Event { const char* line; const char* altColumn() const; }; };\n"
HOME = {"readdata/vcf/VcfAlts.cpp": '#include "Event.h"\n'
                                    "const char* VCFCache::Event::altColumn() const { return line; }\n"}
MARKED = {"algo/x/Name.cpp": '#include "Event.h"\n'
                             "const char* name(const VCFCache::Event& e) {\n"
                             "    return e.altColumn();  // alt-text: named in a message\n}\n",
          "algo/x/Sort.cpp": '#include "Event.h"\n'
                             "const char* key(const VCFCache::Event& e) {\n"
                             "    // alt-text: a sort key\n    return e.altColumn();\n}\n",
          "algo/x/Other.cpp": "int other() { return 1; }\n"}


def build(files):
    """A source tree and its libraries, one per folder; (root, src, build)."""
    root = tempfile.mkdtemp()
    src, out = os.path.join(root, "src"), os.path.join(root, "build")
    for path, text in files.items():
        for base in (src, out):
            os.makedirs(os.path.join(base, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(src, path), "w") as f:
            f.write(text)
    with open(os.path.join(root, "Event.h"), "w") as f:
        f.write(HEADER)
    folders = {}
    for path in files:
        obj = os.path.join(out, path + ".o")
        subprocess.run([CXX, "-c", "-O2", "-I", root, os.path.join(src, path), "-o", obj], check=True)
        folders.setdefault(os.path.dirname(path), []).append(obj)
    for folder, objs in folders.items():
        lib = os.path.join(out, folder, "lib" + folder.replace("/", "_") + ".a")
        subprocess.run(["ar", "rcs", lib] + objs, check=True)
        for o in objs:
            os.remove(o)
    return root, src, out


def check(files):
    root, src, out = build(files)
    try:
        p = subprocess.run([sys.executable, CHECK, src, out], capture_output=True, text=True)
        return p.returncode, p.stdout
    finally:
        shutil.rmtree(root)


@unittest.skipUnless(CXX and shutil.which("ar") and shutil.which("nm"), "needs a C++ compiler, ar and nm")
class CheckAltReaders(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, out = check(dict(HOME, **MARKED))
        self.assertEqual(rc, 0, out)
        self.assertIn("4 objects read", out)

    def test_reader_that_gives_no_reason_is_named(self):
        cases = {
            "plain call": ("    return e.altColumn();\n", "Bad.cpp:3 reads the ALT text"),
            "macro": ("#define ALT_OF(r) (r).altColumn\n    return ALT_OF(e)();\n", "reads the ALT text without a call in"),
            "hidden call": ("    return (e.*member)();\n", "reads the ALT text without a call in"),
        }
        for name, (body, want) in cases.items():
            with self.subTest(name):
                bad = {"algo/y/Bad.cpp": '#include "Event.h"\n'
                                         "const char* (VCFCache::Event::*member)() const = &VCFCache::Event::altColumn;\n"
                                         "const char* f(const VCFCache::Event& e) {\n" + body + "}\n"}
                if name != "hidden call":
                    bad["algo/y/Bad.cpp"] = bad["algo/y/Bad.cpp"].replace(
                        "const char* (VCFCache::Event::*member)() const = &VCFCache::Event::altColumn;\n", "")
                rc, out = check(dict(HOME, **MARKED, **bad))
                self.assertEqual(rc, 1, out)
                self.assertIn(want, out)

    def test_second_definition_and_empty_tree_fail(self):
        twin = {"algo/z/Twin.cpp": HOME["readdata/vcf/VcfAlts.cpp"]}
        rc, out = check(dict(HOME, **twin))
        self.assertEqual(rc, 1, out)
        self.assertIn("is defined in", out)
        rc, out = check({"algo/x/Other.cpp": MARKED["algo/x/Other.cpp"]})
        self.assertEqual(rc, 1, out)
        self.assertIn("defined in no object", out)
        with tempfile.TemporaryDirectory() as empty:
            p = subprocess.run([sys.executable, CHECK, empty, empty], capture_output=True, text=True)
        self.assertEqual(p.returncode, 1)
        self.assertIn("nothing to judge", p.stdout)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The ALT readers check, on objects the compiler builds here: it names,
use by use, an object that reads a record's ALT text or takes every record
(sites or not) without saying why: a plain call, a call in a macro or in a
header, a member pointer beside a marked call, a pointer kept in data or
passed on; a second definition of a reader or of the sites call; and a tree
without libraries. It passes the allele model and the uses that say why.
Beside it, the record's real header gives the ALT column no index: each
way of reaching it past the allele model fails to compile."""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check_alt_readers.py")
SRC = os.path.join(HERE, "..", "..", "variant", "src")
CXX = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++") or shutil.which("clang++")
sys.path.insert(0, os.path.dirname(CHECK))
import check_alt_readers  # noqa: E402

HEADER = """#include <vector>
struct VCFCache {
    struct Event { const char* line; const char* altColumn() const; };
    void fetchSites(unsigned b, unsigned e, std::vector<const Event*>& out);
    void fetchRecords(unsigned b, unsigned e, std::vector<const Event*>& out);
    const Event* readFirstEvent(std::vector<char>& buf);
};
#define ALT_IN_HEADER(r) (r).altColumn()
"""
HOME = {
    "readdata/vcf/VcfAlts.cpp": '#include "Event.h"\n'
                                "const char* VCFCache::Event::altColumn() const { return line; }\n"
                                "void VCFCache::fetchSites(unsigned b, unsigned e, std::vector<const Event*>& out) {\n"
                                "    fetchRecords(b, e, out);  // records: cut to the sites\n}\n",
    "readdata/vcf/VCFCache.cpp": '#include "Event.h"\n'
                                 "void VCFCache::fetchRecords(unsigned, unsigned, std::vector<const Event*>& out) {\n"
                                 "    out.clear();\n}\n"
                                 "const VCFCache::Event* VCFCache::readFirstEvent(std::vector<char>&) { return 0; }\n",
}
MARKED = {"algo/x/Name.cpp": '#include "Event.h"\n'
                            "const char* name(const VCFCache::Event& e) {\n"
                            "    return e.altColumn();  // alt-text: named in a message\n}\n",
          "algo/x/Sort.cpp": '#include "Event.h"\n'
                             "const char* key(const VCFCache::Event& e) {\n"
                             "    // alt-text: a sort key\n    return e.altColumn();\n}\n",
          "algo/x/Writer.cpp": '#include "Event.h"\n'
                               "void all(VCFCache& c, std::vector<const VCFCache::Event*>& out, std::vector<char>& b) {\n"
                               "    c.fetchRecords(0, 9, out);  // records: written back\n"
                               "    // records: the first record's\n    // ploidy\n    out.push_back(c.readFirstEvent(b));\n}\n",
          "algo/x/Mask.cpp": '#include "Event.h"\n'
                             "void mask(VCFCache& c, std::vector<const VCFCache::Event*>& out) {\n"
                             "    c.fetchSites(0, 9, out);\n}\n",
          "algo/x/Other.cpp": "int other() { return 1; }\n"}


# Each source's object, compiled once (the header is the same for all), and
# each library of the same members, archived once (ar writes no dates).
OBJECTS = {}
ARCHIVES = {}
# The header parsed once: a precompiled header found ahead of each tree's
# own (the objects are the ones the text header gives).
PCH = []


def header_pch():
    if not PCH:
        d = tempfile.mkdtemp()
        with open(os.path.join(d, "Event.h"), "w") as f:
            f.write(HEADER)
        subprocess.run([CXX, "-O2", "-x", "c++-header", os.path.join(d, "Event.h"), "-o",
                        os.path.join(d, "Event.h.gch")], check=True)
        os.remove(os.path.join(d, "Event.h"))
        PCH.append(d)
    return PCH[0]


def tearDownModule():
    for d in PCH:
        shutil.rmtree(d)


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
    for path, text in files.items():
        obj = os.path.join(out, path + ".o")
        if text not in OBJECTS:
            subprocess.run([CXX, "-c", "-O2", "-Winvalid-pch", "-I", header_pch(), "-I", root, os.path.join(src, path),
                            "-o", obj], check=True)
            with open(obj, "rb") as f:
                OBJECTS[text] = f.read()
        with open(obj, "wb") as f:
            f.write(OBJECTS[text])
        folders.setdefault(os.path.dirname(path), []).append(obj)
    for folder, objs in folders.items():
        lib = os.path.join(out, folder, "lib" + folder.replace("/", "_") + ".a")
        key = tuple((os.path.basename(o), OBJECTS[files[os.path.relpath(o, out)[:-2]]]) for o in objs)
        if key not in ARCHIVES:
            subprocess.run(["ar", "rcs", lib] + objs, check=True)
            with open(lib, "rb") as f:
                ARCHIVES[key] = f.read()
        else:
            with open(lib, "wb") as f:
                f.write(ARCHIVES[key])
        for o in objs:
            os.remove(o)
    return root, src, out


def run_check(src, out):
    """(status, stdout) of the check's command line, run in this process."""
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        try:
            code = check_alt_readers.main([CHECK, src, out])
        except SystemExit as e:
            code = e.code if isinstance(e.code, int) else 1
    return code, text.getvalue()


def check(files, changed=()):
    """(status, output) of the check of a build of files; changed: sources
    made newer than their libraries after the build."""
    root, src, out = build(files)
    try:
        for path in changed:
            later = os.stat(os.path.join(src, path)).st_mtime + 5
            os.utime(os.path.join(src, path), (later, later))
        return run_check(src, out)
    finally:
        shutil.rmtree(root)


def bad(body, head=""):
    return {"algo/y/Bad.cpp": '#include "Event.h"\n' + head + "const char* f(VCFCache& c, const VCFCache::Event& e, "
            "std::vector<const VCFCache::Event*>& out, std::vector<char>& b) {\n" + body + "    return e.line;\n}\n"}


# A fault planted in each form the check names: (the bad file, what the
# check says of it).
FAULTS = {
    "plain ALT call": (bad("    out.push_back(&e);\n    return e.altColumn();\n"), "Bad.cpp:4 reads the ALT text"),
    "ALT call in a macro": (bad("    return ALT_OF(e)();\n", "#define ALT_OF(r) (r).altColumn\n"),
                            "Bad.cpp:2 reads the ALT text"),
    "ALT call in a header's macro": (bad("    return ALT_IN_HEADER(e);\n"), "reads the ALT text without a use in"),
    "member pointer beside a marked call":
        (bad("    const char* t = e.altColumn();  // alt-text: named in a message\n"
             "    const char* (VCFCache::Event::*m)() const = &VCFCache::Event::altColumn;\n"
             "    return t[0] ? (e.*m)() : t;\n"), "Bad.cpp:4 reads the ALT text"),
    "member pointer in data, its line marked":
        (bad("    return e.altColumn();  // alt-text: named in a message\n",
             "// alt-text: a table of readers\n"
             "const char* (VCFCache::Event::*table[])() const = {&VCFCache::Event::altColumn};\n"),
         "stores the address of VCFCache::Event::altColumn() const"),
    "member pointer passed on, its line marked":
        (bad("    // alt-text: handed to a helper\n    return g(e, &VCFCache::Event::altColumn);\n",
             "const char* g(const VCFCache::Event&, const char* (VCFCache::Event::*)() const);\n"),
         "stores the address of VCFCache::Event::altColumn() const"),
    "every record taken": (bad("    c.fetchRecords(0, 9, out);\n"), "Bad.cpp:3 takes every record, sites or not"),
    "the first record taken": (bad("    out.push_back(c.readFirstEvent(b));\n"),
                               "Bad.cpp:3 takes every record, sites or not"),
    "every record through a pointer in data":
        (bad("    (c.*take)(0, 9, out);\n",
             "// records: a table of readers\n"
             "void (VCFCache::*take)(unsigned, unsigned, std::vector<const VCFCache::Event*>&) = "
             "&VCFCache::fetchRecords;\n"), "stores the address of VCFCache::fetchRecords"),
}


@unittest.skipUnless(CXX and shutil.which("ar") and shutil.which("nm") and shutil.which("objdump"),
                     "needs a C++ compiler, ar, nm and objdump")
class CheckAltReaders(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, out = check(dict(HOME, **MARKED))
        self.assertEqual(rc, 0, out)
        self.assertIn("7 objects read", out)

    def test_a_library_older_than_its_sources_fails(self):
        rc, out = check(dict(HOME, **MARKED), changed=["algo/x/Name.cpp"])
        self.assertEqual(rc, 1, out)
        self.assertIn("(Name.cpp.o): older than its source", out)
        self.assertIn("the build is out of date with its sources", out)

    def test_each_use_without_its_reason_is_named(self):
        for name, (files, want) in FAULTS.items():
            with self.subTest(name):
                rc, out = check(dict(HOME, **MARKED, **files))
                self.assertEqual(rc, 1, out)
                self.assertIn(want, out)

    def test_second_definition_and_empty_tree_fail(self):
        twins = {
            "ALT reader": ("const char* VCFCache::Event::altColumn() const { return line; }\n",
                           "VCFCache::Event::altColumn() const is defined in"),
            "records call": ("void VCFCache::fetchRecords(unsigned, unsigned, std::vector<const Event*>&) {}\n",
                             "VCFCache::fetchRecords is defined in"),
            "sites call": ("void VCFCache::fetchSites(unsigned, unsigned, std::vector<const Event*>&) {}\n",
                           "VCFCache::fetchSites is defined in"),
        }
        for name, (text, want) in twins.items():
            with self.subTest(name):
                rc, out = check(dict(HOME, **{"algo/z/Twin.cpp": '#include "Event.h"\n' + text}))
                self.assertEqual(rc, 1, out)
                self.assertIn(want, out)
        rc, out = check({"algo/x/Other.cpp": MARKED["algo/x/Other.cpp"]})
        self.assertEqual(rc, 1, out)
        self.assertIn("defined in no object", out)
        with tempfile.TemporaryDirectory() as empty:
            p = subprocess.run([sys.executable, CHECK, empty, empty], capture_output=True, text=True)
        self.assertEqual(p.returncode, 1)
        self.assertIn("nothing to judge", p.stdout)

    def test_the_alt_column_has_no_index(self):
        """An inline reach past the allele model leaves no symbol to judge:
        the record's header gives it none to take."""
        # The header is parsed once, into a precompiled header found ahead of
        # the tree's own; each reach is then compiled against it.
        pch = tempfile.TemporaryDirectory()
        self.addCleanup(pch.cleanup)
        gch = os.path.join(pch.name, "readdata", "vcf", "VCFCache.h.gch")
        os.makedirs(os.path.dirname(gch))
        subprocess.run([CXX, "-std=c++17", "-x", "c++-header", os.path.join(SRC, "readdata", "vcf", "VCFCache.h"),
                        "-I", SRC, "-o", gch], check=True, capture_output=True)

        def compiles(expr):
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "t.cpp")
                with open(path, "w") as f:
                    f.write('#include "readdata/vcf/VCFCache.h"\n'
                            "const char* f(const VCFCache::Event& e) { return %s; }\n" % expr)
                p = subprocess.run([CXX, "-std=c++17", "-fsyntax-only", "-Winvalid-pch", "-I", pch.name, "-I", SRC,
                                    path], capture_output=True, text=True)
                return p.returncode == 0, p.stderr
        ok, err = compiles("e.column(VCFCache::Event::REF)")
        self.assertTrue(ok, err)
        for expr in ("e.column(VCFCache::Event::kAlt)", "e.column(2)", "e.line + e.columns_[2]",
                     "e.line + e.alt_", "e.line + e.columns[2]"):
            with self.subTest(expr):
                ok, err = compiles(expr)
                self.assertFalse(ok, expr + " reaches the ALT column")


if __name__ == "__main__":
    unittest.main()

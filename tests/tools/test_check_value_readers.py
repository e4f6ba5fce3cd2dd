#!/usr/bin/env python3
"""The VCF value readers check names every planted reach of a raw INFO or
FORMAT value outside its table (a plain call, a macro, a wrapper template,
a pointer to the accessor, the field walk and the INFO and sample columns of a
cached record), lets a module
its table names, drops a stale row, and fails on a build that references
no accessor or that it reads nothing of."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
import check_value_readers  # noqa: E402
from test_check_symbols import CXX, make_build  # noqa: E402

DECLS = ("#include <string>\n#include <vector>\nstruct VariantContext {};\nstruct Event {};\n"
         "const std::vector<std::string>* infoValues(const VariantContext&, const char*);\n"
         "const std::vector<std::string>* formatValues(const VariantContext&, const std::string&, const char*);\n"
         "void fillVariantContext(const Event*, VariantContext*, const void*);\n"
         "struct EventFieldIterator { void reset(const Event*, int); void next(); };\n"
         "struct VCFCache { struct Event { const char* infoColumn() const; const char* formatColumn() const;\n"
         "                                 const char* samplesColumn() const; }; };\n")
# Each planted module and the accessor its fault must be named by.
FORMS = {
    "algo/r/Plain.cpp": ('size_t f(const VariantContext& r) { return infoValues(r, "DP")->size(); }\n',
                         "infoValues("),
    "algo/r/Macro.cpp": ('#define FIELD(r, k) formatValues((r), "S", (k))\n'
                         'size_t f(const VariantContext& r) { return FIELD(r, "AD")->size(); }\n', "formatValues("),
    "algo/r/Wrapper.cpp": ("template <class R> size_t count(const R& r, const char* k) { return infoValues(r, k)->size(); }\n"
                           'size_t f(const VariantContext& r) { return count(r, "ECNT"); }\n', "infoValues("),
    "algo/r/Pointer.cpp": ("using Get = const std::vector<std::string>* (*)(const VariantContext&, const char*);\n"
                           "Get volatile g = &infoValues;\nGet f() { return g; }\n", "infoValues("),
    "algo/r/Walk.cpp": ("void f(const Event* e) { EventFieldIterator it; it.reset(e, -1); it.next(); }\n",
                        "EventFieldIterator::reset("),
    "algo/r/Column.cpp": ("int f(const VCFCache::Event& e) { return e.infoColumn()[0]; }\n",
                          "VCFCache::Event::infoColumn("),
    "algo/r/Samples.cpp": ("using Get = const char* (VCFCache::Event::*)() const;\n"
                           "Get volatile g = &VCFCache::Event::samplesColumn;\nGet f() { return g; }\n",
                           "VCFCache::Event::samplesColumn("),
    "algo/r/Copy.cpp": ("void f(const Event* e, VariantContext* r) { fillVariantContext(e, r, nullptr); }\n",
                        "fillVariantContext("),
}
HOME = {"readdata/vcf/Rule.cpp": "int rule() { return 0; }\n"}


def check(build, table):
    saved = check_value_readers.VALUE_TABLE[:]
    check_value_readers.VALUE_TABLE[:] = table
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            code = check_value_readers.main(["check_value_readers.py", build])
    finally:
        check_value_readers.VALUE_TABLE[:] = saved
    return code, out.getvalue()


@unittest.skipIf(CXX is None or shutil.which("ninja") is None or shutil.which("nm") is None,
                 "needs g++, ninja and nm")
class CheckValueReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp()
        files = {path: DECLS + text for path, (text, _) in FORMS.items()}
        files.update(HOME)
        cls.build = make_build(cls.top, files)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def test_every_planted_form_is_named(self):
        code, out = check(self.build, [])
        self.assertEqual(code, 1, out)
        for path, (_, symbol) in FORMS.items():
            with self.subTest(path):
                self.assertTrue(any(line.startswith(path + ": references " + symbol) or
                                    line.startswith(path + ": references " + symbol[:-1] + "[abi:cxx11](")
                                    for line in out.splitlines()), out)
        self.assertNotIn("readdata/vcf/Rule.cpp", out)

    def test_rows_let_their_modules_and_stay_true(self):
        table = [(path, {"values"}, "planted") for path in FORMS]
        code, out = check(self.build, table)
        # A row lets its module call; an address stored in data lets any
        # module call, which no row lets.
        self.assertEqual(code, 1, out)
        faults = [l for l in out.splitlines() if not l.startswith("values symbol check")]
        self.assertEqual(sorted(l.split(":")[0] for l in faults), ["algo/r/Pointer.cpp", "algo/r/Samples.cpp"], out)
        self.assertTrue(all("stores the address of" in l for l in faults), out)
        code, out = check(self.build, table + [("readdata/vcf/Rule.cpp", {"values"}, "stale")])
        self.assertEqual(code, 1, out)
        self.assertIn("readdata/vcf/Rule.cpp: a row of the values table, but the module uses none of values", out)

    def test_the_real_table_gives_reasons(self):
        for key, groups, why in check_value_readers.VALUE_TABLE:
            with self.subTest(key):
                self.assertEqual(groups, {"values"})
                self.assertTrue(why.strip())

    def test_nothing_to_judge_fails(self):
        with tempfile.TemporaryDirectory() as top:
            build = make_build(top, {"base/A.cpp": "#include <cstdio>\nint f() { return std::puts(\"x\"); }\n"})
            code, out = check(build, [])
        self.assertEqual(code, 1, out)
        self.assertIn("no object references any symbol of the values groups: nothing judged", out)
        with tempfile.TemporaryDirectory() as empty:
            code, out = check(empty, [])
        self.assertEqual(code, 1, out)
        self.assertIn("no Ninja build folder", out)


if __name__ == "__main__":
    unittest.main()

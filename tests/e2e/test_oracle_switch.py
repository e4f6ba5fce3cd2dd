"""The switch CI sets, QV_REQUIRE_ORACLES: with it a test whose oracle tool is
missing fails, without it the test is skipped; both for the end-to-end
tests' need() and for the unit tests' QV_NEED, run here with PATH emptied."""
import os
import stat
import subprocess
import unittest

from e2e_util import HERE, ScratchTestCase, need, write_file

UNIT_READDATA = os.environ.get("QV_UNIT_READDATA", "")

# A test module of its own: one class and one method that need samtools, and
# one method that needs nothing missing.
NEEDY = """\
import shutil
import sys
import unittest

sys.path.insert(0, %r)
from e2e_util import need


@need(shutil.which("samtools"), "samtools")
class NeedsSamtools(unittest.TestCase):
    def test_class_needs(self):
        print("class test ran")


class Methods(unittest.TestCase):
    @need(shutil.which("samtools"), "samtools")
    def test_method_needs(self):
        print("method test ran")

    @need(True, "nothing")
    def test_needs_nothing(self):
        print("plain test ran")


unittest.main()
""" % HERE

MISSING = "needs samtools, which is missing (QV_REQUIRE_ORACLES is set)"


def run_with(argv, path, switch):
    """argv's completed process (text) with PATH set to path and
    QV_REQUIRE_ORACLES to switch (None: unset)."""
    env = dict(os.environ, PATH=path)
    env.pop("QV_REQUIRE_ORACLES", None)
    if switch is not None:
        env["QV_REQUIRE_ORACLES"] = switch
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True, timeout=300)


class OracleSwitch(ScratchTestCase):
    scratch_prefix = "oracle_switch_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.script = write_file(os.path.join(cls.tmp, "needy.py"), NEEDY)
        # A folder with a stand-in samtools, for a PATH where the tool is there.
        cls.bin = os.path.join(cls.tmp, "bin")
        os.mkdir(cls.bin)
        fake = write_file(os.path.join(cls.bin, "samtools"), "#!/bin/sh\nexit 0\n")
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)

    def test_python_need(self):
        # (PATH, switch, exit status, texts in the output, texts not in it)
        cases = [
            ("", None, 0, ["OK (skipped=2)", "plain test ran"], ["class test ran", "method test ran", MISSING]),
            ("", "", 0, ["OK (skipped=2)"], [MISSING]),
            ("", "0", 0, ["OK (skipped=2)"], [MISSING]),
            ("", "1", 1, ["FAILED (failures=1, errors=1)", "setUpClass", MISSING, "plain test ran"],
             ["class test ran", "method test ran"]),
            ("", "yes", 1, [MISSING], []),
            (self.bin, "1", 0, ["Ran 3 tests", "class test ran", "method test ran", "plain test ran"], [MISSING]),
            (self.bin, None, 0, ["Ran 3 tests", "class test ran"], ["skipped"]),
        ]
        for path, switch, status, present, absent in cases:
            with self.subTest(PATH=path, QV_REQUIRE_ORACLES=switch):
                p = run_with(["/usr/bin/python3", self.script], path, switch)
                self.assertEqual(p.returncode, status, p.stdout)
                for text in present:
                    self.assertIn(text, p.stdout)
                for text in absent:
                    self.assertNotIn(text, p.stdout)

    @need(UNIT_READDATA, "the read data unit tests (QV_UNIT_READDATA)")
    def test_unit_test_need(self):
        argv = [UNIT_READDATA, "--gtest_filter=BamIndexTest.BuiltIndexAnswersLikeSamtools"]
        cases = [
            (None, 0, "[  SKIPPED ] BamIndexTest.BuiltIndexAnswersLikeSamtools", "needs samtools, which is missing"),
            ("0", 0, "[  SKIPPED ] BamIndexTest.BuiltIndexAnswersLikeSamtools", "needs samtools, which is missing"),
            ("1", 1, "[  FAILED  ] BamIndexTest.BuiltIndexAnswersLikeSamtools", MISSING),
        ]
        for switch, status, result, message in cases:
            with self.subTest(QV_REQUIRE_ORACLES=switch):
                p = run_with(argv, "", switch)
                self.assertEqual(p.returncode, status, p.stdout)
                self.assertIn(result, p.stdout)
                self.assertIn(message, p.stdout)


if __name__ == "__main__":
    unittest.main()

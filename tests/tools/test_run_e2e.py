"""The e2e runner fails a test file that judged nothing and passes one that did."""
import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_e2e.py")

CASES = (
    ("no unittest.main", "import unittest\nclass T(unittest.TestCase):\n    def test_a(self):\n        pass\n", 1),
    ("no cases", "import unittest\nunittest.main()\n", 1),
    ("a failing case", "import unittest\nclass T(unittest.TestCase):\n    def test_a(self):\n        self.fail('x')\n"
                       "unittest.main()\n", 1),
    ("one case", "import unittest\nclass T(unittest.TestCase):\n    def test_a(self):\n        pass\n"
                 "unittest.main()\n", 0),
)


class RunnerTest(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, text, want in CASES:
                with self.subTest(name):
                    path = os.path.join(tmp, "test_x.py")
                    with open(path, "w") as f:
                        f.write(text)
                    rc = subprocess.run([sys.executable, RUNNER, path], stderr=subprocess.DEVNULL).returncode
                    self.assertEqual(rc != 0, want != 0, name)


if __name__ == "__main__":
    unittest.main()

"""scripts/install-deps.sh names every package the build folder's links and
the tests' oracles take (scripts/check_deps.py finds no problem), and the
check names the file and its package when one of them is dropped from a copy
of the script. Skipped (77) where install-deps.sh has not run, unless
QV_REQUIRE_ORACLES is set.

usage: test_check_deps.py BUILD_DIR [unittest options]
"""
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, SCRIPTS)
import check_deps  # noqa: E402

INSTALL = os.path.join(SCRIPTS, "install-deps.sh")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else ""

# (package dropped, a file the check must then name): one of each kind of
# file it looks at. The check judges the packages the build at hand takes:
# only the ci preset's static LAPACK links the Fortran runtime, so in any
# other build dropping gfortran must name nothing.
DROPS = [
    ("gfortran", r"/libgfortran\.a "),  # an archive of the ci link (LAPACK's Fortran runtime)
    ("libhts-dev", r"/libhts\.so "),  # a shared library beside an archive (release link)
    ("libguava-java", r"^/usr/share/java/guava\.jar "),  # on Picard's class path
    ("bwa", r"^/usr/bin/bwa "),  # a tool the tests look up
    ("microsocks", r"^/usr/bin/microsocks "),  # a tool the tests run by its path
    ("openjdk-17-jdk-headless", r"^/usr/bin/javac "),  # behind update-alternatives
    ("python3-h5py", r"/h5py/__init__\.py "),  # a Python module the tests import
]
# The drops whose file only some presets' links take.
BUILD_DEPENDENT = {"gfortran"}


@unittest.skipUnless(BUILD, "needs the build folder as first argument")
class CheckDeps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkgs = check_deps.installed()
        cls.found = []
        cls.needed = check_deps.needed_files([BUILD], cls.found)
        cls.owned = check_deps.file_owners(cls.needed)
        cls.tmp = tempfile.TemporaryDirectory(prefix="check_deps.")
        with open(INSTALL) as f:
            cls.script = f.read()
        # The copies drop packages only: one graph covers them all.
        cls.graph = check_deps.dependency_graph(set(check_deps.install_packages(INSTALL)) |
                                                {p for p, minimal in cls.pkgs.items() if minimal})

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def verdict(self, script, graph=None):
        return check_deps.verdict(script, self.needed, self.owned, self.pkgs, graph)[0]

    def test_install_script_names_everything(self):
        problems = self.found + self.verdict(INSTALL)
        self.assertEqual(problems, [], "\n".join(problems))
        # The shared graph judges as one made for the script alone.
        self.assertEqual(self.verdict(INSTALL, self.graph), [])

    def test_run_packages_are_part_of_the_full_list(self):
        self.assertEqual(check_deps.run_subset_problems(INSTALL), [])
        path = os.path.join(self.tmp.name, "run-only.sh")
        with open(path, "w") as f:
            f.write(self.script.replace("RUN_PACKAGES=(", "RUN_PACKAGES=(\n  only-in-run-list", 1))
        self.assertEqual(check_deps.run_subset_problems(path),
                         ["%s: only-in-run-list is in RUN_PACKAGES but not in PACKAGES" % path])

    def test_a_dropped_package_is_named_with_its_file(self):
        copies = []
        for package, _ in DROPS:
            text = re.sub(r"(?<![\w.+-])%s(?![\w.+-])" % re.escape(package), "", self.script)
            path = os.path.join(self.tmp.name, "without-%s.sh" % package)
            with open(path, "w") as f:
                f.write(text)
            self.assertIn(package, check_deps.install_packages(INSTALL))
            self.assertNotIn(package, check_deps.install_packages(path))
            copies.append(path)
        for (package, pattern), path in zip(DROPS, copies):
            problems = self.verdict(path, self.graph)
            with self.subTest(package=package):
                # Whether this build takes the file: every drop but the
                # build-dependent ones names a file that every build takes.
                taken = [f for f in self.needed if re.search(pattern, f + " ")]
                self.assertTrue(taken or package in BUILD_DEPENDENT, "no file of %s is needed" % package)
                hits = [p for p in problems if re.search(pattern, p) and "neither installs nor pulls in" in p]
                if taken:
                    self.assertTrue(hits, "dropping %s:\n%s" % (package, "\n".join(problems)))
                else:
                    self.assertEqual(hits, [], "%s is not on this build's links" % pattern)


if __name__ == "__main__":
    missing = [p for p in check_deps.install_packages(INSTALL) if p not in check_deps.installed()]
    if missing and os.environ.get("QV_REQUIRE_ORACLES", "") in ("", "0"):
        # Only a machine that ran install-deps.sh can be judged.
        print("skipped: install-deps.sh has not run here (%s missing)" % " ".join(missing))
        sys.exit(77)
    unittest.main()

"""scripts/install-deps.sh, run again after an install was cut short during
unpacking, finishes the packages dpkg left unpacked or half-installed and
then installs the rest: exit 0, every package installed, dpkg's audit
clean, and a third run finds nothing to do.

The packages go into a scratch root: the real dpkg and dpkg-query work on
it (DPKG_ROOT, DPKG_ADMINDIR), and apt-get is a stand-in that installs a
small package of each name with that dpkg and refuses, as apt-get does,
while dpkg was interrupted or packages are left unfinished. The cut is a
package whose pre-installation script kills dpkg, as Ctrl-C or a dropped
connection would. A copy of the script without its repair step must fail
there, or the test judges nothing.

usage: test_install_deps_resume.py [unittest options]
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts"))
INSTALL = os.path.join(SCRIPTS, "install-deps.sh")

# The stand-in apt-get: "update" does nothing; an install refuses while the
# dpkg journal holds updates (an interrupted dpkg) or a package is not
# fully installed, unless -f, which reinstalls those; then it installs the
# named packages that are missing, each a package built on demand.
APT_GET = r'''#!/usr/bin/env python3
import glob, os, subprocess, sys
args = sys.argv[1:]
with open(os.environ["FAKE_APT_LOG"], "a") as f:
    f.write(" ".join(args) + "\n")
if args[:1] == ["update"]:
    sys.exit(0)
if "install" not in args:
    sys.exit("stand-in apt-get: unexpected %s" % args)
admin = os.environ["DPKG_ADMINDIR"]
if [p for p in os.listdir(os.path.join(admin, "updates")) if p.isdigit()]:
    print("E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem.")
    sys.exit(100)
status = {}
out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\n"], stdout=subprocess.PIPE, text=True).stdout
for line in out.splitlines():
    name, state = line.split(" ", 1)
    status[name] = state
unfinished = sorted(p for p, s in status.items() if s != "install ok installed")
fix = "-f" in args
names = [a for a in args[args.index("install") + 1:] if not a.startswith("-")]
if unfinished and not fix:
    print("E: Unmet dependencies. Try 'apt --fix-broken install' with no packages (or specify a solution).")
    sys.exit(100)
todo = (unfinished if fix else []) + [n for n in names if status.get(n) != "install ok installed"]
debs = []
for n in todo:
    deb = os.path.join(os.environ["FAKE_APT_DEBS"], n + ".deb")
    if not os.path.exists(deb):
        tree = deb[:-4]
        os.makedirs(os.path.join(tree, "DEBIAN"))
        os.makedirs(os.path.join(tree, "usr", "share", "doc", n))
        with open(os.path.join(tree, "usr", "share", "doc", n, "stand-in"), "w") as f:
            f.write(n + "\n")
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write("Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@t>\n"
                    "Description: stand-in\n" % n)
        # The cut: dpkg dies while it unpacks the package FAKE_APT_CUT names.
        pre = os.path.join(tree, "DEBIAN", "preinst")
        with open(pre, "w") as f:
            f.write('#!/bin/sh\nif [ -e "$FAKE_APT_CUT" ] && [ "$(cat "$FAKE_APT_CUT")" = %s ]; then\n'
                    '  rm -f "$FAKE_APT_CUT"; kill -9 $PPID; exit 1\nfi\nexit 0\n' % n)
        os.chmod(pre, 0o755)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, deb], check=True,
                       stdout=subprocess.DEVNULL)
    debs.append(deb)
if debs:
    rc = subprocess.run(["dpkg", "-i"] + debs).returncode
    if rc:
        print("E: Sub-process /usr/bin/dpkg returned an error code (%d)" % rc)
        sys.exit(100)
'''


def run_packages():
    """The --run list of the script, as its RUN_PACKAGES array spells it."""
    with open(INSTALL) as f:
        m = re.search(r"^RUN_PACKAGES=\((.*?)^\)", f.read(), re.S | re.M)
    return [w for l in m.group(1).splitlines() for w in l.split("#")[0].split()]


class ResumeAfterCut(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="install_deps_resume.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        for name, text in (("apt-get", APT_GET), ("sudo", '#!/bin/sh\nexec "$@"\n')):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        # The packages are built once and shared by the cases' roots.
        self.debs = os.path.join(self.tmp, "debs")
        os.makedirs(self.debs)
        self.packages = run_packages()
        self.assertGreater(len(self.packages), 10)
        # A copy without the repair: it must meet the failure the repair mends.
        with open(INSTALL) as f:
            script = f.read()
        crippled, n = re.subn(r"unfinished=\$\(dpkg --audit[^\n]*\)", 'unfinished=""', script)
        self.assertEqual(n, 2, "the script's audit lines moved: the copy without repair is no such copy")
        self.unrepaired = os.path.join(self.tmp, "install-deps-unrepaired.sh")
        with open(self.unrepaired, "w") as f:
            f.write(crippled)

    def fresh_root(self, case):
        root = os.path.join(self.tmp, case)
        admin = os.path.join(root, "var", "lib", "dpkg")
        for d in ("updates", "info", "triggers"):
            os.makedirs(os.path.join(admin, d))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()
        home = os.path.join(self.tmp, case + "-home")
        os.makedirs(home)
        # dpkg logs beside the root, not in the machine's /var/log.
        with open(os.path.join(home, ".dpkg.cfg"), "w") as f:
            f.write("log %s\n" % os.path.join(home, "dpkg.log"))
        self.env = {
            "PATH": os.path.join(self.tmp, "bin") + os.pathsep + "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": home,
            "LC_ALL": "C",
            "DPKG_ROOT": root,
            "DPKG_ADMINDIR": admin,
            # Not root on every machine; the stand-ins' scripts need no chroot.
            "DPKG_FORCE": "not-root,script-chrootless,unsafe-io",
            "FAKE_APT_LOG": os.path.join(home, "apt.log"),
            "FAKE_APT_DEBS": self.debs,
            "FAKE_APT_CUT": os.path.join(home, "cut"),
        }
        return admin

    def run_script(self, script):
        p = subprocess.run(["bash", script, "--run"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=120)
        return p.returncode, p.stdout

    def dpkg(self, *args):
        return subprocess.run(["dpkg"] + list(args), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=60)

    def states(self):
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\n"], env=self.env,
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        return dict(l.split(" ", 1) for l in out.splitlines())

    def cut_install(self, case):
        """A first run cut while dpkg unpacks the 4th missing package: the
        earlier ones are left unpacked, that one half-installed."""
        self.fresh_root(case)
        with open(self.env["FAKE_APT_CUT"], "w") as f:
            f.write(self.packages[3])
        rc, out = self.run_script(INSTALL)
        self.assertNotEqual(rc, 0, out)
        states = self.states()
        self.assertEqual(states.get(self.packages[3]), "install reinstreq half-installed", out)
        self.assertEqual(states.get(self.packages[0]), "install ok unpacked", out)
        self.assertTrue(self.dpkg("--audit").stdout.strip())

    def test_a_run_after_a_cut_install_finishes_it(self):
        # (case, what to do after the cut, what apt-get then says)
        cases = [
            ("as dpkg left it", None, "E: dpkg was interrupted, you must manually run 'dpkg --configure -a'"),
            # The unpacked ones configured by hand; the half-installed one is left.
            ("after dpkg --configure -a", "--configure", "E: Unmet dependencies. Try 'apt --fix-broken install'"),
        ]
        for case, after, refusal in cases:
            with self.subTest(case):
                self.cut_install(re.sub(r"\W+", "_", case))
                if after:
                    self.dpkg("--configure", "-a")
                    self.assertEqual(self.states().get(self.packages[0]), "install ok installed")
                # Without the repair the run fails as apt-get refuses, and
                # leaves dpkg's state as it was.
                before = self.states()
                rc, out = self.run_script(self.unrepaired)
                self.assertEqual(rc, 100, out)
                self.assertIn(refusal, out)
                self.assertEqual(self.states(), before)
                rc, out = self.run_script(INSTALL)
                self.assertEqual(rc, 0, out)
                self.assertIn("install-deps: finishing the packages an earlier install left unfinished", out)
                states = self.states()
                self.assertEqual({p: states.get(p) for p in self.packages},
                                 {p: "install ok installed" for p in self.packages})
                self.assertEqual(self.dpkg("--audit").stdout.strip(), "")
                # Safe to run again: nothing left to do, apt-get not called.
                with open(self.env["FAKE_APT_LOG"]) as f:
                    calls = f.read()
                rc, out = self.run_script(INSTALL)
                self.assertEqual((rc, out.strip()), (0, "install-deps: all packages present"))
                with open(self.env["FAKE_APT_LOG"]) as f:
                    self.assertEqual(f.read(), calls)

if __name__ == "__main__":
    for tool in ("dpkg", "dpkg-deb", "dpkg-query"):
        if not shutil.which(tool):
            # Only a Debian machine has dpkg, and the script is for one.
            print("skipped: %s not found" % tool)
            sys.exit(77)
    unittest.main()

"""A thread the system will not start is a shortage named as such: under a
lowered limit of processes (RLIMIT_NPROC, set in the child alone) a run
whose pool cannot start its workers ends with status 1 and an "Error:" that
names the thread and the limit, never blames its input, never aborts with a
crash report, and leaves no output. A setting that asks for threads
(cram_ref_preload) starts none past -t: the same limit that lets a run at
-t 1 start its own threads lets it load a CRAM's references with
cram_ref_preload=100000, and the output is the one a run without the setting
writes.

The limit counts every process of the real user, and the kernel lets root
pass it: as root the child runs as an unprivileged user (nobody), in a
folder it may write."""
import os
import pwd
import resource
import shutil
import subprocess
import unittest

import e2e_util as u

REF = os.path.join(u.TESTDATA_OR_REPO, "ref.fa")
BAM = os.path.join(u.TESTDATA_OR_REPO, "sample.bam")


def user_process_count(uid):
    """Threads of every process whose real user is uid (what RLIMIT_NPROC counts)."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/status" % pid) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if int(fields.get("Uid", "-1").split()[0]) == uid:
            n += int(fields.get("Threads", "1"))
    return n


@u.need(u.SAMTOOLS, "samtools")
class ThreadStartFailureTest(u.ScratchTestCase):
    scratch_prefix = "e2e_thread_start_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.chmod(cls.tmp, 0o777)
        cls.uid = os.getuid()
        cls.gid = os.getgid()
        if cls.uid == 0:
            nobody = pwd.getpwnam("nobody")
            cls.uid, cls.gid = nobody.pw_uid, nobody.pw_gid
        # The inputs where the child may read them.
        for src in (REF, REF + ".fai", BAM, BAM + ".bai"):
            shutil.copy(src, cls.tmp)
        cls.ref = os.path.join(cls.tmp, "ref.fa")
        cls.bam = os.path.join(cls.tmp, "sample.bam")
        # A CRAM input whose references the reader must load.
        cls.cram = os.path.join(cls.tmp, "s.cram")
        subprocess.run([u.SAMTOOLS, "view", "-C", "-T", cls.ref, "-o", cls.cram, cls.bam], check=True)
        subprocess.run([u.SAMTOOLS, "index", cls.cram], check=True)
        for name in os.listdir(cls.tmp):
            os.chmod(os.path.join(cls.tmp, name), 0o644)

    def limited(self, threads_allowed, args, env=None):
        """(status, stderr) of the driver with args, as the unprivileged user
        (when root), its limit of processes set to what that user runs now
        plus threads_allowed."""
        limit = user_process_count(self.uid) + threads_allowed
        uid, gid = self.uid, self.gid

        def child():
            if os.getuid() == 0:
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
        return u.run(u.DRIVER, args, env=dict(env or {}, QUORVANE_TMPDIR=self.tmp), preexec_fn=child,
                     cwd=self.tmp)

    def assert_named_shortage(self, rc, err):
        self.assertEqual(rc, 1, err)
        self.assertRegex(err, r"(?m)^Error: the system would not start a thread for ")
        self.assertIn("ulimit -u", err)
        for blame in ("corrupted", "truncated", "Uncaught exception", "Signal", "Failed to read"):
            self.assertNotIn(blame, err)

    def test_a_pool_the_limit_refuses_is_named(self):
        # The main thread and one more: -t 8 cannot have its workers.
        for form, args in (("BAM", ["-i", self.bam]), ("CRAM", ["-i", self.cram])):
            with self.subTest(input=form):
                out = os.path.join(self.tmp, "qy_%s.txt" % form)
                rc, err = self.limited(1, ["-t", "8", "-r", self.ref] + args + ["--algo", "QualityYield", out])
                self.assert_named_shortage(rc, err)
                self.assertFalse(os.path.exists(out))

    def test_loaders_stay_within_t(self):
        # What a run at -t 1 needs, found by trying: the fewest extra threads
        # the limit allows for which the plain run succeeds.
        args = ["-t", "1", "-r", self.ref, "-i", self.cram, "--algo", "QualityYield"]
        allowed = None
        for extra in range(1, 12):
            out = os.path.join(self.tmp, "plain%d.txt" % extra)
            rc, err = self.limited(extra, args + [out])
            if rc == 0:
                allowed = extra
                break
            self.assert_named_shortage(rc, err)
        self.assertIsNotNone(allowed, "no limit up to 11 threads let a run at -t 1 through")
        def body(path):
            # The metrics without the header lines (which name the output).
            with open(path) as f:
                return [line for line in f if not line.startswith("#")]
        want = body(os.path.join(self.tmp, "plain%d.txt" % allowed))
        # The same limit: the preload setting starts no loader past -t.
        for preload in ("1", "64", "100000"):
            with self.subTest(cram_ref_preload=preload):
                out = os.path.join(self.tmp, "preload%s.txt" % preload)
                rc, err = self.limited(allowed, args + [out], env={"cram_ref_preload": preload})
                self.assertEqual(rc, 0, err)
                self.assertIn("CramRef preloads all references", err)
                self.assertEqual(body(out), want)


if __name__ == "__main__":
    unittest.main()

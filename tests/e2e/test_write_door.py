"""Every file a run writes goes through staging, and the commit is all or
nothing: a commit failing at its last rename leaves every earlier file
byte-identical with nothing new beside it (the CNV debug dumps too), streams
named as files are resolved and checked like files, a stream output gets no
index, a stale index of either spelling beside a linked output goes, a
replaced file keeps its owner and group, and names no output can take are
refused before any work. bcftools and samtools read what is written."""
import os
import random
import shlex
import shutil
import stat
import subprocess
import tempfile
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
FAIL_LAST = {"QUORVANE_TEST_FAIL_LAST_RENAME": "1"}
UNSHARE = shutil.which("unshare")
SETPRIV = shutil.which("setpriv")
NOBODY = 65534


def require(test, present, what):
    """Skips test without present, or fails when QV_REQUIRE_ORACLES is set."""
    if present:
        return
    if u.oracles_required():
        test.fail("needs %s, which is missing (QV_REQUIRE_ORACLES is set)" % what)
    test.skipTest("needs %s" % what)


def run(args, cwd, env=None, stdin=None, stdout=subprocess.DEVNULL):
    p = subprocess.run([u.DRIVER] + list(args), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd,
                       env=u.clean_env(env), timeout=300)
    return p.returncode, p.stderr.decode(errors="replace")


_NAMESPACE_PROBLEM = []


def mount_namespace_problem():
    """Why no private mount namespace with a mount in it can be made here
    (a chroot, an unprivileged container), or None."""
    if not _NAMESPACE_PROBLEM:
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run([UNSHARE, "--mount", "--propagation", "private", "sh", "-c",
                                'mount -t tmpfs -o size=4k tmpfs "$0" && umount "$0"', d],
                               capture_output=True, env=u.clean_env(), timeout=60)
        why = p.stderr.decode(errors="replace").strip() or "exit status %d" % p.returncode
        _NAMESPACE_PROBLEM.append(None if p.returncode == 0 else why)
    return _NAMESPACE_PROBLEM[0]


def private_mounts(test, script, cwd):
    """Runs the shell script in a mount namespace of its own, where mounts
    leave the host's untouched: (returncode, stdout, stderr). Root only, and
    only where the machine lets a mount namespace be made."""
    if os.geteuid() != 0:
        test.skipTest("only root mounts file systems")
    require(test, UNSHARE, "unshare (util-linux)")
    problem = mount_namespace_problem()
    if problem:
        test.skipTest("this machine makes no private mount namespace (%s)" % problem)
    p = subprocess.run([UNSHARE, "--mount", "--propagation", "private", "sh", "-c", script], cwd=cwd,
                       capture_output=True, env=u.clean_env(), timeout=300)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def driver_line(args):
    return shlex.join([u.DRIVER] + list(args))


class WriteDoorTest(u.ScratchTestCase):
    scratch_prefix = "e2e_write_door_"

    def folder(self, name):
        d = os.path.join(self.tmp, name)
        os.makedirs(d)
        return d

    def test_commit_failing_at_its_last_rename_keeps_every_earlier_file(self):
        forms = [
            ("text outputs", ["--algo", "GCBias", "--summary", "gc_summary.txt", "gc.txt",
                              "--algo", "AlignmentStat", "aln.txt"]),
            ("indexed outputs", ["--algo", "ReadWriter", "rw.bam", "--algo", "Genotyper", "gt.vcf.gz"]),
            # WgsMetricsAlgo's sensitivity draws cut to a hundred: writing is judged.
            ("prefix outputs", ["--algo", "CoverageMetrics", "cov", "--algo", "WgsMetricsAlgo", "--sample_size", "100",
                                "wgs.txt"]),
        ]
        for name, algos in forms:
            with self.subTest(name):
                d = self.folder(name.replace(" ", "_"))
                rc, err = run(["-r", REF, "-i", BAM] + algos, d)
                self.assertEqual(rc, 0, err)
                made = sorted(os.listdir(d))
                # Every file gets earlier content of its own.
                for n in made:
                    u.write_file(os.path.join(d, n), "earlier " + n + "\n")
                before = u.snapshot(d)
                rc, err = run(["-r", REF, "-i", BAM] + algos, d, env=FAIL_LAST)
                self.assertEqual(rc, 1, err)
                self.assertIn("Failed to write to", err)
                self.assertEqual(u.snapshot(d), before, err)
                self.assertNotIn(".tmp", err)

    def test_cnv_dumps_are_staged(self):
        try:
            import cnv_fixture as fixture
        except ImportError as e:  # numpy is the fixture's
            require(self, False, "the CNV fixture's modules (%s)" % e)
        d = self.folder("cnv")
        fixture.reference(os.path.join(d, "ref.fa"), [(c, 1000) for c in ("chr1", "chr2", "chr3")])
        fixture.normals_coverage(os.path.join(d, "normals.tsv"))
        args = ["-r", "ref.fa", "--algo", "CNV", "--coverage", "normals.tsv", "--debug", "1", "--create_pon", "pp"]
        rc, err = run(args, d)
        self.assertEqual(rc, 0, err)
        dumps = [n for n in os.listdir(d) if n.startswith("pp")]
        self.assertIn("pp_targetList.txt", dumps)
        self.assertIn("pp.QC_inverse.txt", dumps)
        for n in dumps:
            u.write_file(os.path.join(d, n), "earlier " + n + "\n")
        before = u.snapshot(d)
        rc, err = run(args, d, env=FAIL_LAST)
        self.assertEqual(rc, 1, err)
        self.assertEqual(u.snapshot(d), before, err)

    def test_streams_are_checked_as_files(self):
        d = self.folder("streams")
        u.write_file(os.path.join(d, "samples.txt"), "S1\n")
        with open(os.path.join(d, "samples.txt"), "rb") as f:
            rc, err = run(["-r", REF, "-i", BAM, "--algo", "GCBias", "--summary", "s.txt", "/dev/stdin"], d, stdin=f)
        self.assertEqual(rc, 1, err)
        self.assertIn("Output /dev/stdin is a stream open for reading only", err)
        with open(os.path.join(d, "samples.txt")) as f:
            self.assertEqual(f.read(), "S1\n")
        cases = [
            ("- and /dev/stdout", ["-", "/dev/stdout"]),
            ("- and /dev/fd/1", ["-", "/dev/fd/1"]),
            ("/proc/self/fd/1 and -", ["/proc/self/fd/1", "-"]),
        ]
        for name, outs in cases:
            with self.subTest(name):
                with open(os.path.join(d, "out.bam"), "wb") as o:
                    rc, err = run(["-r", REF, "-i", BAM, "--algo", "ReadWriter", outs[0], "--algo", "ReadWriter",
                                   outs[1]], d, stdout=o)
                self.assertEqual(rc, 1, err)
                self.assertIn("is given more than once", err)
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        rc, err = run(["-r", REF, "-i", BAM, "--algo", "ReadWriter", fifo, "--algo", "ReadWriter", "./fifo"], d)
        self.assertEqual(rc, 1, err)
        self.assertIn("is given more than once", err)
        # Standard output appending to the run's own input.
        require(self, u.BCFTOOLS, "bcftools")
        u.copy_testdata(os.path.join(d, "in"))
        known = os.path.join(d, "in", "known.vcf.gz")
        u.run_tool(u.BCFTOOLS, "view", "-O", "z", "-o", known, os.path.join(TESTDATA, "truth.vcf"), check=True)
        u.run_tool(u.BCFTOOLS, "index", "-t", known, check=True)
        size = os.path.getsize(known)
        with open(known, "ab") as o:
            rc, err = run(["-r", REF, "-i", BAM, "--algo", "Genotyper", "--dbsnp", known, "-"], d, stdout=o)
        self.assertEqual(rc, 1, err)
        self.assertIn("Output standard output (-) is the input", err)
        self.assertEqual(os.path.getsize(known), size)

    def shell(self, d, script):
        """(returncode, stderr) of script run by sh in d, with $D the driver
        and $RUN its reference and reads."""
        env = u.clean_env({"D": u.DRIVER, "RUN": "-r %s -i %s" % (shlex.quote(REF), shlex.quote(BAM))})
        p = subprocess.run(["sh", "-c", script], cwd=d, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=300)
        return p.returncode, p.stderr.decode(errors="replace")

    def test_names_are_judged_by_what_they_lead_to(self):
        # Whatever the spelling (a link, /dev/fd/N, the thread's or the
        # task's descriptor), a name that leads to a file the shell opened
        # for reading is refused and one it opened for appending is appended
        # to; a descriptor naming the run's own file is refused.
        cases = [
            # (name, script, status, message or None)
            ("a link to standard output", "ln -s /dev/stdout o.txt; $D $RUN --algo AlignmentStat o.txt >> results.log",
             0, None),
            ("a link to standard input", "ln -s /dev/stdin l.vcf.gz; $D $RUN --algo Vuzizavazi l.vcf.gz < samples.txt",
             1, "Output l.vcf.gz is a stream open for reading only"),
            ("the thread's standard input", "$D $RUN --algo AlignmentStat /proc/thread-self/fd/0 < samples.txt", 1,
             "Output /proc/thread-self/fd/0 is a stream open for reading only"),
            ("the task's standard input", "exec $D $RUN --algo AlignmentStat /proc/self/task/$$/fd/0 < samples.txt", 1,
             "/fd/0 is a stream open for reading only"),
            ("a descriptor the shell never opened",
             "$D $RUN --algo AlignmentStat a.txt --algo Vuzizavazi /dev/fd/5", 1, "Output /dev/fd/5 "),
            ("standard output closed", "$D $RUN --algo AlignmentStat - >&-", 1,
             "Output standard output (-) is closed"),
            ("standard output open for reading", "$D $RUN --algo AlignmentStat - 1< samples.txt", 1,
             "Output standard output (-) is a stream open for reading only"),
        ]
        for name, script, status, message in cases:
            with self.subTest(name):
                d = self.folder("lead_" + name.replace(" ", "_").replace("'", ""))
                u.write_file(os.path.join(d, "samples.txt"), "S1\n")
                u.write_file(os.path.join(d, "results.log"), "old line\n")
                u.write_file(os.path.join(d, "a.txt"), "earlier\n")
                rc, err = self.shell(d, script)
                self.assertEqual(rc, status, err)
                if message:
                    self.assertIn(message, err)
                self.assertNotIn("Program fault", err)
                self.assertNotIn(os.path.dirname(os.path.dirname(u.DRIVER)), err.replace(u.DRIVER, ""))
                for n, text in (("samples.txt", "S1\n"), ("a.txt", "earlier\n")):
                    with open(os.path.join(d, n)) as f:
                        self.assertEqual(f.read(), text, n)
                with open(os.path.join(d, "results.log")) as f:
                    log = f.read()
                self.assertTrue(log.startswith("old line\n"), log[:200])
                if status == 0:
                    self.assertIn("AlignmentStat", log)
                    self.assertTrue(os.path.islink(os.path.join(d, "o.txt")))
                self.assertFalse([n for n in os.listdir(d) if n.startswith(".tmp")])

    def test_every_writer_appends_to_a_stream_it_is_given(self):
        # Two runs into one file through standard output keep both runs'
        # data after the earlier bytes: byte for byte what each run writes
        # to a file of its own.
        require(self, u.BGZIP and u.TABIX, "bgzip and tabix")
        d = self.folder("appended")
        records = []
        with open(os.path.join(TESTDATA, "truth.vcf")) as f:
            for line in f:
                if line.startswith("##FORMAT"):
                    continue
                if line.startswith("##"):
                    records.append(line)
                elif line.startswith("#"):
                    records.append('##INFO=<ID=AF,Number=A,Type=Float,Description="AF">\n')
                    records.append("\t".join(line.split("\t")[:8]) + "\n")
                else:
                    f8 = line.split("\t")[:8]
                    if len(f8[3]) == 1 and len(f8[4]) == 1:
                        records.append("\t".join(f8[:7] + ["AF=0.1"]) + "\n")
        u.write_file(os.path.join(d, "pop.vcf"), "".join(records))
        u.run_tool(u.BGZIP, "-f", os.path.join(d, "pop.vcf"), check=True)
        u.run_tool(u.TABIX, "-p", "vcf", os.path.join(d, "pop.vcf.gz"), check=True)
        shard = "--shard chr1:1-6000"
        cases = [
            ("ContaminationModel", "--algo ContaminationModel -v pop.vcf.gz --tumor_sample SAMPLE"),
            ("OrientationBias part", shard + " --algo OrientationBias --tumor_sample SAMPLE"),
            ("QualCal part", shard + " --algo QualCal"),
        ]
        for name, algo in cases:
            with self.subTest(name):
                rc, err = self.shell(d, "$D $RUN %s own.out" % algo)
                self.assertEqual(rc, 0, err)
                with open(os.path.join(d, "own.out"), "rb") as f:
                    own = f.read()
                self.assertTrue(own)
                u.write_file(os.path.join(d, "all.out"), "earlier\n")
                for _ in range(2):
                    rc, err = self.shell(d, "$D $RUN %s /dev/stdout >> all.out" % algo)
                    self.assertEqual(rc, 0, err)
                with open(os.path.join(d, "all.out"), "rb") as f:
                    self.assertEqual(f.read(), b"earlier\n" + own + own)
                rc, err = self.shell(d, "cp all.out kept; $D $RUN %s /proc/thread-self/fd/0 < all.out" % algo)
                self.assertEqual(rc, 1, err)
                self.assertIn("is a stream open for reading only", err)
                with open(os.path.join(d, "all.out"), "rb") as f, open(os.path.join(d, "kept"), "rb") as g:
                    self.assertEqual(f.read(), g.read())

    def test_panel_of_normals_goes_to_a_stream_whole(self):
        h5dump = shutil.which("h5dump")
        require(self, h5dump, "h5dump (hdf5-tools)")
        d = self.folder("pon_stream")
        rng = random.Random(3)
        contigs = ("chr1", "chr2", "chr3")
        u.write_file(os.path.join(d, "ref.fa"),
                     "".join(">%s\n%s\n" % (c, "".join(rng.choice("ACGT") for _ in range(60000))) for c in contigs))
        u.samtools("faidx", os.path.join(d, "ref.fa"))
        names = ["N%02d" % i for i in range(1, 11)]
        rows = ["##fileFormat  = tsv\n", "\t".join(["contig", "start", "stop", "name"] + names) + "\n"]
        for c in contigs:
            pos = 1000
            for _ in range(40):
                length, bias = rng.randint(120, 300), rng.uniform(0.5, 1.5)
                counts = [str(int(rng.gauss(100 * bias, 10))) for _ in names]
                rows.append("%s\t%d\t%d\tT%d\t" % (c, pos, pos + length, len(rows)) + "\t".join(counts) + "\n")
                pos += length + rng.randint(300, 1000)
        u.write_file(os.path.join(d, "normals.tsv"), "".join(rows))
        args = "$D -r ref.fa --algo CNV --coverage normals.tsv --create_pon "
        rc, err = self.shell(d, args + "own.h5")
        self.assertEqual(rc, 0, err)
        u.write_file(os.path.join(d, "all.log"), "earlier\n")
        rc, err = self.shell(d, "ln -s /dev/stdout p.h5; " + args + "p.h5 >> all.log")
        self.assertEqual(rc, 0, err)
        with open(os.path.join(d, "all.log"), "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"earlier\n")
        self.assertEqual(data[8:16], b"\x89HDF\r\n\x1a\n")
        # The panel written whole holds what the file written by name holds.
        with open(os.path.join(d, "back.h5"), "wb") as f:
            f.write(data[8:])

        def dump(name):
            p = subprocess.run([h5dump, name], cwd=d, capture_output=True, check=True)
            return p.stdout.decode().split("\n", 1)[1]
        self.assertEqual(dump("back.h5"), dump("own.h5"))
        self.assertIn("reduced_pon", dump("own.h5"))

    def test_stream_output_gets_no_index(self):
        d = self.folder("noindex")
        with open(os.path.join(d, "hap.bam"), "wb") as o:
            rc, err = run(["-r", REF, "-i", BAM, "--algo", "Vuzizavazi", "--bam_output", "-", "vz.vcf.gz"], d,
                          stdout=o)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(d)), ["hap.bam", "vz.vcf.gz", "vz.vcf.gz.tbi"])
        require(self, u.SAMTOOLS, "samtools")
        p = subprocess.run([u.SAMTOOLS, "quickcheck", os.path.join(d, "hap.bam")], capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_linked_output_loses_every_stale_index_spelling(self):
        d = self.folder("linked")
        os.makedirs(os.path.join(d, "data"))
        os.makedirs(os.path.join(d, "out"))
        u.write_file(os.path.join(d, "data", "real.bam"), "old")
        os.symlink("../data/real.bam", os.path.join(d, "out", "o.bam"))
        for stale in ("out/o.bai", "out/o.bam.bai", "data/real.bai", "data/real.bam.csi"):
            u.write_file(os.path.join(d, stale), "stale index")
        rc, err = run(["-r", REF, "-i", BAM, "--algo", "ReadWriter", "out/o.bam"], d)
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.islink(os.path.join(d, "out", "o.bam")))
        left = sorted(os.listdir(os.path.join(d, "out"))) + sorted(os.listdir(os.path.join(d, "data")))
        self.assertEqual(left, ["o.bam", "real.bam", "real.bam.bai"])
        require(self, u.SAMTOOLS, "samtools")
        # The index is the link's file's: read through that name.
        p = subprocess.run([u.SAMTOOLS, "view", "-c", os.path.join(d, "data", "real.bam"), "chr2"],
                           capture_output=True, text=True)
        q = subprocess.run([u.SAMTOOLS, "view", "-c", BAM, "chr2"], capture_output=True, text=True)
        self.assertEqual(p.stdout, q.stdout, p.stderr)
        self.assertNotEqual(p.stdout.strip(), "0")

    def test_replaced_file_keeps_owner_and_group(self):
        if os.geteuid() != 0:
            self.skipTest("only root may give a file to another user")
        d = self.folder("owner")
        out = os.path.join(d, "gc.txt")
        u.write_file(out, "earlier")
        os.chown(out, 4321, 4322)
        os.chmod(out, 0o600)
        rc, err = run(["-r", REF, "-i", BAM, "--algo", "GCBias", "--summary", "s.txt", "gc.txt"], d)
        self.assertEqual(rc, 0, err)
        st = os.stat(out)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (4321, 4322, 0o600))

    def test_names_no_output_takes_are_refused_before_work(self):
        d = self.folder("refused")
        os.symlink("loop_b", os.path.join(d, "loop_a"))
        os.symlink("loop_a", os.path.join(d, "loop_b"))
        os.makedirs(os.path.join(d, "model_dir"))
        too_long = "x" * 245 + ".vcf.gz"  # 252 characters, its index 256
        cases = [
            ("URL", ["--algo", "GCBias", "--summary", "s.txt", "s3://bucket/gc.txt"], "is a URL"),
            ("link loop", ["--algo", "GCBias", "--summary", "s.txt", "loop_a"], "Too many levels of symbolic links"),
            ("index name too long", ["--algo", "Genotyper", too_long], "its index"),
            ("folder as model", ["--algo", "TNModelApply", "--model", "model_dir", "-v", "in.vcf", "out.vcf"],
             "model_dir, is a folder, not a file"),
        ]
        for name, algos, message in cases:
            with self.subTest(name):
                rc, err = run(["-r", REF, "-i", BAM] + algos, d)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("Uncaught exception", err)
                self.assertEqual(sorted(os.listdir(d)), ["loop_a", "loop_b", "model_dir"])

    def test_longest_legal_name_is_written_with_its_index(self):
        d = self.folder("long")
        name = "y" * 244 + ".vcf.gz"  # 251 characters, its index 255
        rc, err = run(["-r", REF, "-i", BAM, "--algo", "Genotyper", name], d)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(d)), [name, name + ".tbi"])
        require(self, u.BCFTOOLS, "bcftools")
        p = u.run_tool(u.BCFTOOLS, "index", "-n", os.path.join(d, name))
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_full_temporary_folder_names_the_output(self):
        d = self.folder("full_tmp")
        os.makedirs(os.path.join(d, "tmp"))
        cases = [
            ("ReadWriter", ["--algo", "ReadWriter", "o.bam"], "Failed to write to the part of o.bam in tmp/job"),
            ("Pardune", ["--algo", "Pardune", "--tumor_sample", "SAMPLE", "pd.vcf.gz"],
             "Pardune: Failed to close output file the part of pd.vcf.gz in tmp/job"),
        ]
        for name, algos, message in cases:
            with self.subTest(name):
                # A temporary folder with no room left: a file of its size.
                script = ("mount -t tmpfs -o size=64k tmpfs tmp || exit 99\n"
                          "dd if=/dev/zero of=tmp/fill bs=4k 2>/dev/null\n"
                          "%s\nrc=$?\nls -A tmp\nexit $rc\n" %
                          driver_line(["-t", "2", "-r", REF, "-i", BAM, "--temp_dir", "tmp"] + algos))
                rc, out, err = private_mounts(self, script, d)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertIn("No space left on device", err)
                self.assertNotIn(".tmp", err)
                self.assertNotIn("_pre", err)
                self.assertEqual(out.split(), ["fill"])
                self.assertEqual(os.listdir(d), ["tmp"])

    def test_bind_mounted_output_is_refused_before_work(self):
        d = self.folder("bind")
        u.write_file(os.path.join(d, "mounted.txt"), "the mounted file\n")
        for n in ("gc.txt", "aln.txt", "gc_summary.txt"):
            u.write_file(os.path.join(d, n), "earlier " + n + "\n")
        before = u.snapshot(d)
        script = "mount --bind mounted.txt gc.txt || exit 99\n" + driver_line(
            ["-r", REF, "-i", BAM, "--algo", "AlignmentStat", "aln.txt", "--algo", "GCBias", "--summary",
             "gc_summary.txt", "gc.txt"])
        rc, _, err = private_mounts(self, script, d)
        self.assertEqual(rc, 1, err)
        self.assertIn("Output gc.txt is a mount point (a file mounted on its own): it cannot be replaced", err)
        self.assertNotIn("Device or resource busy", err)
        self.assertEqual(u.snapshot(d), before)

    def test_a_stale_index_in_a_read_only_folder_is_refused_before_work(self):
        # The output is a link in a read-only folder to a file in a writable
        # one; the link's folder holds an old index, which the commit would
        # have to remove after all the work.
        d = self.folder("ro_index")
        ro, rw = os.path.join(d, "ro"), os.path.join(d, "rw")
        os.makedirs(ro)
        os.makedirs(rw)
        u.write_file(os.path.join(rw, "r.bam"), "earlier r.bam\n")
        os.symlink(os.path.join(rw, "r.bam"), os.path.join(ro, "r.bam"))
        u.write_file(os.path.join(ro, "r.bam.bai"), "an old index\n")
        before = [u.snapshot(f) for f in (ro, rw)]
        script = "mount --bind ro ro && mount -o remount,bind,ro ro || exit 99\n" + driver_line(
            ["-r", REF, "-i", BAM, "--algo", "AlignmentStat", "aln.txt", "--algo", "ReadWriter", "ro/r.bam"])
        rc, _, err = private_mounts(self, script, d)
        self.assertEqual(rc, 1, err)
        self.assertIn("Error: Output ro/r.bam cannot be written: the old index %s/r.bam.bai beside it would describe "
                      "other data, and its folder %s is not writable to remove it (Read-only file system)"
                      % (ro, ro), err)
        self.assertNotIn("progress", err)
        self.assertEqual([u.snapshot(f) for f in (ro, rw)], before)
        self.assertFalse(os.path.exists(os.path.join(d, "aln.txt")))

    def test_outputs_another_user_cannot_replace_are_refused_before_work(self):
        if os.geteuid() != 0:
            self.skipTest("only root runs the driver as another user")
        require(self, SETPRIV, "setpriv (util-linux)")
        d = self.folder("nobody")
        u.copy_testdata(os.path.join(d, "in"))
        sticky, locked, out = (os.path.join(d, n) for n in ("sticky", "locked", "out"))
        for f, mode in ((sticky, 0o1777), (locked, 0o755), (out, 0o777)):
            os.makedirs(f)
            os.chmod(f, mode)
        # Another user's file, writable by all, in a sticky folder; a file
        # writable by all in a folder only its owner may change.
        theirs = u.write_file(os.path.join(sticky, "gc.txt"), "another user's\n")
        os.chown(theirs, 4321, 4321)
        kept = u.write_file(os.path.join(locked, "gc.txt"), "earlier\n")
        aln = u.write_file(os.path.join(out, "aln.txt"), "earlier aln\n")
        for f in (theirs, kept, aln):
            os.chmod(f, 0o666)
        top = d
        while top != self.tmp:
            top = os.path.dirname(top)
            os.chmod(top, 0o755)
        os.chmod(d, 0o755)
        nobody = [SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        reach = ["test", "-r", os.path.join(d, "in", "sample.bam"), "-a", "-x", u.DRIVER]
        if subprocess.run(nobody + reach).returncode:
            self.skipTest("the scratch folder or the driver is out of reach of user %d" % NOBODY)
        cases = [
            ("sticky folder", theirs,
             "Output %s cannot be replaced: it is another user's file in the sticky folder %s" % (theirs, sticky)),
            ("folder not writable", kept,
             "Failed to open file %s: its folder %s is not writable: Permission denied" % (kept, locked)),
        ]
        for name, output, message in cases:
            with self.subTest(name):
                before = [u.snapshot(f) for f in (sticky, locked, out)]
                p = subprocess.run(nobody + [u.DRIVER, "-r", os.path.join(d, "in", "ref.fa"), "-i",
                                             os.path.join(d, "in", "sample.bam"), "--algo", "AlignmentStat", aln,
                                             "--algo", "GCBias", "--summary", os.path.join(out, "s.txt"), output],
                                   capture_output=True, env=u.clean_env(), cwd=out, timeout=300)
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, 1, err)
                self.assertIn(message, err)
                self.assertEqual([u.snapshot(f) for f in (sticky, locked, out)], before)


if __name__ == "__main__":
    unittest.main()

"""What would fail late, or with a message naming no file a user gave, is
refused before any work with the user's file and the reason: a model given
as a folder or a pipe, an interval file, a quality table, a reference, reads
or a VCF given as a pipe (each is read more than once), a temporary folder
that TMPDIR names and that is not there (named with the output it was for),
an append-only output or old index beside it, an output's index that is a
link into another file system, and an output no run may write (a folder, a
kernel file, a name in the run's own temporary folder); a scratch part that
a full disk stops is named as the part of its output. Each case is one
driver start on the bundled sample; nothing is left beside the outputs."""
import gzip
import os
import subprocess
import threading
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")


class SetupRefusalTest(u.ScratchTestCase):
    scratch_prefix = "e2e_setup_refusals_"

    def run_case(self, d, args, env=None, pipe_text=None, inputs=("-r", REF, "-i", BAM)):
        """(returncode, stderr); PIPE in args or inputs is a pipe holding
        pipe_text (text or bytes)."""
        pass_fds = ()
        writer = None
        args = list(inputs) + list(args)
        if pipe_text is not None:
            r, w = os.pipe()
            args = [("/dev/fd/%d" % r if a == "PIPE" else a) for a in args]
            pass_fds = (r,)
            data = pipe_text.encode() if isinstance(pipe_text, str) else pipe_text

            def feed():
                with os.fdopen(w, "wb") as f:
                    try:
                        f.write(data)
                    except BrokenPipeError:
                        pass
            writer = threading.Thread(target=feed)
            writer.start()
        p = subprocess.run([u.DRIVER] + args, cwd=d, capture_output=True,
                           env=u.clean_env(env), pass_fds=pass_fds, timeout=u.scaled(120))
        if pipe_text is not None:
            os.close(r)
            writer.join()
        return p.returncode, p.stderr.decode(errors="replace")

    def assert_refused(self, d, rc, err, message, kept):
        self.assertEqual(rc, 1, err)
        self.assertIn(message, err)
        # Before any work: no reads were walked.
        self.assertNotIn("overall:", err)
        self.assertNotIn("basic_string", err)
        self.assertNotIn(".tmp", err)
        self.assertEqual(sorted(os.listdir(d)), sorted(kept))

    def test_inputs_a_reader_cannot_use(self):
        def content(path):
            with open(path, "rb") as f:
                return f.read()
        ref, bam = content(REF), content(BAM)
        vcf = gzip.compress(content(os.path.join(TESTDATA, "truth.vcf")))
        rows = [
            # (name, arguments, text of the pipe or None, message)
            ("model folder", ["--algo", "KestraneHP", "--model", "mdl", "k.vcf.gz"], None,
             "Failed to load model file mdl: Is a directory"),
            ("model pipe", ["--algo", "KestraneHP", "--model", "PIPE", "k.vcf.gz"], "#x\n",
             "it is a pipe or other stream, not a file: give the model as a file"),
            ("interval pipe", ["--interval", "PIPE", "--algo", "AlignmentStat", "a.txt"], "chr1\t100\t2000\n",
             "Failed to read interval file /dev/fd/"),
            ("quality table pipe", ["-q", "PIPE", "--algo", "AlignmentStat", "a.txt"], "#:GATKReport.v1.1:5\n",
             "Failed to read table file /dev/fd/"),
            # Indexed inputs, read again through their index: whatever the
            # option, the reader of the kind says so.
            ("reference pipe", ["-r", "PIPE", "-i", BAM, "--algo", "AlignmentStat", "a.txt"], ref,
             "Failed to read FASTA file /dev/fd/"),
            ("reads pipe", ["-r", REF, "-i", "PIPE", "--algo", "AlignmentStat", "a.txt"], bam,
             "Failed to read BAM or CRAM file /dev/fd/"),
            ("known sites pipe", ["--algo", "Genotyper", "--dbsnp", "PIPE", "g.vcf.gz"], vcf,
             "Failed to read vcf file /dev/fd/"),
            ("given alleles pipe", ["--algo", "Vuzizavazi", "--given", "PIPE", "v.vcf.gz"], vcf,
             "Failed to read vcf file /dev/fd/"),
        ]
        for name, args, text, message in rows:
            with self.subTest(name):
                d = os.path.join(self.tmp, name.replace(" ", "_"))
                os.makedirs(os.path.join(d, "mdl"))
                inputs = ("-r", REF, "-i", BAM) if "-r" not in args else ()
                rc, err = self.run_case(d, args, pipe_text=text, inputs=inputs)
                self.assert_refused(d, rc, err, message, ["mdl"])
                if text is not None:
                    self.assertIn("give a file", err.replace("give the model as a file", "give a file"))

    def test_outputs_no_run_may_write_are_refused_before_any_work(self):
        # (name, algo, output, message); JOB is the run's own folder below
        # --temp_dir tmp, which the run removes at its end.
        rows = [
            ("a folder", "AlignmentStat", "dd", "Error: cannot open file dd, Is a directory\n"),
            ("a folder as a report", "CoverageMetrics", "dd", "Error: CoverageMetrics: cannot open file dd, Is a "
                                                               "directory\n"),
            ("a folder as a VCF", "Genotyper", "dd", "Error: Genotyper: Failed to open output file dd: Is a directory"),
            ("a kernel file", "AlignmentStat", "/proc/self/status",
             "Error: Output /proc/self/status is a kernel file below /proc, neither a file nor a stream"),
            ("in the run's temporary folder", "AlignmentStat", "tmp/JOB/a.txt",
             "Error: Output tmp/JOB/a.txt is in the run's temporary folder %s/tmp/JOB, which is removed at its end"),
        ]
        for name, algo, output, message in rows:
            with self.subTest(name):
                d = os.path.realpath(os.path.join(self.tmp, "no_output_" + name.replace(" ", "_").replace("'", "")))
                os.makedirs(os.path.join(d, "dd"))
                os.makedirs(os.path.join(d, "tmp"))
                # The shell's pid is the driver's (exec keeps it): JOB is job<pid>.
                script = 'exec "$@" "$(printf %s "$OUT" | sed "s/JOB/job$$/")"'
                env = u.clean_env({"OUT": output})
                p = subprocess.Popen(["sh", "-c", script, "sh", u.DRIVER, "-r", REF, "-i", BAM, "--temp_dir", "tmp",
                                      "--algo", algo], cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=env)
                err = p.communicate(timeout=u.scaled(120))[1].decode(errors="replace")
                job = "job%d" % p.pid
                self.assert_refused(d, p.returncode, err, message.replace("JOB", job).replace("%s", d), ["dd", "tmp"])
                self.assertEqual(os.listdir(os.path.join(d, "tmp")), [])

    def test_a_missing_temporary_folder_names_the_output_and_the_setting(self):
        d = os.path.join(self.tmp, "tmpdir")
        os.makedirs(d)
        missing = os.path.join(self.tmp, "no_such_folder")
        rc, err = self.run_case(d, ["--algo", "ReadWriter", "u.bam"], env={"TMPDIR": missing})
        self.assertNotEqual(rc, 0, err)
        self.assertIn("Failed to create a temporary file for u.bam in %s (the temporary folder TMPDIR names)"
                      % missing, err)
        self.assertNotIn(".tmp", err)
        self.assertEqual(os.listdir(d), [])

    def test_an_append_only_output_or_old_index_is_refused_before_any_work(self):
        rows = [
            # (name, attribute, file given it, algo words, message)
            ("output", "+a", "o.txt", ["AlignmentStat", "o.txt"], "Output o.txt cannot be replaced: %s is append-only"),
            # the commit would remove these as stale
            ("old index", "+a", "v.vcf.gz.tbi", ["Genotyper", "v.vcf.gz"],
             "Output v.vcf.gz cannot be written: the old index %s beside it is append-only or immutable"),
            ("old index in the extension's place", "+i", "x.csi", ["ReadWriter", "x.bam"],
             "Output x.bam cannot be written: the old index %s beside it is append-only or immutable"),
        ]
        for name, attribute, held, words, message in rows:
            with self.subTest(name):
                d = os.path.join(self.tmp, "attribute_" + name.replace(" ", "_").replace("'", ""))
                os.makedirs(d)
                path = u.write_file(os.path.join(d, held), "earlier\n")
                # Needs root and a file system that keeps the attribute.
                if subprocess.run(["chattr", attribute, path], capture_output=True).returncode != 0:
                    self.skipTest("chattr %s is refused here (not root, or the file system keeps no such attribute)"
                                  % attribute)
                self.addCleanup(subprocess.run, ["chattr", "-a", "-i", path])
                rc, err = self.run_case(d, ["--algo"] + words)
                self.assert_refused(d, rc, err, message % path, [held])
                with open(path) as f:
                    self.assertEqual(f.read(), "earlier\n")

    def test_an_index_link_into_another_file_system_is_refused_before_any_work(self):
        d = os.path.join(self.tmp, "index_link")
        os.makedirs(d)
        other = "/dev/shm"
        if not os.path.isdir(other) or os.stat(other).st_dev == os.stat(d).st_dev:
            self.skipTest("no second file system (/dev/shm) beside the test folder")
        target = os.path.join(other, "qv_index_link_%d.tbi" % os.getpid())
        u.write_file(target, "earlier index")
        self.addCleanup(os.unlink, target)
        os.symlink(target, os.path.join(d, "v.vcf.gz.tbi"))
        rc, err = self.run_case(d, ["--algo", "Genotyper", "v.vcf.gz"])
        self.assert_refused(d, rc, err, "is a link into another file system (%s)" % target, ["v.vcf.gz.tbi"])
        with open(target) as f:
            self.assertEqual(f.read(), "earlier index")


    def test_a_full_temporary_folder_names_the_output_of_the_part(self):
        d = os.path.join(self.tmp, "full_disk")
        full = os.path.join(d, "full")
        os.makedirs(full)
        # Needs root (a mount of its own): a one-page file system, filled.
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", full],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here (not root, or no mount rights)")
        self.addCleanup(subprocess.run, ["umount", full])
        with open(os.path.join(full, "fill"), "wb") as f:
            try:
                f.write(b"\0" * 4096)
            except OSError:
                pass
        rc, err = self.run_case(d, ["--temp_dir", "full", "--algo", "OrientationBias", "--tumor_sample", "SAMPLE",
                                    "p.tsv"])
        self.assertEqual(rc, 1, err)
        self.assertIn("Failed to write the part of p.tsv in full/", err)
        self.assertIn("No space left on device", err)
        self.assertNotIn(".alt_table", err)
        self.assertEqual(sorted(os.listdir(d)), ["full"])


if __name__ == "__main__":
    unittest.main()

"""Every file a run writes, main or side, is staged and committed only when
the whole run succeeds: for each algo form on the bundled sample, every file
the form writes (found by running it once) gets an earlier file, the run is
made to fail late (a last algo writing to /dev/full fails after every other
algo has written), and every earlier file must come back byte-identical with
nothing new beside it. A second walk names every output through a symbolic
link with a stale index beside the link: the link stays, its file gets the
new data, and no stale index is left where a reader of the link's name
looks. The forms cover every output option the option tables declare for
their algos (driver --help _option_values); the options left out say why."""
import os
import shutil
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
INDEXES = (".bai", ".crai", ".tbi", ".csi", ".idx")

# (name, driver options, algo words ending in the output); SCORE stands for
# a first-pass score file made in setUpClass.
FORMS = [
    ("Dedup", [], ["Dedup", "--score_info", "SCORE", "--metrics", "dedup.txt", "dedup.bam"]),
    ("LocusCollector", [], ["LocusCollector", "--fun", "score_info", "score.txt.gz"]),
    ("Vuzizavazi", [], ["Vuzizavazi", "--bam_output", "vz.hap.bam", "vz.vcf.gz"]),
    ("Kestrane", [], ["Kestrane", "--bam_output", "ke.hap.bam", "ke.vcf.gz"]),
    ("Genotyper", [], ["Genotyper", "gt.vcf.gz"]),
    ("GCBias", [], ["GCBias", "--summary", "gc_summary.txt", "gc.txt"]),
    ("DIze named", [], ["DIze", "--tumor_sample", "SAMPLE", "--data_tmp_output", "dz.data.vcf.gz",
                        "--mate_tmp_output", "dz.mate.vcf.gz", "dz"]),
    ("DIze prefix", [], ["DIze", "--tumor_sample", "SAMPLE", "dzp"]),
    ("DIze temporary folder", ["--temp_dir", "TMP"], ["DIze", "--tumor_sample", "SAMPLE", "dzt"]),
    ("ReadWriter", [], ["ReadWriter", "rw.bam"]),
    ("ReadWriter CRAM", [], ["ReadWriter", "rw.cram"]),
    ("QualCal", [], ["QualCal", "recal.table"]),
    ("CoverageMetrics", [], ["CoverageMetrics", "cov"]),
    ("SequenceArtifactMetricsAlgo", [], ["SequenceArtifactMetricsAlgo", "artifact"]),
    ("AlignmentStat", [], ["AlignmentStat", "aln.txt"]),
    ("WgsMetricsAlgo", [], ["WgsMetricsAlgo", "wgs.txt"]),
]

# Output options of the forms' algos that the bundled sample cannot reach,
# with the reason; every other declared output option is in a form.
NOT_REACHED = {
    ("LocusCollector", "--read_span_hist"): "RNA reads only",
    ("LocusCollector", "--umi_repeat_model"): "consensus mode on UMI reads only",
    ("DIze", "--bam_tmp_output"): "writes nothing",
}


def declared_outputs():
    """{algo: [output options]} of the option tables."""
    rc, out, err = u.run(u.DRIVER, ["--help", "_option_values"], with_stdout=True)
    if rc != 0:
        raise AssertionError("driver --help _option_values: %s" % err)
    rows = {}
    for algo, opt, kind in (line.split("\t")[:3] for line in out.splitlines()):
        if kind == "output":
            rows.setdefault(algo, []).append(opt)
    return rows


def listing(d):
    """{name: bytes} of the files in d, links followed."""
    out = {}
    for n in sorted(os.listdir(d)):
        p = os.path.join(d, n)
        if os.path.isfile(p):
            with open(p, "rb") as f:
                out[n] = f.read()
    return out


class EveryOutputKeptTest(u.ScratchTestCase):
    scratch_prefix = "e2e_every_output_kept_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.score = os.path.join(cls.tmp, "first_pass.txt.gz")
        rc, err = u.run(u.DRIVER, ["-i", BAM, "--algo", "LocusCollector", "--fun", "score_info", cls.score])
        assert rc == 0, err
        # What each form writes, from one clean run in a folder of its own.
        cls.written = {}
        for name, driver_opts, words in FORMS:
            d = cls.folder(name, "clean")
            rc, err = u.run(u.DRIVER, cls.argv(d, driver_opts, words), cwd=d, timeout=300)
            assert rc == 0, "%s: %s" % (name, err)
            cls.written[name] = sorted(n for n in os.listdir(d) if n != "tmp")

    @classmethod
    def folder(cls, name, kind):
        d = os.path.join(cls.tmp, kind, name.replace(" ", "_"))
        os.makedirs(os.path.join(d, "tmp"))
        return d

    @classmethod
    def argv(cls, d, driver_opts, words):
        subst = {"SCORE": cls.score, "TMP": os.path.join(d, "tmp")}
        return (["-t", "2", "-r", REF, "-i", BAM] + [subst.get(w, w) for w in driver_opts] + ["--algo"] +
                [subst.get(w, w) for w in words])

    def test_forms_cover_every_declared_output_option(self):
        declared = declared_outputs()
        for name, _, words in FORMS:
            algo = words[0]
            for opt in declared.get(algo, []):
                with self.subTest(algo=algo, option=opt):
                    if (algo, opt) in NOT_REACHED:
                        continue
                    self.assertTrue(any(w == opt for _, _, ws in FORMS if ws[0] == algo for w in ws), opt)

    def test_a_late_failure_keeps_every_earlier_file(self):
        for name, driver_opts, words in FORMS:
            with self.subTest(form=name):
                written = self.written[name]
                # the evidence files beside the output are kept with a
                # temporary folder too
                self.assertTrue(written, name)
                d = self.folder(name, "late")
                for n in written:
                    u.write_file(os.path.join(d, n), "earlier " + n)
                before = listing(d)
                rc, err = u.run(u.DRIVER, self.argv(d, driver_opts, words) + ["--algo", "AlignmentStat", "/dev/full"],
                                cwd=d, timeout=300)
                self.assertNotEqual(rc, 0, err)
                self.assertIn("/dev/full", err)
                self.assertEqual(listing(d), before)
                self.assertEqual(sorted(os.listdir(d)), sorted(written + ["tmp"]))
                self.assertEqual(os.listdir(os.path.join(d, "tmp")), [])

    def test_every_output_through_a_link_with_a_stale_index(self):
        for name, driver_opts, words in FORMS:
            with self.subTest(form=name):
                d = self.folder(name, "linked")
                real = os.path.join(d, "real")
                os.makedirs(real)
                data = [n for n in self.written[name] if not n.endswith(INDEXES)]
                for n in data:
                    u.write_file(os.path.join(real, n), "earlier " + n)
                    os.symlink(os.path.join("real", n), os.path.join(d, n))
                    for x in INDEXES:
                        u.write_file(os.path.join(d, n + x), "stale index")
                rc, err = u.run(u.DRIVER, self.argv(d, driver_opts, words), cwd=d, timeout=300)
                self.assertEqual(rc, 0, err)
                for n in data:
                    self.assertTrue(os.path.islink(os.path.join(d, n)), n)
                    with open(os.path.join(real, n), "rb") as f:
                        self.assertNotEqual(f.read(), b"earlier " + n.encode(), n)
                # nothing but the links beside the given names
                self.assertEqual(sorted(os.listdir(d)), sorted(data + ["real", "tmp"]))
                indexed = [n for n in self.written[name] if n.endswith(INDEXES)]
                self.assertEqual(sorted(n for n in os.listdir(real) if n.endswith(INDEXES)), indexed)
                for n in indexed:
                    with open(os.path.join(real, n), "rb") as f:
                        self.assertNotEqual(f.read(), b"stale index", n)
                for n in data:
                    if n.endswith(".vcf.gz") and n + ".tbi" in indexed:
                        # tabix reads the new index beside the file
                        p = u.run_tool(u.TABIX, "-l", os.path.join(real, n))
                        self.assertEqual(p.returncode, 0, p.stderr)
                    if n.endswith(".bam") and n + ".bai" in indexed:
                        p = u.run_tool(u.SAMTOOLS, "idxstats", os.path.join(real, n))
                        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    unittest.main()

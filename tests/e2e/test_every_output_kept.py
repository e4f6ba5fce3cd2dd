"""Every file a run writes, main or side, is staged and committed only when
the whole run succeeds: for each algo form on the bundled sample (and small
inputs made from it), every file the form writes (found by running it once)
gets an earlier file, the run is made to fail late (a last algo writing to
/dev/full fails after every other algo has written), and every earlier file
must come back byte-identical with nothing new beside it; a commit made to
fail at its last rename (QUORVANE_TEST_FAIL_LAST_RENAME) must leave them so
too, and so must one that a stop signal meets there
(QUORVANE_TEST_SIGNAL_IN_COMMIT), with the stop's status. A further walk
names every output through a symbolic link with a stale index beside the
link: the link stays, its file gets the new data, and no stale index is left
where a reader of the link's name looks. Another names every main output
through a link to standard output, appended to a file by the shell: what the
file held stays at its start. The forms cover every output option
the option tables declare (driver --help _option_values); the options left
out say why. The runs of a walk go in parallel."""
import concurrent.futures
import os
import signal
import subprocess
import unittest

import e2e_util as u

try:
    import vqsr_fixture
except ImportError:  # numpy is the fixture's
    vqsr_fixture = None

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
INDEXES = (".bai", ".crai", ".tbi", ".csi", ".idx")
FAIL_LAST = {"QUORVANE_TEST_FAIL_LAST_RENAME": "1"}
TN = ["-i", "TBAM", "-i", "NBAM"]
TN_SAMPLES = ["--tumor_sample", "T", "--normal_sample", "N"]
WORKERS = 3

# (name, driver options, algo words ending in the output); SCORE, KNOWN,
# CALLS, AF, CEU, TBAM, NBAM and VQ_* stand for inputs made in setUpClass: a
# first-pass score file, the truth sites as a VCF, ROdoriro's calls, the
# truth SNPs as population frequencies (AF, CEU), the sample as a tumor and
# a normal, and a recalibration call set with its resources. Without -i the
# sample is the input.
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
    ("LocusCollector RNA", [], ["LocusCollector", "--fun", "score_info", "--rna", "--read_span_hist", "span.txt",
                                "rna_score.txt.gz"]),
    ("RNASplitReadsAtJunction", [], ["RNASplitReadsAtJunction", "--splices_hist", "splices.txt", "--reads_hist",
                                     "reads.txt", "split.bam"]),
    ("Trevasin", [], ["Trevasin", "--tumor_sample", "SAMPLE", "--area_info", "tr.area", "--bam_output", "tr.hap.bam",
                      "tr.vcf.gz"]),
    ("Pardune", [], ["Pardune", "--tumor_sample", "SAMPLE", "--area_info", "pd.area", "--bam_output", "pd.hap.bam",
                     "pd.vcf.gz"]),
    ("VariantPhaser", [], ["VariantPhaser", "-v", "KNOWN", "--out_bed", "phased.bed", "--out_ext", "phased.ext",
                           "phased.vcf.gz"]),
    ("TNsnv", TN, ["TNsnv"] + TN_SAMPLES + ["--call_stats_out", "tn.stats", "--stdcov_out", "tn.stdcov",
                                            "--q20cov_out", "tn.q20cov", "--power_out", "tn.power",
                                            "--tumor_depth_out", "tn.tdepth", "--normal_depth_out", "tn.ndepth",
                                            "tn.vcf.gz"]),
    ("Trevasin2", TN, ["Trevasin2"] + TN_SAMPLES + ["--bam_output", "t2.hap.bam", "t2.vcf.gz"]),
    ("Pardune2", TN, ["Pardune2"] + TN_SAMPLES + ["--bam_output", "p2.hap.bam", "p2.vcf.gz"]),
    ("ROdoriro", TN, ["ROdoriro", "-v", "CALLS"] + TN_SAMPLES + ["--output_stats", "rod.stats", "rod.vcf.gz"]),
    ("ContaminationModel", TN, ["ContaminationModel"] + TN_SAMPLES + ["-v", "AF", "--min_depth", "1",
                                                                      "--tumor_pileup", "cm.tumor",
                                                                      "--normal_pileup", "cm.normal",
                                                                      "--tumor_segments", "cm.segments", "cm.txt"]),
    ("ContaminationAssessment", [], ["ContaminationAssessment", "--pop_vcf", "CEU", "--genotype_vcf", "KNOWN",
                                     "--min_basecount", "100", "--base_report", "ca.report", "ca.txt"]),
    ("VarCal", [], ["VarCal", "--vcf", "VQ_CALLS", "--var_type", "BOTH", "--resource", "VQ_TRUTH", "--resource_param",
                    "truth,known=false,training=true,truth=true,prior=15", "--resource", "VQ_KNOWN",
                    "--resource_param", "dbsnp,known=true,training=false,truth=false,prior=2", "--annotation", "QD",
                    "--annotation", "MQ", "--annotation", "FS", "--tranches_file", "vc.tranches", "--plot_file",
                    "vc.plot", "vc.vcf.gz"]),
]

# Declared output options no form reaches, with the reason; every other
# declared output option is in a form.
NOT_REACHED = {
    ("LocusCollector", "--umi_repeat_model"): "consensus mode on UMI reads only",
    ("DIze", "--bam_tmp_output"): "writes nothing",
    ("HybridStage1", "--fa_file"): "needs the hybrid read fixture",
    ("HybridStage1", "--bed_file"): "needs the hybrid read fixture",
    ("HybridStage1", "--hap_bam"): "needs the hybrid read fixture",
    ("HybridStage1", "--hap_bed"): "needs the hybrid read fixture",
    ("HybridStage1", "--hap_vcf"): "needs the hybrid read fixture",
    ("HybridStage2", "--all_bed"): "needs the hybrid read fixture",
    ("HybridStage2", "--unmap_bam"): "needs the hybrid read fixture",
    ("HybridStage2", "--alt_bam"): "needs the hybrid read fixture",
    ("HybridStage2", "--reorg_bam"): "needs the hybrid read fixture",
    ("HybridStage3", "--dbg_bam"): "needs the hybrid read fixture",
    ("KestraneHP", "--repeat_stat"): "needs a repeat model of long reads",
    ("LongReadSV", "--bam_output"): "needs a trained long-read model",
    ("Mirrowen", "--output_normalized"): "needs a signed model bundle",
    ("Mirrowen", "--output_segments_merged"): "needs a signed model bundle",
    ("Mirrowen", "--output_rd_vcf"): "needs a signed model bundle",
    ("RepeatModel", "--detail"): "needs reads with enough repeat contexts",
}


def declared_outputs():
    """{algo: [output options]} of the option tables."""
    rows = {}
    for algo, opt, kind, _, _, _ in u.option_rows():
        if kind == "output":
            rows.setdefault(algo, []).append(opt)
    return rows


def in_parallel(fn, items):
    """[fn(item)] for items, WORKERS at a time."""
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(fn, items))


def listing(d):
    """{name: bytes} of the files in d, links followed."""
    out = {}
    for n in sorted(os.listdir(d)):
        p = os.path.join(d, n)
        if os.path.isfile(p):
            with open(p, "rb") as f:
                out[n] = f.read()
    return out


@u.need(u.SAMTOOLS and u.BCFTOOLS and u.TABIX and u.BGZIP, "samtools, bcftools, tabix and bgzip")
@u.need(vqsr_fixture, "numpy")
class EveryOutputKeptTest(u.ScratchTestCase):
    scratch_prefix = "e2e_every_output_kept_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.score = os.path.join(cls.tmp, "first_pass.txt.gz")
        rc, err = u.run(u.DRIVER, ["-i", BAM, "--algo", "LocusCollector", "--fun", "score_info", cls.score])
        assert rc == 0, err
        cls.inputs = {"SCORE": cls.score}
        ins = os.path.join(cls.tmp, "in")
        os.makedirs(ins)
        # The sample as a tumor and a normal of its own names.
        header = subprocess.run([u.SAMTOOLS, "view", "-H", BAM], stdout=subprocess.PIPE, text=True,
                                check=True).stdout
        body = subprocess.run([u.SAMTOOLS, "view", BAM, "chr1"], stdout=subprocess.PIPE, text=True, check=True).stdout
        for name in ("T", "N"):
            sam = u.write_file(os.path.join(ins, name + ".sam"),
                               header.replace("ID:rg1\tSM:SAMPLE", "ID:rg%s\tSM:%s" % (name, name)) +
                               body.replace("RG:Z:rg1", "RG:Z:rg" + name))
            cls.inputs[name + "BAM"] = u.sort_and_index(sam, os.path.join(ins, name + ".bam"), quiet=True)
        for key, src in (("KNOWN", os.path.join(TESTDATA, "truth.vcf")),
                         ("CALLS", os.path.join(TESTDATA, "rodoriro", "calls.vcf"))):
            cls.inputs[key] = os.path.join(ins, key.lower() + ".vcf.gz")
            u.run_tool(u.BCFTOOLS, "view", "-O", "z", "-o", cls.inputs[key], src, check=True)
            u.run_tool(u.BCFTOOLS, "index", "-t", cls.inputs[key], check=True)
        # The truth SNPs as population frequencies, in either spelling.
        with open(os.path.join(TESTDATA, "truth.vcf")) as f:
            truth = f.read().splitlines()
        for key, header, info in (
                ("AF", '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">', lambda r, a: "AF=0.1"),
                ("CEU", '##INFO=<ID=CEU,Number=1,Type=String,Description="AF">',
                 lambda r, a: "CEU={%s=0.9,%s=0.1}" % (r, a))):
            rows = []
            for line in truth:
                f = line.split("\t")[:8]
                if line.startswith("#CHROM"):
                    rows += [header, "\t".join(f)]
                elif line.startswith("#"):
                    rows.append(line)
                elif len(f[3]) == 1 and len(f[4]) == 1:
                    rows.append("\t".join(f[:7] + [info(f[3], f[4])]))
            cls.inputs[key] = u.indexed_vcf(os.path.join(ins, key.lower() + ".vcf"), "\n".join(rows) + "\n")
        vq = os.path.join(ins, "vq")
        os.makedirs(vq)
        vqsr_fixture.make(vq, REF, 2000)
        for name in ("calls", "truth", "known"):
            cls.inputs["VQ_" + name.upper()] = os.path.join(vq, name + ".vcf.gz")
        with open(os.path.join(TESTDATA, "rodoriro", "calls.vcf.stats"), "rb") as f:
            stats = f.read()
        with open(cls.inputs["CALLS"] + ".stats", "wb") as o:
            o.write(stats)
        # What each form writes, from one clean run in a folder of its own.
        def clean(form):
            name, driver_opts, words = form
            d = cls.folder(name, "clean")
            rc, err = u.run(u.DRIVER, cls.argv(d, driver_opts, words), cwd=d, timeout=300)
            assert rc == 0, "%s: %s" % (name, err)
            return name, sorted(n for n in os.listdir(d) if n != "tmp")
        cls.written = dict(in_parallel(clean, FORMS))

    @classmethod
    def folder(cls, name, kind):
        d = os.path.join(cls.tmp, kind, name.replace(" ", "_"))
        os.makedirs(os.path.join(d, "tmp"))
        return d

    @classmethod
    def argv(cls, d, driver_opts, words):
        subst = dict(cls.inputs, TMP=os.path.join(d, "tmp"))
        reads = [] if "-i" in driver_opts else ["-i", BAM]
        return (["-t", "2", "-r", REF] + reads + [subst.get(w, w) for w in driver_opts] + ["--algo"] +
                [subst.get(w, w) for w in words])

    def runs(self, kind, prepare, extra=(), env=None):
        """Each form's run in a folder prepare(folder, form name) filled, in
        parallel: [(form, folder, what prepare gave, returncode, stderr)]."""
        def one(form):
            name, driver_opts, words = form
            d = self.folder(name, kind)
            given = prepare(d, name)
            rc, err = u.run(u.DRIVER, self.argv(d, driver_opts, words) + list(extra), env=env, cwd=d, timeout=300)
            return name, d, given, rc, err
        return in_parallel(one, FORMS)

    def test_forms_cover_every_declared_output_option(self):
        declared = declared_outputs()
        self.assertIn("--bam_output", declared.get("Vuzizavazi", []))
        for algo, opts in sorted(declared.items()):
            for opt in opts:
                with self.subTest(algo=algo, option=opt):
                    if (algo, opt) in NOT_REACHED:
                        continue
                    self.assertTrue(any(opt in ws for _, _, ws in FORMS if ws[0] == algo), opt)
        # The file each output option names is written.
        for name, _, words in FORMS:
            for i, w in enumerate(words[:-1]):
                if w in declared.get(words[0], []):
                    with self.subTest(form=name, option=w):
                        self.assertIn(words[i + 1], self.written[name])
        # A reason for an option no table declares any more is stale.
        for algo, opt in NOT_REACHED:
            self.assertIn(opt, declared.get(algo, []), (algo, opt))

    def earlier_files(self, d, name):
        written = self.written[name]
        for n in written:
            u.write_file(os.path.join(d, n), "earlier " + n)
        return listing(d)

    def check_kept(self, results, words):
        for name, d, before, rc, err in results:
            with self.subTest(form=name):
                written = self.written[name]
                # the evidence files beside the output are kept with a
                # temporary folder too
                self.assertTrue(written, name)
                self.assertNotEqual(rc, 0, err)
                for w in words:
                    self.assertIn(w, err)
                self.assertNotIn(".tmp", err)
                self.assertEqual(listing(d), before)
                self.assertEqual(sorted(os.listdir(d)), sorted(written + ["tmp"]))
                self.assertEqual(os.listdir(os.path.join(d, "tmp")), [])

    def test_a_late_failure_keeps_every_earlier_file(self):
        results = self.runs("late", self.earlier_files, extra=["--algo", "AlignmentStat", "/dev/full"])
        self.check_kept(results, ["/dev/full"])

    def test_a_commit_failing_at_its_last_rename_keeps_every_earlier_file(self):
        results = self.runs("fail_last", self.earlier_files, env=FAIL_LAST)
        self.check_kept(results, ["Failed to write to"])

    def test_a_stop_during_a_failing_commit_keeps_every_earlier_file(self):
        # The stop comes before the last rename, which fails too: the commit
        # is undone, and the status and message say so.
        env = dict(FAIL_LAST, QUORVANE_TEST_SIGNAL_IN_COMMIT=str(signal.SIGTERM))
        results = self.runs("stop_in_commit", self.earlier_files, env=env)
        self.check_kept(results, ["Stopped by signal %d" % signal.SIGTERM, "every earlier file is put back"])
        for name, _, _, rc, err in results:
            with self.subTest(form=name):
                self.assertEqual(rc, 128 + signal.SIGTERM, err)
                self.assertNotIn("removing partial outputs", err)

    def test_every_output_through_a_link_with_a_stale_index(self):
        def linked(d, name):
            real = os.path.join(d, "real")
            os.makedirs(real)
            data = [n for n in self.written[name] if not n.endswith(INDEXES)]
            for n in data:
                u.write_file(os.path.join(real, n), "earlier " + n)
                os.symlink(os.path.join("real", n), os.path.join(d, n))
                for x in INDEXES:
                    u.write_file(os.path.join(d, n + x), "stale index")
            return data
        for name, d, data, rc, err in self.runs("linked", linked):
            with self.subTest(form=name):
                real = os.path.join(d, "real")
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

    def test_every_main_output_through_a_link_to_a_stream(self):
        # Named through a link to standard output, which the shell opened to
        # append to a file: what the file held stays at its start, whatever
        # the run does with the stream (writes it, or refuses it saying so).
        earlier = b"earlier lines\n"

        def one(form):
            name, driver_opts, words = form
            d = self.folder(name, "stream_link")
            os.symlink("/dev/stdout", os.path.join(d, words[-1]))
            log = os.path.join(d, "log")
            with open(log, "wb") as f:
                f.write(earlier)
            with open(log, "ab") as out:
                p = subprocess.run([u.DRIVER] + self.argv(d, driver_opts, words), cwd=d, stdout=out,
                                   stderr=subprocess.PIPE, env=u.clean_env(), timeout=u.scaled(300))
            with open(log, "rb") as f:
                return name, words[-1], p.returncode, p.stderr.decode(errors="replace"), f.read()
        for name, output, rc, err, data in in_parallel(one, FORMS):
            with self.subTest(form=name):
                self.assertTrue(data.startswith(earlier), (name, data[:200]))
                if rc != 0:
                    self.assertEqual(data, earlier, err[-2000:])
                    self.assertIn(output, err)
                    self.assertNotIn("Program fault", err)


if __name__ == "__main__":
    unittest.main()

"""Outputs never destroy data: an output that is an input (or an input's
index) is refused before anything is written, the same input given twice is
refused, a failed or interrupted run leaves earlier outputs byte-identical
and no temporary file behind, and streams (a FIFO, /dev/stdout) are still
written in place. samtools and bcftools read what is written."""
import os
import resource
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")


snapshot = u.snapshot


def run(args, cwd=None, env=None, exe=None, file_limit=None):
    """(returncode, stderr) of the driver run in cwd; file_limit: no file it
    writes may grow past that many bytes (a write failure where a disk would
    be full)."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

    p = subprocess.run([exe or u.DRIVER] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       cwd=cwd, env=u.clean_env(env), timeout=300, preexec_fn=limit if file_limit else None)
    return p.returncode, p.stderr.decode(errors="replace")


def copy_inputs(folder):
    """ref.fa, sample.bam and their indexes in folder."""
    u.copy_testdata(folder)


class OutputOverInputTest(u.ScratchTestCase):
    scratch_prefix = "e2e_outsafe_in_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.inputs = os.path.join(cls.tmp, "in")
        copy_inputs(d)
        known = os.path.join(d, "known.vcf.gz")
        u.run_tool(u.BCFTOOLS, "view", "-O", "z", "-o", known, TRUTH, check=True)
        u.run_tool(u.BCFTOOLS, "index", "-t", known, check=True)
        u.write_file(os.path.join(d, "iv.bed"), "chr1\t0\t5000\nchr2\t0\t5000\n")
        os.symlink("sample.bam", os.path.join(d, "link.bam"))
        os.symlink("ref.fa", os.path.join(d, "link.fa"))
        os.symlink("known.vcf.gz", os.path.join(d, "link.vcf.gz"))
        # An input whose index is named without ".bam": "x.bai".
        shutil.copy(BAM, os.path.join(d, "x.bam"))
        u.samtools("index", os.path.join(d, "x.bam"), os.path.join(d, "x.bai"))
        rc, err = run(["-r", "ref.fa", "-i", "sample.bam", "--algo", "QualCal", "rt.table"], cwd=d)
        assert rc == 0, err

    def test_a_file_a_parameter_file_names_is_an_input(self):
        # The tables a training parameter file lists are read: a model named
        # as one of them (by its name or another) is refused, the table kept.
        d = os.path.join(self.tmp, "params")
        os.makedirs(d)
        for n in ("t.csv", "v.csv", "x.csv"):
            u.write_file(os.path.join(d, n), "a table " + n)
        os.link(os.path.join(d, "v.csv"), os.path.join(d, "alias.csv"))
        u.write_file(os.path.join(d, "p.json"),
                     '{"model_id": "m", "train_data": "t.csv", "valid_data": "v.csv", "test_data": "q.csv,x.csv"}')
        for out, named in (("t.csv", "t.csv"), ("v.csv", "v.csv"), ("x.csv", "x.csv"), ("alias.csv", "v.csv")):
            with self.subTest(out=out):
                before = snapshot(d)
                rc, err = run(["-r", REF, "--algo", "LongReadSV", "--train_param", "p.json", out], cwd=d)
                self.assertEqual(rc, 1, err)
                self.assertIn("Output %s is the input %s: refusing to overwrite it" % (out, named), err)
                self.assertEqual(snapshot(d), before)

    def test_output_that_is_an_input_is_refused(self):
        rw = ["-i", "sample.bam", "--algo", "ReadWriter"]
        gt = ["-i", "sample.bam", "--algo", "Genotyper"]
        cases = [
            # (name, driver and algo arguments before the output, output, input named in the message)
            ("bam by ReadWriter", rw, "sample.bam", "sample.bam"),
            ("bam by Genotyper", gt, "sample.bam", "sample.bam"),
            ("bam spelled with ./", rw, "./sample.bam", "sample.bam"),
            ("bam through a symlink", rw, "link.bam", "sample.bam"),
            ("bam through an absolute path", rw, os.path.join(self.inputs, "sample.bam"), "sample.bam"),
            ("bam index", rw, "sample.bam.bai", "sample.bam.bai"),
            ("index written beside the output", ["-i", "x.bam", "--algo", "ReadWriter"], "x", "x.bai"),
            ("reference", gt, "ref.fa", "ref.fa"),
            ("reference through a symlink", gt, "link.fa", "ref.fa"),
            ("reference index", gt, "ref.fa.fai", "ref.fa.fai"),
            ("given alleles", gt[:-1] + ["Genotyper", "--given", "known.vcf.gz"], "known.vcf.gz", "known.vcf.gz"),
            ("given alleles index", gt + ["--given", "known.vcf.gz"], "known.vcf.gz.tbi", "known.vcf.gz.tbi"),
            ("known sites -d", gt + ["-d", "known.vcf.gz"], "known.vcf.gz", "known.vcf.gz"),
            ("known sites through a symlink", gt + ["--dbsnp", "link.vcf.gz"], "known.vcf.gz", "link.vcf.gz"),
            ("interval file", ["--interval", "iv.bed"] + gt, "iv.bed", "iv.bed"),
            ("interval file spelled with ./", ["--interval", "./iv.bed"] + gt, "iv.bed", "./iv.bed"),
            ("second algo of two", ["-i", "sample.bam", "--algo", "ReadWriter", "fine.bam", "--algo", "Genotyper"],
             "ref.fa", "ref.fa"),
            # A mapped local file is that file.
            ("bam as mmap://", ["-i", "mmap://sample.bam", "--algo", "ReadWriter"], "sample.bam", "sample.bam"),
            ("known sites as mmap://", gt + ["--dbsnp", "mmap://known.vcf.gz"], "known.vcf.gz",
             "mmap://known.vcf.gz"),
            ("quality table as mmap://", ["-i", "sample.bam", "-q", "mmap://rt.table", "--algo", "ReadWriter"],
             "rt.table", "rt.table"),
        ]
        before = snapshot(self.inputs)
        for name, args, output, input_name in cases:
            with self.subTest(name):
                rc, err = run(["-t", "4", "-r", "ref.fa"] + args + [output], cwd=self.inputs)
                self.assertEqual(rc, 1, err)
                self.assertIn(" is the input %s: refusing to overwrite it" % input_name, err)
                self.assertNotIn("Signal ", err)
                self.assertEqual(snapshot(self.inputs), before)

    def test_files_named_by_read_filters_are_inputs_and_outputs(self):
        d = os.path.join(self.tmp, "filters")
        copy_inputs(d)
        for name in ("known.vcf.gz", "known.vcf.gz.tbi"):
            shutil.copy(os.path.join(self.inputs, name), d)
        rc, err = run(["-t", "4", "-r", "ref.fa", "-i", "sample.bam", "--algo", "QualCal", "-k", "known.vcf.gz",
                       "t.table"], cwd=d)
        self.assertEqual(rc, 0, err)
        u.write_file(os.path.join(d, "genes.gtf"), "chr1\ttest\tgene\t100\t900\t.\t+\t.\t"
                     'gene_id "G1"; gene_type "lncRNA"; gene_name "g1";\n')
        u.write_file(os.path.join(d, "amplicons.bed"), "chr1\t3300\t3400\tamp\t.\t+\t3320\t3380\n")
        u.write_file(os.path.join(d, "names.txt"), "no_such_read\n")
        u.write_file(os.path.join(d, "wl.txt"), "# barcodes\nACGTACGTACGTACGT\n")
        table = ["-q", "t.table", "-i", "sample.bam"]

        def rf(spec):
            return ["-i", "sample.bam", "--read_filter", spec]
        trim = "TrimPrimerReadTransform,amplicon_table=amplicons.bed"
        cases = [
            # (name, driver and algo arguments before the output, output, the input or clashing output named)
            ("-q table by QualCal", table + ["--algo", "QualCal", "-k", "known.vcf.gz"], "t.table", "input t.table"),
            ("-q table by ReadWriter", table + ["--algo", "ReadWriter"], "t.table", "input t.table"),
            ("-q table by Genotyper", table + ["--algo", "Genotyper"], "t.table", "input t.table"),
            ("QualCalFilter table", rf("QualCalFilter,table=t.table") + ["--algo", "ReadWriter"], "t.table",
             "input t.table"),
            ("phased VCF", rf("PhasedReadFilter,phased_vcf=known.vcf.gz") + ["--algo", "Genotyper"], "known.vcf.gz",
             "input known.vcf.gz"),
            ("phased VCF index", rf("PhasedReadFilter,phased_vcf=known.vcf.gz") + ["--algo", "ReadWriter"],
             "known.vcf.gz.tbi", "input known.vcf.gz.tbi"),
            ("read name file", rf("ReadNameFilter,read_name_file=names.txt") + ["--algo", "ReadWriter"], "names.txt",
             "input names.txt"),
            ("gtf", rf("AssignGeneReadTransform,gtf=genes.gtf") + ["--algo", "ReadWriter"], "genes.gtf",
             "input genes.gtf"),
            ("barcode whitelist", rf("CorrectBarcodeReadTransform,whitelist=wl.txt,barcode_len=16,umi_len=10") +
             ["--algo", "ReadWriter"], "wl.txt", "input wl.txt"),
            ("amplicon table", rf(trim) + ["--algo", "AlignmentStat"], "amplicons.bed", "input amplicons.bed"),
            ("primer metrics over an input index", rf(trim + ",metrics=sample.bam.bai") + ["--algo", "ReadWriter"],
             "out.bam", "input sample.bam.bai"),
            ("primer metrics over the output's index", rf(trim + ",metrics=out.bam.bai") + ["--algo", "ReadWriter"],
             "out.bam", "index out.bam.bai"),
        ]
        before = snapshot(d)
        for name, args, output, named in cases:
            with self.subTest(name):
                rc, err = run(["-t", "4", "-r", "ref.fa"] + args + [output], cwd=d)
                self.assertEqual(rc, 1, err)
                if named.startswith("input "):
                    self.assertIn(" is the %s: refusing to overwrite it" % named, err)
                elif named.startswith("index "):
                    self.assertIn("Output %s is an index file name of the output %s" % (named[6:], output), err)
                else:
                    self.assertIn(" is given more than once", err)
                self.assertNotIn("Signal ", err)
                self.assertEqual(snapshot(d), before)
        # The metrics file is an output like the others: written at a good end.
        rc, err = run(["-t", "4", "-r", "ref.fa"] + rf(trim + ",metrics=amp.txt") + ["--algo", "ReadWriter", "out.bam"],
                      cwd=d)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(d, "amp.txt")) as f:
            self.assertTrue(f.read().startswith("Amplicon stat:\n"))

    def test_files_named_by_algo_options_are_inputs_and_outputs(self):
        d = os.path.join(self.tmp, "algo_files")
        copy_inputs(d)
        for name in ("known.vcf.gz", "known.vcf.gz.tbi"):
            shutil.copy(os.path.join(self.inputs, name), d)
        for args in (["--algo", "QualCal", "-k", "known.vcf.gz", "t.table"],
                     ["--algo", "LocusCollector", "--fun", "score_info", "score.gz"]):
            rc, err = run(["-t", "4", "-r", "ref.fa", "-i", "sample.bam"] + args, cwd=d)
            self.assertEqual(rc, 0, err)
        u.write_file(os.path.join(d, "names.txt"), "no_such_read\n")
        with open(os.path.join(d, "ref.fa.fai")) as f:
            sq = "".join("@SQ\tSN:%s\tLN:%s\n" % tuple(l.split("\t")[:2]) for l in f)
        u.write_file(os.path.join(d, "iv.list"), "@HD\tVN:1.6\n" + sq + "chr1\t1001\t2000\t+\tt1\n")
        u.write_file(os.path.join(d, "t.bed"), "chr1\t1000\t1220\tT1\n")
        # A second input named like a table GeneEditEvaluator writes per target.
        shutil.copy(BAM, os.path.join(d, "o_T1_mutations.txt"))
        shutil.copy(BAM + ".bai", os.path.join(d, "o_T1_mutations.txt.bai"))
        hs = ["--algo", "HsMetricAlgo", "--targets_list", "iv.list", "--baits_list", "iv.list"]
        cases = [
            # (name, algo arguments before the output, output, the input or clashing output named)
            # (--before is read in plot mode only, which takes no reads)
            ("QualCal --known_sites", ["--algo", "QualCal", "-k", "known.vcf.gz"], "known.vcf.gz",
             "input known.vcf.gz"),
            ("HsMetricAlgo --targets_list", hs, "iv.list", "input iv.list"),
            ("Dedup --score_info", ["--algo", "Dedup", "--score_info", "score.gz"], "score.gz", "input score.gz"),
            ("Dedup --score_info index", ["--algo", "Dedup", "--score_info", "score.gz"], "score.gz.tbi",
             "input score.gz.tbi"),
            ("Dedup --dup_read_name", ["--algo", "Dedup", "--dup_read_name", "names.txt"], "names.txt",
             "input names.txt"),
            ("Dedup --metrics over the output's index",
             ["--algo", "Dedup", "--score_info", "score.gz", "--metrics", "o.bam.bai"], "o.bam", "index o.bam.bai"),
            ("LocusCollector --read_span_hist over an input index",
             ["--algo", "LocusCollector", "--fun", "score_info", "--rna", "--read_span_hist", "sample.bam.bai"], "s2.gz",
             "input sample.bam.bai"),
            ("GCBias --summary", ["--algo", "GCBias", "--summary", "sample.bam.bai"], "gc.txt", "input sample.bam.bai"),
            ("RNASplitReadsAtJunction --splices_hist",
             ["--algo", "RNASplitReadsAtJunction", "--splices_hist", "sample.bam.bai"], "o.bam", "input sample.bam.bai"),
            ("HybridStage1 --hap_bed", ["--algo", "HybridStage1", "--hap_bam", "h.bam", "--hap_bed", "sample.bam.bai"],
             "o.fq", "input sample.bam.bai"),
            ("RepeatModel --detail", ["--algo", "RepeatModel", "--detail", "sample.bam.bai"], "rm.txt",
             "input sample.bam.bai"),
            ("TNsnv --call_stats_out",
             ["--algo", "TNsnv", "--tumor_sample", "SAMPLE", "--call_stats_out", "sample.bam.bai"], "o.vcf.gz",
             "input sample.bam.bai"),
            ("VariantEvaluator --comp index",
             ["--algo", "VariantEvaluator", "--eval", "known.vcf.gz", "--comp", "known.vcf.gz"], "known.vcf.gz.tbi",
             "input known.vcf.gz.tbi"),
            ("GeneEditEvaluator per-target table",
             ["-i", "o_T1_mutations.txt", "--algo", "GeneEditEvaluator", "--treated_sample", "SAMPLE",
              "--target_list", "t.bed"], "o", "input o_T1_mutations.txt"),
            ("TNsnv side outputs that collide",
             ["--algo", "TNsnv", "--tumor_sample", "SAMPLE", "--power_out", "p.txt", "--stdcov_out", "p.txt"],
             "o.vcf.gz", "more than once"),
        ]
        before = snapshot(d)
        for name, args, output, named in cases:
            with self.subTest(name):
                rc, err = run(["-t", "4", "-r", "ref.fa", "-i", "sample.bam"] + args + [output], cwd=d)
                self.assertEqual(rc, 1, err)
                if named.startswith("input "):
                    self.assertIn(" is the %s: refusing to overwrite it" % named, err)
                elif named.startswith("index "):
                    self.assertIn("Output %s is an index file name of the output %s" % (named[6:], output), err)
                else:
                    self.assertIn(" is given more than once", err)
                self.assertEqual(snapshot(d), before)

    def test_outputs_that_collide_are_refused(self):
        d = os.path.join(self.tmp, "collide")
        copy_inputs(d)
        def index_of(index, data):
            return "Output %s is an index file name of the output %s" % (index, data)

        # Every spelling a reader looks for as an output's index (the commit
        # removes each as stale) is refused as another output, before any work.
        cases = [
            # (name, arguments after the reference and the reads, the message)
            ("output over another's BAM index", ["--algo", "ReadWriter", "o.bam", "--algo", "Genotyper", "o.bam.bai"],
             index_of("o.bam.bai", "o.bam")),
            ("output over another's BAM index without .bam",
             ["--algo", "ReadWriter", "o.bam", "--algo", "AlignmentStat", "o.bai"], index_of("o.bai", "o.bam")),
            ("output over another's CRAM index",
             ["--algo", "ReadWriter", "o.cram", "--algo", "AlignmentStat", "o.cram.crai"],
             index_of("o.cram.crai", "o.cram")),
            # in the extension's place, where samtools and tabix look too
            ("output over another's BAM index in the extension's place",
             ["--algo", "ReadWriter", "o.bam", "--algo", "AlignmentStat", "o.csi"], index_of("o.csi", "o.bam")),
            ("output over another's CRAM index in the extension's place",
             ["--algo", "AlignmentStat", "o.csi", "--algo", "ReadWriter", "o.cram"], index_of("o.csi", "o.cram")),
            ("output over another's VCF index in the extension's place",
             ["--algo", "Genotyper", "o.vcf.gz", "--algo", "AlignmentStat", "o.vcf.csi"],
             index_of("o.vcf.csi", "o.vcf.gz")),
            ("output over another's VCF index, given first",
             ["--algo", "AlignmentStat", "o.vcf.gz.tbi", "--algo", "Genotyper", "o.vcf.gz"],
             index_of("o.vcf.gz.tbi", "o.vcf.gz")),
            ("output over another's block index",
             ["--algo", "Genotyper", "o.vcf.gz", "--algo", "AlignmentStat", "o.vcf.gz.gzi"],
             index_of("o.vcf.gz.gzi", "o.vcf.gz")),
            ("output over another's sequence index",
             ["--algo", "Genotyper", "o.vcf.gz", "--algo", "AlignmentStat", "o.vcf.gz.fai"],
             index_of("o.vcf.gz.fai", "o.vcf.gz")),
            ("same output through ./", ["--algo", "AlignmentStat", "a.txt", "--algo", "QualDistribution", "./a.txt"],
             "Output ./a.txt is given more than once"),
            ("standard output twice", ["--algo", "AlignmentStat", "-", "--algo", "QualDistribution", "-"],
             "Output - is given more than once"),
        ]
        for name in ("o.bam", "o.bam.bai", "o.bai", "o.csi", "o.vcf.gz", "o.vcf.gz.gzi", "o.vcf.csi", "a.txt"):
            u.write_file(os.path.join(d, name), "earlier " + name)
        before = snapshot(d)
        for name, args, message in cases:
            with self.subTest(name):
                rc, err = run(["-t", "4", "-r", "ref.fa", "-i", "sample.bam"] + args, cwd=d)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                # Refused before any work: no reads were walked.
                self.assertNotIn("overall:", err)
                self.assertEqual(snapshot(d), before)
        # Streams other than standard output may repeat.
        rc, err = run(["-t", "4", "-r", "ref.fa", "-i", "sample.bam", "--algo", "AlignmentStat", "/dev/null",
                       "--algo", "QualDistribution", "/dev/null"], cwd=d)
        self.assertEqual(rc, 0, err)
        # "-" is standard output, never a file of that name.
        p = subprocess.run([u.DRIVER, "-t", "4", "-r", "ref.fa", "-i", "sample.bam", "--algo", "AlignmentStat", "-",
                            "--algo", "QualDistribution", "q.txt"], cwd=d, capture_output=True, env=u.clean_env(),
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertFalse(os.path.exists(os.path.join(d, "-")))
        self.assertIn(b"CATEGORY", p.stdout)

    def test_every_read_filter_is_classed(self):
        """Each read filter the driver lists is either one whose options
        name files (each covered by a case above) or one that names none: a
        new filter must be placed here."""
        names_files = {"AssignGeneReadTransform", "CorrectBarcodeReadTransform", "PhasedReadFilter", "QualCalFilter",
                       "ReadNameFilter", "TrimPrimerReadTransform"}
        no_files = {"AlgoFlagFilterModifier", "BadCigarReadFilter", "Clip3EndSoftclipNearHomopolymerReadTransform",
                    "ClipPalindromeReadTransform", "DownSampleFilter", "GoodCigarReadFilter", "MalformedReadFilter",
                    "MapQualFilter", "OverclippingFilter", "ReadFlagFilter", "ReadLengthFilter", "ReadTagFilter",
                    "SimplifyCigarTransform", "TrimRepeat", "UltimaReadFilter", "WellformedReadFilter"}
        p = subprocess.run([u.DRIVER, "--help", "read_filter"], capture_output=True, env=u.clean_env(), timeout=60)
        listed = {l.strip() for l in p.stderr.decode().splitlines() if l.startswith("  ") and " " not in l.strip()}
        listed.discard("driver")
        self.assertGreater(len(listed), 10)
        self.assertEqual(listed, names_files | no_files)

    def test_standard_output_refused_where_the_algo_cannot_stream(self):
        d = os.path.join(self.tmp, "stdout")
        copy_inputs(d)
        for name in ("known.vcf.gz", "known.vcf.gz.tbi"):
            shutil.copy(os.path.join(self.inputs, name), d)
        u.write_file(os.path.join(d, "t.bed"), "chr1\t1000\t1220\tT1\n")
        cases = [
            # (algo and its options before the output "-")
            ["ReadWriter"],
            ["QualCal", "-k", "known.vcf.gz"],
            ["CoverageMetrics"],
            ["SequenceArtifactMetricsAlgo"],
            ["GeneEditEvaluator", "--treated_sample", "SAMPLE", "--target_list", "t.bed"],
        ]
        before = snapshot(d)
        for args in cases:
            with self.subTest(args[0]):
                p = subprocess.run([u.DRIVER, "-t", "4", "-r", "ref.fa", "-i", "sample.bam", "--algo"] + args + ["-"],
                                   cwd=d, capture_output=True, env=u.clean_env(), timeout=300)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn('%s: Don\'t support using "-" as output file name' % args[0], p.stderr.decode())
                self.assertEqual(p.stdout, b"")
                self.assertEqual(snapshot(d), before)

    def test_same_input_given_twice_is_refused(self):
        cases = [
            ("same path", ["sample.bam", "sample.bam"], "sample.bam and sample.bam"),
            ("spelled with ./", ["sample.bam", "./sample.bam"], "sample.bam and ./sample.bam"),
            ("through a symlink", ["link.bam", "x.bam", "sample.bam"], "link.bam and sample.bam"),
        ]
        out = os.path.join(self.tmp, "twice.vcf.gz")
        for name, inputs, pair in cases:
            with self.subTest(name):
                args = ["-t", "4", "-r", "ref.fa"]
                for i in inputs:
                    args += ["-i", i]
                rc, err = run(args + ["--algo", "Genotyper", out], cwd=self.inputs)
                self.assertEqual(rc, 1, err)
                self.assertIn("The same input file is given twice: " + pair, err)
                self.assertFalse(os.path.exists(out))
        # Distinct inputs holding the same reads are still two inputs.
        rc, err = run(["-t", "4", "-r", "ref.fa", "-i", "sample.bam", "-i", "x.bam", "--algo", "Genotyper", out],
                      cwd=self.inputs)
        self.assertEqual(rc, 0, err)


class FailedRunTest(u.ScratchTestCase):
    """A run that fails leaves what was at its output paths byte-identical
    and nothing new beside it or in its temporary folder."""
    scratch_prefix = "e2e_outsafe_fail_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inputs = os.path.join(cls.tmp, "in")
        copy_inputs(cls.inputs)
        # A BAM cut short after its first records, with the whole file's index.
        trunc = os.path.join(cls.inputs, "trunc.bam")
        with open(BAM, "rb") as f, open(trunc, "wb") as o:
            o.write(f.read()[:400000])
        shutil.copy(BAM + ".bai", trunc + ".bai")
        # A reference whose index is off by one for chr2: an error printed
        # when chr2 is read, mid-run.
        bad = os.path.join(cls.tmp, "badref")
        os.makedirs(bad)
        shutil.copy(REF, bad)
        with open(REF + ".fai") as f:
            rows = [l.split("\t") for l in f.read().splitlines()]
        rows[1][2] = str(int(rows[1][2]) + 1)
        u.write_file(os.path.join(bad, "ref.fa.fai"), "".join("\t".join(r) + "\n" for r in rows))
        cls.bad_ref = os.path.join(bad, "ref.fa")
        # Earlier good outputs, copied into each case's folder.
        cls.good = os.path.join(cls.tmp, "good")
        os.makedirs(cls.good)
        rc, err = run(["-t", "4", "-r", REF, "-i", BAM, "--algo", "ReadWriter", "out.bam",
                       "--algo", "Genotyper", "out.vcf.gz"], cwd=cls.good)
        assert rc == 0, err
        cls.hap_bed = u.write_file(os.path.join(cls.inputs, "hap.bed"), "")

    def fresh(self, name, with_earlier=True):
        d = os.path.join(self.tmp, name)
        if with_earlier:
            shutil.copytree(self.good, d)
        else:
            os.makedirs(d)
        tmpdir = os.path.join(self.tmp, name + "_tmp")
        os.makedirs(tmpdir)
        return d, tmpdir

    def test_failures_keep_earlier_outputs(self):
        trunc = os.path.join(self.inputs, "trunc.bam")
        both = ["--algo", "ReadWriter", "out.bam", "--algo", "Genotyper", "out.vcf.gz"]
        cases = [
            # (name, arguments, text in stderr[, the size no file may pass])
            ("error printed mid-run", ["-r", self.bad_ref, "-i", BAM] + both,
             "FASTA index %s.fai does not match" % self.bad_ref),
            ("walker exception", ["-r", REF, "-i", trunc] + both, "Failed to read %s" % trunc),
            ("init failure after an output was staged",
             ["-r", REF, "-i", BAM, "--algo", "Genotyper", "out.vcf.gz", "--algo", "ReadWriter",
              "--output_format", "cram", "--cram_write_options", "bogus=1", "out.bam"],
             "cram_write_options: Unknown option keys: bogus"),
            ("DIze walker exception", ["-r", REF, "-i", trunc, "--algo", "DIze", "--tumor_sample", "SAMPLE", "dz"],
             "Failed to read %s" % trunc),
            ("Pardune walker exception",
             ["-r", REF, "-i", trunc, "--algo", "Pardune", "--tumor_sample", "SAMPLE", "pd.vcf.gz"],
             "Failed to read %s" % trunc),
            ("HybridStage2 walker exception",
             ["-r", REF, "-i", trunc, "--algo", "HybridStage2", "--hap_bed", self.hap_bed, "--all_bed", "ranges.bed",
              "--unmap_bam", "unmap.bam", "--alt_bam", "alt.bam"], "Failed to read %s" % trunc),
            # A shard's part that cannot be written is named as the output's
            # part (its own name is one the user never gave), with its
            # folder when that is the temporary folder.
            ("ReadWriter part write failure", ["-r", REF, "-i", BAM, "--algo", "ReadWriter", "out.bam"],
             "Error: ReadWriter: Failed to write to the part of out.bam", 1024),
            ("Genotyper part write failure", ["-r", REF, "-i", BAM, "--algo", "Genotyper", "out.vcf.gz"],
             "Error: Genotyper: Failed to close output file the part of out.vcf.gz", 300),
            ("Vuzizavazi haplotype BAM part write failure",
             ["-r", REF, "-i", BAM, "--algo", "Vuzizavazi", "--bam_output", "hap.bam", "v.vcf.gz"],
             "Error: Failed to write to the part of hap.bam", 1024),
            # Pardune's scratch file of small variants, merged at its end.
            ("Pardune part write failure", ["-r", REF, "-i", BAM, "--algo", "Pardune", "--tumor_sample", "SAMPLE",
                                            "pd.vcf.gz"],
             "Error: Pardune: Failed to close output file the part of pd.vcf.gz", 300),
        ]
        for name, args, message, *file_limit in cases:
            for earlier in (True, False):
                for use_temp_dir in (False, True):
                    label = "%s, %s, %s" % (name, "earlier outputs" if earlier else "no earlier output",
                                            "--temp_dir" if use_temp_dir else "no temp dir")
                    with self.subTest(label):
                        d, tmpdir = self.fresh(label.replace(" ", "_").replace(",", ""), earlier)
                        if earlier:
                            # A user's files named like scratch files runs
                            # once made for themselves beside their outputs.
                            for f in ("dz.data.vcf.gz_0", "dz.mat.vcf.gz_0", "dz.data.vcf.gz_tmp_0_0",
                                      "dz.data.vcf_tmp_0.gz", "pd.vcf.gz_pre.vcf.gz", "pd.vcf.gz_sv.data.data.vcf.gz",
                                      "pd.vcf.gz_sv.data.data.vcf.gz_0", "alt.bam_0", "alt.bam.sort.aa_0",
                                      "out.vcf.gz_0", "out.bam_0"):
                                u.write_file(os.path.join(d, f), "a user's notes\n")
                        before = snapshot(d)
                        extra = ["--temp_dir", tmpdir] if use_temp_dir else []
                        rc, err = run(["-t", "4"] + extra + args, cwd=d, file_limit=file_limit[0] if file_limit else None)
                        self.assertNotEqual(rc, 0, err)
                        self.assertIn(message, err)
                        if file_limit:
                            self.assertIn(message + (" in %s/job" % tmpdir if use_temp_dir else ""), err)
                            self.assertIn("File too large", err)
                            self.assertNotIn(".part_", err)
                            self.assertNotIn(".tmp", err)
                            self.assertNotIn("_pre", err)
                        self.assertEqual(snapshot(d), before)
                        self.assertEqual(os.listdir(tmpdir), [])
                        if not earlier:
                            # ReadWriter leaves no index of a broken BAM either.
                            self.assertFalse(os.path.exists(os.path.join(d, "out.bam.bai")))

    def test_side_outputs_survive_an_algo_failure(self):
        """Tables an algo writes beside its main output stay as they were
        when the algo fails at its end."""
        known = os.path.join(self.tmp, "known.vcf.gz")
        if not os.path.exists(known):
            u.run_tool(u.BCFTOOLS, "view", "-O", "z", "-o", known, TRUTH, check=True)
            u.run_tool(u.BCFTOOLS, "index", "-t", known, check=True)
        cases = [
            # (name, arguments, earlier files, text in stderr)
            ("VarCal without training data",
             ["-r", REF, "--algo", "VarCal", "--vcf", known, "--var_type", "BOTH", "--resource", known,
              "--resource_param", "truth,known=false,training=true,truth=true,prior=15", "--annotation", "QD",
              "--tranches_file", "o.tranches", "--plot_file", "o.plot", "o.vcf.gz"],
             ("o.vcf.gz", "o.vcf.gz.tbi", "o.tranches", "o.plot"), "There is no training data for annotation QD"),
            ("LocusCollector whose histogram cannot open",
             ["-r", REF, "-i", BAM, "--algo", "LocusCollector", "--fun", "score_info", "--rna", "--read_span_hist",
              "/nonexistent/h.txt", "s.gz"], ("s.gz", "s.gz.tbi"), "cannot open file /nonexistent/h.txt"),
            ("VariantPhaser whose extension table cannot open",
             ["-r", REF, "-i", BAM, "--algo", "VariantPhaser", "-v", known, "--out_bed", "p.bed", "--out_ext",
              "/nonexistent/x", "p.vcf.gz"], ("p.vcf.gz", "p.vcf.gz.tbi", "p.bed"),
             "Failed to open output file /nonexistent/x"),
        ]
        for name, args, earlier, message in cases:
            with self.subTest(name):
                d, tmpdir = self.fresh(name.replace(" ", "_"), False)
                for f in earlier:
                    u.write_file(os.path.join(d, f), "earlier " + f)
                before = snapshot(d)
                rc, err = run(["-t", "4", "--temp_dir", tmpdir] + args, cwd=d)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertEqual(snapshot(d), before)
                self.assertEqual(os.listdir(tmpdir), [])

    def test_an_index_gets_the_mode_of_its_data_file(self):
        for mode in (0o600, 0o640):
            for algo, name, index in (("ReadWriter", "o.bam", "o.bam.bai"), ("ReadWriter", "o.cram", "o.cram.crai"),
                                      ("Genotyper", "o.vcf.gz", "o.vcf.gz.tbi")):
                with self.subTest(mode=oct(mode), output=name):
                    d, _ = self.fresh("mode_%o_%s" % (mode, name), False)
                    u.write_file(os.path.join(d, name), "earlier")
                    os.chmod(os.path.join(d, name), mode)
                    old = os.umask(0o022)
                    try:
                        rc, err = run(["-t", "2", "-r", REF, "-i", BAM, "--algo", algo, name], cwd=d)
                    finally:
                        os.umask(old)
                    self.assertEqual(rc, 0, err)
                    for n in (name, index):
                        self.assertEqual(oct(os.stat(os.path.join(d, n)).st_mode & 0o777), oct(mode), n)

    def test_names_up_to_the_limit_are_written(self):
        # The staged and scratch names stay within the file system's limit.
        cases = [
            # (length, algo, ending, the index beside it)
            (244, "ReadWriter", ".bam", ".bam.bai"),
            (250, "ReadWriter", ".bam", ".bam.bai"),
            (250, "Genotyper", ".vcf.gz", ".vcf.gz.tbi"),
            (255, "AlignmentStat", ".txt", None),
        ]
        for length, algo, ending, index in cases:
            with self.subTest(length=length, algo=algo):
                d, tmpdir = self.fresh("long_%d_%s" % (length, algo), False)
                name = "n" * (length - len(ending)) + ending
                for extra in ([], ["--temp_dir", tmpdir]):
                    rc, err = run(["-t", "2", "-r", REF, "-i", BAM] + extra + ["--algo", algo, name], cwd=d)
                    self.assertEqual(rc, 0, err)
                    want = [name] + ([name[:-len(ending)] + index] if index else [])
                    self.assertEqual(sorted(os.listdir(d)), sorted(want))
                if index == ".bam.bai":
                    u.run_tool(u.SAMTOOLS, "idxstats", os.path.join(d, name), check=True)

    @u.need(u.SAMTOOLS and u.TABIX, "samtools and tabix")
    def test_success_replaces_the_file_and_drops_a_stale_index(self):
        d, _ = self.fresh("replace")
        # Every spelling samtools and tabix look for: appended, or in the
        # extension's place.
        for stale in ("out.vcf.gz.csi", "out.vcf.csi", "out.vcf.tbi", "out.bam.csi", "out.csi", "c.csi", "c.crai"):
            u.write_file(os.path.join(d, stale), "an index of an older file")
        os.symlink("out.vcf.gz", os.path.join(d, "link.vcf.gz"))
        rc, err = run(["-t", "4", "-r", REF, "-i", BAM, "--interval", "chr1", "--algo", "ReadWriter", "out.bam",
                       "--algo", "ReadWriter", "c.cram", "--algo", "Genotyper", "link.vcf.gz"], cwd=d)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(d)),
                         ["c.cram", "c.cram.bai", "c.cram.crai", "link.vcf.gz", "out.bam", "out.bam.bai", "out.vcf.gz",
                          "out.vcf.gz.tbi"])
        for tool in ([u.SAMTOOLS, "idxstats", os.path.join(d, "out.bam")],
                     [u.SAMTOOLS, "idxstats", os.path.join(d, "c.cram")],
                     [u.TABIX, "-l", os.path.join(d, "out.vcf.gz")]):
            p = u.run_tool(*tool)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stderr, b"", tool)
        self.assertTrue(os.path.islink(os.path.join(d, "link.vcf.gz")))
        out = os.path.join(d, "out.vcf.gz")
        records = u.vcf_records(out)
        self.assertTrue(records)
        self.assertTrue(all(r.startswith("chr1\t") for r in records))
        self.assertEqual(u.vcf_records(out, "-r", "chr1"), records)
        bam = os.path.join(d, "out.bam")
        self.assertEqual(u.samtools_count(bam), u.samtools_count(bam, regions=["chr1"]))
        self.assertEqual(u.samtools_count(bam, regions=["chr2"]), 0)


    @u.need(u.SAMTOOLS, "samtools")
    def test_runs_on_one_output_at_once_both_succeed(self):
        # Each run's parts are its own: neither removes the other's, and the
        # output is whole (the last commit wins).
        reads = u.samtools_count(BAM)
        for out, indexes in (("o.bam", ["o.bam.bai"]), ("o.cram", ["o.cram.bai", "o.cram.crai"])):
            with self.subTest(out):
                d, _ = self.fresh("together_" + out, False)
                users = ["%s_%d" % (out, n) for n in range(3)]
                for name in users:
                    u.write_file(os.path.join(d, name), "a user's notes")
                before = snapshot(d)
                args = [u.DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--algo", "ReadWriter", out]
                runs = [subprocess.Popen(args, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         env=u.clean_env()) for _ in range(2)]
                for p in runs:
                    err = p.communicate(timeout=300)[1].decode(errors="replace")
                    self.assertEqual(p.returncode, 0, err)
                self.assertEqual(sorted(os.listdir(d)), sorted(users + [out] + indexes))
                self.assertEqual({n: snapshot(d)[n] for n in users}, before)
                path = os.path.join(d, out)
                u.samtools("quickcheck", path)
                self.assertEqual(u.samtools_count(path, ["-T", REF]), reads)
                self.assertEqual(u.samtools_count(path, ["-T", REF], ["chr1"]),
                                 u.samtools_count(BAM, regions=["chr1"]))


class SignalTest(u.ScratchTestCase):
    """Catchable terminating signals end a run with 128 + the signal, partial
    outputs and temporary parts removed and earlier outputs untouched; a
    signal ignored from the start stays ignored."""
    scratch_prefix = "e2e_outsafe_sig_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.good = os.path.join(cls.tmp, "good")
        os.makedirs(cls.good)
        rc, err = run(["-t", "4", "-r", REF, "-i", BAM, "--interval", "chr3", "--algo", "ReadWriter", "out.bam",
                       "--algo", "Genotyper", "out.vcf.gz"], cwd=cls.good)
        assert rc == 0, err

    def interrupted_run(self, d, tmpdir, signals, ignore=None):
        """Starts a slowed run writing into d (with ignore set to be ignored
        in it), waits until its outputs are staged and shard parts exist,
        sends each of signals a second apart: (returncode, stderr, whether
        the run was still going before the last signal)."""
        # The trace algo sleeps up to a second in each shard of 1000 bases:
        # about five seconds for the whole genome on two threads.
        args = [u.TESTALGOS_OR_BUILT, "-t", "2", "--traverse_param", "1000/100", "-r", REF, "-i", BAM,
                "--algo", "StageTrace", "--delay_us", "1000000", "/dev/null",
                "--algo", "ReadWriter", "out.bam", "--algo", "Genotyper", "out.vcf.gz"]
        if tmpdir:
            args[1:1] = ["--temp_dir", tmpdir]
        earlier = set(os.listdir(d))
        # A shell without job control starts its background jobs with SIGINT
        # and SIGQUIT ignored, and nohup ignores SIGHUP: the run would keep
        # them ignored. Each signal sent starts at its default action here.
        def dispositions():
            for sig in signals:
                signal.signal(sig, signal.SIG_DFL)
            if ignore:
                signal.signal(ignore, signal.SIG_IGN)

        p = subprocess.Popen(args, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=u.clean_env(),
                             preexec_fn=dispositions)
        err_chunks = []
        reader = threading.Thread(target=lambda: err_chunks.append(p.stderr.read()))
        reader.start()
        staged = {".tmp%d_out.bam" % p.pid, ".tmp%d_out.vcf.gz" % p.pid}
        deadline = time.time() + 60
        while time.time() < deadline and p.poll() is None:
            names = set(os.listdir(d))
            # Shard parts: "out.bam_N" and "out.vcf.gz.part_XXXXXX" beside the
            # outputs, or "out.bam_N_XXXXXX" and "out.vcf.gz_N_XXXXXX" in the
            # run's folder below the temporary directory.
            parts = names - earlier - staged
            if tmpdir:
                parts |= {n for _, _, fs in os.walk(tmpdir) for n in fs}
            if staged <= names and any(n.startswith("out.bam_") for n in parts) \
                    and any(n.startswith("out.vcf.gz") for n in parts):
                break
            time.sleep(0.05)
        self.assertIsNone(p.poll(), "the run ended before it was signalled")
        for i, sig in enumerate(signals):
            if i > 0:
                time.sleep(1)
            going = p.poll() is None
            p.send_signal(sig)
        rc = p.wait(timeout=60)
        reader.join()
        p.stderr.close()
        return rc, err_chunks[0].decode(errors="replace"), going

    def test_signals_remove_partial_outputs(self):
        cases = [(sig, earlier, use_temp_dir) for sig in (signal.SIGINT, signal.SIGTERM)
                 for earlier in (True, False) for use_temp_dir in (False, True)]
        cases += [(sig, True, True) for sig in (signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                                                 signal.SIGPIPE, signal.SIGALRM, signal.SIGXCPU)]
        for sig, earlier, use_temp_dir in cases:
            label = "%s_%s_%s" % (sig.name, "earlier" if earlier else "new", "tmp" if use_temp_dir else "")
            with self.subTest(label):
                d = os.path.join(self.tmp, label)
                if earlier:
                    shutil.copytree(self.good, d)
                else:
                    os.makedirs(d)
                tmpdir = os.path.join(self.tmp, label + "_tmp") if use_temp_dir else None
                if tmpdir:
                    os.makedirs(tmpdir)
                before = snapshot(d)
                rc, err, _ = self.interrupted_run(d, tmpdir, [sig])
                self.assertEqual(rc, 128 + int(sig), err)
                self.assertIn("Stopped by signal %d" % int(sig), err)
                self.assertNotIn("Backtrace", err)
                self.assertEqual(snapshot(d), before)
                if tmpdir:
                    self.assertEqual(os.listdir(tmpdir), [])

    def test_a_stop_outwaits_a_commit_however_long_it_takes(self):
        # The commit stalls past the stop's own wait for the registry (as on
        # a stalled network file system) before its last rename: the stop
        # still undoes it, and says so.
        d = os.path.join(self.tmp, "long_commit")
        shutil.copytree(self.good, d)
        u.write_file(os.path.join(d, "a.txt"), "earlier a.txt")
        before = snapshot(d)
        env = {"QUORVANE_TEST_SIGNAL_IN_COMMIT": str(int(signal.SIGTERM)), "QUORVANE_TEST_STALL_IN_COMMIT": "6000"}
        rc, err = run(["-t", "2", "-r", REF, "-i", BAM, "--interval", "chr1:1-3000", "--algo", "AlignmentStat",
                       "a.txt", "--algo", "ReadWriter", "out.bam", "--algo", "Genotyper", "out.vcf.gz"], cwd=d,
                      env=env)
        self.assertEqual(rc, 128 + int(signal.SIGTERM), err)
        self.assertIn("Stopped by signal %d" % int(signal.SIGTERM), err)
        self.assertIn("during the writing of the outputs: every earlier file is put back", err)
        self.assertNotIn("removing partial outputs", err)
        self.assertEqual(snapshot(d), before)

    def test_signal_ignored_from_the_start_stays_ignored(self):
        d = os.path.join(self.tmp, "ignored")
        shutil.copytree(self.good, d)
        before = snapshot(d)
        rc, err, going = self.interrupted_run(d, None, [signal.SIGINT, signal.SIGTERM], ignore=signal.SIGINT)
        self.assertTrue(going, "the ignored SIGINT ended the run: " + err)
        self.assertEqual(rc, 128 + int(signal.SIGTERM), err)
        self.assertNotIn("Stopped by signal %d" % int(signal.SIGINT), err)
        self.assertEqual(snapshot(d), before)


class StreamOutputTest(u.ScratchTestCase):
    """Outputs that are not regular files are written in place, with no
    index beside them, and read back whole."""
    scratch_prefix = "e2e_outsafe_stream_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.plain = os.path.join(cls.tmp, "plain")
        os.makedirs(cls.plain)
        rc, err = run(["-t", "4", "-r", REF, "-i", BAM, "--algo", "ReadWriter", "out.bam",
                       "--algo", "Genotyper", "out.vcf"], cwd=cls.plain)
        assert rc == 0, err

    def expect_same(self, kind, data, name):
        """data, written to a file, holds what the regular output name holds."""
        got = os.path.join(self.tmp, "got_" + name)
        with open(got, "wb") as f:
            f.write(data)
        want = os.path.join(self.plain, name)
        if kind == "bam":
            u.run_tool(u.SAMTOOLS, "quickcheck", got, check=True)
            self.assertEqual(u.samtools("view", got), u.samtools("view", want))
        else:
            self.assertEqual(u.vcf_records(got), u.vcf_records(want))
            self.assertTrue(u.vcf_records(got))

    def test_fifo_and_standard_output(self):
        cases = [("bam", "ReadWriter", "out.bam"), ("vcf", "Genotyper", "out.vcf")]
        for kind, algo, name in cases:
            with self.subTest("fifo " + name):
                d = os.path.join(self.tmp, "fifo_" + kind)
                os.makedirs(d)
                fifo = os.path.join(d, name)
                os.mkfifo(fifo)
                chunks = []

                def drain():
                    with open(fifo, "rb") as f:
                        chunks.append(f.read())
                reader = threading.Thread(target=drain)
                reader.start()
                rc, err = run(["-t", "4", "-r", REF, "-i", BAM, "--algo", algo, fifo], cwd=d)
                if reader.is_alive():
                    # The run never opened the FIFO: release the reader.
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                reader.join(timeout=120)
                self.assertEqual(rc, 0, err)
                self.expect_same(kind, chunks[0], name)
                self.assertEqual(os.listdir(d), [name])
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
            with self.subTest("/dev/stdout " + name):
                d = os.path.join(self.tmp, "stdout_" + kind)
                os.makedirs(d)
                p = subprocess.run([u.DRIVER, "-t", "4", "-r", REF, "-i", BAM, "--algo", algo, "/dev/stdout"],
                                   cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=u.clean_env(),
                                   timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
                self.expect_same(kind, p.stdout, name)
                self.assertEqual(os.listdir(d), [])

    def test_closed_pipe_fails_the_run_cleanly(self):
        """A reader that went away is a write error: the run fails with
        status 1, names the broken pipe and leaves no file behind."""
        for algo, out in (("Genotyper", "-"), ("AlignmentStat", "-"), ("Genotyper", "/dev/stdout")):
            with self.subTest(algo + " " + out):
                d = os.path.join(self.tmp, "closed_%s_%s" % (algo, out.replace("/", "_")))
                os.makedirs(d)
                r, w = os.pipe()
                os.close(r)
                p = subprocess.run([u.DRIVER, "-t", "4", "-r", REF, "-i", BAM, "--algo", algo, out], cwd=d,
                                   stdout=w, stderr=subprocess.PIPE, env=u.clean_env(), timeout=300)
                os.close(w)
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, 1, err)
                self.assertIn("Broken pipe", err)
                self.assertEqual(os.listdir(d), [])


if __name__ == "__main__":
    unittest.main()

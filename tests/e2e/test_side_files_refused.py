"""Side files that are damaged or do not belong are refused, never read as
whole: a VCF whose text ends inside its last record (a valid BGZF stream) for
TNsnv --dbsnp, Trevasin2/Pardune2 --germline_vcf, Trevasin/Pardune --dbsnp
and SVSolver -v; ROdoriro's contamination table (NaN, above 1, header only,
another sample's, a VCF), its tumor segmentation table (a start, end or
fraction that is no whole number in range) and an orientation prior with a
damaged number;
SVSolver's reference of other contigs and a BNDHAP CIGAR that does not fit its
bases; a TNcnv tangent-normal value no log2 copy ratio can be. Each refusal
exits with an error naming the file, changes no input and leaves nothing
behind. CNVModelApply replaces a segment's ALT and GT, judged by bcftools."""
import unittest
import gzip
import os
import shutil
import subprocess

import e2e_util
from e2e_util import (BCFTOOLS, BGZIP, DRIVER, SAMTOOLS, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase,
                      assert_refused_cleanly, need)

import cnv_model_fixture as cnvfx
import tncnv_fixture
import test_mirrowen

SAMPLE_BAM = os.path.join(TESTDATA, "sample.bam")
RODORIRO_CALLS = os.path.join(TESTDATA, "rodoriro", "calls.vcf")
SVSOLVER_VCF = os.path.join(TESTDATA, "svsolver_breakends.vcf.gz")
VCF_HEAD = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=15000>\n"
            "##contig=<ID=chr3,length=13502>\n"
            '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">\n'
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")


def cut_vcf(path, text):
    """A bgzip stream (whole, with its end marker) and tabix index of text,
    which ends inside its last record."""
    assert not text.endswith("\n")
    return e2e_util.indexed_vcf(path, text)


@need(SAMTOOLS and BCFTOOLS and BGZIP and TABIX, "samtools, bcftools, bgzip and tabix")
class SideFilesRefused(ScratchTestCase):
    scratch_prefix = "side_files_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Everything a run reads sits in one folder with its outputs' place.
        d = cls.tmp
        e2e_util.copy_testdata(d, ("ref.fa", "ref.fa.fai", "gt_ref.fa", "gt_ref.fa.fai"))
        cls.ref, cls.gt_ref = os.path.join(d, "ref.fa"), os.path.join(d, "gt_ref.fa")
        header = subprocess.run([SAMTOOLS, "view", "-H", SAMPLE_BAM], stdout=subprocess.PIPE, text=True,
                                check=True).stdout
        body = subprocess.run([SAMTOOLS, "view", SAMPLE_BAM, "chr1:1-3000"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout
        cls.bams = {}
        for name in ("T", "N"):
            sam = os.path.join(d, name + ".sam")
            e2e_util.write_file(sam, header.replace("ID:rg1\tSM:SAMPLE", "ID:rg%s\tSM:%s" % (name, name))
                                + body.replace("RG:Z:rg1", "RG:Z:rg" + name))
            cls.bams[name] = e2e_util.sort_and_index(sam, os.path.join(d, name + ".bam"), quiet=True)
            os.remove(sam)
        seq = e2e_util.read_fasta(cls.ref)["chr1"]
        rows = ["chr1\t%d\t.\t%s\t%s\t.\t.\tAF=0.1" % (p, seq[p - 1], "A" if seq[p - 1] != "A" else "C")
                for p in (100, 700, 2000)]
        # The last record loses its newline and the end of its INFO; what is
        # left still parses as a record.
        cls.cut = cut_vcf(os.path.join(d, "cut.vcf"), VCF_HEAD + "\n".join(rows)[:-2])
        with gzip.open(SVSOLVER_VCF, "rt") as f:
            sv = f.read()
        cls.sv_cut = cut_vcf(os.path.join(d, "sv_cut.vcf"), sv[:sv.rstrip("\n").rfind("\t")])

    def test_vcf_cut_inside_its_last_record(self):
        out = self.path("out.vcf.gz")
        tn = ["-r", self.ref, "-i", self.bams["T"], "-i", self.bams["N"], "--interval", "chr1:1-3000", "--algo"]
        samples = ["--tumor_sample", "T", "--normal_sample", "N"]
        tumor = ["-r", self.ref, "-i", self.bams["T"], "--interval", "chr1:1-3000", "--algo"]
        cases = [
            (tn + ["TNsnv"] + samples + ["--dbsnp", self.cut, out], self.cut),
            (tn + ["Trevasin2"] + samples + ["--germline_vcf", self.cut, out], self.cut),
            (tn + ["Pardune2"] + samples + ["--germline_vcf", self.cut, out], self.cut),
            (tumor + ["Trevasin", "--tumor_sample", "T", "--dbsnp", self.cut, out], self.cut),
            (tumor + ["Pardune", "--tumor_sample", "T", "--dbsnp", self.cut, out], self.cut),
            (["-r", self.ref, "--algo", "SVSolver", "-v", self.sv_cut, out], self.sv_cut),
        ]
        for args, cut in cases:
            with self.subTest(args[args.index("--algo") + 1]):
                assert_refused_cleanly(self, args, self.tmp, ["Truncated vcf file " + cut])

    def test_vcf_numbers_that_are_no_numbers(self):
        """A header contig length or a population AF that is not a number is
        refused naming the file (and the record), never read as its
        leading digits."""
        seq = e2e_util.read_fasta(self.ref)["chr1"]

        def vcf(name, length="20000", af="0.1"):
            rows = ["chr1\t%d\t.\t%s\t%s\t.\t.\tAF=%s" % (p, seq[p - 1], "A" if seq[p - 1] != "A" else "C", af)
                    for p in (100, 700, 2000)]
            head = VCF_HEAD.replace("ID=chr1,length=20000", "ID=chr1,length=" + length)
            return e2e_util.indexed_vcf(self.path(name + ".vcf"), head + "\n".join(rows) + "\n")
        tumor = ["-r", self.ref, "-i", self.bams["T"], "--interval", "chr1:1-3000", "--algo"]
        cm = tumor + ["ContaminationModel", "--tumor_sample", "T", "-v"]
        cases = [
            ("length 20000x", cm + [vcf("len_x", length="20000x"), self.path("cm.txt")],
             ['Contig chr1 has the length "20000x" in the header of the vcf file %s, which is not a whole number'
              % self.path("len_x.vcf.gz")]),
            ("length 2^32", cm + [vcf("len_big", length="4294967296"), self.path("cm.txt")],
             ['Contig chr1 has the length "4294967296" in the header of the vcf file %s'
              % self.path("len_big.vcf.gz")]),
            ("AF 0.1x", cm + [vcf("af_x", af="0.1x"), self.path("cm.txt")],
             ["ContaminationModel: The record at chr1:100 of the vcf file %s has AF=0.1x, which is not a number"
              % self.path("af_x.vcf.gz")]),
            ("AF empty", cm + [vcf("af_empty", af=""), self.path("cm.txt")],
             ["ContaminationModel: The record at chr1:100 of the vcf file %s has AF=," % self.path("af_empty.vcf.gz")]),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                assert_refused_cleanly(self, args, self.tmp, words)
        # "." is a missing frequency (no site of use here), not a refused number.
        rc, err = e2e_util.run(DRIVER, cm + [vcf("af_dot", af="."), self.path("cm_dot.txt")])
        self.assertIn("no usable site for sample T", err)
        self.assertNotIn("has AF=", err)

    def test_vcf_with_crlf_line_ends(self):
        # Its last column would keep the carriage return (a GT of "0/1\r").
        seq = e2e_util.read_fasta(self.ref)["chr1"]
        rows = ["chr1\t%d\t.\t%s\t%s\t.\t.\tAF=0.1\tGT\t0/1" % (p, seq[p - 1], "A" if seq[p - 1] != "A" else "C")
                for p in (100, 700, 2000)]
        head = VCF_HEAD.replace("\tINFO\n", "\tINFO\tFORMAT\tT\n").replace(
            "#CHROM", '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n#CHROM')
        lf = e2e_util.indexed_vcf(self.path("lf.vcf"), head + "\n".join(rows) + "\n")
        crlf = e2e_util.indexed_vcf(self.path("crlf.vcf"), (head + "\n".join(rows) + "\n").replace("\n", "\r\n"))
        tn = ["-r", self.ref, "-i", self.bams["T"], "-i", self.bams["N"], "--interval", "chr1:1-3000", "--algo"]
        samples = ["--tumor_sample", "T", "--normal_sample", "N"]
        out = self.path("out.vcf.gz")
        cases = [
            tn + ["TNsnv"] + samples + ["--dbsnp", crlf, out],
            tn + ["Trevasin2"] + samples + ["--germline_vcf", crlf, out],
            ["-r", self.ref, "-i", self.bams["T"], "--algo", "ContaminationAssessment", "--pop_vcf", lf,
             "--genotype_vcf", crlf, self.path("contamination.txt")],
        ]
        for args in cases:
            with self.subTest(algo=args[args.index("--algo") + 1]):
                assert_refused_cleanly(self, args, self.tmp, ["VCF file %s has CRLF (Windows) line ends" % crlf])

    @unittest.skipUnless(os.access("/dev/full", os.W_OK), "/dev/full")
    def test_device_outputs_keep_their_side_files_away(self):
        """Files named after a device output go to TMPDIR (Pardune) or, when
        kept beside it (a caller's .stats), the output is refused; a prefix
        of file names (an output or an option) in a device folder is refused
        naming it, as is a file in a device folder that is no device; every
        error names the output as given and nothing is made under /dev."""
        tn = ["-r", self.ref, "-i", self.bams["T"], "-i", self.bams["N"], "--interval", "chr1:1-3000", "--algo"]
        tumor = ["-r", self.ref, "-i", self.bams["T"], "--interval", "chr1:1-3000", "--algo"]
        samples = ["--tumor_sample", "T", "--normal_sample", "N"]
        scratch = self.path("device_tmp")
        os.mkdir(scratch)
        before = set(os.listdir("/dev"))
        with open(RODORIRO_CALLS) as f:
            calls = e2e_util.indexed_vcf(self.path("device_calls.vcf"), f.read())
        shutil.copy(RODORIRO_CALLS + ".stats", calls + ".stats")
        bed = e2e_util.write_file(self.path("device_targets.bed"), "chr1\t1000\t1220\tT1\n")
        d = os.path.join(self.tmp, "device_tncnv")
        os.makedirs(d)
        cnv = tncnv_fixture.three_segment_inputs(d)
        tncnv = ["-r", cnv["ref"], "--interval", cnv["bed"], "--algo", "TNcnv", "--tumor_sample", "T",
                 "--normal_sample", "N", "--tan_normal", cnv["tn"], "--cnv", cnv["cnv"], "--tumor_het", cnv["het"]]
        env = {"TMPDIR": scratch}

        def prefix(algo, device):
            return ["%s: output prefix %s lies in a device folder" % (algo, device)]
        cases = [
            # (algo and its options, the output, words of the error)
            (tn + ["Pardune"] + samples, "/dev/full", ["/dev/full", "No space left on device"]),
            (tn + ["OrientationBias", "--tumor_sample", "T"], "/dev/full", ["/dev/full", "No space left on device"]),
            (tn + ["Trevasin2"] + samples, "/dev/full", ["Trevasin2: output /dev/full is a device", ".stats"]),
            (tn + ["ROdoriro", "-v", calls] + samples, "/dev/full",
             ["ROdoriro: output /dev/full is a device", ".stats", "--output_stats"]),
            (tn + ["SequenceArtifactMetricsAlgo"], "/dev/null", prefix("SequenceArtifactMetricsAlgo", "/dev/null")),
            (tn + ["CoverageMetrics"], "/dev/null", prefix("CoverageMetrics", "/dev/null") + ["_summary"]),
            (tn + ["CoverageMetrics"], "/dev/full", prefix("CoverageMetrics", "/dev/full")),
            (["-r", self.ref, "--algo", "CollectVCMetrics", "-v", calls, "--dbsnp", calls], "/dev/null",
             prefix("CollectVCMetrics", "/dev/null")),
            (tn + ["GeneEditEvaluator", "--treated_sample", "T", "--target_list", bed], "/dev/null",
             prefix("GeneEditEvaluator", "/dev/null")),
            (tncnv, "/dev/full", prefix("TNcnv", "/dev/full")),
            (tn + ["DIze"] + samples, "/dev/full", prefix("DIze", "/dev/full") + [".data.vcf.gz"]),
            (tn + ["DIze"] + samples, "/dev/stdout", prefix("DIze", "/dev/stdout")),
            (tn + ["OrientationBias", "--tumor_sample", "T", "--f1r2_stats", "/dev/null"], self.path("ob.tsv"),
             ["OrientationBias: --f1r2_stats /dev/null lies in a device folder"]),
            # Not a device: a name a device's was made from, or a typing slip.
            (tumor + ["Genotyper"], "/dev/null.vcf.gz",
             ["Output /dev/null.vcf.gz is in a device folder but is no device"]),
            # The folder however spelt.
            (tumor + ["Genotyper"], "//dev/null.vcf.gz",
             ["Output //dev/null.vcf.gz is in a device folder but is no device"]),
            (tumor + ["Genotyper"], "/./dev/null.vcf.gz",
             ["Output /./dev/null.vcf.gz is in a device folder but is no device"]),
            (tn + ["CoverageMetrics"], "/dev//null", prefix("CoverageMetrics", "/dev//null")),
        ]
        if test_mirrowen.OPENSSL:
            os.mkdir(self.path("device_model"))
            key_env, model = test_mirrowen.model_bundle(self.path("device_model"))
            env.update(key_env)
            mirrowen = tumor + ["Mirrowen", "--model", model]
            out = self.path("mirrowen.vcf.gz")
            cases += [
                (mirrowen + ["--output_segmented", "/dev/null"], out,
                 ["Mirrowen: --output_segmented /dev/null lies in a device folder", ".DP"]),
                (mirrowen + ["--output_normalized", "/dev/full"], out,
                 ["Mirrowen: --output_normalized /dev/full lies in a device folder", ".clean"]),
            ]
        for args, output, words in cases:
            algo = args[args.index("--algo") + 1]
            with self.subTest(algo=algo, output=output):
                err = assert_refused_cleanly(self, args + [output], self.tmp, words, env=env)
                # Past the echoed command line, no name made from a device's.
                said = "\n".join(l for l in err.splitlines() if not l.startswith("cmdline: "))
                for device in ("/dev/full", "/dev/null", "/dev/stdout"):
                    self.assertNotIn(device + "_", said)
                    self.assertNotIn(device + ".", said.replace("Output " + output + " ", ""))
                self.assertEqual(os.listdir(scratch), [])
        # Run from /dev, a bare name is a name in /dev.
        for args, output, words in [
            (tumor + ["Genotyper"], "null.vcf.gz", ["Output null.vcf.gz is in a device folder but is no device"]),
            (tn + ["CoverageMetrics"], "null", prefix("CoverageMetrics", "null")),
        ]:
            with self.subTest(cwd="/dev", output=output):
                rc, err = e2e_util.run(DRIVER, args + [output], cwd="/dev", env=env)
                self.assertEqual(rc, 1, err)
                for w in words:
                    self.assertIn(w, err)
        self.assertEqual(set(os.listdir("/dev")), before)
        # A folder below /dev only in spelling is an ordinary folder.
        out = "/dev/.." + self.path("spelt.vcf.gz")
        rc, err = e2e_util.run(DRIVER, tumor + ["Genotyper", out], env=env)
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(self.path("spelt.vcf.gz")))
        for name in ("spelt.vcf.gz", "spelt.vcf.gz.tbi"):
            os.remove(self.path(name))

    def test_svsolver_inputs_that_do_not_fit(self):
        out = self.path("solved.vcf.gz")
        with gzip.open(SVSOLVER_VCF, "rt") as f:
            lines = f.read().splitlines(True)
        def breakend_with_cigar(line):
            if line.startswith("#"):
                return False
            f = line.split("\t")
            alt = f[4].split(",")[0]
            haps = [v for v in f[7].split(";") if v.startswith("BNDHAP=")]
            return (alt.startswith(".") or alt.endswith(".")) and haps and "|" in haps[0].split(",")[0]
        at = next(i for i, l in enumerate(lines) if breakend_with_cigar(l))
        fields = lines[at].split("\t")
        info = fields[7].split(";")
        k = next(i for i, v in enumerate(info) if v.startswith("BNDHAP="))
        hap, cigar = info[k][len("BNDHAP="):].split(",")[0].split("|")
        # One base more in the CIGAR than the haplotype holds.
        first = cigar[:len(cigar) - len(cigar.lstrip("0123456789"))]
        info[k] = "BNDHAP=" + hap + "|" + str(int(first) + 1) + cigar[len(first):]
        fields[7] = ";".join(info)
        bad = e2e_util.indexed_vcf(self.path("bad_cigar.vcf"), "".join(lines[:at] + ["\t".join(fields)] +
                                                                     lines[at + 1:]))
        record = "%s:%s" % (fields[0], fields[1])
        cases = [
            (["-r", self.gt_ref, "--algo", "SVSolver", "-v", SVSOLVER_VCF, out],
             ["SVSolver: Contigs in vcf %s are not compatible with reference" % SVSOLVER_VCF]),
            (["-r", self.ref, "--algo", "SVSolver", "-v", bad, out],
             ["SVSolver: record at %s of %s: BNDHAP CIGAR " % (record, bad), "not the %d of its haplotype"
              % (len(hap) + len(fields[4].split(",")[0]) - 2)]),
        ]
        for args, messages in cases:
            with self.subTest(args[-3]):
                assert_refused_cleanly(self, args, self.tmp, messages)

    def test_untrusted_rodoriro_tables(self):
        with open(RODORIRO_CALLS) as f:
            calls = e2e_util.indexed_vcf(self.path("calls.vcf"), f.read())
        shutil.copy(RODORIRO_CALLS + ".stats", calls + ".stats")
        head = "sample\tcontamination\terror\n"
        tables = {
            "nan": head + "T\tnan\t0.01\n",
            "above_one": head + "T\t1.7\t0.01\n",
            "header_only": head,
            "other_sample": head + "OTHER\t0.02\t0.001\n",
            "prefix": head + "T\t0.02xyz\t0.001\n",
        }
        out = self.path("filtered.vcf.gz")
        run = ["-r", self.ref, "--algo", "ROdoriro", "-v", calls, "--tumor_sample", "T"]
        cases = []
        for name, text in tables.items():
            path = e2e_util.write_file(self.path(name + ".tsv"), text)
            cases.append((run + ["--contamination", path, out], ["contamination file " + path]))
        cases.append((run + ["--contamination", calls, out], ["contamination file %s is not a contamination table"
                                                                % calls]))
        # A tumor segmentation table's rows are read whole, each refusal
        # naming the file and the line.
        seg_head = "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n"
        segments = {
            "exponent_start": ("chr1\t1e3\t5000\t0.3\n", "has segment start 1e3 at line 3"),
            "negative_start": ("chr1\t-5\t5000\t0.3\n", "segment start -5 below 1 at line 3"),
            "nan_fraction": ("chr1\t1\t5000\tnan\n", "has minor allele fraction nan at line 3"),
            "prefix_fraction": ("chr1\t1\t5000\t0.3x\n", "has minor allele fraction 0.3x at line 3"),
            "wide_end": ("chr1\t1\t99999999999\t0.3\n", "has segment end 99999999999 at line 3"),
            "text_start": ("chr1\tfirst\t5000\t0.3\n", "has segment start first at line 3"),
        }
        for name, (row, why) in segments.items():
            path = e2e_util.write_file(self.path("seg_%s.tsv" % name), seg_head + row)
            cases.append((run + ["--tumor_segments", path, out],
                          ["segmentation table file %s" % path if "below" not in why else path, why]))
        priors = self.orientation_priors()
        cases.append((run + ["--orientation_priors", priors, out],
                      ["Invalid number in orientation bias prior table file %s: \"0.05q\"" % priors]))
        for args, messages in cases:
            with self.subTest(args[-2]):
                assert_refused_cleanly(self, args, self.tmp, messages)

    def orientation_priors(self):
        """A prior table of sample T whose one number has a stray character."""
        columns = ("context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
                   "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n")
        comp = {"A": "T", "C": "G", "G": "C", "T": "A"}
        rows = []
        for a in "ACGT":
            for b in "ACGT":
                for c in "ACGT":
                    ctx = a + b + c
                    rc = "".join(comp[x] for x in reversed(ctx))
                    rows.append("\t".join([ctx, rc] + ["0.01"] * 8 + ["0.9", "0.05", "0.05q" if ctx == "AGA"
                                                                        else "0.05", "0.0"] + ["10", "1"]) + "\n")
        return e2e_util.write_file(self.path("priors.tsv"), "#<METADATA>SAMPLE=T\n" + columns + "".join(rows))

    def test_tangent_normal_value_beyond_any_copy_ratio(self):
        d = os.path.join(self.tmp, "tncnv")
        os.makedirs(d)
        paths = tncnv_fixture.three_segment_inputs(d)
        with open(paths["tn"]) as f:
            lines = f.read().splitlines(True)
        fields = lines[10].rstrip("\n").split("\t")
        fields[-1] = "1e300"
        lines[10] = "\t".join(fields) + "\n"
        with open(paths["tn"], "w") as f:
            f.write("".join(lines))
        args = ["-r", paths["ref"], "--interval", paths["bed"], "--algo", "TNcnv", "--tumor_sample", "T",
                "--normal_sample", "N", "--tan_normal", paths["tn"], "--cnv", paths["cnv"], "--tumor_het",
                paths["het"], os.path.join(d, "out")]
        assert_refused_cleanly(self, args, d, ["TNcnv: the tangent-normal value 1e+300 of target chr1:",
                                               " in %s is no log2 copy ratio" % paths["tn"]])


@need(BCFTOOLS and BGZIP and TABIX, "bcftools, bgzip and tabix")
class CNVModelApplyReplacesAltAndGenotype(ScratchTestCase):
    scratch_prefix = "cnv_apply_alt_"

    def test_bcftools_reads_segments_that_had_alt_and_gt(self):
        ref = os.path.join(TESTDATA, "ref.fa")
        segs = cnvfx.segments(ref)
        text = cnvfx.vcf_text(ref, segs)
        head, body = text.split("#CHROM", 1)
        head += ('##ALT=<ID=CNV,Description="Copy number variant">\n'
                 '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n'
                 '##INFO=<ID=CN,Number=1,Type=Integer,Description="Copy number">\n'
                 '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        rows = body.splitlines(True)
        out_rows = [rows[0]]
        for r in rows[1:]:
            f = r.rstrip("\n").split("\t")
            f[4] = "<CNV>"
            f[7] += ";SVTYPE=CNV;CN=2"
            f[8] = "GT:" + f[8]
            f[9] = "./.:" + f[9]
            out_rows.append("\t".join(f) + "\n")
        called = e2e_util.indexed_vcf(self.path("called.vcf"), head + "#CHROM" + "".join(out_rows))
        plain = e2e_util.indexed_vcf(self.path("plain.vcf"), text)
        stencil_doc = cnvfx.write_json(self.path("stencil.json"), cnvfx.stencil_doc())
        hyper = cnvfx.write_json(self.path("hyper.json"), cnvfx.hyper_doc(trees="30", stop="5"))
        stencil, model = self.path("stencil.model"), self.path("cnv.model")
        for args in (["--algo", "CNVModelTrain", "--param", stencil_doc, stencil],
                     ["-r", ref, "--algo", "CNVModelTrain", "-v", plain, "-m", stencil, "-h", hyper, "--holdout",
                      "chr2", model]):
            rc, err = e2e_util.run(DRIVER, args)
            self.assertEqual(rc, 0, err)
        outs = {}
        for name, vcf in (("called", called), ("plain", plain)):
            outs[name] = self.path(name + ".scored.vcf.gz")
            rc, err = e2e_util.run(DRIVER, ["-r", ref, "--algo", "CNVModelApply", "-m", model, "-v", vcf,
                                            "--emit_conf", "0", outs[name]])
            self.assertEqual(rc, 0, err)
        fmt = "%CHROM\t%POS\t%ALT\t%INFO/SVTYPE\t%INFO/CN[\t%GT]\n"
        got = {}
        for name, path in outs.items():
            p = subprocess.run([BCFTOOLS, "query", "-f", fmt, path], capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertNotIn("[W::", p.stderr)
            self.assertNotIn("[E::", p.stderr)
            got[name] = [l.split("\t") for l in p.stdout.splitlines()]
        self.assertGreater(len(got["called"]), 50)
        self.assertEqual(len(got["called"]), len(got["plain"]))
        for had, fresh in zip(got["called"], got["plain"]):
            # The prediction is the segment's own: the ALT and GT it writes
            # replace the called ones, and SVTYPE and CN hold one value.
            self.assertEqual(had[:2], fresh[:2])
            self.assertEqual(had[3:], fresh[3:], had)
            self.assertEqual(had[2], fresh[2] if fresh[2] != "." else "<CNV>", had)
            self.assertNotIn(",", had[2] + had[3] + had[4])
            self.assertIn(had[5], ("0/0", "0/1", "1/1", "./."))


if __name__ == "__main__":
    unittest.main()

"""Damaged inputs are refused by every algo before it computes from them:
a BGZF file (BAM, VCF) whose end-of-file block is gone reads as complete to a
reader that only seeks to the regions it needs, so each reader checks the
block when it opens the file. bgzip judges the damaged fixtures."""
import gzip
import os
import random
import shutil
import subprocess
import unittest

import e2e_util as u

# WgsMetricsAlgo's words: its sensitivity's draws (a fixed cost that most
# of a default run on the sample spends) are cut to a hundred; what an
# index does to its reading is no part of them.
WGS = ["WgsMetricsAlgo", "--sample_size", "100"]

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")
EOF_BLOCK = 28


def drop_eof_block(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as o:
        o.write(data[:-EOF_BLOCK])


def assert_refused(test, cases):
    """Each (name, reads, algo words, output, message) run, over the whole
    genome and over a region past the cut, exits 1 with the message and
    leaves its output folder empty."""
    for name, reads, algo, output, message in cases:
        for interval in ([], ["--interval", "chr3"]):
            with test.subTest(name, interval=interval):
                out_dir = os.path.join(test.tmp, "out_" + name.replace(" ", "_") + str(len(interval)))
                os.makedirs(out_dir)
                p = subprocess.run([u.DRIVER, "-t", "4", "-r", "ref.fa"] + reads + interval + ["--algo"] + algo +
                                   [os.path.join(out_dir, output)], cwd=test.tmp, capture_output=True,
                                   env=u.clean_env(), timeout=300)
                err = p.stderr.decode(errors="replace")
                test.assertEqual(p.returncode, 1, err)
                test.assertIn(message, err)
                test.assertEqual(os.listdir(out_dir), [])


@u.need(u.BGZIP and u.BCFTOOLS, "bgzip and bcftools")
class CutBgzfInputTest(u.ScratchTestCase):
    scratch_prefix = "e2e_damaged_bgzf_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        u.copy_testdata(d)
        known = os.path.join(d, "known.vcf.gz")
        u.run_tool(u.BCFTOOLS, "view", "-O", "z", "-o", known, TRUTH, check=True)
        u.run_tool(u.BCFTOOLS, "index", "-t", known, check=True)
        # The same files without their end-of-file block, with the whole
        # file's index: every record is there, the marker of a complete file
        # is not.
        drop_eof_block(BAM, os.path.join(d, "cut.bam"))
        shutil.copy(BAM + ".bai", os.path.join(d, "cut.bam.bai"))
        drop_eof_block(known, os.path.join(d, "cut.vcf.gz"))
        shutil.copy(known + ".tbi", os.path.join(d, "cut.vcf.gz.tbi"))

    def test_oracle_sees_the_cut(self):
        for name in ("cut.bam", "cut.vcf.gz"):
            with self.subTest(name):
                p = subprocess.run([u.BGZIP, "-t", name], cwd=self.tmp, capture_output=True)
                self.assertIn(b"EOF", p.stderr + p.stdout)

    def test_every_reader_refuses_a_file_without_its_end_block(self):
        bam_msg = "Failed to read cut.bam: missing end-of-file block (truncated file)"
        vcf_msg = "Failed to read vcf file cut.vcf.gz: missing end-of-file block (truncated file)"
        cut_bam = ["-i", "cut.bam"]
        good_bam = ["-i", "sample.bam"]
        cases = [
            # (name, reads, algo and its options before the output, output, message)
            ("Vuzizavazi", cut_bam, ["Vuzizavazi"], "o.vcf.gz", bam_msg),
            ("Genotyper", cut_bam, ["Genotyper"], "o.vcf.gz", bam_msg),
            ("QualCal", cut_bam, ["QualCal", "-k", "known.vcf.gz"], "o.table", bam_msg),
            ("LocusCollector", cut_bam, ["LocusCollector", "--fun", "score_info"], "o.gz", bam_msg),
            ("CoverageMetrics", cut_bam, ["CoverageMetrics"], "o.cov", bam_msg),
            ("VariantPhaser", cut_bam, ["VariantPhaser", "-v", "known.vcf.gz"], "o.vcf.gz", bam_msg),
            ("ReadWriter", cut_bam, ["ReadWriter"], "o.bam", bam_msg),
            ("AlignmentStat", cut_bam, ["AlignmentStat"], "o.txt", bam_msg),
            ("dbSNP of Genotyper", good_bam, ["Genotyper", "-d", "cut.vcf.gz"], "o.vcf.gz", vcf_msg),
            ("given alleles", good_bam, ["Genotyper", "--given", "cut.vcf.gz"], "o.vcf.gz", vcf_msg),
            ("known sites of QualCal", good_bam, ["QualCal", "-k", "cut.vcf.gz"], "o.table", vcf_msg),
            ("phased VCF", good_bam, ["VariantPhaser", "-v", "cut.vcf.gz"], "o.vcf.gz", vcf_msg),
        ]
        assert_refused(self, cases)


def make_stale_index(data, index):
    """Dates index an hour before data: an index made before the data was
    last written (here: the index of the file's header-only version)."""
    now = os.stat(data).st_mtime
    os.utime(index, (now - 3600, now - 3600))


def make_newer_index(data, index):
    """Dates index an hour after data, as a later or copied index is."""
    now = os.stat(data).st_mtime
    os.utime(index, (now + 3600, now + 3600))


def stale_vcf(path, text):
    """path (.vcf.gz): text bgzipped beside the older tabix index of its
    header-only version."""
    plain = path[:-len(".gz")]
    u.indexed_vcf(plain, "".join(l for l in text.splitlines(True) if l.startswith("#")))
    u.write_file(plain, text)
    subprocess.run([u.BGZIP, "-f", plain], check=True)
    make_stale_index(path, path + ".tbi")


def gvcf_text():
    """A one-sample gVCF over chr1:1-100 of the bundled reference: a block
    and a SNP."""
    seq = u.read_fasta(REF)["chr1"]
    alt = "A" if seq[99] != "A" else "C"
    return "\n".join([
        "##fileformat=VCFv4.2",
        "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">",
        "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)",
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">",
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
        "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">",
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">",
        "##contig=<ID=chr1,length=20000>", "##contig=<ID=chr2,length=15000>", "##contig=<ID=chr3,length=13502>",
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1",
        "chr1\t1\t.\t%s\t<NON_REF>\t.\t.\tEND=99\tGT:GQ:PL\t0/0:40:0,40,400" % seq[0],
        "chr1\t100\t.\t%s\t%s,<NON_REF>\t50\t.\t.\tGT:GQ:PL\t0/1:50:50,0,60,90,90,90" % (seq[99], alt)]) + "\n"


def scored_calls(folder):
    """cal.vcf.gz, 1,500 SNVs of two annotations, one in ten far from the
    rest, and train.vcf.gz, the others: VarCal finds its good and bad
    training data in them."""
    rng = random.Random(11)
    head = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
            "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Quality by depth\">\n"
            "##INFO=<ID=C,Number=1,Type=Float,Description=\"Another annotation\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    lines = ["chr1\t%d\t.\tA\tG\t50\tPASS\tQD=%.2f;C=%.2f\n"
             % (100 + 10 * i, rng.gauss(5 if i % 10 == 0 else 20, 3), rng.gauss(9 if i % 10 == 0 else 5, 1))
             for i in range(1500)]
    u.indexed_vcf(os.path.join(folder, "cal.vcf"), head + "".join(lines))
    u.indexed_vcf(os.path.join(folder, "train.vcf"), head + "".join(l for i, l in enumerate(lines) if i % 10))


@u.need(u.SAMTOOLS and u.BCFTOOLS and u.TABIX and u.BGZIP, "samtools, bcftools, tabix and bgzip")
class StaleIndexTest(u.ScratchTestCase):
    """A data file beside the index of its header-only version: the index
    answers every query with nothing, so a run reading it warns, naming both
    files, as samtools and tabix do; it is not refused (a copy may have made
    the index first)."""
    scratch_prefix = "e2e_stale_index_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        u.copy_testdata(d)
        path = lambda name: os.path.join(d, name)
        for name in ("stale.vcf.gz", "fresh.vcf.gz"):
            u.run_tool(u.BCFTOOLS, "view", "-h", "-O", "z", "-o", path(name), TRUTH, check=True)
            u.run_tool(u.TABIX, "-f", path(name), check=True)
            u.run_tool(u.BCFTOOLS, "view", "-O", "z", "-o", path(name), TRUTH, check=True)
        u.run_tool(u.TABIX, "-f", path("fresh.vcf.gz"), check=True)
        make_stale_index(path("stale.vcf.gz"), path("stale.vcf.gz.tbi"))
        u.write_file(path("stale.vcf.gz.stats"), "statistic\tvalue\ncallable\t1000\n")
        u.run_tool(u.SAMTOOLS, "view", "-H", "-b", "-o", path("stale.bam"), BAM, check=True)
        u.run_tool(u.SAMTOOLS, "index", path("stale.bam"), check=True)
        shutil.copy(BAM, path("stale.bam"))
        make_stale_index(path("stale.bam"), path("stale.bam.bai"))
        u.run_tool(u.SAMTOOLS, "view", "-H", "-C", "-T", path("ref.fa"), "-o", path("stale.cram"), BAM, check=True)
        u.run_tool(u.SAMTOOLS, "index", path("stale.cram"), check=True)
        u.run_tool(u.SAMTOOLS, "view", "-C", "-T", path("ref.fa"), "-o", path("stale.cram"), BAM, check=True)
        make_stale_index(path("stale.cram"), path("stale.cram.crai"))
        u.run_tool(u.SAMTOOLS, "view", "-C", "-T", path("ref.fa"), "-o", path("fresh.cram"), BAM, check=True)
        u.run_tool(u.SAMTOOLS, "index", path("fresh.cram"), check=True)
        # The same header-only indexes made (or copied) after the data: no
        # date tells, only what the index knows of the data.
        u.run_tool(u.BCFTOOLS, "view", "-h", "-O", "z", "-o", path("newer.vcf.gz"), TRUTH, check=True)
        u.run_tool(u.TABIX, "-f", path("newer.vcf.gz"), check=True)
        u.run_tool(u.BCFTOOLS, "view", "-O", "z", "-o", path("newer.vcf.gz"), TRUTH, check=True)
        make_newer_index(path("newer.vcf.gz"), path("newer.vcf.gz.tbi"))
        u.run_tool(u.SAMTOOLS, "view", "-H", "-b", "-o", path("newer.bam"), BAM, check=True)
        u.run_tool(u.SAMTOOLS, "index", path("newer.bam"), check=True)
        shutil.copy(BAM, path("newer.bam"))
        make_newer_index(path("newer.bam"), path("newer.bam.bai"))
        u.run_tool(u.SAMTOOLS, "view", "-H", "-C", "-T", path("ref.fa"), "-o", path("newer.cram"), BAM, check=True)
        u.run_tool(u.SAMTOOLS, "index", path("newer.cram"), check=True)
        u.run_tool(u.SAMTOOLS, "view", "-C", "-T", path("ref.fa"), "-o", path("newer.cram"), BAM, check=True)
        make_newer_index(path("newer.cram"), path("newer.cram.crai"))
        # The gVCF of the joint genotyper.
        stale_vcf(path("stale.g.vcf.gz"), gvcf_text())
        # A tumour/normal call set and a model trained on it.
        import tn_model_fixture as tn  # numpy: loaded only here
        tn_dir = path("tn")
        os.makedirs(tn_dir)
        tn_paths, _ = tn.make(tn_dir, REF, per_contig=(("chr1", 400), ("chr2", 200)))
        with gzip.open(tn_paths["calls"], "rt") as f:
            stale_vcf(path("stale_tn.vcf.gz"), f.read())
        stencil = path("tn/stencil.model")
        for args in (["--algo", "TNModelTrain", "--param", tn.write_json(path("tn/stencil.json"), tn.stencil_doc()),
                      stencil],
                     ["-r", REF, "--algo", "TNModelTrain", "-v", tn_paths["calls"], "-t", tn_paths["truth"], "-m",
                      stencil, "-h", tn.write_json(path("tn/hyper.json"), tn.hyper_doc(trees="20", stop="5")),
                      path("tn.model")]):
            p = subprocess.run([u.DRIVER] + args, capture_output=True, env=u.clean_env(), timeout=300)
            assert p.returncode == 0, p.stderr.decode(errors="replace")
        # Calls VarCal scores, and the recalibration ApplyVarCal applies.
        scored_calls(d)
        p = subprocess.run([u.DRIVER, "-r", REF, "--algo"] + cls.VARCAL + ["--tranches_file", path("recal.tranches"),
                                                                 path("recal.vcf.gz")],
                           cwd=d, capture_output=True, env=u.clean_env(), timeout=300)
        assert p.returncode == 0, p.stderr.decode(errors="replace")

    VARCAL = ["VarCal", "--vcf", "cal.vcf.gz", "--var_type", "SNP", "--annotation", "QD", "--annotation",
              "C", "--resource", "train.vcf.gz", "--resource_param", "train,training=true,truth=true"]

    def test_oracles_see_the_stale_index(self):
        for tool, name in ((u.TABIX, "stale.vcf.gz"), (u.SAMTOOLS, "stale.bam")):
            with self.subTest(name):
                args = [tool, name, "chr1"] if tool == u.TABIX else [tool, "view", "-c", name, "chr1"]
                p = subprocess.run(args, cwd=self.tmp, capture_output=True, text=True)
                self.assertIn("The index file is older than the data file", p.stderr)

    def test_every_reader_warns_naming_the_index_and_the_data(self):
        stale = "Warning: the index file {0}.tbi is older than the data file {0}".format
        vcf_warn = stale("stale.vcf.gz")
        bam_warn = "Warning: the index file stale.bam.bai is older than the data file stale.bam"
        cram_warn = "Warning: the index file stale.cram.crai is older than the data file stale.cram"
        newer = ("Warning: the index file {0} does not describe the data file {1}: the data holds records the "
                 "index does not know").format
        stale_bam = ["-i", "stale.bam"]
        good_bam = ["-i", "sample.bam"]
        rows = [
            # (name, reads, algo and its options before the output, output, warning)
            ("given alleles", good_bam, ["Genotyper", "--given", "stale.vcf.gz"], "o.vcf.gz", vcf_warn),
            ("phased VCF", good_bam, ["VariantPhaser", "-v", "stale.vcf.gz"], "o.vcf.gz", vcf_warn),
            ("VCF metrics", [], ["CollectVCMetrics", "-v", "stale.vcf.gz", "--dbsnp", "fresh.vcf.gz"], "o", vcf_warn),
            ("evaluated VCF", [], ["VariantEvaluator", "--eval", "stale.vcf.gz", "--comp", "fresh.vcf.gz"], "o",
             vcf_warn),
            ("known sites", good_bam, ["QualCal", "-k", "stale.vcf.gz"], "o.table", vcf_warn),
            ("filtered calls", [], ["ROdoriro", "-v", "stale.vcf.gz", "--tumor_sample", "SAMPLE"], "o.vcf.gz",
             vcf_warn),
            ("Vuzizavazi", stale_bam, ["Vuzizavazi"], "o.vcf.gz", bam_warn),
            ("Kestrane", stale_bam, ["Kestrane"], "o.vcf.gz", bam_warn),
            ("Genotyper", stale_bam, ["Genotyper"], "o.vcf.gz", bam_warn),
            ("WgsMetricsAlgo", stale_bam, WGS, "o.txt", bam_warn),
            ("QualCal", stale_bam, ["QualCal", "-k", "fresh.vcf.gz"], "o.table", bam_warn),
            ("CRAM", ["-i", "stale.cram"], WGS, "o.txt", cram_warn),
            ("joint genotyping", [], ["Convelder", "-v", "stale.g.vcf.gz"], "o.vcf.gz", stale("stale.g.vcf.gz")),
            ("model scores", [], ["TNModelApply", "-m", "tn.model", "-v", "stale_tn.vcf.gz"], "o.vcf.gz",
             stale("stale_tn.vcf.gz")),
            ("known sites of VarCal", [], self.VARCAL + ["--resource", "stale.vcf.gz", "--resource_param",
                                                         "dbsnp,known=true,training=false,truth=false",
                                                         "--tranches_file", "stale_row.tranches"], "o.vcf.gz",
             vcf_warn),
            ("recalibrated calls", [], ["ApplyVarCal", "--vcf", "stale.vcf.gz", "--recal", "recal.vcf.gz",
                                        "--tranches_file", "recal.tranches", "--var_type", "SNP", "--sensitivity",
                                        "99"], "o.vcf.gz", vcf_warn),
            ("newer header-only VCF index", good_bam, ["VariantPhaser", "-v", "newer.vcf.gz"], "o.vcf.gz",
             newer("newer.vcf.gz.tbi", "newer.vcf.gz")),
            ("newer header-only BAM index", ["-i", "newer.bam"], ["Vuzizavazi"], "o.vcf.gz",
             newer("newer.bam.bai", "newer.bam")),
            ("newer header-only CRAM index", ["-i", "newer.cram"], ["Vuzizavazi"], "o.vcf.gz",
             newer("newer.cram.crai", "newer.cram")),
            ("fresh indexes", good_bam, ["Genotyper", "--given", "fresh.vcf.gz"], "o.vcf.gz", None),
            ("fresh CRAM index", ["-i", "fresh.cram"], WGS, "o.txt", None),
        ]
        for name, reads, algo, output, warning in rows:
            with self.subTest(name):
                out_dir = os.path.join(self.tmp, "stale_" + name.replace(" ", "_"))
                os.makedirs(out_dir)
                p = subprocess.run([u.DRIVER, "-t", "3", "-r", "ref.fa"] + reads + ["--algo"] + algo +
                                   [os.path.join(out_dir, output)], cwd=self.tmp, capture_output=True,
                                   env=u.clean_env(), timeout=300)
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, 0, err)
                if warning:
                    # Once, however many threads open the index.
                    self.assertEqual(err.count(warning), 1, err)
                else:
                    self.assertNotIn("is older than the data file", err)
                    self.assertNotIn("does not describe the data file", err)


@u.need(u.SAMTOOLS and u.BCFTOOLS and u.TABIX, "samtools, bcftools and tabix")
class IndexOfAnotherFileTest(u.ScratchTestCase):
    """An index beside a file it was not made from (another file's, copied;
    the file's own before it was rewritten) points where the file holds no
    record, or names contigs its header does not: a run reading it is
    refused, naming both files and saying to index the file again, rather
    than reading nothing or failing on a "damaged header"."""
    scratch_prefix = "e2e_index_of_another_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        u.copy_testdata(d)
        path = lambda name: os.path.join(d, name)
        with open(TRUTH) as f:
            lines = f.read().splitlines(True)
        head = [l for l in lines if l.startswith("#")]
        body = [l for l in lines if not l.startswith("#")]
        u.indexed_vcf(path("a.vcf"), "".join(head + body))
        # Every other record: another file of the same contigs.
        u.indexed_vcf(path("b.vcf"), "".join(head + body[::2]))
        shutil.copy(path("a.vcf.gz.tbi"), path("b.vcf.gz.tbi"))
        # Rewritten with more header lines, beside its old index.
        u.indexed_vcf(path("k.vcf"), "".join(head + body))
        u.write_file(path("k.vcf"), "".join(head[:1] + ["##note=%d\n" % i for i in range(300)] + head[1:] + body))
        subprocess.run([u.BGZIP, "-f", path("k.vcf")], check=True)
        # Contigs of other names, with the index of a file of the same shape.
        renamed = [l.replace("chr", "contig") for l in head + body]
        u.indexed_vcf(path("n.vcf"), "".join(head + body))
        u.write_file(path("n.vcf"), "".join(renamed))
        subprocess.run([u.BGZIP, "-f", path("n.vcf")], check=True)
        # A BAM beside the index of another: the sample with a longer header.
        header = subprocess.run([u.SAMTOOLS, "view", "-H", BAM], capture_output=True, text=True,
                                check=True).stdout
        reads = subprocess.run([u.SAMTOOLS, "view", BAM], capture_output=True, text=True, check=True).stdout
        sam = u.write_file(path("other.sam"), header + "".join("@CO\tnote %d\n" % i for i in range(300)) + reads)
        u.run_tool(u.SAMTOOLS, "view", "-b", "-o", path("other.bam"), sam, check=True)
        shutil.copy(path("sample.bam.bai"), path("other.bam.bai"))

    def test_a_run_reading_it_is_refused(self):
        refused = ("The index file {0}{1} does not describe the data file {0}: ").format
        good_bam = ["-i", "sample.bam"]
        rows = [
            # (name, reads, algo and its options before the output, output, message or None)
            ("another file's VCF index", good_bam, ["Genotyper", "--given", "b.vcf.gz"], "o.vcf.gz",
             refused("b.vcf.gz", ".tbi")),
            ("a rewritten VCF's old index", good_bam, ["Genotyper", "--given", "k.vcf.gz"], "o.vcf.gz",
             refused("k.vcf.gz", ".tbi")),
            ("an index of other contigs", good_bam, ["VariantPhaser", "-v", "n.vcf.gz"], "o.vcf.gz",
             refused("n.vcf.gz", ".tbi")),
            ("another file's BAM index", ["-i", "other.bam"], WGS, "o.txt",
             "Failed to read other.bam: the index other.bam.bai does not describe the file: "),
            ("the file's own indexes", good_bam, ["Genotyper", "--given", "a.vcf.gz"], "o.vcf.gz", None),
        ]
        for name, reads, algo, output, message in rows:
            with self.subTest(name):
                out_dir = os.path.join(self.tmp, "out_" + name.replace(" ", "_").replace("'", ""))
                os.makedirs(out_dir)
                p = subprocess.run([u.DRIVER, "-r", "ref.fa"] + reads + ["--algo"] + algo +
                                   [os.path.join(out_dir, output)], cwd=self.tmp, capture_output=True,
                                   env=u.clean_env(), timeout=300)
                err = p.stderr.decode(errors="replace")
                if message is None:
                    self.assertEqual(p.returncode, 0, err)
                    self.assertNotIn("does not describe", err)
                    continue
                self.assertNotEqual(p.returncode, 0, err)
                self.assertIn(message, err)
                self.assertIn("index the file again", err)
                self.assertNotIn("corrupted or invalid header", err)
                self.assertEqual(os.listdir(out_dir), [])


@u.need(u.SAMTOOLS, "samtools")
class CramIndexOfAnotherFileTest(u.ScratchTestCase):
    """A .crai beside a CRAM it was not made from points where no container of
    the contig it names starts, or names contigs the header lacks: a run
    reading it is refused, naming both files and saying to index the file
    again, rather than reading no reads. samtools makes the files and their
    indexes."""
    scratch_prefix = "e2e_cram_index_of_another_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        u.copy_testdata(d, ("ref.fa", "ref.fa.fai"))
        path = lambda name: os.path.join(d, name)

        def cram(name, source, *opts):
            # Small containers, so every contig starts a few.
            u.run_tool(u.SAMTOOLS, "view", "--no-PG", "-C", "-T", path("ref.fa"), "--output-fmt-option",
                       "seqs_per_slice=2000", *opts, "-o", path(name), source, check=True)
            u.run_tool(u.SAMTOOLS, "index", path(name), check=True)

        cram("a.cram", BAM)
        # Half the reads under the same header: another file's index.
        cram("b.cram", BAM, "-s", "7.5")
        # The same reads under a longer header.
        header = subprocess.run([u.SAMTOOLS, "view", "--no-PG", "-H", BAM], capture_output=True, text=True,
                                check=True).stdout
        reads = subprocess.run([u.SAMTOOLS, "view", BAM], capture_output=True, text=True, check=True).stdout
        cram("c.cram", u.write_file(path("c.sam"), header + "".join("@CO\tnote %d\n" % i for i in range(300)) +
                                    reads))
        # chr1 alone in the header, its reads where a's are.
        only = "".join(l for l in header.splitlines(True) if not l.startswith("@SQ\tSN:chr2") and
                       not l.startswith("@SQ\tSN:chr3"))
        chr1 = "".join(l for l in reads.splitlines(True) if l.split("\t")[2] == "chr1" and
                       l.split("\t")[6] in ("=", "chr1"))
        cram("d.cram", u.write_file(path("d.sam"), only + chr1))
        for name in ("b", "c", "d"):
            shutil.copy(path("a.cram.crai"), path(name + ".cram.crai"))
        # The file's own index, made before the file was rewritten.
        cram("e.cram", BAM, "-s", "7.5")
        shutil.copy(path("e.cram.crai"), path("e.old.crai"))
        cram("e.cram", BAM)
        shutil.copy(path("e.old.crai"), path("e.cram.crai"))
        old = os.stat(path("e.cram")).st_mtime - 100
        os.utime(path("e.cram.crai"), (old, old))

    def test_samtools_sees_the_wrong_index(self):
        # Some contig's reads through the index are not the ones a scan finds.
        def agrees(cram):
            scan = subprocess.run([u.SAMTOOLS, "view", "-T", "ref.fa", cram], cwd=self.tmp, capture_output=True,
                                  text=True, check=True).stdout.splitlines()
            for contig in ("chr1", "chr2", "chr3"):
                q = subprocess.run([u.SAMTOOLS, "view", "-T", "ref.fa", cram, contig], cwd=self.tmp,
                                   capture_output=True, text=True)
                if q.returncode != 0 or q.stdout.splitlines() != [l for l in scan if l.split("\t")[2] == contig]:
                    return False
            return True
        for name, right in (("a", True), ("b", False), ("c", False), ("e", False)):
            with self.subTest(name):
                self.assertEqual(agrees(name + ".cram"), right)

    def test_a_run_reading_it_is_refused(self):
        refused = "The index file {0}.crai does not describe the data file {0}: {1}".format
        where = "it points to byte %d for contig %s, where no container of that contig starts"
        with gzip.open(os.path.join(self.tmp, "a.cram.crai"), "rt") as f:
            rows = [line.split("\t") for line in f]
        first = lambda ref: min(int(r[3]) for r in rows if r[0] == ref)
        rows = [
            # (name, input, message or None)
            ("another file's index, same header", "b.cram", refused("b.cram", "it points to byte ")),
            ("another file's index, longer header", "c.cram", refused("c.cram", where % (first("0"), "chr1"))),
            ("an index of more contigs", "d.cram",
             refused("d.cram", "it names contig number 2, but the file's header has 1 contig")),
            ("the file's old index", "e.cram", refused("e.cram", "it points to byte ")),
            ("the file's own index", "a.cram", None),
        ]
        for name, cram, message in rows:
            for interval in ([], ["--interval", "chr1"]):
                with self.subTest(name, interval=interval):
                    out_dir = os.path.join(self.tmp, "out_" + cram + str(len(interval)))
                    os.makedirs(out_dir)
                    p = subprocess.run([u.DRIVER, "-r", "ref.fa", "-i", cram] + interval +
                                       ["--algo", "ReadWriter", os.path.join(out_dir, "o.bam")], cwd=self.tmp,
                                       capture_output=True, env=u.clean_env(), timeout=300)
                    err = p.stderr.decode(errors="replace")
                    if message is None:
                        self.assertEqual(p.returncode, 0, err)
                        self.assertNotIn("does not describe", err)
                        n = subprocess.run([u.SAMTOOLS, "view", "-c", os.path.join(out_dir, "o.bam")],
                                           capture_output=True, text=True, check=True).stdout
                        self.assertEqual(int(n), 5972 if interval else 5972 + 4500 + 4052 + 80)
                        continue
                    self.assertEqual(p.returncode, 1, err)
                    self.assertIn(message, err)
                    self.assertIn("index the file again", err)
                    self.assertNotIn("CRC32", err)
                    self.assertEqual(os.listdir(out_dir), [])


@u.need(u.SAMTOOLS, "samtools")
class CutCramInputTest(u.ScratchTestCase):
    """A CRAM cut exactly at a container boundary decodes cleanly up to the
    cut, and samtools indexes what is left: only the missing end-of-file
    container tells that chr2 and chr3 are gone."""
    scratch_prefix = "e2e_damaged_cram_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        u.copy_testdata(d, ("ref.fa", "ref.fa.fai"))
        # Small containers, so there are boundaries inside every contig.
        u.run_tool(u.SAMTOOLS, "view", "-C", "-T", os.path.join(d, "ref.fa"), "--output-fmt-option", "seqs_per_slice=2000",
                   "-o", os.path.join(d, "whole.cram"), BAM, check=True)
        u.run_tool(u.SAMTOOLS, "index", os.path.join(d, "whole.cram"), check=True)
        with gzip.open(os.path.join(d, "whole.cram.crai"), "rt") as f:
            rows = [line.split("\t") for line in f]
        chr2_start = min(int(r[3]) for r in rows if r[0] == "1")
        with open(os.path.join(d, "whole.cram"), "rb") as f:
            data = f.read(chr2_start)
        with open(os.path.join(d, "cut.cram"), "wb") as o:
            o.write(data)
        u.run_tool(u.SAMTOOLS, "index", os.path.join(d, "cut.cram"), check=True)

    def test_oracle_sees_the_cut(self):
        for name, rc in (("whole.cram", 0), ("cut.cram", 16)):
            with self.subTest(name):
                p = subprocess.run([u.SAMTOOLS, "quickcheck", name], cwd=self.tmp, capture_output=True)
                self.assertEqual(p.returncode, rc, p.stderr)

    def test_a_whole_cram_reads(self):
        p = subprocess.run([u.DRIVER, "-r", "ref.fa", "-i", "whole.cram", "--interval", "chr3", "--algo",
                            "ReadWriter", "o.bam"], cwd=self.tmp, capture_output=True, env=u.clean_env(), timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        n = subprocess.run([u.SAMTOOLS, "view", "-c", "o.bam"], cwd=self.tmp, capture_output=True, check=True)
        self.assertEqual(int(n.stdout), 4052)

    def test_every_reader_refuses_a_file_without_its_end_container(self):
        msg = "Failed to read cut.cram: missing end-of-file container (truncated file)"
        cut = ["-i", "cut.cram"]
        assert_refused(self, [
            ("Vuzizavazi", cut, ["Vuzizavazi"], "o.vcf.gz", msg),
            ("QualCal", cut, ["QualCal"], "o.table", msg),
            ("LocusCollector", cut, ["LocusCollector", "--fun", "score_info"], "o.gz", msg),
            ("CoverageMetrics", cut, ["CoverageMetrics"], "o.cov", msg),
            ("ReadWriter", cut, ["ReadWriter"], "o.bam", msg),
            ("Dedup", cut, ["Dedup", "--score_info", "never.gz"], "o.bam", msg),
        ])


if __name__ == "__main__":
    unittest.main()

"""Every limit the README names under "What it does not do" is shown by a
run: a table of the limit's words, the run and what the run must show. A
limit without a row fails the test, so a new one cannot go untried. Where a
limit states that something is absent (an algo no list names), the help
list is all that can show it, and its row says so."""
import os
import re
import shutil
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

sys.path.insert(0, os.path.join(e2e_util.REPO, "scripts"))
from guide_inputs import known_calls, link  # noqa: E402

try:
    import numpy  # noqa: F401  (the fixture makers draw with it)
    import pysam  # noqa: F401
    HAVE_PY = True
except ImportError:
    HAVE_PY = False

LONGREAD_TOOLS = all(shutil.which(t) for t in ("minimap2", "samtools", "pbsim", "bgzip", "tabix", "bedtools"))
SHORT_SV_TOOLS = all(shutil.which(t) for t in ("bwa", "art_illumina", "samtools", "bgzip", "tabix"))
SV_BWA = os.path.join(e2e_util.REPO, "scripts", "sv-bwa-mem.sh")


def limits():
    """The README's "What it does not do" bullets, blanks joined."""
    with open(os.path.join(e2e_util.REPO, "README.md")) as f:
        text = f.read()
    section = text.split("\n## What it does not do\n", 1)[1].split("\n## ", 1)[0]
    return [re.sub(r"\s+", " ", b).strip() for b in re.split(r"\n- ", "\n" + section.strip()) if b.strip()]


def records(path):
    p = subprocess.run([BCFTOOLS, "view", "-H", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert p.returncode == 0, p.stderr
    return [l.split("\t") for l in p.stdout.splitlines()]


def svtypes(path):
    """The SVTYPEs of path's structural-variant records (the small variants
    a caller also writes carry none)."""
    found = (re.search(r"(?:^|;)SVTYPE=([^;]+)", r[7]) for r in records(path))
    return sorted({m.group(1) for m in found if m})


@need(DRIVER and BCFTOOLS, "the driver and bcftools")
@need(HAVE_PY, "numpy and pysam")
class ReadmeLimits(ScratchTestCase):
    scratch_prefix = "readme_limits_"

    # limit (words of its README bullet) -> the method that runs it
    TABLE = [
        ("No trained model ships with it", "no_model_ships"),
        ("Pardune writes short-read structural variants as breakend (`BND`) pairs and insertions",
         "pardune_types"),
        ("TNcnv needs heterozygous SNPs in the normal", "tncnv_needs_hets"),
        ("ROdoriro and ContaminationAssessment run unsharded only", "unsharded_only"),
        ("ReadWriter writes BAM and CRAM files, but not to standard output", "read_writer_no_stdout"),
        ("KestraneHP calls tandem-repeat lengths only", "kestrane_hp_packs"),
        ("Trevasin2 and Pardune2 cannot select the strand-artifact keys", "no_strand_artifact_keys"),
        ("LongReadSV writes DEL and INS records only", "longread_sv_types"),
        ("UMI error models from tag-sorted chunk files are trained as a library only", "no_umi_training_algo"),
        ("VariantPhaser phases diploid samples only", "phaser_diploid_only"),
        ("Hybrid calling ends with the three stages", "hybrid_three_stages"),
        ("The reference is read as plain FASTA with its `.fai`", "bgzipped_reference"),
        ("Reads are read from BAM or CRAM with a `.bai` or `.crai` index", "csi_only_bam"),
        ("SAM text is not read", "sam_text"),
    ]

    def test_every_limit_has_a_run(self):
        bullets = limits()
        self.assertGreater(len(bullets), 5)
        for bullet in bullets:
            with self.subTest(bullet=bullet[:60]):
                self.assertEqual(len([w for w, _ in self.TABLE if bullet.startswith(w)]), 1, bullet)
        for words, _ in self.TABLE:
            self.assertEqual(len([b for b in bullets if b.startswith(words)]), 1, words)

    def test_limits(self):
        for words, method in self.TABLE:
            with self.subTest(limit=words):
                getattr(self, method)(os.path.join(self.tmp, method), [b for b in limits() if b.startswith(words)][0])

    # ---- the runs

    def drive(self, d, args, rc=0):
        os.makedirs(d, exist_ok=True)
        got, err = e2e_util.run(DRIVER, args, cwd=d, timeout=900)
        if rc is None:  # refused, with any status but success
            self.assertNotEqual(got, 0, err[-3000:])
        else:
            self.assertEqual(got, rc, err[-3000:])
        return err

    def algo_list(self):
        rc, err = e2e_util.run(DRIVER, ["--help", "algo"])
        self.assertEqual(rc, 0, err)
        return re.findall(r"(?m)^  (\S+)$", err)

    def no_model_ships(self, d, bullet):
        # A model file's first line names its maker: no file of the tree is
        # one (a model without booster, made from its ID alone, shows it).
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "p0.json"), "w") as f:
            f.write('{"model_id": "sv0", "train_data": "", "valid_data": ""}\n')
        self.drive(d, ["-r", os.path.join(TESTDATA, "ref.fa"), "--algo", "LongReadSV", "--train_param", "p0.json",
                       "sv0.model"])
        first_line = re.compile(rb"^##Created on \S+ by Quorvane Inc ?\n")
        with open(os.path.join(d, "sv0.model"), "rb") as f:
            self.assertRegex(f.readline(), first_line)
        shipped = []
        for top, dirs, files in os.walk(e2e_util.REPO):
            # (build folders hold the tests' own models)
            dirs[:] = [x for x in dirs if x != ".git" and not x.startswith("build")]
            for name in files:
                path = os.path.join(top, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        if first_line.match(f.readline(200)):
                            shipped.append(path)
        self.assertEqual(shipped, [])
        self.assertIn("keeps every candidate", bullet)

    def pardune_types(self, d, bullet):
        if not SHORT_SV_TOOLS:
            self.skip_or_fail("bwa, art_illumina, samtools, bgzip and tabix")
        import sv_fixture
        fx = sv_fixture.shared(30)
        reads = ["-r", os.path.join(fx, "ref.fa"), "-i", os.path.join(fx, "tumor.bam"), "-i",
                 os.path.join(fx, "normal.bam")]
        got = {}
        for mode, extra in (("tn", []), ("syn", ["--syn_mode"])):
            job = os.path.join(d, "job_" + mode)
            os.makedirs(job, exist_ok=True)
            self.drive(d, ["-t", "4", "--temp_dir", job] + reads + ["--algo", "Pardune", "--tumor_sample", "TUMOR",
                                                                   "--normal_sample", "NORMAL", "--sv_map_cmd",
                                                                   SV_BWA] + extra + [mode + ".vcf.gz"])
            got[mode] = svtypes(os.path.join(d, mode + ".vcf.gz"))
        # Breakend pairs and insertions by default; typed records and no
        # insertion with --syn_mode: both kinds take two runs.
        self.assertEqual(got["tn"], ["BND", "INS"])
        self.assertEqual(got["syn"], ["DEL", "DUP", "INV"])
        self.assertIn("no insertions", bullet)

    def tncnv_needs_hets(self, d, bullet):
        import tncnv_fixture
        os.makedirs(d, exist_ok=True)
        tncnv_fixture.three_segment_inputs(d)
        with open(os.path.join(d, "no_het.het"), "w") as f:
            f.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
        base = ["-r", "ref.fa", "--interval", "targets.bed", "--algo", "TNcnv", "--tumor_sample", "T",
                "--normal_sample", "N", "--tan_normal", "T.tn.tsv", "--cnv", "T.seg", "--tumor_het"]
        err = self.drive(d, base + ["no_het.het", "none"], rc=1)
        self.assertIn("TNcnv: the tumor has no heterozygous site to segment", err)
        self.assertFalse([f for f in os.listdir(d) if f.startswith("none")])
        # With the sites it segments.
        self.drive(d, base + ["T_tumor.het", "some"])

    def unsharded_only(self, d, bullet):
        os.makedirs(d, exist_ok=True)
        link(d, os.path.join(TESTDATA, "ref.fa"))
        link(d, os.path.join(TESTDATA, "sample.bam"), "in.bam")
        known_calls(d, "pop.vcf.gz")
        with open(os.path.join(TESTDATA, "rodoriro", "calls.vcf")) as f:
            e2e_util.indexed_vcf(os.path.join(d, "calls.vcf"), f.read())
        shutil.copy(os.path.join(TESTDATA, "rodoriro", "calls.vcf.stats"), os.path.join(d, "calls.vcf.gz.stats"))
        runs = [("ROdoriro", ["-r", "ref.fa", "--shard", "chr1", "--algo", "ROdoriro", "-v", "calls.vcf.gz",
                              "--tumor_sample", "T", "--normal_sample", "N", "out.vcf.gz"]),
                ("ContaminationAssessment", ["-r", "ref.fa", "-i", "in.bam", "--shard", "chr1", "--algo",
                                             "ContaminationAssessment", "--pop_vcf", "pop.vcf.gz", "--genotype_vcf",
                                             "pop.vcf.gz", "out.txt"])]
        for algo, args in runs:
            rc, err = e2e_util.run(DRIVER, args, cwd=d)
            self.assertNotEqual(rc, 0, err)
            self.assertIn("Algo %s does not support sharded traversal mode" % algo, err)
        self.assertFalse([f for f in os.listdir(d) if f.startswith("out")])

    def read_writer_no_stdout(self, d, bullet):
        for extra in ([], ["--cram_write_options", "version=3.0"]):
            rc, err = e2e_util.run(DRIVER, ["-r", os.path.join(TESTDATA, "ref.fa"), "-i",
                                            os.path.join(TESTDATA, "sample.bam"), "--algo", "ReadWriter"] + extra +
                                   ["-"], with_stdout=False)
            self.assertNotEqual(rc, 0, err)
            self.assertIn('ReadWriter: Don\'t support using "-" as output file name', err)

    def kestrane_hp_packs(self, d, bullet):
        # The parameter mode packs another algo's model (Mirrowen's).
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "m.json"), "w") as f:
            f.write('{"algo_name": "Mirrowen", "model_ID": "M1"}\n')
        self.drive(d, ["--algo", "KestraneHP", "--model_param", "m.json", "m.model"])
        self.assertGreater(os.path.getsize(os.path.join(d, "m.model")), 0)
        self.assertIn("Mirrowen", bullet)

    def no_strand_artifact_keys(self, d, bullet):
        # No option names them: an annotation option is refused, and the
        # help lists none.
        for algo in ("Trevasin2", "Pardune2"):
            rc, err = e2e_util.run(DRIVER, ["--help", "algo", algo])
            self.assertEqual(rc, 0, err)
            self.assertNotIn("SA_POST_PROB", err)
            self.assertNotIn("--annotation", err)
            rc, err = e2e_util.run(DRIVER, ["-r", os.path.join(TESTDATA, "ref.fa"), "-i",
                                            os.path.join(TESTDATA, "sample.bam"), "--algo", algo, "--tumor_sample",
                                            "SAMPLE", "--annotation", "SA_POST_PROB", os.path.join(d, "x.vcf.gz")])
            self.assertNotEqual(rc, 0, err)
            self.assertIn("%s: unknown option" % algo, err)
            # And a run writes neither key: its header declares none.
            out = os.path.join(d, algo + ".vcf.gz")
            self.drive(d, ["-r", os.path.join(TESTDATA, "ref.fa"), "-i", os.path.join(TESTDATA, "sample.bam"),
                           "--interval", "chr1:1-4000", "--algo", algo, "--tumor_sample", "SAMPLE", out])
            p = subprocess.run([BCFTOOLS, "view", "-h", out], stdout=subprocess.PIPE, text=True, check=True)
            self.assertIn("##FORMAT=<ID=AF,", p.stdout)
            self.assertFalse(re.findall(r"ID=SA_(?:POST_PROB|MAP_AF)\b", p.stdout), algo)

    def longread_sv_types(self, d, bullet):
        if not LONGREAD_TOOLS:
            self.skip_or_fail("minimap2, samtools, pbsim, bgzip, tabix and bedtools")
        # Deep enough for both duplications, with reads only around the
        # events: every call this judges is there, at a fifth of the reads.
        fx = e2e_util.shared_fixture("longread_sv", os.path.join(TESTDATA, "make_longread_sv.py"),
                                     ["15", "--hard-only", "--near-events"])
        with open(os.path.join(fx, "truth.vcf")) as f:
            planted = {l.split("\t")[4] for l in f if not l.startswith("#")}
        self.assertTrue({"<DUP>", "<INV>"} <= planted, planted)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "p0.json"), "w") as f:
            f.write('{"model_id": "sv0", "train_data": "", "valid_data": ""}\n')
        ref = os.path.join(fx, "ref.fa")
        self.drive(d, ["-r", ref, "--algo", "LongReadSV", "--train_param", "p0.json", "sv0.model"])
        self.drive(d, ["-t", "4", "-r", ref, "-i", os.path.join(fx, "hifi.bam"), "--algo", "LongReadSV", "--model",
                       "sv0.model", "calls.vcf.gz"])
        # The fixture's duplications and inversions give no record of theirs:
        # a tandem duplication is written as an insertion of its size.
        calls = os.path.join(d, "calls.vcf.gz")
        self.assertEqual(svtypes(calls), ["DEL", "INS"])
        ins = []
        for r in records(calls):
            info = dict(kv.split("=", 1) for kv in r[7].split(";") if "=" in kv)
            if info["SVTYPE"] == "INS":
                ins.append((r[0], int(r[1]), abs(int(info["SVLEN"].split(",")[0]))))
        with open(os.path.join(fx, "truth.vcf")) as f:
            dups = [(c[0], int(c[1]), int(re.search(r"SVLEN=(\d+)", c[7]).group(1)))
                    for c in (l.split("\t") for l in f if not l.startswith("#")) if c[4] == "<DUP>"]
        self.assertTrue(dups)
        for contig, pos, length in dups:
            self.assertTrue([i for i in ins if i[0] == contig and abs(i[1] - pos) <= 50 and
                             abs(i[2] - length) <= length // 10], (contig, pos, length))
        self.assertEqual({r[6] for r in records(os.path.join(d, "calls.vcf.gz"))}, {"."})
        # Labelling takes sequence-resolved truth only.
        cand = os.path.join(d, "cand.txt")
        self.drive(d, ["-r", ref, "-i", os.path.join(fx, "hifi.bam"), "--algo", "LongReadSV", "--stage", "0",
                       "--signature", "s.sig", "o.vcf"])
        self.drive(d, ["-r", ref, "--algo", "LongReadSV", "--stage", "1", "--signature", "s.sig", "--candidate",
                       cand, "o.vcf"])
        rc, err = e2e_util.run(DRIVER, ["-r", ref, "--algo", "LongReadSV", "--stage", "99", "--candidate", cand,
                                        "--truth_bed", os.path.join(fx, "truth.bed"), "--truth_vcf",
                                        os.path.join(fx, "truth.vcf.gz"), os.path.join(d, "labels")], cwd=d)
        self.assertNotEqual(rc, 0, err)
        self.assertIn("has the symbolic ALT", err)
        self.assertIn("(`--stage 99`) takes sequence-resolved truth records only",
                      [b for b in limits() if b.startswith("No trained model ships")][0])

    def no_umi_training_algo(self, d, bullet):
        # A statement of absence: no run can show that an algo is missing,
        # so this is a check of the help list, not a run.
        algos = self.algo_list()
        self.assertIn("LocusCollector", algos)
        self.assertFalse([a for a in algos if "umi" in a.lower()], algos)

    def phaser_diploid_only(self, d, bullet):
        os.makedirs(d, exist_ok=True)
        link(d, os.path.join(TESTDATA, "ref.fa"))
        link(d, os.path.join(TESTDATA, "sample.bam"), "in.bam")
        known_calls(d, "known.vcf.gz")
        lines = subprocess.run([BCFTOOLS, "view", os.path.join(d, "known.vcf.gz")], stdout=subprocess.PIPE,
                               text=True, check=True).stdout.splitlines()
        # The same calls written triploid: none is phased.
        tri = [l if l.startswith("#") else "\t".join(l.split("\t")[:9] + ["0/1/1"]) for l in lines]
        e2e_util.indexed_vcf(os.path.join(d, "tri.vcf"), "\n".join(tri) + "\n")
        self.drive(d, ["-r", "ref.fa", "-i", "in.bam", "--algo", "VariantPhaser", "--vcf", "tri.vcf.gz",
                       "tri_phased.vcf.gz"])
        self.assertEqual({r[9] for r in records(os.path.join(d, "tri_phased.vcf.gz"))}, {"0/1/1"})
        # Diploid: an indel is phased only inside a block of SNPs.
        self.drive(d, ["-r", "ref.fa", "-i", "in.bam", "--algo", "VariantPhaser", "--vcf", "known.vcf.gz",
                       "phased.vcf.gz"])
        snp_blocks, indel_blocks = set(), set()
        for r in records(os.path.join(d, "phased.vcf.gz")):
            fmt = dict(zip(r[8].split(":"), r[9].split(":")))
            if "PS" in fmt:
                (snp_blocks if len(r[3]) == len(r[4]) == 1 else indel_blocks).add(fmt["PS"])
        self.assertTrue(snp_blocks)
        self.assertLessEqual(indel_blocks, snp_blocks)

    def hybrid_three_stages(self, d, bullet):
        # A statement of absence (no fourth stage): a check of the help
        # list, not a run.
        self.assertEqual([a for a in self.algo_list() if a.startswith("Hybrid")],
                         ["HybridStage1", "HybridStage2", "HybridStage3"])

    def refused(self, d, args, *says):
        """The run of args in d fails, and its message says each of says."""
        err = self.drive(d, ["-r", os.path.join(TESTDATA, "ref.fa")] + args, rc=None)
        for words in says:
            self.assertIn(words, err)

    def bgzipped_reference(self, d, bullet):
        os.makedirs(d, exist_ok=True)
        ref = os.path.join(d, "ref.fa.gz")
        with open(ref, "wb") as f:
            subprocess.run(["bgzip", "-c", os.path.join(TESTDATA, "ref.fa")], stdout=f, check=True)
        subprocess.run(["samtools", "faidx", ref], check=True)
        self.assertTrue(os.path.exists(ref + ".gzi"))
        err = self.drive(d, ["-r", ref, "-i", os.path.join(TESTDATA, "sample.bam"), "--algo", "AlignmentStat",
                             "a.txt"], rc=None)
        self.assertIn("ref.fa.gz is compressed", err)
        self.assertIn("samtools faidx", err)
        self.assertFalse(os.path.exists(os.path.join(d, "a.txt")))

    def csi_only_bam(self, d, bullet):
        os.makedirs(d, exist_ok=True)
        bam = os.path.join(d, "s.bam")
        shutil.copyfile(os.path.join(TESTDATA, "sample.bam"), bam)
        subprocess.run(["samtools", "index", "-c", bam], check=True)
        self.refused(d, ["-i", bam, "--algo", "AlignmentStat", "a.txt"], "s.bam.csi is a .csi index, which is not read",
                     "samtools index -b")
        self.assertIn("2^29", bullet)

    def sam_text(self, d, bullet):
        os.makedirs(d, exist_ok=True)
        sam = os.path.join(d, "s.sam")
        with open(sam, "w") as f:
            subprocess.run(["samtools", "view", "-h", os.path.join(TESTDATA, "sample.bam")], stdout=f, check=True)
        self.refused(d, ["-i", sam, "--algo", "AlignmentStat", "a.txt"], "it is SAM text, which is not read",
                     "samtools view -b")

    def skip_or_fail(self, what):
        if e2e_util.oracles_required():
            self.fail("%s missing (QV_REQUIRE_ORACLES is set)" % what)
        self.skipTest(what)


if __name__ == "__main__":
    unittest.main()

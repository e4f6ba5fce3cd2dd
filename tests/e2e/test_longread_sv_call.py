"""LongReadSV calling (stages 2 and -1) end to end on the HiFi
structural-variant fixture (testdata/make_longread_sv.py at its default 6x per
haplotype, the build the other long-read tests share) with a dummy model that
keeps every candidate: the SV VCF finds the planted deletions, insertions and
duplications (scored by longread_sv_score.py: recall, precision outside
inversions, genotype concordance, no call over an inversion),
insertion ALTs hold the planted sequence (edlib), bcftools reads the file
cleanly and its REF bases agree with the reference, tabix queries it; the VCF
and the haplotype BAM are the same for any thread count and shard size; the
side files, the debug outputs, dbgshard and the progress lines."""
import json
import os
import shutil
import subprocess
import sys
import unittest

import e2e_util
import longread_sv_score
from e2e_util import BCFTOOLS, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

try:
    import edlib
except ImportError:  # judged by need() below
    edlib = None

MAKER = os.path.join(TESTDATA, "make_longread_sv.py")
TOOLS = all(shutil.which(t) for t in ("minimap2", "samtools", "pbsim", "bgzip", "tabix", "openssl"))


records = e2e_util.vcf_data_lines
header_without_run_line = e2e_util.vcf_header_without_run_line


@need(DRIVER and TOOLS and BCFTOOLS and TABIX, "the driver, minimap2, samtools, pbsim, bgzip, tabix, openssl and "
                                               "bcftools")
@need(edlib is not None, "python3-edlib")
class LongReadSVCallTest(ScratchTestCase):
    scratch_prefix = "lrsv_call_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = e2e_util.shared_fixture("longread_sv", MAKER)
        cls.ref = os.path.join(fx, "ref.fa")
        cls.bam = os.path.join(fx, "hifi.bam")
        cls.truth = os.path.join(fx, "truth.vcf")
        key = os.path.join(cls.tmp, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, stderr=subprocess.DEVNULL)
        cls.env = {"QUORVANE_MODEL_KEY": key}
        cls.model = cls.dummy_model("m", {})
        sig, cls.cand = os.path.join(cls.tmp, "s.sig"), os.path.join(cls.tmp, "c.txt")
        for args in (["-i", cls.bam, "--algo", "LongReadSV", "--stage", "0", "--signature", sig],
                     ["--algo", "LongReadSV", "--stage", "1", "--signature", sig, "--candidate", cls.cand]):
            rc, err = e2e_util.run(DRIVER, ["-t", "4", "-r", cls.ref] + args + [os.path.join(cls.tmp, "o.vcf")])
            assert rc == 0, err
        cls.out = os.path.join(cls.tmp, "all.vcf.gz")
        cls.hap = os.path.join(cls.tmp, "all_hap.bam")
        cls.rc, cls.err = cls.call(["-t", "8"], ["--bam_output", cls.hap], cls.out, stage=-1)
        assert cls.rc == 0, cls.err

    @classmethod
    def dummy_model(cls, name, other):
        params = cls.file(name + ".json", json.dumps({"model_id": name, "train_data": "", "valid_data": "",
                                                      "hyper_param": {}, "other_options": other}))
        model = os.path.join(cls.tmp, name + ".model")
        rc, err = e2e_util.run(DRIVER, ["-r", cls.ref, "--algo", "LongReadSV", "--train_param", params, model],
                               env=cls.env)
        assert rc == 0, err
        return model

    @classmethod
    def call(cls, driver, algo, out, stage=2, model=None, env=None):
        args = ["-r", cls.ref, "-i", cls.bam] + driver + ["--algo", "LongReadSV", "--model", model or cls.model]
        if stage == 2:
            args += ["--stage", "2", "--candidate", cls.cand]
        e = dict(cls.env)
        e.update(env or {})
        return e2e_util.run(DRIVER, args + algo + [out], env=e, timeout=900)

    def test_planted_events_are_called(self):
        r = longread_sv_score.score_vcf(self.truth, self.out)
        recall, precision = r["overall"]
        self.assertGreaterEqual(recall, 0.9, r["missed"])
        for key, (found, total) in sorted(r["recall"].items()):
            with self.subTest(recall=key):
                self.assertGreaterEqual(found, 0.9 * total, r["missed"])
        # Deletions beyond 10 kb come from the long-deletion caller.
        long_dels = longread_sv_score.score_vcf(self.truth, self.out, lo=10000, hi=20000)
        self.assertEqual(long_dels["recall"], {("DEL", ">=10000"): [2, 2]}, long_dels["missed"])
        self.assertEqual(long_dels["overall"][1], 1.0, long_dels["false"])
        # Inverted reads give edge indels that only the model can drop; the
        # dummy model keeps them.
        self.assertGreaterEqual(r["outside_inversions"], 0.9, (precision, r["false"]))
        self.assertEqual(r["spanning"], [])
        concordant, matched = r["gt"]
        self.assertGreaterEqual(concordant, 0.9 * matched)
        # Insertion ALTs hold the planted sequence.
        planted = {}
        with open(self.truth) as f:
            for line in f:
                c = line.split("\t")
                if not line.startswith("#") and "SVTYPE=INS" in c[7]:
                    planted[(c[0], int(c[1]))] = c[4][1:]
        checked = 0
        for event, called in r["matched"]:
            if event[1] != "INS":
                continue
            seq = planted[(event[0], event[2])]
            ed = edlib.align(seq, called["alt"], mode="HW")["editDistance"]
            self.assertGreaterEqual(1 - ed / len(seq), 0.95, (event, called["alt"]))
            checked += 1
        self.assertGreater(checked, 0)

    def test_vcf_is_read_cleanly(self):
        p = e2e_util.run_tool(BCFTOOLS, "view", self.out)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        p = e2e_util.run_tool(BCFTOOLS, "norm", "--check-ref", "e", "-f", self.ref, "-Ov", "-o", os.devnull, self.out)
        self.assertEqual(p.returncode, 0, p.stderr)
        header = e2e_util.vcf_header_lines(self.out)
        for line in ('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">',
                     '##INFO=<ID=SVLEN,Number=A,Type=Integer,Description="Difference in length between REF and ALT '
                     'alleles">',
                     '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele Frequency">',
                     '##INFO=<ID=END,Number=1,Type=Integer,Description="End position on CHROM">'):
            self.assertIn(line, header)
        self.assertTrue(any(l.startswith("##FORMAT=<ID=PGT,") for l in header))
        self.assertTrue(header[-1].endswith("\tFORMAT\tHG002"), header[-1])
        # tabix finds each record in its own region.
        recs = records(self.out)
        self.assertGreater(len(recs), 5)
        for line in recs:
            c = line.split("\t")
            got = e2e_util.run_tool(TABIX, self.out, "%s:%s-%s" % (c[0], c[1], c[1]), check=True).stdout.decode()
            self.assertIn(line, got)
        # Each record holds its depths, genotype and SVTYPE.
        for line in recs:
            c = line.rstrip("\n").split("\t")
            self.assertEqual(c[5:7], ["60", "."])
            self.assertRegex(c[7], r"^SVTYPE=(INS|DEL|BND);SVLEN=[-0-9,]+;AF=[0-9.,]+;END=\d+$")
            self.assertIn(c[8], ("GT:AD", "GT:AD:PID:PGT"))

    def test_same_output_for_any_thread_count_and_shard_size(self):
        base = records(self.out)
        base_bam = e2e_util.sam_records(self.hap, quickcheck=True)
        self.assertGreater(len(base_bam), 0)
        for k, (driver, stage) in enumerate(((["-t", "1"], 2), (["-t", "8"], 2),
                                             (["-t", "3", "--traverse_param", "997"], -1))):
            with self.subTest(driver=driver, stage=stage):
                out, hap = self.path("t%d.vcf.gz" % k), self.path("t%d.bam" % k)
                rc, err = self.call(driver, ["--bam_output", hap], out, stage=stage)
                self.assertEqual(rc, 0, err)
                self.assertEqual(records(out), base)
                self.assertEqual(header_without_run_line(out), header_without_run_line(self.out))
                self.assertEqual(e2e_util.sam_records(hap), base_bam)

    def test_progress_and_side_files(self):
        out = self.path("s2.vcf.gz")
        rc, err = self.call(["-t", "2"], [], out)
        self.assertEqual(rc, 0, err)
        with open(self.cand) as f:
            cands = [l.rstrip("\n") for l in f]
        with open(self.cand + ".apply") as f:
            applied = [l.rstrip("\n") for l in f]
        with open(self.cand + ".call") as f:
            calls = [l.rstrip("\n") for l in f]
        # Stage 1's candidates, filtered: one contig, opposite strands, filter 0.
        kept = [l for l in cands if l.split("\t")[0] == l.split("\t")[3] and l.split("\t")[2] != l.split("\t")[5]
                and l.split("\t")[7] == "S" and l.split("\t")[15] == "0"]
        self.assertGreater(len(applied), 0)
        self.assertLessEqual(len(applied), len(kept))
        self.assertEqual([l + "\t0" for l in applied], calls)
        for line in ("Loading candidate ...  %d candidates" % len(cands), "Apply model ... ",
                     " %d candidates" % len(applied), "Cluster candidates ...", "Calling candidates ..."):
            self.assertIn(line, err.splitlines())
        self.assertRegex(err, r"Filtering candidates \.\.\.  %d candidates\n" % len(applied))
        self.assertRegex(err, r"\nTotal %d candidates, \d+ Clusters shards\n" % len(applied))
        self.assertEqual(records(out), records(self.out))

    def test_debug_outputs_and_dbgshard(self):
        # Debug runs name cluster and sub ids; dbgshard in a serial run calls
        # only the shards it names.
        out = self.path("d.vcf.gz")
        rc, err = self.call(["-t", "1"], ["--debug", "1"], out, env={"dbgshard": "3,5"})
        self.assertEqual(rc, 0, err)
        recs = records(out)
        self.assertGreater(len(recs), 0)
        for line in recs:
            cid = int(line.split(";CID=")[1].split(";")[0])
            self.assertIn(cid // 10000, (3, 5), line)
        self.assertIn("Candiates shard 3 contains ", err)
        # Parallel runs ignore it.
        rc, err = self.call(["-t", "4"], ["--debug", "1"], self.path("d4.vcf.gz"), env={"dbgshard": "3"})
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(records(self.path("d4.vcf.gz"))), len(records(self.out)))
        # The candidate caller (call_mode 1) writes its consensus FASTA at
        # debug above 2.
        model = self.dummy_model("m1", {"call_mode": "1"})
        out = self.path("case.vcf.gz")
        rc, err = self.call(["-t", "1"], ["--debug", "3"], out, model=model, env={"dbgshard": "0,1,2"})
        self.assertEqual(rc, 0, err[-3000:])
        with open(out + ".case") as f:
            case = f.read().splitlines()
        self.assertTrue(case and case[0].startswith(">chr"), case[:2])
        self.assertIn("callCandidateBasesByConsensus ", err)

    def test_no_surviving_candidate(self):
        cand = self.file("none.txt", "")
        out = self.path("none.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", self.bam, "--algo", "LongReadSV", "--stage", "2",
                                        "--candidate", cand, "--model", self.model, out], env=self.env)
        self.assertEqual(rc, 0, err)
        self.assertEqual(records(out), [])
        self.assertTrue(header_without_run_line(out)[-1].startswith("#CHROM"))
        with open(cand + ".call") as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    unittest.main()

"""Read-pair clustering of the structural-variant detection run (SVDetect
harness with --pairend_mode 1) on the seeded SV fixture with an insertion
longer than the insert size, so that reads next to it lose their mates: the
scorer's floors hold with clustering on and the insertion is called from
its mate-unmapped reads; the bytes are the same for any thread count and
without the pool; bcftools and tabix read the output; the third stage's
lines and timers are there; and the reads the classifier accepts are
exactly those an independent pysam reading of the BAMs and the mate file
selects."""
import collections
import gzip
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_util as u  # noqa: E402
import sv_fixture  # noqa: E402
import sv_score  # noqa: E402

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

TESTALGOS = u.TESTALGOS_OR_BUILT
TOOL = u.built("sv_core_dump")
BWA = shutil.which("bwa")
ART = shutil.which("art_illumina")
WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "sv-bwa-mem.sh")
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check_sv_vcf.py")
RECALL, PRECISION = 0.8, 0.9
INSERTION = 600
TIMERS = ("DCResolve", "BAMTrav", "BRNResolve", "INSResolve", "DCBNDTrav", "DCINSTrav", "BRNResolve2ndRnd",
          "INSResolve2ndRnd", "advance2nd", "fetch2nd", "RPProcess")


def pysam_pair_reads(bams, mate_path, tumor, min_mapq):
    """The reads that count as read-pair evidence, from the BAMs and the
    mate file's pair records: (name, pos, class, tumor, forward, mate
    contig, mate pos)."""
    records = collections.defaultdict(list)
    with gzip.open(mate_path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            r = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in r[7].split(";"))
            records[r[2]].append((r[0], int(r[1]) - 1, int(r[5]), info))
    out = set()
    for path in bams:
        with pysam.AlignmentFile(path) as bam:
            samples = {rg["ID"]: rg["SM"] for rg in bam.header.to_dict().get("RG", [])}
            for a in bam.fetch():
                if a.mapping_quality == 255 or a.mapping_quality < min_mapq:
                    continue
                if (not a.is_paired or a.is_unmapped or a.is_secondary or a.is_supplementary or a.is_duplicate or
                        a.is_qcfail):
                    continue
                tumor_read = int(samples.get(a.get_tag("RG")) == tumor)
                forward = int(not a.is_reverse)
                if a.mate_is_unmapped:
                    out.add((a.query_name, a.reference_start, 2, tumor_read, forward, "*", -1))
                    continue
                mine = [x for x in records.get(a.query_name, [])
                        if x[0] == a.reference_name and x[1] == a.reference_start]
                if len(mine) != 1:
                    continue
                _, _, mate_flag, info = mine[0]
                cls = 1 if bool(mate_flag & 16) == a.is_reverse else 0
                if int(info.get("AR", -1)) != cls or int(info.get("TN", -1)) != tumor_read:
                    continue
                if int(info.get("aprmapq", -1)) < 0 or "aprpos" not in info or "aprend" not in info:
                    continue
                if int(info["aprpos"]) != a.next_reference_start:
                    continue
                # One mate of each pair: the smaller contig name, else the smaller position.
                mate = info["aprrname"]
                if mate < a.reference_name or (mate == a.reference_name and
                                               a.reference_start >= a.next_reference_start):
                    continue
                out.add((a.query_name, a.reference_start, cls, tumor_read, forward, mate, a.next_reference_start))
    return out


@u.need(TESTALGOS and os.path.exists(TESTALGOS), "the driver_testalgos binary")
@u.need(BWA and ART and u.SAMTOOLS, "bwa, art_illumina and samtools")
class SvReadPairTest(u.ScratchTestCase):
    scratch_prefix = "e2e_sv_read_pairs_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = os.path.join(cls.tmp, "fx")
        # Depth 15: every floor, count and class below holds from depth 10
        # on with the same scores as at 30, at half the simulating and
        # aligning.
        sv_fixture.build(cls.fx, 15, threads=2, novel_length=INSERTION)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.truth = os.path.join(cls.fx, "truth.tsv")
        cls.pileups = []
        for sample in ("tumor", "normal"):
            prefix = os.path.join(cls.tmp, "cov_" + sample)
            sv_fixture.coverage_files(os.path.join(cls.fx, sample + ".bam"), prefix, sv_fixture.LENGTHS)
            cls.pileups.append(prefix)
        cls.out, cls.err = cls.detect("t8", ["-t", "8"])

    @classmethod
    def detect(cls, tag, driver, extra=(), mode=("--pairend_mode", "1")):
        out_dir = os.path.join(cls.tmp, tag)
        job = os.path.join(cls.tmp, "job_" + tag)
        os.makedirs(out_dir, exist_ok=True)
        os.makedirs(job, exist_ok=True)
        out = os.path.join(out_dir, "sv.vcf.gz")
        algo = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--realign_cmd", WRAPPER,
                "--pileups", ",".join(cls.pileups)] + list(mode) + list(extra)
        rc, err = u.run(TESTALGOS, list(driver) + ["--temp_dir", job, "-r", cls.ref, "-i",
                                                   os.path.join(cls.fx, "tumor.bam"), "-i",
                                                   os.path.join(cls.fx, "normal.bam"), "--algo", "SVDetect"] +
                        algo + [out])
        assert rc == 0, (rc, err)
        return out, err

    def test_scorer_floors_with_clustering(self):
        s = sv_score.score(self.out, self.truth, "tn")
        self.assertGreaterEqual(s["recall"], RECALL, s)
        self.assertGreaterEqual(s["precision"], PRECISION, s)
        for t in ("INS", "INV", "DUP", "TRA"):
            self.assertEqual(s["types"][t]["recall"], 1.0, (t, s))
        # The insertion's score counts its mate-unmapped reads.
        ins = [c for c in sv_score.read_calls(self.out) if c["info"]["SVTYPE"] == "INS"]
        self.assertEqual(len(ins), 1, ins)

    def test_same_bytes_for_any_thread_count_and_without_pool(self):
        with open(self.out, "rb") as f:
            want = f.read()
        for tag, driver, extra in (("t1", ["-t", "1"], []), ("t2", ["-t", "2"], []),
                                   ("nopool", ["-t", "2"], ["--no_pool"])):
            with self.subTest(run=tag):
                out, err = self.detect(tag, driver, extra)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), want)
                self.assertIn("DIze 3rd stage: progress 100%", err)

    def test_clustering_changes_only_what_read_pairs_decide(self):
        # Without clustering the insertion is written from its clips alone,
        # with the pair counts at their fixed far values.
        out, err = self.detect("pe0", ["-t", "2"], mode=())
        self.assertNotIn("DCResolve", err)
        ins0 = [c for c in sv_score.read_calls(out) if c["info"]["SVTYPE"] == "INS"]
        ins1 = [c for c in sv_score.read_calls(self.out) if c["info"]["SVTYPE"] == "INS"]
        self.assertEqual([(c["chrom"], c["pos"]) for c in ins0], [(c["chrom"], c["pos"]) for c in ins1])

    @u.need(u.BCFTOOLS and u.TABIX, "bcftools and tabix")
    def test_readers_index_and_mates(self):
        p = subprocess.run([u.BCFTOOLS, "view", "-H", self.out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(p.stdout.decode().splitlines()), len(sv_score.read_calls(self.out)))
        own = os.path.join(self.tmp, "own.vcf.gz")
        shutil.copy(self.out, own)
        subprocess.run([u.TABIX, "-f", "-p", "vcf", own], check=True)
        for region in ("chr1", "chr1:30000-50000", "chr2"):
            ours = subprocess.run([u.TABIX, self.out, region], stdout=subprocess.PIPE, check=True).stdout
            theirs = subprocess.run([u.TABIX, own, region], stdout=subprocess.PIPE, check=True).stdout
            self.assertEqual(ours, theirs, region)
        p = subprocess.run(["/usr/bin/python3", CHECK, self.out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout)

    def test_stage_lines_and_timers(self):
        self.assertIn("DIze 3rd stage: progress 100%", self.err)
        for timer in TIMERS:
            self.assertIn("\n%s: " % timer, self.err)
        self.assertIn("\nDCResolve: 1 calls ", self.err)
        out, err = self.detect("debug", ["-t", "2"], ["--sv_debug"])
        for text in ("Cluster pairs\n", "Elapsed time before clustering ", "Set seed 32 takes ",
                     "Before ClusterPairs2: Current mem: ", "Elapsed time during clustering "):
            self.assertIn(text, err)

    def test_synthetic_mode_skips_clustering(self):
        out, err = self.detect("syn", ["-t", "2"], ["--syn_mode"])
        self.assertNotIn("DCResolve", err)
        self.assertNotIn("DIze 3rd stage", err)

    @u.need(pysam, "pysam")
    @u.need(os.path.exists(TOOL), "the sv_core_dump test tool")
    def test_classifier_accepts_what_pysam_selects(self):
        data = os.path.join(self.tmp, "ev", "data.vcf.gz")
        mate = os.path.join(self.tmp, "ev", "mate.vcf.gz")
        os.makedirs(os.path.dirname(data), exist_ok=True)
        bams = [os.path.join(self.fx, "tumor.bam"), os.path.join(self.fx, "normal.bam")]
        rc, err = u.run(u.DRIVER, ["-t", "2", "-r", self.ref, "-i", bams[0], "-i", bams[1], "--algo", "DIze",
                                   "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--data_tmp_output", data,
                                   "--mate_tmp_output", mate, os.path.join(self.tmp, "ev", "out.vcf")])
        self.assertEqual(rc, 0, err)
        for min_mapq in (6, 40):
            with self.subTest(min_mapq=min_mapq):
                p = subprocess.run([TOOL, "pairreads", mate, "TUMOR", str(min_mapq)] + bams, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, universal_newlines=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                ours = set()
                for line in p.stdout.splitlines():
                    f = line.split()
                    ours.add((f[0], int(f[1]), int(f[2]), int(f[3]), int(f[4]), f[5], int(f[6])))
                want = pysam_pair_reads(bams, mate, "TUMOR", min_mapq)
                self.assertEqual(sorted(ours - want), [])
                self.assertEqual(sorted(want - ours), [])
                # Every class is there (the normal sample holds no abnormal pair).
                self.assertEqual({r[2] for r in want}, {0, 1, 2})


if __name__ == "__main__":
    unittest.main()

"""The hybrid chain end to end on the chain input of
testdata/make_hybrid_testdata.py (paralogous pairs, two copies absent from
the reference, art_illumina short reads and pbsim long reads of the sample).
A scorer lifts each short read's true origin to the reference: the share of
paralog reads placed within 5 bp of their origin rises, the share in unique
sequence moves by less than 0.1%, and the reads of the absent copies are
counted apart. samtools judges the output (no read twice, quickcheck, sort,
index, calmd leaves every NM and MD as it was; moved reads carry none), short
reads in equal reads out plus the reported drops; pysam checks mode 5's
records against their ZT and mode 4's ranges against a depth count; the
output is the same at -t 1 and -t 8 and holds the same records for another
shard size."""
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need
from hybrid_chain import depth_ranges, run_chain

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

MAKER = os.path.join(e2e_util.TESTDATA_OR_REPO, "make_hybrid_testdata.py")
TOOLS = all(shutil.which(t) for t in ("samtools", "bwa", "minimap2", "pbsim", "art_illumina"))
NEAR = 5


def final_counts(err):
    line = [l for l in err.splitlines() if l.startswith("Final result ")][-1]
    fields = line[len("Final result "):].split(", ")
    return {f.rsplit(" ", 1)[0]: int(f.rsplit(" ", 1)[1]) for f in fields}


@need(TOOLS, "samtools, bwa, minimap2, pbsim and art_illumina")
@need(pysam, "python3-pysam")
class HybridChain(ScratchTestCase):
    scratch_prefix = "hybrid_chain_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = e2e_util.shared_fixture("hybrid_chain", MAKER, args=("chain",))
        cls.ref = os.path.join(cls.fx, "chain_ref.fa")
        cls.d = os.path.join(cls.tmp, "chain")
        os.makedirs(cls.d)
        run_chain(DRIVER, cls.fx, cls.d, threads=8)
        with open(os.path.join(cls.d, "stage3.err")) as f:
            cls.stage3_err = f.read()
        cls.truth = {}
        with open(os.path.join(cls.fx, "chain_truth.tsv")) as f:
            for line in f:
                c = line.rstrip("\n").split("\t")
                cls.truth[(c[0], int(c[1]))] = (c[2], int(c[3])) if len(c) == 4 else c[2]
        cls.paralogs = []
        with open(os.path.join(cls.fx, "chain_paralogs.tsv")) as f:
            for line in f:
                c = line.split()
                cls.paralogs += [(c[0], int(c[1]), int(c[2])), (c[3], int(c[4]), int(c[5]))]

    def p(self, name):
        return os.path.join(self.d, name)

    def region(self, origin):
        if isinstance(origin, str):
            return origin
        c, pos = origin
        return "paralog" if any(c == pc and s <= pos < e for pc, s, e in self.paralogs) else "unique"

    def score(self, bam):
        """Per region: reads, and those placed within NEAR of their origin;
        for the absent copies: (mapped, unmapped)."""
        out = {}
        with pysam.AlignmentFile(bam, check_sq=False) as f:
            for r in f.fetch(until_eof=True):
                if r.flag & 0x900 or r.query_length > 200:
                    continue
                origin = self.truth[(r.query_name, r.flag & 0xC0)]
                g = self.region(origin)
                n, near = out.get(g, (0, 0))
                ok = (not isinstance(origin, str) and not r.is_unmapped and r.reference_name == origin[0] and
                      abs(r.reference_start - origin[1]) <= NEAR)
                out[g] = (n + 1, near + ok)
        return out

    def test_scorer(self):
        before = self.score(os.path.join(self.fx, "chain_short.bam"))
        after = self.score(self.p("out.bam"))
        dropped = before["paralog"][0] - after["paralog"][0] + before["unique"][0] - after["unique"][0]
        self.assertGreater(after["paralog"][1] / before["paralog"][0], before["paralog"][1] / before["paralog"][0])
        self.assertLess(abs(after["unique"][1] - before["unique"][1]) + dropped, 0.001 * before["unique"][0])
        # The reads of the absent copies are scored apart: kept, moved or dropped.
        with pysam.AlignmentFile(self.p("out.bam"), check_sq=False) as f:
            moved = kept = 0
            for r in f.fetch(until_eof=True):
                if self.truth.get((r.query_name, r.flag & 0xC0)) == "absent":
                    moved += r.has_tag("XR")
                    kept += not r.has_tag("XR")
        total = before.get("absent", (0, 0))[0]
        self.assertGreater(total, 0)
        print("absent copies: %d reads, %d kept, %d moved, %d dropped" % (total, kept, moved, total - kept - moved))
        self.assertLessEqual(kept + moved, total)

    def test_samtools_oracles(self):
        out = self.p("out.bam")
        subprocess.run([SAMTOOLS, "quickcheck", out], check=True)
        dup = subprocess.run("%s view %s | cut -f1,2 | sort | uniq -d" % (SAMTOOLS, out), shell=True,
                             stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(dup, b"")
        n_in = int(subprocess.run([SAMTOOLS, "view", "-c", "-F", "0xF04", os.path.join(self.fx, "chain_short.bam")],
                                  stdout=subprocess.PIPE, check=True).stdout)
        n_out = int(subprocess.run([SAMTOOLS, "view", "-c", out], stdout=subprocess.PIPE, check=True).stdout)
        counts = final_counts(self.stage3_err)
        self.assertEqual(n_in, n_out + counts["unmap_cnt"])
        self.assertGreater(counts["move cnt"], 0)
        subprocess.run([SAMTOOLS, "index", self.p("out_sorted.bam")], check=True)
        calmd = self.p("calmd.bam")
        with open(calmd, "wb") as f:
            subprocess.run([SAMTOOLS, "calmd", "-b", self.p("out_sorted.bam"), self.ref], stdout=f,
                           stderr=subprocess.DEVNULL, check=True)
        with pysam.AlignmentFile(self.p("out_sorted.bam")) as a, pysam.AlignmentFile(calmd) as b:
            for x, y in zip(a, b):
                self.assertEqual((x.query_name, x.flag), (y.query_name, y.flag))
                if x.has_tag("XR"):
                    self.assertFalse(x.has_tag("NM"), x.query_name)
                    if x.flag & 0x1:
                        self.assertFalse(x.has_tag("MD"), x.query_name)
                for tag in ("NM", "MD"):
                    if x.has_tag(tag):
                        self.assertEqual(x.get_tag(tag), y.get_tag(tag), (x.query_name, tag))

    def test_mode5_records_at_their_zt(self):
        with pysam.AlignmentFile(self.p("alt.bam"), check_sq=False) as f:
            zt = sorted(r.get_tag("ZT") for r in f.fetch(until_eof=True) if r.get_tag("ZT") != "NO_COOR")
        with pysam.AlignmentFile(self.p("reorg.bam"), check_sq=False) as f:
            recs = list(f.fetch(until_eof=True))
            self.assertEqual(f.header["HD"]["SO"], "unsorted")
        self.assertGreater(len(recs), 0)
        self.assertEqual(sorted("%s,%d,%s" % (r.reference_name, r.reference_start, r.cigarstring) for r in recs), zt)
        for r in recs:
            self.assertEqual(r.get_tag("XT"), "REORG_ALT_HAP")
            self.assertTrue(r.has_tag("XR"))

    def test_mode4_ranges(self):
        lengths = {}
        with open(self.ref + ".fai") as f:
            for line in f:
                lengths[line.split("\t")[0]] = int(line.split("\t")[1])
        with open(self.p("lowmq.bed")) as f:
            self.assertEqual(f.read().splitlines(), depth_ranges(self.p("sl.bam"), lengths))

    def test_mode6_report(self):
        with open(self.p("stage2_check.err")) as f:
            lines = [l for l in f.read().splitlines() if l.startswith("Check ")]
        pairs = [l.split()[2] for l in lines if l.startswith("Check Readpair ")]
        self.assertGreater(len(pairs), 0)
        self.assertEqual(len(pairs), len(set(pairs)))
        self.assertTrue(any(" MATCHED " in l for l in lines))
        first_unpaired = next((i for i, l in enumerate(lines) if l.startswith("Check Unparied Read ")), len(lines))
        self.assertTrue(all(l.startswith("Check Unparied Read ") for l in lines[first_unpaired:]))

    def text(self, path):
        out = subprocess.run([SAMTOOLS, "view", "-h", "--no-PG", path], stdout=subprocess.PIPE, check=True).stdout
        return [l for l in out.decode().splitlines() if not l.startswith("@PG\tID:quorvane-HybridStage3")]

    def test_threads_and_shards(self):
        base = self.text(self.p("out.bam"))
        for name, driver in (("t1.bam", ["-t", "1"]), ("shard.bam", ["-t", "4", "--traverse_param", "7000"])):
            out = self.p(name)
            rc, err = e2e_util.run(DRIVER, driver + ["-r", self.ref, "-i", self.p("stage3_in.bam"), "--algo",
                                                     "HybridStage3", out], cwd=self.d)
            self.assertEqual(rc, 0, err)
            with self.subTest(run=name):
                if name == "t1.bam":
                    self.assertEqual(self.text(out), base)
                else:
                    self.assertEqual(sorted(self.text(out)), sorted(base))


if __name__ == "__main__":
    unittest.main()

"""VariantPhaser judged on a simulated diploid sample (phaser_fixture.py):
the truth scores its phase blocks (no false join across the SNP-free gap, at
most one switch error per read type), bcftools reads every output, records
keep everything but their phase, the outputs are byte-identical for 1 and 8
threads, small shards keep one PS per read-spanned block, the read phaser
(PhasedReadFilter) tags reads with the haplotype they came from, and the
graph's dot files of dbgloc level 4 are accepted by graphviz."""
import gzip
import os
import shutil
import subprocess
import unittest

import phaser_fixture
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, ScratchTestCase, need, run, run_tool, sam_records

TOOLS = {t: shutil.which(t) for t in ("pbsim", "minimap2", "art_illumina", "bwa", "bgzip", "tabix", "dot")}


def body(path):
    """The VCF without the header line that holds the command line and date."""
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("##QuorvaneCommandLine")]


def records(path):
    return [l.rstrip("\n") for l in body(path) if not l.startswith("#")]


def plain(line):
    """The record with GT unphased and its alleles sorted, PS dropped."""
    f = line.split("\t")
    keys, values = f[8].split(":"), f[9].split(":")
    kv = [(k, "/".join(sorted(v.replace("|", "/").split("/"))) if k == "GT" else v)
          for k, v in zip(keys, values) if k != "PS"]
    return "\t".join(f[:8] + [":".join(k for k, _ in kv), ":".join(v for _, v in kv)])


@need(DRIVER, "the driver binary")
@need(BCFTOOLS, "bcftools")
@need(SAMTOOLS, "samtools")
@need(all(TOOLS.values()), "pbsim, minimap2, art_illumina, bwa, bgzip, tabix and graphviz dot")
class VariantPhaserSimTest(ScratchTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = phaser_fixture.make(os.path.join(cls.tmp, "fx"))
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.vcf = os.path.join(cls.fx, "input.vcf.gz")
        cls.truth = os.path.join(cls.fx, "truth.vcf")

    def phase(self, kind, out, driver=("-t", "1"), opts=(), env=None, cwd=None):
        args = list(driver) + ["-r", self.ref, "-i", os.path.join(self.fx, kind + ".bam"), "--algo", "VariantPhaser",
                               "--vcf", self.vcf] + list(opts) + [out]
        rc, err = run(DRIVER, args, env=env, preexec_fn=(lambda: os.chdir(cwd)) if cwd else None)
        self.assertEqual(rc, 0, err)
        return err

    def test_phasing_against_the_truth(self):
        want = [l.rstrip("\n") for l in gzip.open(self.vcf, "rt") if not l.startswith("#")]
        for kind, min_share in (("hifi", 0.75), ("short", 0.5)):
            with self.subTest(kind=kind):
                outs = {}
                for t in ("1", "8"):
                    out = self.path("%s%s.vcf.gz" % (kind, t))
                    bed = self.path("%s%s.bed" % (kind, t))
                    ext = self.path("%s%s.ext.vcf.gz" % (kind, t))
                    self.phase(kind, out, driver=("-t", t), opts=("--out_bed", bed, "--out_ext", ext))
                    with open(bed, "rb") as f:
                        outs[t] = (body(out), f.read(), body(ext))
                    for path in (out, ext):
                        p = run_tool(BCFTOOLS, "view", path)
                        self.assertEqual((p.returncode, p.stderr), (0, b""), path)
                self.assertEqual(outs["1"], outs["8"])
                out = self.path("%s1.vcf.gz" % kind)
                got = records(out)
                self.assertEqual([plain(g) for g in got], [plain(w) for w in want])
                for g in got:
                    f = g.split("\t")
                    kv = dict(zip(f[8].split(":"), f[9].split(":")))
                    self.assertEqual("PS" in kv, "|" in kv["GT"], g)
                s = phaser_fixture.score(self.truth, out)
                self.assertEqual(s["false_joins"], 0, s)
                self.assertLessEqual(s["switches"] + s["flips"], 1, s)
                self.assertGreaterEqual(s["phased_share"], min_share, s)
                if kind == "hifi":
                    # The gap splits the sample into two blocks, each
                    # spanned by reads.
                    self.assertEqual(s["blocks"], 2, s)

    def test_small_shards_keep_one_phase_set(self):
        base = self.path("whole.vcf.gz")
        self.phase("hifi", base)
        ps = lambda path: sorted({r.split("\t")[9].split(":")[1] for r in records(path) if "|" in r.split("\t")[9]})
        for tp in ("20000/2000", "5000/1000"):
            with self.subTest(traverse_param=tp):
                out = self.path("shards.vcf.gz")
                self.phase("hifi", out, driver=("-t", "8", "--traverse_param", tp))
                self.assertEqual(ps(out), ps(base))
                s = phaser_fixture.score(self.truth, out)
                self.assertEqual((s["blocks"], s["false_joins"]), (2, 0), s)
                self.assertLessEqual(s["switches"] + s["flips"], 1, s)

    def test_read_phaser_tags_reads_of_their_haplotype(self):
        out = self.path("tagme.vcf.gz")
        self.phase("hifi", out)
        subprocess.run(["tabix", "-f", "-p", "vcf", out], check=True)
        bam = self.path("tagged.bam")
        rc, err = run(DRIVER, ["-r", self.ref, "-i", os.path.join(self.fx, "hifi.bam"), "-t", "4", "--read_filter",
                               "PhasedReadFilter,phased_vcf=" + out, "--algo", "ReadWriter", bam])
        self.assertEqual(rc, 0, err)
        # Per phase set, HP follows the haplotype of origin up to the
        # block's orientation.
        votes = {}
        total = 0
        for f in sam_records(bam):
            tags = dict((t[:2], t[5:]) for t in f[11:])
            if "HP" not in tags:
                continue
            total += 1
            origin = 1 if f[0].startswith("h1_") else 2
            key = (tags["PS"], int(tags["HP"]) == origin)
            votes[key] = votes.get(key, 0) + 1
        right = sum(max(votes.get((ps, True), 0), votes.get((ps, False), 0)) for ps in {k[0] for k in votes})
        self.assertGreater(total, 50)
        self.assertGreaterEqual(right, 0.98 * total, votes)

    def test_dot_files_of_the_graph(self):
        d = self.path("dots")
        os.makedirs(d, exist_ok=True)
        env = dict(os.environ, dbgloc="chr1#4")
        err = self.phase("short", os.path.join(d, "out.vcf.gz"), env=env, cwd=d)
        dots = sorted(f for f in os.listdir(d) if f.endswith(".dot"))
        for stage in ("init", "prune", "done"):
            self.assertTrue(any(f.endswith("_%s.dot" % stage) and f.startswith("split_A") for f in dots), dots)
        self.assertIn("Dynamic programming for varidx 0 Loc", err)
        # One dot for all files: its start costs more than a file does, and
        # it names the file of any complaint.
        p = subprocess.run([TOOLS["dot"], "-Tsvg", "-o", os.devnull] + [os.path.join(d, f) for f in dots],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        # Folders in the way of the files: the run goes on with a warning.
        blocked = self.path("blocked")
        for f in dots:
            os.makedirs(os.path.join(blocked, f), exist_ok=True)
        err = self.phase("short", self.path("blocked.vcf.gz"), env=env, cwd=blocked)
        self.assertIn("cannot open debug file split_A", err)
        self.assertEqual(body(self.path("blocked.vcf.gz")), body(os.path.join(d, "out.vcf.gz")))


if __name__ == "__main__":
    unittest.main()

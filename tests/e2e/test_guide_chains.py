"""Every family guide's worked chain runs as written: the block between the
chain markers goes to bash, with the driver under test first on PATH, in a
folder that holds the guide's input files (made by the fixture makers of the
usage-example test). Then samtools and bcftools read every BAM and VCF the
chain wrote, and each guide's own check looks at what the chain is for.
The germline chain has a test of its own (test_readme_pipeline.py), and the
sharding workflow too (test_sharding_workflow.py)."""
import os
import shutil
import subprocess
import unittest

import e2e_util
import test_readme_examples as ex
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need


def prepare_joint(d):
    ex.setup_convelder(d)
    ex.known_calls(d, "known.vcf.gz")


def prepare_somatic(d):
    ex.setup_contamination(d)


def prepare_sv(d):
    ex.setup_longread_sv(d)


def prepare_read_preparation(d):
    ex.sample_inputs(d)
    ex.known_calls(d, "known.vcf.gz")


def prepare_hybrid(d):
    fx = e2e_util.shared_fixture("hybrid_chain", os.path.join(TESTDATA, "make_hybrid_testdata.py"), args=("chain",))
    for f in os.listdir(fx):
        if f.startswith("chain_ref.fa"):
            os.symlink(os.path.join(fx, f), os.path.join(d, "ref.fa" + f[len("chain_ref.fa"):]))
    for name in ("short", "long"):
        ex.link(d, os.path.join(fx, "chain_%s.bam" % name), name + ".bam")


def prepare_phasing(d):
    ex.sample_inputs(d)
    ex.known_calls(d, "truth.vcf.gz")


# guide: (prepare, the outputs the chain must leave)
CHAINS = {
    "joint": (prepare_joint, ["cohort.vcf.gz", "cohort.filtered.vcf.gz"]),
    "read-preparation": (prepare_read_preparation, ["dedup.bam", "recal.table", "recal.bam"]),
    "umi": (ex.sample_inputs, ["umi_score.txt.gz", "umi_dedup.bam", "umi_metrics.txt"]),
    "somatic": (prepare_somatic, ["calls.vcf.gz", "priors.tsv", "contamination.tsv", "filtered.vcf.gz"]),
    "copy-number": (ex.setup_cnv, ["pon.h5", "calls.seg", "mirrowen.model", "mirrowen.vcf.gz"]),
    "sv": (prepare_sv, ["sv.model", "calls.vcf.gz"]),
    "models": (ex.setup_tn_model, ["tn.model", "scored.vcf.gz"]),
    "hybrid": (prepare_hybrid, ["lowmq.bed", "pieces.fq", "alt.bam", "out.bam"]),
    "metrics": (ex.sample_inputs, ["aln.txt", "is.txt", "gc.txt", "gc_summary.txt", "mqc.txt"]),
    "phasing-evaluation": (prepare_phasing, ["phased.vcf.gz", "eval_report.txt"]),
}


def tool(*args):
    p = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


@need(SAMTOOLS and BCFTOOLS, "samtools and bcftools")
@need(all(shutil.which(t) for t in ("bwa", "bedtools", "pbsim", "art_illumina", "minimap2")),
      "bwa, bedtools, pbsim, art_illumina and minimap2")
class GuideChains(ScratchTestCase):
    scratch_prefix = "guide_chains_"

    def run_chain(self, guide):
        prepare, outputs = CHAINS[guide]
        d = os.path.join(self.tmp, guide)
        os.makedirs(d)
        prepare(d)
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(DRIVER)) + os.pathsep + env.get("PATH", "")
        block = e2e_util.doc_block(os.path.join(e2e_util.REPO, "docs", guide + ".md"), "chain")
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=d, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=900)
        self.assertEqual(p.returncode, 0, "%s chain:\n%s" % (guide, p.stdout[-4000:]))
        for name in outputs:
            path = os.path.join(d, name)
            self.assertTrue(os.path.getsize(path) > 0, "%s chain left no %s" % (guide, name))
            if name.endswith(".bam"):
                rc, _, err = tool(SAMTOOLS, "quickcheck", path)
                self.assertEqual(rc, 0, "%s: %s" % (name, err))
            elif name.endswith(".vcf.gz"):
                rc, _, err = tool(BCFTOOLS, "view", "-h", path)
                self.assertEqual(rc, 0, "%s: %s" % (name, err))
        return d

    def records(self, path):
        rc, out, err = tool(BCFTOOLS, "view", "-H", path)
        self.assertEqual(rc, 0, err)
        return [l.split("\t") for l in out.splitlines()]

    def test_chains(self):
        for guide in CHAINS:
            with self.subTest(guide):
                d = self.run_chain(guide)
                getattr(self, "check_" + guide.replace("-", "_"), lambda d: None)(d)

    def check_joint(self, d):
        cohort = self.records(os.path.join(d, "cohort.vcf.gz"))
        filtered = self.records(os.path.join(d, "cohort.filtered.vcf.gz"))
        self.assertGreater(len(cohort), 10)
        # The filter keeps every record and sets its FILTER column.
        self.assertEqual([r[:2] for r in filtered], [r[:2] for r in cohort])
        self.assertTrue(all(r[6] != "." for r in filtered))

    def check_read_preparation(self, d):
        rc, dups, _ = tool(SAMTOOLS, "view", "-c", "-f", "0x400", os.path.join(d, "dedup.bam"))
        self.assertEqual(rc, 0)
        rc, total, _ = tool(SAMTOOLS, "view", "-c", os.path.join(d, "recal.bam"))
        rc2, before, _ = tool(SAMTOOLS, "view", "-c", os.path.join(d, "dedup.bam"))
        self.assertEqual((rc, rc2, total), (0, 0, before))

    def check_umi(self, d):
        rc, out, err = tool(SAMTOOLS, "view", os.path.join(d, "umi_dedup.bam"))
        self.assertEqual(rc, 0, err)
        self.assertIn("\tMI:Z:", out)

    def check_somatic(self, d):
        calls = self.records(os.path.join(d, "calls.vcf.gz"))
        filtered = self.records(os.path.join(d, "filtered.vcf.gz"))
        self.assertEqual([r[:5] for r in filtered], [r[:5] for r in calls])

    def check_copy_number(self, d):
        with open(os.path.join(d, "calls.seg")) as f:
            rows = [l for l in f if l.strip() and not l.startswith("#")]
        self.assertGreater(len(rows), 1)

    def check_sv(self, d):
        # The fixture's planted repeat contractions come out as deletions.
        rows = self.records(os.path.join(d, "calls.vcf.gz"))
        self.assertTrue(rows)
        self.assertTrue(all("SVTYPE=" in r[7] for r in rows))
        self.assertIn("SVTYPE=DEL", "".join(r[7] for r in rows))

    def check_models(self, d):
        rows = self.records(os.path.join(d, "scored.vcf.gz"))
        self.assertTrue(rows and all("ML_PROB=" in r[7] for r in rows))

    def check_hybrid(self, d):
        rc, n_out, _ = tool(SAMTOOLS, "view", "-c", os.path.join(d, "out.bam"))
        rc2, n_short, _ = tool(SAMTOOLS, "view", "-c", os.path.join(d, "short.bam"))
        self.assertEqual((rc, rc2), (0, 0))
        # Short reads only: long reads are consumed, a read whose haplotype
        # has no reference place is dropped.
        self.assertLessEqual(int(n_out), int(n_short))
        self.assertGreater(int(n_out), int(n_short) * 9 // 10)

    def check_phasing_evaluation(self, d):
        with open(os.path.join(d, "eval_report.txt")) as f:
            self.assertIn("CompOverlap", f.read())


if __name__ == "__main__":
    unittest.main()

"""Every family guide's worked chain runs as written, from a fresh copy of
the tree: the block between the chain markers goes to bash at the root of
the copy, with the driver under test first on PATH. The block's first
command writes its inputs into the folder it names
(scripts/guide-inputs.sh FAMILY DIR) and the second goes there; the chain
must exit 0 and change nothing outside that folder. Then samtools and
bcftools read every BAM and VCF the chain wrote, and each guide's own check
looks at what the chain is for (the germline chain's and the sharding
workflow's results are judged further in test_readme_pipeline.py and
test_sharding_workflow.py)."""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, ScratchTestCase, need

try:
    import numpy  # noqa: F401  (the input makers draw with it)
    import pysam  # noqa: F401
    HAVE_PY = True
except ImportError:
    HAVE_PY = False

# guide: the outputs its chain must leave in its folder
CHAINS = {
    "germline": ["dedup.bam", "recal.table", "cohort.vcf.gz", "cohort.filtered.vcf.gz"],
    "sharding": ["calls.vcf.gz"],
    "joint": ["cohort.vcf.gz", "cohort.filtered.vcf.gz"],
    "read-preparation": ["dedup.bam", "recal.table", "recal.bam"],
    "umi": ["umi_score.txt.gz", "umi_dedup.bam", "umi_metrics.txt", "dedup.bam"],
    "somatic": ["calls.vcf.gz", "priors.tsv", "contamination.tsv", "filtered.vcf.gz"],
    "copy-number": ["normals.tsv", "pon.h5", "case.tsv", "calls.seg", "mirrowen.model", "mirrowen.vcf.gz"],
    "sv": ["sv.model", "calls.vcf.gz", "sv0.model", "calls0.vcf.gz"],
    "models": ["tn.model", "scored.vcf.gz", "dna_stencil.model", "dna_labelled.vcf.gz", "dna.model",
               "dna_kestrane.vcf.gz", "dna_scored.vcf.gz"],
    "hybrid": ["lowmq.bed", "pieces.fq", "alt.bam", "out.bam"],
    "metrics": ["aln.txt", "is.txt", "gc.txt", "gc_summary.txt", "mqc.txt"],
    "phasing-evaluation": ["phased.vcf.gz", "eval_report.txt"],
}
# The molecules of the UMI chain's reads (scripts/guide_inputs.py).
UMI_MOLECULES = 400
INPUTS_STEP = re.compile(r"\Ascripts/guide-inputs\.sh (\S+) (\S+)\ncd (\S+)\n")


def tool(*args):
    p = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def tracked_files():
    """The files git tracks in the tree under test, or None outside a git
    work tree."""
    if not shutil.which("git"):
        return None
    p = subprocess.run(["git", "-C", e2e_util.REPO, "ls-files", "-z"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return [f for f in p.stdout.decode().split("\0") if f] if p.returncode == 0 else None


TRACKED = tracked_files()


@need(SAMTOOLS and BCFTOOLS, "samtools and bcftools")
@need(all(shutil.which(t) for t in ("bgzip", "tabix", "bwa", "bedtools", "pbsim", "art_illumina", "minimap2")),
      "bgzip, tabix, bwa, bedtools, pbsim, art_illumina and minimap2")
@need(HAVE_PY, "numpy and pysam")
@need(TRACKED, "git and the tree as a git work tree")
class GuideChains(ScratchTestCase):
    scratch_prefix = "guide_chains_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A fresh clone holds the tracked files: these are copied as the
        # working tree has them, so that the test judges the tree under test
        # (edits not yet committed included) where a `git clone` would judge
        # the last commit. CI works in a fresh clone, where both agree.
        cls.clone = os.path.join(cls.tmp, "clone")
        for rel in TRACKED:
            src = os.path.join(e2e_util.REPO, rel)
            if not os.path.lexists(src):
                continue  # deleted in the working tree
            dst = os.path.join(cls.clone, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            else:
                shutil.copy2(src, dst)

    def block(self, guide):
        return e2e_util.doc_block(os.path.join(self.clone, "docs", guide + ".md"), "chain")

    def run_chain(self, guide):
        block = self.block(guide)
        m = INPUTS_STEP.match(block)
        self.assertIsNotNone(m, "%s chain does not start with its inputs step and a cd there:\n%s" % (guide, block))
        self.assertEqual((m.group(1), m.group(3)), (guide, m.group(2)))
        folder = m.group(2)
        env = dict(e2e_util.clean_env())
        env["PATH"] = os.path.dirname(os.path.abspath(DRIVER)) + os.pathsep + env.get("PATH", "")
        # The input makers run on this python (numpy, pysam) and take the
        # simulated fixtures the other tests of the run share.
        env["PYTHON"] = sys.executable
        env["QV_TEST_TMP"] = e2e_util.TMP_BASE
        # Snakemake's cache stays in the scratch folder, not the home.
        env["XDG_CACHE_HOME"] = os.path.join(self.tmp, "cache")
        before = e2e_util.snapshot(self.clone)
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=self.clone, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=900)
        self.assertEqual(p.returncode, 0, "%s chain:\n%s" % (guide, p.stdout[-4000:]))
        self.output = p.stdout  # what the chain printed, its runs' standard error too
        # Nothing changed outside the chain's folder.
        after = e2e_util.snapshot(self.clone)
        inside = lambda rel: rel == folder or rel.startswith(folder + os.sep)  # noqa: E731
        changed = sorted(k for k in set(before) | set(after) if not inside(k) and before.get(k) != after.get(k))
        self.assertEqual(changed, [], "%s chain wrote outside %s" % (guide, folder))
        self.assertFalse([k for k in before if inside(k)], "%s is not a new folder" % folder)
        d = os.path.join(self.clone, folder)
        for name in CHAINS[guide]:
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

    def test_every_chain_is_run(self):
        with_chain = []
        for g in e2e_util.GUIDES:
            with open(os.path.join(self.clone, "docs", g + ".md")) as f:
                if "<!-- chain begin -->" in f.read():
                    with_chain.append(g)
        self.assertEqual(sorted(with_chain), sorted(CHAINS))

    def test_chains(self):
        for guide in CHAINS:
            with self.subTest(guide):
                if guide == "sharding" and not shutil.which("snakemake"):
                    if e2e_util.oracles_required():
                        self.fail("snakemake is missing (QV_REQUIRE_ORACLES is set)")
                    self.skipTest("snakemake")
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

    def kept_molecules(self, d, bam, molecule):
        """The molecules with a primary record in bam not flagged duplicate."""
        rc, out, err = tool(SAMTOOLS, "view", "-F", "0xD04", os.path.join(d, bam))
        self.assertEqual(rc, 0, err)
        return {molecule[l.split("\t", 1)[0]] for l in out.splitlines()}

    def check_umi(self, d):
        inp = os.path.join(d, "in.bam")
        # The reads carry their barcodes, and no run missed the tag.
        rc, tagged, _ = tool(SAMTOOLS, "view", "-c", "-d", "RX", inp)
        rc2, total, _ = tool(SAMTOOLS, "view", "-c", inp)
        self.assertEqual((rc, rc2, tagged), (0, 0, total))
        self.assertGreater(int(total), 1000)
        self.assertNotIn("Warning", self.output)
        with open(os.path.join(d, "umi_metrics.txt")) as f:
            self.assertIn("#UMI metrics", f.read())
        # The UMI groups are the planted molecules: each MI stands for one
        # molecule and keeps one template, a molecule whose barcode reads
        # are within one substitution of its barcode has one MI, and every
        # input record is written once.
        p = subprocess.run([sys.executable, os.path.join(self.clone, "scripts", "umi_mi_score.py"),
                            os.path.join(d, "molecules.tsv"), os.path.join(d, "umi_dedup.bam"),
                            os.path.join(d, "ref.fa"), "--plain", "--ecc-dist", "1", "--input", inp],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        got = json.loads(p.stdout)
        self.assertEqual(got["molecules"], UMI_MOLECULES, got)
        self.assertGreater(got["near_molecules"], UMI_MOLECULES * 9 // 10, got)
        # Position-only marking merges molecules of one place: it keeps no
        # read of many that UMI mode keeps apart.
        with open(os.path.join(d, "molecules.tsv")) as f:
            molecule = dict(l.split("\t")[:2] for l in f)
        by_umi = self.kept_molecules(d, "umi_dedup.bam", molecule)
        by_place = self.kept_molecules(d, "dedup.bam", molecule)
        self.assertEqual(len(by_umi), UMI_MOLECULES)
        self.assertLess(len(by_place), UMI_MOLECULES * 8 // 10)
        self.assertLessEqual(by_place, by_umi)
        # The guide's place: seven pairs of three molecules start at
        # chr1:1808; UMI mode keeps one of each, marking by place one.
        for bam, kept, mis in (("umi_dedup.bam", 3, 3), ("dedup.bam", 1, 0)):
            rc, out, err = tool(SAMTOOLS, "view", os.path.join(d, bam), "chr1:1808-1808")
            self.assertEqual(rc, 0, err)
            rows = [l.split("\t") for l in out.splitlines() if l.split("\t")[3] == "1808"]
            self.assertEqual(len(rows), 7, bam)
            self.assertEqual(sum(not int(r[1]) & 0x400 for r in rows), kept, bam)
            self.assertEqual(len({t for r in rows for t in r[11:] if t.startswith("MI:Z:")}), mis, bam)

    def check_somatic(self, d):
        calls = self.records(os.path.join(d, "calls.vcf.gz"))
        filtered = self.records(os.path.join(d, "filtered.vcf.gz"))
        self.assertEqual([r[:5] for r in filtered], [r[:5] for r in calls])
        # The calls are the tumor's planted variants: most pass, and the one
        # the normal's reads carry too is marked as such.
        with open(os.path.join(d, "truth.tsv")) as f:
            rows = [l.rstrip("\n").split("\t") for l in f][1:]
        planted = {tuple(r[:4]): r for r in rows if r[4] != "germline"}
        in_normal = [k for k, r in planted.items() if r[6] == "1"]
        passed = [tuple(r[:2] + r[3:5]) for r in filtered if r[6] == "PASS"]
        self.assertGreaterEqual(len(passed), len(planted) // 2, filtered)
        # (an indel may be written at another place of its repeat)
        near = lambda c: any(k[0] == c[0] and abs(int(k[1]) - int(c[1])) <= 10 for k in planted)  # noqa: E731
        self.assertEqual([c for c in passed if not near(c)], [])
        self.assertEqual(len(in_normal), 1)
        marked = {tuple(r[:2] + r[3:5]): r[6].split(";") for r in filtered}
        self.assertIn("normal_artifact", marked.get(in_normal[0], []), filtered)
        # The sample names the chain gives are the SM of the read groups.
        for bam, sample in (("tumor.bam", "TUMOR"), ("normal.bam", "NORMAL")):
            rc, out, _ = tool(SAMTOOLS, "view", "-H", os.path.join(d, bam))
            self.assertEqual(sorted(set(re.findall(r"^@RG\t.*\tSM:([^\t\n]+)", out, re.M))), [sample])
        # The contamination is a fraction of the tumor's reads.
        with open(os.path.join(d, "contamination.tsv")) as f:
            rows = [l.rstrip("\n").split("\t") for l in f]
        self.assertEqual(rows[0], ["sample", "contamination", "error"])
        self.assertTrue(0 <= float(rows[1][1]) <= 1, rows)

    def check_copy_number(self, d):
        import cnv_score
        with open(os.path.join(d, "calls.seg")) as f:
            rows = [l.rstrip("\n").split("\t") for l in f if l.strip() and not l.startswith("#")]
        self.assertEqual(rows[0][-1], "Segment_Call")
        calls = [r[-1] for r in rows[1:]]
        self.assertTrue(set(calls) <= {"+", "-", "0"}, calls)
        truth = os.path.join(d, "truth.bed")
        events = cnv_score.events_of(*cnv_score.read_truth(truth, "CASE"))
        self.assertEqual(len(events), 8)
        # CNV against the normals: every planted gain and loss is one segment
        # of its sign, both ends within 2 targets, and no other is called.
        result = cnv_score.score(truth, "CASE", cnv_score.read_segment_file(os.path.join(d, "calls.seg")))
        self.assertEqual(sum(r["found"] for r in result.values()), len(events), result)
        self.assertEqual(sum(r["calls"] for r in result.values()), len(events), result)
        # Mirrowen's segments carry the model's identifier and no state.
        with gzip.open(os.path.join(d, "mirrowen.vcf.gz"), "rt") as f:
            text = f.read()
        self.assertIn("##QuorvaneModelID=M1\n", text)
        rows = self.records(os.path.join(d, "mirrowen.vcf.gz"))
        self.assertFalse([r for r in rows if "CN=" in r[7]])
        # One segment per planted event and one between each two; each event
        # is a segment whose mean depth ratio has the event's sign, both
        # ends within 8 targets, all but one within 2.
        self.assertEqual(len(rows), 2 * len(events) + 2)
        segs = []
        for r in rows:
            info = dict(kv.split("=", 1) for kv in r[7].split(";") if "=" in kv)
            mean = float(dict(zip(r[8].split(":"), r[9].split(":")))["DPS"].split(",")[0])
            segs.append((r[0], int(r[1]) - 1, int(info["END"]), "+" if mean >= 1.25 else "-" if mean <= 0.75 else "0"))
        for slack, found in ((8, len(events)), (2, len(events) - 1)):
            result = cnv_score.score(truth, "CASE", segs, slack)
            self.assertEqual(sum(r["found"] for r in result.values()), found, (slack, result))
        self.assertEqual(sum(r["calls"] for r in result.values()), len(events), result)

    def check_sv(self, d):
        def near(rows, svtype, pos, length):
            return [r for r in rows if "SVTYPE=%s;" % svtype in r[7] + ";" and abs(int(r[1]) - pos) <= 50
                    and abs(abs(int(re.search(r"SVLEN=(-?\d+)", r[7]).group(1))) - length) <= 10]
        # The fixture's planted deletions of 40 bases: ten 4-base units on
        # both haplotypes, twenty 2-base units on one.
        planted = [("DEL", 9553, 40, 1.0), ("DEL", 21347, 40, 0.5)]
        for name in ("calls.vcf.gz", "calls0.vcf.gz"):
            rows = self.records(os.path.join(d, name))
            self.assertEqual(len(rows), len(planted), (name, rows))
            for svtype, pos, length, af in planted:
                found = near(rows, svtype, pos, length)
                self.assertEqual(len(found), 1, (name, svtype, pos, rows))
                self.assertAlmostEqual(float(re.search(r"AF=([0-9.]+)", found[0][7]).group(1)), af, delta=0.15)
            # No FILTER value: `bcftools view -f PASS` keeps nothing.
            self.assertEqual({r[6] for r in rows}, {"."}, name)
            rc, out, err = tool(BCFTOOLS, "view", "-H", "-f", "PASS", os.path.join(d, name))
            self.assertEqual((rc, out), (0, ""), err)
            rc, out, err = tool(BCFTOOLS, "view", "-H", "-f", ".,PASS", os.path.join(d, name))
            self.assertEqual((rc, len(out.splitlines())), (0, len(rows)), err)

    def check_models(self, d):
        # The calls carry no label: the model learnt from the truth VCF.
        self.assertFalse([r for r in self.records(os.path.join(d, "calls.vcf.gz")) if "LABEL" in r[7]])
        rows = self.records(os.path.join(d, "scored.vcf.gz"))
        self.assertTrue(rows and all("ML_PROB=" in r[7] for r in rows))
        # The DNA model: the labels are the known genotypes, 0/0 for the
        # calls the known variants lack, and both kinds are there.
        rc, out, err = tool(BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t[%LABEL]\n",
                            os.path.join(d, "dna_labelled.vcf.gz"))
        self.assertEqual(rc, 0, err)
        labels = [l.split("\t") for l in out.splitlines()]
        known = {tuple(r[:2] + r[3:5]): r[9].split(":")[0]
                 for r in self.records(os.path.join(d, "dna_known.vcf.gz"))}
        self.assertGreater(len(labels), 500)
        for contig, pos, ref, alt, label in labels:
            self.assertEqual(label, known.get((contig, pos, ref, alt), "0/0"), (contig, pos, ref, alt))
        self.assertTrue([l for l in labels if l[4] == "0/0"] and [l for l in labels if l[4] != "0/0"])
        # Kestrane with the trained model: the model's ID in both outputs,
        # the calls as without a model, every scored record with ML_PROB.
        for name in ("dna_calls.vcf.gz", "dna_kestrane.vcf.gz", "dna_scored.vcf.gz"):
            rc, header, err = tool(BCFTOOLS, "view", "-h", os.path.join(d, name))
            self.assertIn("##QuorvaneModelID=D1\n", header, name)
        calls = self.records(os.path.join(d, "dna_kestrane.vcf.gz"))
        self.assertEqual([r[:5] for r in calls], [r[:5] for r in self.records(os.path.join(d, "dna_calls.vcf.gz"))])
        scored = self.records(os.path.join(d, "dna_scored.vcf.gz"))
        self.assertEqual([r[:5] for r in scored], [r[:5] for r in calls])
        self.assertTrue(all("ML_PROB=" in r[7] for r in scored))
        # On the held-out contig the model tells the contaminant's calls
        # from the sample's: most false ones rejected, most true ones kept.
        held = [(l[4] != "0/0", r[6] == "MLrejected") for l, r in zip(labels, scored) if r[0] == "chr2"]
        self.assertEqual([l[:4] for l in labels], [[r[0], r[1], r[3], r[4]] for r in scored])
        false_calls = [rej for true, rej in held if not true]
        true_calls = [rej for true, rej in held if true]
        self.assertGreater(len(false_calls), 50)
        self.assertGreater(sum(false_calls), 0.9 * len(false_calls))
        self.assertLess(sum(true_calls), 0.2 * len(true_calls))

    def test_inputs_without_numpy_or_pysam_name_python(self):
        # A python3 without the site packages stands for one without numpy
        # and pysam: the message says how to name another, and nothing is made.
        bare = os.path.join(self.tmp, "bare_python3")
        with open(bare, "w") as f:
            f.write("#!/bin/sh\nexec %s -S \"$@\"\n" % sys.executable)
        os.chmod(bare, 0o755)
        env = dict(e2e_util.clean_env(), PYTHON=bare, QV_DRIVER=os.path.abspath(DRIVER))
        p = subprocess.run(["sh", "scripts/guide-inputs.sh", "copy-number", "chain-bare"], cwd=self.clone, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("the python3 modules numpy and pysam, not found (scripts/install-deps.sh, without --run, "
                      "installs them)", p.stderr)
        self.assertIn("set PYTHON to a python3 that has them, as in PYTHON=/usr/bin/python3 scripts/guide-inputs.sh "
                      "copy-number chain-bare\n", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.clone, "chain-bare")))

    def check_hybrid(self, d):
        out = os.path.join(d, "out.bam")
        rc, n_out, _ = tool(SAMTOOLS, "view", "-c", out)
        rc2, n_short, _ = tool(SAMTOOLS, "view", "-c", os.path.join(d, "short.bam"))
        rc3, n_stage3, _ = tool(SAMTOOLS, "view", "-c", os.path.join(d, "stage3.bam"))
        self.assertEqual((rc, rc2, rc3), (0, 0, 0))
        # Short reads only: long reads are consumed, a read whose haplotype
        # has no reference place is dropped.
        self.assertLessEqual(int(n_out), int(n_short))
        self.assertGreater(int(n_out), int(n_short) * 9 // 10)
        # Sorting kept every read of Stage 3, and the index is samtools'.
        self.assertEqual(n_out, n_stage3)
        rc, head, _ = tool(SAMTOOLS, "view", "-H", out)
        self.assertEqual(rc, 0)
        self.assertRegex(head.splitlines()[0], r"^@HD\t.*SO:coordinate")
        rc, stats, err = tool(SAMTOOLS, "idxstats", out)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sum(int(l.split("\t")[2]) + int(l.split("\t")[3]) for l in stats.splitlines()), int(n_out))
        # A caller reads it, and finds the sample's variants: mostly its
        # heterozygous SNPs.
        rc, err = e2e_util.run(DRIVER, ["-t", "4", "-r", "ref.fa", "-i", "out.bam", "--algo", "Vuzizavazi",
                                        "calls.vcf.gz"], cwd=d)
        self.assertEqual(rc, 0, err)
        calls = self.records(os.path.join(d, "calls.vcf.gz"))
        self.assertGreater(len(calls), 100)
        self.assertGreater(sum(r[9].split(":")[0] == "0/1" for r in calls), len(calls) * 3 // 4)

    def check_phasing_evaluation(self, d):
        with open(os.path.join(d, "eval_report.txt")) as f:
            self.assertIn("CompOverlap", f.read())


if __name__ == "__main__":
    unittest.main()

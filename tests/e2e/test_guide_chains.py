"""Every family guide's worked chain runs as written, from a fresh copy of
the tree: the block between the chain markers goes to bash at the root of
the copy, with the driver under test first on PATH. The block's first
command writes its inputs into the folder it names
(scripts/guide-inputs.sh FAMILY DIR) and the second goes there; the chain
must exit 0 and change nothing outside that folder. Then samtools and
bcftools read every BAM and VCF the chain wrote, and each guide's own check
looks at what the chain is for, judged by samtools, bcftools and the
inputs' known variants and simulated truth (the germline chain and the
sharding workflow are also run by test_readme_pipeline.py and
test_sharding_workflow.py)."""
import bisect
import collections
import gzip
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, ScratchTestCase, need

try:
    import numpy  # noqa: F401  (the input makers draw with it)
    import pysam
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
    "somatic": ["calls.vcf.gz", "priors.tsv", "contamination.tsv", "mix_contamination.tsv", "filtered.vcf.gz"],
    "copy-number": ["normals.tsv", "pon.h5", "case.tsv", "calls.seg", "mirrowen.model", "mirrowen.vcf.gz",
                    "labelled.vcf.gz", "cnv.model", "states.vcf.gz", "mirrowen2.vcf.gz", "states2.vcf.gz"],
    "sv": ["sv.model", "calls.vcf.gz", "sv0.model", "calls0.vcf.gz"],
    "models": ["tn.model", "scored.vcf.gz", "dna_stencil.model", "dna_labelled.vcf.gz", "dna.model",
               "dna_kestrane.vcf.gz", "dna_scored.vcf.gz"],
    "hybrid": ["lowmq.bed", "pieces.fq", "alt.bam", "out.bam"],
    "metrics": ["aln.txt", "is.txt", "gc.txt", "gc_summary.txt", "mqc.txt"],
    "phasing-evaluation": ["calls.vcf.gz", "phased.vcf.gz", "eval_report.txt"],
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

    def guide_text(self, guide):
        with open(os.path.join(self.clone, "docs", guide + ".md")) as f:
            return re.sub(r"\s+", " ", f.read())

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
        self.env = env
        before = e2e_util.snapshot(self.clone)
        # As on a 2-core machine, the smallest a user or CI has: a taught
        # -t above what it gives shows as the warning below.
        cpus = sorted(os.sched_getaffinity(0))[:2]
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=self.clone, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=900,
                           preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        self.assertEqual(p.returncode, 0, "%s chain:\n%s" % (guide, p.stdout[-4000:]))
        self.output = p.stdout  # what the chain printed, its runs' standard error too
        # A taught command prints no warning, on any machine: a -t above
        # the CPUs a small machine gives would.
        self.assertEqual([l for l in self.output.splitlines() if re.search(r"\bwarn", l, re.I)], [], guide)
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
        # The folders the chains write at the root are not work to commit.
        for g in with_chain:
            m = INPUTS_STEP.match(self.block(g))
            self.assertIsNotNone(m, g)
            p = subprocess.run(["git", "-C", e2e_util.REPO, "check-ignore", "--no-index", "-q", m.group(2) + "/"])
            self.assertEqual(p.returncode, 0, "%s's chain folder %s is not in .gitignore" % (g, m.group(2)))

    def test_chains(self):
        for guide in CHAINS:
            with self.subTest(guide):
                if guide == "sharding" and not shutil.which("snakemake"):
                    if e2e_util.oracles_required():
                        self.fail("snakemake is missing (QV_REQUIRE_ORACLES is set)")
                    self.skipTest("snakemake")
                d = self.run_chain(guide)
                self.shows_its_result(guide, d)
                getattr(self, "check_" + guide.replace("-", "_"), lambda d: None)(d)

    def shows_its_result(self, guide, d):
        """The chain's last command prints what it made (a query, a count, a
        table), not nothing: run again in its folder it prints lines, which
        the chain printed too (a loop's body is judged by its own check)."""
        commands = [l for l in self.block(guide).replace("\\\n", " ").splitlines()
                    if l.strip() and not l.lstrip().startswith(("#", "```"))]
        last = commands[-1].strip()
        shows = r"^(bcftools (query|view|isec)|samtools view|cat|grep|done\b|\S*python3\S* \S*scripts/\S+\.py)"
        self.assertRegex(last, shows, guide)
        if last == "done":
            return
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", last], cwd=d, env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.strip(), "%s: %s prints nothing" % (guide, last))
        self.assertIn(p.stdout, self.output, guide)

    # ---- helpers of the germline, sharding, joint, read-preparation,
    # metrics and phasing-evaluation checks

    def table(self, path, first):
        """The rows of the tab-separated table in path whose header row
        starts with first, as dicts (up to the first empty line)."""
        with open(path) as f:
            lines = [l.rstrip("\n").split("\t") for l in f]
        at = [i for i, l in enumerate(lines) if l[0] == first][0]
        rows = []
        for l in lines[at + 1:]:
            if l == [""]:
                break
            rows.append(dict(zip(lines[at], l)))
        return rows

    def count(self, *args):
        rc, out, err = tool(SAMTOOLS, "view", "-c", *args)
        self.assertEqual(rc, 0, err)
        return int(out)

    def normalized(self, d, name):
        """name of d left-aligned against d's ref.fa by bcftools, indexed."""
        out = os.path.join(self.tmp, "norm_%s_%s" % (os.path.basename(d), name))
        rc, _, err = tool(BCFTOOLS, "norm", "-f", os.path.join(d, "ref.fa"), "-Oz", "-o", out, os.path.join(d, name))
        self.assertEqual(rc, 0, err)
        rc, _, err = tool(BCFTOOLS, "index", "-t", "-f", out)
        self.assertEqual(rc, 0, err)
        return out

    def isec(self, a, b):
        """bcftools isec of a and b (alleles must agree): the CHROM POS REF
        ALT of the sites only in a, only in b and in both."""
        got = []
        for opts in (["-C", "-w1"], ["-C", "-w1"], ["-n=2", "-w1"]):
            first, second = (b, a) if len(got) == 1 else (a, b)
            rc, out, err = tool(BCFTOOLS, "isec", "-c", "none", *opts, first, second)
            self.assertEqual(rc, 0, err)
            got.append([tuple(l.split("\t")[:2] + l.split("\t")[3:5]) for l in out.splitlines()
                        if not l.startswith("#")])
        return got

    def marked_like_samtools(self, d, inp, marked):
        """The reads marked duplicate in marked are those samtools markdup
        marks in inp, and there are some."""
        md = os.path.join(self.tmp, "markdup_%s.bam" % os.path.basename(d))
        p = subprocess.run("%s collate -O -u %s | %s fixmate -m -u - - | %s sort -u - | %s markdup -u - %s"
                           % ((SAMTOOLS, os.path.join(d, inp)) + (SAMTOOLS,) * 3 + (md,)), shell=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout)
        flagged = []
        for bam in (md, os.path.join(d, marked)):
            rc, out, err = tool(SAMTOOLS, "view", "-f", "0x400", bam)
            self.assertEqual(rc, 0, err)
            flagged.append(sorted(tuple(l.split("\t")[:4]) for l in out.splitlines()))
        self.assertGreater(len(flagged[0]), 0)
        self.assertEqual(flagged[1], flagged[0])
        # Every read is written once.
        self.assertEqual(self.count(os.path.join(d, marked)), self.count(os.path.join(d, inp)))
        return len(flagged[0])

    def aligned_bases(self, d, bam, known=None):
        """Per first and second of pair, the mapped primary reads not marked
        duplicate of bam: [reads, aligned bases, bases unlike the reference,
        reverse reads, expected errors by base quality], leaving out the
        reference places of the records of the VCF known."""
        with pysam.FastaFile(os.path.join(d, "ref.fa")) as fa:
            seqs = {c: fa.fetch(c).upper() for c in fa.references}
        skip = set()
        if known:
            with pysam.VariantFile(os.path.join(d, known)) as v:
                for r in v:
                    skip.update((r.chrom, p) for p in range(r.pos - 1, r.pos + len(r.ref)))
        # The aligned pairs a block of matches at a time (CIGAR M, = and X),
        # the places skipped taken out of a block one by one.
        skipped = collections.defaultdict(list)
        for c, p in sorted(skip):
            skipped[c].append(p)
        error = [10 ** (-q / 10) for q in range(256)]
        got = {1: [0, 0, 0, 0, 0.0], 2: [0, 0, 0, 0, 0.0]}
        with pysam.AlignmentFile(os.path.join(d, bam)) as f:
            for r in f:
                if r.is_unmapped or r.is_secondary or r.is_supplementary or r.is_duplicate:
                    continue
                c = got[1 if r.is_read1 else 2]
                c[0] += 1
                c[3] += r.is_reverse
                ref, seq, quals = seqs[r.reference_name], r.query_sequence, r.query_qualities
                places = skipped.get(r.reference_name, [])
                qp, rp = 0, r.reference_start
                for op, n in r.cigartuples:
                    if op in (0, 7, 8):
                        c[1] += n
                        c[2] += sum(a != b for a, b in zip(seq[qp:qp + n], ref[rp:rp + n]))
                        c[4] += sum(error[q] for q in quals[qp:qp + n])
                        for p in places[bisect.bisect_left(places, rp):bisect.bisect_left(places, rp + n)]:
                            c[1] -= 1
                            c[2] -= seq[qp + p - rp] != ref[p]
                            c[4] -= error[quals[qp + p - rp]]
                    if op in (0, 1, 4, 7, 8):
                        qp += n
                    if op in (0, 2, 3, 7, 8):
                        rp += n
        return got

    def calls_are_known(self, d, cohort, samples):
        """Left-aligned, cohort's records are the known variants, and every
        sample has the known genotype."""
        known, calls = self.normalized(d, "known.vcf.gz"), self.normalized(d, cohort)
        only_known, only_calls, both = self.isec(known, calls)
        self.assertEqual((only_known, only_calls), ([], []))
        self.assertGreater(len(both), 40)
        rc, out, err = tool(BCFTOOLS, "query", "-l", calls)
        self.assertEqual(out.split(), samples)
        gts = []
        for path in (known, calls):
            rc, out, err = tool(BCFTOOLS, "query", "-f", "%CHROM %POS %REF %ALT[ %GT]\n", path)
            self.assertEqual(rc, 0, err)
            gts.append({tuple(l.split()[:4]): l.split()[4:] for l in out.splitlines()})
        for site, (gt,) in gts[0].items():
            self.assertEqual(gts[1][site], [gt] * len(samples), site)

    def check_filtered(self, d, cohort, filtered, guide):
        """The filter keeps every record and sets its FILTER column; at 99 %
        truth sensitivity the truth sites (the calls that are known variants,
        both left-aligned by bcftools) pass but for the share the tranche
        leaves out, and the guide states how many pass."""
        records = self.records(os.path.join(d, filtered))
        self.assertEqual([r[:5] for r in records], [r[:5] for r in self.records(os.path.join(d, cohort))])
        self.assertTrue(all(r[6] != "." for r in records))
        self.assertTrue(all("VQSLOD=" in r[7] for r in records))
        # The known set is written left-aligned, as bcftools writes it: a
        # resource is matched by place, so a shifted indel would be unseen.
        raw, known = os.path.join(d, "known.vcf.gz"), self.normalized(d, "known.vcf.gz")
        self.assertEqual([r[:5] for r in self.records(raw)], [r[:5] for r in self.records(known)])
        norm = self.normalized(d, filtered)
        _, _, truth = self.isec(norm, known)
        passed = [r for r in self.records(norm) if r[6] == "PASS" and tuple(r[:2] + r[3:5]) in set(truth)]
        with open(os.path.join(d, "cohort.tranches")) as f:
            lines = [l.rstrip("\n").split(",") for l in f if not l.startswith("#")]
        at99 = [dict(zip(lines[0], l)) for l in lines[1:] if float(l[0]) == 99][0]
        self.assertEqual((len(truth), len(passed)),
                         (int(at99["accessibleTruthSites"]), int(at99["callsAtTruthSites"])))
        # Every known variant is called and seen as a truth site.
        self.assertEqual(len(truth), len(self.records(known)))
        self.assertGreaterEqual(len(passed), len(truth) * 95 // 100)
        self.assertGreater(len(truth), 40)
        self.assertIn("%d of the %d known variants pass" % (len(passed), len(truth)), self.guide_text(guide))
        # The chain printed each site's filter.
        for r in records:
            self.assertIn("\t".join(r[:2] + r[3:5] + [r[6]]) + "\t", self.output)

    def check_germline(self, d):
        self.marked_like_samtools(d, "in.bam", "dedup.bam")
        # The calibration table applies to both samples' reads: the second
        # sample keeps the read group the table was made from.
        self.assertNotIn("none of the QualCal tables is applicable", self.output)
        with open(os.path.join(d, "recal.table")) as f:
            self.assertEqual(f.readline(), "#:QUORVANE_QCAL_TABLE.V1:5\n")
        # Both samples carry the known variants; the second one has half of
        # the first one's reads.
        self.calls_are_known(d, "cohort.vcf.gz", ["SAMPLE", "SAMPLE2"])
        rc, out, err = tool(BCFTOOLS, "query", "-f", "[%DP ]\n", os.path.join(d, "cohort.vcf.gz"))
        depths = [[int(x) for x in l.split()] for l in out.splitlines()]
        ratio = sum(b for a, b in depths) / sum(a for a, b in depths)
        self.assertTrue(0.35 < ratio < 0.65, ratio)
        self.check_filtered(d, "cohort.vcf.gz", "cohort.filtered.vcf.gz", "germline")
        # The metrics of the calling pass count the reads it read.
        pair = [r for r in self.table(os.path.join(d, "aln_metrics.txt"), "CATEGORY") if r["CATEGORY"] == "PAIR"]
        self.assertEqual(int(pair[0]["TOTAL_READS"]), self.count(os.path.join(d, "dedup.bam")))
        self.assertEqual(int(pair[0]["PF_READS_ALIGNED"]), self.count("-F", "0x904", os.path.join(d, "dedup.bam")))
        ins = self.table(os.path.join(d, "is_metrics.txt"), "MEDIAN_INSERT_SIZE")[0]
        self.assertTrue(280 <= float(ins["MEDIAN_INSERT_SIZE"]) <= 320, ins)

    def check_sharding(self, d):
        parts = os.path.join(d, "calls.vcf.gz.parts")
        self.assertEqual(sorted(f for f in os.listdir(parts) if f.endswith(".vcf.gz")),
                         ["part0.vcf.gz", "part1.vcf.gz"])
        # The join is what one run over the whole sample writes.
        single = os.path.join(self.tmp, "sharding_single.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-t", "4", "-r", os.path.join(d, "ref.fa"), "-i", os.path.join(d, "in.bam"),
                                        "--algo", "Vuzizavazi", single])
        self.assertEqual(rc, 0, err)
        joined = self.records(os.path.join(d, "calls.vcf.gz"))
        self.assertGreater(len(joined), 40)
        self.assertEqual(joined, self.records(single))
        # Each part holds its own contigs' records only.
        for name, contigs in (("part0.vcf.gz", {"chr1"}), ("part1.vcf.gz", {"chr2", "chr3"})):
            rc, out, err = tool(BCFTOOLS, "query", "-f", "%CHROM\n", os.path.join(parts, name))
            self.assertEqual((rc, set(out.split())), (0, contigs), err)

    def check_joint(self, d):
        self.calls_are_known(d, "cohort.vcf.gz", ["SAMPLE", "B"])
        self.check_filtered(d, "cohort.vcf.gz", "cohort.filtered.vcf.gz", "joint")

    def check_read_preparation(self, d):
        dups = self.marked_like_samtools(d, "in.bam", "dedup.bam")
        # The duplicate table counts the pairs marked.
        lib = self.table(os.path.join(d, "dedup_metrics.txt"), "LIBRARY")
        self.assertEqual([(r["LIBRARY"], int(r["READ_PAIR_DUPLICATES"])) for r in lib], [("lib1", dups // 2)])
        # The table's mismatch totals are the reads' own, off the known sites.
        seen = self.aligned_bases(d, "dedup.bam", "known.vcf.gz")
        bases, errors, expected = (sum(c[i] for c in seen.values()) for i in (1, 2, 4))
        rows = [r for r in self.table(os.path.join(d, "recal.table"), "ReadGroup") if r["EventType"] == "M"]
        self.assertEqual(len(rows), 1)
        self.assertAlmostEqual(float(rows[0]["Observations"]) / bases, 1, delta=0.01)
        self.assertAlmostEqual(float(rows[0]["Errors"]) / errors, 1, delta=0.1)
        self.assertAlmostEqual(float(rows[0]["EstimatedQReported"]), -10 * math.log10(expected / bases), delta=0.5)
        # recal.bam is dedup.bam with other base qualities, still about as
        # many errors as the reads show.
        lines = []
        for bam in ("dedup.bam", "recal.bam"):
            rc, out, err = tool(SAMTOOLS, "view", os.path.join(d, bam))
            self.assertEqual(rc, 0, err)
            lines.append([l.split("\t") for l in out.splitlines()])
        self.assertEqual([l[:10] for l in lines[1]], [l[:10] for l in lines[0]])
        changed = sum(a[10] != b[10] for a, b in zip(*lines))
        self.assertGreater(changed, len(lines[0]) * 9 // 10)
        recal = self.aligned_bases(d, "recal.bam", "known.vcf.gz")
        self.assertTrue(0.75 < sum(c[4] for c in recal.values()) / errors < 1.33)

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
        # Each input maker says what it made: the pair's planted variants by
        # kind, as truth.tsv lists them, and the ladder's rung.
        with open(os.path.join(d, "truth.tsv")) as f:
            kinds = collections.Counter(l.split("\t")[4] for l in list(f)[1:])
        self.assertEqual(self.output.splitlines()[0], "tumor/normal pair: %d planted variants in tumor.bam (%s)"
                         % (sum(kinds.values()), ", ".join("%d %s" % (kinds[k], k) for k in sorted(kinds))))
        self.assertNotIn("0 planted variants", self.output)
        self.assertIn("\ncontamination ladder: 4 tumours (0 %, 2 %, 5 %, 10 % of another person's reads), no planted "
                      "variant; mix_tumor.bam is the 5 % one\n", self.output)
        calls = self.records(os.path.join(d, "calls.vcf.gz"))
        filtered = self.records(os.path.join(d, "filtered.vcf.gz"))
        self.assertEqual([r[:5] for r in filtered], [r[:5] for r in calls])
        # The calls are the tumor's planted variants: most pass, and the one
        # the normal's reads carry too is marked as such.
        with open(os.path.join(d, "truth.tsv")) as f:
            rows = [l.rstrip("\n").split("\t") for l in f][1:]
        planted = {tuple(r[:4]): r for r in rows if r[4] == "somatic"}
        panel = [tuple(r[:4]) for r in rows if r[4] == "panel"]
        in_normal = [k for k, r in planted.items() if r[6] == "1"]
        # The records are the somatic variants, as truth.tsv writes them
        # (left-aligned, as the caller does), every one: the panel of
        # normals takes out the sites its normals carry, and no germline
        # site is called.
        self.assertEqual((len(planted), len(panel)), (20, 2))
        self.assertEqual(sorted(tuple(r[:2] + r[3:5]) for r in filtered), sorted(planted))
        passed = [tuple(r[:2] + r[3:5]) for r in filtered if r[6] == "PASS"]
        self.assertEqual(len(passed), len(planted) - 2, filtered)
        self.assertEqual(len(in_normal), 1)
        marked = {tuple(r[:2] + r[3:5]): r[6].split(";") for r in filtered}
        self.assertIn("normal_artifact", marked.get(in_normal[0], []), filtered)
        # ROdoriro read the orientation priors: ROQ on every record, which a
        # run without them writes on none; the orientation filter marks the
        # planted 5 % SNV at chr2:5782 (and the text names it).
        self.assertTrue(all(re.search(r"(^|;)ROQ=\d", r[7]) for r in filtered), filtered)
        bare = os.path.join(self.tmp, "somatic_no_priors.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-r", "ref.fa", "--algo", "ROdoriro", "-v", "calls.vcf.gz", "--tumor_sample",
                                        "TUMOR", "--normal_sample", "NORMAL", "--contamination", "contamination.tsv",
                                        bare], cwd=d)
        self.assertEqual(rc, 0, err)
        self.assertFalse([r for r in self.records(bare) if "ROQ=" in r[7]])
        self.assertEqual(planted[("chr2", "5782", "T", "C")][5], "0.05")
        self.assertEqual([k for k, f in marked.items() if "orientation" in f], [("chr2", "5782", "T", "C")])
        self.assertIn("chr2:5782 T>C", self.guide_text("somatic"))
        # The sample names the chain gives are the SM of the read groups.
        for bam, sample in (("tumor.bam", "TUMOR"), ("normal.bam", "NORMAL")):
            rc, out, _ = tool(SAMTOOLS, "view", "-H", os.path.join(d, bam))
            self.assertEqual(sorted(set(re.findall(r"^@RG\t.*\tSM:([^\t\n]+)", out, re.M))), [sample])
        # The contamination is a fraction of the tumor's reads, within a few
        # errors of what was mixed in: none in the chain's tumor, 5 % in the
        # ladder's rung (as the contamination ladder's own test judges).
        for name, planted in (("contamination.tsv", 0.0), ("mix_contamination.tsv", 0.05)):
            with open(os.path.join(d, name)) as f:
                rows = [l.rstrip("\n").split("\t") for l in f]
            self.assertEqual(rows[0], ["sample", "contamination", "error"])
            self.assertEqual(rows[1][0], "TUMOR")
            c, e = float(rows[1][1]), float(rows[1][2])
            self.assertLessEqual(abs(c - planted), max(3 * e, 0.005), (name, c, e))
            self.assertIn("\t".join(rows[1]), self.output)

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
        # The state model on Mirrowen's segments: every segment labelled,
        # then gains and losses written where the panel has them, the
        # neutral ones left out, and no state the truth lacks.
        labelled = self.records(os.path.join(d, "labelled.vcf.gz"))
        self.assertEqual(len(labelled), len(rows))
        self.assertTrue(all(re.search(r"(^|;)LABEL=[123](;|$)", r[7]) for r in labelled))
        states = self.records(os.path.join(d, "states.vcf.gz"))
        self.assertTrue(states)
        called = []
        for r in states:
            info = dict(kv.split("=", 1) for kv in r[7].split(";") if "=" in kv)
            self.assertEqual(r[6], "PASS", r)
            self.assertIn((r[4], info["CN"]), (("<DUP>", "3"), ("<DEL>", "1")), r)
            called.append((r[0], int(r[1]) - 1, int(info["END"]), "+" if r[4] == "<DUP>" else "-"))
        result = cnv_score.score(truth, "CASE", called, 8)
        self.assertGreaterEqual(sum(r["found"] for r in result.values()), len(events) - 1, result)
        self.assertEqual(sum(r["calls"] for r in result.values()), len(called), result)
        self.assertEqual(sum(r["true"] for r in result.values()), len(called), result)
        # The second case, whose events share no target with the first's:
        # the model judged on segments it did not see, beside a threshold on
        # the mean depth ratio, both scored as above and stated in the guide.
        # A model that remembered its training segments' labels would call
        # the first case's places there, where this case has no event.
        truth2 = os.path.join(d, "truth2.bed")
        events2 = cnv_score.events_of(*cnv_score.read_truth(truth2, "CASE2"))
        self.assertEqual(len(events2), len(events))
        first = {i for _, a, b in events for i in range(a, b + 1)}
        self.assertFalse([e for e in events2 if first & set(range(e[1], e[2] + 1))], (events, events2))
        held = []
        for r in self.records(os.path.join(d, "states2.vcf.gz")):
            info = dict(kv.split("=", 1) for kv in r[7].split(";") if "=" in kv)
            self.assertIn((r[4], info["CN"]), (("<DUP>", "3"), ("<DEL>", "1")), r)
            held.append((r[0], int(r[1]) - 1, int(info["END"]), "+" if r[4] == "<DUP>" else "-"))
            self.assertIn("\t".join([r[0], r[1], info["END"], r[4], info["CN"], r[6]]) + "\n", self.output)
        threshold = []
        for r in self.records(os.path.join(d, "mirrowen2.vcf.gz")):
            info = dict(kv.split("=", 1) for kv in r[7].split(";") if "=" in kv)
            dps = dict(zip(r[8].split(":"), r[9].split(":")))["DPS"]
            mean = float(dps.split(",")[0])
            if mean >= 1.25 or mean <= 0.75:
                threshold.append((r[0], int(r[1]) - 1, int(info["END"]), "+" if mean >= 1.25 else "-"))
                self.assertIn("\t".join([r[0], r[1], info["END"], dps]) + "\n", self.output)
        stated = []
        for segs in (held, threshold):
            result = cnv_score.score(truth2, "CASE2", segs, 8)
            found = sum(r["found"] for r in result.values())
            false = len(segs) - sum(r["true"] for r in result.values())
            stated.append((found, false))
            self.assertGreaterEqual(found, len(events2) // 2, result)
            self.assertLessEqual(false, 1, result)
        # The one false call both make is the same segment, a loss that
        # overlaps a planted loss and runs too far past its end: a boundary
        # error, not an event of their own.
        targets2, _ = cnv_score.read_truth(truth2, "CASE2")

        def false_calls(segs):
            out = []
            for seg in segs:
                lo, hi = cnv_score.target_span(targets2, seg)
                true = [e for e in events2 if cnv_score.KINDS[e[0]] == seg[3]
                        and min(hi, e[2]) >= max(lo, e[1]) and lo >= e[1] - 8 and hi <= e[2] + 8]
                if not true:
                    out.append((seg, lo, hi))
            return out
        wrong = [false_calls(segs) for segs in (held, threshold)]
        self.assertEqual([len(w) for w in wrong], [1, 1], wrong)
        (seg_a, lo_a, hi_a), (seg_b, lo_b, hi_b) = wrong[0][0], wrong[1][0]
        self.assertEqual(((seg_a[3], lo_a, hi_a), (seg_b[3], lo_b, hi_b)), ((seg_a[3], lo_a, hi_a),) * 2, wrong)
        self.assertEqual(seg_a[3], "-")
        self.assertTrue([e for e in events2 if e[0] == "loss" and min(hi_a, e[2]) >= max(lo_a, e[1])], wrong)
        text = self.guide_text("copy-number")
        self.assertIn("the one false call both make is the same segment, a loss that overlaps a planted loss and "
                      "reaches past its end", text)
        self.assertIn("On the second case the model finds %d of its 8 planted events, with %d false call%s; the "
                      "threshold on the mean depth ratio finds %d, with %d false call%s"
                      % (stated[0][0], stated[0][1], "" if stated[0][1] == 1 else "s",
                         stated[1][0], stated[1][1], "" if stated[1][1] == 1 else "s"), text)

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
        # The made-up model and the one without booster: told apart by
        # their IDs, the same records, and the chain printed both.
        ids = []
        for name in ("calls.vcf.gz", "calls0.vcf.gz"):
            rc, header, err = tool(BCFTOOLS, "view", "-h", os.path.join(d, name))
            ids.append(re.findall(r"(?m)^##QuorvaneModelID=(.*)$", header))
            rc, out, err = tool(BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%INFO/SVTYPE\t%INFO/SVLEN\t%INFO/AF\t%FILTER\n",
                                os.path.join(d, name))
            self.assertEqual(rc, 0, err)
            self.assertIn("##QuorvaneModelID=%s\n%s" % (ids[-1][0], out), self.output)
        self.assertEqual(ids, [["sv1"], ["sv0"]])
        self.assertEqual(self.records(os.path.join(d, "calls.vcf.gz")), self.records(os.path.join(d, "calls0.vcf.gz")))

    def held_out_counts(self, scored, truth, kept):
        """Of scored's chr2 records, [[true kept, true rejected], [false
        kept, false rejected]] (true: truth holds its place and alleles),
        and those counts are the ones the chain printed."""
        got = [[0, 0], [0, 0]]
        _, only, both = self.isec(scored, truth)
        true_sites = set(both)
        for r in self.records(scored):
            if r[0] == "chr2":
                got[tuple(r[:2] + r[3:5]) not in true_sites][r[6] != kept] += 1
        for i, label in enumerate(("true", "false")):
            for j, filt in enumerate((kept, "MLrejected")):
                if got[i][j]:
                    self.assertRegex(self.output, r"(?m)^ +%d %s\t%s$" % (got[i][j], label, re.escape(filt)))
        return got

    def check_models(self, d):
        # The calls carry no label: the model learnt from the truth VCF.
        self.assertFalse([r for r in self.records(os.path.join(d, "calls.vcf.gz")) if "LABEL" in r[7]])
        rows = self.records(os.path.join(d, "scored.vcf.gz"))
        self.assertTrue(rows and all("ML_PROB=" in r[7] for r in rows))
        # On the held-out chr2 the tumor/normal model keeps most true calls
        # and rejects most false ones: far more right than any one score
        # for every call, which keeps or rejects them all.
        (tk, tr), (fk, fr) = self.held_out_counts(os.path.join(d, "scored.vcf.gz"), os.path.join(d, "truth.vcf.gz"),
                                                  "PASS")
        self.assertGreater(min(tk + tr, fk + fr), 1000)
        self.assertGreater(tk, 0.9 * (tk + tr))
        self.assertGreater(fr, 0.9 * (fk + fr))
        self.assertGreater(tk + fr, max(tk + tr, fk + fr) + 0.8 * min(tk + tr, fk + fr))
        self.check_models_unnamed_samples(d)
        # The DNA model: the labels are the known genotypes, 0/0 for the
        # calls the known variants lack, and both kinds are there, once the
        # known variants are written as bcftools writes them (a third of
        # the known SNPs come as MNPs, which byte-wise matching mislabels).
        rc, out, err = tool(BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t[%LABEL]\n",
                            os.path.join(d, "dna_labelled.vcf.gz"))
        self.assertEqual(rc, 0, err)
        labels = [l.split("\t") for l in out.splitlines()]
        raw = self.records(os.path.join(d, "dna_known.vcf.gz"))
        self.assertGreater(len([r for r in raw if len(r[3]) == len(r[4]) == 2]), 50)
        norm = os.path.join(self.tmp, "models_known_norm.vcf.gz")
        rc, _, err = tool(BCFTOOLS, "norm", "-f", os.path.join(d, "dna_ref.fa"), "-m", "-any", "-a",
                          "--atom-overlaps", ".", "-Oz", "-o", norm, os.path.join(d, "dna_known.vcf.gz"))
        self.assertEqual(rc, 0, err)
        known = {tuple(r[:2] + r[3:5]): r[9].split(":")[0] for r in self.records(norm)}
        self.assertEqual(len(known), len(raw))
        self.assertEqual(len([l for l in labels if l[4] != "0/0"]), len(known))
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
        # The chain printed those counts.
        rc, _, err = tool(BCFTOOLS, "index", "-t", "-f", norm)
        self.assertEqual(rc, 0, err)
        (tk, tr), (fk, fr) = self.held_out_counts(os.path.join(d, "dna_scored.vcf.gz"), norm, ".")
        self.assertEqual((tk + tr, fk + fr), (len(true_calls), len(false_calls)))

    def check_models_unnamed_samples(self, d):
        """The chain's tumor/normal training and scoring, run on its calls
        less the header lines that name the samples (as another caller or a
        tool that rewrote the header leaves them): refused as the guide
        writes them, saying how to name the samples, and with
        --tumor_sample/--normal_sample the same scores as the chain's."""
        with gzip.open(os.path.join(d, "calls.vcf.gz"), "rt") as f:
            text = f.read()
        unnamed = "".join(l for l in text.splitlines(True) if not l.startswith(("##tumor_sample=", "##normal_sample=")))
        self.assertEqual(len(text.splitlines()) - len(unnamed.splitlines()), 2)
        self.assertNotIn("--tumor_sample", unnamed)  # nor a caller's command line that names them
        e2e_util.indexed_vcf(os.path.join(d, "unnamed.vcf"), unnamed)
        steps = [l.split() for l in self.block("models").replace("\\\n", " ").splitlines()
                 if re.match(r"driver .*--algo TNModel(Train|Apply) .*-v calls\.vcf\.gz", l)]
        self.assertEqual([w[w.index("--algo") + 1] for w in steps], ["TNModelTrain", "TNModelApply"])
        renamed = {"calls.vcf.gz": "unnamed.vcf.gz", "tn.model": "unnamed_tn.model",
                   "scored.vcf.gz": "unnamed_scored.vcf.gz"}
        for named in (False, True):
            for words in steps:
                words = [renamed.get(w, w) for w in words]
                at = words.index("--algo") + 2
                if named:
                    words[at:at] = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
                p = subprocess.run(words, cwd=d, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, timeout=300)
                with self.subTest(named=named, algo=words[at - 1]):
                    if named:
                        self.assertEqual(p.returncode, 0, p.stdout)
                    else:
                        self.assertNotEqual(p.returncode, 0, p.stdout)
                        self.assertIn("its header names no tumor and normal", p.stdout)
                        self.assertIn("name them with --tumor_sample and --normal_sample", p.stdout)
                if not named:
                    break  # the training is refused: nothing to apply
        self.assertEqual(self.records(os.path.join(d, "unnamed_scored.vcf.gz")),
                         self.records(os.path.join(d, "scored.vcf.gz")))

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

    def test_inputs_name_what_is_missing(self):
        # Without python3 (only the first set-up command run), or without a
        # tool that the chain runs after its inputs are made: the message says
        # what to install, and nothing is made.
        tools = os.path.join(self.tmp, "tools_without_bedtools")
        os.makedirs(tools, exist_ok=True)
        for t in ("dirname", "samtools", "bcftools", "bgzip", "tabix", "bwa", "art_illumina", "pbsim", "minimap2"):
            if shutil.which(t) and not os.path.lexists(os.path.join(tools, t)):
                os.symlink(shutil.which(t), os.path.join(tools, t))
        cases = [
            ("hybrid", dict(PYTHON=sys.executable, PATH=tools),
             "the hybrid inputs need bedtools, not found (scripts/install-deps.sh, without --run, installs them)"),
            ("germline", dict(PYTHON=os.path.join(self.tmp, "no_such_python3")),
             "python3 not found: the guides' inputs need python3 with numpy and pysam; ./scripts/install-deps.sh "
             "(without --run) installs them"),
        ]
        for family, extra, message in cases:
            with self.subTest(family=family):
                env = dict(e2e_util.clean_env(), QV_DRIVER=os.path.abspath(DRIVER), **extra)
                p = subprocess.run(["/bin/sh", "scripts/guide-inputs.sh", family, "chain-missing"], cwd=self.clone,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.clone, "chain-missing")))

    def placed(self, d, bam):
        """Of bam's primary short reads: [paralog reads, placed within 5
        bp], [unique reads, placed], [absent-copy reads, mapped, unmapped],
        from `samtools view` and the inputs' truth."""
        truth = {}
        with open(os.path.join(d, "truth.tsv")) as f:
            for line in f:
                c = line.rstrip("\n").split("\t")
                truth[(c[0], int(c[1]))] = (c[2], int(c[3])) if len(c) == 4 else c[2]
        copies = []
        with open(os.path.join(d, "paralogs.tsv")) as f:
            for line in f:
                c = line.split()
                copies += [(c[0], int(c[1]), int(c[2])), (c[3], int(c[4]), int(c[5]))]
        got = {"paralog": [0, 0], "unique": [0, 0], "absent": [0, 0, 0]}
        rc, out, err = tool(SAMTOOLS, "view", "-F", "0x900", os.path.join(d, bam))
        self.assertEqual(rc, 0, err)
        for l in out.splitlines():
            f = l.split("\t")
            flag = int(f[1])
            if len(f[9]) > 200:
                continue
            origin = truth[(f[0], flag & 0xC0)]
            if origin == "absent":
                got["absent"][0] += 1
                got["absent"][2 if flag & 4 else 1] += 1
            elif not isinstance(origin, str):
                kind = "paralog" if any(origin[0] == c and s <= origin[1] < e for c, s, e in copies) else "unique"
                got[kind][0] += 1
                got[kind][1] += not flag & 4 and f[2] == origin[0] and abs(int(f[3]) - 1 - origin[1]) <= 5
        return got

    def check_hybrid(self, d):
        # What the stages achieved against each read's true origin: more
        # paralog reads placed at it, the unique ones as they were, and the
        # chain printed these counts (as the guide states them).
        before, after = self.placed(d, "short.bam"), self.placed(d, "out.bam")
        self.assertGreater(after["paralog"][1], before["paralog"][1] + 30, (before, after))
        self.assertEqual(after["paralog"][0], before["paralog"][0])
        self.assertEqual(after["unique"], before["unique"])
        self.assertEqual(before["unique"][1], before["unique"][0])
        self.assertGreater(before["absent"][0], 1000)
        text = self.guide_text("hybrid")
        for bam, got in (("short.bam", before), ("out.bam", after)):
            for kind in ("paralog", "unique"):
                n, placed = got[kind]
                self.assertIn("%s\t%s reads\t%d\tplaced within 5 bp\t%d\t%.2f %%\n"
                              % (bam, kind, n, placed, 100.0 * placed / n), self.output)
                self.assertIn("{:,}".format(placed), text)
            self.assertIn("%s\tabsent-copy reads\t%d\tmapped\t%d\tunmapped\t%d\n" % ((bam,) + tuple(got["absent"])),
                          self.output)
        self.assertEqual(self.count(os.path.join(d, "unmap.bam")), after["absent"][2])
        self.assertIn("{:,} reads of the two copies absent".format(after["absent"][0]), text)
        self.assertRegex(self.output, r"Final result .*, move cnt \d+, unmap_cnt %d," % after["absent"][2])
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

    def check_metrics(self, d):
        bam = os.path.join(d, "in.bam")
        seen = self.aligned_bases(d, "in.bam")
        rows = {r["CATEGORY"]: r for r in self.table(os.path.join(d, "aln.txt"), "CATEGORY")}
        self.assertEqual(sorted(rows), ["FIRST_OF_PAIR", "PAIR", "SECOND_OF_PAIR"])
        for cat, flag in (("FIRST_OF_PAIR", "0x40"), ("SECOND_OF_PAIR", "0x80")):
            reads, bases, mismatches, reverse, _ = seen[1 if flag == "0x40" else 2]
            r = rows[cat]
            self.assertEqual(int(r["TOTAL_READS"]), self.count("-f", flag, "-F", "0x900", bam), cat)
            self.assertEqual(int(r["PF_READS_ALIGNED"]), reads, cat)
            self.assertEqual(int(r["PF_ALIGNED_BASES"]), bases, cat)
            self.assertAlmostEqual(float(r["PF_MISMATCH_RATE"]), mismatches / bases, delta=2e-6)
            self.assertAlmostEqual(float(r["STRAND_BALANCE"]), 1 - reverse / reads, delta=2e-6)
        self.assertEqual(int(rows["PAIR"]["TOTAL_READS"]), self.count("-F", "0x900", bam))
        self.assertEqual(int(rows["PAIR"]["PF_ALIGNED_BASES"]), sum(c[1] for c in seen.values()))
        # The insert sizes are the fixture's fragments (300 +- 30), as the
        # first mates' TLEN give them.
        rc, out, err = tool(SAMTOOLS, "view", "-f", "0x42", "-F", "0x90c", bam)
        self.assertEqual(rc, 0, err)
        sizes = sorted(abs(int(l.split("\t")[8])) for l in out.splitlines())
        ins = self.table(os.path.join(d, "is.txt"), "MEDIAN_INSERT_SIZE")
        self.assertEqual([r["PAIR_ORIENTATION"] for r in ins], ["FR"])
        ins = ins[0]
        self.assertEqual(int(ins["READ_PAIRS"]), len(sizes))
        self.assertEqual((int(ins["MIN_INSERT_SIZE"]), int(ins["MAX_INSERT_SIZE"])), (sizes[0], sizes[-1]))
        self.assertEqual(float(ins["MEDIAN_INSERT_SIZE"]), statistics.median(sizes))
        self.assertAlmostEqual(float(ins["MEAN_INSERT_SIZE"]), statistics.mean(sizes), delta=1e-5)
        self.assertAlmostEqual(float(ins["STANDARD_DEVIATION"]), statistics.stdev(sizes), delta=1e-5)
        self.assertTrue(290 < statistics.mean(sizes) < 310 and 25 < statistics.stdev(sizes) < 35)
        # GC bias: a window per reference place (less the ends), of the
        # reference's GC content, and every aligned read starts in one.
        seqs = e2e_util.read_fasta(os.path.join(d, "ref.fa"))
        gc = self.table(os.path.join(d, "gc.txt"), "ACCUMULATION_LEVEL")
        self.assertEqual([int(r["GC"]) for r in gc], list(range(101)))
        windows = sum(int(r["WINDOWS"]) for r in gc)
        self.assertTrue(0 <= sum(len(s) for s in seqs.values()) - windows <= 101 * len(seqs), windows)
        ref_gc = 100 * sum(s.upper().count("G") + s.upper().count("C") for s in seqs.values()) / \
            sum(len(s) for s in seqs.values())
        self.assertAlmostEqual(sum(int(r["GC"]) * int(r["WINDOWS"]) for r in gc) / windows, ref_gc, delta=1)
        aligned = self.count("-F", "0x904", bam)
        self.assertEqual(sum(int(r["READ_STARTS"]) for r in gc), aligned)
        norm = sum(float(r["NORMALIZED_COVERAGE"]) * int(r["WINDOWS"]) for r in gc) / windows
        self.assertAlmostEqual(norm, 1, delta=0.01)
        summary = self.table(os.path.join(d, "gc_summary.txt"), "ACCUMULATION_LEVEL")
        self.assertEqual([(r["ACCUMULATION_LEVEL"], int(r["TOTAL_CLUSTERS"]), int(r["ALIGNED_READS"]))
                          for r in summary], [("All Reads", self.count("-f", "0x40", "-F", "0x900", bam), aligned)])
        # Mean quality by cycle: the first mates' cycles, then the second
        # mates', as samtools stats counts them by cycle.
        rc, out, err = tool(SAMTOOLS, "stats", bam)
        self.assertEqual(rc, 0, err)
        want = {}
        for l in out.splitlines():
            f = l.split("\t")
            if f[0] in ("FFQ", "LFQ"):
                counts = [int(x) for x in f[2:]]
                want[int(f[1]) + (100 if f[0] == "LFQ" else 0)] = \
                    sum(q * n for q, n in enumerate(counts)) / sum(counts)
        mqc = self.table(os.path.join(d, "mqc.txt"), "CYCLE")
        self.assertEqual([int(r["CYCLE"]) for r in mqc], sorted(want))
        for r in mqc:
            self.assertAlmostEqual(float(r["MEAN_QUALITY"]), want[int(r["CYCLE"])], delta=1e-5)

    def check_phasing_evaluation(self, d):
        calls = self.records(os.path.join(d, "calls.vcf.gz"))
        phased = self.records(os.path.join(d, "phased.vcf.gz"))
        self.assertEqual([r[:8] for r in phased], [r[:8] for r in calls])
        # Most heterozygous SNPs are phased, each with its block (PS, the
        # place of a block's first SNP); other calls only inside a block of
        # SNPs, and a phased genotype always with its block.
        het_snps = phased_snps = 0
        snp_blocks, other_blocks = set(), set()
        for r in phased:
            fmt = dict(zip(r[8].split(":"), r[9].split(":")))
            snp = len(r[3]) == 1 and all(len(a) == 1 for a in r[4].split(","))
            self.assertEqual("|" in fmt["GT"], "PS" in fmt, r)
            if snp and fmt["GT"] in ("0/1", "0|1", "1|0"):
                het_snps += 1
                if "PS" in fmt:
                    phased_snps += 1
                    self.assertTrue(fmt["PS"].isdigit() and int(fmt["PS"]) <= int(r[1]), r)
                    snp_blocks.add(fmt["PS"])
            elif "PS" in fmt:
                other_blocks.add(fmt["PS"])
        self.assertGreater(het_snps, 30)
        self.assertGreater(phased_snps, 0.85 * het_snps)
        self.assertLessEqual(other_blocks, snp_blocks)
        # Against the simulated haplotypes: the long reads span several
        # heterozygotes each, so most are phased, in blocks of many variants,
        # with hardly a switch. A phaser that put each in a block of its own
        # would have as many blocks as variants.
        import phaser_fixture
        got = phaser_fixture.score(os.path.join(d, "truth.vcf.gz"), os.path.join(d, "phased.vcf.gz"), gap=(0, 0))
        self.assertGreater(got["phased_share"], 0.8, got)
        self.assertLessEqual(got["blocks"], got["phased"] // 10, got)
        self.assertLessEqual(got["switches"] + got["flips"], 1, got)
        sizes = collections.Counter(dict(zip(r[8].split(":"), r[9].split(":"))).get("PS") for r in phased)
        sizes.pop(None, None)
        self.assertGreater(sum(n for n in sizes.values() if n >= 2), 0.95 * sum(sizes.values()), sizes)
        # The chain prints its score in the guide's words, and the guide
        # states what it prints.
        sys.path.insert(0, os.path.join(self.clone, "scripts"))
        import phase_score
        said = phase_score.sentence(got)
        self.assertIn("\n" + said + "\n", self.output)
        self.assertIn(said, self.guide_text("phasing-evaluation"))
        # The query lists the block's heterozygotes and the homozygous calls.
        rc, out, err = tool(BCFTOOLS, "query", "-i", 'GT~"|"', "-f", "[%GT]\n", os.path.join(d, "phased.vcf.gz"))
        self.assertEqual(rc, 0, err)
        gts = collections.Counter("het" if len(set(g.split("|"))) == 2 else "hom" for g in out.split())
        self.assertEqual(gts["het"], got["phased"], gts)
        # The report's numbers are bcftools' counts of the same files.
        report = os.path.join(d, "eval_report.txt")
        only_eval, only_comp, both = self.isec(os.path.join(d, "phased.vcf.gz"), os.path.join(d, "truth.vcf.gz"))
        self.assertGreater(len(both), 30)
        over = [r for r in self.table(report, "CompOverlap") if r["Novelty"] == "all"][0]
        self.assertEqual([int(over[k]) for k in ("nEvalVariants", "novelSites", "nVariantsAtComp", "nConcordant")],
                         [len(phased), len(only_eval), len(both), len(both)])
        val = [r for r in self.table(report, "ValidationReport") if r["Novelty"] == "all"][0]
        self.assertEqual([int(val[k]) for k in ("TP", "FP", "FN")], [len(both), 0, len(only_comp)])
        rc, out, err = tool(BCFTOOLS, "query", "-f", "%REF %ALT [%GT]\n", os.path.join(d, "phased.vcf.gz"))
        self.assertEqual(rc, 0, err)
        rows = [l.split() for l in out.splitlines()]
        snps = [r for r in rows if len(r[0]) == len(r[1]) == 1]
        ti = sum({r[0], r[1]} in ({"A", "G"}, {"C", "T"}) for r in snps)
        counts = [r for r in self.table(report, "CountVariants") if r["Novelty"] == "all"][0]
        self.assertEqual([int(counts[k]) for k in ("nSNPs", "nInsertions", "nDeletions", "nHets", "nHomVar")],
                         [len(snps), sum(len(r[1]) > len(r[0]) for r in rows),
                          sum(len(r[1]) < len(r[0]) for r in rows),
                          sum(r[2].replace("|", "/") in ("0/1", "1/0") for r in rows),
                          sum(r[2].replace("|", "/") == "1/1" for r in rows)])
        titv = [r for r in self.table(report, "TiTvVariantEvaluator") if r["Novelty"] == "all"][0]
        self.assertEqual((int(titv["nTi"]), int(titv["nTv"])), (ti, len(snps) - ti))


if __name__ == "__main__":
    unittest.main()

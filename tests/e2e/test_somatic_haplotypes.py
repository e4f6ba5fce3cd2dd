"""Region assembly, read likelihoods and realignment of the haplotype
somatic callers Trevasin2 and Pardune2 on the seeded somatic fixture
(somatic_fixture.py): the haplotype BAM passes samtools and Picard, its
haplotypes whose events are all planted spell the planted sequence, the
planted somatic sites show up as haplotype events, realigned reads fit the
reference no worse (summed NM by samtools calmd) than bwa placed them; the
likelihood dump and the haplotype BAM do not depend on phmm_chunk_size or
the thread count; the dbgloc dumps and the checkhap self-check run."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e_util as u
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need, picard

sys.path.insert(0, u.HERE)
import somatic_fixture  # noqa: E402

FIXTURE_DIR = os.path.join(u.TMP_BASE, "somatic_fixture")
PICARD = shutil.which("PicardCommandLine")
CONTIG = "chr1"
START, END = 1, 40000
INTERVAL = "%s:%d-%d" % (CONTIG, START, END)
# The traces of every region print some 100 MB over INTERVAL; the dumps are
# judged on the five regions of this stretch, all of them chunked.
DUMP = "chr1:10001-20000"
ALGOS = ("Trevasin2", "Pardune2")
ZH = re.compile(r"^A(\d+)_(\d+)_H(-?\d+)$")
CIGAR = re.compile(r"(\d+)([MIDNSHP=X])")


def tags(fields):
    return dict((t[:2], t[5:]) for t in fields[11:])


def left_normal(ref, pos, r, a):
    """A VCF-style allele (0-based pos) trimmed and shifted left as far as the
    reference repeats allow."""
    while len(r) > 1 and len(a) > 1 and r[-1] == a[-1]:
        r, a = r[:-1], a[:-1]
    while len(r) > 1 and len(a) > 1 and r[0] == a[0]:
        r, a, pos = r[1:], a[1:], pos + 1
    if len(r) != len(a) and (len(r) == 1 or len(a) == 1) and r[0] == a[0]:
        while pos > 0:
            prev = ref[pos - 1]
            if r[-1] != a[-1]:
                break
            r, a, pos = prev + r[:-1], prev + a[:-1], pos - 1
    return pos, r, a


def hap_events(ref, pos, cigar, seq):
    """(0-based position, ref, alt) events of an aligned sequence, with
    anchors for indels."""
    out, rp, sp = [], pos, 0
    for n, op in CIGAR.findall(cigar):
        n = int(n)
        if op in "M=X":
            for k in range(n):
                if ref[rp + k] != seq[sp + k]:
                    out.append((rp + k, ref[rp + k], seq[sp + k]))
            rp += n
            sp += n
        elif op == "I":
            out.append((rp - 1, ref[rp - 1], ref[rp - 1] + seq[sp:sp + n]))
            sp += n
        elif op == "D":
            out.append((rp - 1, ref[rp - 1:rp + n], ref[rp - 1]))
            rp += n
        elif op == "S":
            sp += n
    return out


@need(SAMTOOLS and u.BCFTOOLS and u.TABIX, "samtools, bcftools and tabix")
@need(all(map(shutil.which, ("art_illumina", "bwa"))), "art_illumina and bwa")
class SomaticHaplotypesTest(ScratchTestCase):
    scratch_prefix = "somatic_haps_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        cls.seq = u.read_fasta(cls.ref)
        cls.runs = {}

    def run_algo(self, algo, driver_args=("-t", "8"), algo_args=(), dbgloc=None, env=None, bam=True, expect_rc=0):
        """(stderr, haplotype BAM path) of one run."""
        key = (algo, tuple(driver_args), tuple(algo_args), dbgloc, tuple(sorted((env or {}).items())), bam)
        if key in self.runs:
            return self.runs[key]
        d = tempfile.mkdtemp(prefix="run", dir=self.tmp)
        out = os.path.join(d, "out.vcf.gz")
        hap = os.path.join(d, "haps.bam")
        args = ["-r", self.ref, "-i", self.tumor, "-i", self.normal, "--interval", INTERVAL] + list(driver_args)
        args += ["--algo", algo, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--trim_itr_errors", "0"]
        if bam:
            args += ["--bam_output", hap]
        args += list(algo_args) + [out]
        e = dict(env or {})
        if dbgloc:
            e["dbgloc"] = dbgloc
        # The dbgloc runs print some 100 MB in millions of small writes.
        rc, err = u.run_chatty(DRIVER, args, env=e or None, timeout=1200, tmp=d)
        self.assertEqual(rc, expect_rc, err[-3000:])
        self.runs[key] = (err, hap)
        return err, hap

    def records(self, bam):
        p = subprocess.run([SAMTOOLS, "view", bam], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return [l.split("\t") for l in p.stdout.splitlines()]

    def test_haplotype_bam_oracles(self):
        ref = self.seq[CONTIG]
        # planted allele -> the tumour clone carrying it (None: germline)
        clone = {"0.4": "t04", "0.1": "t01", "0.2": "t02", "0.05": "t005"}
        normal_planted = {}
        for v in self.truth:
            if v["contig"] == CONTIG:
                key = left_normal(ref, v["pos"] - 1, v["ref"], v["alt"])
                normal_planted[key] = None if v["kind"] == "germline" else clone["%g" % v["af"]]
        for algo in ALGOS:
            with self.subTest(algo=algo):
                _, bam = self.run_algo(algo)
                p = subprocess.run([SAMTOOLS, "quickcheck", "-v", bam], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertTrue(os.path.exists(bam + ".bai"))
                recs = self.records(bam)
                haps = [r for r in recs if r[0] == "HAPLOTYPE"]
                reads = [r for r in recs if r[0] != "HAPLOTYPE"]
                self.assertGreater(len(haps), 20)
                self.assertGreater(len(reads), 1000)
                keys = [(r[2], int(r[3])) for r in recs]
                self.assertEqual(keys, sorted(keys))
                regions = {}
                for r in haps:
                    m = ZH.match(tags(r)["ZH"])
                    self.assertTrue(m, r[:6])
                    regions.setdefault((m.group(1), m.group(2)), set()).add(int(m.group(3)))
                for hs in regions.values():
                    self.assertEqual(hs, set(range(len(hs))))
                    self.assertGreaterEqual(len(hs), 2)
                for r in reads:
                    t = tags(r)
                    m = ZH.match(t["ZH"])
                    self.assertTrue(m, r[:6])
                    self.assertTrue(re.match(r"^A%s_%s_H%s_R\d+$" % m.groups(), t["ZR"]), t)
                    self.assertIn((m.group(1), m.group(2)), regions)
                    self.assertTrue(int(m.group(3)) < len(regions[(m.group(1), m.group(2))]))
                    self.assertLessEqual(int(r[4]), 254)
                # haplotypes whose events are all planted spell the planted
                # sequence over their span
                with_events = 0
                seen = set()
                for r in haps:
                    pos = int(r[3]) - 1
                    events = hap_events(ref, pos, r[5], r[9])
                    norm = [left_normal(ref, *e) for e in events]
                    seen.update(norm)
                    if not events or not all(e in normal_planted for e in norm):
                        continue
                    with_events += 1
                    # one haplotype never joins the variants of two clones
                    clones = {normal_planted[e] for e in norm} - {None}
                    self.assertLessEqual(len(clones), 1, (r[:6], norm))
                    span = sum(int(n) for n, op in CIGAR.findall(r[5]) if op in "MD=XN")
                    want, at = [], pos
                    for p0, rr, aa in sorted(events):
                        want.append(ref[at:p0])
                        want.append(aa)
                        at = p0 + len(rr)
                    want.append(ref[at:pos + span])
                    self.assertEqual("".join(want), r[9], r[:6])
                self.assertGreater(with_events, 10)
                # most planted somatic sites of fraction 0.2 and above are events
                somatic = [left_normal(ref, v["pos"] - 1, v["ref"], v["alt"]) for v in self.truth
                           if v["kind"] == "somatic" and v["af"] >= 0.2 and v["contig"] == CONTIG
                           and START + 150 <= v["pos"] <= END - 150]
                self.assertGreater(len(somatic), 3)
                found = sum(1 for s in somatic if s in seen)
                self.assertGreaterEqual(found, 0.8 * len(somatic), (found, len(somatic)))

    @need(PICARD, "Picard (PicardCommandLine)")
    def test_picard_validates_haplotype_bam(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                _, bam = self.run_algo(algo)
                # Only the reads of calling regions are in the file, moved to
                # their realigned places: mates may be missing or elsewhere.
                p = picard("ValidateSamFile", "I=" + bam, "MODE=SUMMARY", "IGNORE_WARNINGS=true",
                           "IGNORE=MATE_NOT_FOUND", "IGNORE=MISMATCH_MATE_ALIGNMENT_START",
                           "IGNORE=MISMATCH_FLAG_MATE_NEG_STRAND", "IGNORE=INVALID_INSERT_SIZE",
                           "IGNORE=MISMATCH_MATE_REF_INDEX", "IGNORE=MISMATCH_FLAG_MATE_UNMAPPED",
                           "IGNORE=MISMATCH_MATE_CIGAR_STRING", "IGNORE=MATES_ARE_SAME_END", text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr[-3000:])
                self.assertIn("No errors found", p.stdout)

    def nm_by_read(self, bam):
        """{(name, first/second): (NM, ZH)} of primary read records, NM by
        samtools calmd."""
        calmd = subprocess.run([SAMTOOLS, "calmd", bam, self.ref], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        self.assertEqual(calmd.returncode, 0, calmd.stderr[-2000:])
        out = {}
        for line in calmd.stdout.splitlines():
            if line.startswith("@"):
                continue
            f = line.split("\t")
            flag = int(f[1])
            if flag & 0x904 or f[0] == "HAPLOTYPE":
                continue
            out[(f[0], flag & 0xc0)] = (int(tags(f).get("NM", "0")), tags(f).get("ZH", ""))
        return out

    def test_realigned_reads_fit_no_worse(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                _, bam = self.run_algo(algo)
                ours = {k: v[0] for k, v in self.nm_by_read(bam).items() if not v[1].endswith("_H-1")}
                self.assertGreater(len(ours), 500)
                # the same reads as bwa placed them
                sub = os.path.join(self.tmp, algo + "_input.sam")
                names = os.path.join(self.tmp, algo + "_names.txt")
                with open(names, "w") as f:
                    f.write("".join(sorted({n + "\n" for n, _ in ours})))
                theirs = {}
                for src in (self.tumor, self.normal):
                    subprocess.run([SAMTOOLS, "view", "-h", "-N", names, "-o", sub, src, INTERVAL], check=True)
                    for k, v in self.nm_by_read(sub).items():
                        theirs[k] = v[0]
                common = [k for k in ours if k in theirs]
                self.assertGreaterEqual(len(common), 0.95 * len(ours))
                self.assertLessEqual(sum(ours[k] for k in common), sum(theirs[k] for k in common))

    def likelihood_blocks(self, err):
        """The bit-16 lines of each region, as sorted blocks (regions of
        different shards print in any order)."""
        blocks, cur = [], None
        for line in err.splitlines():
            if line.startswith("@"):
                cur = [line]
                blocks.append(cur)
            elif cur is not None and re.match(r"^(#\S+:\d+-\d+$|REF\t|HAP\t|R\d+ |\t-?\d)", line):
                cur.append(line)
        return sorted("\n".join(b) for b in blocks)

    def test_chunk_and_thread_invariance(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                base_err, base_bam = self.run_algo(algo, ("-t", "8"), ("--phmm_chunk_size", "1000"),
                                                   dbgloc="%s#16" % INTERVAL)
                blocks = self.likelihood_blocks(base_err)
                self.assertGreater(len(blocks), 20)
                # a read line (index, name, start, length, CIGAR, sample), then
                # its likelihood per haplotype, times ln 10
                read = re.compile(r"^R\d+ \S+\t\d+\t\d+\t(\d+[MIDSH])+\t[TN]\n(\t-?\d+\.\d\d){2,}$", re.M)
                called = [b for b in blocks if re.search(r"^#", b, re.M)]
                self.assertGreater(len(called), 10)
                self.assertTrue(all(read.search(b) for b in called))
                self.assertTrue(any(re.search(r"^HAP\t\d+\t\d+\t\S+\t[ACGTN]+$", b, re.M) for b in blocks))
                base = self.records(base_bam)
                for threads, chunk in (("8", "0"), ("8", "100"), ("1", "1000"), ("1", "100")):
                    err, bam = self.run_algo(algo, ("-t", threads), ("--phmm_chunk_size", chunk),
                                             dbgloc="%s#16" % INTERVAL)
                    self.assertEqual(self.likelihood_blocks(err), blocks, (threads, chunk))
                    self.assertEqual(self.records(bam), base, (threads, chunk))

    def test_debug_dumps(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                err, _ = self.run_algo(algo, ("-t", "4"), ("--phmm_chunk_size", "100"), dbgloc="%s#12" % DUMP,
                                       bam=False)
                for text in ("extened active region chr1:", "refHaplotype : ", "haplotype after assembleReads:",
                             "doFeatureAssemble=f doHCAssemble=t", "after hc assembler, got ",
                             "c reads before phmm\n", "c reads after filtering:\n"):
                    self.assertIn(text, err)
                self.assertTrue(re.search(r"^\+chr1:\d+-\d+ R\d+xH\d+$", err, re.M))
                chunks = re.findall(r"^CHUNK chr1:\d+-\d+ R(\d+)xH(\d+) split into (\d+) chunks$", err, re.M)
                self.assertTrue(chunks)
                for r, h, n in chunks:
                    per = -(-100 // int(h))
                    self.assertEqual(int(n), -(-int(r) // per))
                    self.assertGreater(int(r) * int(h), 100)

    def test_pardune_multi_kmer_model(self):
        err, bam = self.run_algo("Pardune2", ("-t", "8"), ("--assemble_mode", "9"), dbgloc="%s#4" % DUMP)
        lines = re.findall(r"^Assembler inputs: original reads (\d+), downsampled reads (\d+), original median dp "
                           r"(\d+), downsampled median dp (\d+), read_length (\d+), minKmerSize (\d+), "
                           r"prune_factor (-?\d+)$", err, re.M)
        self.assertTrue(lines)
        for reads, kept, dp, dp2, length, k, pf in lines:
            self.assertEqual(int(k), 25)  # the multi-k-mer record's default
            self.assertGreater(int(length), int(k))
            self.assertGreaterEqual(int(pf), 0)
        self.assertTrue(self.records(bam))
        # The multi-k-mer assembler refuses the trace request of bit 16 at
        # the first region it assembles: the mode is refused before any.
        err, _ = self.run_algo("Pardune2", ("-t", "2"), ("--assemble_mode", "25"), bam=False, expect_rc=1)
        self.assertIn("Error: Pardune2: --assemble_mode value 25 is not in [0, 4] or in [8, 12]", err)
        self.assertNotIn("runLocalAssemblyByTrace", err)

    def test_checkhap_with_given_alleles(self):
        given = os.path.join(FIXTURE_DIR, "cosmic.vcf.gz")
        for algo in ALGOS:
            with self.subTest(algo=algo):
                err, bam = self.run_algo(algo, ("-t", "8"), ("--given", given), env={"checkhap": "1"})
                self.assertNotIn("given hap ", err)
                self.assertTrue(self.records(bam))


if __name__ == "__main__":
    unittest.main()

"""Read-based annotations and read-backed phasing end to end, through the
hidden FixtureCaller of the test build: with --clip_reads it scores the reads
over each site by the base they show there. samtools mpileup judges depth,
mapping quality, strand counts, the per-allele medians and the long/short-read
depths from the same reads (scipy the strand test); bcftools reads back the
phasing keys."""
import math
import os
import random
import unittest

try:
    from scipy import stats
except ImportError:
    stats = None

from e2e_util import BCFTOOLS, SAMTOOLS, TESTALGOS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run_tool, \
    read_fasta, vcf_header_lines

REF = os.path.join(TESTDATA, "ref.fa")

SITE_A = 1001  # unpaired reads: medians
SITE_B = 3001  # unpaired (long) and paired (short) reads
HET = "2:-20,0,-20"
ALT = {"A": "C", "C": "G", "G": "T", "T": "A"}


def reference():
    return read_fasta(REF)


def median(values):
    """Middle value, or the upper-rounded mean of the middle two; 0 for none."""
    v = sorted(values)
    if not v:
        return 0
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2] + 1) // 2


def pileup(bam, site, *opts):
    """Per read at chr1:site: (is_alt, mapq, base quality, 1-based read offset, flag, tlen, xr)."""
    tlen = {}
    for line in run_tool(SAMTOOLS, "view", bam, check=True).stdout.decode().splitlines():
        f = line.split("\t")
        tlen[f[0]] = int(f[8])
    p = run_tool(SAMTOOLS, "mpileup", "-B", "-A", "-Q", "0", "-d", "0", "-f", REF, "-r", "chr1:%d-%d" % (site, site),
                 "--no-output-ins", "--no-output-del", "--no-output-ends", "-s", "-O",
                 "--output-extra", "QNAME,FLAG,XR", "--output-sep", "|", *opts, bam, check=True)
    cols = p.stdout.decode().rstrip("\n").split("\t")
    bases, quals, mqs, bps = cols[4], cols[5], cols[6], cols[7].split(",")
    names, flags, xrs = cols[8].split(","), cols[9].split(","), cols[10].split("|")
    assert len(bases) == len(quals) == len(mqs) == len(bps) == len(names) == len(flags) == len(xrs)
    return [(b not in ".,", ord(mqs[i]) - 33, ord(quals[i]) - 33, int(bps[i]), int(flags[i]), tlen[names[i]], xrs[i])
            for i, b in enumerate(bases)]


def remapped(read):
    """The fixture's short reads name their earlier place in XR; chr2 means elsewhere."""
    return read[6].startswith("chr2")


def log10_sum(a, b):
    return max(a, b) + math.log10(1 + 10 ** (-abs(a - b)))


def diploid_pl(reads):
    """PL of 0/0, 0/1, 1/1 from reads with log10 likelihoods 0 for their allele and -3 for the other."""
    rows = [(-3.0, 0.0) if alt else (0.0, -3.0) for alt in reads]
    lik = [sum(log10_sum(r[j], r[k]) - math.log10(2) for r in rows) for (k, j) in ((0, 0), (0, 1), (1, 1))]
    m = max(lik)
    q = [round((x - m) * -10) * -0.1 for x in lik]
    pl = [round(-10 * x) for x in q]
    return [x - min(pl) for x in pl]


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
@need(BCFTOOLS, "bcftools")
@need(SAMTOOLS, "samtools")
@need(stats, "the python module scipy (python3-scipy)")
class Annotators(ScratchTestCase):
    scratch_prefix = "annot_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = reference()
        rng = random.Random(15)
        chr1 = cls.ref["chr1"]
        lines = []

        def read(name, flag, pos, length, site, alt, mapq, tlen=0, mpos=0, tags=""):
            seq = list(chr1[pos - 1:pos - 1 + length])
            if alt:
                seq[site - pos] = ALT[chr1[site - 1]]
            qual = "".join(chr(33 + rng.randint(10, 40)) for _ in seq)
            mate = ("=", mpos) if flag & 1 else ("*", 0)
            lines.append("\t".join([name, str(flag), "chr1", str(pos), str(mapq), "%dM" % length, mate[0],
                                    str(mate[1]), str(tlen), "".join(seq), qual, "RG:Z:rg1"] + ([tags] if tags else [])))

        # site A: unpaired reads at every offset, some of MAPQ 0
        for i in range(40):
            read("a%d" % i, rng.choice((0, 16)), SITE_A - rng.randint(0, 39), 40, SITE_A, i % 3 != 0,
                 0 if i % 7 == 3 else rng.randint(1, 60))
        # site B: long unpaired reads, short proper pairs (some remapped)
        for i in range(14):
            read("l%d" % i, rng.choice((0, 16)), SITE_B - rng.randint(0, 99), 100, SITE_B, i % 4 == 0,
                 rng.randint(1, 60))
        for i in range(18):
            pos = SITE_B - rng.randint(0, 39)
            tlen = rng.randint(150, 500)
            reverse = i % 2 == 1
            flag = 0x1 | 0x2 | (0x10 if reverse else 0x20)
            xr = ""
            if i % 6 == 0:
                xr = "XR:Z:chr2,100,+"
            elif i % 6 == 1:
                xr = "XR:Z:chr1,%d,%s" % (pos + 50, "-" if reverse else "+")
            read("s%d" % i, flag, pos, 40, SITE_B, i % 3 == 1, rng.randint(1, 60),
                 -tlen if reverse else tlen, pos + 100, xr)
        lines.sort(key=lambda l: int(l.split("\t")[3]))
        sam = cls.file("r.sam", "@HD\tVN:1.6\tSO:coordinate\n" +
                       "".join("@SQ\tSN:%s\tLN:%d\n" % (c, len(s)) for c, s in cls.ref.items()) +
                       "@RG\tID:rg1\tSM:S1\n" + "\n".join(lines) + "\n")
        cls.bam = os.path.join(cls.tmp, "r.bam")
        run_tool(SAMTOOLS, "view", "-b", "-o", cls.bam, sam, check=True)
        run_tool(SAMTOOLS, "index", cls.bam, check=True)

    def call(self, name, fixture, *algo_args):
        out = os.path.join(self.tmp, name)
        p = run_tool(TESTALGOS, "-r", REF, "-i", self.bam, "-t", "3", "--algo", "FixtureCaller", "--fixture", fixture,
                     *algo_args, out)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        check = run_tool(BCFTOOLS, "view", out)
        self.assertEqual(check.returncode, 0)
        self.assertEqual(check.stderr.decode(), "", out)
        return out

    def format_values(self, vcf, keys):
        fmt = "%POS" + "".join("[\\t%" + k + "]" for k in keys) + "\\n"
        rows = run_tool(BCFTOOLS, "query", "-f", fmt, vcf, check=True).stdout.decode().splitlines()
        return {int(r.split("\t")[0]): dict(zip(keys, r.split("\t")[1:])) for r in rows}

    def site(self, pos):
        ref = self.ref["chr1"][pos - 1]
        return "SITE\tchr1\t%d\t%s\t%s\t%s\n" % (pos, ref, ALT[ref], HET)

    def test_medians_and_hybrid_depths_against_mpileup(self):
        fixture = self.file("reads.txt", self.site(SITE_A) + self.site(SITE_B))
        keys = ["MBQ", "MPOS", "MFRL", "MMQ", "LAD", "SAD", "LPL", "SPL"]
        out = self.call("reads.vcf.gz", fixture, "--clip_reads", "--annotation", ",".join(keys))
        got = self.format_values(out, keys)
        self.assertEqual(sorted(got), [SITE_A, SITE_B])

        for pos, length in ((SITE_A, 40), (SITE_B, None)):
            with self.subTest(site=pos):
                reads = [r for r in pileup(self.bam, pos, "-q", "1") if r[1] <= 254]
                alt = [r for r in reads if r[0]]
                ref = [r for r in reads if not r[0]]
                self.assertTrue(alt and ref)
                mpos = []
                for r in alt:
                    n = length or (40 if r[4] & 1 else 100)
                    mpos.append(min(r[3] - 1, n - r[3]))
                self.assertEqual(got[pos]["MMQ"], str(median([r[1] for r in alt])))
                self.assertEqual(got[pos]["MBQ"], str(median([r[2] for r in alt])))
                self.assertEqual(got[pos]["MPOS"], str(median(mpos)))
                self.assertEqual(got[pos]["MFRL"], "%d,%d" % (median([abs(r[5]) for r in ref]),
                                                               median([abs(r[5]) for r in alt])))

        reads = pileup(self.bam, SITE_B)
        long_reads = [r[0] for r in reads if not r[4] & 1]
        short_reads = [r[0] for r in reads if r[4] & 1 and not remapped(r)]
        self.assertTrue(len(short_reads) < len([r for r in reads if r[4] & 1]))  # some were left out
        self.assertEqual(got[SITE_B]["LAD"], "%d,%d" % (long_reads.count(False), long_reads.count(True)))
        self.assertEqual(got[SITE_B]["SAD"], "%d,%d" % (short_reads.count(False), short_reads.count(True)))
        self.assertEqual(got[SITE_B]["LPL"], ",".join(map(str, diploid_pl(long_reads))))
        self.assertEqual(got[SITE_B]["SPL"], ",".join(map(str, diploid_pl(short_reads))))
        # site A has only unpaired reads: no short-read likelihoods, zero short-read depths
        self.assertEqual(got[SITE_A]["SPL"], ".")
        self.assertEqual(got[SITE_A]["SAD"], "0,0")

        header = vcf_header_lines(out)
        for line in (
                '##FORMAT=<ID=MBQ,Number=A,Type=Integer,Description="median base quality">',
                '##FORMAT=<ID=MPOS,Number=A,Type=Integer,Description="median distance from end of read">',
                '##FORMAT=<ID=MFRL,Number=R,Type=Integer,Description="median fragment length">',
                '##FORMAT=<ID=MMQ,Number=A,Type=Integer,Description="median mapping quality">',
                '##FORMAT=<ID=LAD,Number=R,Type=Integer,Description="Long read allele depth">',
                '##FORMAT=<ID=SAD,Number=R,Type=Integer,Description="Short read allele depth">',
                '##FORMAT=<ID=LPL,Number=G,Type=Integer,Description="Long read phred-scaled genotype likelihoods '
                'rounded to the closest integer">',
                '##FORMAT=<ID=SPL,Number=G,Type=Integer,Description="Short read phred-scaled genotype likelihoods '
                'rounded to the closest integer">'):
            self.assertIn(line, header)

    def test_depth_mapping_quality_and_strands_against_mpileup(self):
        fixture = self.file("strand.txt", self.site(SITE_A))
        out = self.call("strand.vcf.gz", fixture, "--clip_reads", "--annotation", "none,DP,MQ,SB,SAC,Entropy")
        info = run_tool(BCFTOOLS, "query", "-f", "%DP\t%MQ\t%FS\t%SOR\t%Entropy[\t%SAC]\n", out,
                        check=True).stdout.decode()
        dp, mq, fs, sor, entropy, sac = info.rstrip("\n").split("\t")
        p = run_tool(SAMTOOLS, "mpileup", "-B", "-A", "-Q", "0", "-q", "0", "-d", "0", "-f", REF,
                     "-r", "chr1:%d-%d" % (SITE_A, SITE_A), "--no-output-ends", "--output-MQ", self.bam, check=True)
        cols = p.stdout.decode().split("\t")
        bases, mqs = cols[4], [ord(c) - 33 for c in cols[6].rstrip("\n")]
        self.assertEqual(dp, cols[3])
        self.assertEqual(mq, "%.2f" % math.sqrt(sum(m * m for m in mqs) / len(mqs)))
        table = [bases.count("."), bases.count(","), sum(c.isupper() for c in bases if c.isalpha()),
                 sum(c.islower() for c in bases if c.isalpha())]
        self.assertEqual(sum(table), len(mqs))
        self.assertEqual(sac, ",".join(map(str, table)))
        pvalue = stats.fisher_exact([table[:2], table[2:]])[1]
        self.assertEqual(fs, "%.3f" % max(0.0, -10 * math.log10(pvalue)))
        a, b, c, d = (x + 1 for x in table)
        r = a * d / (b * c)
        self.assertEqual(sor, "%.3f" % math.log((r + 1 / r) * (min(a, b) / max(a, b)) / (min(c, d) / max(c, d))))
        # every read over the site counts, none was realigned to a haplotype: log10(N!) / N
        n = len(mqs)
        self.assertAlmostEqual(float(entropy), math.lgamma(n + 1) / math.log(10) / n, delta=0.0051)
        self.assertIn('##INFO=<ID=Entropy,Number=1,Type=Float,Description="Haplotype entropy">',
                      vcf_header_lines(out))

    def test_without_reads_no_read_keys(self):
        fixture = self.file("noreads.txt", self.site(SITE_A))
        out = self.call("noreads.vcf.gz", fixture, "--annotation", "MBQ,MMQ,LAD,Entropy")
        text = run_tool(BCFTOOLS, "view", "-H", out, check=True).stdout.decode()
        self.assertEqual(len(text.splitlines()), 1)
        for key in ("MBQ", "MMQ", "LAD", "Entropy"):
            self.assertNotIn(key, text)

    def test_phasing_keys(self):
        c2, c3 = self.ref["chr2"], self.ref["chr3"]

        def site(contig, seq, pos, haps):
            return "SITE\t%s\t%d\t%s\t%s\t%s\thaps=%s\n" % (contig, pos, seq[pos - 1], ALT[seq[pos - 1]], HET, haps)

        fixture = self.file("phase.txt", "".join([
            # three haplotypes: reference, one with the first ALT, one with the second
            "REGION\tchr2\t100\t200\t3\t0\tgraph\n",
            site("chr2", c2, 120, "0,2|1"),
            site("chr2", c2, 150, "0,1|2"),
            site("chr2", c2, 400, "0|1"),  # outside every region
            # pairwise phaser with phase sets: same side, then the other side
            "REGION\tchr3\t500\t600\t3\t0\tpairs_ps\n",
            site("chr3", c3, 500, "0,2|1"),
            site("chr3", c3, 520, "0,2|1"),
            site("chr3", c3, 560, "0,1|2"),
        ]))
        out = self.call("phase.vcf.gz", fixture, "--annotation", "PGT,PID")
        rows = run_tool(BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%REF\t%ALT[\t%GT\t%PGT\t%PID\t%PS]\n", out,
                        check=True).stdout.decode().splitlines()
        got = {(r.split("\t")[0], int(r.split("\t")[1])): r.split("\t")[2:] for r in rows}
        a3 = (c3[499], ALT[c3[499]])
        pid3 = "500_%s_%s" % a3
        expected = {
            ("chr2", 120): ["0/1", "0|1", "120_150", "."],
            ("chr2", 150): ["0/1", "1|0", "120_150", "."],
            ("chr2", 400): ["0/1", ".", ".", "."],
            ("chr3", 500): ["0/1", "0|1", pid3, "500"],
            ("chr3", 520): ["0/1", "0|1", pid3, "500"],
            ("chr3", 560): ["0/1", "1|0", pid3, "500"],
        }
        self.assertEqual({k: v[2:] for k, v in got.items()}, expected)
        header = run_tool(BCFTOOLS, "view", "-h", out).stdout.decode()
        self.assertIn('##FORMAT=<ID=PGT,Number=1,Type=String,Description="Physical phasing haplotype information, '
                      'describing how the alternate alleles are phased in relation to one another">', header)
        self.assertIn('##FORMAT=<ID=PID,Number=1,Type=String,Description="Physical phasing ID information, where '
                      'each unique ID within a given sample (but not across samples) connects records within a '
                      'phasing group">', header)


if __name__ == "__main__":
    unittest.main()

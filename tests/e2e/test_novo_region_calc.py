"""Trevasin's engine through the region calculation: reads drawn from a
haplotype with a deletion realign to the reference starts that a projection
of their haplotype offsets through the haplotype record's CIGAR gives; on
the seeded tumour/normal fixture the engine reaches the region calculation,
its haplotype BAM passes samtools and Picard, and the BAM records and
area-info lines are the same at -t 1 and -t 8; two somatic SNVs on one
tumour haplotype are phased (bcftools reads their PID and PGT) and their
region's area-info row carries the span."""
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
import somatic_fixture
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, TMP_BASE, ScratchTestCase, need, picard

SAMTOOLS = shutil.which("samtools")
PICARD = shutil.which("PicardCommandLine")
FIXTURE_TOOLS = all(shutil.which(t) for t in ("samtools", "bcftools", "bgzip", "tabix", "bwa", "art_illumina"))
try:
    import pysam
except ImportError:
    pysam = None

AREA_HEADER = ("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
               "poor_read_ratio\tentropy\thap_cnt\tphase_span\n")
CALLED = re.compile(r"^call_region: (\d+) calls", re.M)
# The fixture runs' stretch: two shard ends of chr1 and the head of chr2.
STRETCH = "chr1:8001-21000,chr2:1-3000"


def project(hap_pos, cigar, offset):
    """The reference position of haplotype offset `offset` through the
    haplotype's CIGAR (pysam tuples) from its reference start."""
    ref, hap = hap_pos, 0
    for op, n in cigar:
        if op == 2:  # D
            ref += n
            continue
        if offset < hap + n:
            return ref if op == 1 else ref + offset - hap
        hap += n
        if op != 1:
            ref += n
    return ref


def area_lines(path):
    with open(path) as f:
        text = f.read()
    assert text.startswith(AREA_HEADER), text[:200]
    return text[len(AREA_HEADER):].splitlines()


@need(SAMTOOLS and PICARD and pysam, "samtools, Picard and pysam")
class NovoRegionCalcTest(ScratchTestCase):
    scratch_prefix = "novo_region_calc_"

    def test_leading_deletion_reads_start_where_their_haplotype_puts_them(self):
        ref = e2e_util.read_fasta(os.path.join(TESTDATA, "ref.fa"))["chr1"].upper()
        # The haplotype: 5 bases deleted after reference 5000 (0-based
        # 5000..5004) and a substitution 3 bases after the deletion, so a
        # read starting right after the deletion fits this haplotype only.
        start, dele, snp = 4700, 5000, 5008
        alt_base = "A" if ref[snp] != "A" else "C"
        hap = ref[start:dele] + ref[dele + 5:snp] + alt_base + ref[snp + 1:5300]
        # haplotype offset -> reference position
        to_ref = lambda o: start + o if start + o < dele else start + o + 5
        lines = ["@HD\tVN:1.5\tSO:coordinate", "@SQ\tSN:chr1\tLN:20000", "@SQ\tSN:chr2\tLN:15000",
                 "@SQ\tSN:chr3\tLN:13502", "@RG\tID:t\tSM:T"]
        length = 100
        for o in range(0, len(hap) - length, 3):
            seq = hap[o:o + length]
            pos = to_ref(o)
            cut = dele - start - o
            cigar = "%dM" % length if cut <= 0 or cut >= length else "%dM5D%dM" % (cut, length - cut)
            for strand, flag in (("f", 0), ("r", 16)):
                lines.append("\t".join(["h%d%s" % (o, strand), str(flag), "chr1", str(pos + 1), "60", cigar, "*",
                                        "0", "0", seq, "I" * length, "RG:Z:t"]))
        sam = self.file("del.sam", "\n".join(lines) + "\n")
        bam = e2e_util.sort_and_index(sam, self.path("del.bam"), quiet=True)
        hap_bam = self.path("del.hap.bam")
        rc, err = e2e_util.run(DRIVER, ["-r", os.path.join(TESTDATA, "ref.fa"), "-i", bam, "--interval",
                                        "chr1:4500-5500", "--algo", "Trevasin", "--tumor_sample", "T",
                                        "--bam_output", hap_bam, self.path("del.vcf.gz")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", hap_bam]).returncode, 0)
        haps, reads = {}, []
        with pysam.AlignmentFile(hap_bam) as f:
            for r in f:
                if r.query_name == "HAPLOTYPE":
                    haps[r.get_tag("ZH")] = r
                else:
                    reads.append(r)
        # The haplotype that carries the deletion.
        carriers = {zh: h for zh, h in haps.items() if any(op == 2 for op, _ in h.cigartuples)}
        self.assertTrue(carriers, sorted(haps))
        checked = after = 0
        for r in reads:
            zh = r.get_tag("ZH")
            if zh not in carriers:
                continue
            h = carriers[zh]
            o = int(re.match(r"h(\d+)", r.query_name).group(1))
            # The trimmed haplotype starts before the deletion: its offsets
            # are the full haplotype's, shifted by its start.
            self.assertLess(h.reference_start, dele)
            offset = o - (h.reference_start - start)
            if not 0 <= offset < h.query_length:
                continue
            want = project(h.reference_start, h.cigartuples, offset)
            self.assertEqual(want, to_ref(o), r.query_name)
            self.assertEqual(r.reference_start, want, (r.query_name, r.cigarstring, h.cigarstring))
            checked += 1
            after += to_ref(o) >= dele + 5 and start + o <= dele
        self.assertGreater(checked, 20)
        # Reads that begin right after the deletion on the haplotype.
        self.assertGreater(after, 0)

    @need(e2e_util.BCFTOOLS, "bcftools")
    def test_phased_calls_give_their_span_to_the_area_row(self):
        ref = e2e_util.read_fasta(os.path.join(TESTDATA, "ref.fa"))["chr1"].upper()
        # Two somatic SNVs 8 bases apart (closer than the smallest k-mer, so
        # assembly makes no haplotype with one of them alone) on one tumour
        # haplotype; the normal holds the reference only.
        start, end, snvs = 4700, 5300, (5000, 5008)
        alt = {p: "A" if ref[p] != "A" else "C" for p in snvs}
        hap = "".join(alt.get(p, ref[p]) for p in range(start, end))
        lines = ["@HD\tVN:1.5\tSO:coordinate", "@SQ\tSN:chr1\tLN:20000", "@SQ\tSN:chr2\tLN:15000",
                 "@SQ\tSN:chr3\tLN:13502", "@RG\tID:t\tSM:T", "@RG\tID:n\tSM:N"]
        length = 100
        for o in range(0, end - start - length, 3):
            for strand, flag in (("f", 0), ("r", 16)):
                reads = [("t%d%s" % (o, strand), hap if (o // 3) % 2 == 0 else ref[start:end], "t"),
                         ("n%d%s" % (o, strand), ref[start:end], "n")]
                for name, seq, rg in reads:
                    lines.append("\t".join([name, str(flag), "chr1", str(start + o + 1), "60", "%dM" % length, "*",
                                            "0", "0", seq[o:o + length], "I" * length, "RG:Z:" + rg]))
        bam = e2e_util.sort_and_index(self.file("two.sam", "\n".join(lines) + "\n"), self.path("two.bam"),
                                      quiet=True)
        first = "%d_%s_%s" % (snvs[0] + 1, ref[snvs[0]], alt[snvs[0]])
        # (phasing, PID and PGT of both samples at each SNV or None for no
        # such keys, phase_span): tumour and normal are phased in turn, so
        # the span counts twice.
        cases = [("1", [first, "0|1", first, "0|1"], 2 * (snvs[1] - snvs[0])), ("0", None, 0)]
        for phasing, fields, span in cases:
            with self.subTest(phasing=phasing):
                vcf, area = self.path("two%s.vcf.gz" % phasing), self.path("two%s.area" % phasing)
                rc, err = e2e_util.run(DRIVER, ["-r", os.path.join(TESTDATA, "ref.fa"), "-i", bam, "--interval",
                                                "chr1:4500-5500", "--algo", "Trevasin", "--tumor_sample", "T",
                                                "--normal_sample", "N", "--phasing", phasing, "--area_info", area,
                                                vcf])
                self.assertEqual(rc, 0, err)
                header = e2e_util.run_tool(e2e_util.BCFTOOLS, "view", "-h", vcf, check=True).stdout.decode()
                self.assertEqual("##FORMAT=<ID=PID," in header, fields is not None)
                form = "%POS\t%REF\t%ALT" + ("[\t%PID\t%PGT]" if fields else "") + "\n"
                calls = e2e_util.run_tool(e2e_util.BCFTOOLS, "query", "-s", "T,N", "-f", form, vcf,
                                          check=True).stdout.decode()
                self.assertEqual(calls.splitlines(),
                                 ["\t".join([str(p + 1), ref[p], alt[p]] + (fields or [])) for p in snvs])
                rows = [line.split("\t") for line in area_lines(area)]
                holding = [f for f in rows if int(f[1]) <= snvs[0] + 1 and snvs[1] + 1 <= int(f[2])]
                self.assertEqual(len(holding), 1, rows)
                self.assertEqual(holding[0][10], str(span))
                # no other region phases anything
                self.assertEqual(sorted(int(f[10]) for f in rows if f is not holding[0]), [0] * (len(rows) - 1))

    @need(FIXTURE_TOOLS, "bwa, art_illumina, bcftools, bgzip and tabix")
    def test_fixture_reaches_region_calculation(self):
        fixture = os.path.join(TMP_BASE, "somatic_novo_fixture")
        somatic_fixture.build_novo(fixture)
        ref = e2e_util.reference_with_dict(self.tmp, os.path.join(fixture, "ref.fa"))

        def call(tag, threads):
            area, hap = self.path(tag + ".area"), self.path(tag + ".hap.bam")
            rc, err = e2e_util.run(DRIVER, [
                "-r", ref, "-i", os.path.join(fixture, "tumor.bam"), "-i", os.path.join(fixture, "normal.bam"),
                "-t", str(threads), "--traverse_param", "%d/1000" % somatic_fixture.SHARD_STEP, "--interval", STRETCH,
                "--algo", "Trevasin", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                "--area_info", area, "--bam_output", hap, self.path(tag + ".vcf.gz")], timeout=900)
            self.assertEqual(rc, 0, err)
            return err, area, hap

        err, area, hap = call("t1", 1)
        m = CALLED.search(err)
        self.assertIsNotNone(m, err[-2000:])
        lines = area_lines(area)
        self.assertGreater(len(lines), 20)
        # Pieces reaching past a shard end are calculated twice, written once.
        self.assertGreaterEqual(int(m.group(1)), len(lines))
        regions = set()
        for line in lines:
            f = line.split("\t")
            self.assertEqual(len(f), 11, line)
            tot, diploid, poor, hap_cnt = int(f[3]), int(f[4]), int(f[5]), int(f[9])
            self.assertGreater(tot, 0)
            self.assertLessEqual(diploid + poor, tot)
            self.assertGreaterEqual(hap_cnt, 1)
            self.assertAlmostEqual(float(f[6]), diploid / tot, places=5)
            self.assertAlmostEqual(float(f[7]), poor / tot, places=5)
            self.assertGreaterEqual(float(f[8]), 0.0)
            # each phase set counts once per sample: twice with a normal
            self.assertEqual(int(f[10]) % 2, 0, line)
            self.assertGreaterEqual(int(f[10]), 0, line)
            key = (f[0], int(f[1]) - 1, int(f[2]))
            self.assertNotIn(key, regions)
            regions.add(key)

        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", hap]).returncode, 0)
        copy = self.path("copy.hap.bam")
        shutil.copy(hap, copy)
        self.assertEqual(subprocess.run([SAMTOOLS, "index", copy]).returncode, 0)
        # A read realigned in several regions appears once per region, so
        # Picard pairs copies of one end: only mate errors are allowed.
        p = picard("ValidateSamFile", "I=" + hap, "R=" + ref, "MODE=SUMMARY", "IGNORE_WARNINGS=true",
                   "IGNORE=MATE_NOT_FOUND", "IGNORE=MISMATCH_MATE_ALIGNMENT_START",
                   "IGNORE=MATES_ARE_SAME_END", "IGNORE=MISMATCH_FLAG_MATE_NEG_STRAND", text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        bam_regions = set()
        with pysam.AlignmentFile(hap) as f:
            contigs = f.references
            for r in f:
                zh = r.get_tag("ZH")
                m = re.match(r"^A(\d+)_(\d+)_H(-?\d+)$", zh)
                self.assertIsNotNone(m, zh)
                if r.query_name == "HAPLOTYPE":
                    self.assertEqual(r.mapping_quality, 60)
                    self.assertGreaterEqual(int(m.group(3)), 0)
                    bam_regions.add((contigs[r.reference_id], int(m.group(1)), int(m.group(2))))
                else:
                    self.assertTrue(r.get_tag("ZR").startswith(zh + "_R"), (zh, r.get_tag("ZR")))
                    self.assertLessEqual(r.mapping_quality, 254)
        self.assertTrue(regions <= bam_regions, sorted(regions - bam_regions)[:5])

        _, area8, hap8 = call("t8", 8)
        with open(area) as a, open(area8) as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(e2e_util.run_tool(SAMTOOLS, "view", hap, check=True).stdout,
                         e2e_util.run_tool(SAMTOOLS, "view", hap8, check=True).stdout)


if __name__ == "__main__":
    unittest.main()

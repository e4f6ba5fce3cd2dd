"""Kestrane's calls on the calling fixture (kestrane_calls_fixture.py: SNPs,
an insertion, a deletion in a repeat, a 60-base deletion, two ALTs at one
site, error bursts after a homopolymer, a soft-clipped breakend, and a
second sample from the unchanged reference): bcftools judges the VCF and
gVCF (clean view, REF against the reference, the calls against the truth
after normalisation, a merge of two samples' gVCFs), the shared gVCF
coverage check holds, the output is the same at any thread count and shard
size, breakend ALTs carry their haplotype in BNDHAP, and the haplotype BAM
passes samtools quickcheck and Picard ValidateSamFile."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
import gvcf_check
from e2e_util import DRIVER, ScratchTestCase, need, picard

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None
if pysam is not None:
    import kestrane_calls_fixture as fixture

BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
TABIX = shutil.which("tabix") and shutil.which("bgzip")
PICARD = shutil.which("PicardCommandLine")
# The bursts after the homopolymer are clipped before calling from 2 on.
TRIM = ["--trim_str_errors", "2"]


def records(path):
    """(POS, REF, ALT, GT, INFO) of the data lines."""
    out = []
    for line in gvcf_check.data_lines(path):
        f = line.rstrip("\n").split("\t")
        values = dict(zip(f[8].split(":"), f[9].split(":")))
        out.append((int(f[1]), f[3], f[4], values["GT"], f[7]))
    return out


@need(BCFTOOLS and SAMTOOLS and TABIX and PICARD and pysam is not None,
      "bcftools, samtools, bgzip, tabix, Picard and pysam")
class KestraneCallsTest(ScratchTestCase):
    scratch_prefix = "kestrane_calls_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = os.path.join(cls.tmp, "fx")
        cls.events = fixture.build(fx)
        cls.ref = os.path.join(fx, "ref.fa")
        cls.bam = os.path.join(fx, "sample.bam")
        cls.ref_only = os.path.join(fx, "ref_only.bam")
        cls.refseq = e2e_util.read_fasta(cls.ref)[fixture.CONTIG]
        cls.truth = fixture.write_truth(os.path.join(fx, "truth.vcf"), cls.events, cls.refseq)

    def call(self, name, algo_args=(), driver_args=(), bam=None, env=None):
        out = os.path.join(self.tmp, name)
        rc, err = e2e_util.run(DRIVER, list(driver_args) + ["-r", self.ref, "-i", bam or self.bam, "--algo",
                                                            "Kestrane"] + list(algo_args) + [out], env=env)
        self.assertEqual(rc, 0, err)
        return out, err

    def bcftools(self, *args):
        p = subprocess.run([BCFTOOLS] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p

    def normalised(self, path, name):
        out = os.path.join(self.tmp, name)
        self.bcftools("norm", "-m", "-any", "-f", self.ref, "-Oz", "-o", out, path)
        self.bcftools("index", "-t", "-f", out)
        return out

    def test_calls_match_the_truth(self):
        for args in ([], TRIM):
            with self.subTest(args=args):
                out, _ = self.call("calls.vcf.gz", args)
                self.assertEqual(self.bcftools("view", out).stderr, "")
                self.bcftools("norm", "--check-ref", "e", "-f", self.ref, "-o", os.devnull, out)
                truth = self.normalised(self.truth, "truth.norm.vcf.gz")
                calls = self.normalised(out, "calls.norm.vcf.gz")
                isec = os.path.join(self.tmp, "isec")
                self.bcftools("isec", "-p", isec, calls, truth)
                missed = open(os.path.join(isec, "0001.vcf")).read()
                self.assertEqual([l for l in missed.splitlines() if not l.startswith("#")], [])
                extra = [l for l in open(os.path.join(isec, "0000.vcf")).read().splitlines()
                         if not l.startswith("#")]
                run = (fixture.sim.RUN_START - 30, fixture.sim.RUN_START + fixture.sim.RUN_LENGTH + 30)
                if args:
                    self.assertEqual(extra, [])
                else:
                    # Without the clipping the bursts' bases may be called,
                    # but only next to the homopolymer.
                    self.assertTrue(all(run[0] <= int(l.split("\t")[1]) <= run[1] for l in extra), extra)

    def test_golden_records(self):
        out, _ = self.call("golden.vcf.gz", TRIM)
        got = {(p, r, a): gt for p, r, a, gt, _ in records(out)}
        by_pos = {}
        for kind, pos, arg, both in self.events:
            by_pos.setdefault(pos, []).append((kind, arg, both))
        ref = self.refseq
        snp = lambda p: by_pos[p][0][1]
        # het and hom SNPs, the two linked het SNPs phased together
        self.assertEqual(got[(501, ref[500], snp(500))], "0/1")
        self.assertEqual(got[(531, ref[530], snp(530))], "0/1")
        self.assertEqual(got[(901, ref[900], snp(900))], "1/1")
        # the insertion, the repeat deletion left-aligned, the long deletion
        self.assertEqual(got[(1300, ref[1299], ref[1299] + "GTT")], "0/1")
        self.assertEqual(got[(fixture.STR_AT, ref[fixture.STR_AT - 1:fixture.STR_AT + 2], ref[fixture.STR_AT - 1])],
                         "1/1")
        long_del = [k for k in got if len(k[1]) == 61 and len(k[2]) == 1]
        self.assertEqual(len(long_del), 1, got)
        self.assertEqual(got[long_del[0]], "0/1")
        # two ALTs at one site
        alts = ",".join(sorted(a for _, a, _ in by_pos[2800]))
        multi = [(k, gt) for k, gt in got.items() if k[0] == 2801]
        self.assertEqual(len(multi), 1, multi)
        self.assertEqual(",".join(sorted(multi[0][0][2].split(","))), alts)
        self.assertEqual(multi[0][1], "1/2")
        phase = set()
        for line in gvcf_check.data_lines(out):
            f = line.split("\t")
            if f[1] in ("501", "531"):
                values = dict(zip(f[8].split(":"), f[9].rstrip("\n").split(":")))
                phase.add((values["PGT"], values["PID"]))
        self.assertEqual(phase, {("0|1", "501_%s_%s" % (ref[500], snp(500)))})

    def test_phasing_and_alt_limit(self):
        def phase(path):
            out = {}
            for line in gvcf_check.data_lines(path):
                f = line.rstrip("\n").split("\t")
                values = dict(zip(f[8].split(":"), f[9].split(":")))
                out[int(f[1])] = (values.get("PGT"), values.get("PID"))
            return out
        graph = phase(self.call("p2.vcf.gz", TRIM + ["--phasing", "2"])[0])
        self.assertEqual(graph[501][0], "0|1")
        self.assertEqual(graph[501], graph[531])
        self.assertEqual(set(phase(self.call("p0.vcf.gz", TRIM + ["--phasing", "0"])[0]).values()), {(None, None)})
        # 1 is the pairwise phaser of the default (-1: by the ploidy)
        pairwise = phase(self.call("p1.vcf.gz", TRIM + ["--phasing", "1"])[0])
        self.assertEqual(pairwise[501], pairwise[531])
        self.assertEqual(pairwise[501][0], "0|1")
        for value in ("-1",):
            with self.subTest(phasing=value):
                self.assertEqual(phase(self.call("p%s.vcf.gz" % value, TRIM + ["--phasing", value])[0]), pairwise)
        # one ALT at most: the two-ALT site keeps one
        limited = [r for r in records(self.call("m1.vcf.gz", TRIM + ["--max_alt_alleles", "1"])[0]) if r[0] == 2801]
        self.assertEqual(len(limited), 1)
        self.assertEqual(len(limited[0][2].split(",")), 1)

    def test_reads_of_the_reference_give_no_record(self):
        for mode in ("variant", "gvcf"):
            with self.subTest(mode=mode):
                out, _ = self.call("ref_only.vcf.gz", TRIM + ["--emit_mode", mode], bam=self.ref_only)
                self.assertEqual([r for r in records(out) if "<NON_REF>" != r[2]], [])

    def test_same_output_at_any_thread_count_and_shard_size(self):
        args = TRIM + ["--var_type", "all"]
        base = gvcf_check.data_lines(self.call("t1.vcf.gz", args, ["-t", "1"])[0])
        self.assertGreaterEqual(len(base), 8)
        for name, driver_args in (("t8.vcf.gz", ["-t", "8"]), ("small.vcf.gz", ["-t", "8", "--traverse_param",
                                                                                  "250/50"]),
                                  ("odd.vcf.gz", ["-t", "3", "--traverse_param", "997/13"])):
            with self.subTest(output=name):
                self.assertEqual(gvcf_check.data_lines(self.call(name, args, driver_args)[0]), base)
        gvcf = TRIM + ["--emit_mode", "gvcf"]
        first = gvcf_check.data_lines(self.call("g1.g.vcf.gz", gvcf, ["-t", "1"])[0])
        for name, driver_args in (("g8.g.vcf.gz", ["-t", "8"]),
                                  ("gsmall.g.vcf.gz", ["-t", "8", "--traverse_param", "250/50"]),
                                  ("godd.g.vcf.gz", ["-t", "3", "--traverse_param", "997/13"])):
            with self.subTest(output=name):
                self.assertEqual(gvcf_check.data_lines(self.call(name, gvcf, driver_args)[0]), first)
        # --shard parts joined by --merge: boundaries off the walk's steps,
        # inside the 60-base deletion and next to the breakend
        end = fixture.LENGTH
        for bounds in ((3333,), (1111, 2222), (2210, 5010)):
            with self.subTest(parts=bounds):
                starts = (0,) + bounds
                ends = bounds + (end,)
                parts = [self.call("gp%d_%d.g.vcf.gz" % (bounds[0], i), gvcf,
                                   ["-t", "4", "--shard", "%s:%d-%d" % (fixture.CONTIG, a + 1, b)])[0]
                         for i, (a, b) in enumerate(zip(starts, ends))]
                merged = os.path.join(self.tmp, "gm%d.g.vcf.gz" % bounds[0])
                rc, err = e2e_util.run(DRIVER, ["--algo", "Kestrane", "--merge", merged] + parts)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.bcftools("view", "-H", merged).stderr, "")
                self.assertEqual(gvcf_check.data_lines(merged), first)

    def test_gvcf(self):
        vcf, _ = self.call("v.vcf.gz", TRIM)
        gvcf, _ = self.call("g.g.vcf.gz", TRIM + ["--emit_mode", "gvcf"])
        gvcf_check.check_gvcf(self, gvcf, {fixture.CONTIG: [(0, fixture.LENGTH)]}, self.ref)
        self.assertEqual(self.bcftools("view", gvcf).stderr, "")
        # the same genotypes at the called sites; <NON_REF> last
        calls = {p: gt for p, _, _, gt, _ in records(vcf)}
        sites = {p: (alt, gt) for p, _, alt, gt, _ in records(gvcf) if alt != "<NON_REF>"}
        self.assertEqual(set(sites), set(calls))
        for p, (alt, gt) in sites.items():
            self.assertTrue(alt.endswith(",<NON_REF>"), alt)
            self.assertEqual(gt, calls[p], p)
        # two samples' gVCFs merge against the reference
        other, _ = self.call("o.g.vcf.gz", TRIM + ["--emit_mode", "gvcf"], bam=self.ref_only)
        gvcf_check.check_gvcf(self, other, {fixture.CONTIG: [(0, fixture.LENGTH)]}, self.ref)
        merged = self.bcftools("merge", "-g", self.ref, gvcf, other).stdout
        cols = [l for l in merged.splitlines() if l.startswith("#CHROM")][0].split("\t")
        self.assertEqual(cols[9:], ["sample1", "sample2"])
        self.assertGreaterEqual(len([l for l in merged.splitlines() if not l.startswith("#")]), len(sites))

    def test_breakend(self):
        out, _ = self.call("bnd.vcf.gz", TRIM + ["--var_type", "all"])
        self.assertEqual(self.bcftools("view", out).stderr, "")
        near = [r for r in records(out) if abs(r[0] - fixture.BREAKEND_AT) <= 5]
        self.assertTrue(near, records(out))
        for pos, ref, alt, gt, info in near:
            alts = alt.split(",")
            self.assertTrue(any(a.startswith(".") or a.endswith(".") for a in alts), alt)
            self.assertIn("SVTYPE=BND", info)
            haps = re.search(r"BNDHAP=([^;]*)", info).group(1).split(",")
            self.assertEqual(len(haps), len(alts))
            for a, h in zip(alts, haps):
                if a.startswith(".") or a.endswith("."):
                    bases, cigar = h.split("|")
                    self.assertRegex(cigar, r"^(\d+[MIDNSHP=XB])+$")
                    self.assertTrue(set(bases) <= set("ACGT") and bases, h)
                else:
                    self.assertEqual(h, "")
        # snp,indel only: no breakend record
        plain, _ = self.call("plain.vcf.gz", TRIM)
        self.assertFalse([r for r in records(plain) if "." in r[2]])

    def test_haplotype_bam_and_metrics(self):
        bam = os.path.join(self.tmp, "hap.bam")
        out, _ = self.call("h.vcf.gz", TRIM + ["--bam_output", bam, "--output_assemble_metric"],
                           ["-t", "4", "--traverse_param", "997/13"])
        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", bam]).returncode, 0)
        # A read realigned in two regions, or kept in one only, leaves its
        # mate fields as they came.
        p = picard("ValidateSamFile", "I=" + bam, "MODE=SUMMARY", "IGNORE_WARNINGS=true",
                   "IGNORE=MATE_NOT_FOUND", "IGNORE=MISMATCH_MATE_ALIGNMENT_START", "R=" + self.ref, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        haps = reads = 0
        with pysam.AlignmentFile(bam) as f:
            for r in f:
                zh = r.get_tag("ZH")
                self.assertRegex(zh, r"^A\d+_\d+_H-?\d+$")
                if r.query_name == "HAPLOTYPE":
                    haps += 1
                    self.assertEqual(r.mapping_quality, 60)
                elif r.has_tag("ZR"):
                    reads += 1
                    self.assertTrue(r.get_tag("ZR").startswith(zh + "_R"), (zh, r.get_tag("ZR")))
        self.assertGreater(haps, 7)
        self.assertGreater(reads, 100)

    def test_assembly_metric_histograms(self):
        rc, stdout, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", self.bam, "--algo", "Kestrane",
                                               "--output_assemble_metric"] + TRIM +
                                       [os.path.join(self.tmp, "m.vcf.gz")], with_stdout=True)
        self.assertEqual(rc, 0, err)
        text = stdout if isinstance(stdout, str) else stdout.decode()
        totals = [int(t) for t in re.findall(r"tot_cnt=(\d+)", text)]
        self.assertEqual(len(totals), 4, text)
        self.assertTrue(all(t > 0 for t in totals), text)
        for label in ("hist_org_hcnt", "hist_unmatched_read_ratio", "hist_hcnt", "hist_poor_read_ratio"):
            self.assertIn(label + " : ", text)

    def test_debug_dumps(self):
        _, err = self.call("d8.vcf.gz", TRIM, env={"dbgloc": "%s:450-600#8" % fixture.CONTIG})
        self.assertRegex(err, r"(?m)^\+%s:\d+-\d+ R\d+xH\d+$" % fixture.CONTIG)
        _, err = self.call("d16.vcf.gz", TRIM, env={"dbgloc": "%s:450-600#16" % fixture.CONTIG})
        lines = err.splitlines()
        self.assertTrue([l for l in lines if l.startswith("REF\t")], err[-2000:])
        self.assertTrue([l for l in lines if l.startswith("HAP\t")], err[-2000:])
        reads = [l for l in lines if re.match(r"^p\d+_\d+\t\d+\t\d+\t\S+(\t-?[0-9.]+)+$", l)]
        self.assertGreater(len(reads), 10)

    def test_given_alleles(self):
        ref = self.refseq
        given = os.path.join(self.tmp, "given.vcf")
        with open(given, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (fixture.CONTIG, fixture.LENGTH))
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            f.write("%s\t501\t.\t%s\t%s\t.\tPASS\t.\n" % (fixture.CONTIG, ref[500], self.events[0][2]))
            # A symbolic allele is one no haplotype holds: a REF-only record;
            # "*" alone lists no allele: no site.
            f.write("%s\t3001\t.\t%s\t<DEL>\t.\t.\t.\n" % (fixture.CONTIG, ref[3000]))
            f.write("%s\t3501\t.\t%s\t*\t.\t.\t.\n" % (fixture.CONTIG, ref[3500]))
        subprocess.run(["bgzip", "-f", given], check=True)
        subprocess.run(["tabix", "-p", "vcf", given + ".gz"], check=True)
        out, _ = self.call("given_all.vcf.gz", TRIM + ["--given", given + ".gz", "--emit_mode", "all"])
        recs = {r[0]: r for r in records(out)}
        self.assertEqual(set(recs), {501, 3001})
        self.assertEqual(recs[501][1:3], (ref[500], self.events[0][2]))
        self.assertEqual(recs[3001][1:3], (ref[3000], "."))
        qual = [l.split("\t")[5] for l in gvcf_check.data_lines(out) if l.split("\t")[1] == "3001"]
        self.assertEqual(qual, ["."])
        out, _ = self.call("given_var.vcf.gz", TRIM + ["--given", given + ".gz"])
        self.assertEqual([r[0] for r in records(out)], [501])


if __name__ == "__main__":
    unittest.main()

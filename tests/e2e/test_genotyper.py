"""The pileup caller end to end on the two-sample fixture (testdata/gt_*):
golden SNP records, output that bcftools and tabix accept, identical records
whatever the thread count, shard size or sharded run with --merge, the sample
order of --sample, given-alleles mode, the help text and the option errors.
bcftools mpileup/call is the independent check of the SNP set."""
import gzip
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

REF = os.path.join(TESTDATA, "gt_ref.fa")
BAM = os.path.join(TESTDATA, "gt_sample.bam")
BCFTOOLS = shutil.which("bcftools")
TABIX = shutil.which("tabix")
BGZIP = shutil.which("bgzip")

# CHROM POS REF ALT QUAL, then GT and PL of S1 and S2: the fixture's het SNP
# (S1), hom SNP (both) and het SNP (S2). The reference letter R at 3408 gets
# no record in any mode.
GOLDEN_SNPS = [
    "gt1\t601\tT\tC\t270.19\t0/1:300,0,457\t0/0:0,84,1123",
    "gt1\t1101\tC\tT\t2131.20\t1/1:1152,87,0\t1/1:1006,75,0",
    "gt1\t3101\tA\tG\t583.19\t0/0:0,90,1197\t0/1:613,0,250",
]


def run(args):
    return e2e_util.run(DRIVER, args, with_stdout=True)


def records(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return [line for line in f if not line.startswith("#")]


def header_samples(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#CHROM"):
                return line.rstrip("\n").split("\t")[9:]
    return []


def golden_fields(line):
    f = line.rstrip("\n").split("\t")
    keys = f[8].split(":")
    samples = []
    for s in f[9:]:
        v = dict(zip(keys, s.split(":")))
        samples.append(v.get("GT", ".") + ":" + v.get("PL", "."))
    return "\t".join([f[0], f[1], f[3], f[4], f[5]] + samples)


class GenotyperTest(ScratchTestCase):
    scratch_prefix = "genotyper_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.made = {}

    def call(self, name, algo_args, driver_args=()):
        """The output of the run, made once a class for the same options
        (the tests only read it)."""
        key = (tuple(driver_args), tuple(algo_args))
        if key not in self.made:
            out = os.path.join(self.tmp, name)
            rc, _, err = run(list(driver_args) + ["-r", REF, "-i", BAM, "--algo", "Genotyper"] + algo_args + [out])
            self.assertEqual(rc, 0, err)
            self.made[key] = out
        return self.made[key]

    def test_golden_snp_records(self):
        out = self.call("snp.vcf.gz", [])
        self.assertTrue(os.path.exists(out + ".tbi"))
        self.assertEqual([golden_fields(r) for r in records(out)], GOLDEN_SNPS)
        self.assertEqual(header_samples(out), ["S1", "S2"])

    @need(BCFTOOLS, "bcftools")
    @need(TABIX, "tabix")
    def test_output_passes_bcftools_and_tabix(self):
        for name, args in (("both.vcf.gz", ["--var_type", "both"]),
                           ("all.vcf.gz", ["--var_type", "both", "--emit_mode", "all"])):
            with self.subTest(output=name):
                out = self.call(name, args)
                p = subprocess.run([BCFTOOLS, "view", "-H", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(len(p.stdout.splitlines()), len(records(out)))
                p = subprocess.run([BCFTOOLS, "norm", "--check-ref", "e", "-f", REF, "-o", os.devnull, out],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                p = subprocess.run([TABIX, out, "gt1:1090-1110"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("gt1\t1101\t", p.stdout)
        # every non-N, non-ambiguous position once in emit mode all, in order
        positions = [int(r.split("\t")[1]) for r in records(out) if len(r.split("\t")[3]) == 1]
        self.assertEqual(positions, sorted(positions))
        self.assertNotIn(3408, positions)
        self.assertIn(3407, positions)

    @need(BCFTOOLS, "bcftools")
    def test_snps_agree_with_bcftools(self):
        out = self.call("cmp.vcf.gz", [])
        ours = {(r.split("\t")[1], r.split("\t")[3], r.split("\t")[4]) for r in records(out)}
        ref = os.path.join(self.tmp, "plain.fa")
        with open(REF) as src, open(ref, "w") as dst:
            for line in src:
                dst.write(line if line.startswith(">") else line.replace("R", "A"))
        p = subprocess.run(f"{BCFTOOLS} mpileup -f {ref} {BAM} 2>/dev/null | {BCFTOOLS} call -mv -V indels 2>/dev/null",
                           shell=True, stdout=subprocess.PIPE, text=True)
        theirs = {(l.split("\t")[1], l.split("\t")[3], l.split("\t")[4]) for l in p.stdout.splitlines()
                  if not l.startswith("#")}
        self.assertEqual(ours, theirs)

    def test_threads_and_shards_give_identical_records(self):
        args = ["--var_type", "both", "--emit_mode", "all"]
        base = records(self.call("t1.vcf.gz", args, ["-t", "1"]))
        self.assertGreater(len(base), 3900)
        for name, driver_args in (("t8.vcf.gz", ["-t", "8"]),
                                  ("small.vcf.gz", ["-t", "8", "--traverse_param", "250/50"]),
                                  ("odd.vcf.gz", ["-t", "3", "--traverse_param", "997/13"])):
            with self.subTest(output=name):
                self.assertEqual(records(self.call(name, args, driver_args)), base, name)
        variants = records(self.call("v1.vcf.gz", ["--var_type", "both"], ["-t", "1"]))
        self.assertEqual(records(self.call("v8.vcf.gz", ["--var_type", "both"],
                                           ["-t", "8", "--traverse_param", "300/7"])), variants)

    def test_high_ploidy_in_bounded_pileup_windows(self):
        # at ploidy 32 a 4 kb step does not fit the engine's pileup budget
        # and is piled up in parts: the records must not change
        args = ["--ploidy", "32"]
        whole = records(self.call("p32a.vcf.gz", args, ["-t", "4", "--traverse_param", "4000/4000"]))
        steps = records(self.call("p32b.vcf.gz", args, ["-t", "4", "--traverse_param", "4000/100"]))
        self.assertEqual(whole, steps)
        self.assertEqual([r.split("\t")[1] for r in whole], ["601", "1101", "3101"])
        self.assertEqual(len(whole[0].split("\t")[9].split(":")[0].split("/")), 32)

    def test_sharded_parts_merge(self):
        whole = records(self.call("whole.vcf.gz", ["--var_type", "both"]))
        parts = []
        for i, region in enumerate(("gt1:1-1500", "gt1:1501-2605", "gt1:2606-4000")):
            parts.append(self.call(f"part{i}.vcf.gz", ["--var_type", "both"], ["--shard", region]))
        merged = os.path.join(self.tmp, "merged.vcf.gz")
        rc, _, err = run(["--algo", "Genotyper", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        self.assertEqual(records(merged), whole)
        self.assertTrue(os.path.exists(merged + ".tbi"))

    def test_merge_refuses_parts_out_of_order_or_twice(self):
        parts = []
        for i, region in enumerate(("gt1:1-1500", "gt1:1501-2605", "gt1:2606-4000")):
            parts.append(self.call(f"rpart{i}.vcf.gz", ["--var_type", "both"], ["--shard", region]))
        p0, p1, p2 = parts
        firsts = [records(p)[0].split("\t")[:2] for p in parts]
        lasts = [records(p)[-1].split("\t")[:2] for p in parts]
        alias = os.path.join(self.tmp, "alias.vcf.gz")
        if not os.path.exists(alias):
            os.link(p0, alias)
        # a part over the first two, then the second: in order, overlapping
        p01 = self.call("rpart01.vcf.gz", ["--var_type", "both"], ["--shard", "gt1:1-2605"])
        self.assertLess(int(firsts[1][1]), int(lasts[1][1]))
        cases = [
            ("overlapping", [p01, p1, p2], "partial files overlap: %s begins at %s, inside %s, which runs from %s to %s"
             % (p1, ":".join(firsts[1]), p01, ":".join(firsts[0]), ":".join(lasts[1]))),
            ("swapped", [p1, p0, p2], "partial files out of genome order: %s begins at %s, before %s where %s ends"
             % (p0, ":".join(firsts[0]), ":".join(lasts[1]), p1)),
            ("last first", [p2, p0, p1], "partial files out of genome order: %s begins at %s, before %s"
             % (p0, ":".join(firsts[0]), ":".join(lasts[2]))),
            ("given twice", [p0, p1, p1, p2], "partial file %s is given twice (also as %s)" % (p1, p1)),
            ("twice by another name", [p0, alias, p1], "partial file %s is given twice (also as %s)" % (alias, p0)),
        ]
        for case, given, message in cases:
            with self.subTest(case):
                merged = os.path.join(self.tmp, "refused.vcf.gz")
                rc, _, err = run(["--algo", "Genotyper", "--merge", merged] + given)
                self.assertEqual(rc, 1, err)
                self.assertIn("Error: Genotyper: " + message, err)
                self.assertNotIn("Assertion", err)
                self.assertFalse(os.path.exists(merged))
                self.assertFalse(os.path.exists(merged + ".tbi"))

    def test_sample_order(self):
        out = self.call("order.vcf.gz", ["--sample", "S2,S1"])
        self.assertEqual(header_samples(out), ["S2", "S1"])
        swapped = []
        for g in GOLDEN_SNPS:
            f = g.split("\t")
            swapped.append("\t".join(f[:5] + [f[6], f[5]]))
        self.assertEqual([golden_fields(r) for r in records(out)], swapped)
        one = self.call("one.vcf.gz", ["--sample", "S2"])
        self.assertEqual(header_samples(one), ["S2"])
        self.assertEqual([r.split("\t")[1] for r in records(one)], ["1101", "3101"])

    @need(BGZIP, "bgzip")
    @need(TABIX, "tabix")
    def test_given_alleles(self):
        given = os.path.join(self.tmp, "alleles.vcf")
        with open(REF) as f:
            seq = "".join(l.strip() for l in f if not l.startswith(">"))
        with open(given, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=gt1,length=4000>\n")
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            uncovered = "A" if seq[4] != "A" else "C"
            # no read there: written with its alternate once, missing quality
            f.write(f"gt1\t5\t.\t{seq[4]}\t{uncovered},{uncovered.lower()}\t.\tPASS\t.\n")
            f.write("gt1\t601\t.\tT\tc\t.\tPASS\t.\n")       # the het SNP, lower-case alternate
            f.write(f"gt1\t701\t.\t{seq[700]}\tN\t.\tPASS\t.\n")  # no usable alternate
            other = "A" if seq[900] != "A" else "C"
            f.write(f"gt1\t901\t.\t{seq[900]}\t{other}\t.\tPASS\t.\n")  # nothing in the reads
            f.write("gt1\t1101\t.\tC\tT\t.\tLowQual\t.\n")    # filtered: ignored
            # a record without usable alternate does not hide the hom SNP
            # of another record at its position
            f.write("gt1\t1101\t.\tC\t*\t.\tPASS\t.\n")
            f.write("gt1\t1101\t.\tC\tT\t.\tPASS\t.\n")
            f.write("gt1\t3101\t.\tAC\tGC\t.\t.\t.\n")        # trimmed to A>G
        subprocess.run([BGZIP, "-f", given], check=True)
        subprocess.run([TABIX, "-f", "-p", "vcf", given + ".gz"], check=True)
        out = self.call("given.vcf.gz", ["--given", given + ".gz", "--emit_mode", "all"])
        recs = [r.split("\t") for r in records(out)]
        self.assertEqual([(r[1], r[3], r[4]) for r in recs],
                         [("5", seq[4], uncovered), ("601", "T", "C"), ("701", seq[700], "."),
                          ("901", seq[900], other), ("1101", "C", "T"), ("3101", "A", "G")])
        self.assertEqual(recs[0][5], ".")
        self.assertTrue(recs[1][9].startswith("0/1:"))
        self.assertEqual(recs[2][5], ".")
        self.assertTrue(recs[4][9].startswith("1/1:") and recs[4][10].startswith("1/1:"), recs[4])
        self.assertTrue(recs[5][10].startswith("0/1:"))
        # outside emit mode all only called alleles are written
        out = self.call("given_variant.vcf.gz", ["--given", given + ".gz"])
        self.assertEqual([r.split("\t")[1] for r in records(out)], ["601", "1101", "3101"])

    def test_help(self):
        rc, _, err = run(["--help", "algo", "Genotyper"])
        self.assertEqual(rc, 0)
        self.assertIn("Usage for Genotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo Genotyper [algo_options] output.vcf[.gz]\n\nOptions for Genotyper:\n", err)
        for line in ("      --var_type        Variant type to call: snp, indel or both (default: snp)\n",
                     "  -d, --dbsnp           dbSNP file\n",
                     "      --min_base_qual   Minimum base quality to consider (default: 17)\n",
                     "      --ploidy          Sample ploidy\n"
                     "                        Costly at 32: every genotype of 32 copies is weighed\n"
                     "                        with the other costly options at their ends:\n"
                     "                        up to 500 times as long (default: 2)\n"):
            self.assertIn(line, err)
        # The rows once listed by name alone say what they do.
        e2e_util.assert_rows_described(self, "Genotyper", ("merge", "cap_base_qual", "sample", "phmm_param",
                                                           "read_flag_mask"))

    def test_option_errors(self):
        out = os.path.join(self.tmp, "err.vcf")
        inputs = ["-r", REF, "-i", BAM, "--algo", "Genotyper"]
        cases = [
            (inputs + ["--var_type", "mnp", out],
             "Genotyper: --var_type value mnp is not one of snp, indel, both, all\n"),
            (inputs + ["--emit_mode", "gvcf", out],
             "Genotyper: --emit_mode value gvcf is not one of variant, confident, all\n"),
            (inputs + ["--genotype_model", "x", out],
             "Genotyper: --genotype_model value x is not one of coalescent, multinomial\n"),
            (inputs + ["--min_base_qual", "256", out], "Genotyper: --min_base_qual value 256 is not in [0, 255]\n"),
            (inputs + ["--cap_base_qual", "2", out], "Genotyper: --cap_base_qual value 2 is not 0 or 1\n"),
            (inputs + ["--ploidy", "0", out], "Genotyper: --ploidy value 0 is not in [1, 32]\n"),
            (inputs + ["--phmm_param", "indelGOP=4x", out], "Genotyper: invalid phmm_param format indelGOP=4x\n"),
            (inputs + ["--phmm_param", "indelGOP=400", out],
             "Genotyper: --phmm_param key indelGOP value 400 is not in [0, 127]\n"),
            (inputs + ["--phmm_param", "indelGOP=40.5", out], "Genotyper: invalid phmm_param settings indelGOP=40.5\n"),
            (inputs + ["--sample", "S1,S1", out], "Genotyper: sample name S1 is already specified\n"),
            (inputs + ["--sample", "S1,S1", out], "Genotyper: invalid sample list: sample S1 is given twice (the "
                                                  "input holds the samples "),
            (inputs + ["--sample", "S1,NOBODY", out], "Genotyper: invalid sample list: sample NOBODY is not in the "
                                                      "input (the input holds the samples "),
            (inputs + [out, out + "2"], "Genotyper: extra argument after output\n"),
            (inputs, "Genotyper: missing output file\n"),
            (inputs + ["--merge", out, out], "Genotyper: --merge must not have input reference or bam files\n"),
            (["--algo", "Genotyper", "--merge", out], "Genotyper: no partial files for merge\n"),
            (["-i", BAM, "--algo", "Genotyper", out], "Genotyper: Missing reference\n"),
            (["-r", REF, "--algo", "Genotyper", out], "Genotyper: Missing bam input\n"),
        ]
        for bad in ("x.bam", "x.CRAM", "x.vcf.gz.tbi", "x.bcf"):
            cases.append((inputs + [os.path.join(self.tmp, bad)],
                          "Genotyper: cannot write output %s: its name ends in " % os.path.join(self.tmp, bad)))
        for args, text in cases:
            with self.subTest(args=args):
                rc, _, err = run(args)
                self.assertEqual(rc, 1, (args, err))
                self.assertIn(text, err, args)
                self.assertNotIn("terminate", err)
                self.assertNotIn("Backtrace", err)
        # A refused name is never created.
        for bad in ("x.bam", "x.CRAM", "x.vcf.gz.tbi", "x.bcf"):
            self.assertFalse(os.path.exists(os.path.join(self.tmp, bad)), bad)


SAMTOOLS = shutil.which("samtools")


@need(SAMTOOLS, "samtools")
class GenotyperSmallFixtureTest(ScratchTestCase):
    """A 1 kb contig made at run time: an N at 0-based 500 with a 2-base
    deletion anchored on it, and a SNP at 300 seen only by overlapping mates."""

    N_AT = 500
    SNP_AT = 300
    scratch_prefix = "genotyper_small_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import random
        rng = random.Random(11)
        seq = []
        while len(seq) < 1000:
            b = rng.choice("ACGT")
            if not seq or seq[-1] != b:  # no runs: the deletion cannot slide
                seq.append(b)
        cls.seq = "".join(seq)
        ref = cls.seq[:cls.N_AT] + "N" + cls.seq[cls.N_AT + 1:]
        cls.ref = os.path.join(cls.tmp, "small.fa")
        with open(cls.ref, "w") as f:
            f.write(">c1\n" + "\n".join(ref[i:i + 60] for i in range(0, len(ref), 60)) + "\n")
        subprocess.run([SAMTOOLS, "faidx", cls.ref], check=True)
        cls.alt = next(b for b in "ACGT" if b != cls.seq[cls.SNP_AT])
        sam = ["@HD\tVN:1.6\tSO:coordinate", "@SQ\tSN:c1\tLN:1000", "@RG\tID:g\tSM:X"]
        snp = cls.seq[:cls.SNP_AT] + cls.alt + cls.seq[cls.SNP_AT + 1:]
        qual = "?" * 100
        rows = []
        for i in range(10):
            p1, p2 = 250 + i, 270 + i
            tlen = p2 + 100 - p1
            rows.append((p1, f"m{i}\t99\tc1\t{p1 + 1}\t60\t100M\t=\t{p2 + 1}\t{tlen}\t{snp[p1:p1 + 100]}\t{qual}"))
            rows.append((p2, f"m{i}\t147\tc1\t{p2 + 1}\t60\t100M\t=\t{p1 + 1}\t{-tlen}\t{snp[p2:p2 + 100]}\t{qual}"))
        a = cls.N_AT
        for i in range(20):
            p = 430 + i
            left = cls.seq[p:a + 1]
            right = cls.seq[a + 3:a + 3 + 100 - len(left)]
            rows.append((p, f"d{i}\t0\tc1\t{p + 1}\t60\t{len(left)}M2D{len(right)}M\t*\t0\t0\t{left + right}\t{qual}"))
        rows.sort(key=lambda r: r[0])
        sam += [r[1] + "\tRG:Z:g" for r in rows]
        sam_path = os.path.join(cls.tmp, "small.sam")
        with open(sam_path, "w") as f:
            f.write("\n".join(sam) + "\n")
        cls.bam = os.path.join(cls.tmp, "small.bam")
        subprocess.run([SAMTOOLS, "view", "-b", "-o", cls.bam, sam_path], check=True)
        subprocess.run([SAMTOOLS, "index", cls.bam], check=True)

    def call(self, name, ref, bam, algo_args, driver_args=()):
        out = os.path.join(self.tmp, name)
        rc, _, err = run(list(driver_args) + ["-r", ref, "-i", bam, "--algo", "Genotyper"] + algo_args + [out])
        self.assertEqual(rc, 0, err)
        return [r.rstrip("\n").split("\t") for r in records(out)]

    def test_indel_anchored_on_reference_n_and_haploid_mates(self):
        recs = self.call("small.vcf.gz", self.ref, self.bam, ["--var_type", "both", "--ploidy", "1"])
        a = self.N_AT
        self.assertEqual([(r[1], r[3], r[4]) for r in recs],
                         [(str(self.SNP_AT + 1), self.seq[self.SNP_AT], self.alt),
                          (str(a + 1), "N" + self.seq[a + 1:a + 3], "N")])
        # haploid: each overlapping mate adds its own base, twenty bases of
        # quality 30 against the reference (one mate alone would give half)
        keys = recs[0][8].split(":")
        sample = dict(zip(keys, recs[0][9].split(":")))
        self.assertEqual(sample["GT"], "1")
        pl = [int(x) for x in sample["PL"].split(",")]
        self.assertEqual(pl[1], 0)
        self.assertTrue(650 < pl[0] < 750, pl)

    def test_default_read_flag_mask(self):
        base = self.call("flags.vcf.gz", REF, BAM, [])
        self.assertEqual(len(base), 3)
        for flag in (0x100, 0x200, 0x400):
            with self.subTest(flag=flag):
                bam = os.path.join(self.tmp, f"flag{flag}.bam")
                view = subprocess.run([SAMTOOLS, "view", "-h", BAM], stdout=subprocess.PIPE, text=True, check=True)
                lines = []
                for line in view.stdout.splitlines():
                    if not line.startswith("@"):
                        f = line.split("\t")
                        f[1] = str(int(f[1]) | flag)
                        line = "\t".join(f)
                    lines.append(line)
                subprocess.run([SAMTOOLS, "view", "-b", "-o", bam, "-"], input="\n".join(lines) + "\n", text=True,
                               check=True)
                subprocess.run([SAMTOOLS, "index", bam], check=True)
                self.assertEqual(self.call(f"flag{flag}.vcf.gz", REF, bam, []), [], hex(flag))

    def test_shard_without_reads_in_emit_mode_all(self):
        recs = self.call("empty.vcf.gz", REF, BAM, ["--emit_mode", "all"], ["--shard", "gt1:1-10"])
        self.assertEqual([r[1] for r in recs], [str(p) for p in range(1, 11)])
        self.assertTrue(all(r[4] == "." and r[5] == "." for r in recs))


if __name__ == "__main__":
    unittest.main()

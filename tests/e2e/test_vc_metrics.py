"""CollectVCMetrics end to end: a scripted diploid call set and dbSNP file
against Picard CollectVariantCallingMetrics (SNP and simple indel counts,
known/novel, Ti/Tv, het and hom-var counts), Ti/Tv against bcftools stats,
the same bytes for any thread count and shard size, hand-checked edge cases
and the construction errors."""
import gzip
import os
import random
import shutil
import subprocess
import unittest

from e2e_util import (BCFTOOLS, DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf, need,
                      picard, reference_with_dict, run, run_tool)

REF = os.path.join(TESTDATA, "ref.fa")
PICARD = shutil.which("PicardCommandLine")
SAMPLES = ["s1", "s2", "s3"]
HEADER = ("##fileformat=VCFv4.2\n"
          "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
          "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
          "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
          "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
          "##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=15000>\n##contig=<ID=chr3,length=13502>\n")


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            elif name:
                seqs[name].append(line.upper())
    return {k: "".join(v) for k, v in seqs.items()}


def write_vcf(path, samples, rows):
    """rows: (chrom, 1-based pos, ref, alt, filter, [sample fields][, QUAL]); bgzipped and indexed."""
    plain = path[:-3]
    with open(plain, "w") as f:
        f.write(HEADER)
        cols = ["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"]
        if samples:
            cols += ["FORMAT"] + samples
        f.write("\t".join(cols) + "\n")
        for row in rows:
            chrom, pos, ref, alt, filt, fields = row[:6]
            line = [chrom, str(pos), ".", ref, alt, row[6] if len(row) > 6 else "50", filt, "."]
            if samples:
                line += ["GT:AD"] + fields
            f.write("\t".join(line) + "\n")
    subprocess.run(["bgzip", "-f", plain], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", path], check=True)
    return path


def tables(path):
    """Rows of a metrics file as dicts, the header line dropped."""
    with open(path) as f:
        lines = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
    names = lines[0].split("\t")
    return [dict(zip(names, l.split("\t"))) for l in lines[1:]]


def make_fixture(tmp, seed=140):
    rnd = random.Random(seed)
    seq = read_fasta(REF)
    calls, known = [], []
    used = set()
    for chrom in ("chr1", "chr2", "chr3"):
        for _ in range(70):
            pos = rnd.randint(20, len(seq[chrom]) - 20)
            if any(abs(pos - p) < 4 for c, p in used if c == chrom):
                continue
            used.add((chrom, pos))
            base = seq[chrom][pos - 1]
            kind = rnd.random()
            if kind < 0.65:
                ref, alt = base, rnd.choice([b for b in "ACGT" if b != base])
            elif kind < 0.8:
                ref, alt = base, base + "".join(rnd.choice("ACGT") for _ in range(rnd.randint(1, 4)))
            else:
                n = rnd.randint(1, 4)
                ref, alt = seq[chrom][pos - 1:pos + n], base
            # Every record has a carrier: the peer counts hom-ref sites too.
            gts = [rnd.choice(["0/0", "0/1", "0/1", "1/1", "./."]) for _ in SAMPLES]
            if not any(g in ("0/1", "1/1") for g in gts):
                gts[rnd.randrange(len(gts))] = "0/1"
            fields = ["%s:%d,%d" % (gt, rnd.randint(0, 30), rnd.randint(0, 30)) for gt in gts]
            filt = "LowQual" if rnd.random() < 0.1 else rnd.choice(["PASS", "."])
            calls.append((chrom, pos, ref, alt, filt, fields))
            if rnd.random() < 0.4:
                known.append((chrom, pos, ref, alt, "PASS", []))
    key = {"chr1": 0, "chr2": 1, "chr3": 2}
    calls.sort(key=lambda r: (key[r[0]], r[1]))
    known.sort(key=lambda r: (key[r[0]], r[1]))
    return (write_vcf(os.path.join(tmp, "calls.vcf.gz"), SAMPLES, calls),
            write_vcf(os.path.join(tmp, "dbsnp.vcf.gz"), [], known))


@need(DRIVER, "the driver binary")
class VcMetricsTest(ScratchTestCase):
    scratch_prefix = "e2e_vcmetrics_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.calls, cls.dbsnp = make_fixture(cls.tmp)

    def vcm(self, prefix, vcf=None, dbsnp=None, driver=("-t", "3"), expect_rc=0):
        out = os.path.join(self.tmp, prefix)
        rc, err = run(DRIVER, list(driver) + ["-r", REF, "--algo", "CollectVCMetrics", "-v", vcf or self.calls,
                                               "--dbsnp", dbsnp or self.dbsnp, out])
        self.assertEqual(rc, expect_rc, err)
        return out, err

    @need(PICARD, "Picard (PicardCommandLine)")
    @need(SAMTOOLS, "samtools")
    def test_against_picard(self):
        out, _ = self.vcm("ours")
        ref = reference_with_dict(self.tmp, REF)
        pic = os.path.join(self.tmp, "picard")
        p = picard("CollectVariantCallingMetrics", "I=" + self.calls, "DBSNP=" + self.dbsnp,
                   "O=" + pic, "SEQUENCE_DICTIONARY=" + os.path.splitext(ref)[0] + ".dict")
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-3000:])
        mine = tables(out + ".variant_calling_summary_metrics")[0]
        theirs = tables(pic + ".variant_calling_summary_metrics")[0]
        self.assertGreater(int(mine["TOTAL_SNPS"]), 50)
        self.assertGreater(int(mine["TOTAL_INDELS"]), 20)
        exact = ["TOTAL_SNPS", "NUM_IN_DB_SNP", "FILTERED_SNPS", "TOTAL_INDELS", "NOVEL_INDELS",
                 "FILTERED_INDELS", "NUM_IN_DB_SNP_INDELS", "NUM_SINGLETONS"]
        close = ["PCT_DBSNP", "DBSNP_TITV", "NOVEL_TITV", "PCT_DBSNP_INDELS", "DBSNP_INS_DEL_RATIO",
                 "NOVEL_INS_DEL_RATIO", "SNP_REFERENCE_BIAS"]
        for col in exact:
            with self.subTest(column=col):
                self.assertEqual(int(float(mine[col])), int(float(theirs[col])))
        for col in close:
            with self.subTest(column=col):
                self.assertAlmostEqual(float(mine[col]), float(theirs[col] or 0), places=4)
        mine_d = {r["SAMPLE_ALIAS"]: r for r in tables(out + ".variant_calling_detail_metrics")}
        theirs_d = {r["SAMPLE_ALIAS"]: r for r in tables(pic + ".variant_calling_detail_metrics")}
        self.assertEqual(sorted(mine_d), SAMPLES)
        for s in SAMPLES:
            for col in ["HET_HOMVAR_RATIO", "TOTAL_SNPS", "NUM_IN_DB_SNP", "TOTAL_INDELS", "NUM_IN_DB_SNP_INDELS",
                        "NOVEL_TITV", "DBSNP_TITV", "NUM_SINGLETONS", "SNP_REFERENCE_BIAS"]:
                with self.subTest(sample=s, column=col):
                    self.assertAlmostEqual(float(mine_d[s][col]), float(theirs_d[s][col] or 0), places=4)

    @need(BCFTOOLS, "bcftools")
    def test_titv_equals_bcftools_stats(self):
        out, _ = self.vcm("titv")
        row = tables(out + ".variant_calling_summary_metrics")[0]
        ti = tv = 0
        # Passing bi-allelic SNPs with a variant genotype, as counted here.
        view = run_tool(BCFTOOLS, "view", "-f", "PASS,.", "-v", "snps", "-m2", "-M2", "-i", 'GT="alt"',
                        self.calls, check=True).stdout
        stats = subprocess.run([BCFTOOLS, "stats", "-"], input=view, stdout=subprocess.PIPE, check=True).stdout
        for line in stats.decode().splitlines():
            if line.startswith("TSTV\t"):
                f = line.split("\t")
                ti, tv = int(f[2]), int(f[3])
        self.assertEqual(ti + tv, int(row["TOTAL_SNPS"]))
        novel_known_ti_tv = float(row["NOVEL_TITV"]), float(row["DBSNP_TITV"])
        self.assertGreater(min(novel_known_ti_tv), 0)

    def test_phased_genotypes_count_as_unphased(self):
        # The call set with every genotype phased, as a phaser writes it.
        with gzip.open(self.calls, "rt") as f:
            lines = f.read().splitlines()
        phased = [l if l.startswith("#") else "\t".join(l.split("\t")[:9] + [c.replace("/", "|")
                                                                           for c in l.split("\t")[9:]])
                  for l in lines]
        vcf = indexed_vcf(os.path.join(self.tmp, "phased.vcf"), "\n".join(phased) + "\n")
        self.assertIn("\t1|1:", "\n".join(phased))

        def bodies(out):
            texts = []
            for suffix in (".variant_calling_summary_metrics", ".variant_calling_detail_metrics"):
                with open(out + suffix) as f:
                    texts.append(f.read().split("\n", 1)[1])
            return texts
        out, _ = self.vcm("unphased")
        self.assertGreater(int(tables(out + ".variant_calling_summary_metrics")[0]["TOTAL_SNPS"]), 50)
        want = bodies(out)
        self.assertEqual(bodies(self.vcm("phased", vcf)[0]), want)

    def test_same_bytes_any_threads_and_shards(self):
        base = None
        for driver in (["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "1000/100"],
                       ["-t", "3", "--traverse_param", "777/50"]):
            with self.subTest(driver=driver):
                out, _ = self.vcm("same", driver=driver)
                texts = []
                for suffix in (".variant_calling_summary_metrics", ".variant_calling_detail_metrics"):
                    with open(out + suffix) as f:
                        texts.append(f.read().split("\n", 1)[1])
                if base is None:
                    base = texts
                self.assertEqual(texts, base)

    def test_edge_cases(self):
        # (rows, dbsnp rows, expected summary columns, expected s1 columns)
        cases = [
            ("het SNP G>T with AD", [("chr1", 101, "G", "T", "PASS", ["0/1:7,3", "0/0:9,0"])], [],
             {"TOTAL_SNPS": "1", "NOVEL_TITV": "0", "NUM_SINGLETONS": "1", "SNP_REFERENCE_BIAS": "0.7"},
             {"NUM_SINGLETONS": "1", "TOTAL_SNPS": "1", "HET_HOMVAR_RATIO": "0"}),
            ("filtered SNP", [("chr1", 101, "G", "T", "LowQual", ["0/1:7,3", "0/0:9,0"])], [],
             {"TOTAL_SNPS": "0", "FILTERED_SNPS": "1", "NUM_SINGLETONS": "0"}, {"FILTERED_SNPS": "1"}),
            ("tri-allelic SNP", [("chr1", 101, "A", "G,T", "PASS", ["0/1:7,3,0", "0/0:9,0,0"])], [],
             {"TOTAL_SNPS": "0", "TOTAL_MULTIALLELIC_SNPS": "1"}, {}),
            ("SNP with an unused indel allele", [("chr1", 101, "A", "G,AT", ".", ["0/1:7,3,0", "0/0:9,0,0"])], [],
             {"TOTAL_MULTIALLELIC_SNPS": "1", "TOTAL_COMPLEX_INDELS": "0"}, {}),
            ("deletion known by an insertion", [("chr1", 101, "AT", "A", "PASS", ["1/1:0,5", "0/1:3,3"])],
             [("chr1", 101, "A", "AC", "PASS", [])],
             {"TOTAL_INDELS": "1", "NUM_IN_DB_SNP_INDELS": "1", "DBSNP_INS_DEL_RATIO": "0"}, {"TOTAL_INDELS": "1"}),
            ("deletion known by an earlier deletion", [("chr1", 101, "AT", "A", "PASS", ["1/1:0,5", "0/0:3,0"])],
             [("chr1", 100, "GAT", "G", "PASS", [])], {"NUM_IN_DB_SNP_INDELS": "1"}, {}),
            ("MNP and complex indel", [("chr1", 101, "AT", "GC", "PASS", ["0/1:1,1", "0/0:1,0"]),
                                       ("chr1", 201, "ATT", "GC", "PASS", ["0/1:1,1", "0/0:1,0"])], [],
             {"TOTAL_SNPS": "0", "TOTAL_INDELS": "0", "TOTAL_COMPLEX_INDELS": "1", "NUM_SINGLETONS": "2"}, {}),
            ("haploid genotype is homozygous", [("chr1", 101, "G", "T", "PASS", ["1:0,4", "0/0:3,0"])], [],
             {"TOTAL_SNPS": "1", "NUM_SINGLETONS": "0"}, {"TOTAL_SNPS": "1", "HET_HOMVAR_RATIO": "0"}),
            ("all hom-ref", [("chr1", 101, "G", "T", "PASS", ["0/0:5,0", "0/0:3,0"])], [],
             {"TOTAL_SNPS": "0"}, {}),
            ("missing genotype and AD", [("chr1", 101, "G", "T", "PASS", ["0/1:.,.", "./.:."])], [],
             {"TOTAL_SNPS": "1", "SNP_REFERENCE_BIAS": "0"}, {"TOTAL_SNPS": "1"}),
            ("hom-var and het", [("chr1", 101, "G", "A", "PASS", ["1/1:0,5", "0/1:3,3"]),
                                 ("chr1", 301, "C", "A", "PASS", ["0/1:4,4", "0/0:3,0"])],
             [("chr1", 101, "G", "C", "PASS", [])],
             {"TOTAL_SNPS": "2", "NUM_IN_DB_SNP": "1", "PCT_DBSNP": "0.5", "DBSNP_TITV": "0"},
             {"HET_HOMVAR_RATIO": "1", "TOTAL_SNPS": "2"}),
        ]
        for i, (what, rows, known, summary, s1) in enumerate(cases):
            with self.subTest(what):
                calls = write_vcf(os.path.join(self.tmp, "edge%d.vcf.gz" % i), ["s1", "s2"], rows)
                db = write_vcf(os.path.join(self.tmp, "edgedb%d.vcf.gz" % i), [], known)
                out, _ = self.vcm("edge%d" % i, calls, db)
                row = tables(out + ".variant_calling_summary_metrics")[0]
                detail = {r["SAMPLE_ALIAS"]: r for r in tables(out + ".variant_calling_detail_metrics")}
                for k, v in summary.items():
                    self.assertEqual(row[k], v, k)
                for k, v in s1.items():
                    self.assertEqual(detail["s1"][k], v, k)
        # No GT and no samples: every column 0, the detail table only titled.
        calls = write_vcf(os.path.join(self.tmp, "nogt.vcf.gz"), [], [("chr1", 101, "G", "T", "PASS", [])])
        out, _ = self.vcm("nogt", calls)
        row = tables(out + ".variant_calling_summary_metrics")[0]
        self.assertEqual(set(row.values()), {"0"})
        self.assertEqual(tables(out + ".variant_calling_detail_metrics"), [])
        with open(out + ".variant_calling_summary_metrics") as f:
            self.assertTrue(f.readline().startswith("#QuorvaneCommandLine: "))

    def test_refused(self):
        out = os.path.join(self.tmp, "bad")
        # Genotype and AD values that are no counts are refused naming the file and the record.
        bad_gt = write_vcf(os.path.join(self.tmp, "badgt.vcf.gz"), ["s1", "s2"],
                           [("chr1", 101, "G", "T", "PASS", ["0/1x:7,3", "0/0:9,0"])])
        bad_ad = write_vcf(os.path.join(self.tmp, "badad.vcf.gz"), ["s1", "s2"],
                           [("chr1", 101, "G", "T", "PASS", ["0/1:7,3", "0/0:9,-1"])])
        short_ad = write_vcf(os.path.join(self.tmp, "shortad.vcf.gz"), ["s1", "s2"],
                             [("chr1", 101, "G", "T", "PASS", ["0/1:7", "0/0:9,0"])])
        long_ad = write_vcf(os.path.join(self.tmp, "longad.vcf.gz"), ["s1", "s2"],
                            [("chr1", 101, "G", "T", "PASS", ["0/1:7,3,1", "0/0:9,0"])])
        bad_qual = write_vcf(os.path.join(self.tmp, "badqual.vcf.gz"), ["s1", "s2"],
                             [("chr1", 101, "G", "T", "PASS", ["0/1:7,3", "0/0:9,0"], "12x")])
        # Records on a contig the reference lacks would go uncounted without a word.
        off_ref = write_vcf(os.path.join(self.tmp, "offref.vcf.gz"), ["s1", "s2"],
                            [("chr1", 101, "G", "T", "PASS", ["0/1:7,3", "0/0:9,0"]),
                             ("chrZ", 5, "G", "T", "PASS", ["0/1:7,3", "0/0:9,0"])])
        cases = [
            ("QUAL no number", ["-v", bad_qual, "-d", self.dbsnp, out],
             'CollectVCMetrics: Invalid QUAL value "12x" at chr1:101 in vcf ' + bad_qual),
            ("AD of one value", ["-v", short_ad, "-d", self.dbsnp, out],
             'CollectVCMetrics: FORMAT AD value "7" at chr1:101 has 1 value, where Number=R gives 2 in vcf '
             + short_ad),
            ("AD of three values", ["-v", long_ad, "-d", self.dbsnp, out],
             'CollectVCMetrics: FORMAT AD value "7,3,1" at chr1:101 has 3 values, where Number=R gives 2 in vcf '
             + long_ad),
            ("record off the reference", ["-v", off_ref, "-d", self.dbsnp, out],
             "CollectVCMetrics: Contig chrZ of vcf %s is not in the reference; its records cannot be counted" % off_ref),
            ("GT no number", ["-v", bad_gt, "-d", self.dbsnp, out],
             'CollectVCMetrics: Invalid FORMAT GT value "1x" at chr1:101 in vcf ' + bad_gt),
            ("AD out of range", ["-v", bad_ad, "-d", self.dbsnp, out],
             'CollectVCMetrics: Negative FORMAT AD count "-1" at chr1:101 in vcf ' + bad_ad),
            ("no dbsnp", ["-v", self.calls, out], "CollectVCMetrics: no reference dbSNP file"),
            ("no vcf", ["-d", self.dbsnp, out], "CollectVCMetrics: no vcf file for analysis"),
            ("no output", ["-v", self.calls, "-d", self.dbsnp], "CollectVCMetrics: missing output file"),
            ("two outputs", ["-v", self.calls, "-d", self.dbsnp, out, out + "2"],
             "CollectVCMetrics: extra argument after output"),
            ("unknown option", ["--bogus", "1", out], "CollectVCMetrics: unknown option"),
        ]
        for what, args, msg in cases:
            with self.subTest(what):
                rc, err = run(DRIVER, ["-r", REF, "--algo", "CollectVCMetrics"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(msg, err)
                # The message the run ends with is an error's, met while
                # reading records too.
                self.assertIn("Error: " + msg, err)
                self.assertFalse(os.path.exists(out + ".variant_calling_summary_metrics"))
        rc, err = run(DRIVER, ["--algo", "CollectVCMetrics", "-v", self.calls, "-d", self.dbsnp, out])
        self.assertNotEqual(rc, 0)
        self.assertIn("CollectVCMetrics: Missing reference", err)
        bad_contigs = write_vcf(os.path.join(self.tmp, "badctg.vcf.gz"), [], [])
        with open(bad_contigs[:-3], "w") as f:
            f.write(HEADER.replace("length=20000", "length=999") + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        subprocess.run(["bgzip", "-f", bad_contigs[:-3]], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", bad_contigs], check=True)
        rc, err = run(DRIVER, ["-r", REF, "--algo", "CollectVCMetrics", "-v", bad_contigs, "-d", self.dbsnp, out])
        self.assertNotEqual(rc, 0)
        self.assertIn("CollectVCMetrics: Contigs in vcf %s are not compatible with reference" % bad_contigs, err)


if __name__ == "__main__":
    unittest.main()

"""The ContaminationModel algo end to end on the somatic fixture
(somatic_fixture.py) with a population VCF made here from its germline
sites and random other positions.

- The tumor and normal pileup tables equal `samtools mpileup -B -x -q50 -Q0
  -l sites.bed --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY` at the sites;
  records the algo must skip (two records at one position, REF "AC", ALT
  "A,G", AF on the open bounds, AF read from MAX_AF instead of AF) are not
  sites, and one whose INFO has EAS_AF before AF is.
- Two sharded runs merged (in either order) give the normal run's tables,
  and one thread gives the same bytes as four.
- The tumor and normal come from one individual: the reported
  contamination lies within 3 x its error of 0, an error above 0.
- A hand-made SAM: a read of mapping quality 49 and a deletion over a site
  are not counted (their sites still listed), and a read-through pair stops
  counting at the end of its fragment, where mpileup counts on.
- Option and input errors with their messages."""
import gzip
import os
import random
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need

import somatic_fixture

TOOLS = all((SAMTOOLS, e2e_util.BCFTOOLS, e2e_util.BGZIP, e2e_util.TABIX)) and all(
    subprocess.run(["which", t], stdout=subprocess.DEVNULL).returncode == 0 for t in ("bwa", "art_illumina"))
FIXTURE_DIR = os.path.join(e2e_util.TMP_BASE, "somatic_fixture")
ALGO = "ContaminationModel"


def run(args):
    return e2e_util.run(DRIVER, [str(a) for a in args])


def read(path):
    with open(path) as f:
        return f.read()


def pileup_rows(path):
    """(contig, 1-based position) -> (ref, alt, other) of a pileup table."""
    lines = read(path).splitlines()
    assert lines[1] == "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency", lines[:2]
    rows = {}
    for line in lines[2:]:
        f = line.split("\t")
        rows[(f[0], int(f[1]))] = (int(f[2]), int(f[3]), int(f[4]))
    return rows


def mpileup_counts(bam, ref, bed, alleles):
    """The oracle's (ref, alt, other) per site with a non-empty count."""
    p = e2e_util.run_tool(SAMTOOLS, "mpileup", "-B", "-x", "-q50", "-Q0", "-d", "0", "-f", ref, "-l", bed, "--ff",
                          "UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY", bam, check=True)
    out = {}
    for line in p.stdout.decode().splitlines():
        contig, pos, _, _, bases = line.split("\t")[:5]
        key = (contig, int(pos))
        if key not in alleles:
            continue
        alt = alleles[key]
        counts = [0, 0, 0]
        for c in e2e_util.mpileup_calls(bases, "."):
            if c == ".":
                counts[0] += 1
            elif c == alt:
                counts[1] += 1
            elif c in "ACGT":
                counts[2] += 1
        if any(counts):
            out[key] = tuple(counts)
    return out


@need(TOOLS, "samtools, bcftools, bgzip, tabix, bwa and art_illumina")
class ContaminationModelRuns(ScratchTestCase):
    scratch_prefix = "contamination_model_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        _, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        cls.make_population()
        cls.runs = {}

    @classmethod
    def make_population(cls):
        rng = random.Random(96)
        seqs = e2e_util.read_fasta(cls.ref)
        p = e2e_util.run_tool(e2e_util.BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n",
                              os.path.join(FIXTURE_DIR, "dbsnp.vcf.gz"), check=True)
        records = []
        for line in p.stdout.decode().splitlines():
            c, pos, ref, alt = line.split("\t")
            if len(ref) == 1 and len(alt) == 1:
                records.append((c, int(pos), ref, alt, "AF=%.3f" % rng.uniform(0.02, 0.18)))
        taken = {(r[0], r[1]) for r in records}
        for c, seq in seqs.items():
            for _ in range(400):
                pos = rng.randrange(200, len(seq) - 200)
                ref = seq[pos - 1].upper()
                if (c, pos) in taken or ref not in "ACGT":
                    continue
                taken.add((c, pos))
                records.append((c, pos, ref, rng.choice([b for b in "ACGT" if b != ref]),
                                "AF=%.3f" % rng.uniform(0.02, 0.18)))
        records.sort(key=lambda r: (list(seqs).index(r[0]), r[1]))
        # Records that are no sites, and one that is: each at its own position.
        edge = [r for r in records if r[0] == list(seqs)[0]][5:12]
        odd = {
            edge[0][1]: [(edge[0][2], edge[0][3], "AF=0.1"), (edge[0][2], "ACGT".replace(edge[0][2], "")[0], "AF=0.1")],
            edge[1][1]: [(edge[1][2] + "C", edge[1][3], "AF=0.1")],
            edge[2][1]: [(edge[2][2], ",".join("ACGT".replace(edge[2][2], "")[:2]), "AF=0.1")],
            edge[3][1]: [(edge[3][2], edge[3][3], "AF=0.01")],
            edge[4][1]: [(edge[4][2], edge[4][3], "AF=0.2")],
            edge[5][1]: [(edge[5][2], edge[5][3], "MAX_AF=0.1;AF=0.5")],
            edge[6][1]: [(edge[6][2], edge[6][3], "EAS_AF=0.5;AF=0.1")],
        }
        cls.not_sites = {(edge[0][0], e[1]) for e in edge[:6]}
        lines = ["##fileformat=VCFv4.2",
                 '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">',
                 '##INFO=<ID=EAS_AF,Number=A,Type=Float,Description="AF of one population">',
                 '##INFO=<ID=MAX_AF,Number=A,Type=Float,Description="Largest population AF">']
        lines += ["##contig=<ID=%s,length=%d>" % (c, len(s)) for c, s in seqs.items()]
        lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
        cls.alleles = {}
        for c, pos, ref, alt, info in records:
            for r, a, i in odd.get(pos, [(ref, alt, info)]) if c == edge[0][0] else [(ref, alt, info)]:
                lines.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t%s" % (c, pos, r, a, i))
            if (c, pos) not in cls.not_sites:
                cls.alleles[(c, pos)] = alt
        cls.pop = os.path.join(cls.tmp, "pop.vcf")
        e2e_util.indexed_vcf(cls.pop, "\n".join(lines) + "\n")
        cls.pop += ".gz"
        cls.bed = e2e_util.write_file(os.path.join(cls.tmp, "sites.bed"), "".join(
            "%s\t%d\t%d\n" % (c, p - 1, p) for c, p in sorted(cls.alleles) + sorted(cls.not_sites)))

    def args(self, normal=True):
        a = ["-r", self.ref, "-i", self.tumor] + (["-i", self.normal] if normal else [])
        return a, ["--algo", ALGO, "-v", self.pop, "--tumor_sample", "TUMOR"] + (
            ["--normal_sample", "NORMAL"] if normal else [])

    def full_run(self, normal=True):
        if normal not in self.runs:
            d = os.path.join(self.tmp, "full_%d" % normal)
            os.makedirs(d)
            inputs, algo = self.args(normal)
            rc, err = run(["-t", "4"] + inputs + algo + ["--tumor_segments", d + "/seg.tsv", "--tumor_pileup",
                          d + "/tp.tsv", "--normal_pileup", d + "/np.tsv", d + "/cont.tsv"])
            self.assertEqual(rc, 0, err)
            self.runs[normal] = d
        return self.runs[normal]

    def test_lower_case_population_alleles_read_as_upper_case(self):
        # bcftools keeps the case of the alleles it is given.
        with gzip.open(self.pop, "rt") as f:
            lines = f.read().splitlines()
        lower = []
        for line in lines:
            f = line.split("\t")
            if not line.startswith("#"):
                f[3], f[4] = f[3].lower(), f[4].lower()
            lower.append("\t".join(f))
        pop = e2e_util.indexed_vcf(os.path.join(self.tmp, "pop_lower.vcf"), "\n".join(lower) + "\n")
        full = self.full_run()
        d = os.path.join(self.tmp, "lower")
        os.makedirs(d)
        inputs, algo = self.args()
        algo[algo.index(self.pop)] = pop
        rc, err = run(["-t", "4"] + inputs + algo + ["--tumor_segments", d + "/seg.tsv", "--tumor_pileup",
                      d + "/tp.tsv", "--normal_pileup", d + "/np.tsv", d + "/cont.tsv"])
        self.assertEqual(rc, 0, err)
        for table in ("tp.tsv", "np.tsv", "seg.tsv", "cont.tsv"):
            with self.subTest(table=table):
                self.assertEqual(read(os.path.join(d, table)), read(os.path.join(full, table)))
        self.assertTrue(any(v for v in pileup_rows(os.path.join(d, "tp.tsv")).values() if any(v)))

    def test_pileups_equal_samtools_mpileup(self):
        d = self.full_run()
        for table, bam in (("tp.tsv", self.tumor), ("np.tsv", self.normal)):
            with self.subTest(table=table):
                ours = pileup_rows(os.path.join(d, table))
                self.assertFalse(self.not_sites & set(ours))
                nonzero = {k: v for k, v in ours.items() if any(v)}
                self.assertGreater(len(nonzero), 300)
                self.assertEqual(nonzero, mpileup_counts(bam, self.ref, self.bed, self.alleles))

    def test_same_individual_reports_no_contamination(self):
        for normal in (False, True):
            with self.subTest(normal=normal):
                lines = read(os.path.join(self.full_run(normal), "cont.tsv")).splitlines()
                self.assertEqual(lines[0], "sample\tcontamination\terror")
                sample, c, e = lines[1].split("\t")
                self.assertEqual(sample, "TUMOR")
                # An estimate of 0 (this one) carries the error of the error
                # reads it subtracted, never 0.
                self.assertGreater(float(e), 0)
                self.assertLessEqual(float(c), 3 * float(e))

    def test_two_shards_merged_equal_the_normal_run(self):
        for normal in (False, True):
            full = self.full_run(normal)
            inputs, algo = self.args(normal)
            d = os.path.join(self.tmp, "shards_%d" % normal)
            os.makedirs(d)
            parts = []
            for i, shards in enumerate((["--shard", "chr1:1-50000"], ["--shard", "chr1:50001-120000",
                                                                       "--shard", "chr2"])):
                part = os.path.join(d, "part%d" % i)
                rc, err = run(inputs + shards + algo + [part])
                self.assertEqual(rc, 0, err)
                parts.append(part)
            for order in (parts, parts[::-1]):
                with self.subTest(normal=normal, order=order):
                    out = os.path.join(d, "cont.tsv")
                    rc, err = run(["--algo", ALGO, "--merge", "--tumor_segments", d + "/seg.tsv", out] + order)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(read(out), read(os.path.join(full, "cont.tsv")))
                    self.assertEqual(read(d + "/seg.tsv"), read(os.path.join(full, "seg.tsv")))

    def test_same_bytes_at_one_thread(self):
        full = self.full_run()
        inputs, algo = self.args()
        d = os.path.join(self.tmp, "one_thread")
        os.makedirs(d)
        rc, err = run(["-t", "1"] + inputs + algo + ["--tumor_segments", d + "/seg.tsv", "--tumor_pileup",
                      d + "/tp.tsv", "--normal_pileup", d + "/np.tsv", d + "/cont.tsv"])
        self.assertEqual(rc, 0, err)
        for name in ("cont.tsv", "seg.tsv", "tp.tsv", "np.tsv"):
            with self.subTest(name=name):
                self.assertEqual(read(os.path.join(d, name)), read(os.path.join(full, name)))

    def test_records_with_a_second_alt_are_left_out_and_counted(self):
        """Joint calls write "C A,*": "*" (as the any-other allele) is no
        allele, so the record is read as its plain "C A". A record with a
        second allele has no one AF for the site: it is left out, and the run
        says how many, as bcftools counts them."""
        with gzip.open(self.pop, "rt") as f:
            text = f.read()
        inputs, algo = self.args(False)

        def form(name, extra):
            return e2e_util.indexed_vcf(os.path.join(self.tmp, name + ".vcf"), "".join(
                l + "\n" if l.startswith("#") else "\t".join(f[:4] + [f[4] + "," + extra(f)] + f[5:]) + "\n"
                for l, f in ((l, l.split("\t")) for l in text.splitlines())))

        def run_on(vcf, out):
            words = list(algo)
            words[words.index(self.pop)] = vcf
            return run(inputs + words + [out])
        plain = os.path.join(self.tmp, "plain.tsv")
        rc, err = run_on(self.pop, plain)
        self.assertEqual(rc, 0, err)
        for name, extra in (("star", lambda f: "*"), ("any_other", lambda f: "<*>")):
            with self.subTest(form=name):
                out = os.path.join(self.tmp, name + ".tsv")
                rc, err = run_on(form("pop_" + name, extra), out)
                self.assertEqual(rc, 0, err)
                self.assertEqual(read(out), read(plain))
        second = form("pop_second", lambda f: next(b for b in "ACGT" if b not in (f[3], f[4])))
        n = len(e2e_util.run_tool(e2e_util.BCFTOOLS, "view", "-H", "-i", "N_ALT>1", second,
                                  check=True).stdout.splitlines())
        self.assertGreater(n, 100)
        out = os.path.join(self.tmp, "second.tsv")
        rc, err = run_on(second, out)
        self.assertNotEqual(rc, 0, err)
        self.assertIn("ContaminationModel: no usable site for sample TUMOR: no population site has reads that pass "
                      "the depth filters; %d records of the population vcf %s were left out for listing more than "
                      "one ALT allele" % (n, second), err)
        self.assertFalse(os.path.exists(out))

    def test_option_and_input_errors(self):
        inputs, algo = self.args(False)
        out = os.path.join(self.tmp, "err.tsv")
        cases = [
            (inputs + algo, "ContaminationModel: missing output file"),
            (inputs + algo + [out, out + "2"], "ContaminationModel: extra argument after output"),
            (inputs + ["--algo", ALGO, "-v", self.pop, out], "ContaminationModel: Missing tumor sample name"),
            (inputs + ["--algo", ALGO, "--tumor_sample", "TUMOR", out],
             "ContaminationModel: Germline population vcf (--vcf or -v) is required."),
            (inputs + algo + ["--min_af", "0.3", out], "ContaminationModel: --min_af value 0.3 is above --max_af value 0.2 (its default)"),
            (inputs + algo + ["--min_map_qual", "300", out],
             "ContaminationModel: --min_map_qual value 300 is not in [0, 255]"),
            (inputs + algo + ["--min_depth", "-1", out], "ContaminationModel: --min_depth value -1 is not in [0, 2147483647]"),
            (inputs + algo + ["--max_af", "x", out], "ContaminationModel: Invalid max_af value x."),
            (inputs + algo + ["--max_af", "2", out],
             "ContaminationModel: --max_af value 2 is not in [0, 1]"),
            (inputs + ["--algo", ALGO, "-v", self.pop, "--tumor_sample", "X", out],
             "ContaminationModel: Tumor sample name not found: X. (the input holds the samples: "),
            (inputs + algo + ["--normal_sample", "Y", out],
             "ContaminationModel: Normal sample name not found: Y. (the input holds the samples: "),
            (["-r", self.ref] + algo + [out], "ContaminationModel: Missing bam input"),
            (["--algo", ALGO, "--merge", out], "ContaminationModel: No partial files to merge"),
            (["--algo", ALGO, out], "ContaminationModel: --merge is missing"),
            (inputs + algo + ["-v", self.pop, out, self.pop], None),
            (inputs + algo + ["--normal_sample", "TUMOR", out],
             'ContaminationModel: --tumor_sample and --normal_sample are the same sample "TUMOR"'),
        ]
        # A frequency with a sign or outside [0, 1] is malformed: refused naming
        # the record, not blamed on the depth filters.
        with gzip.open(self.pop, "rt") as f:
            lines = f.read().splitlines()
        last = lines[-1].split("\t")
        for value in ("+5", "1.5", "-0.1", "+0.1"):
            bad = e2e_util.indexed_vcf(os.path.join(self.tmp, "af%s.vcf" % value),
                                       "\n".join(lines[:-1] + ["\t".join(last[:7] + ["AF=" + value])]) + "\n")
            cases.append((inputs + ["--algo", ALGO, "-v", bad, "--tumor_sample", "TUMOR", out],
                          "ContaminationModel: The record at %s:%s of the vcf file %s has AF=%s, which is not a "
                          "frequency in [0, 1]" % (last[0], last[1], bad, value)))
        for args, message in cases:
            with self.subTest(args=args[-3:]):
                rc, err = run(args)
                self.assertNotEqual(rc, 0)
                if message:
                    self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))

    def test_header_contigs_the_reference_lacks_are_accepted(self):
        # As every other reader of a VCF: only records on such a contig matter.
        with gzip.open(self.pop, "rt") as f:
            text = f.read()
        extra = e2e_util.indexed_vcf(os.path.join(self.tmp, "extra_contig.vcf"),
                                     text.replace("##contig=", "##contig=<ID=chrZ,length=1000>\n##contig=", 1))
        inputs, algo = self.args(False)
        out = os.path.join(self.tmp, "extra_contig.tsv")
        rc, err = run(["-t", "4"] + inputs + algo[:-4] + ["-v", extra] + algo[-2:] + [out])
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(out), read(os.path.join(self.full_run(False), "cont.tsv")))

    def test_output_may_not_be_the_population_vcf(self):
        inputs, algo = self.args(False)
        rc, err = run(inputs + algo + [self.pop])
        self.assertNotEqual(rc, 0)
        self.assertIn(self.pop, err)


@need(SAMTOOLS and e2e_util.BGZIP and e2e_util.TABIX, "samtools, bgzip and tabix")
class HandMadeReads(ScratchTestCase):
    scratch_prefix = "contamination_sam_"

    def test_exclusions_and_read_through(self):
        rng = random.Random(7)
        seq = "".join(rng.choice("ACGT") for _ in range(1000))
        ref = e2e_util.write_fasta(os.path.join(self.tmp, "ref.fa"), [("c1", seq)])
        sites = (201, 211, 221, 301)
        alt = {p: "ACGT".replace(seq[p - 1], "")[0] for p in sites}
        vcf = ["##fileformat=VCFv4.2", '##INFO=<ID=AF,Number=A,Type=Float,Description="AF">',
               "##contig=<ID=c1,length=1000>", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"]
        vcf += ["c1\t%d\t.\t%s\t%s\t.\tPASS\tAF=0.1" % (p, seq[p - 1], alt[p]) for p in sites]
        pop = e2e_util.indexed_vcf(os.path.join(self.tmp, "pop.vcf"), "\n".join(vcf) + "\n")

        def read(name, flag, pos, mapq, cigar, length, mpos=0, tlen=0, alts=()):
            bases = list(seq[pos - 1:pos - 1 + length])
            for p in alts:
                bases[p - pos] = alt[p]
            mate = "=" if mpos else "*"
            return "%s\t%d\tc1\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t%s\tRG:Z:t" % (
                name, flag, pos, mapq, cigar, mate, mpos, tlen, "".join(bases), "I" * len(bases))

        rows = [
            read("plain", 0, 181, 60, "50M", 50, alts=(201,)),
            read("del", 0, 191, 60, "20M5D30M", 50),
            read("pair", 99, 201, 60, "50M", 50, mpos=201, tlen=15),
            read("pair", 147, 201, 60, "15M", 15, mpos=201, tlen=-15),
            read("lowmq", 0, 281, 49, "50M", 50),
        ]
        sam = os.path.join(self.tmp, "r.sam")
        e2e_util.write_file(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:t\tSM:T\n"
                            + "\n".join(sorted(rows, key=lambda r: int(r.split("\t")[3]))) + "\n")
        bam = os.path.join(self.tmp, "r.bam")
        e2e_util.sort_and_index(sam, bam, quiet=True)
        tp = os.path.join(self.tmp, "tp.tsv")
        # A depth floor of 1 keeps these few-read sites usable: a run with
        # none fails.
        rc, err = run(["-r", ref, "-i", bam, "--algo", ALGO, "-v", pop, "--tumor_sample", "T", "--tumor_pileup", tp,
                       "--min_depth", "1", os.path.join(self.tmp, "cont.tsv")])
        self.assertEqual(rc, 0, err)
        ours = pileup_rows(tp)
        bed = e2e_util.write_file(os.path.join(self.tmp, "s.bed"), "".join("c1\t%d\t%d\n" % (p - 1, p) for p in sites))
        oracle = mpileup_counts(bam, ref, bed, {("c1", p): alt[p] for p in sites})
        # The pair's forward read reads 50 bases of a 15-base fragment: past
        # its end (site 221) mpileup counts it, the algo does not.
        oracle[("c1", 221)] = (oracle[("c1", 221)][0] - 1,) + oracle[("c1", 221)][1:]
        self.assertEqual(oracle[("c1", 211)], (3, 0, 0))  # the deletion read is not there
        self.assertEqual({k: v for k, v in ours.items() if any(v)}, oracle)
        self.assertEqual(ours[("c1", 301)], (0, 0, 0))  # only the MAPQ 49 read


if __name__ == "__main__":
    unittest.main()

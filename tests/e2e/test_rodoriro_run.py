"""ROdoriro's whole run: the learning passes, the threshold, the filtered
output and the statistics file. The filter fixture's records get the FILTER
and AS_FilterStatus the record rules give for the probabilities its script
computed (recomputed here, haplotype included); bcftools and tabix read the
output, whose other columns stay as they were; thresholds are recomputed from
the probability dump under every strategy; simulated calls at two allele
fractions give two binomial clusters; runs at 1 and 8 threads agree."""
import math
import os
import random
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import BCFTOOLS, BGZIP, DRIVER, TABIX, ScratchTestCase, need, run, stat

FIXTURE_DIR = os.path.join(e2e_util.TESTDATA_OR_REPO, "rodoriro")
REF = os.path.join(e2e_util.TESTDATA_OR_REPO, "ref.fa")

# The parameters under which every hard filter fires on some record.
PARAMS = {"fragment": "max_mfrl_diff=100", "duplicate": "unique_alt_reads=2",
          "strict_strand": "min_alt_reads_per_strand=1", "n_ratio": "max_n_ratio=0.5",
          "low_allele_frac": "min_tumor_af=0.05"}
PER_ALLELE = ["base_qual", "duplicate", "low_allele_frac", "map_qual", "position", "strict_strand"]
SITE = ["clustered_events", "fragment", "multiallelic", "n_ratio", "panel_of_normals"]
ALL_FILTERS = ["base_qual", "clustered_events", "contamination", "duplicate", "fragment", "germline", "haplotype",
               "low_allele_frac", "map_qual", "multiallelic", "n_ratio", "normal_artifact", "orientation",
               "panel_of_normals", "position", "slippage", "strand_bias", "strict_strand", "weak_evidence"]
MODEL_FILTERS = ["contamination", "germline", "normal_artifact", "slippage", "strand_bias", "weak_evidence"]
FILTER_ORDER = ["base_qual", "clustered_events", "duplicate", "fragment", "haplotype", "low_allele_frac",
                "map_qual", "multiallelic", "n_ratio", "panel_of_normals", "position", "strict_strand"]


def fixture_records():
    """(pos, number of ALTs, ALT list, haplotype key or "") per fixture record."""
    out = []
    with open(os.path.join(FIXTURE_DIR, "calls.vcf")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            fmt = dict(zip(cols[8].split(":"), cols[9].split(":")))
            key = fmt["PGT"] + fmt["PID"] if "PGT" in fmt and "PID" in fmt else ""
            out.append((int(cols[1]), cols[4].split(","), key))
    return out


def expected_probabilities():
    """pos -> filter -> probabilities under PARAMS in a tumor-only run, from
    the fixture's table."""
    probs = {}
    with open(os.path.join(FIXTURE_DIR, "expected_predict.tsv")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            pos, key, params, normal, values = line.rstrip("\n").split("\t")
            # The runs are tumor-only: n_ratio has rows for both kinds.
            if params != PARAMS.get(key, "-") or normal != ("-" if key == "n_ratio" else "N"):
                continue
            probs.setdefault(int(pos), {})[key] = [] if values == "-" else [float(v) for v in values.split(",")]
    return probs


def expected_status(t, distance=100):
    """pos -> (FILTER, AS_FilterStatus) by the record rules at threshold t."""
    records = fixture_records()
    probs = expected_probabilities()
    # What the haplotype filter learns: the worst probability of the others.
    learned = {pos: max([max(v) for v in probs[pos].values() if v] or [0]) for pos, _, _ in records}
    out = {}
    for pos, alts, key in records:
        p = dict(probs[pos])
        if key:
            near = [learned[q] for q, _, k in records if k == key and abs(q - pos) <= distance]
            if near and max(near) > 0:
                p["haplotype"] = [max(near)] * len(alts)
        words = [set() for _ in alts]
        site = {}
        for name, values in p.items():
            if not values:
                continue
            if name in PER_ALLELE:
                for i, v in enumerate(values):
                    words[i].add(name if v > t else "SITE")
                if all(v > t for v in values):
                    site.setdefault(name, 1.0)
            elif values[0] > t:
                site.setdefault(name, values[0])
        status = []
        for i, a in enumerate(alts):
            w = words[i] - {"SITE"} if len(words[i]) > 1 else words[i]
            status.append("SITE" if a.startswith("<") or not w else ",".join(sorted(w)))
        if not site and "SITE" not in status:
            site["FAIL"] = 1.0
        cutoff = min(max(site.values() or [0]), 0.1)
        filters = sorted(k for k, v in site.items() if v > cutoff)
        out[pos] = (";".join(filters) or "PASS", "|".join(status))
    return out


def f_score_threshold(p, beta):
    p = sorted(p)
    if not p:
        return None
    b2 = beta * beta
    total = sum(1 - x for x in p)
    tp = fp = best_f = 0.0
    best = -1
    for i, x in enumerate(p):
        tp += 1 - x
        fp += x
        f = (1 + b2) * tp / (b2 * (total - tp) + (1 + b2) * tp + fp)
        if f >= best_f:
            best_f, best = f, i
    return 0.0 if best < 0 else 1.0 if best == len(p) - 1 else p[best]


def precision_threshold(p, rate):
    p = sorted(p)
    s = 0.0
    for i, x in enumerate(p):
        s += x
        if s / (i + 1) > rate:
            return 0.0 if i == 0 else p[i - 1]
    return 1.0


def metadata(stats_text, name):
    for line in stats_text.splitlines():
        if line.startswith("#<METADATA>%s=" % name):
            return line.split("=", 1)[1]
    return None


def simulated_calls(n=2000, length=2500000, seed=7):
    """Calls alternating at allele fractions 0.3 and 0.1, depth about 100,
    with the TLOD of their read counts, over a 2.5 Mb contig (three chunks)."""
    rnd = random.Random(seed)
    lines = []
    for i, pos in enumerate(sorted(rnd.sample(range(1000, length - 1000), n))):
        f = 0.3 if i % 2 == 0 else 0.1
        depth = rnd.randint(85, 115)
        alt = max(1, sum(1 for _ in range(depth) if rnd.random() < f))
        fh = alt / depth
        tlod = alt * math.log10(fh / 0.001) + (depth - alt) * math.log10((1 - fh) / 0.999)
        ref, a = "ACGT"[pos % 4], "ACGT"[(pos + 1) % 4]
        lines.append("s1\t%d\t.\t%s\t%s\t.\t.\tTLOD=%.2f\tGT:AD:AF\t0/1:%d,%d:%.3f\t0/0:60,0:0\n"
                     % (pos, ref, a, tlod, depth - alt, alt, fh))
    header = ("##fileformat=VCFv4.2\n##contig=<ID=s1,length=%d>\n"
              "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Tumor LOD\">\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
              "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fraction\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n" % length)
    return header + "".join(lines), "".join("ACGT"[i % 4] for i in range(length))


@need(BGZIP and TABIX and BCFTOOLS, "bgzip, tabix and bcftools")
class RODoriroRun(ScratchTestCase):
    scratch_prefix = "rodoriro_run_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(FIXTURE_DIR, "calls.vcf")) as f:
            cls.text = f.read()
        cls.vcf = e2e_util.indexed_vcf(os.path.join(cls.tmp, "calls.vcf"), cls.text)
        shutil.copy(os.path.join(FIXTURE_DIR, "calls.vcf.stats"), cls.vcf + ".stats")

    def drive(self, out, *args, threads=2, vcf=None, ref=REF):
        rc, stdout, err = run(DRIVER, ["-t", str(threads), "-r", ref, "--algo", "ROdoriro", "-v", vcf or self.vcf,
                                       "--tumor_sample", "T"] + list(args) + [out], with_stdout=True)
        self.assertEqual(rc, 0, err)
        return stdout, err

    def query(self, path, fmt):
        p = subprocess.run([BCFTOOLS, "query", "-f", fmt, path], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def fixture_run(self, name, *args, threads=2):
        out = self.path(name)
        params = []
        for kv in PARAMS.values():
            k, v = kv.split("=")
            params += ["--" + k, v]
        stdout, err = self.drive(out, *(params + list(args)), threads=threads)
        return out, stdout, err

    def test_fixture_records_get_the_status_of_their_probabilities(self):
        # The filters of the allele-fraction model have tests of their own.
        out, _, err = self.fixture_run("fixture.vcf.gz", "--threshold_strategy", "constant", "--disable_filter",
                                       ",".join(MODEL_FILTERS))
        view = subprocess.run([BCFTOOLS, "view", out], capture_output=True, text=True)
        self.assertEqual((view.returncode, view.stderr), (0, ""))
        expected = expected_status(0.1)
        got = {}
        for line in self.query(out, "%POS\t%FILTER\t%INFO/AS_FilterStatus\n").splitlines():
            pos, filt, status = line.split("\t")
            got[int(pos)] = (filt, status)
        self.assertEqual(len(got), len(expected))
        for pos in sorted(expected):
            with self.subTest(pos=pos):
                self.assertEqual(got[pos], expected[pos])
        fired = {w for f, s in got.values() for w in f.replace("|", ",").replace(";", ",").split(",")}
        fired |= {w for f, s in got.values() for w in s.replace("|", ",").split(",")}
        for name in FILTER_ORDER:
            with self.subTest(filter=name):
                self.assertIn(name, fired)
        # The phased neighbour takes haplotype; the other haplotype and the
        # far record do not.
        self.assertEqual(got[115][0], "haplotype")
        self.assertEqual(got[117][0], "PASS")
        self.assertEqual(got[400][0], "PASS")
        # Every other column and INFO key as in the input.
        with os.popen("%s view -h %s" % (BCFTOOLS, self.vcf)) as h:
            header = h.read()
        infos = [l.split("ID=")[1].split(",")[0] for l in header.splitlines() if l.startswith("##INFO")]
        fmt = "%CHROM\t%POS\t%ID\t%REF\t%ALT\t%QUAL\t" + "\t".join("%INFO/" + i for i in infos) + \
              "[\t%GT\t%AD\t%AF\t%PGT\t%PID]\n"
        self.assertEqual(self.query(out, fmt), self.query(self.vcf, fmt))
        # The index answers a region.
        p = subprocess.run([TABIX, out, "chr1:110-117"], capture_output=True, text=True)
        self.assertEqual([l.split("\t")[1] for l in p.stdout.splitlines()], ["111", "115", "117"])
        # Header: ROdoriro's own lines first, then the filters' in key order.
        with os.popen("gzip -dc " + out) as h:
            lines = [l for l in h.read().splitlines() if l.startswith("##FILTER")]
        ids = [l.split("ID=")[1].split(",")[0] for l in lines]
        # The orientation filter declares its FILTER line even without a table.
        self.assertEqual(ids, ["PASS", "FAIL"] + sorted(FILTER_ORDER + ["orientation"]))
        self.assertEqual(stat(err, "input file size"), str(os.path.getsize(self.vcf)))
        self.assertEqual(stat(err, "output file size"), str(os.path.getsize(out)))

    def test_haplotype_distance(self):
        out, _, _ = self.fixture_run("near.vcf.gz", "--threshold_strategy", "constant",
                                     "--max_haplotype_distance", "3")
        got = dict(l.split("\t", 1) for l in self.query(out, "%POS\t%FILTER\n").splitlines())
        self.assertEqual(got["115"], "PASS")
        self.assertEqual(got["111"], "base_qual;haplotype")

    def test_thresholds_follow_the_probability_dump(self):
        for args, threshold in [
            (["--threshold_strategy", "f_score"], lambda p: f_score_threshold(p, 1.0)),
            (["--threshold_strategy", "f_score", "--f_score_beta", "0"], lambda p: f_score_threshold(p, 0.0)),
            (["--threshold_strategy", "precision", "--max_fp_rate", "0.2"], lambda p: precision_threshold(p, 0.2)),
            (["--threshold_strategy", "precision", "--max_fp_rate", "0"], lambda p: precision_threshold(p, 0)),
            (["--threshold_strategy", "constant", "--threshold", "0.3"], lambda p: 0.3),
        ]:
            with self.subTest(args=args):
                out, stdout, _ = self.fixture_run("dump.vcf.gz", "--debug_prob", "1", *args, threads=1)
                # One heading per engine: the three learning passes, then the
                # filtering pass's engine.
                blocks = []
                for line in stdout.splitlines():
                    if line.startswith("Contig,Position,"):
                        heading = line.split(",")
                        blocks.append([])
                    else:
                        blocks[-1].append(dict(zip(heading, line.split(","))))
                self.assertEqual(len(blocks), 4)
                self.assertEqual(heading[2:], ALL_FILTERS + ["NonSomatic", "Artifact"])
                self.assertEqual(len(blocks[2]), sum(len(a) for _, a, _ in fixture_records()))
                combined = [1 - (1 - float(r["Artifact"])) * (1 - float(r["NonSomatic"])) *
                            (1 - float(r["weak_evidence"])) for r in blocks[2]]
                with open(out + ".stats") as f:
                    stats = f.read()
                self.assertEqual(metadata(stats, "threshold"), "%.3f" % threshold(combined))

    def test_intervals_bound_learning_and_output(self):
        out = self.path("interval.vcf.gz")
        rc, stdout, err = run(DRIVER, ["-t", "1", "-r", REF, "--interval", "chr1:110-120", "--algo", "ROdoriro",
                                       "-v", self.vcf, "--tumor_sample", "T", "--debug_prob", "1", out],
                              with_stdout=True)
        self.assertEqual(rc, 0, err)
        learned = {l.split(",")[1] for l in stdout.splitlines() if not l.startswith("Contig,")}
        self.assertEqual(learned, {"110", "114", "116"})
        got = self.query(out, "%POS\t%FILTER\n")
        self.assertEqual(got, "111\tbase_qual;haplotype\n115\thaplotype\n117\tPASS\n")

    def test_empty_input(self):
        header = "".join(l for l in self.text.splitlines(True) if l.startswith("#"))
        vcf = e2e_util.indexed_vcf(self.path("empty.vcf"), header)
        shutil.copy(os.path.join(FIXTURE_DIR, "calls.vcf.stats"), vcf + ".stats")
        for strategy in ("f_score", "precision", "constant"):
            with self.subTest(strategy=strategy):
                out = self.path("empty_%s.vcf.gz" % strategy)
                self.drive(out, "--threshold_strategy", strategy, "--threshold", "0.25", vcf=vcf)
                view = subprocess.run([BCFTOOLS, "view", "-H", out], capture_output=True, text=True)
                self.assertEqual((view.returncode, view.stdout, view.stderr), (0, "", ""))
                with os.popen("gzip -dc " + out) as h:
                    text = h.read()
                self.assertIn("##INFO=<ID=AS_FilterStatus,", text)
                self.assertIn("##FILTER=<ID=haplotype,", text)
                self.assertTrue(os.path.exists(out + ".tbi"))
                with open(out + ".stats") as f:
                    stats = f.read()
                self.assertEqual(metadata(stats, "threshold"), "0.250")
                self.assertEqual(metadata(stats, "fdr"), "0.000")
                self.assertEqual(metadata(stats, "sensitivity"), "0.000")
                self.assertTrue(stats.endswith("filter\tFP\tFDR\tFN\tFNR\n"))

    def test_simulated_clusters_and_thread_counts(self):
        text, seq = simulated_calls()
        ref = e2e_util.write_fasta(self.path("sim.fa"), [("s1", seq)])
        vcf = e2e_util.indexed_vcf(self.path("sim.vcf"), text)
        self.file("sim.vcf.gz.stats", "statistic\tvalue\ncallable\t3.0E7\n")
        runs = {}
        for threads in (1, 8):
            out = self.path("sim_t%d.vcf.gz" % threads)
            self.drive(out, threads=threads, vcf=vcf, ref=ref)
            with os.popen("gzip -dc " + out) as h:
                body = [l for l in h.read().splitlines(True) if "CommandLine" not in l]
            with open(out + ".stats") as f:
                runs[threads] = ("".join(body), f.read())
        self.assertEqual(runs[1], runs[8])
        means = [float(l.rsplit("mean = ", 1)[1]) for l in runs[1][1].splitlines()
                 if l.startswith("#<METADATA>Binomial cluster=")]
        for target in (0.3, 0.1):
            with self.subTest(target=target):
                self.assertTrue(any(abs(m - target) <= 0.02 for m in means), means)
        for m in means:
            self.assertTrue(min(abs(m - 0.3), abs(m - 0.1)) <= 0.02, means)

    def small_vcf(self, name, records):
        header = "".join(l for l in self.text.splitlines(True) if l.startswith("#"))
        vcf = e2e_util.indexed_vcf(self.path(name), header + records)
        shutil.copy(os.path.join(FIXTURE_DIR, "calls.vcf.stats"), vcf + ".stats")
        return vcf

    def test_record_without_alt_passes_unjudged(self):
        # A reference block or a "*" alone lists no allele either.
        vcf = self.small_vcf("noalt.vcf", "chr1\t101\t.\tA\t.\t.\tLowQual\tMBQ=30,10;AS_FilterStatus=x\tGT:AD:AF"
                                          "\t0/0:30:.\t0/0:40:.\n"
                                          "chr1\t105\t.\tA\t<NON_REF>\t.\t.\tMBQ=30,0\tGT:AD:AF"
                                          "\t0/0:30,0:0\t0/0:40,0:0\n"
                                          "chr1\t107\t.\tA\t*\t.\t.\tMBQ=30,0\tGT:AD:AF"
                                          "\t0/1:30,5:0.1\t0/0:40,0:0\n"
                                          "chr1\t111\t.\tA\tC\t.\tLowQual\tMBQ=30,10\tGT:AD:AF"
                                          "\t0/1:30,10:0.25\t0/0:40,0:0\n")
        out = self.path("noalt_out.vcf.gz")
        self.drive(out, vcf=vcf)
        self.assertEqual(self.query(out, "%POS\t%FILTER\t%INFO/AS_FilterStatus\t%INFO/MBQ\n"),
                         "101\tPASS\t.\t30,10\n105\tPASS\t.\t30,0\n107\tPASS\t.\t30,0\n"
                         "111\tbase_qual\tbase_qual\t30,10\n")

    def test_filter_values_not_one_per_alt_allele_fail(self):
        vcf = self.small_vcf("tlods.vcf", "chr1\t101\t.\tA\tC\t.\t.\tTLOD=10.5,3.1\tGT:AD:AF"
                                          "\t0/1:30,10:0.25\t0/0:40,0:0\n")
        out = self.path("tlods_out.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "ROdoriro", "-v", vcf, "--tumor_sample", "T", out])
        self.assertNotEqual(rc, 0)
        # Refused where it is read, naming the field, not the filter that reads it, and the file once.
        self.assertIn('ROdoriro: INFO TLOD value "10.5,3.1" at chr1:101 has 2 values, where Number=A gives 1 of %s\n'
                      % vcf, err)
        self.assertFalse(os.path.exists(out))

    # A record whose one field is edited, then a record that always fires
    # base_qual and multiallelic; params turn the hard filters on.
    EDITED = "chr1\t101\t.\tA\tC\t.\t.\t%s\tGT:AD:AF\t0/1:%s:%s\t0/0:40,0:0\n"
    OTHER = "chr1\t111\t.\tA\tC\t.\t.\tMBQ=30,10;TLOD=10.5\tGT:AD:AF\t0/1:30,10:0.25\t0/0:40,0:0\n"
    HARD = ["--min_alt_reads_per_strand", "1", "--max_n_ratio", "0.5", "--min_tumor_af", "0.05",
            "--unique_alt_reads", "2", "--max_mfrl_diff", "100"]

    def edited_vcf(self, name, info, ad="30,10", af="0.25"):
        header = "".join(l for l in self.text.splitlines(True) if l.startswith("##"))
        header += '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
        header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n"
        vcf = e2e_util.indexed_vcf(self.path(name), header + self.EDITED % (info, ad, af) + self.OTHER)
        shutil.copy(os.path.join(FIXTURE_DIR, "calls.vcf.stats"), vcf + ".stats")
        return vcf

    def test_missing_values_read_as_the_field_absent(self):
        """A "." in a numeric field (all of it or one value) is the value
        missing: the record is judged as if the field were absent, and its
        text is written as it was."""
        fmt = "%POS\t%FILTER\t%INFO/AS_FilterStatus\n"
        cases = [
            # (edited INFO, AD, AF), the same with the field absent
            (("MBQ=30,.;TLOD=10.5", "30,10", "0.25"), ("TLOD=10.5", "30,10", "0.25")),
            (("MBQ=.;TLOD=10.5", "30,10", "0.25"), ("TLOD=10.5", "30,10", "0.25")),
            (("DP=.;TLOD=.", "30,10", "0.25"), (".", "30,10", "0.25")),
            (("TLOD=10.5", ".,.", "0.25"), ("TLOD=10.5", ".", "0.25")),
            (("MMQ=60,.;MPOS=.;MFRL=.,300;ECNT=.", "30,10", "0.25"), (".", "30,10", "0.25")),
            (("AS_SB_TABLE=20,15|.,3;AS_UNIQ_ALT_READ_COUNT=.;NCount=.", "30,10", "0.25"),
             (".", "30,10", "0.25")),
        ]
        kept = "%POS\t%INFO/MBQ\t%INFO/TLOD\t%INFO/AS_SB_TABLE\t[%AD\t%AF\t]\n"
        for i, (edited, absent) in enumerate(cases):
            with self.subTest(edited=edited):
                runs = []
                for kind, fields in (("dot", edited), ("absent", absent)):
                    vcf = self.edited_vcf("%s%d.vcf" % (kind, i), *fields)
                    out = self.path("%s%d_out.vcf.gz" % (kind, i))
                    self.drive(out, *self.HARD, vcf=vcf)
                    runs.append((vcf, out))
                status = [self.query(out, fmt) for _, out in runs]
                self.assertEqual(status[0], status[1])
                self.assertIn("111\tbase_qual", status[0])
                vcf, out = runs[0]
                self.assertEqual(self.query(out, kept), self.query(vcf, kept))

    def test_damaged_values_refused(self):
        """A numeric field that is no number, or none a double holds, ends
        the run naming the field and the record's place; no output."""
        cases = [
            (("TLOD=10.5", "30,10", "abc"), 'Invalid FORMAT AF value "abc" of sample T at chr1:101'),
            (("TLOD=1e999", "30,10", "0.25"), 'Out-of-range INFO TLOD value "1e999" at chr1:101'),
            (("MBQ=30,2x;TLOD=10.5", "30,10", "0.25"), 'Invalid INFO MBQ value "2x" at chr1:101'),
            (("MBQ=nan,20;TLOD=10.5", "30,10", "0.25"), 'Invalid INFO MBQ value "nan" at chr1:101'),
            (("ECNT=1e3;TLOD=10.5", "30,10", "0.25"), 'Invalid INFO ECNT value "1e3" at chr1:101'),
            # a count below 0 or with a fraction, a Phred value below 0, as
            # the value rule judges them for every reader (a value the
            # filter only copies too)
            (("DP=-5;TLOD=10.5", "30,10", "0.25"), 'INFO DP count "-5" at chr1:101'),
            (("DP=24.5;TLOD=10.5", "30,10", "0.25"), 'INFO DP value "24.5" at chr1:101'),
            (("ECNT=-1;TLOD=10.5", "30,10", "0.25"), 'INFO ECNT count "-1" at chr1:101'),
            (("MMQ=-60,60;TLOD=10.5", "30,10", "0.25"), 'INFO MMQ value "-60" at chr1:101'),
            (("POPAF=-7.3;TLOD=10.5", "30,10", "0.25"), 'INFO POPAF value "-7.3" at chr1:101'),
            (("AS_SB_TABLE=20,15|3,x;TLOD=10.5", "30,10", "0.25"),
             'Invalid INFO AS_SB_TABLE value "20,15|3,x" at chr1:101'),
            (("TLOD=10.5", "30,99999999999", "0.25"),
             'Out-of-range FORMAT AD value "99999999999" of sample T at chr1:101'),
            # empty values and lists of another length than the header's Number gives
            (("TLOD=", "30,10", "0.25"), 'Invalid INFO TLOD value "" at chr1:101'),
            (("ECNT=2,1;TLOD=10.5", "30,10", "0.25"),
             'INFO ECNT value "2,1" at chr1:101 has 2 values, where Number=1 gives 1'),
            (("TLOD=72.26,1", "30,10", "0.25"),
             'INFO TLOD value "72.26,1" at chr1:101 has 2 values, where Number=A gives 1'),
            (("MBQ=30;TLOD=10.5", "30,10", "0.25"),
             'INFO MBQ value "30" at chr1:101 has 1 value, where Number=R gives 2'),
            (("TLOD=10.5", "12x", "0.25"),
             'FORMAT AD value "12x" of sample T at chr1:101 has 1 value, where Number=R gives 2'),
        ]
        for i, (fields, message) in enumerate(cases):
            with self.subTest(fields=fields):
                vcf = self.edited_vcf("bad%d.vcf" % i, *fields)
                out = self.path("bad%d_out.vcf.gz" % i)
                e2e_util.assert_refused_cleanly(self, ["-r", REF, "--algo", "ROdoriro", "-v", vcf, "--tumor_sample",
                                                       "T"] + self.HARD + [out], self.tmp, [message])

    def test_statistics_write_failure_fails_the_run(self):
        out = self.path("full.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "ROdoriro", "-v", self.vcf, "--tumor_sample", "T",
                               "--output_stats", "/dev/full", out])
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to close file /dev/full: No space left on device", err)
        self.assertFalse(os.path.exists(out))

    def test_driver_modes_refused(self):
        for words, mode in ((["--shard", "chr1"], "sharded traversal"), (["--passthru"], "non-traversal")):
            with self.subTest(mode=mode):
                out = self.path("mode.vcf.gz")
                rc, err = run(DRIVER, ["-r", REF] + words + ["--algo", "ROdoriro", "-v", self.vcf,
                                                             "--tumor_sample", "T", out])
                self.assertNotEqual(rc, 0)
                self.assertIn("Algo ROdoriro does not support %s mode" % mode, err)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()

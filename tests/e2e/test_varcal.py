"""VarCal end to end on a seeded call set whose true and false sites come from
two Gaussians over four annotations: the recalibration VCF read by bcftools
and queried through our index like through tabix's own, the tranches file
recomputed from it and the fixture's labels, the VQSLOD ranking judged against
those labels and a scikit-learn mixture likelihood ratio, the plot data
layout, the standard-error lines, identical bytes for any thread count and
shard size, the random seed, and the option and data errors."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import unittest

from e2e_util import BCFTOOLS, DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, one_thread_pools, run, \
    run_tool
from test_vqsr_tranches import expected_file

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np
    from sklearn.metrics import roc_auc_score
    from sklearn.mixture import BayesianGaussianMixture
    import vqsr_fixture
    one_thread_pools()
    HAVE_SKLEARN = True
except ImportError:
    HAVE_SKLEARN = False

REF = os.path.join(TESTDATA, "ref.fa")
ANNOTATIONS = ["QD", "MQ", "FS", "ReadPosRankSum"]
TABIX = shutil.which("tabix")
BGZIP = shutil.which("bgzip")


def recal_records(path):
    """(chrom, pos) -> dict of INFO values of a recalibration VCF."""
    out = {}
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = {}
            for item in c[7].split(";"):
                k, _, v = item.partition("=")
                info[k] = v if _ else True
            out[(c[0], int(c[1]))] = info
    return out


def body(path):
    """A VCF's text without the command-line header line (it names the run)."""
    with gzip.open(path, "rt") as f:
        return "".join(l for l in f if not l.startswith("##QuorvaneCommandLine"))


def read(path):
    with open(path) as f:
        return f.read()


@need(DRIVER and BCFTOOLS and TABIX and BGZIP, "the driver, bcftools, tabix and bgzip")
@need(HAVE_SKLEARN, "numpy and scikit-learn")
class VarCalTest(ScratchTestCase):
    scratch_prefix = "varcal_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # 5000 sites: the two Gaussians part so cleanly that every rank and
        # mixture judgement holds as on 20000 (an AUC of 1.0, 1700 positive
        # and 230 negative training sites, 1200 plot points a pair).
        cls.sites = vqsr_fixture.make(cls.tmp, REF, 5000)
        cls.calls = os.path.join(cls.tmp, "calls.vcf.gz")
        cls.truth = os.path.join(cls.tmp, "truth.vcf.gz")
        cls.known = os.path.join(cls.tmp, "known.vcf.gz")
        cls.main = cls.varcal("main", ["-t", "8"], plot=True)

    @classmethod
    def args(cls, tag, extra=(), annotations=ANNOTATIONS, plot=False):
        out = os.path.join(cls.tmp, tag)
        a = ["--algo", "VarCal", "--vcf", cls.calls, "--var_type", "BOTH",
             "--resource", cls.truth, "--resource_param", "truth,known=false,training=true,truth=true,prior=15",
             "--resource", cls.known, "--resource_param", "dbsnp,known=true,training=false,truth=false,prior=2"]
        for an in annotations:
            a += ["--annotation", an]
        a += ["--tranches_file", out + ".tranches"]
        if plot:
            a += ["--plot_file", out + ".plot", "--plot_simu_steps", "10"]
        return a + list(extra) + [out + ".vcf.gz"]

    @classmethod
    def varcal(cls, tag, driver=("-t", "8"), extra=(), annotations=ANNOTATIONS, plot=False, expect=0):
        rc, err = run(DRIVER, list(driver) + ["-r", REF] + cls.args(tag, extra, annotations, plot))
        if rc != expect:
            raise AssertionError("VarCal %s: status %d\n%s" % (tag, rc, err))
        return err

    def out(self, tag, ext):
        return os.path.join(self.tmp, tag + ext)

    def datum_sites(self):
        return [s for s in self.sites if s["filter"] == "PASS"]

    # ---------------------------------------------------------------- VCF

    def test_recal_vcf_read_by_bcftools_and_indexed(self):
        vcf = self.out("main", ".vcf.gz")
        p = run_tool(BCFTOOLS, "view", vcf)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        header = run_tool(BCFTOOLS, "view", "-h", vcf).stdout.decode()
        for key in ("END", "NEGATIVE_TRAIN_SITE", "POSITIVE_TRAIN_SITE", "VQSLOD", "culprit"):
            self.assertIn("##INFO=<ID=%s," % key, header)
        self.assertIn("##reference=file://" + REF, header)
        self.assertIn("##QuorvaneCommandLine.VarCal=<ID=VarCal,Version=", header)
        copy = self.out("tabix_copy", ".vcf.gz")
        shutil.copy(vcf, copy)
        run_tool(TABIX, "-f", "-p", "vcf", copy, check=True)
        for region in ("chr1", "chr1:1-5000", "chr2:100-9000", "chr3:13000-13502", "chr2:7001-7001"):
            with self.subTest(region=region):
                ours = run_tool(TABIX, vcf, region).stdout
                theirs = run_tool(TABIX, copy, region).stdout
                self.assertEqual(ours, theirs)
                if region == "chr1":
                    self.assertTrue(ours)

    def test_one_record_per_passing_input_site(self):
        recs = recal_records(self.out("main", ".vcf.gz"))
        sites = self.datum_sites()
        self.assertEqual(len(recs), len(sites))
        with gzip.open(self.out("main", ".vcf.gz"), "rt") as f:
            lines = [l.split("\t") for l in f if not l.startswith("#")]
        by_place = {(s["chrom"], s["pos"]): s for s in sites}
        for c in lines[:500]:
            s = by_place[(c[0], int(c[1]))]
            self.assertEqual(c[2:7], [".", "N", "<VQSR>", ".", "."])
            self.assertTrue(c[7].startswith("END=%d;" % (s["pos"] + len(s["ref"]) - 1)), c[7])
            self.assertRegex(c[7], r";VQSLOD=-?\d+\.\d{4};culprit=(QD|MQ|FS|ReadPosRankSum|NULL)\n$")
            self.assertEqual("POSITIVE_TRAIN_SITE" in c[7], s["truth"])

    def test_stderr_lines(self):
        recs = recal_records(self.out("main", ".vcf.gz"))
        err = self.main
        self.assertIn("maxGaussians = 8\n", err)
        self.assertIn("data size = %d\n" % len(self.datum_sites()), err)
        pos = int(re.search(r"positive training data size (\d+)\n", err).group(1))
        self.assertLessEqual(pos, sum(1 for r in recs.values() if "POSITIVE_TRAIN_SITE" in r))
        self.assertGreater(pos, 0.9 * sum(1 for s in self.datum_sites() if s["truth"]))
        neg = int(re.search(r"negative training data size (\d+)\n", err).group(1))
        self.assertEqual(neg, sum(1 for r in recs.values() if "NEGATIVE_TRAIN_SITE" in r))
        self.assertGreater(neg, 0)

    # ---------------------------------------------------------------- tranches

    def test_tranche_rows_recomputed(self):
        recs = recal_records(self.out("main", ".vcf.gz"))
        data = []
        for s in self.datum_sites():
            data.append((float(recs[(s["chrom"], s["pos"])]["VQSLOD"]), s["known"], s["truth"], s["snp"], s["ti"]))
        text = read(self.out("main", ".tranches"))
        self.assertEqual([l.split(",")[0] for l in text.splitlines()[3:]], ["90.00", "99.00", "99.90", "100.00"])
        self.assertEqual(text, expected_file(data, [100, 99.9, 99, 90], "BOTH"))

    # ---------------------------------------------------------------- model sanity

    def test_vqslod_ranks_true_sites_like_a_mixture_likelihood_ratio(self):
        recs = recal_records(self.out("main", ".vcf.gz"))
        sites = self.datum_sites()
        lod = np.array([float(recs[(s["chrom"], s["pos"])]["VQSLOD"]) for s in sites])
        label = np.array([s["true"] for s in sites])
        truth = np.array([s["truth"] for s in sites])
        auc = roc_auc_score(label, lod)
        self.assertGreater(auc, 0.95)
        # Truth sites rank above the false ones.
        self.assertGreater(roc_auc_score(truth[truth | ~label], lod[truth | ~label]), 0.95)
        # The same question put to scikit-learn: a mixture on the training
        # sites against one on VarCal's negative set, over normalised values.
        x = np.array([[np.nan if v is None else v for v in s["values"]] for s in sites])
        mu = np.nanmean(x[truth], axis=0)
        sd = np.nanstd(x[truth], axis=0)
        z = np.nan_to_num((x - mu) / sd, nan=0.0)
        neg = np.array([("NEGATIVE_TRAIN_SITE" in recs[(s["chrom"], s["pos"])]) for s in sites])
        good = BayesianGaussianMixture(n_components=8, random_state=0, max_iter=500).fit(z[truth])
        bad = BayesianGaussianMixture(n_components=2, random_state=0, max_iter=500).fit(z[neg])
        ratio = good.score_samples(z) - bad.score_samples(z)
        sk_auc = roc_auc_score(label, ratio)
        self.assertLess(abs(auc - sk_auc), 0.03, (auc, sk_auc))

    # ---------------------------------------------------------------- plot data

    def test_plot_data_layout(self):
        text = read(self.out("main", ".plot"))
        sections = re.findall(r"^#(\S+)\n", text, re.M)
        pairs = [(a, b) for a in range(4) for b in range(a + 1, 4)]
        expected = []
        for a, b in pairs:
            expected += ["BOTH_vqsr_data_%d_%d" % (a, b), "BOTH_vqsr_simu_%d_%d" % (a, b)]
        self.assertEqual(sections, expected)
        blocks = re.split(r"^#\S+\n", text, flags=re.M)[1:]
        names = set(ANNOTATIONS)
        for i, block in enumerate(blocks):
            lines = block.splitlines()
            head = lines[0].split(",")
            self.assertTrue(set(head[:2]) <= names, head)
            if i % 2 == 0:
                self.assertEqual(head[2:], ["outcome", "training", "known"])
                self.assertGreater(len(lines), 100)
                for l in lines[1:]:
                    v = l.split(",")
                    self.assertIn(v[2], ("1", "-1"))
                    self.assertIn(v[3], ("1", "-1"))
                    self.assertIn(v[4], ("1", "-1"))
            else:
                self.assertEqual(head[2:], ["lod"])
                self.assertEqual(len(lines), 1 + 11 * 11)
                scores = [float(l.split(",")[2]) for l in lines[1:]]
                self.assertTrue(all(-4 <= s <= 4 for s in scores))
                self.assertGreater(max(scores) - min(scores), 1)

    def test_plot_sample_size_and_logit_mq(self):
        # A sample size of 0 takes nothing: the plot file is written empty.
        self.varcal("nosample", extra=["--plot_sample_size", "0"], plot=True)
        self.assertEqual(read(self.out("nosample", ".plot")), "")
        err = self.varcal("logit", extra=["--max_mq", "59", "--plot_sample_size", "20"], plot=True)
        self.assertIn("maximum values of MQ in the vcf files is 60.000000, bigger than --max_mq 59.000000\n", err)
        text = read(self.out("logit", ".plot"))
        self.assertIn("logit_MQ", text)
        self.assertNotIn("MQ,", text.replace("logit_MQ,", ""))

    # ---------------------------------------------------------------- determinism

    def test_same_bytes_for_any_thread_count_and_shard_size(self):
        agg = ["--aggregate_data", self.known, "--partsize", "3000"]
        outputs = []
        for i, driver in enumerate((["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "1000/100"],
                                    ["-t", "3", "--traverse_param", "777/50"])):
            tag = "det%d" % i
            self.varcal(tag, driver, extra=agg, plot=True)
            outputs.append((body(self.out(tag, ".vcf.gz")), read(self.out(tag, ".tranches")),
                            read(self.out(tag, ".plot"))))
        for o in outputs[1:]:
            self.assertEqual(o[0], outputs[0][0])
            self.assertEqual(o[1], outputs[0][1])
            self.assertEqual(o[2], outputs[0][2])
        # Aggregate datums are trained on but never written.
        self.assertEqual(len(recal_records(self.out("det0", ".vcf.gz"))), len(self.datum_sites()))

    def test_seed(self):
        err = self.varcal("seed16", extra=["--srand", "16", "--debug", "1"])
        self.assertRegex(err, r"srand 16 training size \d+/\d+ vqslod range \[-?\d+\.\d{4}, -?\d+\.\d{4}\]\n")
        self.assertIn("reorder annotations by order of ", err)
        seeds, bodies = [], []
        for tag in ("urandom1", "urandom2"):
            err = self.varcal(tag, extra=["--srand", "0", "--debug", "1"])
            seeds.append(re.search(r"srand (-?\d+) training size", err).group(1))
            bodies.append(body(self.out(tag, ".vcf.gz")))
        self.assertNotEqual(seeds[0], seeds[1])
        self.assertNotIn("0", seeds)
        self.assertNotEqual(bodies[0], bodies[1])

    # ---------------------------------------------------------------- errors

    def test_option_errors(self):
        base = self.args("err")
        out = base[-1]

        def without(option):
            a = list(base)
            i = a.index(option)
            del a[i:i + 2]
            return a

        cases = [
            (base[:-1], "VarCal: missing output file"),
            (base + ["extra.vcf.gz"], "VarCal: extra argument after output"),
            (base[:-1] + ["--bogus", "1", out], "VarCal: unknown option"),
            (without("--vcf"), "VarCal: missing input vcf file"),
            (without("--tranches_file"), "VarCal: missing option --tranches_file"),
            ([a for a in base if a not in ("--annotation",) + tuple(ANNOTATIONS)], "VarCal: missing option --annotation"),
            (base[:-1] + ["--resource", self.truth, out], "VarCal: --resource_param need follow --resource"),
            (base[:-1] + ["--resource", self.truth, "--resource", self.truth, "--resource_param", "a,b=1", out],
             "VarCal: --resource_param need follow --resource"),
            (["--algo", "VarCal", "--resource_param", "x,known=true"] + base[2:],
             "VarCal: --resource_param need follow --resource"),
            (base[:-1] + ["--annotation", "QD", out], "VarCal: --annotation QD duplicated"),
            (base[:-1] + ["--prior_counts", "4", out],
             "VarCal: prior_counts 4 must be bigger than number of annotations 4. Please increase prior_counts."),
            (base[:-1] + ["--tranche", "100.5", out], "VarCal: --tranche value 100.5 is not in [0, 100]"),
            (base[:-1] + ["--max_mq", "-1", out], "VarCal: --max_mq value -1 is not >= 0"),
            (base[:-1] + ["--partsize", "0", out], "VarCal: --partsize value 0 is not in [1, 2147483647]"),
            (base[:-1] + ["--max_iter", "0", out], "VarCal: --max_iter value 0 is not in [1, 1000]"),
            (base[:-1] + ["--plot_simu_steps", "-2", out], "VarCal: --plot_simu_steps value -2 is not in [1, 1000]"),
            (base[:-1] + ["--kmeans_iter", "3000000000", out], "VarCal: --kmeans_iter value 3000000000 is not in [0, 1000]"),
            (base[:-1] + ["--var_type", "MNP", out], "VarCal: --var_type value MNP is not one of SNP, INDEL, BOTH"),
            (base[:-1] + ["--all_poly", "yes", out], "VarCal: --all_poly value yes is not one of true, false"),
            (base[:-1] + ["--srand", "seed", out], "VarCal: Invalid srand value seed"),
            (base[:-1] + ["--srand", "99999999999999999999", out], "VarCal: srand val 99999999999999999999 is out of range"),
            (base[:-1] + ["--std_thresh", "abc", out], "VarCal: Invalid std_thresh value abc"),
            (base[:-1] + ["--resource", self.truth, "--resource_param", "nocomma", out],
             "ValCal: Failed to parse training data source nocomma"),
            (base[:-1] + ["--resource", self.truth, "--resource_param", "t,prior=high", out],
             "resource_param: Invalid prior value high"),
        ]
        for args, message in cases:
            with self.subTest(message=message, args=args[-4:]):
                rc, err = run(DRIVER, ["-r", REF] + args)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("data size", err)
                self.assertFalse(os.path.exists(out))
        rc, err = run(DRIVER, base)
        self.assertEqual(rc, 1)
        self.assertIn("VarCal: Missing reference", err)
        # Trained on one shard's datums it would be wrong: sharded runs are refused.
        rc, err = run(DRIVER, ["-r", REF, "--shard", "chr1:1-10000"] + base)
        self.assertEqual(rc, 1)
        self.assertIn("VarCal", err)
        self.assertIn("sharded traversal", err)
        self.assertFalse(os.path.exists(out))

    def test_contig_check(self):
        plain = self.out("foreign", ".vcf")
        with open(plain, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=500>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrZ\t10\t.\tA\tG\t50\tPASS\tQD=3\n")
        run_tool(BGZIP, "-f", plain, check=True)
        run_tool(TABIX, "-f", "-p", "vcf", plain + ".gz", check=True)
        args = self.args("contig")
        args[args.index("--vcf") + 1] = plain + ".gz"
        rc, err = run(DRIVER, ["-r", REF] + args)
        self.assertEqual(rc, 1)
        self.assertIn("VarCal: Contigs in vcf %s.gz are not compatible with reference" % plain, err)
        # A resource may hold contigs the reference lacks.
        args = self.args("contig2", extra=["--resource", plain + ".gz", "--resource_param", "z,known=true"])
        rc, err = run(DRIVER, ["-r", REF] + args)
        self.assertEqual(rc, 0, err)
        # Training sites in another contig spelling alone: the resource is
        # named, not the first annotation left without training data.
        args = self.args("contig3")
        at = args.index("--resource_param")
        args[at - 1], args[at + 1] = plain + ".gz", "foreign,known=false,training=true,truth=true,prior=15"
        rc, err = run(DRIVER, ["-r", REF] + args)
        self.assertEqual(rc, 1, err)
        self.assertIn("VarCal: the training resource foreign (%s.gz) has no record on a contig of the reference" % plain,
                      err)
        self.assertNotIn("Please remove", err)

    def test_data_errors(self):
        err = self.varcal("data_err", annotations=["QD", "Missing"], expect=1)
        self.assertIn("There is no training data for annotation Missing for var_type BOTH. "
                      "Please remove Missing from annotations", err)
        self.assertFalse(os.path.exists(self.out("data_err", ".vcf.gz")))
        self.assertFalse(os.path.exists(self.out("data_err", ".tranches")))
        # Every training site an outlier leaves nothing to fit the positive model to.
        err = self.varcal("outliers", extra=["--std_thresh", "0"], expect=1)
        self.assertIn("VarCal failed: no positive training data", err)
        # No variant below the negative threshold: nothing to fit the negative model to.
        err = self.varcal("nonegative", extra=["--bad_lod_thresh", "-1e9"], expect=1)
        self.assertIn("VarCal failed: no negative training data", err)
        self.assertFalse(os.path.exists(self.out("nonegative", ".vcf.gz")))

    def test_constant_annotation_and_no_data(self):
        plain = self.out("small", ".vcf")
        with open(plain, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            for i in range(40):
                f.write("chr1\t%d\t.\tA\tG\t50\t%s\tQD=%d;C=1.5\n" % (100 + 10 * i, "PASS", i))
        run_tool(BGZIP, "-f", plain, check=True)
        run_tool(TABIX, "-f", "-p", "vcf", plain + ".gz", check=True)

        def args(tag, extra):
            out = self.out(tag, "")
            return ["-r", REF, "--algo", "VarCal", "--vcf", plain + ".gz", "--resource", plain + ".gz",
                    "--resource_param", "self,training=true,truth=true", "--annotation", "QD", "--annotation", "C",
                    "--tranches_file", out + ".tranches"] + extra + [out + ".vcf.gz"]

        rc, err = run(DRIVER, args("constant", []))
        self.assertEqual(rc, 1)
        self.assertIn("Training data is constant for annotation C for var_type SNP. Please remove C from annotations",
                      err)
        # Every record of the wrong class: no datums at all, a failed run
        # that writes nothing.
        rc, err = run(DRIVER, args("empty", ["--var_type", "indel"]))
        self.assertEqual(rc, 1, err)
        self.assertIn("data size = 0\n", err)
        self.assertIn("VarCal failed: could not find training data: no record of %s.gz passes the FILTER test with "
                      "var_type indel" % plain, err)
        for ext in (".vcf.gz", ".vcf.gz.tbi", ".tranches"):
            self.assertFalse(os.path.exists(self.out("empty", ext)), ext)


if __name__ == "__main__":
    unittest.main()

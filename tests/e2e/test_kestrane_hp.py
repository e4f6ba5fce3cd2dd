"""KestraneHP end to end on HiFi-like reads of two haplotypes with planted
repeat-length changes (testdata/make_hifi_repeats.py): the calls find the
planted lengths; bcftools view and bcftools norm --check-ref e accept the VCF
(also on the pbsim reads); VCF and .stat text are the same for any thread
count and shard size; --emit_mode gvcf writes the same sites under a gVCF
header, with no reference blocks; RepeatModel -> --model_param bundle -> --model runs end
to end; the passthru jobs and the option errors have their messages."""
import gzip
import json
import math
import os
import shutil
import subprocess
import unittest

try:
    from scipy.stats import poisson
except ImportError:  # judged by need() below
    poisson = None

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

MAKER = os.path.join(TESTDATA, "make_hifi_repeats.py")
BCFTOOLS = shutil.which("bcftools")
TOOLS = all(shutil.which(t) for t in ("minimap2", "samtools", "pbsim", "openssl")) and BCFTOOLS


def records(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return [line for line in f if not line.startswith("#")]


def read(path):
    with open(path) as f:
        return f.read()


def trimmed(rec):
    """Each (REF, ALT) of a record with their common suffix removed."""
    out = set()
    for alt in rec[4].split(","):
        ref = rec[3]
        while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
            ref, alt = ref[:-1], alt[:-1]
        out.add((ref, alt))
    return out


@need(TOOLS, "minimap2, samtools, pbsim, openssl and bcftools")
class KestraneHPTest(ScratchTestCase):
    scratch_prefix = "kestrane_hp_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = e2e_util.shared_fixture("hifi_planted", MAKER, ["planted"])
        cls.st = e2e_util.shared_fixture("hifi_stutter", MAKER, ["stutter"])
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.clean = os.path.join(cls.fx, "clean.bam")
        cls.pbsim = os.path.join(cls.fx, "hifi.bam")
        cls.key = os.path.join(cls.tmp, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                        cls.key], check=True, stderr=subprocess.DEVNULL)
        cls.env = {"QUORVANE_MODEL_KEY": cls.key}
        # A model from the stutter reads (their contexts, A x 10 and so on).
        cls.model = os.path.join(cls.tmp, "model.txt")
        rc, err = e2e_util.run(DRIVER, ["-r", os.path.join(cls.st, "ref.fa"), "-i", os.path.join(cls.st, "stutter.bam"),
                                        "--algo", "RepeatModel", "--max_repeat_unit_size", "3", cls.model])
        assert rc == 0, err
        # A model with no answer for these reads: one unflanked context no
        # read meets (ACGT x 1000), so every lookup falls back.
        cls.empty_model = cls.file("none.txt", "ACGT\t1000\t10\t10\t1000:0\n")
        cls.truth = []
        for line in read(os.path.join(cls.fx, "truth.tsv")).splitlines():
            c, s, u, n, a, b = line.split("\t")
            cls.truth.append((c, int(s), u, int(n), int(a), int(b)))

    def drive(self, args, env=None):
        return e2e_util.run(DRIVER, args, env=dict(self.env, **(env or {})))

    def call(self, name, bam=None, extra=(), driver=(), model=None):
        out = self.path(name + ".vcf.gz")
        args = ["-r", self.ref, "-i", bam or self.clean] + list(driver) + ["--algo", "KestraneHP",
                                                                        "--max_repeat_unit_size", "4"]
        if model is not False:
            args += ["--repeat_model", model or self.model]
        rc, err = self.drive(args + list(extra) + [out])
        self.assertEqual(rc, 0, err)
        return out

    def test_planted_lengths_are_found(self):
        out = self.call("planted")
        recs = {(f[0], int(f[1])): f for f in (r.split("\t") for r in records(out))}
        found = changed = false_calls = 0
        for c, s, u, n, a, b in self.truth:
            rec = recs.get((c, s))  # the anchor base is s - 1, 0-based
            if a == n and b == n:
                false_calls += rec is not None
                continue
            changed += 1
            if rec is None:
                continue
            alleles = [rec[3]] + rec[4].split(",")
            gt = rec[9].split(":")[0].replace("|", "/").split("/")
            lengths = sorted(len(alleles[int(g)]) - len(rec[3]) + n * len(u) for g in gt)
            found += lengths == sorted([a * len(u), b * len(u)])
        self.assertGreaterEqual(found, 0.85 * changed, (found, changed))
        self.assertLessEqual(false_calls, 1)

    def test_bcftools_accepts_the_output(self):
        for name, bam in (("clean", self.clean), ("pbsim", self.pbsim)):
            with self.subTest(reads=name):
                out = self.call("bcf_" + name, bam=bam, model=self.empty_model)
                self.assertTrue(records(out))
                p = subprocess.run([BCFTOOLS, "view", "-H", out], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(len(p.stdout.splitlines()), len(records(out)))
                p = subprocess.run([BCFTOOLS, "norm", "--check-ref", "e", "-f", self.ref, "-o", "/dev/null", out],
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                for r in records(out):
                    f = r.split("\t")
                    # records sit at the anchor: REF and ALT share its base
                    for alt in f[4].split(","):
                        self.assertEqual(alt[0], f[3][0], r)

    def test_same_output_for_any_thread_count_and_shard_size(self):
        def both(name, driver):
            stat = self.path(name + ".stat")
            out = self.call(name, extra=["--repeat_stat", stat], driver=driver)
            return records(out), read(stat)

        base = both("t1", ["-t", "1"])
        self.assertTrue(base[0] and base[1])
        positions = [int(l.split("\t")[1]) for l in base[1].splitlines()]
        self.assertEqual(positions, sorted(positions))
        for driver in (["-t", "8"], ["-t", "8", "--traverse_param", "997"], ["-t", "2", "--traverse_param", "5003"]):
            with self.subTest(driver=driver):
                self.assertEqual(both("tx", driver), base)
        rc, err = self.drive(["-r", self.ref, "-i", self.clean, "--algo", "KestraneHP", "--repeat_model", self.model,
                            self.path("nostat.vcf.gz")])
        self.assertEqual(rc, 0, err)
        self.assertFalse([f for f in os.listdir(self.tmp) if f.endswith(".stat") and "nostat" in f])

    def test_model_bundle_end_to_end(self):
        param = self.file("param.json", json.dumps({"algo_name": "KestraneHP", "model_ID": "HP1"}))
        bundle = self.path("hp.bundle")
        rc, err = self.drive(["--algo", "KestraneHP", "--model_param", param, "--repeat_model", self.model, bundle])
        self.assertEqual(rc, 0, err)
        with open(bundle) as f:
            self.assertRegex(f.readline(), r"^##Created on \d{4}-\d\d-\d\d by Quorvane Inc$")
        # The statistics name the bundle's real size.
        self.assertIn("\noutput file size: %d\n" % os.path.getsize(bundle), err)
        direct = self.call("direct")
        via = self.path("bundle.vcf.gz")
        rc, err = self.drive(["-r", self.ref, "-i", self.clean, "--algo", "KestraneHP", "--model", bundle,
                            "--max_repeat_unit_size", "4", via])
        self.assertEqual(rc, 0, err)
        self.assertEqual(records(via), records(direct))
        with gzip.open(via, "rt") as f:
            self.assertIn("##QuorvaneModelID=HP1", f.read())
        # a later repeat_model replaces the bundle's text, unless it is empty
        empty = self.file("empty.txt", "")
        for model, same in ((self.empty_model, self.call("fallback", model=self.empty_model)), (empty, direct)):
            with self.subTest(model=os.path.basename(model)):
                out = self.path("later.vcf.gz")
                rc, err = self.drive(["-r", self.ref, "-i", self.clean, "--algo", "KestraneHP", "--model", bundle,
                                    "--max_repeat_unit_size", "4", "--repeat_model", model, out])
                self.assertEqual(rc, 0, err)
                self.assertEqual(records(out), records(same))
        # pcr_indel_model is the same option
        alias = self.call("alias", model=False, extra=["--pcr_indel_model", self.model])
        self.assertEqual(records(alias), records(direct))

    def test_bundle_job_json(self):
        cases = [
            ("object", {"algo_name": "KestraneHP"}, True, None),
            ("null", None, True, None),
            ("array with a model", ["x"], True, "the document should be an object, not an array"),
            ("array without a model", ["x"], False, None),
        ]
        for what, doc, with_model, error in cases:
            with self.subTest(what):
                param = self.file("p.json", json.dumps(doc))
                bundle = self.path("b.bundle")
                if os.path.exists(bundle):
                    os.remove(bundle)
                args = ["--algo", "KestraneHP", "--model_param", param] + (
                    ["--repeat_model", self.model] if with_model else []) + [bundle]
                rc, err = self.drive(args)
                if error:
                    self.assertNotEqual(rc, 0)
                    self.assertIn(error, err)
                    continue
                self.assertEqual(rc, 0, err)
                with open(bundle) as f:
                    self.assertTrue(f.readline().startswith("##Created on "))
                    self.assertTrue(f.read())
        num_free = self.file("plain.json", json.dumps({}))
        bad = self.file("bad.json", "{]")
        rc, err = self.drive(["--algo", "KestraneHP", "--model_param", bad, self.path("c.bundle")])
        self.assertNotEqual(rc, 0)
        self.assertIn("KestraneHP: failed to parse param file " + bad + ": ", err)
        rc, err = self.drive(["--algo", "KestraneHP", "--model_param", self.path("none.json"), self.path("c.bundle")])
        self.assertIn("KestraneHP: failed to open param file", err)
        # a bundle that cannot be saved: the file given and the reason
        for out, reason in ((self.path("no/such/dir/c.bundle"), "No such file or directory"),
                            ("/dev/full", "No space left on device")):
            with self.subTest(out=out):
                rc, err = self.drive(["--algo", "KestraneHP", "--model_param", num_free, out])
                self.assertEqual(rc, 1, err)
                self.assertIn("KestraneHP: failed to save to model file %s: %s\n" % (out, reason), err)
        # a bundle whose repeat_model is a number
        num = self.file("num.json", json.dumps({"repeat_model": 3}))
        nb = self.path("num.bundle")
        rc, err = self.drive(["--algo", "KestraneHP", "--model_param", num, nb])
        self.assertEqual(rc, 0, err)
        rc, err = self.drive(["-r", self.ref, "-i", self.clean, "--algo", "KestraneHP", "--model", nb,
                            self.path("n.vcf.gz")])
        self.assertNotEqual(rc, 0)
        self.assertIn("field /repeat_model should be a string, not a number", err)

    def test_gvcf_mode_holds_the_called_sites_without_reference_blocks(self):
        variant = {(f[0], f[1]): f for f in (r.split("\t") for r in records(self.call("plain")))}
        outs = [self.call("g" + str(i), extra=["--emit_mode", mode], driver=driver)
                for i, (mode, driver) in enumerate((("gvcf", ["-t", "1"]), ("GVCF", ["-t", "8"]),
                                                    ("gvcf", ["-t", "2", "--traverse_param", "997"])))]
        base = records(outs[0])
        self.assertTrue(base)
        for out in outs[1:]:
            with self.subTest(out=os.path.basename(out)):
                self.assertEqual(records(out), base)
        with gzip.open(outs[0], "rt") as f:
            header = [l for l in f if l.startswith("##")]
        for line in ("##ALT=<ID=NON_REF,", "##INFO=<ID=END,", "##GVCFBlock", "##FORMAT=<ID=MIN_DP,"):
            self.assertTrue(any(l.startswith(line) for l in header), line)
        gvcf = {(f[0], f[1]): f for f in (r.split("\t") for r in base)}
        # the same sites as the VCF, every alternative allele kept, no blocks
        self.assertEqual(sorted(gvcf), sorted(variant))
        for key, f in gvcf.items():
            self.assertNotIn("END=", f[7], f)
            self.assertNotIn("<NON_REF>", f[4], f)
            # dropping alleles can shorten REF: compare suffix-trimmed alleles
            self.assertLessEqual(trimmed(variant[key]), trimmed(f), (variant[key], f))
        p = subprocess.run([BCFTOOLS, "view", "-H", outs[0]], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(p.stdout.splitlines()), len(base))

    def test_merge_passthru(self):
        parts = [self.call("part1", driver=["--interval", "c1:1-12000"]),
                 self.call("part2", driver=["--interval", "c1:12001-24000"])]
        whole = self.call("whole")
        merged = self.path("merged.vcf.gz")
        rc, err = self.drive(["--algo", "KestraneHP", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        self.assertEqual(records(merged), records(whole))

    def test_option_errors(self):
        out = self.path("e.vcf.gz")
        base = ["-r", self.ref, "-i", self.clean, "--algo", "KestraneHP", "--repeat_model", self.model]
        cases = [
            (base + ["--ploidy", "0", out], "KestraneHP: --ploidy value 0 is not in [1, 32]"),
            (base + ["--ploidy", "2x", out], "KestraneHP: invalid ploidy 2x"),
            (base + ["--max_repeat_unit_size", "5", out],
             "KestraneHP: --max_repeat_unit_size value 5 is not in [1, 4]"),
            (base + ["--min_repeat_count", "2", out], "KestraneHP: --min_repeat_count value 2 is not in [3, 1023]"),
            (base + ["--min_map_qual", "300", out], "KestraneHP: --min_map_qual value 300 is not in [0, 255]"),
            (base + ["--lambda", "x", out], "KestraneHP: invalid lambda x"),
            (base + ["--lambda", "0", out], "KestraneHP: --lambda value 0 is not in (0, 100]"),
            (base + ["--lambda", "-0.5", out], "KestraneHP: --lambda value -0.5 is not in (0, 100]"),
            (base + ["--emit_mode", "odd", out],
             "KestraneHP: --emit_mode value odd is not one of variant, confident, all, gvcf"),
            (base + ["--genotype_model", "odd", out],
             "KestraneHP: --genotype_model value odd is not one of coalescent, multinomial"),
            (base + ["--bogus", out], "KestraneHP: invalid option"),
            (base + ["--min_repeat_count", "9", "--max_repeat_count", "8", out],
             "KestraneHP: --min_repeat_count value 9 is above --max_repeat_count value 8: no value lies between them"),
            (base + [out, out + "2"], "KestraneHP: extra argument after output"),
            (base, "KestraneHP: missing output file"),
            (["-r", self.ref, "-i", self.clean, "--algo", "KestraneHP", out], "KestraneHP: missing model data"),
            (base[:-1] + [self.path("nope.txt"), out], "KestraneHP: failed to open model file " + self.path("nope.txt")),
            (base + ["--repeat_stat", self.path("no/dir/s.txt"), out], "KestraneHP: failed to create output file"),
            (base + ["--merge", out, out], "KestraneHP: --merge must not have input reference or bam files"),
            (["--algo", "KestraneHP", "--merge", out], "KestraneHP: no partial files for merge"),
            (["--algo", "KestraneHP", "--merge", "--model_param", "p.json", out, out],
             "KestraneHP: option --merge and --param_param are mutually exclusive"),
            (base + ["--model_param", "p.json", out], "KestraneHP: invalid --model_param usage"),
            # a bundle is a file read back later, never a stream
            (["--algo", "KestraneHP", "--model_param", "p.json", "-"],
             'KestraneHP: Don\'t support using "-" as output file name'),
        ]
        # An empty model file knows nothing: refused read directly, and from a
        # bundle, which the bundle writer packs without a model.
        empty = self.file("empty_model.txt", "")
        param = self.file("empty_param.json", '{"algo_name": "KestraneHP", "model_ID": "HP0"}\n')
        bundle = self.path("empty.bundle")
        rc, err = self.drive(["--algo", "KestraneHP", "--model_param", param, "--repeat_model", empty, bundle])
        self.assertEqual(rc, 0, err)
        for model in (["--repeat_model", empty], ["--model", bundle]):
            cases.append((["-r", self.ref, "-i", self.clean, "--algo", "KestraneHP"] + model + [out],
                          "KestraneHP: missing model data"))
        for args, message in cases:
            with self.subTest(args=args[5:]):
                rc, err = self.drive(args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)

    @need(poisson is not None, "python3-scipy")
    def test_poisson_fallback_likelihoods(self):
        """With a model that has no answer every read is scored by the
        Poisson fallback: the PL of each record follows from the read lengths
        of its .stat line (all qualities 40 in the error-free reads)."""
        stat = self.path("fb.stat")
        out = self.call("fb", extra=["--repeat_stat", stat], model=self.empty_model)
        lines = {}
        for line in read(stat).splitlines():
            contig, q, unit, span, *pairs = line.replace(" ", "\t").split("\t")
            lines[int(q)] = (unit, int(span), [tuple(map(int, p.split(":"))) for p in pairs])
        eps, lam = 10 ** -4.0, 0.01
        checked = 0
        for rec in records(out):
            f = rec.rstrip("\n").split("\t")
            unit, S, pairs = lines[int(f[1])]  # the anchor's POS is q, 0-based
            L = len(unit)
            alleles = {S: 0}
            for length, _ in pairs:
                alleles.setdefault(L * (length // L), 0)
            order = [S] + sorted(l for l in alleles if l != S)
            reads = [length for length, n in pairs for _ in range(n)]

            def m(o, t):
                k = abs(o - t)
                logw = poisson.logpmf(k, t * lam)
                return (eps * math.log1p(-math.exp(logw)) + (1 - eps) * logw) / math.log(10)

            matrix = [[m(r // L, a // L) for a in order] for r in reads]
            gls = []
            n = len(order)
            for b in range(n):  # diploid genotypes in VCF order
                for a in range(b + 1):
                    counts = [0] * n
                    counts[a] += 1
                    counts[b] += 1
                    v = 0.0
                    for row in matrix:
                        v += math.log10(sum(c * 10 ** x for c, x in zip(counts, row) if c)) - math.log10(2)
                    gls.append(v)
            best = max(gls)
            expect = [round(-10 * (g - best)) for g in gls]
            fmt = dict(zip(f[8].split(":"), f[9].split(":")))
            got = [int(x) for x in fmt["PL"].split(",")]
            # the record keeps the alleles that passed: their genotypes only
            kept = [0] + [order.index(len(alt) - len(f[3]) + S) for alt in f[4].split(",")]
            sub = [expect[b * (b + 1) // 2 + a] for bi, b in enumerate(kept) for a in kept[:bi + 1]]
            low = min(sub)
            for g, e in zip(got, [x - low for x in sub]):
                self.assertLessEqual(abs(g - e), 1, (rec, sub))
            checked += 1
        self.assertGreater(checked, 10)

    def test_default_annotations_leave_out_mq0(self):
        out = self.call("ann")
        with gzip.open(out, "rt") as f:
            text = f.read()
        self.assertNotIn("ID=MQ0,", text)
        out = self.call("ann2", extra=["--annotation", "MQ0"])
        with gzip.open(out, "rt") as f:
            self.assertIn("ID=MQ0,", f.read())


if __name__ == "__main__":
    unittest.main()

"""UMI mode end to end on the simulator's panel (about 3000 molecules of
pairs, far pairs and fragments, duplex molecules, UMI, PCR and sequencing
errors, homopolymer indels), with exact CIGARs and aligned by bwa mem:
LocusCollector --umi_tag [--consensus], then Dedup. The MI scorer maps every
MI to one planted molecule and every molecule within the correction distance
to one MI, consensus cuts the raw mismatch rate, duplex beats simplex, every
primary input appears once; samtools quickcheck, index, flagstat and fixmate
judge the BAMs; outputs do not depend on threads or shard sizes."""
import base64
import gzip
import json
import math
import os
import shutil
import subprocess
import sys
import unittest

from e2e_util import DRIVER, ScratchTestCase, need, run, shared_fixture

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SIM = os.path.join(ROOT, "scripts", "umi_sim.py")
SCORER = os.path.join(ROOT, "scripts", "umi_mi_score.py")
MAKER = os.path.join(HERE, "umi_panel_fixture.py")
MODEL_ORACLE = os.path.join(ROOT, "tests", "unit", "umi", "umi_model_oracle.py")
SAMTOOLS = shutil.which("samtools")
BWA = shutil.which("bwa")
MOLECULES = 3000
FAR = 2000  # the insert size of the simulator's far pairs and more
SHARDINGS = (["-t", "1"], ["-t", "8", "--traverse_param", "3000/1000"], ["-t", "3", "--traverse_param", "7777/500"],
             ["-t", "8"])


_READ = {}


def once_per_version(read):
    """read(path), made once for each version of the file: the tests only
    read its answer."""
    def cached(path):
        key = (read.__name__,) + file_version(path)
        if key not in _READ:
            _READ[key] = read(path)
        return _READ[key]
    return cached


@once_per_version
def record_lines(path):
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        return [r.to_string() for r in f.fetch(until_eof=True)]


def without_command_lines(path):
    """A text file's lines without those naming the command line."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return [line for line in f if "CommandLine" not in line and "cmdline" not in line.lower()]


def meta(path, key):
    prefix = "##%s=" % key
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                break
            if line.startswith(prefix):
                return line[len(prefix):].rstrip("\n")
    return None


def file_version(path):
    """The path with its inode, size and change time: a rewritten file is another."""
    st = os.stat(path)
    return path, st.st_ino, st.st_size, st.st_mtime_ns


@once_per_version
def mate_fields(path):
    """Mate contig, position, reverse and unmapped bits and insert size of
    every primary paired record, by name and mate."""
    got = {}
    quiet = pysam.set_verbosity(0)  # a name-sorted file has no index to look for
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        pysam.set_verbosity(quiet)
        for r in f:
            if r.flag & 0x900 or not r.flag & 1:
                continue
            got[(r.query_name, r.flag & 0xC0)] = (r.next_reference_id, r.next_reference_start, r.flag & 0x28,
                                                  r.template_length)
    return got


@need(pysam is not None, "python3-pysam")
@need(SAMTOOLS, "samtools")
@need(BWA, "bwa")
class UmiDedupTest(ScratchTestCase):
    scratch_prefix = "e2e_umi_dedup_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = shared_fixture("umi_panel", MAKER, ("panel", MOLECULES, 300, 7), helpers=[SIM])
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.truth = os.path.join(cls.fx, "truth_molecules.tsv")
        cls.inputs = {"exact": os.path.join(cls.fx, "panel.bam"), "bwa": os.path.join(cls.fx, "bwa.bam")}
        cls.runs = {}
        # Judgements of the shared chains' outputs, which no test rewrites:
        # a second test asking the same of the same file gets the first answer.
        cls.scores = {}
        cls.accepted = set()

    def chain(self, name, bam, collect=(), dedup=(), driver_args=("-t", "4")):
        """LocusCollector then Dedup into name.*; the score-info path, the
        BAM, the metrics and both passes' standard error."""
        score = self.path(name + ".score.txt.gz")
        out = self.path(name + ".bam")
        metrics = self.path(name + ".metrics.txt")
        rc, err1 = run(DRIVER, list(driver_args) + ["-r", self.ref, "-i", bam, "--algo", "LocusCollector", "--fun",
                                                    "score_info", "--umi_tag", "XR"] + list(collect) + [score],
                       cwd=self.tmp)
        self.assertEqual(rc, 0, err1)
        rc, err2 = run(DRIVER, list(driver_args) + ["-r", self.ref, "-i", bam, "--algo", "Dedup", "--score_info",
                                                    score, "--metrics", metrics] + list(dedup) + [out],
                       cwd=self.tmp)
        self.assertEqual(rc, 0, err2)
        return score, out, metrics, err1 + err2

    def cached(self, key):
        """One chain per (input, mode), shared by the tests."""
        if key not in self.runs:
            inp, mode = key
            collect = ["--consensus"] if mode == "consensus" else []
            self.runs[key] = self.chain("%s_%s" % key, self.inputs[inp], collect)
        return self.runs[key]

    def score(self, bam, inp, args=()):
        key = (file_version(bam), inp, tuple(args))
        if key not in self.scores:
            self.scores[key] = self.run_scorer(bam, inp, args)
        return self.scores[key]

    def run_scorer(self, bam, inp, args):
        # The aligner moves a few 5' ends: those molecules may split.
        exact = ["--exact", self.inputs["exact"]] if inp == "bwa" else []
        res = subprocess.run([sys.executable, SCORER, self.truth, bam, self.ref, "--input", self.inputs[inp]]
                             + exact + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return json.loads(res.stdout)

    def assert_samtools_accept(self, bam):
        key = file_version(bam)
        if key in self.accepted:
            return
        self.check_samtools_accept(bam)
        self.accepted.add(key)

    def check_samtools_accept(self, bam):
        for args in (["quickcheck", bam], ["index", bam], ["flagstat", bam]):
            res = subprocess.run([SAMTOOLS] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(res.returncode, 0, "%s: %s" % (args[0], res.stderr))
        # samtools fixmate -m on the output, gathered by name, finds every
        # mate field already right.
        names = bam + ".n.bam"
        fixed = bam + ".fm.bam"
        for args in (["sort", "-n", "-o", names, bam], ["fixmate", "-m", names, fixed]):
            subprocess.run([SAMTOOLS] + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours, theirs = mate_fields(bam), mate_fields(fixed)
        self.assertGreater(len(ours), 1000)
        self.assertEqual(set(ours), set(theirs))
        wrong = [(k, ours[k], theirs[k]) for k in ours if ours[k] != theirs[k]]
        self.assertEqual(wrong[:5], [])

    def test_inputs_are_sound(self):
        for inp, bam in self.inputs.items():
            with self.subTest(input=inp):
                for args in (["quickcheck", bam], ["flagstat", bam]):
                    subprocess.run([SAMTOOLS] + args, check=True, stdout=subprocess.DEVNULL)
                with pysam.AlignmentFile(bam) as f:
                    recs = list(f.fetch(until_eof=True))
                self.assertGreater(len(recs), 20000)
                tags = [r.get_tag("XR") for r in recs[:2000]]
                self.assertTrue(all(t[-2:] in ("-0", "-1") for t in tags))
                cigars = {op for r in recs for op, _ in r.cigartuples or []}
                self.assertTrue({1, 2} <= cigars, cigars)  # the homopolymer indels
        with open(self.truth) as f:
            rows = [line.split("\t") for line in f]
        sizes = {r[1]: int(r[4]) for r in rows}
        self.assertEqual(len(sizes), MOLECULES)
        self.assertEqual((min(sizes.values()), max(sizes.values())), (1, 30))
        self.assertGreater(sum(r[5].strip() == "1" for r in rows), 1000)

    def test_marking_keeps_one_template_per_molecule(self):
        for inp in self.inputs:
            with self.subTest(input=inp):
                _, out, metrics, _ = self.cached((inp, "plain"))
                got = self.score(out, inp, ["--plain", "--ecc-dist", "1"])
                self.assertEqual(got["molecules"], MOLECULES, got)
                self.assertTrue(got["inputs_once"], got)
                self.assertGreater(got["near_molecules"], MOLECULES * 9 // 10, got)
                self.assert_samtools_accept(out)

    def test_exact_barcodes_at_distance_zero(self):
        _, out, _, _ = self.chain("ecc0", self.inputs["exact"], ["--umi_ecc_dist", "0"])
        got = self.score(out, "exact", ["--plain", "--ecc-dist", "0"])
        self.assertTrue(got["inputs_once"], got)
        # Reads with a UMI error now form groups of their own.
        _, one, _, _ = self.cached(("exact", "plain"))
        self.assertGreater(got["mis"], self.score(one, "exact", ["--plain", "--ecc-dist", "1"])["mis"])

    def test_consensus_calls_each_molecule(self):
        for inp in self.inputs:
            with self.subTest(input=inp):
                score, out, metrics, _ = self.cached((inp, "consensus"))
                # Base and duplex base models; the indel models need indel
                # qualities (BI/BD), which the reads lack.
                for n, present in ((1, True), (2, False), (3, True), (4, False)):
                    self.assertEqual(meta(score, "consensus_mod_%d" % n) is not None, present, n)
                got = self.score(out, inp, ["--ecc-dist", "1"])
                self.assertTrue(got["inputs_once"], got)
                self.assertGreater(got["consensus_records"], MOLECULES, got)
                self.assertGreater(got["raw_bases_3"], 100000, got)
                self.assertLessEqual(got["consensus_rate_3"], got["raw_rate_3"] / 5, got)
                self.assertGreater(got["duplex_bases"], 10000, got)
                self.assertLess(got["duplex_rate"], got["simplex_rate"], got)
                self.assert_samtools_accept(out)
                with open(metrics) as f:
                    self.assertIn("#UMI metrics", f.read())
        # With --rmdup no input is left, only the consensus records.
        _, out, _, _ = self.chain("rmdup", self.inputs["exact"], ["--consensus"], ["--rmdup"])
        names = {line.split("\t", 1)[0] for line in record_lines(out)}
        self.assertTrue(names)
        self.assertEqual([n for n in names if not n.startswith("UMI-")], [])

    def test_far_consensus_pairs_of_aligned_reads_agree_on_mates(self):
        # Each shard calls its half of a far pair alone; the aligner clipped
        # or shifted some mates, so the input reads' mate fields miss the
        # mates' consensus records. Every far pair, across shards of any
        # size, ends with its mate's consensus fields.
        _, out, _, _ = self.cached(("bwa", "consensus"))
        far = [k for k, v in mate_fields(out).items() if v[1] >= 0 and abs(v[3]) >= FAR]
        self.assertGreater(len(far), 100)
        self.assert_samtools_accept(out)
        for args in SHARDINGS[1:3]:
            with self.subTest(driver=args):
                _, other, _, _ = self.chain("far_bwa", self.inputs["bwa"], ["--consensus"], driver_args=args)
                self.assertEqual(record_lines(other), record_lines(out))

    def test_a_tag_no_read_carries_is_named(self):
        # The reads carry XR: asked for RX, both passes still run, and end
        # with a warning that names the tag and the tags the reads carry;
        # with the right tag, no word.
        bam = self.inputs["exact"]
        with pysam.AlignmentFile(bam) as f:
            carried = sorted({t for r in f.fetch(until_eof=True) for t, _ in r.get_tags()})
        self.assertIn("XR", carried)
        for tag, warned in (("RX", True), ("XR", False)):
            score = self.path("tag%s.score.txt.gz" % tag)
            out = self.path("tag%s.bam" % tag)
            for algo, args, origin in (("LocusCollector", ["--fun", "score_info", "--umi_tag", tag, score],
                                        "--umi_tag"),
                                       ("Dedup", ["--score_info", score, out], "the umi_tag of the score-info file")):
                with self.subTest(tag=tag, algo=algo):
                    rc, err = run(DRIVER, ["-t", "4", "-r", self.ref, "-i", bam, "--algo", algo] + args, cwd=self.tmp)
                    self.assertEqual(rc, 0, err)
                    line = "Warning: %s: no read carries the UMI tag %s (%s); the reads carry the tags %s\n" % (
                        algo, tag, origin, ", ".join(carried))
                    self.assertEqual(line in err, warned, err[-2000:])
                    self.assertEqual("no read carries" in err, warned)
        self.assertTrue(os.path.exists(self.path("tagRX.bam")))

    def test_header_model_holds_the_trained_rates(self):
        # The deep target of PCR errors at rate mu1 = 1e-3 halving with each
        # family-size step: the stored base model, parsed by the independent
        # struct reader, holds the cycle rates mu1 / 2^k of the training.
        deep = shared_fixture("umi_deep", MAKER, ("deep", 700, 11), helpers=[SIM])
        score = self.path("deep.score.txt.gz")
        rc, err = run(DRIVER, ["-t", "4", "-r", os.path.join(deep, "ref.fa"), "-i", os.path.join(deep, "deep.bam"),
                               "--algo", "LocusCollector", "--fun", "score_info", "--umi_tag", "RX", "--consensus",
                               score], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertIsNone(meta(score, "consensus_mod_3"))  # no strand suffix, no duplex model
        model = self.path("deep.model1")
        with open(model, "wb") as f:
            f.write(base64.b64decode(meta(score, "consensus_mod_1")))
        res = subprocess.run([sys.executable, MODEL_ORACLE, "modelfile", model], stdout=subprocess.PIPE, text=True,
                             check=True)
        fields = dict(line.split(" ", 1) for line in res.stdout.strip().split("\n"))
        self.assertEqual(fields["name"], "UMIBaseErrorModelByBigData")
        self.assertEqual(fields["left"], "0")
        rates = [float(x) for x in fields["rates"].split()[1:]]
        for k in range(1, 5):
            with self.subTest(cycle=k):
                self.assertLess(abs(math.log(rates[k] / (1e-3 / 2 ** k))), math.log(1.5), rates[:6])

    def test_same_output_for_any_threads_and_shards(self):
        for mode, collect, runs in (("plain", [], SHARDINGS[::2]), ("consensus", ["--consensus"], SHARDINGS[:3])):
            base = None
            for args in runs:
                with self.subTest(mode=mode, driver=args):
                    score, out, metrics, _ = self.chain("inv_" + mode, self.inputs["exact"], collect,
                                                        driver_args=args)
                    got = (record_lines(out), without_command_lines(metrics))
                    if base is None:
                        base = got
                    self.assertEqual(got[0], base[0])
                    self.assertEqual(got[1], base[1])
        # The score-info file across threads; across shard sizes once the
        # training statistics take a fixed quality threshold.
        for collect, runs in ((["--consensus"], SHARDINGS[::3]),
                              (["--consensus", "--umi_model_min_base_qual", "20"], SHARDINGS)):
            base = None
            for args in runs:
                with self.subTest(collect=collect, driver=args):
                    score = self.path("inv.score.txt.gz")
                    rc, err = run(DRIVER, list(args) + ["-r", self.ref, "-i", self.inputs["exact"], "--algo",
                                                        "LocusCollector", "--fun", "score_info", "--umi_tag", "XR"]
                                  + collect + [score], cwd=self.tmp)
                    self.assertEqual(rc, 0, err)
                    got = without_command_lines(score)
                    if base is None:
                        base = got
                    self.assertEqual(got, base)


if __name__ == "__main__":
    unittest.main()

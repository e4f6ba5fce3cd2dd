"""For every algo that takes a model and every row of its option table: a
model that sets a row not marked as a tuning value is refused, naming the
model and the option; a tuning row set at each end of its range runs to
its end (exit 0) in bounded time and memory on a tiny input, given the
inputs its algo needs beside the reads, and one step past the end is
refused. The marks and ranges are read from `driver --help _option_values`."""
import concurrent.futures
import json
import os
import re
import resource
import sys
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run

sys.path.insert(0, e2e_util.HERE)
import algo_runs  # noqa: E402

try:
    import model_file
except ImportError:  # judged by need() below
    model_file = None

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
MEMORY_BOUND = 4 << 30  # address space of one run
TIME_BOUND = 120
REGION = "chr1:1-4000"


def needed_inputs(side, folder):
    """{algo: words} of what each model algo needs beside the reads: a run
    without them stops at its inputs and judges no row."""
    return {
        "Pardune": ["--tumor_sample", algo_runs.SAMPLE],
        "HybridStage2": ["--hap_bed", side.get("bed"), "--all_bed", os.path.join(folder, "ranges.bed"),
                         "--unmap_bam", os.path.join(folder, "unmap.bam"), "--alt_bam",
                         os.path.join(folder, "alt.bam")],
        "KestraneHP": ["--repeat_model", side.get("repeats")],
    }


# Rows bounded by another row: a value at one end of its range runs with the
# other row set where the pair fits (split_size above split_overlap, the
# haplotype mixes of a ploidy under their cap, a minimum at most its maximum).
PARTNERS = {
    ("HybridStage1", "split_size"): lambda v: "--split_overlap 0",
    ("HybridStage1", "split_overlap"): lambda v: "--split_size %d" % (int(v) + 1),
    ("HybridStage1", "ploidy"): lambda v: "--mk_max_hapcnt 4",
    ("HybridStage2", "min_region_size"): lambda v: "--max_region_size 100000",
    ("HybridStage2", "max_region_size"): lambda v: "--min_region_size 0",
    ("KestraneHP", "min_repeat_count"): lambda v: "--max_repeat_count 1023",
    ("KestraneHP", "max_repeat_count"): lambda v: "--min_repeat_count 3",
    ("Pardune", "min_isize"): lambda v: "--max_isize %d" % max(int(float(v)), 1000),
}


def model_algos():
    """The algos whose help names --model as a model bundle."""
    algos = []
    for algo in e2e_util.help_algos():
        rc, err = run(DRIVER, ["--help", "algo", algo])
        if "Model bundle file" in err:
            algos.append(algo)
    return algos


def option_rows():
    """{algo: [(option, kind, values, tuning)]} of the driver's tables."""
    rows = {}
    for algo, opt, kind, values, use, _ in e2e_util.option_rows():
        rows.setdefault(algo, []).append((opt[2:], kind, values, use == "tuning"))
    return rows


def range_ends(values):
    """[(value at an end, value one step past it)] of the closed bounds of a
    number row's values ("[0,1]", "(0,]", "-1|[1,100]")."""
    ends = []
    for alt in values.split("|"):
        m = re.match(r"^([\[(])([^,]*),([^\])]*)([\])])$", alt)
        if not m:
            continue
        lo, hi = m.group(2), m.group(3)
        integral = all(re.match(r"^-?\d+$", b) for b in (lo, hi) if b)
        step = 1 if integral else None
        for bound, closed, sign in ((lo, m.group(1) == "[", -1), (hi, m.group(4) == "]", 1)):
            if not bound or not closed:
                continue
            v = float(bound)
            s = step if step else max(abs(v) * 1e-3, 1e-3)
            past = v + sign * s
            text = bound
            past_text = str(int(past)) if integral else repr(past)
            ends.append((text, past_text))
    return ends


@need(DRIVER, "the driver (QV_DRIVER)")
@need(model_file, "the python cryptography module")
class ModelRowsSweep(ScratchTestCase):
    scratch_prefix = "e2e_model_rows_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = model_file.builtin_key(cls.tmp)
        cls.side = algo_runs.SideFiles(os.path.join(cls.tmp, "side"), REF)
        # The address-space bound of every run, set on this process, whose
        # runs inherit it (the driver never raises it): set in each child
        # by a preexec_fn, every start would be a fork of this process
        # instead of a vfork, some 3 ms of CPU a run. A sanitizer reserves
        # terabytes of address space at start: no cap fits it.
        cls.address_space = resource.getrlimit(resource.RLIMIT_AS)
        if not e2e_util.SANITIZERS:
            hard = cls.address_space[1]
            resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BOUND if hard == resource.RLIM_INFINITY else
                                                    min(MEMORY_BOUND, hard), hard))

    @classmethod
    def tearDownClass(cls):
        resource.setrlimit(resource.RLIMIT_AS, cls.address_space)
        super().tearDownClass()

    def attempt(self, algo, name, params):
        """(rc, stderr, model path) of a run of algo with a model carrying params."""
        folder = self.path("%s_%s" % (algo, name))
        os.makedirs(folder, exist_ok=True)
        model = model_file.seal_model_file(os.path.join(folder, "m.model"),
                                           json.dumps({"algo_name": algo, "model_ID": "M1", "algo_param": params}),
                                           self.key)
        out = os.path.join(folder, "out.vcf.gz")
        extra = needed_inputs(self.side, folder).get(algo, [])
        try:
            rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--interval", REGION, "--algo", algo] + extra +
                          ["--model", model, out], timeout=TIME_BOUND, cwd=folder)
        except Exception as e:  # a timeout
            return None, str(e), model
        return rc, err, model

    def test_every_row_of_every_model_algo(self):
        algos = model_algos()
        self.assertGreaterEqual(len(algos), 8, algos)
        rows = option_rows()
        jobs = []
        for algo in algos:
            self.assertIn(algo, rows)
            for i, (option, kind, values, tuning) in enumerate(rows[algo]):
                if option == "model":
                    continue
                tag = "%d_%s" % (i, option)
                if not tuning:
                    words = "--" + option if kind == "flag" else "--%s=1" % option
                    jobs.append((algo, option, tag, words, "refused"))
                elif kind == "flag":
                    jobs.append((algo, option, tag, "--" + option, "runs"))
                elif kind in ("keyword", "keyword-or-input"):
                    for k, word in enumerate(w for w in values.split("|") if not re.match(r"^[\[(\d-]", w)):
                        jobs.append((algo, option, "%s_k%d" % (tag, k), "--%s %s" % (option, word), "runs"))
                    if kind == "keyword-or-input":
                        jobs.append((algo, option, tag + "_file", "--%s %s" % (option, REF), "refused"))
                else:
                    for k, (end, past) in enumerate(range_ends(values)):
                        partner = PARTNERS.get((algo, option), lambda v: "")(end)
                        jobs.append((algo, option, "%s_e%d" % (tag, k), ("--%s %s %s" % (option, end, partner)).strip(),
                                     "runs"))
                        jobs.append((algo, option, "%s_p%d" % (tag, k), "--%s %s" % (option, past), "past"))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda j: (j, self.attempt(j[0], j[2], j[3])), jobs))
        ran = {}
        for (algo, option, tag, words, expect), (rc, err, model) in results:
            with self.subTest(algo=algo, words=words):
                self.assertIsNotNone(rc, "no end in %d s: %s" % (TIME_BOUND, err))
                self.assertGreaterEqual(rc, 0, "killed by signal %d: %s" % (-rc, err[-2000:]))
                if expect == "refused":
                    self.assertEqual(rc, 1, err)
                    self.assertIn("%s: the model file %s sets --%s, which " % (algo, model, option), err)
                    self.assertIn("a model may set tuning values only", err)
                elif expect == "past":
                    self.assertEqual(rc, 1, err)
                    self.assertIn("--%s value " % option, err)
                else:
                    # A value the row takes runs to its end within the
                    # memory bound: a run that stops at its inputs judges
                    # nothing of the row.
                    self.assertNotIn("the model file %s" % model, err)
                    self.assertNotIn("--%s value " % option, err)
                    self.assertNotIn("out of memory", err)
                    self.assertEqual(rc, 0, err[-3000:])
                    ran.setdefault(algo, 0)
                    ran[algo] += 1
        print("rows run to their end: " + ", ".join("%s %d" % kv for kv in sorted(ran.items())), file=sys.stderr)
        # Every model algo had rows run through.
        self.assertEqual(sorted(ran), sorted(algos))


if __name__ == "__main__":
    unittest.main()

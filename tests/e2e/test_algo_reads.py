"""Whether an algo reads reads, judged by what it fetched: every algo
`driver --help` lists runs on the sample with -i, and the read cache's
fetched count (BAMCACHE_DUMPSTAT's statistics of each input) must be
non-zero exactly where the driver answers "reads" (`driver --help
_algo_reads`), which decides the warning for -i, -q and --read_filter. The
algos that read no reads run the commands of the read-option test's
fixtures; the others those of the sweeps' table."""
import os
import re
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import e2e_util
from e2e_util import SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

sys.path.insert(0, e2e_util.HERE)
import algo_runs  # noqa: E402
import test_read_options_unused as options_unused  # noqa: E402

REF = os.path.join(TESTDATA, "ref.fa")
STAT = re.compile(r"^stat: total \d+/\d+/\d+ fills/seeks/fseeks (\d+)/(\d+)/(\d+)/(\d+) "
                  r"records/skipped/dropped/fetched (.+)$", re.M)
# Algos no run here judges, and why.
NOT_JUDGED = {}
# Words past the sweeps' that spare a run work no read decides: most of
# a WgsMetricsAlgo run is its sensitivity's draws.
SPARED = {"WgsMetricsAlgo": ["--sample_size", "100"]}


def fetched(err, path):
    """The reads the run's algos fetched from path; 0 where the input was
    never read (no statistics line)."""
    return sum(int(m.group(4)) for m in STAT.finditer(err) if m.group(5) == path)


def judge(answers, counts):
    """The faults of the answers ({algo: "reads"/"no reads"}) against the
    fetched counts ({algo: n}): one line per algo whose answer and count
    disagree."""
    faults = []
    for algo, n in sorted(counts.items()):
        says = answers.get(algo)
        if says == "reads" and n == 0:
            faults.append("%s answers \"reads\" but fetched no read" % algo)
        elif says == "no reads" and n > 0:
            faults.append("%s answers \"no reads\" but fetched %d reads" % (algo, n))
        elif says not in ("reads", "no reads"):
            faults.append("%s has no answer (%s)" % (algo, says))
    return faults


@need(SAMTOOLS, "samtools")
@need(options_unused.HAVE_FIXTURE_MAKERS, "numpy and xgboost")
class AlgoReads(ScratchTestCase):
    scratch_prefix = "algo_reads_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        options_unused.ReadOptionsUnused.setUpClass()
        cls.no_reads_cases = {c[0]: c[1] for c in options_unused.ReadOptionsUnused("run").cases()}
        # The sweeps' reads: every contig still has reads, at a third of
        # the cost of each run, and RepeatModel a stutter to model.
        cls.bam = algo_runs.small_reads(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        options_unused.ReadOptionsUnused.tearDownClass()
        super().tearDownClass()

    def test_an_algo_reads_reads_exactly_where_it_says_so(self):
        algos = e2e_util.help_algos()
        answers = options_unused.algo_reads()
        runs = algo_runs.Runs(self.tmp, self.no_reads_cases)
        env = {"BAMCACHE_DUMPSTAT": "1"}
        inputs = ["-r", REF, "-i", self.bam]

        def one(algo):
            def words_of(folder, ref, reads, side):
                words, own = runs.words(algo, folder, side or ref, reads, ref)
                return words + SPARED.get(algo, []), own
            _, _, rc, err = runs.attempt("run_" + algo, inputs, algo, env=env, words_of=words_of)
            return algo, rc, err
        with ThreadPoolExecutor(max_workers=4) as pool:
            done = list(pool.map(one, [a for a in algos if a not in NOT_JUDGED]))
        counts = {}
        for algo, rc, err in done:
            with self.subTest(algo=algo):
                self.assertEqual(rc, 0, err[-3000:])
                counts[algo] = fetched(err, self.bam)
        print("fetched reads: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())), file=sys.stderr)
        self.assertEqual(judge(answers, counts), [])
        # Every listed algo is judged or named with its reason; the reading
        # algos are most of them, and some read none.
        self.assertEqual(sorted(counts), sorted(a for a in algos if a not in NOT_JUDGED))
        self.assertGreater(len([n for n in counts.values() if n]), 25, counts)
        self.assertGreater(len([n for n in counts.values() if not n]), 5, counts)

    def test_a_wrong_answer_is_named(self):
        # The answers of one reading and one non-reading algo turned round.
        answers = {"QualCal": "no reads", "VarCal": "reads", "Genotyper": "reads", "SVSolver": "no reads"}
        counts = {"QualCal": 120, "VarCal": 0, "Genotyper": 5, "SVSolver": 0, "Odd": 3}
        self.assertEqual(judge(answers, counts), [
            "Odd has no answer (None)", "QualCal answers \"no reads\" but fetched 120 reads",
            "VarCal answers \"reads\" but fetched no read"])
        err = ("stat: total 5/1/1 fills/seeks/fseeks 40/0/2/17 records/skipped/dropped/fetched %s\n"
               "stat: total 5/1/1 fills/seeks/fseeks 40/0/2/3 records/skipped/dropped/fetched other.bam\n"
               % "sample.bam")
        self.assertEqual(fetched(err, "sample.bam"), 17)
        self.assertEqual(fetched("", "sample.bam"), 0)


if __name__ == "__main__":
    unittest.main()

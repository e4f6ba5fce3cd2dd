"""Truth-sensitivity tranches and the tranches file, recomputed in Python from
the fixture list of (VQSLOD, known, truth, snp, ti): cut-off by the running
truth-sensitivity rule with ties inclusive, the known and novel counts, both
Ti/Tv ratios and the truth counts of every row."""
import os
import random
import subprocess
import unittest

from e2e_util import built, need, ScratchTestCase, write_file

TOOL = built("vqsr_dump")
HEADER = ("# Variant quality score tranches file\n# Version number 5\n"
          "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
          "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n")


def expected_file(data, targets, model="SNP"):
    """The tranches file of data, a list of (VQSLOD, known, truth, snp, ti)."""
    ranked = sorted(data, key=lambda d: d[0])
    truth_total = sum(d[2] for d in ranked)
    # truth sites at index i and above
    above = [0] * (len(ranked) + 1)
    for i in range(len(ranked) - 1, -1, -1):
        above[i] = above[i + 1] + ranked[i][2]
    rows, prev = [], 0.0
    for t in sorted(targets):
        if truth_total == 0:
            continue
        threshold = 1 - t / 100.0
        cut = None
        for i in range(len(ranked)):
            if 1 - above[i] / truth_total >= threshold:
                cut = ranked[i][0]
                break
        if cut is None:
            continue
        inside = [d for d in ranked if d[0] >= cut]
        known = [d for d in inside if d[1]]
        novel = [d for d in inside if not d[1]]
        kti = sum(1 for d in known if d[3] and d[4])
        ktv = sum(1 for d in known if d[3] and not d[4])
        nti = sum(1 for d in novel if d[4])
        ntv = sum(1 for d in novel if not d[4])
        calls = sum(1 for d in inside if d[2])
        rows.append("%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n" % (
            t, len(known), len(novel), kti / ktv if ktv else 0.0, nti / ntv if ntv else 0.0, cut, model, prev, t,
            model, truth_total, calls, calls / truth_total))
        prev = t
    return HEADER + "".join(rows)


@need(os.path.exists(TOOL), "the vqsr_dump test tool")
class TrancheOracleTest(ScratchTestCase):
    scratch_prefix = "vqsr_tranches"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()

    def run_case(self, name, data, targets):
        src = os.path.join(self.tmp, name + ".txt")
        out = os.path.join(self.tmp, name + ".tranches")
        write_file(src, "".join("%.17g %d %d %d %d\n" % d for d in data))
        p = subprocess.run([TOOL, "tranches", src, out] + ["%r" % t for t in targets], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out) as f:
            return f.read()

    def test_rows_recomputed(self):
        r = random.Random(11)
        cases = {}
        # Scores on a coarse grid, so many data tie with a cut-off.
        cases["ties"] = [(round(r.uniform(-5, 5), 1), r.random() < 0.4, r.random() < 0.3, r.random() < 0.8,
                          r.random() < 0.6) for _ in range(400)]
        cases["smooth"] = [(r.gauss(0, 3), r.random() < 0.5, r.random() < 0.5, r.random() < 0.9, r.random() < 0.7)
                           for _ in range(1000)]
        cases["top_is_truth"] = [(float(i), i % 3 == 0, i == 9, True, i % 2 == 0) for i in range(10)]
        cases["no_truth"] = [(float(i), True, False, True, True) for i in range(10)]
        cases["empty"] = []
        targets = [99, 90, 99.9, 100, 0, 50, 90, 12.345]
        for name, raw in cases.items():
            data = [tuple(int(v) if isinstance(v, bool) else v for v in d) for d in raw]
            with self.subTest(case=name):
                self.assertEqual(self.run_case(name, data, targets), expected_file(data, targets))


if __name__ == "__main__":
    unittest.main()

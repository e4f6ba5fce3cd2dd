"""The duplicate metrics table's library size against independent judges: a
scipy root of x = L (1 - e^(-n / L)) for pair and unpaired counts, and
Picard MarkDuplicates' ESTIMATED_LIBRARY_SIZE when fed Picard's own counts on
the duplicate-marking fixture."""
import math
import os
import shutil
import subprocess
import sys
import unittest

from e2e_util import ScratchTestCase, built, need, picard

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from scipy.optimize import brentq
except ImportError:  # judged by need() below
    brentq = None
try:
    import dedup_fixture
except ImportError:
    dedup_fixture = None

TOOL = built("dedup_metrics_dump")
PICARD = shutil.which("PicardCommandLine")


def metrics_rows(path):
    """LIBRARY -> row dict of the first table of a metrics file."""
    rows, head = {}, None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                if head is not None and not line:
                    break
                continue
            cols = line.split("\t")
            if head is None:
                head = cols
            else:
                rows[cols[0]] = dict(zip(head, cols))
    return rows


def our_table(tmp, libs):
    """Our metrics table for libs: (name, pairs, dup pairs, optical, unpaired, dup unpaired)."""
    out = os.path.join(tmp, "ours.txt")
    text = "".join("%s %d %d %d %d %d 0\n" % (n or "-", 2 * p, 2 * dp, o, u, du) for n, p, dp, o, u, du in libs)
    subprocess.run([TOOL, out], input=text.encode(), check=True)
    return metrics_rows(out)


def scipy_size(n, x):
    # expm1 keeps 1 - e^(-n/L) exact where L is far above n.
    return brentq(lambda L: -L * math.expm1(-n / L) - x, x, 1e18, xtol=1e-6, rtol=1e-15, maxiter=1000)


@need(os.path.exists(TOOL), "the dedup_metrics_dump test tool")
@need(brentq is not None, "python3-scipy")
class LibrarySizeTest(ScratchTestCase):
    scratch_prefix = "e2e_dedup_metrics_"

    def test_scipy_roots(self):
        # (pairs, duplicate pairs, optical, unpaired, duplicate unpaired) -> (n, x)
        cases = [((1000, 250, 0, 0, 0), (1000, 750)),
                 ((1000, 250, 40, 0, 0), (960, 750)),
                 ((50000, 1200, 300, 7, 1), (49700, 48800)),
                 ((3000000, 2, 0, 0, 0), (3000000, 2999998)),
                 ((30000000, 2, 0, 0, 0), (30000000, 29999998)),
                 ((0, 0, 0, 5000, 900), (5000, 4100)),
                 ((10, 3, 10, 400, 150), (390, 250))]
        for counts, (n, x) in cases:
            with self.subTest(counts=counts):
                rows = our_table(self.tmp, [("L",) + counts])
                got = int(rows["L"]["ESTIMATED_LIBRARY_SIZE"])
                want = scipy_size(n, x)
                # Within 1, or within a relative 1e-8 for the huge sizes of
                # libraries with next to no duplicates.
                self.assertLessEqual(abs(got - want), max(1.0, 1e-8 * want))

    @need(PICARD, "picard-tools (PicardCommandLine)")
    @need(dedup_fixture is not None, "python3-pysam")
    def test_picard_counts_give_picards_size(self):
        bam = os.path.join(self.tmp, "fixture.bam")
        dedup_fixture.make(bam)
        metrics = os.path.join(self.tmp, "picard.txt")
        picard("MarkDuplicates", "I=" + bam, "O=" + os.path.join(self.tmp, "marked.bam"),
               "M=" + metrics, "VALIDATION_STRINGENCY=SILENT", "QUIET=true", check=True, timeout=500)
        theirs = metrics_rows(metrics)
        libs = []
        for name, r in theirs.items():
            libs.append((name.replace(" ", "_"), int(r["READ_PAIRS_EXAMINED"]), int(r["READ_PAIR_DUPLICATES"]),
                         int(r["READ_PAIR_OPTICAL_DUPLICATES"]), int(r["UNPAIRED_READS_EXAMINED"]),
                         int(r["UNPAIRED_READ_DUPLICATES"])))
        ours = our_table(self.tmp, libs)
        judged = 0
        for name, r in theirs.items():
            if not r.get("ESTIMATED_LIBRARY_SIZE"):
                continue
            with self.subTest(name):
                got = int(ours[name.replace(" ", "_")]["ESTIMATED_LIBRARY_SIZE"])
                self.assertLessEqual(abs(got - int(r["ESTIMATED_LIBRARY_SIZE"])), 1)
                judged += 1
        self.assertGreaterEqual(judged, 2)


if __name__ == "__main__":
    unittest.main()

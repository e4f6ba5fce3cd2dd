"""The threads a run makes follow -t, not the CPUs the machine offers: each
read algo, run at -t 1 on one CPU and on several, makes the same number of
threads (counted by strace), and more at -t 4."""
import os
import shutil
import subprocess
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
STRACE = shutil.which("strace")
TASKSET = shutil.which("taskset")

# Read algos that run on the sample, each with an output name and the options
# it cannot do without.
ALGOS = [("Genotyper", "gt.vcf.gz", []), ("Vuzizavazi", "vz.vcf.gz", []), ("Kestrane", "ks.vcf.gz", []),
         ("AlignmentStat", "as.txt", []), ("QualCal", "qc.table", []), ("ReadWriter", "rw.bam", []),
         ("BaseDistributionByCycle", "bd.txt", []), ("MeanQualityByCycle", "mq.txt", []),
         ("QualDistribution", "qd.txt", []), ("QualityYield", "qy.txt", []), ("WgsMetricsAlgo", "wgs.txt", []),
         ("CoverageMetrics", "cov.txt", []), ("SequenceArtifactMetricsAlgo", "sa.txt", []),
         ("InsertSizeMetricAlgo", "is.txt", []), ("GCBias", "gc.txt", ["--summary", "gc_summary.txt"]),
         ("LocusCollector", "score.txt.gz", []), ("Realigner", "ra.bam", []),
         ("RNASplitReadsAtJunction", "rna.bam", []), ("DIze", "dz.vcf.gz", ["--tumor_sample", "SAMPLE"]),
         ("TNsnv", "tn.vcf.gz", ["--tumor_sample", "SAMPLE"]), ("Trevasin", "tv.vcf.gz", ["--tumor_sample", "SAMPLE"]),
         ("Trevasin2", "tv2.vcf.gz", ["--tumor_sample", "SAMPLE"]), ("Pardune", "pd.vcf.gz", ["--tumor_sample", "SAMPLE"])]


def usable_cpus():
    return sorted(os.sched_getaffinity(0))


@u.need(STRACE, "strace")
@u.need(TASKSET, "taskset (util-linux)")
class ThreadCountTest(u.ScratchTestCase):
    scratch_prefix = "e2e_thread_count_"

    def threads_made(self, cpus, threads, algo, out, args=()):
        """Threads the run makes on the CPUs given (a taskset list)."""
        trace = os.path.join(self.tmp, "trace.txt")
        folder = os.path.join(self.tmp, "cpus_" + cpus.replace(",", "_"))
        os.makedirs(folder, exist_ok=True)
        p = subprocess.run([TASKSET, "-c", cpus, STRACE, "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace,
                            u.DRIVER, "-t", str(threads), "-r", REF, "-i", BAM, "--algo", algo] + list(args) + [out],
                           capture_output=True, env=u.clean_env(), timeout=u.scaled(300), cwd=folder)
        err = p.stderr.decode(errors="replace")
        if p.returncode != 0 and "ptrace" in err:
            self.skipTest("this machine lets no process trace another (%s)" % err.strip().splitlines()[-1])
        self.assertEqual(p.returncode, 0, err)
        with open(trace) as f:
            return sum(1 for line in f if "CLONE_THREAD" in line)

    def test_threads_follow_t_not_the_cpus(self):
        cpus = usable_cpus()
        if len(cpus) < 2:
            self.skipTest("the machine offers this run one CPU: nothing to compare")
        one, many = str(cpus[0]), ",".join(str(c) for c in cpus[:8])
        counts = {}
        for algo, out, args in ALGOS:
            with self.subTest(algo):
                alone = self.threads_made(one, 1, algo, out, args)
                spread = self.threads_made(many, 1, algo, out, args)
                self.assertEqual(alone, spread, "%s at -t 1 made %d threads on one CPU and %d on %d CPUs"
                                 % (algo, alone, spread, len(cpus[:8])))
                counts[algo] = alone
        self.assertEqual(sorted(counts), sorted(a for a, _, _ in ALGOS))
        # -t is what sizes the pool: more threads asked, more made.
        self.assertGreater(self.threads_made(many, 4, "Genotyper", "gt4.vcf.gz"), counts["Genotyper"])


if __name__ == "__main__":
    unittest.main()

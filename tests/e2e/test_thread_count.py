"""The threads a run makes follow -t, not the CPUs the machine offers: the
read algos, run at -t 1 on one CPU and on several, make the same number of
threads (counted by strace; each algo alone is run only to name the one that
differs), and a caller makes more at -t 4."""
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

    def threads_made(self, cpus, threads, algos):
        """Threads one run of algos (name, output, options) makes on the
        CPUs given (a taskset list)."""
        trace = os.path.join(self.tmp, "trace.txt")
        folder = os.path.join(self.tmp, "cpus_%s_t%d" % (cpus.replace(",", "_"), threads))
        os.makedirs(folder, exist_ok=True)
        args = [u.DRIVER, "-t", str(threads), "-r", REF, "-i", BAM]
        for algo, out, options in algos:
            args += ["--algo", algo] + list(options) + [out]
        p = subprocess.run([TASKSET, "-c", cpus, STRACE, "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace] + args,
                           capture_output=True, env=u.clean_env(), timeout=u.scaled(300), cwd=folder)
        err = p.stderr.decode(errors="replace")
        if p.returncode != 0 and "ptrace" in err:
            self.skipTest("this machine lets no process trace another (%s)" % err.strip().splitlines()[-1])
        self.assertEqual(p.returncode, 0, err)
        shutil.rmtree(folder)
        with open(trace) as f:
            return sum(1 for line in f if "CLONE_THREAD" in line)

    def test_threads_follow_t_not_the_cpus(self):
        cpus = usable_cpus()
        if len(cpus) < 2:
            self.skipTest("the machine offers this run one CPU: nothing to compare")
        one, many = str(cpus[0]), ",".join(str(c) for c in cpus[:8])
        # All the algos in one run, and each alone only to name the one
        # that differs.
        alone, spread = self.threads_made(one, 1, ALGOS), self.threads_made(many, 1, ALGOS)
        if alone != spread:
            for algo in ALGOS:
                with self.subTest(algo[0]):
                    a, b = self.threads_made(one, 1, [algo]), self.threads_made(many, 1, [algo])
                    self.assertEqual(a, b, "%s at -t 1 made %d threads on one CPU and %d on %d CPUs"
                                     % (algo[0], a, b, len(cpus[:8])))
        self.assertEqual(alone, spread, "the run at -t 1 made %d threads on one CPU and %d on %d CPUs"
                         % (alone, spread, len(cpus[:8])))
        # -t is what sizes the pool: more threads asked, more made.
        self.assertGreater(self.threads_made(many, 4, ALGOS[:1]), self.threads_made(many, 1, ALGOS[:1]))


if __name__ == "__main__":
    unittest.main()

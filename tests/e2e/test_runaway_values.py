"""Values that would make a run take days or the machine's memory, or call
nothing and still succeed, are refused before any work with the option (or
hyper-parameter) and its bound: Mirrowen's gc_bins and target_min_split,
TNcnv's MCMC sample counts, the boosting rounds of TNModelTrain and
CNVModelTrain, HybridStage3's unpaired bins, the haplotype callers' region
extensions, Kestrane's assembler modes, and k-mer sizes no read can hold in
the four somatic callers, and the tuning values that ran away (prune factors, HybridStage1's
ploidy, GQ bands, Kestrane's large-indel trimming). Each refusal exits with
an error, changes no input and leaves nothing behind; the values at the
bounds are taken."""
import gzip
import unittest
import os

import e2e_util
from e2e_util import DRIVER, ScratchTestCase, assert_refused_cleanly, need

import cnv_model_fixture as cnvfx
import tn_model_fixture as tnfx

BIG = "100000000"


@need(DRIVER and e2e_util.BGZIP and e2e_util.TABIX, "the driver, bgzip and tabix")
class RunawayValuesRefused(ScratchTestCase):
    scratch_prefix = "runaway_values_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Inputs and outputs share one folder: the refusals must leave it as it was.
        d = cls.tmp
        e2e_util.copy_testdata(d)
        cls.ref, cls.bam = os.path.join(d, "ref.fa"), os.path.join(d, "sample.bam")
        cls.bed = e2e_util.write_file(os.path.join(d, "t.bed"), "chr1\t1000\t5000\tt1\n")
        cls.cnv_segs, _ = cnvfx.make(d, cls.ref)
        cls.tn_paths, _ = tnfx.make(d, cls.ref, per_contig=(("chr1", 300), ("chr2", 150)))
        cls.stencils = {}
        for algo, doc in (("CNVModelTrain", cnvfx.stencil_doc()), ("TNModelTrain", tnfx.stencil_doc())):
            stencil_doc = cnvfx.write_json(os.path.join(d, algo + ".json"), doc)
            cls.stencils[algo] = os.path.join(d, algo + ".stencil")
            rc, err = e2e_util.run(DRIVER, ["--algo", algo, "--param", stencil_doc, cls.stencils[algo]])
            assert rc == 0, err

    def train_args(self, algo, hyper, out):
        inputs = self.cnv_segs if algo == "CNVModelTrain" else self.tn_paths["labels"]
        return ["-r", self.ref, "--algo", algo, "-v", inputs, "-m", self.stencils[algo], "-h", hyper, out]

    def test_refused(self):
        out = self.path("out")
        reads = ["-r", self.ref, "-i", self.bam]
        mirrowen = reads + ["--algo", "Mirrowen"]
        cases = [
            (mirrowen + ["--gc_bins", "1000000000", out], ["Mirrowen: --gc_bins value 1000000000 is not in "
                                                            "[1, 10000]"]),
            (mirrowen + ["--target_min_split", "1", out],
             ["Mirrowen: --target_min_split value 1 is not -1 or 0 or in [100, 2147483647]"]),
            (mirrowen + ["--target_min_split", "0", out],
             ["Mirrowen: target_min_split value 0 is not a bin size >= 100 (no --target)."]),
            (mirrowen + ["--target_min_split", "-1", out], ["Mirrowen: target_min_split value -1 is not a bin size"]),
            (mirrowen + ["--target", self.bed, "--target_min_split", "99", out],
             ["Mirrowen: --target_min_split value 99 is not -1 or 0 or in [100, 2147483647]"]),
            (["-r", self.ref, "--algo", "TNcnv", "--num_copyratio_samples", BIG, out],
             ["TNcnv: --num_copyratio_samples value %s is not in [2, 1000]" % BIG]),
            (["-r", self.ref, "--algo", "TNcnv", "--num_allelefraction_samples", "1001", out],
             ["TNcnv: --num_allelefraction_samples value 1001 is not in [2, 1000]"]),
            (reads + ["--algo", "HybridStage3", "--unpaired_bin_num", BIG, out + ".bam"],
             ["HybridStage3: --unpaired_bin_num value %s is not in [1, 512]" % BIG]),
        ]
        kestrane = reads + ["--algo", "Kestrane"]
        wide = "Kestrane: --region_extension value %s is not in [-15, 1000]"
        narrow = "Kestrane: --region_extension value %s is not in [-15, 1000]"
        modes = "Kestrane: --assemble_mode value %s is not in [0, 4] or in [8, 12] or in [16, 20]"
        for value in ("5000", "20000", "100000"):
            cases.append((kestrane + ["--region_extension", value, out + ".vcf.gz"], [wide % value]))
        cases.append((kestrane + ["--region_extension=-1000", out + ".vcf.gz"], [narrow % "-1000"]))
        # A gVCF keeps every reference position: no shrunk windows there.
        cases.append((kestrane + ["--emit_mode", "gvcf", "--region_extension=-1", out + ".g.vcf.gz"],
                      ["Kestrane: region_extension -1 is negative: with --emit_mode gvcf a shrunk region window would "
                       "leave the reference positions at the region's edges without blocks"]))
        # The haplotype callers' margins alike: 100,000 took 83 s and 4.8 GB
        # on a 4-kb interval.
        for algo in ("Vuzizavazi", "Pardune2", "HybridStage2"):
            cases.append((reads + ["--algo", algo, "--region_extension", "100000", out + ".vcf.gz"],
                          ["%s: --region_extension value 100000 is not in [0, 1000]" % algo]))
        for value in ("5", "15", "1024", "2147483647"):
            cases.append((kestrane + ["--assemble_mode", value, out + ".vcf.gz"], [modes % value]))
        # The smallest k-mer size no read of the model's length holds, and
        # one no graph is built of: the four somatic callers answer alike.
        for algo in ("Trevasin", "Pardune", "Trevasin2", "Pardune2"):
            cases.append((reads + ["--algo", algo, "--tumor_sample", "SAMPLE", "--kmer_sizes", "100",
                                   out + ".vcf.gz"],
                          ["%s: --kmer_sizes value 100: k-mer size 100 must be at least 0 and below the read length 100"
                           % algo]))
            cases.append((reads + ["--algo", algo, "--tumor_sample", "SAMPLE", "--kmer_sizes", "4096",
                                   out + ".vcf.gz"],
                          ["%s: --kmer_sizes value 4096 is not a list of at most 32 values each in [1, 1000]" % algo]))
        # A list far past its length bound: its start and length echoed, then the reason.
        many = ",".join(["25"] * 5000)
        cases.append((reads + ["--algo", "Trevasin2", "--tumor_sample", "SAMPLE", "--kmer_sizes", many,
                               out + ".vcf.gz"],
                      ["Trevasin2: --kmer_sizes value %s... (%d characters) is not a list of at most 32 values each "
                       "in [1, 1000]" % (many[:60], len(many))]))
        for algo in ("CNVModelTrain", "TNModelTrain"):
            for key in ("num_trees", "early_stopping_round"):
                doc = cnvfx.hyper_doc() if algo == "CNVModelTrain" else tnfx.hyper_doc()
                for section in doc.values():
                    section[key] = BIG
                hyper = cnvfx.write_json(self.path("%s_%s.json" % (algo, key)), doc)
                cases.append((self.train_args(algo, hyper, out),
                              ["%s: hyper param file %s: " % (algo, hyper),
                               "Invalid hyperparam value for %s: %s is above 100000, the most boosting rounds" % (key, BIG)]))
        for args, messages in cases:
            with self.subTest(args=args[-4:]):
                assert_refused_cleanly(self, args, self.tmp, messages)

    def test_bounds_are_taken(self):
        # Each gets past its own check to the next missing piece.
        out = self.path("never")
        mirrowen = ["-r", self.ref, "-i", self.bam, "--algo", "Mirrowen"]
        cases = [
            (mirrowen + ["--gc_bins", "10000", "--target_min_split", "100", out], "Mirrowen: no model file"),
            (mirrowen + ["--target", self.bed, "--target_min_split", "-1", out], "Mirrowen: no model file"),
            (mirrowen + ["--target", self.bed, "--target_min_split", "0", out], "Mirrowen: no model file"),
            (["-r", self.ref, "--algo", "TNcnv", "--num_copyratio_samples", "1000",
              "--num_allelefraction_samples", "1000", out], "TNcnv: missing interval list"),
        ]
        for args, message in cases:
            with self.subTest(args=args[-4:]):
                assert_refused_cleanly(self, args, self.tmp, [message])
        # Kestrane at the bounds of its region extension, and with each
        # assembler mode, still calls.
        region = ["-r", self.ref, "-i", self.bam, "--interval", "chr1:1-3000", "--algo", "Kestrane"]
        for args in (["--region_extension", "1000"], ["--region_extension=-15"], ["--assemble_mode", "1"],
                     ["--assemble_mode", "20"]):
            with self.subTest(args=args):
                called = self.path("called.vcf.gz")
                rc, err = e2e_util.run(DRIVER, region + args + [called])
                self.assertEqual(rc, 0, err)
                with gzip.open(called, "rt") as f:
                    self.assertTrue([line for line in f if not line.startswith("#")], args)
                for name in (called, called + ".tbi"):
                    os.remove(name)
        # A small number of rounds trains for real: the bound is not in the way.
        hyper = cnvfx.write_json(self.path("tn_ok.json"), tnfx.hyper_doc("3", "1"))
        model = self.path("tn.model")
        rc, err = e2e_util.run(DRIVER, self.train_args("TNModelTrain", hyper, model))
        self.assertEqual(rc, 0, err)
        os.remove(model)

    def test_tuning_values_at_their_bounds(self):
        """Each tuning value that used to run away (never end, take gigabytes,
        hold thousands of files or abort): at its bound the run ends on a tiny
        input; one step past it is refused, naming the range, before any work."""
        reads = ["-r", self.ref, "-i", self.bam, "--interval", "chr1:1-3000"]
        pardune = reads + ["--algo", "Pardune", "--tumor_sample", "SAMPLE"]
        stage1 = reads + ["--algo", "HybridStage1"]
        kestrane = reads + ["--algo", "Kestrane"]
        gvcf = reads + ["--algo", "Vuzizavazi", "--emit_mode", "gvcf"]
        # (run, its output, the words at the bound, the words past it, what
        # the refusal says)
        rows = [
            (pardune, "p.vcf.gz", ["--prune_factor", "1000"], ["--prune_factor", "1001"],
             "Pardune: --prune_factor value 1001 is not in [0, 1000]"),
            (stage1, "h.fq", ["--prune_factor", "1000"], ["--prune_factor", "1001"],
             "HybridStage1: --prune_factor value 1001 is not in [0, 1000]"),
            (stage1, "h.fq", ["--ploidy", "8", "--mk_max_hapcnt", "4"], ["--ploidy", "9"],
             "HybridStage1: --ploidy value 9 is not in [1, 8]"),
            (stage1, "h.fq", ["--ploidy", "8", "--mk_max_hapcnt", "4"], ["--ploidy", "2147483647"],
             "HybridStage1: --ploidy value 2147483647 is not in [1, 8]"),
            # Every mix of haplotypes is weighed beyond ploidy 2: the pair of
            # bounds that would take days is refused as a pair.
            (stage1, "h.fq", ["--ploidy", "3", "--mk_max_hapcnt", "64"], ["--ploidy", "8"],
             "HybridStage1: --ploidy 8 with --mk_max_hapcnt 16 haplotypes weighs 490314 haplotype mixes per window, "
             "above 100000: lower the ploidy or the haplotype cap"),
            (stage1, "h.fq", ["--mk_max_hapcnt", "128"], ["--mk_max_hapcnt", "129"],
             "HybridStage1: --mk_max_hapcnt value 129 is not in [1, 128]"),
            (gvcf, "v.g.vcf.gz", ["--gq_bands", "1-1000,1000"], ["--gq_bands", "1-300000000"],
             "Vuzizavazi: --gq_bands value 1-300000000 is not a list of GQ bands each at most 1000"),
            (gvcf, "v.g.vcf.gz", ["--gq_bands", "1-1000,1000"], ["--gq_bands", "1001"],
             "Vuzizavazi: --gq_bands value 1001 is not a list of at most 1000 values each in [1, 1000]"),
            (reads + ["--algo", "HybridStage3"], "h3.bam", ["--unpaired_bin_num", "512"],
             ["--unpaired_bin_num", "513"], "HybridStage3: --unpaired_bin_num value 513 is not in [1, 512]"),
            (kestrane, "k.vcf.gz", ["--trim_large_indel", "10000"], ["--trim_large_indel", "10001"],
             "Kestrane: --trim_large_indel value 10001 is not in [0, 10000]"),
            (kestrane, "k.vcf.gz", ["--trim_large_insert", "10000"], ["--trim_large_indel", "2147483647"],
             "Kestrane: --trim_large_indel value 2147483647 is not in [0, 10000]"),
        ]
        for run, name, bound, past, refusal in rows:
            with self.subTest(bound=bound, past=past):
                out = self.path(name)
                rc, err = e2e_util.run(DRIVER, run + bound + [out], timeout=120)
                self.assertEqual(rc, 0, err)
                if name.endswith(".g.vcf.gz"):
                    with gzip.open(out, "rt") as f:
                        blocks = [line for line in f if line.startswith("##GVCFBlock")]
                    # one per band and the one above the last
                    self.assertEqual(len(blocks), 1001)
                for leftover in os.listdir(self.tmp):
                    if leftover.startswith(name):
                        os.remove(os.path.join(self.tmp, leftover))
                assert_refused_cleanly(self, run + past + [out], self.tmp, [refusal])


if __name__ == "__main__":
    unittest.main()

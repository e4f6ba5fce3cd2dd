"""Values that would make a run take days or the machine's memory, or call
nothing and still succeed, are refused before any work with the option (or
hyper-parameter) and its bound: Mirrowen's gc_bins and target_min_split,
TNcnv's MCMC sample counts, the boosting rounds of TNModelTrain and
CNVModelTrain, HybridStage3's unpaired bins, Kestrane's region extension and
assembler modes, and k-mer sizes no read can hold in the four somatic
callers. Each refusal exits with an error, changes no input and leaves
nothing behind; the values at the bounds are taken."""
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
             ["TNcnv: --num_copyratio_samples value %s is not in [1, 100000]" % BIG]),
            (["-r", self.ref, "--algo", "TNcnv", "--num_allelefraction_samples", "100001", out],
             ["TNcnv: --num_allelefraction_samples value 100001 is not in [1, 100000]"]),
            (reads + ["--algo", "HybridStage3", "--unpaired_bin_num", BIG, out + ".bam"],
             ["HybridStage3: unpaired_bin_num val %s is not an integer <= " % BIG, "open-file limit"]),
        ]
        kestrane = reads + ["--algo", "Kestrane"]
        wide = "Kestrane: region_extension val %s is above 1000: a region's window reaches this far past it"
        narrow = ("Kestrane: region_extension val %s is below -15: a negative extension shrinks each region's "
                  "window from both ends, and the region of a lone variant (about 37 bases on each side of it) would "
                  "no longer hold the 20 bases kept on each side of a SNP: its call would be lost")
        modes = ("Kestrane: assemble_mode val %s is out of range: the valid values are 0 to 4 (which assemblers run), "
                 "each plus 8 for the multi-k-mer assembler (8 to 12) or plus 16 (16 to 20)")
        for value in ("5000", "20000", "100000"):
            cases.append((kestrane + ["--region_extension", value, out + ".vcf.gz"], [wide % value]))
        cases.append((kestrane + ["--region_extension=-1000", out + ".vcf.gz"], [narrow % "-1000"]))
        # A gVCF keeps every reference position: no shrunk windows there.
        cases.append((kestrane + ["--emit_mode", "gvcf", "--region_extension=-1", out + ".g.vcf.gz"],
                      ["Kestrane: region_extension -1 is negative: with --emit_mode gvcf a shrunk region window would "
                       "leave the reference positions at the region's edges without blocks"]))
        for value in ("5", "15", "1024", "2147483647"):
            cases.append((kestrane + ["--assemble_mode", value, out + ".vcf.gz"], [modes % value]))
        # The smallest k-mer size no read of the model's length holds: the
        # four somatic callers answer alike.
        for algo in ("Trevasin", "Pardune", "Trevasin2", "Pardune2"):
            cases.append((reads + ["--algo", algo, "--tumor_sample", "SAMPLE", "--kmer_sizes", "4096",
                                   out + ".vcf.gz"],
                          ["%s: kmer size list 4096: k-mer size 4096 must be at least 0 and below the read length 100"
                           % algo]))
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
            (["-r", self.ref, "--algo", "TNcnv", "--num_copyratio_samples", "100000",
              "--num_allelefraction_samples", "100000", out], "TNcnv: missing interval list"),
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


if __name__ == "__main__":
    unittest.main()

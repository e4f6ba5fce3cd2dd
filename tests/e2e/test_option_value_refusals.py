"""A bad value of an option is refused in the one form every refusal has: each
line of the message starts with "Error:" and the message names the option. A
table of row kinds (numbers the algo reads itself, GQ bands, k-mer lists,
keywords, keyword-or-file rows, key=value text, read-filter text, files),
then every number row given a word, which its algo's own reader judges."""
import concurrent.futures
import os
import unittest

import e2e_util as u


def message_lines(err):
    """The lines the run printed besides its command line."""
    return [l for l in err.splitlines() if l.strip() and not l.startswith("cmdline:")]


@u.need(u.DRIVER and os.path.exists(u.DRIVER), "the driver")
class OptionValueRefusalsTest(u.ScratchTestCase):
    scratch_prefix = "option_value_refusals_"

    def refuse(self, runs):
        """Runs each (algo, [option, value, ...], named[, driver words])
        and asserts the refusal's form: status 1, every line "Error:", one
        naming `named` (a reader's detail may come first)."""
        def one(r):
            algo, args = r[:2]
            pre = list(r[3]) if len(r) > 3 else []
            return u.run(u.DRIVER, pre + ["--algo", algo] + args + [os.path.join(self.tmp, "out.vcf.gz")],
                         timeout=120)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, runs))
        for (algo, args, named, *_), (rc, err) in zip(runs, results):
            with self.subTest(algo=algo, args=args):
                self.assertEqual(rc, 1, err)
                lines = message_lines(err)
                self.assertTrue(lines, err)
                for line in lines:
                    self.assertRegex(line, r"^Error: ", err)
                self.assertIn(named, "\n".join(lines))

    def test_row_kinds(self):
        missing = os.path.join(self.tmp, "no_such_file")
        # Read once the reference and reads are known.
        reads = ["-r", os.path.join(u.TESTDATA_OR_REPO, "ref.fa"), "-i", os.path.join(u.TESTDATA_OR_REPO, "sample.bam")]
        cases = [
            # GQ bands: falling, past the largest, a word, out of the row.
            ("Vuzizavazi", ["--gq_bands", "20-10"], "--gq_bands"),
            ("Kestrane", ["--gq_bands", "1-1001"], "--gq_bands"),
            ("Vuzizavazi", ["--gq_bands", "1-60/x"], "--gq_bands"),
            ("Kestrane", ["--gq_bands", "0"], "--gq_bands"),
            # Numbers the algos read themselves.
            ("Vuzizavazi", ["--min_base_qual", "abc"], "min_base_qual"),
            ("Kestrane", ["--max_region_size", "1k"], "max_region_size"),
            ("Trevasin2", ["--resample_read_len", "0"], "resample_read_len"),
            ("Genotyper", ["--ploidy", "2.5"], "ploidy"),
            ("Convelder", ["--max_alt_alleles", "x"], "max_alt_alleles"),
            ("VariantPhaser", ["--ploidy", "x"], "ploidy"),
            ("GeneEditEvaluator", ["--min_map_qual", "x"], "min_map_qual"),
            ("KestraneHP", ["--lambda", "0"], "lambda"),
            ("RepeatModel", ["--min_decay", "x"], "min_decay"),
            ("ROdoriro", ["--f_score_beta", "x"], "f_score_beta"),
            ("ReadWriter", ["--bam_compression", "10"], "bam_compression"),
            ("DNAModelTrain", ["--out_mat", "1x"], "out_mat"),
            ("TNModelTrain", ["--weight", "x"], "weight"),
            ("VarCal", ["--max_gaussians", "x"], "max_gaussians"),
            # Lists.
            ("Vuzizavazi", ["--kmer_sizes", "10,8x"], "--kmer_sizes"),
            ("Pardune2", ["--kmer_sizes", "+"], "--kmer_sizes"),
            # Keywords, and keywords that may name a file.
            ("Vuzizavazi", ["--emit_mode", "gvcfs"], "--emit_mode"),
            ("Trevasin2", ["--pcr_indel_model", "mild"], "PCR indel model"),
            ("Kestrane", ["--pcr_indel_model", "mild"], "PCR indel model"),
            # Text of key=value items, read filters and pairs.
            ("Vuzizavazi", ["--phmm_param", "insQualCap=4x"], "phmm_param", reads),
            ("Kestrane", ["--phmm_param", "insQualCap=40.5"], "phmm_param", reads),
            ("Vuzizavazi", ["--read_flag_mask", "abc"], "read_flag_mask"),
            # Flag steps take the twelve SAM bits: an extended bit of the
            # flag word would be taken and change nothing.
            ("Vuzizavazi", ["--read_flag_mask", "drop=0x10000"], "drop value 0x10000 is no SAM flag bit"),
            ("CoverageMetrics", ["--read_flag_mask", "pass=0x200000"], "pass value 0x200000 is no SAM flag bit"),
            ("Vuzizavazi", ["--read_flag_mask", "drop=0xffff"], "Unknown bam flag value 0xffff"),
            ("ReadWriter", ["--output_flag_filter", "0x2"], "output_flag_filter"),
            ("RNASplitReadsAtJunction", ["--reassign_mapq", "a:b"], "reassign_mapq"),
            ("ROdoriro", ["--enable_filter", "nosuch"], "--enable_filter"),
            ("VarCal", ["--resource_param", "known,known=true"], "--resource_param"),
            # A row kept only to be refused.
            ("Trevasin2", ["--filter_t_alt_frac", "0.1"], "--filter_t_alt_frac"),
            # Files.
            ("Convelder", ["--split_by_sample", missing], missing),
            ("KestraneHP", ["--repeat_model", missing], missing),
            ("HsMetricAlgo", ["--targets_list", missing, "--baits_list", missing], missing, reads),
            ("CoverageMetrics", ["--gene_list", missing], missing, reads),
            ("LongReadSV", ["--train_param", missing], missing, reads),
            ("Kestrane", ["--model", missing], missing, reads),
        ]
        self.refuse(cases)

    def test_every_number_row_given_a_word(self):
        # A word is no number of any row: the reader leaves it to the algo,
        # whose own refusal must take the same form. Dedup's marking pass
        # with no input runs nothing and reads none of its values;
        # ApplyVarCal, ROdoriro and RepeatModel judge theirs once their
        # reference and inputs are named.
        later = {"Dedup", "ApplyVarCal", "ROdoriro", "RepeatModel"}
        runs = [(algo, ["%s=abc" % opt], opt[2:]) for algo, opt, kind, _, _, _ in u.option_rows()
                if kind == "number" and algo not in later]
        self.assertGreater(len(runs), 500)
        self.refuse(runs)


if __name__ == "__main__":
    unittest.main()

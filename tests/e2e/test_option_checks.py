"""Option values that cannot be honoured are refused before any work, with a
message naming the option and the value, and nothing is written."""
import concurrent.futures
import os
import re
import subprocess
import unittest

import e2e_util as u

REF = os.path.join(u.TESTDATA_OR_REPO, "ref.fa")
BAM = os.path.join(u.TESTDATA_OR_REPO, "sample.bam")
TRUTH = os.path.join(u.TESTDATA_OR_REPO, "svsolver_breakends.vcf.gz")


class OptionChecksTest(u.ScratchTestCase):
    scratch_prefix = "e2e_options_"

    def test_refused_values(self):
        bed = self.file("two_columns.bed", "chr1\t100\nchr2\t5\t50\n")
        later = self.file("later_short.bed", "chr1\t100\t200\nchr2\t5\n")
        zero = self.file("zero_length.bed", "chr1\t100\t100\nchr2\t5\t5\n")
        bom = self.path("bom.bed")
        with open(bom, "wb") as f:
            f.write(b"\xef\xbb\xbfchr1\t100\t200\n")
        # (case, driver options, algo options, output name, message)
        cases = [
            ("thread count above the bound", ["-t", "100000"], [], "out.bam", "Invalid thread count 100000"),
            ("thread count just above the bound", ["-t", "4097"], [], "out.bam", "Invalid thread count 4097"),
            ("empty interval", ["--interval", ""], [], "out.bam", 'Empty interval string ""'),
            ("only commas", ["--interval", ",,"], [], "out.bam", 'Empty interval string ",,"'),
            ("BED line of two columns first", ["--interval", bed], [], "out.bam",
             "Too few columns at line 1: a BED line needs chrom, start and end"),
            ("BED line of two columns later", ["--interval", later], [], "out.bam", "Failed to parse line 2"),
            ("padding not a number", ["--interval_padding", "abc"], [], "out.bam",
             "Invalid interval_padding abc: expected a number of bases"),
            ("padding empty", ["--interval_padding", ""], [], "out.bam", "Invalid interval_padding : expected"),
            ("padding with a tail", ["--interval_padding", "10x"], [], "out.bam", "Invalid interval_padding 10x"),
            ("padding with a blank", ["--interval_padding", " 5"], [], "out.bam",
             "Invalid interval_padding  5: expected a number of bases"),
            ("padding that leaves nothing", ["--interval", "chr1:100-200", "--interval_padding", "-60"], [], "out.bam",
             "No interval left to traverse: --interval_padding -60 narrows each interval to nothing"),
            ("BED of zero-length lines only", ["--interval", zero], [], "out.bam",
             "No interval in file %s: each of its intervals is empty" % zero),
            ("BED with a byte-order mark", ["--interval", bom], [], "out.bam",
             "File %s begins with a UTF-8 byte-order mark" % bom),
            ("interval past its contig to the end", ["--interval", "chr1:30000-"], [], "out.bam",
             "Interval chr1:30000- is past the end of contig chr1 (length 20000): it selects nothing"),
            ("interval past its contig", ["--interval", "chr1:30000-30010"], [], "out.bam",
             "Interval chr1:30000-30010 is past the end of contig chr1 (length 20000)"),
            ("shard past its contig", ["--shard", "chr1:30000-"], [], "out.bam",
             "--shard part chr1:30000- is past the end of contig chr1 (length 20000)"),
            ("shard of a contig the reference lacks", ["--shard", "chr2x"], [], "out.bam",
             "The contigs of --shard don't match the reference: not in the reference: chr2x"),
            ("empty shard", ["--shard", ""], [], "out.bam", "driver: empty shard value, expected"),
            # an empty value read as the option left out: no reference, no
            # temporary folder
            ("empty reference", ["-r", ""], [], "out.bam", "driver: empty reference value, expected a file name"),
            ("empty reference in one word", ["--reference="], [], "out.bam", "driver: empty reference value"),
            ("blank reference", ["-r", "  "], [], "out.bam", 'driver: blank reference value "  ", expected a file name'),
            ("empty input", ["-i", ""], [], "out.bam", "driver: empty input value, expected a file name"),
            ("empty temporary folder", ["--temp_dir", ""], [], "out.bam", "driver: empty temp_dir value, expected"),
            ("blank temporary folder", ["--temp_dir", " "], [], "out.bam", 'driver: blank temp_dir value " "'),
            # the shard length as the documentation writes it in prose
            ("shard length with separators", ["--traverse_param", "1,000,000"], [], "out.bam",
             "Invalid traverse_param 1,000,000\ntraverse_param: expected"),
            ("shard length with an exponent", ["--traverse_param", "1e6"], [], "out.bam", "Invalid traverse_param 1e6"),
            ("shard length not a number", ["--traverse_param", "abc"], [], "out.bam", "Invalid traverse_param abc"),
            ("shard length with a tail", ["--traverse_param", "1000x"], [], "out.bam", "Invalid traverse_param 1000x"),
            ("step left out after the slash", ["--traverse_param", "1000/"], [], "out.bam",
             "Invalid traverse_param 1000/"),
            ("empty shard length", ["--traverse_param", ""], [], "out.bam", "driver: empty traverse_param value"),
            ("capacity with a tail", ["--scheduler_capacity", "12x"], [], "out.bam",
             "Invalid scheduler_capacity 12x: expected"),
            ("group length not a number", ["--traverse_group_ref_len", "abc"], [], "out.bam",
             "Invalid traverse_group_ref_len abc: expected"),
            ("group gap not a number", ["--traverse_group_ref_gap", "abc"], [], "out.bam",
             "Invalid traverse_group_ref_gap abc: expected"),
            ("progress with a tail", ["--progress", "12x"], [], "out.bam", "Invalid progress 12x: expected"),
            ("thread count with a blank", ["-t", " 2"], [], "out.bam", "Invalid thread count  2\n"),
            ("thread count with a sign", ["-t", "+2"], [], "out.bam", "Invalid thread count +2\n"),
            ("memory with a blank", ["--scheduler_memory_capacity", " 5G"], [], "out.bam",
             "Invalid scheduler_memory_capacity  5G\n"),
            ("compression not a number", [], ["--bam_compression", "abc"], "out.bam",
             "ReadWriter: invalid bam_compression abc, expected 0 to 9"),
            ("compression negative", [], ["--bam_compression", "-1"], "out.bam", "ReadWriter: --bam_compression value -1 is not in [0, 9]"),
            ("compression above 9", [], ["--bam_compression", "10"], "out.bam",
             "ReadWriter: --bam_compression value 10 is not in [0, 9]"),
            ("compression through the writer options", [], ["--cram_write_options", "bam_compression=5x"], "out.bam",
             "Invalid bam_compression value 5x, expected 0 to 9"),
            ("pool memory with a tail", [], ["--cram_write_options", "async_pool_mem=12x"], "out.bam",
             "Invalid async_pool_mem value 12x for"),
            ("SAM output", [], [], "out.sam",
             "ReadWriter: cannot write output {out}: its name ends in .sam, but ReadWriter writes BAM or CRAM only"),
            ("VCF output", [], [], "out.vcf.gz", "its name ends in .vcf.gz"),
        ]
        for case, driver_opts, algo_opts, name, message in cases:
            with self.subTest(case):
                out = os.path.join(self.tmp, name)
                rc, err = u.run(u.DRIVER, ["-r", REF, "-i", BAM] + driver_opts + ["--algo", "ReadWriter"] +
                                algo_opts + [out], timeout=60)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message.format(out=out), err)
                self.assertFalse(os.path.exists(out), case)

    def test_accepted_values(self):
        # the bounds themselves still run
        cases = [
            ("padding 0", ["--interval_padding", "0"], []),
            ("shard length and step", ["--traverse_param", "500/100"], []),
            # a byte unit after the suffix, as people write it, is taken
            ("memory with a unit", ["--scheduler_memory_capacity", "2GB"], []),
            ("compression 0", [], ["--bam_compression", "0"]),
            ("compression 9", [], ["--bam_compression", "9"]),
            ("BED of three columns", ["--interval", self.file("ok.bed", "chr1\t100\t2000\n")], []),
            ("interval string with a comment", ["--interval", self.file("ok.list", "chr1:101-2000 first\n")], []),
        ]
        for case, driver_opts, algo_opts in cases:
            with self.subTest(case):
                out = os.path.join(self.tmp, "ok.bam")
                rc, err = u.run(u.DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "--interval", "chr1:101-2000"] +
                                driver_opts + ["--algo", "ReadWriter"] + algo_opts + [out])
                self.assertEqual(rc, 0, err)
                self.assertEqual(u.samtools_count(out), u.samtools_count(BAM, regions=["chr1:101-2000"]))


class IntervalThousandsSeparatorsTest(u.ScratchTestCase):
    """A region written with thousands separators selects what samtools
    selects for the same text; one samtools refuses is refused."""
    scratch_prefix = "e2e_interval_commas_"

    def test_samtools_agrees(self):
        for region in ("chr1:1,001-2,000", "chr2:10,001-12,500", "chr3:1-13,502"):
            with self.subTest(region):
                out = os.path.join(self.tmp, "ok.bam")
                rc, err = u.run(u.DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "--interval", region, "--algo",
                                           "ReadWriter", out])
                self.assertEqual(rc, 0, err)
                self.assertEqual(u.samtools_count(out), u.samtools_count(BAM, regions=[region]))
                self.assertGreater(u.samtools_count(out), 0)
        for region in ("chr1:1,0001-2000",):
            with self.subTest(region):
                out = os.path.join(self.tmp, "no.bam")
                rc, err = u.run(u.DRIVER, ["-r", REF, "-i", BAM, "--interval", region, "--algo", "ReadWriter", out])
                self.assertEqual(rc, 1, err)
                self.assertIn("Failed to parse interval string %s: a thousands separator" % region, err)
                self.assertFalse(os.path.exists(out))
                r = subprocess.run(["samtools", "view", "-c", BAM, region], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
                self.assertIn(b"invalid region", r.stderr)


class NumericOptionValuesTest(u.ScratchTestCase):
    """A number with a tail, NaN, or a value no run can mean is refused by
    the algo that reads it, naming the option and the value."""
    scratch_prefix = "e2e_numeric_options_"

    def test_refused(self):
        empty_bed = self.file("empty.bed", "")
        # (case, driver options, algo and its options, output name, message)
        cases = [
            ("integer with a tail", [], ["Realigner", "--chunk_size", "12x"], "o.bam",
             "Realigner: Invalid chunk_size value 12x"),
            ("hybrid integer with a tail", [], ["HybridStage1", "--cut_len", "12x"], "o.bam",
             "HybridStage1: Invalid cut_len value 12x"),
            ("collector integer with a tail", [], ["LocusCollector", "--pair_start_tol", "5x"], "o.txt.gz",
             "LocusCollector: Invalid pair_start_tol value 5x"),
            ("double with a tail", [], ["Kestrane", "--fg_min_snp_ratio", "0.5x"], "o.vcf.gz",
             "Kestrane: Invalid fg_min_snp_ratio value 0.5x"),
            ("copy-number double with a tail", [], ["CNV", "--alpha", "0.01x"], "o",
             "CNV: Invalid alpha value 0.01x."),
            ("DIze integer with a tail", [], ["DIze", "--tumor_sample", "SAMPLE", "--min_maq_sv", "20x"], "o.vcf.gz",
             "DIze: Invalid min_maq_sv value 20x."),
            ("DIze integer past 32 bits", [], ["DIze", "--tumor_sample", "SAMPLE", "--max_locus_gap", "4294967396"],
             "o.vcf.gz", "DIze: max_locus_gap value 4294967396 is out of range"),
            ("dedup distance not a number", [], ["Dedup", "--optical_dup_pix_dist", "abc"], "o.bam",
             "Dedup: Invalid optical_dup_pix_dist value abc"),
            ("deviation NaN", [], ["InsertSizeMetricAlgo", "--deviation", "nan"], "o.txt",
             "InsertSizeMetricAlgo: Invalid deviation value nan."),
            # decimal only, no blanks: each of these was once read as 16, 5 or 10
            ("hexadecimal deviation", [], ["InsertSizeMetricAlgo", "--deviation", "0x10"], "o.txt",
             "InsertSizeMetricAlgo: Invalid deviation value 0x10."),
            ("hexadecimal histogram width", [], ["InsertSizeMetricAlgo", "--hist_width", "0x10"], "o.txt",
             "InsertSizeMetricAlgo: Invalid hist_width value 0x10."),
            ("hexadecimal call confidence", [], ["Genotyper", "--call_conf", "0x10"], "o.vcf.gz",
             "Genotyper: Invalid call_conf value 0x10"),
            ("Kestrane hexadecimal emit confidence", [], ["Kestrane", "--emit_conf", "0x10"], "o.vcf.gz",
             "Kestrane: Invalid emit_conf value 0x10"),
            ("Vuzizavazi hexadecimal ratio", [], ["Vuzizavazi", "--fg_min_snp_ratio", "0x0.8"], "o.vcf.gz",
             "Vuzizavazi: Invalid fg_min_snp_ratio value 0x0.8"),
            ("hybrid hexadecimal cut length", [], ["HybridStage1", "--cut_len", "0x10"], "o.bam",
             "HybridStage1: Invalid cut_len value 0x10"),
            ("hybrid hexadecimal k-mer missing rate", [], ["HybridStage1", "--kmer_missing_rate", "0x1p-3"], "o.bam",
             "HybridStage1: Invalid kmer_missing_rate value 0x1p-3"),
            ("hybrid leading blank file trunk size", [], ["HybridStage2", "--file_trunk_size", " 5"], "o.bam",
             "HybridStage2: Invalid file_trunk_size value  5"),
            ("pair HMM hexadecimal parameter", [], ["Genotyper", "--phmm_param", "indelGOP=0x10"], "o.vcf.gz",
             "Genotyper: invalid phmm_param format indelGOP=0x10"),
            ("pair HMM parameter with a blank", [], ["Genotyper", "--phmm_param", "indelGOP= 4"], "o.vcf.gz",
             "Genotyper: invalid phmm_param format indelGOP= 4"),
            ("QualCal hexadecimal chunk size", [], ["QualCal", "--chunk_size", "0x10"], "o.table",
             "QualCal: Invalid chunk_size value 0x10"),
            ("leading blank", [], ["Vuzizavazi", "--call_conf", " 5"], "o.vcf.gz",
             "Vuzizavazi: Invalid call_conf value  5"),
            ("leading blank integer", [], ["Realigner", "--chunk_size", " 5"], "o.bam",
             "Realigner: Invalid chunk_size value  5"),
            ("once octal", [], ["InsertSizeMetricAlgo", "--hist_width", "010"], "o.txt",
             "InsertSizeMetricAlgo: Invalid hist_width value 010."),
            # an empty value is refused, not taken for the option left out
            ("empty sample", [], ["Vuzizavazi", "--sample", ""], "o.vcf.gz",
             "Vuzizavazi: empty sample value, expected sample names separated by commas"),
            ("Genotyper empty sample", [], ["Genotyper", "--sample", ""], "o.vcf.gz",
             "Genotyper: empty sample value"),
            ("empty partition", [], ["CoverageMetrics", "--partition", ""], "o",
             "CoverageMetrics: empty partition value, expected readgroup or a comma separated combination"),
            ("empty read flag mask", [], ["QualCal", "--read_flag_mask", ""], "o.table",
             'read_flag_mask: Invalid value ""'),
            ("empty pair HMM parameters", [], ["Genotyper", "--phmm_param", ""], "o.vcf.gz",
             "Genotyper: empty phmm_param value, expected key=value items for the pair HMM"),
            ("Trevasin empty pair HMM parameters", [], ["Trevasin", "--phmm_param", ""], "o.vcf.gz",
             "Trevasin: empty phmm_param value"),
            ("empty model to apply", [], ["Kestrane", "--apply", ""], "o.vcf.gz",
             "Kestrane: empty apply value, expected a model file"),
            ("empty annotation", [], ["Vuzizavazi", "--annotation", ""], "o.vcf.gz",
             "Vuzizavazi: empty annotation value"),
            ("empty output format", [], ["ReadWriter", "--output_format", ""], "o.bam",
             "ReadWriter: empty output_format value, expected bam or cram"),
            # Mirrowen's side tables: an empty name is no table left out
            ("empty side table", [], ["Mirrowen", "--output_normalized", ""], "o.vcf.gz",
             "Mirrowen: empty output_normalized value, expected a file name"),
            ("empty side table prefix", [], ["Mirrowen", "--output_segmented", ""], "o.vcf.gz",
             "Mirrowen: empty output_segmented value, expected a file name prefix"),
            ("empty depth VCF", [], ["Mirrowen", "--output_rd_vcf", ""], "o.vcf.gz",
             "Mirrowen: empty output_rd_vcf value, expected a file name"),
            ("empty target list", [], ["Mirrowen", "--target", ""], "o.vcf.gz",
             "Mirrowen: empty target value, expected a file name"),
            ("empty orientation statistics prefix", [], ["OrientationBias", "--tumor_sample", "SAMPLE",
                                                         "--f1r2_stats", ""], "o.tsv",
             "OrientationBias: empty f1r2_stats value, expected a file name prefix"),
            ("Pardune empty first-pass output", [], ["Pardune", "--tumor_sample", "SAMPLE", "--pre_output", ""],
             "o.vcf.gz", "Pardune: empty pre_output value, expected a file name"),
            # an empty output or prefix (an unset variable of a script) names
            # no file: nothing is made in the working folder, hidden or not
            ("empty output", [], ["ReadWriter"], "", "ReadWriter: the output name is empty"),
            ("Dedup empty output", [], ["Dedup"], "", "Dedup: the output name is empty"),
            ("Realigner empty output", [], ["Realigner"], "", "Realigner: the output name is empty"),
            ("RNASplitReadsAtJunction empty output", [], ["RNASplitReadsAtJunction"], "",
             "RNASplitReadsAtJunction: the output name is empty"),
            ("DIze empty output", [], ["DIze", "--tumor_sample", "SAMPLE"], "", "DIze: the output name is empty"),
            ("OrientationBias empty output", [], ["OrientationBias", "--tumor_sample", "SAMPLE"], "",
             "OrientationBias: the output name is empty"),
            ("TNsnv empty output", [], ["TNsnv", "--tumor_sample", "SAMPLE"], "", "TNsnv: the output name is empty"),
            ("CNV coverage to an empty name", [], ["CNV", "--create_coverage"], "", "CNV: the output name is empty"),
            ("RepeatModel empty output", [], ["RepeatModel"], "", "RepeatModel: the output name is empty"),
            ("SequenceArtifactMetricsAlgo empty prefix", [], ["SequenceArtifactMetricsAlgo"], "",
             "SequenceArtifactMetricsAlgo: the output name is empty"),
            ("GeneEditEvaluator empty prefix", [], ["GeneEditEvaluator", "--treated_sample", "SAMPLE"], "",
             "GeneEditEvaluator: the output name is empty"),
            ("Genotyper empty output", [], ["Genotyper"], "", "Genotyper: the output name is empty"),
            # a UMI tag is a SAM tag: two characters, a letter then a letter or digit
            ("empty UMI tag", [], ["Dedup", "--umi_tag", ""], "o.bam",
             "Dedup: empty umi_tag value, expected a SAM tag: two characters, a letter then a letter or digit"),
            ("LocusCollector empty UMI tag", [], ["LocusCollector", "--umi_tag", ""], "o.txt.gz",
             "LocusCollector: empty umi_tag value, expected a SAM tag"),
            ("UMI tag of one character", [], ["LocusCollector", "--umi_tag", "R"], "o.txt.gz",
             "LocusCollector: invalid umi_tag value R, expected a SAM tag: two characters"),
            ("Dedup UMI tag of one character", [], ["Dedup", "--umi_tag", "R"], "o.bam",
             "Dedup: invalid umi_tag value R, expected a SAM tag"),
            ("UMI tag of three characters", [], ["Dedup", "--umi_tag", "RXZ"], "o.bam",
             "Dedup: invalid umi_tag value RXZ, expected a SAM tag"),
            ("UMI tag led by a digit", [], ["LocusCollector", "--umi_tag", "1X"], "o.txt.gz",
             "LocusCollector: invalid umi_tag value 1X, expected a SAM tag"),
            ("UMI group size tag", [], ["LocusCollector", "--umi_tag", "RX", "--umi_group_size_tag", "XZZ"],
             "o.txt.gz", "LocusCollector: invalid umi_group_size_tag value XZZ, expected a SAM tag"),
            # a prefix's files where none can be made: named, with the reason
            ("prefix in /sys", [], ["CoverageMetrics"], "/sys/o",
             "CoverageMetrics: cannot write the "),
            ("DIze prefix in /sys", [], ["DIze", "--tumor_sample", "SAMPLE"], "/sys/o",
             "DIze: cannot write the .data.vcf.gz file /sys/o.data.vcf.gz of output prefix /sys/o: it lies in the "
             "kernel's folder /sys, where no file is created"),
            ("prefix a folder of /dev", [], ["SequenceArtifactMetricsAlgo"], "/dev/shm",
             "SequenceArtifactMetricsAlgo: cannot write the .pre_adapter_detail_metrics file "
             "/dev/shm.pre_adapter_detail_metrics of output prefix /dev/shm: it lies in a device folder"),
            ("DIze prefix a folder of /dev", [], ["DIze", "--tumor_sample", "SAMPLE"], "/dev/shm",
             "DIze: cannot write the .data.vcf.gz file /dev/shm.data.vcf.gz of output prefix /dev/shm"),
            ("prefix ending in a slash", [], ["CoverageMetrics"], "o/",
             "CoverageMetrics: output prefix o/ ends in a slash"),
            # "." and "dir/." would name hidden files by their suffix alone
            ("DIze prefix a dot", [], ["DIze", "--tumor_sample", "SAMPLE"], ".",
             "DIze: output prefix . names a folder, so its .data.vcf.gz file would be a hidden file in it"),
            ("artifact metrics prefix a dot", [], ["SequenceArtifactMetricsAlgo"], ".",
             "SequenceArtifactMetricsAlgo: output prefix . names a folder"),
            ("calling metrics prefix a dot", [], ["CollectVCMetrics", "-v", TRUTH, "-d", TRUTH], "o/.",
             "CollectVCMetrics: output prefix o/. names a folder"),
            ("gene edit prefix a dot", [], ["GeneEditEvaluator"], ".",
             "GeneEditEvaluator: output prefix . names a folder"),
            ("DNAModelTrain tables of a folder", [], ["DNAModelTrain", "--out_mat", "1"], "o/",
             "DNAModelTrain: output prefix o/ ends in a slash"),
            ("DNAModelTrain tables of a dot", [], ["DNAModelTrain", "--out_mat", "1"], ".",
             "DNAModelTrain: output prefix . names a folder"),
            ("DIze prefix standard output", [], ["DIze", "--tumor_sample", "SAMPLE"], "-",
             "DIze: output prefix - names standard output"),
            ("calling metrics prefix standard output", [], ["CollectVCMetrics", "-v", TRUTH, "-d", TRUTH], "-",
             "CollectVCMetrics: output prefix - names standard output"),
            # a model or a file with a side file is never a stream
            ("TNModelTrain model on standard output", [], ["TNModelTrain"], "-",
             'TNModelTrain: Don\'t support using "-" as output file name'),
            ("CNVModelTrain model on standard output", [], ["CNVModelTrain"], "-",
             'CNVModelTrain: Don\'t support using "-" as output file name'),
            ("DNAModelTrain model on standard output", [], ["DNAModelTrain"], "-",
             'DNAModelTrain: Don\'t support using "-" as output file name'),
            ("LongReadSV model on standard output", [], ["LongReadSV", "--train_param", "p.json"], "-",
             'LongReadSV: Don\'t support using "-" as output file name'),
            ("LongReadSV signature on standard output", [], ["LongReadSV", "--stage", "0", "--signature", "-"],
             "o.vcf", 'LongReadSV: Don\'t support using "-" as output file name'),
            ("CNV panel of normals on standard output", [], ["CNV", "--create_pon", "--target", TRUTH], "-",
             'CNV: Don\'t support using "-" as output file name'),
            ("Trevasin2 statistics beside standard output", [], ["Trevasin2", "--tumor_sample", "SAMPLE"], "-",
             "Trevasin2: output - is a device or stream, so its .stats file cannot be written beside it"),
            ("Pardune2 statistics beside standard output", [], ["Pardune2", "--tumor_sample", "SAMPLE"], "-",
             "Pardune2: output - is a device or stream, so its .stats file cannot be written beside it"),
            ("negative call confidence", [], ["Vuzizavazi", "--call_conf", "-5"], "o.vcf.gz",
             "Vuzizavazi: --call_conf value -5 is not >= 0"),
            ("phasing neither 0 nor 1", [], ["Vuzizavazi", "--phasing", "2"], "o.vcf.gz",
             "Vuzizavazi: --phasing value 2 is not in [-1, 1]"),
            ("Kestrane phasing not a number", [], ["Kestrane", "--phasing", "x"], "o.vcf.gz",
             "Kestrane: Invalid phasing value x"),
            ("region extension past any region", [], ["Vuzizavazi", "--region_extension", "99999999"], "o.vcf.gz",
             "Vuzizavazi: --region_extension value 99999999 is not in [0, 1000]"),
            ("Kestrane region extension", [], ["Kestrane", "--region_extension", "99999999"], "o.vcf.gz",
             "Kestrane: --region_extension value 99999999 is not in [-15, 1000]"),
            ("Kestrane region extension cutting into the region", [], ["Kestrane", "--region_extension=-16"],
             "o.vcf.gz", "Kestrane: --region_extension value -16 is not in [-15, 1000]"),
            ("Kestrane assembler mode of no assembler", [], ["Kestrane", "--assemble_mode", "7"], "o.vcf.gz",
             "Kestrane: --assemble_mode value 7 is not in [0, 4] or in [8, 12] or in [16, 20]"),
            ("Kestrane negative prune factor", [], ["Kestrane", "--prune_factor", "-1"], "o.vcf.gz",
             "Kestrane: --prune_factor value -1 is not in [0, 1000]"),
            ("count type", [], ["CoverageMetrics", "--count_type", "5"], "o",
             "CoverageMetrics: --count_type value 5 is not in [0, 2]"),
            ("coverage cap past 16 bits", [], ["WgsMetricsAlgo", "--coverage_cap", "2000000000"], "o.txt",
             "WgsMetricsAlgo: --coverage_cap value 2000000000 is not in [1, 32767]"),
            ("allele fraction above 1", [], ["GeneEditEvaluator", "--min_af", "2"], "o",
             "GeneEditEvaluator: --min_af value 2 is not in [0, 1]"),
            ("negative p-value", [], ["GeneEditEvaluator", "--max_fisher_pv", "-5"], "o",
             "GeneEditEvaluator: --max_fisher_pv value -5 is not in [0, 1]"),
            ("CRAM level above 9", [], ["ReadWriter", "--cram_write_options", "compression_level=99"], "o.cram",
             "cram_write_options: Invalid compression_level value 99"),
            ("CRAM slice of no reads", [], ["ReadWriter", "--cram_write_options", "reads_per_slice=0"], "o.cram",
             "cram_write_options: Invalid reads_per_slice value 0"),
            ("interval of no contig", ["--interval", ":"], ["ReadWriter"], "o.bam",
             "Failed to parse interval string :"),
            ("empty BED", ["--interval", empty_bed], ["ReadWriter"], "o.bam", "No interval in file " + empty_bed),
            ("haplotype output named CRAM", [],
             ["Vuzizavazi", "--bam_output", os.path.join(self.tmp, "o.hap.cram")], "o.vcf.gz",
             "its name ends in .cram, but Vuzizavazi writes the haplotype output as BAM only"),
            ("Kestrane haplotype output named SAM", [],
             ["Kestrane", "--bam_output", os.path.join(self.tmp, "o.hap.sam")], "o.vcf.gz",
             "its name ends in .sam, but Kestrane writes the haplotype output as BAM only"),
        ]
        for case, driver_opts, algo, name, message in cases:
            with self.subTest(case):
                # An empty name stays empty; a relative one is one in the folder.
                out = name if name in ("", "o/", ".", "o/.", "-") else os.path.join(self.tmp, name)
                rc, err = u.run(u.DRIVER, ["-t", "2", "-r", REF, "-i", BAM] + driver_opts + ["--algo"] + algo + [out],
                                timeout=60, cwd=self.tmp)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertEqual([f for f in os.listdir(self.tmp) if f == "o" or f.startswith(("o.", "."))], [],
                                 case)
                if os.path.isabs(name):
                    folder, base = os.path.split(name)
                    self.assertEqual([f for f in os.listdir(folder) if f.startswith(base + ".")], [], case)

    def test_bounds_still_run(self):
        cases = [
            ("phasing 0", ["Vuzizavazi", "--phasing", "0"], "ok.vcf.gz"),
            ("count type 2", ["CoverageMetrics", "--count_type", "2"], "ok"),
            ("decimal integer", ["InsertSizeMetricAlgo", "--hist_width", "16"], "ok.txt"),
            ("CRAM level 0", ["ReadWriter", "--cram_write_options", "compression_level=0"], "ok.cram"),
        ]
        for case, algo, name in cases:
            with self.subTest(case):
                out = os.path.join(self.tmp, name)
                rc, err = u.run(u.DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "--interval", "chr1:101-3000",
                                           "--algo"] + algo + [out], timeout=120)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.exists(out), case)


def numeric_options():
    """(algo, option) of every option its algo's table declares as taking a
    number: any option with a value that names no file and is not declared
    as text (driver --help _option_values), so a new option is walked
    whatever its name and whether or not its help shows a default."""
    return [(algo, opt) for algo, opt, kind, _, _, _ in u.option_rows() if kind == "number"]


class EveryNumericOptionTest(u.ScratchTestCase):
    """Every numeric option reads its value whole, finite and decimal: a
    number with a tail, NaN, an infinity, a leading blank, a hexadecimal
    number and an empty value are each refused before any work, naming the
    option and the value, and nothing is written."""
    scratch_prefix = "e2e_every_numeric_option_"

    def test_malformed_numbers_refused(self):
        options = numeric_options()
        # Every caller, metric and model family has such options, hidden
        # ones and ones without a default among them.
        self.assertGreater(len({algo for algo, _ in options}), 20, options)
        for row in (("CNVModelApply", "--emit_conf"), ("Pardune", "--MinSVSize"), ("Kestrane", "--gq_bands")):
            self.assertIn(row, options)
        # One malformed value per option, in turn along the table, so every
        # algo meets each form: a prefix reader (atoi, strtol, strtod without
        # an end check) takes the first three, a C-notation reader (base 0,
        # strtod) the hexadecimal one, any strto* conversion the leading
        # blank, and an unchecked one the empty value. One run per option
        # keeps the walk at seconds.
        values = ("12x", "nan", "inf", " 5", "0x10", "")
        # k-mer size lists have a list reader of their own, with its own
        # rules for these forms.
        runs = [(algo, opt, values[i % (3 if opt == "--kmer_sizes" else len(values))])
                for i, (algo, opt) in enumerate(options)]

        def one(r):
            algo, opt, value = r
            work = os.path.join(self.tmp, "%s%s_%s" % (algo, opt, value))
            os.mkdir(work)
            rc, err = u.run(u.DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-2000", "--algo", algo,
                                       opt, value, "out"], timeout=120, cwd=work)
            return rc, err, os.listdir(work)

        # The runs are independent and stop at option parsing: side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, runs))
        for (algo, opt, value), (rc, err, left) in zip(runs, results):
            with self.subTest(algo=algo, option=opt, value=value):
                self.assertEqual(rc, 1, err)
                self.assertIn(opt[2:], err)
                self.assertIn(value, err)
                self.assertEqual(left, [])


def every_algo():
    """Every algo of the registry: those the help lists and the hidden ones
    whose option tables the option walk reaches."""
    return sorted(set(u.help_algos()) | {row[0] for row in u.option_rows()})


def value_options():
    """(algo, option, kind) of every option with a value that its algo's
    table declares, kinds as driver --help _option_values gives them."""
    return [row[:3] for row in u.option_rows()]


def file_options():
    """(algo, option) of every option its algo's table declares as naming a
    file it reads or writes."""
    return [(algo, opt) for algo, opt, kind in value_options() if kind in ("input", "output")]


def last_message(err):
    """The last line of a run's error text that is not the start-up banner."""
    banner = ("cmdline:", "sw version:", "os version:", "  features:", "   main id:", "threads:", "algo:")
    lines = [line for line in err.splitlines() if line.strip() and not line.startswith(banner)]
    return lines[-1] if lines else ""


class EmptyNamesTest(u.ScratchTestCase):
    """An empty output or prefix, or an empty value of an option that names a
    file, is refused by the option parser before any work, naming the algo
    (and the option), and nothing is made in the working folder: no hidden
    file, no staged output."""
    scratch_prefix = "e2e_empty_names_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # No --interval (some algos refuse one before reading their options),
        # so the runs that take their options go over the whole input: the
        # sample's first 3 kb of chr1 under its own header.
        cls.bam = u.sample_start(cls.tmp)

    def walk(self, tag, runs):
        def one(r):
            i, (algo, words) = r
            work = os.path.join(self.tmp, tag, "%s_%d" % (algo, i))
            os.makedirs(work)
            rc, err = u.run(u.DRIVER, ["-r", REF, "-i", self.bam, "--algo", algo] + words, timeout=120, cwd=work)
            return rc, err, os.listdir(work)

        # Each run stops at option parsing: side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            return list(pool.map(one, enumerate(runs)))

    def test_every_algo_refuses_an_empty_output(self):
        algos = every_algo()
        self.assertGreater(len(algos), 40, algos)
        for name in ("ReadWriter", "DIze", "TNcnv", "CNVModelTrain", "SequenceArtifactMetricsAlgo",
                     "GeneEditEvaluator", "RepeatModel"):
            self.assertIn(name, algos)
        runs = [(algo, [""]) for algo in algos]
        for (algo, _), (rc, err, left) in zip(runs, self.walk("output", runs)):
            with self.subTest(algo=algo):
                self.assertEqual(rc, 1, err)
                # after the algo's own words for it, if it has any
                self.assertRegex(err, r"(?m)^(Error: )?%s: (.*: )?the output name is empty$" % re.escape(algo))
                self.assertEqual(left, [])

    def test_every_file_option_refuses_an_empty_value(self):
        options = file_options()
        self.assertGreater(len({algo for algo, _ in options}), 20, options)
        for row in (("Mirrowen", "--target"), ("Genotyper", "--dbsnp"), ("Dedup", "--metrics")):
            self.assertIn(row, options)
        # ApplyVarCal words an empty --recal its own way ("Empty recal
        # param", after its input VCF is open): its own tests hold that.
        runs = [(algo, [opt, "", "out"]) for algo, opt in options if (algo, opt) != ("ApplyVarCal", "--recal")]
        for (algo, words), (rc, err, left) in zip(runs, self.walk("option", runs)):
            with self.subTest(algo=algo, option=words[0]):
                self.assertEqual(rc, 1, err)
                self.assertIn("%s: empty %s value, expected a file name" % (algo, words[0][2:]), err)
                self.assertEqual(left, [])

    def test_every_option_refuses_an_empty_or_blank_value(self):
        """Any option's empty value would otherwise read as the option left
        out (a sample, a tag, a mode dropped unnoticed): each one is refused
        before any work, in the algo's own words where it has them, and so
        never ends as the same run without the option does; blanks are no
        value of any option."""
        options = value_options()
        self.assertGreater(len({kind for _, _, kind in options}), 3, options)
        for row in (("GeneEditEvaluator", "--mock_sample"), ("ContaminationModel", "--normal_sample"),
                    ("ROdoriro", "--normal_sample"), ("TNsnv", "--pon_sample"), ("Genotyper", "--annotation"),
                    ("DNAModelTrain", "--holdout"), ("LongReadSV", "--candidate"), ("LongReadSV", "--signature")):
            self.assertIn(row, [(a, o) for a, o, _ in options])
        # An empty list of segment annotations has a meaning of its own: the
        # segments keep their depth values alone. ApplyVarCal words an empty
        # --recal after its input VCF is open (see above).
        legal = {("Mirrowen", "--segment_annotation")}
        # One word, so that a value of an optional argument is one too.
        runs = [(algo, ["%s=%s" % (opt, value), "out"]) for algo, opt, _ in options for value in ("", "  ")
                if (algo, opt) != ("ApplyVarCal", "--recal") or value]
        # The run of each algo with the option left out, to tell apart an
        # empty value read as no value.
        bare = [(algo, ["out"]) for algo in sorted({algo for algo, _, _ in options})]
        without = {algo: (rc, last_message(err)) for (algo, _), (rc, err, _) in zip(bare, self.walk("bare", bare))}
        for (algo, words), (rc, err, left) in zip(runs, self.walk("value", runs)):
            opt, value = words[0].split("=", 1)
            with self.subTest(algo=algo, option=opt, value=value):
                if (algo, opt) in legal and not value:
                    self.assertEqual((rc, last_message(err)), without[algo], err)
                    continue
                self.assertEqual(rc, 1, err)
                self.assertEqual(left, [])
                self.assertNotIn("sw version:", err)
                if value:
                    self.assertIn('%s: blank %s value "%s", expected ' % (algo, opt[2:], value), err)
                else:
                    self.assertNotEqual((rc, last_message(err)), without[algo], err)


class ValuesOutsideTheirMeaningTest(u.ScratchTestCase):
    """A number read whole can still mean nothing: a fraction above 1, a
    negative ratio or count, NaN or an infinity as a threshold. Each is
    refused before any work with the option, the value and, where the
    option has one, its range."""
    scratch_prefix = "e2e_value_meaning_"

    def test_refused_with_option_value_and_range(self):
        # (algo, option, value, further words the message holds)
        cases = [
            ("OrientationBias", "--max_indel_ratio", "nan", []),
            ("OrientationBias", "--max_indel_ratio", "-1", ["OrientationBias: --max_indel_ratio value -1 is not in [0, 1]"]),
            ("OrientationBias", "--min_base_qual", "12x", []),
            ("ContaminationModel", "--min_depth", "12x", []),
            ("ContaminationAssessment", "--min_basecount", "12x", []),
            ("ContaminationAssessment", "--trim_frac", "2", ["[0, 1]"]),
            ("CNVModelApply", "--emit_conf", "nan", []),
            ("CNVModelApply", "--emit_conf", "-1", ["[0, 1]"]),
            ("CNVModelApply", "--emit_conf", "2", ["[0, 1]"]),
            ("SVSolver", "--min_support", "-1", ["SVSolver: --min_support value -1 is not in [0, 2147483647]"]),
            ("ROdoriro", "--f_score_beta", "nan", []),
            ("Pardune", "--min_tumor_lod", "12x", []),
            ("Pardune", "--min_tumor_lod", "inf", []),
            ("Pardune", "--min_base_qual", "12x", []),
            ("Pardune", "--prune_factor", "2x", []),
            ("Pardune", "--phasing", "1x", []),
            ("Pardune", "--tumor_contamination_frac", "0.1x", []),
            ("Pardune", "--tumor_contamination_frac", "2",
             ["Pardune: --tumor_contamination_frac value 2 is not in [0, 1]"]),
            ("Pardune2", "--tumor_contamination_frac", "2", ["[0, 1]"]),
            ("Trevasin2", "--tumor_contamination_frac", "2", ["[0, 1]"]),
            ("Trevasin", "--tumor_contamination_frac", "2", ["[0, 1]"]),
            ("Trevasin2", "--min_tumor_lod", "inf", []),
            ("TNsnv", "--min_tumor_lod", "inf", []),
        ]
        for algo, opt, value, words in cases:
            with self.subTest(algo=algo, option=opt, value=value):
                work = os.path.join(self.tmp, "%s%s_%s" % (algo, opt, value))
                os.mkdir(work)
                rc, err = u.run(u.DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-2000", "--algo", algo,
                                           opt, value, "out"], timeout=120, cwd=work)
                self.assertEqual(rc, 1, err)
                for word in [opt[2:], value] + words:
                    self.assertIn(word, err)
                self.assertEqual(os.listdir(work), [])


class CommandLineRecordTest(u.ScratchTestCase):
    """A newline or tab in an argument is recorded escaped: the BAM's @PG
    line, the VCF header and a metrics header stay one line each."""
    scratch_prefix = "e2e_command_line_"

    def test_control_characters_escaped(self):
        d = os.path.join(self.tmp, "a\nb\tc")
        os.mkdir(d)
        bam, vcf, txt = (os.path.join(d, n) for n in ("o.bam", "o.vcf.gz", "o.txt"))
        for algo, out in (("ReadWriter", bam), ("Vuzizavazi", vcf), ("MeanQualityByCycle", txt)):
            rc, err = u.run(u.DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "--interval", "chr1:101-3000",
                                       "--algo", algo, out])
            self.assertEqual(rc, 0, err)
        escaped = "a\\nb\\tc/o."
        pg = [l for l in u.samtools("view", "-H", bam).decode().splitlines() if l.startswith("@PG")]
        self.assertTrue(any(escaped + "bam" in l for l in pg), pg)
        for l in pg:
            self.assertTrue(all(":" in f for f in l.split("\t")[1:]), l)
        cl = [l for l in u.vcf_header_lines(vcf) if "CommandLine" in l]
        # inside the quoted value the backslash itself is escaped once more
        self.assertTrue(cl and escaped.replace("\\", "\\\\") + "vcf.gz" in cl[0], cl)
        with open(txt) as fh:
            first = fh.readline()
        self.assertIn(escaped + "txt", first)
        self.assertTrue(first.startswith("#"), first)


class OutputOpenErrorsTest(u.ScratchTestCase):
    """An output that cannot be created is reported with the system's reason."""
    scratch_prefix = "e2e_output_open_"

    def test_reason_is_given(self):
        plain = self.file("plain_file", "x")
        cases = [
            ("missing folder", os.path.join(self.tmp, "no_such_dir", "out"), "No such file or directory"),
            ("folder is a file", os.path.join(plain, "out"), "Not a directory"),
        ]
        for case, stem, reason in cases:
            for algo, ext, message in (("Genotyper", ".vcf.gz", "Genotyper: Failed to open output file {out}: "),
                                       ("Genotyper", ".vcf", "Genotyper: Failed to open output file {out}: "),
                                       ("ReadWriter", ".bam", "Failed to open file {out}, ")):
                with self.subTest(case=case, algo=algo, ext=ext):
                    out = stem + ext
                    rc, err = u.run(u.DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-1000",
                                               "--algo", algo, out], timeout=60)
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(message.format(out=out) + reason, err)


if __name__ == "__main__":
    unittest.main()

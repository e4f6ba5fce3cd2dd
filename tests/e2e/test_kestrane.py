"""The Kestrane caller's algo end to end on the lambda fixture (testdata/
ref.fa, sample.bam): the help text, every option check with its message,
the header choices judged by bcftools, the haplotype BAM judged by samtools,
the assembly histograms, the merge of partial outputs, and the activity
table's rows recomputed with numpy."""
import gzip
import json
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, CallerTestCase, need

try:
    import numpy
except ImportError:  # judged by need() below
    numpy = None

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
OPENSSL = shutil.which("openssl")
TABLE_DUMP = e2e_util.built("activity_table_dump")
INPUTS = ["-r", REF, "-i", BAM, "--algo", "Kestrane"]
NOT_A_NUMBER = "is not a number (no blank or sign)"
REGION = ["--interval", "chr1:1-3000"]


def run(args, env=None):
    return e2e_util.run(DRIVER, args, env=env, with_stdout=True)


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("#")]


def keys(text, kind):
    return {line.split("ID=")[1].split(",")[0] for line in text.splitlines() if line.startswith("##" + kind + "=<")}


class KestraneAlgoTest(CallerTestCase):
    scratch_prefix = "kestrane_"
    inputs = INPUTS
    drive = staticmethod(run)

    def test_help(self):
        rc, _, err = run(["--help", "algo", "Kestrane"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Usage for Kestrane:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo Kestrane [algo_options] output.vcf[.gz]\n\nOptions for Kestrane:\n", err)
        for line in ("      --annotation      Annotations to include, or exclude using '!' prefix\n",
                     "  -d, --dbsnp           dbSNP file\n",
                     "      --var_type        Variant types to call: comma separated list of\n"
                     "                        snp, indel or bnd, or all (default: snp,indel)\n",
                     "      --call_conf       Call confidence level (default: 30)\n",
                     "      --emit_conf       Emit confidence level (default: 30)\n",
                     "      --given           Call only the variants given in a vcf file\n",
                     "      --min_base_qual   Minimum base quality to consider (default: 10)\n",
                     "      --phasing         Phasing of diploid samples: 0 none, 1 the pairwise phaser,\n"
                     "                        2 the graph phaser, -1 the pairwise phaser where the\n"
                     "                        sample is diploid and none where not;\n"
                     "                        1 and 2 refuse a sample that is not diploid (default: -1)\n",
                     "      --ploidy          Sample ploidy\n"
                     "                        Costly at 32: every genotype of 32 copies is weighed\n"
                     "                        with the other costly options at their ends:\n"
                     "                        up to 500 times as long (default: 2)\n",
                     "      --prune_factor    Pruning factor in the kmer graph\n"
                     "                        Costly at 0: nothing is pruned: every error path is\n"
                     "                        assembled\n"
                     "                        with the other costly options at their ends:\n"
                     "                        up to 500 times as long (default: 2)\n",
                     "      --trim_soft_clip  Trim off soft-clipped bases\n"):
            self.assertIn(line, err)
        # The rows once listed by name alone say what they do.
        e2e_util.assert_rows_described(self, "Kestrane", ("--kmer_sizes", "--merge", "--bam_output",
                                                          "--max_region_size", "--min_map_qual", "--apply",
                                                          "--active_metric", "--mk_avg_bq", "--corr_prune_factor"))
        rc, _, err = run(["--help", "algo"])
        self.assertIn("  Kestrane\n", err)

    def test_option_errors(self):
        out = os.path.join(self.tmp, "err.vcf.gz")
        # Modes outside 0-4 (bits 8 and 16 aside) would run no assembler.
        modes = [("--assemble_mode", v, "--assemble_mode value %s is not in [0, 4] or in [8, 12] or in [16, 20]" % v)
                 for v in ("5", "6", "7", "15", "21", "32", "64", "1024", "-1", "-2147483648")]
        cases = modes + [
            ("--var_type", "snp,all", "unknown variant type all"),
            ("--var_type", "snv", "--var_type value snv is not a list of at most 4 values each one of snp, indel, bnd, all"),
            ("--emit_mode", "gvcfs", "--emit_mode value gvcfs is not one of variant, confident, all, gvcf"),
            ("--genotype_model", "x", "--genotype_model value x is not one of coalescent, multinomial"),
            ("--gq_bands", "20-10", "--gq_bands value 20-10 is not a list of rising GQ bands (LO, LO-HI or LO-HI/STEP, from 1)"),
            ("--kmer_sizes", "21,", "--kmer_sizes value 21,: entry 2 is empty"),
            ("--kmer_sizes", "10,8x", '--kmer_sizes value 10,8x: entry 2 "8x" %s' % NOT_A_NUMBER),
            ("--kmer_sizes", "", "--kmer_sizes value : the list is empty"),
            ("--kmer_sizes", "+", "--kmer_sizes value +: the list is empty"),
            ("--kmer_sizes", " 25", '--kmer_sizes value  25: entry 1 " 25" %s' % NOT_A_NUMBER),
            ("--kmer_sizes", "10, 25", '--kmer_sizes value 10, 25: entry 2 " 25" %s' % NOT_A_NUMBER),
            ("--kmer_sizes", "10,+25", '--kmer_sizes value 10,+25: entry 2 "+25" %s' % NOT_A_NUMBER),
            ("--kmer_sizes", "100", "prune parameters: k-mer size 100 must be at least 0 and below the read length 80"),
            ("--kmer_missing_rate", "0", "--kmer_missing_rate value 0 is not in (0, 1)"),
            ("--kmer_missing_rate", "1e-30", "prune parameters: missing rate 1e-30 must be above 0, below 1 and large "
             "enough that 1 - rate is below 1"),
            ("--max_alt_alleles", "-1", "--max_alt_alleles value -1 is not in [0, 1000]"),
            ("--min_base_qual", "256", "--min_base_qual value 256 is not in [0, 255]"),
            ("--min_base_qual", "-1", "--min_base_qual value -1 is not in [0, 255]"),
            ("--min_map_qual", "256", "--min_map_qual value 256 is not in [0, 255]"),
            ("--min_base_qual_asm", "256", "--min_base_qual_asm value 256 is not in [0, 255]"),
            ("--fg_min_base_qual", "-1", "--fg_min_base_qual value -1 is not in [0, 255]"),
            ("--pcr_indel_model", "mild", "invalid PCR indel model mild"),
            ("--trim_large_indel", "10001", "--trim_large_indel value 10001 is not in [0, 10000]"),
            ("--gq_bands", "1-300000000", "--gq_bands value 1-300000000 is not a list of GQ bands each at most 1000"),
            ("--phmm_param", "insQualCap", "invalid phmm_param format insQualCap"),
            ("--phmm_param", "insQualCap=", "invalid phmm_param format insQualCap="),
            ("--phmm_param", "insQualCap=4x", "invalid phmm_param format insQualCap=4x"),
            ("--phmm_param", "insQualCap=400", "--phmm_param key insQualCap value 400 is not in [0, 255]"),
            ("--phmm_param", "insQualCap=40.5", "invalid phmm_param settings insQualCap=40.5"),
            ("--phmm_param", "insQualcap=40", "--phmm_param key insQualcap is unknown, expected one of insQualCap, "
             "delQualCap, constantGCP, mapQualCap, baseQualThresh, log10MismapRate, maxErrorRatePerBase, "
             "maxErrorsForRead, log10QualPerBase, filterPoorlyModeledRead, useSymmetricalCap"),
            ("--ploidy", "0", "--ploidy value 0 is not in [1, 32]"),
            ("--assemble_mode", "24", "--assemble_mode value 24 is not in [0, 4] or in [8, 12] or in [16, 20]"),
            ("--ploidy", "33", "--ploidy value 33 is not in [1, 32]"),
            ("--max_region_size", "0", "--max_region_size value 0 is not in [1, 100000]"),
            ("--call_conf", "abc", "Invalid call_conf value abc"),
            ("--active_thresh", "x", "Invalid active_thresh value x"),
            ("--active_metric", "1.5", "--active_metric value 1.5 is not 0 or 1 or 2"),
            ("--assemble_qlen", "", "Invalid assemble_qlen value "),
            ("--prune_factor", "1001", "--prune_factor value 1001 is not in [0, 1000]"),
            ("--prune_factor", "2x", "Invalid prune_factor value 2x"),
            ("--phasing", "1.5", "Invalid phasing value 1.5"),
            ("--phasing", "3", "--phasing value 3 is not in [-1, 2]"),
            ("--phasing", "-2", "--phasing value -2 is not in [-1, 2]"),
            # 31 asks for trace assembly of assembler 7, which does not exist.
            ("--assemble_mode", "31", "--assemble_mode value 31 is not in [0, 4] or in [8, 12] or in [16, 20]"),
            ("--prune_factor", "-1", "--prune_factor value -1 is not in [0, 1000]"),
            ("--region_extension", "1001", "--region_extension value 1001 is not in [-15, 1000]"),
            ("--region_extension", "100000", "--region_extension value 100000 is not in [-15, 1000]"),
            ("--region_extension", "-16", "--region_extension value -16 is not in [-15, 1000]"),
            ("--region_extension", "-1000", "--region_extension value -1000 is not in [-15, 1000]"),
            ("--local_prune", "yes", "Invalid local_prune value yes"),
            ("--sample", "SAMPLE,SAMPLE",
             "invalid sample list: sample SAMPLE is given twice (the input holds the samples SAMPLE)"),
            ("--sample", "NOBODY", "invalid sample list: sample NOBODY is not in the input (the input holds the "
             "samples SAMPLE)"),
            ("--apply", os.path.join(self.tmp, "scored.vcf.gz"), "cannot apply without a model"),
        ]
        for opt, value, message in cases:
            with self.subTest(option=opt, value=value):
                rc, _, err = run(INPUTS + [opt, value, out])
                self.assertNotEqual(rc, 0, err)
                self.assertIn("Kestrane: " + message + ("\n" if not message.endswith(": ") else ""), err)
                self.assertFalse(os.path.exists(out))
        given = os.path.join(TESTDATA, "truth.vcf")
        whole = [
            (INPUTS + ["--emit_mode", "gvcf", "--given", given, out], "cannot specify a given vcf in gvcf emit mode"),
            (INPUTS + ["--ploidy", "1", "--phasing", "1", out], "phasing is only supported for diploid samples"),
            (INPUTS + [out, out + "2"], "extra argument after output"),
            (INPUTS, "missing output file"),
            (INPUTS + ["--nonsense", "1", out], "unknown option"),
            (INPUTS + ["--merge", out, out], "--merge must not have input reference or bam files"),
            (["--algo", "Kestrane", "--merge", out], "no partial files for merge"),
            (["-i", BAM, "--algo", "Kestrane", out], "Missing reference"),
            (["-r", REF, "--algo", "Kestrane", out], "Missing bam input"),
            (["--algo", "Kestrane", out], "Missing reference and bam input"),
        ]
        for args, message in whole:
            with self.subTest(args=args):
                rc, _, err = run(args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn("Kestrane: " + message + "\n", err)

    def test_accepted_option_values(self):
        # A model file of one model line (a file of none is refused).
        pcr = os.path.join(self.tmp, "pcr.txt")
        with open(pcr, "w") as f:
            f.write("A 2 40 40\n")
        for args in (["--kmer_sizes", "+31"], ["--kmer_sizes", "0x1f,010"], ["--min_base_qual", "255"],
                     ["--phmm_param", "insQualCap=30", "--phmm_param", "insQualCap=40,delQualCap=40"],
                     ["--var_type", "ALL"], ["--var_type", "Snp,BND"], ["--ploidy", "1"], ["--ploidy", "32"],
                     ["--trim_adaptor"], ["--trim_adaptor=0"], ["--trim_large_insert", "10"],
                     ["--trim_large_indel", "10"], ["--pcr_indel_model", "Hostile"], ["--pcr_indel_model", pcr],
                     ["--filter_chimeric_reads", "1", "--var_type", "bnd"], ["--fg_extend_softclip", "1"],
                     ["--active_metric", "2", "--active_thresh", "0.01", "--assemble_qlen", "0"],
                     ["--read_flag_mask", "drop=SECONDARY"], ["--local_prune", "1", "--coalign_hap", "1"],
                     ["--mk_estimate_param", "1", "--mk_avg_bq", "20", "--kmer_missing_rate", "1e-6"],
                     ["--phasing", "-1"], ["--phasing", "2"], ["--prune_factor", "0"], ["--prune_factor", "1000"],
                     ["--assemble_mode", "16"], ["--assemble_mode", "20"], ["--assemble_mode", "12"],
                     ["--assemble_mode", "0"], ["--region_extension", "1000"], ["--region_extension", "-15"]):
            with self.subTest(args=args):
                out, _, err = self.call("ok.vcf.gz", args, REGION)
                for line in data_lines(out):
                    self.assertEqual(len(line.rstrip("\n").split("\t")), 10, line)

    def test_param_table_at_start_up(self):
        # The table is printed only with a dbgloc level and mk_estimate_param;
        # no region lies on chr9, so nothing else is.
        table = ["--mk_estimate_param", "1", "--prune_min_depth", "100", "--mk_expect_dcov", "115",
                 "--prune_factor", "3", "--kmer_sizes", "30,15", "--max_region_size", "40", "--region_extension", "10"]
        cases = [({"dbgloc": "chr9:1-2"}, table, True), ({"dbgloc": "chr9:1-2#2"}, table, True),
                 ({"dbgloc": "chr9:1-2#0"}, table, False), ({"dbgloc": "chr9:1-2"}, table[2:], False),
                 ({}, table, False)]
        for env, args, printed in cases:
            with self.subTest(env=env, args=args):
                out = os.path.join(self.tmp, "table.vcf.gz")
                rc, _, err = run(["-r", REF, "-i", BAM] + REGION + ["--algo", "Kestrane"] + args + [out], env=env)
                self.assertEqual(rc, 0, err)
                lines = err.splitlines()
                self.assertEqual(any(l.startswith("Af ") for l in lines), printed, err)
                if not printed:
                    continue
                at = next(i for i, l in enumerate(lines) if l.startswith("Af "))
                self.assertEqual(lines[at], "Af 0.500000 AvgBQ 30 MissingRate 0.000000")
                self.assertEqual(lines[at + 1], "Dp\tPf=1\tPf=2\tPf=3\tpf,K")
                rows = [l.split("\t") for l in lines[at + 2:at + 18]]
                # depths prune_min_depth to mk_expect_dcov; k-mer sizes from the
                # smallest size up in steps of 5, at most the widest window
                self.assertEqual([int(r[0]) for r in rows], list(range(100, 116)))
                previous = None
                for r in rows:
                    self.assertEqual(len(r), 5, r)
                    pf, k = (int(x) for x in r[4].split(","))
                    self.assertTrue(1 <= pf <= 3, r)
                    sizes = [int(x) for x in r[1:4]]
                    for size in sizes + [k]:
                        self.assertTrue(15 <= size <= 60 and size % 5 == 0, r)
                    # a larger prune factor never allows a longer k-mer, a
                    # deeper region never a shorter one
                    self.assertEqual(sizes, sorted(sizes, reverse=True), r)
                    self.assertEqual(k, sizes[pf - 1], r)
                    if previous:
                        self.assertTrue(all(a <= b for a, b in zip(previous, sizes)), (previous, r))
                    previous = sizes
                self.assertGreater(len(set(x for r in rows for x in r[1:4])), 1, rows)

    @need(BCFTOOLS, "bcftools")
    def test_header_choices(self):
        plain = self.header(self.call("plain.vcf.gz", [], REGION)[0])
        info = keys(plain, "INFO")
        self.assertNotIn("MQ0", info)
        self.assertTrue({"AC", "AF", "AN", "QD", "DP", "MQ"} <= info, info)
        self.assertFalse({"SVTYPE", "BNDHAP"} & info)
        self.assertTrue({"PID", "PGT"} <= keys(plain, "FORMAT"))  # phasing is on for diploid samples
        self.assertNotIn("LowQual", keys(plain, "FILTER"))
        self.assertIn("##QuorvaneCommandLine.Kestrane=<ID=Kestrane", plain)
        cases = [
            (["--annotation", "MQ0"], {"MQ0"}, set(), {"PID", "PGT"}, set()),
            (["--emit_mode", "gvcf", "--annotation", "AC,QD"], set(), {"AC", "AF", "AN", "QD", "MQ0"},
             {"PID", "PGT", "MIN_DP"}, set()),
            (["--phasing", "0"], set(), set(), set(), {"PID", "PGT"}),
            (["--ploidy", "1"], set(), set(), set(), {"PID", "PGT"}),
            (["--ploidy", "3", "--phasing", "0"], set(), set(), set(), {"PID", "PGT"}),
            (["--var_type", "bnd"], {"SVTYPE", "BNDHAP"}, set(), set(), set()),
            (["--var_type", "all"], {"SVTYPE", "BNDHAP"}, set(), set(), set()),
        ]
        for args, has_info, no_info, has_format, no_format in cases:
            with self.subTest(args=args):
                h = self.header(self.call("h.vcf.gz", args, REGION)[0])
                self.assertTrue(has_info <= keys(h, "INFO"), h)
                self.assertFalse(no_info & keys(h, "INFO"), h)
                self.assertTrue(has_format <= keys(h, "FORMAT"), h)
                self.assertFalse(no_format & keys(h, "FORMAT"), h)
        # gVCF mode sets both confidences to 0 even when given: no LowQual
        g = self.header(self.call("g.g.vcf.gz", ["--emit_mode", "gvcf", "--call_conf", "40", "--emit_conf", "10"],
                                  REGION)[0])
        self.assertNotIn("LowQual", keys(g, "FILTER"))
        self.assertIn("LowQual", keys(self.header(self.call("lq.vcf.gz", ["--call_conf", "40", "--emit_conf", "10"],
                                                            REGION)[0]), "FILTER"))

    @need(OPENSSL, "openssl")
    @need(BCFTOOLS, "bcftools")
    def test_model_id_and_apply(self):
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run([OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, stderr=subprocess.DEVNULL)
        env = {"QUORVANE_MODEL_KEY": key}
        param = os.path.join(self.tmp, "param.json")
        with open(param, "w") as f:
            json.dump({"algo_name": "Kestrane", "model_ID": "K1"}, f)
        empty = os.path.join(self.tmp, "empty.txt")
        with open(empty, "w"):
            pass
        bundle = os.path.join(self.tmp, "k.bundle")
        rc, _, err = run(["--algo", "KestraneHP", "--model_param", param, "--repeat_model", empty, bundle], env)
        self.assertEqual(rc, 0, err)
        h = self.header(self.call("m.vcf.gz", ["--model", bundle], REGION, env)[0])
        self.assertIn("##QuorvaneModelID=K1\n", h)
        self.assertNotIn("QuorvaneModelID", self.header(self.call("n.vcf.gz", [], REGION)[0]))
        # the in-run model stage needs a DNA model: this bundle is none, and
        # the run fails at its end with the stage's reason, never silently
        out = os.path.join(self.tmp, "a.vcf.gz")
        rc, _, err = run(REGION + INPUTS + ["--model", bundle, "--apply", os.path.join(self.tmp, "s.vcf.gz"), out],
                         env)
        self.assertNotEqual(rc, 0, err)
        self.assertIn("Kestrane: The model file %s is invalid, some required parameters are missing" % bundle, err)
        self.assertNotIn("terminate called", err)
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "s.vcf.gz")))

    @need(SAMTOOLS, "samtools")
    def test_bam_output(self):
        bam = os.path.join(self.tmp, "haps.bam")
        self.call("bam.vcf.gz", ["--bam_output", bam], ["-t", "4"])
        p = subprocess.run([SAMTOOLS, "quickcheck", "-v", bam], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        head = subprocess.run([SAMTOOLS, "view", "-H", bam], stdout=subprocess.PIPE, text=True, check=True).stdout
        pg = [line for line in head.splitlines() if line.startswith("@PG\tID:quorvane-Kestrane")]
        self.assertEqual(len(pg), 1, head)
        self.assertIn("--algo Kestrane --bam_output " + bam, pg[0])
        self.assertIn("@SQ\tSN:chr3\tLN:13502", head)
        self.assertEqual(sorted(f for f in os.listdir(self.tmp) if f.startswith("haps")),
                         ["haps.bam", "haps.bam.bai"])

    def test_assemble_metric(self):
        # Region assembly fills the first two histograms, once per region
        # the local assembler ran on (a region over a shard edge, which both
        # shards assemble, counts once); scoring (not built yet) the other
        # two.
        outputs = []
        for driver in (["-t", "1"], ["-t", "4", "--traverse_param", "997"]):
            with self.subTest(driver=driver):
                _, stdout, err = self.call("m.vcf.gz", ["--output_assemble_metric"], driver + ["--interval", "chr2"],
                                           env={"dbgloc": "*"})
                regions = len({line.split(" mem=")[0] for line in err.splitlines() if line.startswith("@")})
                self.assertGreater(regions, 0)
                hists = {}
                lines = stdout.splitlines()
                for i in range(0, len(lines), 3):
                    label = lines[i].split(" : ")[0]
                    hists[label] = ([int(x) for x in lines[i + 1].split()], int(lines[i + 2].split("=")[1]))
                sizes = {"hist_org_hcnt": 129, "hist_unmatched_read_ratio": 101, "hist_hcnt": 129,
                         "hist_poor_read_ratio": 101}
                self.assertEqual(sorted(hists), sorted(sizes))
                for label, size in sizes.items():
                    self.assertEqual(len(hists[label][0]), size, label)
                    self.assertEqual(sum(hists[label][0]), hists[label][1], label)
                self.assertEqual(hists["hist_org_hcnt"][1], regions)
                self.assertGreater(hists["hist_unmatched_read_ratio"][1], 0)
                self.assertLessEqual(hists["hist_unmatched_read_ratio"][1], regions)
                # every region with haplotypes and usable reads is called
                self.assertGreater(hists["hist_hcnt"][1], 0)
                self.assertLessEqual(hists["hist_hcnt"][1], regions)
                self.assertLessEqual(hists["hist_poor_read_ratio"][1], hists["hist_hcnt"][1])
                outputs.append(stdout)
        self.assertEqual(outputs[0], outputs[1])
        _, stdout, _ = self.call("nm.vcf.gz", [], ["--interval", "chr2"])
        self.assertEqual(stdout, "")

    @need(BCFTOOLS, "bcftools")
    def test_merge_parts(self):
        parts = [self.call(f"part{i}.vcf.gz", [], ["--shard", shard])[0] for i, shard in enumerate(("chr1", "chr2"))]
        merged = os.path.join(self.tmp, "merged.vcf.gz")
        # merge-only options are accepted and have no effect
        rc, _, err = run(["--algo", "Kestrane", "--sample", "NOBODY", "--bam_output", "x.bam", "--apply", "s.vcf.gz",
                          "--annotation", "NOPE", "--given", "none.vcf", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        p = subprocess.run([BCFTOOLS, "view", merged], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        self.assertIn("#CHROM\tPOS", p.stdout)
        self.assertEqual(data_lines(merged), data_lines(parts[0]) + data_lines(parts[1]))

    @need(numpy, "numpy")
    @need(os.path.exists(TABLE_DUMP), "activity_table_dump")
    def test_activity_table_against_numpy(self):
        np = numpy
        for ploidy in (1, 2, 3, 4):
            with self.subTest(ploidy=ploidy):
                text = subprocess.run([TABLE_DUMP, str(ploidy)], stdout=subprocess.PIPE, text=True,
                                      check=True).stdout.splitlines()
                self.assertEqual(len(text), 513)
                got = [np.array([float(v) for v in line.split("\t")]) for line in text]

                def row(P, e, other):
                    j = np.arange(P + 1)
                    with np.errstate(divide="ignore"):
                        r = np.log10(((P - j) * (1 - e) + j * other) / P)
                    return r

                for q in range(256):
                    e = 10.0 ** (-q / 10)
                    want = row(ploidy, e, e / 3)
                    want[ploidy] = -q / 10 - np.log10(3)
                    self.assertTrue(np.allclose(got[q], want, atol=1e-4, equal_nan=True), (q, got[q], want))
                    act = row(max(ploidy, 2), e, e / 3)
                    act[-1] = -q / 10 - np.log10(3)
                    self.assertTrue(np.allclose(got[257 + q], act, atol=1e-4), (q, got[257 + q], act))
                e = 10.0 ** -4.5
                want = row(ploidy, e, e)
                want[ploidy] = -4.5
                self.assertTrue(np.allclose(got[256], want, atol=1e-4), (got[256], want))


if __name__ == "__main__":
    unittest.main()

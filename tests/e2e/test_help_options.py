"""Help shows what each algo accepts: every option the README's and the guides' examples give
an algo is in `driver --help algo NAME`, and every option a help lists, by its
long name and its letter, is one the algo's parser accepts: getopt never calls
it unrecognized, and the algo never answers "unknown option" (a row of its
table that its parser does not handle)."""
import concurrent.futures
import functools
import os
import re
import unittest

import e2e_util
from e2e_util import DRIVER, ScratchTestCase
from test_help_usage import covered_algos

# Algos whose help lists no option.
NO_OPTION_ROWS = set()
# A listed option: the Pardune syn thresholds hold ":", a few names capitals.
LISTED = re.compile(r"^\s+(?:(-\w), )?(--[A-Za-z][A-Za-z0-9_:]*)([^\n]*)", re.M)


def run(args, cwd=None):
    return e2e_util.run(DRIVER, args, with_stdout=True, cwd=cwd)


def readme_algo_options():
    """{algo: {option, ...}} from the code blocks of the README and the guides:
    the long options after each `--algo NAME` up to the next `--algo`."""
    text = "\n".join(t for _, t in e2e_util.user_docs())
    found = {}
    for block in re.findall(r"```(?:sh)?\n(.*?)```", text, re.S):
        command = block.replace("\\\n", " ")
        for line in command.splitlines():
            segments = re.split(r"\s--algo\s+", " " + line)
            for seg in segments[1:]:
                words = seg.split()
                if not words or not re.match(r"^[A-Z]\w+$", words[0]):
                    continue
                opts = found.setdefault(words[0], set())
                for w in words[1:]:
                    m = re.match(r"^\[?(--[a-z][a-z0-9_]*)", w)
                    if m:
                        opts.add(m.group(1))
    return found


@functools.lru_cache(maxsize=None)
def help_options(algo):
    """(status, help text, options listed) of one algo's help; the tests ask
    for the same algos, so each help runs once."""
    rc, out, err = run(["--help", "algo", algo])
    return rc, err, frozenset(m.group(2) for m in LISTED.finditer(err))


class HelpOptions(ScratchTestCase):
    scratch_prefix = "help_options_"

    def test_readme_options_are_in_the_help(self):
        uses = readme_algo_options()
        self.assertIn("Vuzizavazi", uses)
        for algo, opts in sorted(uses.items()):
            with self.subTest(algo=algo):
                rc, err, listed = help_options(algo)
                self.assertEqual(rc, 0, err)
                self.assertEqual(sorted(opts - listed), [], err)

    def test_issue_examples_are_listed(self):
        cases = {
            "Vuzizavazi": ["--bam_output", "--max_region_size", "--region_extension", "--max_alt_alleles",
                           "--output_assemble_metric", "--merge"],
            "Genotyper": ["--sample", "--cap_base_qual", "--phmm_param", "--read_flag_mask", "--merge"],
            "KestraneHP": ["--repeat_model", "--model", "--model_param", "--repeat_stat", "--merge"],
        }
        for algo, opts in cases.items():
            with self.subTest(algo=algo):
                _, err, listed = help_options(algo)
                self.assertEqual(sorted(set(opts) - listed), [], err)

    def test_issue_rows_are_listed_and_refused_ones_are_not(self):
        listed = {
            "Pardune": ["--syn_mode", "--sv_map_cmd", "--sv_mask_ext", "--keep_tmp_output", "--enable_detector",
                        "--kmer_sizes", "--merge", "--snv:chrx:syn_max_pv", "--MinMutLen"],
            "Mirrowen": ["--target", "--output_rd_vcf", "--segment_annotation", "--vcf", "--model"],
            "CNV": ["--create_coverage", "--coverage", "--pon"],
            "Dedup": ["--score_info", "--metrics", "--rmdup"],
        }
        refused = {"Dedup": ["--umi_tag", "--umi_ecc_dist", "--umi_ecc_lev_dist", "--consensus", "--umi_min_reads",
                             "--score_info_reduce"]}
        for algo in sorted(set(listed) | set(refused)):
            with self.subTest(algo=algo):
                rc, err, rows = help_options(algo)
                self.assertEqual(rc, 0, err)
                self.assertEqual(sorted(set(listed.get(algo, [])) - rows), [], err)
                self.assertEqual(sorted(set(refused.get(algo, [])) & rows), [], err)
        _, err, _ = help_options("Dedup")
        self.assertIn("UMI settings come from the score-info header that LocusCollector writes", err)

    def test_phasing_help_and_usage_name_what_the_row_takes(self):
        # Each value a --phasing row takes is named in its help, and the
        # guides' usage lines give the same values.
        rows = [r for r in e2e_util.option_rows() if r[1] == "--phasing"]
        usage = {}
        for block in re.findall(r"```(?:sh)?\n(.*?)```", "\n".join(t for _, t in e2e_util.user_docs()), re.S):
            for seg in re.split(r"\s--algo\s+", " " + block.replace("\\\n", " "))[1:]:
                m = re.search(r"\[--phasing ([-\d|]+)\]", seg)
                if m:
                    usage[seg.split()[0]] = m.group(1).split("|")
        self.assertIn("Kestrane", usage)
        self.assertIn("Vuzizavazi", usage)
        judged = 0
        for algo, _, _, values, _, _ in rows:
            with self.subTest(algo=algo):
                lo_hi = re.fullmatch(r"\[(-?\d+),(-?\d+)\]", values)
                takes = ([str(v) for v in range(int(lo_hi.group(1)), int(lo_hi.group(2)) + 1)] if lo_hi
                         else values.split("|"))
                _, err, _ = help_options(algo)
                text = {m.group(2): m.group(3) for m in LISTED.finditer(re.sub(r"\n {20,}", " ", err))}["--phasing"]
                if not text.strip():
                    continue
                judged += 1
                named = set(re.findall(r"(?<![\w.])-?\d+(?![\w.])", text))
                self.assertEqual(sorted(set(takes) - named), [], text)
                if algo in usage:
                    self.assertEqual(usage[algo], takes)
        self.assertGreaterEqual(judged, 4)

    def test_rows_accepted_and_ignored_are_marked(self):
        cases = {
            "HybridStage2": ["--alt_map", "--hapcut_to_bam"],
            "HybridStage3": ["--realign_chunk_size", "--save_idx", "--hpc", "--max_nm_orgpair", "--max_qm_orgpair"],
            "Pardune": ["--MinMutLen", "--svtype", "--MinReadPairSupport"],
            "Mirrowen": ["--vcf"],
        }
        for algo, opts in cases.items():
            _, err, _ = help_options(algo)
            # A long name puts its text on the next line.
            notes = {m.group(2): m.group(3).strip() for m in LISTED.finditer(re.sub(r"\n {20,}", " ", err))}
            for opt in opts:
                with self.subTest(algo=algo, option=opt):
                    self.assertEqual(notes.get(opt), "Accepted and ignored", err)
            # Rows with effect are not so marked.
            used = {"HybridStage2": "--hap_bed", "HybridStage3": "--max_nm", "Pardune": "--sv_map_cmd",
                    "Mirrowen": "--target"}[algo]
            self.assertNotEqual(notes.get(used), "Accepted and ignored")

    def test_every_listed_option_is_accepted(self):
        out = self.path("never_written")
        runs = []
        for algo in covered_algos():
            rc, err, listed = help_options(algo)
            self.assertEqual(rc, 0, err)
            if algo not in NO_OPTION_ROWS:
                self.assertTrue(listed, algo)
            letters = {m.group(1) for m in LISTED.finditer(err) if m.group(1)}
            runs += [(algo, opt) for opt in sorted(listed | letters)]
        # One short run per option; they are independent, so run them side by
        # side. An option value of "1" may be taken as a relative output path,
        # and some debug levels write beside the run: keep both in the scratch.
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            errs = list(pool.map(lambda r: run(["--algo", r[0], r[1], "1", out], cwd=self.tmp)[2], runs))
        for (algo, opt), err in zip(runs, errs):
            with self.subTest(algo=algo, option=opt):
                self.assertNotIn("unrecognized option", err)
                self.assertNotIn("invalid option", err)
                self.assertNotIn("unknown option", err)


if __name__ == "__main__":
    unittest.main()

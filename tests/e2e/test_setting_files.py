"""Every file a setting or a debug option names is an output of the run. The
settings come from the settings table (driver --help _settings), the debug
options from the option tables (driver --help _option_values): each that
names a file to write, given a file the run reads (the reads, their index,
the reference, its index), is refused before any work and every file stays
byte for byte; each first writes its file when the name is free, so a run
that never reaches the setting fails. A setting whose meaning speaks of files
names one (its kind says which) or says here why not; a debug level states
that it changes only what is logged or that what it writes is an output. A
graph dump named like an input is refused likewise."""
import os
import re
import unittest

import e2e_util
from e2e_util import DRIVER, TESTALGOS_OR_BUILT, assert_refused_cleanly, remove_scratch, run, scratch_dir

# Words of a meaning that speak of files.
FILE_WORDS = re.compile(r"\b(?:files?|folders?|director(?:y|ies)|paths?|dumps?|dumped|writes?|written|captures?|"
                        r"saves?|stores?)\b", re.I)

# Rows of no file kind whose meaning speaks of files: why each names none.
NO_FILE = {
    "QUORVANE_HTTP_TIMEOUT": "seconds; the writes are a remote connection's",
    "QUORVANE_S3_DOMAIN_SUFFIX": "a host suffix of the object store",
    "QUORVANE_OSS_DOMAIN_SUFFIX": "a host suffix of the object store",
    "AWS_PROFILE": "a profile's name within the files the file rows name",
    "ALI_PROFILE": "a profile's name within the configuration file",
    "AWS_ACCESS_KEY_ID": "a key's text",
    "AWS_DEFAULT_REGION": "a region's name",
    "vcf_merge_one_file_per_worker": "a switch; the files are the run's scratch files",
    "record_merge_one_file_per_worker": "a switch; the files are the run's scratch files",
    "CRAM_INDEX_OUTPUT_FORMAT": "a keyword: which indexes go beside a CRAM output, as its own",
    "umi_read_chunk_size": "a byte count",
    "dbg_sw": "a switch; the dump goes to standard error",
    "swcap": "a count; the file is swcap_file's",
    "debug_multichunk": "a switch; the chunk index goes beside a chunk merge's output, and no run merges chunk files",
    "QUORVANE_TEST_STALL_IN_COMMIT": "milliseconds",
}

# Debug options, by name.
DEBUG_NAME = re.compile(r"^--\w*(?:debug|dbg|dump|trace|capture|verbose)\w*$")

# Debug levels of a closed range (which takes no reason) that write files:
# what they write, and how it is an output.
WRITING_LEVELS = {
    ("HybridStage1", "--debug"): "above 3 the graph split writes its graphs: diagnostic files, outputs of the run",
    ("LongReadSV", "--debug"): "other than 0 the stage files named are written too, above 2 a .case file beside the "
                               "output: each among the algo's outputs, checked with the others",
}


class SettingFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch_dir("setting_files_")
        cls.inputs = os.path.join(cls.tmp, "in")
        e2e_util.copy_testdata(cls.inputs)
        rc, out, err = run(DRIVER, ["--help", "_settings"], with_stdout=True)
        assert rc == 0, err
        # name, kind, meaning (the default column aside)
        cls.settings = [[r[0]] + r[2:] for r in (l.split("\t", 3) for l in out.splitlines() if l)]
        rc, out, err = run(DRIVER, ["--help", "_option_values"], with_stdout=True)
        assert rc == 0, err
        cls.options = [l.split("\t") for l in out.splitlines() if l]

    @classmethod
    def tearDownClass(cls):
        remove_scratch(cls.tmp)

    def path(self, name):
        return os.path.join(self.inputs, name)

    def reads_run(self, out, algo="Vuzizavazi"):
        return ["-t", "1", "-r", self.path("ref.fa"), "-i", self.path("sample.bam"), "--algo", algo, out]

    def run_inputs(self):
        return [self.path(n) for n in ("sample.bam", "sample.bam.bai", "ref.fa", "ref.fa.fai")]

    # The output settings: (what else the run needs set, how the file
    # begins when written).
    OUTPUT_RUNS = {
        "swcap_file": ({"swimpl": "orig", "swcap": "3"}, ">ref "),
    }

    def test_every_setting_says_what_it_names(self):
        self.assertGreater(len(self.settings), 50)
        names = {row[0] for row in self.settings}
        for name, kind, meaning in self.settings:
            with self.subTest(name):
                self.assertIn(kind, ("text", "input", "output", "folder"))
                if kind == "text" and FILE_WORDS.search(meaning):
                    self.assertIn(name, NO_FILE, "%s speaks of files (%r): give its row the kind of what it names, "
                                                 "or say here why it names none" % (name, meaning))
                if kind == "output":
                    self.assertIn(name, self.OUTPUT_RUNS, "%s names a file to write: give it a run here" % name)
        self.assertEqual(sorted(set(NO_FILE) - names), [], "reasons for rows that are gone")
        self.assertEqual(sorted(set(self.OUTPUT_RUNS) - names), [], "runs of rows that are gone")

    def test_output_settings_are_outputs_of_the_run(self):
        outputs = [row[0] for row in self.settings if row[1] == "output"]
        self.assertTrue(outputs)
        for name in outputs:
            env, head = self.OUTPUT_RUNS[name]
            with self.subTest(name, value="a new file"):
                folder = scratch_dir("setting_out_")
                self.addCleanup(remove_scratch, folder)
                target = os.path.join(folder, "named.txt")
                rc, err = run(DRIVER, self.reads_run(os.path.join(folder, "out.vcf.gz")), env=dict(env, **{name: target}))
                self.assertEqual(rc, 0, err)
                with open(target) as f:
                    self.assertTrue(f.read().startswith(head))
            for given in self.run_inputs():
                with self.subTest(name, value=os.path.basename(given)):
                    out = os.path.join(self.inputs, "out.vcf.gz")
                    assert_refused_cleanly(self, self.reads_run(out), self.inputs,
                                           ["Error: Output %s is the input %s" % (given, given)],
                                           env=dict(env, **{name: given}))
            with self.subTest(name, value="the run's own output"):
                out = os.path.join(self.inputs, "out.vcf.gz")
                assert_refused_cleanly(self, self.reads_run(out), self.inputs,
                                       ["Error: Output %s is given more than once" % out], env=dict(env, **{name: out}))

    def test_folder_settings_make_only_scratch_in_them(self):
        # A folder a run makes its scratch in, named as a file the run reads:
        # the file stays whatever the run makes of it.
        folders = [row[0] for row in self.settings if row[1] == "folder" and row[0] != "HOME"]
        self.assertIn("QUORVANE_TMPDIR", folders)
        for name in folders:
            for given in self.run_inputs():
                with self.subTest(name, value=os.path.basename(given)):
                    before = e2e_util.snapshot(self.inputs)
                    folder = scratch_dir("setting_dir_")
                    self.addCleanup(remove_scratch, folder)
                    # clean_env drops QUORVANE_TMPDIR: it is given back here.
                    rc, err = run(DRIVER, self.reads_run(os.path.join(folder, "out.vcf.gz")), env={name: given})
                    self.assertNotIn("terminate called", err)
                    self.assertEqual(e2e_util.snapshot(self.inputs), before, err)

    # Debug options that name a file: the algo's words besides the option.
    DEBUG_RUNS = {
        ("HybridStage3", "--dbg_bam"): lambda out: ["--algo", "HybridStage3", out],
    }

    def test_debug_options_that_name_files_are_outputs(self):
        debug = [row for row in self.options if DEBUG_NAME.match(row[1])]
        self.assertGreater(len(debug), 10)
        files = []
        for algo, option, kind, values, _use, reason, *_ in debug:
            with self.subTest(algo=algo, option=option):
                if kind in ("output", "path"):
                    self.assertIn((algo, option), self.DEBUG_RUNS, "give the option a run here")
                    files.append((algo, option))
                elif (algo, option) not in WRITING_LEVELS:
                    # A level that writes nothing.
                    self.assertIn("only what is logged", reason,
                                  "%s %s: say what the level writes, here if its range takes no reason" % (algo, option))
        self.assertTrue(files)
        named = {(row[0], row[1]) for row in debug}
        self.assertEqual(sorted(set(WRITING_LEVELS) - named), [], "levels that are gone")
        for algo, option in files:
            words = self.DEBUG_RUNS[(algo, option)]

            def args(out, value):
                w = words(out)
                return ["-t", "1", "-r", self.path("ref.fa"), "-i", self.path("sample.bam")] + w[:2] + \
                    [option, value] + w[2:]
            with self.subTest(algo=algo, option=option, value="a new file"):
                folder = scratch_dir("debug_out_")
                self.addCleanup(remove_scratch, folder)
                target = os.path.join(folder, "debug.bam")
                rc, err = run(DRIVER, args(os.path.join(folder, "out.bam"), target))
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.isfile(target), err)
            for given in self.run_inputs():
                with self.subTest(algo=algo, option=option, value=os.path.basename(given)):
                    assert_refused_cleanly(self, args(os.path.join(self.inputs, "out.bam"), given), self.inputs,
                                           ["Error: Output %s is the input %s" % (given, given)])

    def test_graph_dumps_are_outputs(self):
        folder = scratch_dir("graph_dumps_")
        self.addCleanup(remove_scratch, folder)
        region = os.path.join(folder, "r.bed")
        e2e_util.write_file(region, "chr1\t1000\t1100\n")
        dump = "chr1:1001-1100-sequenceGraph.10.0.0.raw_readthreading_graph.dot"
        args = ["-t", "1", "-r", self.path("ref.fa"), "-i", self.path("sample.bam"), "--interval"]
        words = ["--algo", "HapCigarDump", "--assemble", "mk", "--graph_dumps", os.path.join(folder, "out.txt")]
        rc, err = run(TESTALGOS_OR_BUILT, args + [region] + words, cwd=folder)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(folder, dump)) as f:
            self.assertTrue(f.read().startswith("digraph"))
        # The region file is named as the dump its region makes.
        for n in os.listdir(folder):
            os.remove(os.path.join(folder, n))
        e2e_util.write_file(os.path.join(folder, dump), "chr1\t1000\t1100\n")
        before = e2e_util.snapshot(folder)
        rc, err = run(TESTALGOS_OR_BUILT, args + [dump] + words, cwd=folder)
        self.assertEqual(rc, 1, err)
        self.assertIn("Error: Output %s is the input %s: refusing to overwrite it" % (dump, dump), err)
        after = e2e_util.snapshot(folder)
        # The test algo writes its own output in place; every other file stays.
        after.pop("out.txt", None)
        self.assertEqual(after, before, err)


if __name__ == "__main__":
    unittest.main()

"""Every file a run writes, main or side, is staged and committed only when
the whole run succeeds, for every algo the driver registers (listed or
hidden) on the inputs the legal-forms sweep gives it (algo_runs: its small
reads, a tenth of the templates where it takes a third but for the algos
DEEP_READS_ALGOS names, the side files, the no-reads algos' cases), with every
row of its option table that names a file to write (kind output, and kind
path where the run writes through it) given a name in the run's folder. A
row that only another mode of its algo writes gets a form of its own
(ROW_FORMS), as does each key row of kind output (of a text row's items or
a read filter's parameters); OWN_INPUTS gives the inputs of an algo the
sweep does not run, EXTRA_FORMS further forms of an algo's writers,
NOT_REACHED the reason of a row no form names, NOT_RUN that of an algo no
form runs. Forms of one driver's words run together, their algos one after
another in one run. What each form writes is found by running it once; then
every file it writes gets an earlier file, the run is made to fail late (a
last algo writing to /dev/full fails after every other algo has written),
and every earlier file must come back byte-identical with nothing new beside
it; a commit made to fail at its last rename (QUORVANE_TEST_FAIL_LAST_RENAME)
must leave them so too, and so must one that a stop signal meets there
(QUORVANE_TEST_SIGNAL_IN_COMMIT), with the stop's status. A further walk
names every output through a symbolic link with a stale index beside the
link: the link stays, its file gets the new data, and no stale index is left
where a reader of the link's name looks. Another names every main output
through a link to standard output, appended to a file by the shell: what the
file held stays at its start. A check over the tables holds every text row
whose help speaks of writing a file to be an output row, or to say why not
(TEXT_NOT_WRITTEN). The runs of a walk go in parallel, as many at once as
the test has CPUs (at most four)."""
import collections
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

import e2e_util as u

sys.path.insert(0, u.HERE)
import algo_runs  # noqa: E402
import test_option_ranges as option_ranges  # noqa: E402
import test_read_options_unused as options_unused  # noqa: E402

if options_unused.HAVE_FIXTURE_MAKERS:
    import tncnv_fixture

REF = algo_runs.REF
INDEXES = (".bai", ".crai", ".tbi", ".csi", ".idx")
FAIL_LAST = {"QUORVANE_TEST_FAIL_LAST_RENAME": "1"}
WORKERS = max(1, min(4, len(os.sched_getaffinity(0))))
# Words of the help of a row that names a file to write.
WRITES_A_FILE = re.compile(r"\b(writ(e|es|ten|ing)|sav(e|es|ed|ing)|dump(s|ed|ing)?|(output|report|log|debug|"
                           r"stats?) file|file (to write|written|prefix)|prefix of (the )?(output|files?))\b", re.I)

# A run's form: its name, the algo, the driver's words before --algo (TMP
# stands for a temporary folder of the run's, READS for the small reads
# (DEEP_READS for the deeper ones DEEP_READS_ALGOS read),
# "{out}" in a word for the run's folder), the algo's words given the run's
# folder ((words, whether they end with the main output)), and the run's
# environment.
Form = collections.namedtuple("Form", "name algo driver words env")
# What a form's clean run gave: the names it wrote, the main output's name
# the run was given where the words name none, its status and standard
# error.
Clean = collections.namedtuple("Clean", "files out rc err")

# Rows that only another mode of their algo writes, and the key rows that
# name a file to write (of a text row's key=value items, or a read filter's
# parameters: (algo or filter, option, key)): the form that makes the row
# write, given the test class: (driver words, words given the folder,
# environment). The words end with the main output.
ROW_FORMS = {
    ("LocusCollector", "--read_span_hist"): lambda c: (
        ["-r", REF, "-i", "READS"], lambda o: ["--algo", "LocusCollector", "--rna", "--read_span_hist", o("span.txt"),
                                               o("score.txt.gz")], {}),
    # Consensus mode trains its models on sites this deep; the reads carry
    # four UMIs.
    ("LocusCollector", "--umi_repeat_model"): lambda c: (
        ["-r", REF, "-i", c.umi_reads], lambda o: ["--algo", "LocusCollector", "--consensus", "--umi_tag", "RX",
                                                   "--umi_repeat_model", o("repeats.txt"), o("score.txt.gz")],
        {"model_locus_min_depth": "5"}),
    ("ContaminationModel", "--normal_pileup"): lambda c: (
        ["-r", REF, "-i", c.deep_tumor, "-i", c.deep_normal], lambda o: [
            "--algo", "ContaminationModel", "--vcf", c.runs.side(REF).get("population"), "--tumor_sample", "T",
            "--normal_sample", "N", "--tumor_pileup", o("tumor.pileup"), "--normal_pileup", o("normal.pileup"),
            o("cont.tsv")], {}),
    # Mode 5 reorganises the alternate alignments modes 0 and 1 write.
    ("HybridStage2", "--reorg_bam"): lambda c: (
        ["-r", REF, "-i", c.alt_bam], lambda o: ["--algo", "HybridStage2", "--mode", "5", "--reorg_bam",
                                                 o("reorg.bam")], {}),
    ("Kestrane", "--apply"): lambda c: (
        ["-r", REF, "-i", "READS"], lambda o: ["--algo", "Kestrane", "--model", c.cases.dna_model, "--apply",
                                               o("scored.vcf.gz"), o("calls.vcf.gz")], {}),
    # Stage 1 reads stage 0's signature and writes the candidates.
    ("LongReadSV", "--candidate"): lambda c: (
        ["-r", REF], lambda o: ["--algo", "LongReadSV", "--stage", "1", "--signature", c.signature, "--candidate",
                                o("cand.txt"), o("sv.vcf")], {}),
    # Calling, with a model that keeps every candidate.
    ("LongReadSV", "--bam_output"): lambda c: (
        ["-r", REF, "-i", "READS"], lambda o: ["--algo", "LongReadSV", "--model", c.sv_model, "--bam_output",
                                               o("hap.bam"), o("sv.vcf.gz")], c.model_key),
    ("TrimPrimerReadTransform", "--read_filter", "metrics"): lambda c: (
        ["-r", REF, "--read_filter", "TrimPrimerReadTransform,amplicon_table=%s,metrics={out}/amplicons.txt"
         % c.amplicons, "-i", "READS"], lambda o: ["--algo", "ReadWriter", o("trimmed.bam")], {}),
}

# Inputs of the algos the legal-forms sweep does not run (hidden, of inputs
# of their own): as ROW_FORMS gives them.
OWN_INPUTS = {
    # Modelling without reads over targets and the tumor's het sites, with
    # few samples of the chains.
    "TNcnv": lambda c: (
        ["-r", c.tncnv["ref"], "--interval", c.tncnv["bed"]], lambda o: [
            "--algo", "TNcnv", "--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", c.tncnv["tn"],
            "--cnv", c.tncnv["cnv"], "--tumor_het", c.tncnv["het"], "--num_copyratio_samples", "10",
            "--num_allelefraction_samples", "10", "--num_copyratio_burnin", "2", "--num_allelefraction_burnin", "2",
            o("tncnv")], {}),
}

# Algos no form runs, and why (one that writes nothing).
NOT_RUN = {}

# Further forms of an algo's writers, and what each adds to its form with
# every row named.
EXTRA_FORMS = {
    "DIze prefix": ("its outputs named from the prefix alone", ["-r", REF, "-i", "READS"],
                    lambda o: ["--algo", "DIze", "--tumor_sample", algo_runs.SAMPLE, o("dz")]),
    "DIze temporary folder": ("its part files in the run's temporary folder",
                              ["-r", REF, "-i", "READS", "--temp_dir", "TMP"],
                              lambda o: ["--algo", "DIze", "--tumor_sample", algo_runs.SAMPLE, o("dz")]),
    "ReadWriter CRAM": ("the CRAM writer and its index", ["-r", REF, "-i", "READS"],
                        lambda o: ["--algo", "ReadWriter", o("reads.cram")]),
}

# The tumor/normal callers again on a tumor and a normal of their own: two
# inputs and two samples reach their writers by another road than the
# sweep's tumor alone. Each with every row that names a file to write.
TUMOR_NORMAL = ("TNsnv", "Trevasin2", "Pardune2")

# Options that make an algo's runs cheap and leave the files it writes as
# they are: a smaller histogram, fewer part files.
CHEAP = {
    "WgsMetricsAlgo": ["--coverage_cap", "20"],
    "HybridStage3": ["--unpaired_bin_num", "2"],
}

# Algos whose runs need the depth of the sweeps' third of the templates,
# and why.
DEEP_READS_ALGOS = {
    "ContaminationAssessment": "its population sites need --min_basecount bases",
    "ContaminationModel": "its population sites need the depth its filters ask",
}

# Rows that name a file to write that no form names, with the reason.
NOT_REACHED = {
    ("DIze", "--bam_tmp_output"): "accepted and ignored: its warning says no file is written",
}

# Text rows whose help speaks of writing a file, and why each is no output.
TEXT_NOT_WRITTEN = {}


def writing_rows():
    """{algo: [(option, kind)]} of the rows that name a file to write: kind
    output, and kind path (a file or prefix the algo lists itself, written
    or read by mode)."""
    rows = {}
    for algo, opt, kind, _, _, _ in u.option_rows():
        if kind in ("output", "path"):
            rows.setdefault(algo, []).append((opt, kind))
    return rows


def writing_key_rows():
    """[(algo or filter, option, key, kind)] of the key rows that name a
    file to write: of the text rows of key=value items and of the read
    filters' parameters."""
    keys = [r[:4] for r in option_ranges.option_keys()] + [r[:4] for r in option_ranges.read_filter_params()]
    return sorted(r for r in keys if r[3] in ("output", "path"))


def key_value(value, owner, key):
    """The value key takes in a --option value of key=value items (for a
    read filter, after its name), or None."""
    items = value.split(",")
    if items and items[0] == owner:
        items = items[1:]
    values = [i.split("=", 1)[1] for i in items if i.startswith(key + "=")]
    return values[0] if values else None


def text_rows_writing_files(rows, helps):
    """The (algo, option) of rows (algo, option, kind) of kind text whose
    help (helps[algo][option]) speaks of writing a file."""
    return sorted((a, o) for a, o, kind in rows if kind == "text" and WRITES_A_FILE.search(helps[a].get(o, "")))


def registered_algos():
    """Every algo the driver registers: those it answers _algo_reads for."""
    return sorted(options_unused.algo_reads())


def in_parallel(fn, items):
    """[fn(item)] for items, WORKERS at a time."""
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(fn, items))


def listing(d):
    """{name: bytes} of the files in d, links followed."""
    out = {}
    for n in sorted(os.listdir(d)):
        p = os.path.join(d, n)
        if os.path.isfile(p):
            with open(p, "rb") as f:
                out[n] = f.read()
    return out


def is_written(name, written):
    """Whether a row's file name is among the names written: the file, or
    files it is the prefix of."""
    return any(w == name or w.startswith(name + ".") for w in written)


@u.need(u.SAMTOOLS and u.BCFTOOLS and u.TABIX and u.BGZIP, "samtools, bcftools, tabix and bgzip")
@u.need(options_unused.HAVE_FIXTURE_MAKERS, "numpy and xgboost")
@u.need(shutil.which("openssl"), "openssl")
class EveryOutputKeptTest(u.ScratchTestCase):
    scratch_prefix = "e2e_every_output_kept_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        options_unused.ReadOptionsUnused.setUpClass()
        cls.cases = options_unused.ReadOptionsUnused
        fx = os.path.join(cls.tmp, "in")
        os.makedirs(fx)
        # A tenth of the sample's templates: what a run writes does not hang
        # on how many reads it reads, and each walk runs every form.
        cls.reads = algo_runs.small_reads(fx, "0.1")
        deep = os.path.join(fx, "deep")
        os.makedirs(deep)
        cls.deep_reads = algo_runs.small_reads(deep)
        cls.runs = algo_runs.Runs(os.path.join(cls.tmp, "runs"),
                                  {c[0]: c[1] for c in cls.cases("run").cases()})
        cls.make_inputs(fx)
        cls.rows = writing_rows()
        cls.valued = {(a, o) for a, o, *_ in u.option_rows()}
        cls.forms = cls.all_forms()
        # What each form writes, from one clean run in a folder of its own.
        cls.written = dict(in_parallel(cls.clean, cls.forms))

    @classmethod
    def tearDownClass(cls):
        options_unused.ReadOptionsUnused.tearDownClass()
        super().tearDownClass()

    @classmethod
    def make_inputs(cls, fx):
        """The inputs of the forms beyond the sweep's: the reads as a tumor
        and a normal, with UMIs, the alternate alignments of HybridStage2,
        LongReadSV's signature and a model of it, an amplicon table,
        TNcnv's segments."""
        for depth, reads in (("", cls.reads), ("deep_", cls.deep_reads)):
            with open(reads[:-len(".bam")] + ".sam") as f:
                text = f.read()
            for name in ("T", "N"):
                named = text.replace("ID:rg1\tSM:SAMPLE", "ID:rg%s\tSM:%s" % (name, name)).replace(
                    "RG:Z:rg1", "RG:Z:rg" + name)
                setattr(cls, depth + ("tumor" if name == "T" else "normal"), u.sort_and_index(
                    u.write_file(os.path.join(fx, depth + name + ".sam"), named),
                    os.path.join(fx, depth + name + ".bam"), quiet=True))
        with open(cls.reads[:-len(".bam")] + ".sam") as f:
            sam = f.read()
        lines = sam.splitlines()
        umi = [l if l.startswith("@") else l + "\tRX:Z:" + "ACGT"[i % 4] * 6 for i, l in enumerate(lines)]
        cls.umi_reads = u.sort_and_index(u.write_file(os.path.join(fx, "umi.sam"), "\n".join(umi) + "\n"),
                                         os.path.join(fx, "umi.bam"), quiet=True)
        hyb = os.path.join(fx, "hybrid")
        os.makedirs(hyb)
        words, _ = cls.runs.words("HybridStage2", hyb, REF, [cls.reads])
        cls.run_ok(["-r", REF, "-i", cls.reads] + words)
        cls.alt_bam = os.path.join(hyb, "alt.bam")
        cls.signature = os.path.join(fx, "sig.txt")
        cls.run_ok(["-r", REF, "-i", cls.reads, "--algo", "LongReadSV", "--stage", "0", "--signature",
                    cls.signature, os.path.join(fx, "sv0.vcf")])
        key = os.path.join(fx, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, stderr=subprocess.DEVNULL)
        cls.model_key = {"QUORVANE_MODEL_KEY": key}
        cls.sv_model = os.path.join(fx, "sv.model")
        param = u.write_file(os.path.join(fx, "sv.json"), '{"model_id": "m", "train_data": "", "valid_data": "", '
                                                           '"hyper_param": {}, "other_options": {}}')
        cls.run_ok(["-r", REF, "--algo", "LongReadSV", "--train_param", param, cls.sv_model], cls.model_key)
        # One amplicon of the reads, its primers inside it.
        cls.amplicons = u.write_file(os.path.join(fx, "amplicons.bed"), "chr1\t3300\t3400\tamp\t.\t+\t3320\t3380\n")
        # A third of the targets and a quarter of the het sites.
        tn = os.path.join(fx, "tncnv")
        os.makedirs(tn)
        cls.tncnv = tncnv_fixture.three_segment_inputs(tn)
        for key, keep in (("bed", lambda ls: ls[::3]), ("het", lambda ls: ls[:1] + ls[1::4])):
            with open(cls.tncnv[key]) as f:
                kept = keep(f.readlines())
            cls.tncnv[key] = u.write_file(cls.tncnv[key] + ".some", "".join(kept))

    @classmethod
    def run_ok(cls, args, env=None):
        rc, err = u.run(u.DRIVER, args, env=env)
        assert rc == 0, err

    @classmethod
    def all_forms(cls):
        """Every algo's form on the sweep's inputs (or OWN_INPUTS) with
        every row that names a file to write named in the folder, but those
        ROW_FORMS and NOT_REACHED hold; the forms of ROW_FORMS and
        EXTRA_FORMS."""
        forms = []
        for algo in registered_algos():
            if algo in NOT_RUN:
                continue
            own = OWN_INPUTS.get(algo)
            if own:
                driver, words, env = own(cls)
                forms.append(Form(algo, algo, driver, lambda o, words=words: (words(o), True), env))
                continue
            skip = {key[1] for key in list(ROW_FORMS) + list(NOT_REACHED) if key[0] == algo and len(key) == 2}
            rows = [opt for opt, _ in cls.rows.get(algo, []) if opt not in skip]
            forms.append(Form(algo, algo, ["-r", REF, "-i", "DEEP_READS" if algo in DEEP_READS_ALGOS else "READS"],
                              lambda o, algo=algo, rows=rows: cls.with_rows(algo, o, rows), {}))
        for key, make in sorted(ROW_FORMS.items()):
            driver, words, env = make(cls)
            forms.append(Form(" ".join(key), words(str)[1], driver, lambda o, words=words: (words(o), True), env))
        for name, (_, driver, words) in sorted(EXTRA_FORMS.items()):
            forms.append(Form(name, name.split()[0], driver, lambda o, words=words: (words(o), True), {}))
        for algo in TUMOR_NORMAL:
            rows = [opt for opt, _ in cls.rows.get(algo, [])]
            forms.append(Form(algo + " tumor and normal", algo, ["-r", REF, "-i", "TUMOR", "-i", "NORMAL"],
                              lambda o, algo=algo, rows=rows: cls.tumor_normal(algo, o, rows), {}))
        return forms

    @classmethod
    def tumor_normal(cls, algo, o, rows):
        """The sweep's words of the algo with every row given a file, for
        the tumor T and the normal N."""
        words, own = cls.with_rows(algo, o, rows)
        kept, i = [], 0
        while i < len(words):
            if words[i] in ("--tumor_sample", "--normal_sample"):
                i += 2
                continue
            kept.append(words[i])
            i += 1
        return kept[:2] + ["--tumor_sample", "T", "--normal_sample", "N"] + kept[2:], own

    @classmethod
    def with_rows(cls, algo, o, rows):
        """The sweep's words of the algo in folder o (o(name): a path
        there), with each of rows not among them given a file there."""
        words, own = cls.runs.words(algo, o(""), REF, [cls.reads])
        extra = list(CHEAP.get(algo, []))
        for opt in rows:
            if opt not in words:
                extra += [opt, o("row_" + opt.strip("-"))]
        return words[:2] + extra + words[2:], own

    @classmethod
    def folder(cls, name, kind):
        d = os.path.join(cls.tmp, kind, name.replace(" ", "_"))
        os.makedirs(os.path.join(d, "tmp"))
        return d

    @classmethod
    def driver_words(cls, form, d, tmp=None):
        """The form's driver words for a run of outputs in folder d, its
        temporary folder in tmp (by default d's "tmp")."""
        subst = {"TMP": tmp or os.path.join(d, "tmp"), "READS": cls.reads, "DEEP_READS": cls.deep_reads,
                 "TUMOR": cls.tumor, "NORMAL": cls.normal}
        return [subst.get(w, w).replace("{out}", d) for w in form.driver]

    @classmethod
    def clean(cls, form):
        """(form name, its Clean)."""
        # The temporary folder of the run, away from its outputs.
        tag = "clean_" + form.name.replace(" ", "_")
        driver = cls.driver_words(form, os.path.join(cls.runs.folder, tag),
                                  os.path.join(cls.folder(form.name, "clean_tmp"), "tmp"))
        folder, out, rc, err = cls.runs.attempt(tag, driver, form.algo, env=form.env or None,
                                                words_of=lambda folder, *_: form.words(
                                                    lambda n: os.path.join(folder, n)))
        return form.name, Clean(sorted(os.listdir(folder)), out, rc, err)

    def argv(self, form, d):
        """The form's words for a run in folder d, -t 2."""
        return ["-t", "2"] + self.driver_words(form, d) + self.algo_words(form, d)

    def algo_words(self, form, d):
        """The form's algo words, outputs in folder d."""
        words, _ = form.words(lambda n: os.path.join(d, n))
        out = self.written[form.name].out
        return words + ([os.path.join(d, out)] if out else [])

    def main_output(self, form, d):
        """The path of the form's main output in d, or None for an algo
        that takes none (its words end with an option's value)."""
        words = self.argv(form, d)
        return None if (form.algo, words[-2]) in self.valued else words[-1]

    def groups(self):
        """The forms in groups that run as one: forms of one driver's words
        and environment, their algos one after the other in one run, dealt
        by name into as many groups as runs go at once (the same groups
        each time)."""
        kinds = {}
        for form in self.forms:
            if self.written[form.name].rc != 0:
                continue  # named by the test of the forms
            # A form whose driver words name its folder runs alone.
            alone = form.name if any("{out}" in w for w in form.driver) else ""
            kinds.setdefault((tuple(form.driver), tuple(sorted(form.env.items())), alone), []).append(form)
        groups = []
        for forms in kinds.values():
            forms = sorted(forms, key=lambda f: f.name)
            n = min(WORKERS, len(forms))
            groups += [forms[i::n] for i in range(n)]
        # The large groups first, so that the small ones fill in beside them.
        return sorted(groups, key=lambda g: (-len(g), g[0].name))

    def runs_of(self, kind, prepare, extra=(), env=None):
        """Each form's run in a folder prepare(folder, form) filled, the
        forms of a group in one run after the words of each, the groups in
        parallel: [(form, folder, what prepare gave, returncode, stderr)]."""
        def one(group):
            folders = [self.folder(form.name, kind) for form in group]
            given = [prepare(d, form) for d, form in zip(folders, group)]
            words = ["-t", "2"] + self.driver_words(group[0], folders[0])
            for d, form in zip(folders, group):
                words += self.algo_words(form, d)
            rc, err = u.run(u.DRIVER, words + list(extra), env=dict(group[0].env, **(env or {})),
                            cwd=os.path.dirname(folders[0]), timeout=300)
            return [(form, d, g, rc, err) for form, d, g in zip(group, folders, given)]
        return [r for rs in in_parallel(one, self.groups()) for r in rs]

    def test_every_algo_runs_and_every_writing_row_is_named(self):
        algos = registered_algos()
        listed = u.help_algos()
        tables = {a for a, _ in self.valued}
        self.assertEqual(sorted(set(listed) - set(algos)), [])
        self.assertEqual(sorted(tables - set(algos)), [])
        self.assertGreater(len(algos) - len(set(listed)), 0, "the hidden algos are run too")
        for form in self.forms:
            clean = self.written[form.name]
            with self.subTest(form=form.name):
                self.assertEqual(clean.rc, 0, clean.err[-3000:])
                self.assertTrue(clean.files, "%s wrote nothing" % form.name)
        self.assertEqual(sorted({f.algo for f in self.forms} | set(NOT_RUN)), algos)
        self.assertEqual(sorted({f.algo for f in self.forms} & set(NOT_RUN)), [])
        # Every row that names a file to write is named in a form and its
        # file written, or says why not.
        named = {}
        for form in self.forms:
            words, _ = form.words(lambda n: os.path.join("FOLDER", n))
            rows = {o for o, _ in self.rows.get(form.algo, [])}
            for i, w in enumerate(words[:-1]):
                if w in rows:
                    named.setdefault((form.algo, w), []).append((form.name, os.path.basename(words[i + 1])))
        for algo, rows in sorted(self.rows.items()):
            for opt, kind in rows:
                with self.subTest(algo=algo, option=opt, kind=kind):
                    if (algo, opt) in NOT_REACHED:
                        self.assertNotIn((algo, opt), named, "a form names it: drop its row of NOT_REACHED")
                        continue
                    self.assertIn((algo, opt), named)
                    # A path row may be read by the form of another mode.
                    writes = [is_written(value, self.written[name].files) for name, value in named[(algo, opt)]]
                    self.assertTrue(all(writes) if kind == "output" else any(writes), named[(algo, opt)])
        # Every key row that names a file to write likewise, in the words
        # of a run (driver's or algo's).
        keys = writing_key_rows()
        for owner, opt, key, kind in keys:
            with self.subTest(owner=owner, option=opt, key=key, kind=kind):
                if (owner, opt, key) in NOT_REACHED:
                    continue
                found = []
                for form in self.forms:
                    words = form.driver + form.words(lambda n: os.path.join("{out}", n))[0]
                    for i, w in enumerate(words[:-1]):
                        value = key_value(words[i + 1], owner, key) if w == opt else None
                        if value:
                            found.append(is_written(os.path.basename(value), self.written[form.name].files))
                self.assertTrue(found, "no form names it: give it a form in ROW_FORMS")
                self.assertTrue(all(found) if kind == "output" else any(found))
        self.assertIn(("TrimPrimerReadTransform", "--read_filter", "metrics", "output"), keys)
        for key in list(NOT_REACHED) + list(ROW_FORMS):
            rows = [o for o, _ in self.rows.get(key[0], [])] if len(key) == 2 else [k[:3] for k in keys]
            self.assertIn(key[1] if len(key) == 2 else key, rows, "%s: no such row" % (key,))
        for algo in OWN_INPUTS:
            self.assertNotIn(algo, u.help_algos(), "%s is the sweep's: drop its row of OWN_INPUTS" % algo)
        print("forms: %d of %d algos, %d rows that name a file to write" % (
            len(self.forms), len(algos), sum(len(r) for r in self.rows.values())), file=sys.stderr)

    def test_a_text_row_that_speaks_of_writing_a_file_is_an_output(self):
        rows = [(a, o, k) for a, o, k, *_ in u.option_rows()]
        helps = {a: dict(u.algo_help_rows(a)) for a in sorted({a for a, _, _ in rows})}
        flagged = text_rows_writing_files(rows, helps)
        for algo, opt in flagged:
            with self.subTest(algo=algo, option=opt):
                self.assertIn((algo, opt), TEXT_NOT_WRITTEN, "its help speaks of writing a file (%s): make it kind "
                              "output, or say in TEXT_NOT_WRITTEN why it is none" % helps[algo][opt])
        for key in TEXT_NOT_WRITTEN:
            self.assertIn(key, flagged, "%s %s: no text row of a help that speaks of writing a file" % key)
        judged = [(a, o) for a, o, k in rows if k == "text" and helps[a].get(o)]
        self.assertGreater(len(judged), 40, judged)
        # The check names a planted row in each of the ways a help says so.
        for text in ("Write a report to FILE", "Report file of the run", "File prefix of the tables",
                     "Saves the model", "Dump the reads to it", "written beside the output"):
            with self.subTest(planted=text):
                self.assertEqual(text_rows_writing_files([("X", "--plant_report", "text")],
                                                         {"X": {"--plant_report": text}}), [("X", "--plant_report")])
        self.assertEqual(text_rows_writing_files([("X", "--plant", "text")], {"X": {"--plant": "Sample name"}}), [])

    def earlier_files(self, d, form):
        for n in self.written[form.name].files:
            u.write_file(os.path.join(d, n), "earlier " + n)
        return listing(d)

    def check_kept(self, results, words):
        for form, d, before, rc, err in results:
            with self.subTest(form=form.name):
                written = self.written[form.name].files
                self.assertTrue(written, form.name)
                self.assertNotEqual(rc, 0, err)
                for w in words:
                    self.assertIn(w, err)
                self.assertNotIn(".tmp", err)
                self.assertEqual(listing(d), before)
                self.assertEqual(sorted(os.listdir(d)), sorted(written + ["tmp"]))
                self.assertEqual(os.listdir(os.path.join(d, "tmp")), [])

    def test_a_late_failure_keeps_every_earlier_file(self):
        results = self.runs_of("late", self.earlier_files, extra=["--algo", "AlignmentStat", "/dev/full"])
        self.check_kept(results, ["/dev/full"])

    def test_a_commit_failing_at_its_last_rename_keeps_every_earlier_file(self):
        results = self.runs_of("fail_last", self.earlier_files, env=FAIL_LAST)
        self.check_kept(results, ["Failed to write to"])

    def test_a_stop_during_a_failing_commit_keeps_every_earlier_file(self):
        # The stop comes before the last rename, which fails too: the commit
        # is undone, and the status and message say so.
        env = dict(FAIL_LAST, QUORVANE_TEST_SIGNAL_IN_COMMIT=str(signal.SIGTERM))
        results = self.runs_of("stop_in_commit", self.earlier_files, env=env)
        self.check_kept(results, ["Stopped by signal %d" % signal.SIGTERM, "every earlier file is put back"])
        for form, _, _, rc, err in results:
            with self.subTest(form=form.name):
                self.assertEqual(rc, 128 + signal.SIGTERM, err)
                self.assertNotIn("removing partial outputs", err)

    def test_every_output_through_a_link_with_a_stale_index(self):
        def linked(d, form):
            real = os.path.join(d, "real")
            os.makedirs(real)
            data = [n for n in self.written[form.name].files if not n.endswith(INDEXES)]
            for n in data:
                u.write_file(os.path.join(real, n), "earlier " + n)
                os.symlink(os.path.join("real", n), os.path.join(d, n))
                for x in INDEXES:
                    u.write_file(os.path.join(d, n + x), "stale index")
            return data
        for form, d, data, rc, err in self.runs_of("linked", linked):
            with self.subTest(form=form.name):
                real = os.path.join(d, "real")
                self.assertEqual(rc, 0, err)
                for n in data:
                    self.assertTrue(os.path.islink(os.path.join(d, n)), n)
                    with open(os.path.join(real, n), "rb") as f:
                        self.assertNotEqual(f.read(), b"earlier " + n.encode(), n)
                # nothing but the links beside the given names
                self.assertEqual(sorted(os.listdir(d)), sorted(data + ["real", "tmp"]))
                indexed = [n for n in self.written[form.name].files if n.endswith(INDEXES)]
                self.assertEqual(sorted(n for n in os.listdir(real) if n.endswith(INDEXES)), indexed)
                for n in indexed:
                    with open(os.path.join(real, n), "rb") as f:
                        self.assertNotEqual(f.read(), b"stale index", n)
                for n in data:
                    if n.endswith(".vcf.gz") and n + ".tbi" in indexed:
                        # tabix reads the new index beside the file
                        p = u.run_tool(u.TABIX, "-l", os.path.join(real, n))
                        self.assertEqual(p.returncode, 0, p.stderr)
                    if n.endswith(".bam") and n + ".bai" in indexed:
                        p = u.run_tool(u.SAMTOOLS, "idxstats", os.path.join(real, n))
                        self.assertEqual(p.returncode, 0, p.stderr)

    def test_every_main_output_through_a_link_to_a_stream(self):
        # Named through a link to standard output, which the shell opened to
        # append to a file: what the file held stays at its start, whatever
        # the run does with the stream (writes it, or refuses it saying so).
        earlier = b"earlier lines\n"

        def one(form):
            d = self.folder(form.name, "stream_link")
            output = self.main_output(form, d)
            if output is None or self.written[form.name].rc != 0:
                return form, None, None, None, None
            os.symlink("/dev/stdout", output)
            log = os.path.join(d, "log")
            with open(log, "wb") as f:
                f.write(earlier)
            with open(log, "ab") as out:
                p = subprocess.run([u.DRIVER] + self.argv(form, d), cwd=d, stdout=out, stderr=subprocess.PIPE,
                                   env=u.clean_env(form.env), timeout=u.scaled(300))
            with open(log, "rb") as f:
                return form, output, p.returncode, p.stderr.decode(errors="replace"), f.read()
        judged = 0
        for form, output, rc, err, data in in_parallel(one, self.forms):
            if output is None:
                continue
            judged += 1
            with self.subTest(form=form.name):
                self.assertTrue(data.startswith(earlier), (form.name, data[:200]))
                if rc != 0:
                    self.assertEqual(data, earlier, err[-2000:])
                    self.assertIn(output, err)
                    self.assertNotIn("Program fault", err)
        self.assertGreater(judged, 50)


if __name__ == "__main__":
    unittest.main()

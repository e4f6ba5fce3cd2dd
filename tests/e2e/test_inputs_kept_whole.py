"""Files a run reads stay whole, and damaged ones are refused, end to end on
the families' own fixtures (DNA model, somatic, copy number, model training,
long-read SV, UMI):

- names inside inputs are inputs: an output named like the model a run
  applies, or like a booster a parameter file lists, is refused; a file named
  like a scratch file a run makes for itself is left alone;
- damaged side files (a flipped byte, a line cut short, a record of the
  wrong kind, a booster cut short, a negative count, a contig or key that is
  not there, an input with no usable data) are refused.

Every refused row asserts a non-zero exit status without a signal, a message
naming the file or option, every input byte-identical and nothing left
behind in the run's folder."""
import gzip
import hashlib
import os
import shutil
import unittest

import e2e_util
from e2e_util import (BCFTOOLS, BGZIP, DRIVER, SAMTOOLS, TABIX, TESTDATA_OR_REPO, ScratchTestCase, indexed_vcf, need,
                      run, samtools_count)

os.environ.setdefault("OMP_NUM_THREADS", "1")

try:
    import numpy  # noqa: F401
    import pysam  # noqa: F401
    import xgboost  # noqa: F401
    import h5py
    import cnv_fixture
    import dna_model_fixture as dnafx
    import tn_model_fixture as tnfx
    HAVE_LIBS = True
except ImportError:
    HAVE_LIBS = False

REF = os.path.join(TESTDATA_OR_REPO, "ref.fa")
BAM = os.path.join(TESTDATA_OR_REPO, "sample.bam")
LONGREAD_MAKER = os.path.join(TESTDATA_OR_REPO, "make_longread_sv.py")
CRASH_SIGNS = ("terminate called", "Stack trace", "[bt]", "Segmentation fault", "Aborted")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def files_below(folder):
    return sorted(os.path.join(d, f) for d, _, names in os.walk(folder) for f in names)


def cut_mid_line(src, dst):
    """dst: src cut in the middle of the line that holds its middle byte."""
    with open(src, "rb") as f:
        data = f.read()
    middle = len(data) // 2
    start = data.rfind(b"\n", 0, middle) + 1
    end = data.index(b"\n", middle)
    return e2e_util.cut_file(src, dst, start + (end - start) // 2)


class KeptWholeCase(ScratchTestCase):
    """The checks every row shares."""

    def refused(self, args, message, inputs, cwd=None):
        """Runs the driver with args and asserts the refusal: a clean
        non-zero exit, message in standard error, inputs unchanged and no
        file added to the scratch folder."""
        before = {p: digest(p) for p in inputs}
        listing = files_below(self.tmp)
        rc, err = run(DRIVER, [str(a) for a in args], cwd=cwd or self.tmp)
        self.assertGreater(rc, 0, err)  # negative: ended by a signal
        self.assertIn(message, err)
        for sign in CRASH_SIGNS:
            self.assertNotIn(sign, err)
        self.assertEqual({p: digest(p) for p in inputs}, before)
        self.assertEqual(files_below(self.tmp), listing)
        return err

    def users_files_kept(self, rows):
        """Runs each row (what, arguments, output, user's files, other
        outputs[, check of the output]) in the scratch folder, where the
        user's files (named like scratch files the run makes, or once made,
        for itself) are a note or a (name, source) copy: the run succeeds,
        every user's file stays byte-identical and only the outputs are
        added."""
        for row in rows:
            what, args, out, names, also = row[:5]
            with self.subTest(what):
                users = []
                for n in names:
                    path = os.path.join(self.tmp, n[0] if isinstance(n, tuple) else n)
                    if isinstance(n, tuple):
                        shutil.copy(n[1], path)
                    else:
                        e2e_util.write_file(path, "a user's notes\n")
                    users.append(path)
                kept = {p: digest(p) for p in users}
                before = files_below(self.tmp)
                rc, err = run(DRIVER, args + [out], cwd=self.tmp)
                self.assertEqual(rc, 0, err)
                self.assertEqual({p: digest(p) for p in users}, kept)
                outs = [os.path.join(self.tmp, o) for o in [out] + also]
                self.assertEqual(files_below(self.tmp), sorted(before + outs))
                if len(row) > 5:
                    row[5](outs[0])
                for path in users + outs:
                    os.remove(path)


@need(HAVE_LIBS and BGZIP and TABIX, "numpy, pysam, xgboost, h5py, bgzip and tabix")
class DnaModelInputs(KeptWholeCase):
    scratch_prefix = "kept_whole_dna_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fix = os.path.join(cls.tmp, "fixture")
        os.makedirs(fix)
        cls.vcf = indexed_vcf(os.path.join(fix, "calls.vcf"), dnafx.vcf_text(5, 2, False))
        cls.boosters = dnafx.train_models([cls.vcf], fix, 2)
        cls.param = dnafx.write_json(os.path.join(fix, "param.json"), dnafx.param_doc(cls.boosters))
        cls.model = os.path.join(fix, "dna.model")
        rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", cls.param, cls.model])
        assert rc == 0, err

    def param_with(self, name, snp):
        doc = dnafx.param_doc({"SNP": snp, "INDEL": self.boosters["INDEL"]})
        return dnafx.write_json(os.path.join(self.tmp, "fixture", name), doc)

    def test_names_inside_inputs_are_inputs(self):
        snp = self.boosters["SNP"]
        out = self.path("o.vcf.gz")
        rows = [
            ("packed model over the booster its parameter file lists",
             ["--algo", "DNAModelTrain", "--param", self.param, snp], snp),
            ("scored output over the model it applies",
             ["-r", REF, "-i", BAM, "--algo", "Kestrane", "--model", self.model, "--apply", self.model, out],
             self.model),
        ]
        for what, args, named in rows:
            with self.subTest(what):
                err = self.refused(args, "Output %s is the input" % named,
                                   [self.param, self.model, self.vcf, snp, self.boosters["INDEL"]])
                self.assertIn("refusing to overwrite it", err)

    def test_training_tables_never_take_a_users_file(self):
        # Shard and training tables were once named after the model alone
        # ("dna.model_0.SNP.train").
        fix = os.path.join(self.tmp, "fixture")
        labelled = indexed_vcf(os.path.join(fix, "labelled.vcf"),
                               dnafx.with_labels(dnafx.vcf_text(21, 2, False), 21, 2))
        hyper = dnafx.write_json(os.path.join(fix, "hyper.json"),
                                 {"num_trees": 20, "early_stopping_round": 5, "learning_rate": 0.3, "num_leaves": 8})
        stencil = dnafx.write_json(os.path.join(fix, "stencil.json"), dnafx.param_doc({}))
        stencil_model = os.path.join(fix, "stencil.model")
        if not os.path.exists(stencil_model):
            rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", stencil, stencil_model])
            self.assertEqual(rc, 0, err)
        tables = [t + x + w for t in (".SNP", ".INDEL") for x in (".train", ".valid", ".test") for w in ("", ".weight")]
        names = ["dna.model_0", "dna.model_1"] + ["dna.model_%d%s" % (n, t) for n in (0, 1) for t in tables]
        self.users_files_kept([
            ("DNAModelTrain shard and training tables",
             ["-t", "2", "-r", REF, "--algo", "DNAModelTrain", "-m", stencil_model, "-h", hyper, "-v", labelled],
             "dna.model", names, []),
        ])

    def test_damaged_boosters_are_refused(self):
        fix = os.path.join(self.tmp, "fixture")
        snp = self.boosters["SNP"]
        cut = e2e_util.cut_file(snp, os.path.join(fix, "cut.json"), os.path.getsize(snp) // 2)
        empty = e2e_util.cut_file(self.boosters["SNP"], os.path.join(fix, "empty.json"), 0)
        rows = [("booster cut short", cut), ("booster that is a VCF", self.vcf), ("empty booster", empty)]
        for what, booster in rows:
            with self.subTest(what):
                param = self.param_with("p_%s.json" % os.path.basename(booster), booster)
                self.refused(["--algo", "DNAModelTrain", "--param", param, self.path("m.model")],
                             "DNAModelTrain: The SNP_model file %s is not a booster model: " % booster,
                             [param, booster, self.boosters["INDEL"]])


def run_content(path):
    """What a run wrote at path, judged by the oracles: a VCF's records and its
    header without the run line, a BAM's records, an index only as present,
    any other file's bytes."""
    if path.endswith((".tbi", ".csi", ".bai")):
        return "index"
    with open(path, "rb") as f:
        bgzf = f.read(2) == b"\x1f\x8b"
    if bgzf:
        with gzip.open(path, "rb") as f:
            if f.read(4) == b"BAM\x01":
                return e2e_util.run_tool(e2e_util.SAMTOOLS, "view", path, check=True).stdout
        return (e2e_util.vcf_header_without_run_line(path), e2e_util.vcf_records(path))
    with open(path, "rb") as f:
        return f.read()


@need(BCFTOOLS and BGZIP and TABIX and e2e_util.SAMTOOLS, "bcftools, bgzip, tabix and samtools")
class SomaticInputs(KeptWholeCase):
    scratch_prefix = "kept_whole_somatic_"

    def test_scratch_table_never_takes_a_users_file(self):
        # A run's own scratch never takes a user's file of a name it once
        # had: OrientationBias's alt table without --f1r2_stats (beside the
        # output), HybridStage3's part files and bins (once in the working
        # folder, whatever the output's folder), DIze's shard parts and
        # sorter chunks, Pardune's small-variant, SV and evidence files,
        # HybridStage2's parts (once beside the output or the prefix). The
        # run, in a folder holding those files, writes what it writes in a
        # clean one, and only that.
        hap_bed = e2e_util.write_file(self.path("hap.bed"), "")
        sv = ["pd.vcf.gz_sv.vcf.gz", "pd.vcf.gz_sv.vcf.gz_map_tmp", "pd.vcf.gz_sv.vcf.gz.unsorted",
              "pd.vcf.gz_sv.vcf_tmp_0.gz", "pd.vcf.gz_sv.vcf_tmp_255.gz", "pd.vcf.gz_sv.vcf.gz_tmp_0_0"]
        evidence = []
        for kind in ("data", "mat"):
            stem = "pd.vcf.gz_sv.data.%s.vcf" % kind
            evidence += [stem + ".gz", stem + ".gz_0", stem + ".gz_tmp_0_0", stem + "_tmp_0.gz"]
        rows = [
            # (what, arguments before the output, output, the user's files, the files the run makes)
            ("OrientationBias alt table", ["-r", REF, "-i", BAM, "--algo", "OrientationBias", "--tumor_sample",
                                           "SAMPLE"], "priors.tsv", ["priors.tsv.alt_table"], ["priors.tsv"]),
            ("HybridStage3 parts", ["-t", "2", "-r", REF, "-i", BAM, "--interval", "chr1:1-3000", "--algo",
                                    "HybridStage3"], os.path.join("sub", "out.vcf.gz"),
             ["out.vcf.gz_0", "out.vcf.gz_1", "unpaired_0out.vcf.gz", "unpaired_out.vcf.gz_0",
              os.path.join("sub", "out.vcf.gz_0"), os.path.join("sub", "unpaired_0out.vcf.gz")],
             [os.path.join("sub", "out.vcf.gz")]),
            ("DIze parts and chunks", ["-t", "2", "-r", REF, "-i", BAM, "--algo", "DIze", "--tumor_sample", "SAMPLE"],
             "dz", ["dz.data.vcf.gz_0", "dz.mat.vcf.gz_0", "dz.data.vcf.gz_1", "dz.data.vcf.gz_tmp_0_0",
                    "dz.mat.vcf.gz_tmp_0_0", "dz.data.vcf_tmp_0.gz", "dz.mat.vcf_tmp_0.gz", "dz"],
             ["dz.data.vcf.gz", "dz.data.vcf.gz.tbi", "dz.mat.vcf.gz", "dz.mat.vcf.gz.tbi"]),
            ("Pardune small-variant, SV and evidence files",
             ["-t", "2", "-r", REF, "-i", BAM, "--algo", "Pardune", "--tumor_sample", "SAMPLE"], "pd.vcf.gz",
             ["pd.vcf.gz_pre.vcf.gz", "pd.vcf.gz_pre.vcf.gz.tbi", "pd.vcf.gz_0", "pd.vcf.gz_sv.data"] + sv +
             evidence, ["pd.vcf.gz", "pd.vcf.gz.tbi"]),
            ("HybridStage2 parts", ["-t", "2", "-r", REF, "-i", BAM, "--algo", "HybridStage2", "--hap_bed", hap_bed,
                                    "--all_bed", "ranges.bed", "--unmap_bam", "unmap.bam", "--alt_bam"], "alt.bam",
             ["alt.bam_0", "alt.bam_1", "alt.bam.sort.aa_0", "alt.bam.aa", "alt.bam.aa_0", "unmap.bam_0",
              "unmap.bam.part"],
             ["alt.bam", "alt.bam.bai", "unmap.bam", "unmap.bam.bai", "ranges.bed"]),
        ]
        for i, (what, args, out, names, made) in enumerate(rows):
            with self.subTest(what):
                runs = {}
                for kind in ("clean", "crowded"):
                    folder = os.path.join(self.tmp, "scratch_row%d" % i, kind)
                    os.makedirs(os.path.join(folder, "sub"))
                    users = [e2e_util.write_file(os.path.join(folder, n), "a user's notes\n")
                             for n in names if kind == "crowded"]
                    before = files_below(folder)
                    rc, err = run(DRIVER, args + [out], cwd=folder)
                    self.assertEqual(rc, 0, err)
                    for user in users:
                        with open(user) as f:
                            self.assertEqual(f.read(), "a user's notes\n", user)
                    written = sorted(os.path.join(folder, m) for m in made)
                    self.assertEqual(files_below(folder), sorted(before + written))
                    runs[kind] = [run_content(p) for p in written]
                self.assertEqual(runs["crowded"], runs["clean"])

    @need(SAMTOOLS, "samtools")
    def test_read_writers_never_take_a_users_file(self):
        # Shard parts, duplicate-name parts and their indexes were once named
        # after the output alone ("o.bam_0"): a user's file or an input of
        # such a name stays whole, and the output has every read.
        fix = os.path.join(self.tmp, "fixture")
        os.makedirs(fix, exist_ok=True)
        score = os.path.join(fix, "score.txt.gz")
        if not os.path.exists(score):
            rc, err = run(DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "--algo", "LocusCollector", "--fun",
                                   "score_info", score])
            self.assertEqual(rc, 0, err)
        reads = samtools_count(BAM)

        def all_reads(out):
            self.assertEqual(samtools_count(out), reads)

        t2 = ["-t", "2", "-r", REF]
        dedup = ["--algo", "Dedup", "--score_info", score]
        parts = ["o.bam_0", "o.bam_1", "o.bam_2", "o.bam_0.bai", "o.bam_1.bai"]
        lane = [("lane.bam_0", BAM), ("lane.bam_0.bai", BAM + ".bai"), "lane.bam_1"]
        rows = [
            ("ReadWriter parts", t2 + ["-i", BAM, "--algo", "ReadWriter"], "o.bam", parts, ["o.bam.bai"], all_reads),
            ("ReadWriter CRAM parts and their indexes", t2 + ["-i", BAM, "--algo", "ReadWriter"], "o.cram",
             ["o.cram_0", "o.cram_1", "o.cram_0.crai", "o.cram_0.bai", "o.cram_1.tbi", "o.cram_1.csi"],
             ["o.cram.bai", "o.cram.crai"]),
            ("Dedup parts", t2 + ["-i", BAM] + dedup, "o.bam", parts, ["o.bam.bai"], all_reads),
            ("Dedup duplicate name parts", t2 + ["-i", BAM] + dedup + ["--output_dup_read_name"], "names.txt",
             ["names.txt_0", "names.txt_1", "names.txt_2"], []),
            ("Realigner parts", t2 + ["-i", BAM, "--algo", "Realigner"], "o.bam", parts, ["o.bam.bai"], all_reads),
            ("RNASplitReadsAtJunction parts", t2 + ["-i", BAM, "--algo", "RNASplitReadsAtJunction"], "o.bam", parts,
             ["o.bam.bai"]),
            ("ReadWriter input named like a part", t2 + ["-i", "lane.bam_0", "--algo", "ReadWriter"], "lane.bam",
             lane, ["lane.bam.bai"], all_reads),
            ("Dedup input named like a part", t2 + ["-i", "lane.bam_0"] + dedup, "lane.bam", lane, ["lane.bam.bai"],
             all_reads),
            ("Realigner input named like a part", t2 + ["-i", "lane.bam_0", "--algo", "Realigner"], "lane.bam", lane,
             ["lane.bam.bai"], all_reads),
            ("RNASplitReadsAtJunction input named like a part",
             t2 + ["-i", "lane.bam_0", "--algo", "RNASplitReadsAtJunction"], "lane.bam", lane, ["lane.bam.bai"]),
        ]
        self.users_files_kept(rows)

    def test_no_usable_site_is_an_error(self):
        pop = indexed_vcf(self.path("population.vcf"),
                          "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                          '##INFO=<ID=AF,Number=A,Type=Float,Description="">\n'
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        self.refused(["-r", REF, "-i", BAM, "--algo", "ContaminationModel", "-v", pop, "--tumor_sample", "SAMPLE",
                      self.path("contamination.tsv")],
                     "ContaminationModel: no usable site for sample SAMPLE", [pop, BAM])

    def test_umi_tag_no_read_carries_is_an_error(self):
        self.refused(["-i", BAM, "--algo", "LocusCollector", "--consensus", "--umi_tag", "RX",
                      self.path("score.txt.gz")],
                     "LocusCollector: no read carries the UMI tag RX (--umi_tag)", [BAM])


@need(HAVE_LIBS, "numpy, pysam and h5py")
class CopyNumberInputs(KeptWholeCase):
    scratch_prefix = "kept_whole_cnv_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fix = os.path.join(cls.tmp, "fixture")
        os.makedirs(fix)
        cls.ref = os.path.join(fix, "ref.fa")
        cnv_fixture.reference(cls.ref, [(c, 1000) for c in ("chr1", "chr2", "chr3")])
        cls.cov = os.path.join(fix, "normals.tsv")
        cls.targets, cls.samples, cls.counts = cnv_fixture.normals_coverage(cls.cov, samples=12)
        cls.pon = os.path.join(fix, "pon.h5")
        rc, err = run(DRIVER, ["-r", cls.ref, "--algo", "CNV", "--coverage", cls.cov, "--create_pon", cls.pon])
        assert rc == 0, err

    def test_damaged_coverage_is_refused(self):
        fix = os.path.join(self.tmp, "fixture")
        cut = cut_mid_line(self.cov, os.path.join(fix, "cut.tsv"))
        negative = os.path.join(fix, "negative.tsv")
        counts = self.counts.copy()
        counts[3][2] = -4
        cnv_fixture.write_coverage(negative, self.targets, self.samples, counts)
        with open(cut) as f:
            cut_line = len(f.read().split("\n"))
        rows = [
            ("cut mid-line", cut, "Line %d of target weights file %s" % (cut_line, cut)),
            ("negative count", negative, "Invalid number -4 at line"),
        ]
        for what, cov, message in rows:
            with self.subTest(what):
                err = self.refused(["-r", self.ref, "--algo", "CNV", "--coverage", cov, "--create_pon",
                                    self.path("new.h5")], message, [cov, self.ref])
                self.assertIn(cov, err)

    def test_damaged_panel_is_refused(self):
        # A flipped byte in the size of a string in the panel's heap, or in
        # a string's reference to it, is refused (the library would copy
        # past its buffer or follow a bad index); one among the panel's
        # values is refused by the checks of shapes and ranges, or leaves a
        # panel that calls cleanly. None crashes the run.
        fix = os.path.join(self.tmp, "fixture")
        case = os.path.join(fix, "case.tsv")
        with open(self.cov) as f, open(case, "w") as out:
            for line in f:
                out.write("\t".join(line.rstrip("\n").split("\t")[:5]) + "\n")
        with open(self.pon, "rb") as f:
            data = f.read()
        heap = data.index(b"GCOL")
        with h5py.File(self.pon, "r") as f:
            names = f["/fnt_control_matrix/axis0"].id.get_offset()
        flipped = os.path.join(fix, "flipped.h5")
        # A sample name's reference: its length (4 bytes), the address of its
        # heap collection, the index of its object there.
        rows = [("size of a heap string", heap + 16 + 13, "Unable to open file %s: its string heap is damaged"),
                ("length of a string reference", names, "%s: Failed to load sample names"),
                ("heap address of a string reference", names + 5, "%s: Failed to load sample names"),
                ("object index of a string reference", names + 13, "%s: Failed to load sample names")]
        rows += [("value byte %d" % at, at, None) for at in range(len(data) // 2, len(data) // 2 + 4)]
        for what, at, message in rows:
            with open(flipped, "wb") as f:
                f.write(data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:])
            with self.subTest(what):
                args = ["-r", self.ref, "--algo", "CNV", "--coverage", case, "--pon", flipped, self.path("calls.seg")]
                if message:
                    self.refused(args, message % flipped, [flipped, case, self.ref])
                    continue
                rc, err = run(DRIVER, args, cwd=self.tmp)
                self.assertIn(rc, (0, 1), err)
                for sign in CRASH_SIGNS:
                    self.assertNotIn(sign, err)
                if rc:
                    self.assertIn(flipped, err)
                for extra in files_below(self.tmp):
                    if not extra.startswith(fix):
                        os.remove(extra)


@need(HAVE_LIBS and BCFTOOLS and TABIX, "numpy, bcftools and tabix")
class ModelTrainingInputs(KeptWholeCase):
    scratch_prefix = "kept_whole_train_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fix = os.path.join(cls.tmp, "fixture")
        os.makedirs(fix)
        cls.paths, _ = tnfx.make(fix, REF, per_contig=(("chr1", 400), ("chr2", 300)))
        doc = tnfx.write_json(os.path.join(fix, "stencil.json"), tnfx.stencil_doc())
        cls.stencil = os.path.join(fix, "stencil.model")
        rc, err = run(DRIVER, ["--algo", "TNModelTrain", "--param", doc, cls.stencil])
        assert rc == 0, err
        cls.hyper = tnfx.write_json(os.path.join(fix, "hyper.json"), tnfx.hyper_doc(trees="20", stop="5"))
        typo = tnfx.hyper_doc(trees="20", stop="5")
        typo["INDEL"]["num_tree"] = typo["INDEL"].pop("num_trees")
        cls.typo = tnfx.write_json(os.path.join(fix, "typo.json"), typo)
        section = tnfx.hyper_doc(trees="20", stop="5")
        section["snp"] = section.pop("SNP")
        cls.typo_section = tnfx.write_json(os.path.join(fix, "typo_section.json"), section)
        broken = tnfx.stencil_doc()
        broken["Models"]["SNP"]["Features"] = ["AD<0>[1] +"]
        cls.broken_stencil = tnfx.write_json(os.path.join(fix, "broken_stencil.json"), broken)
        cls.twice = os.path.join(fix, "twice.json")
        with open(cls.twice, "w") as f:
            f.write('{"SNP": {"num_trees": "20"}, "INDEL": {"num_trees": "20"}, "SNP": {"num_trees": "30"}}')

    def test_training_refuses_what_it_cannot_use(self):
        labels = self.paths["labels"]
        out = self.path("trained.model")
        base = ["--algo", "TNModelTrain", "-v", labels, "-m", self.stencil, "-h", self.hyper]
        rows = [
            ("no reference", base + [out], "TNModelTrain: Missing reference"),
            ("no reference, copy number", ["--algo", "CNVModelTrain", "-v", labels, "-m", self.stencil, out],
             "CNVModelTrain: Missing reference"),
            ("holdout naming no contig", ["-r", REF] + base + ["--holdout", "chrZ", out],
             "TNModelTrain: The holdout chromosome chrZ is not in the reference"),
            ("unknown hyper-parameter", ["-r", REF, "--algo", "TNModelTrain", "-v", labels, "-m", self.stencil,
                                         "-h", self.typo, out],
             "TNModelTrain: hyper param file %s: Unknown hyperparam num_tree." % self.typo),
            ("misspelt hyper-parameter section", ["-r", REF, "--algo", "TNModelTrain", "-v", labels, "-m",
                                                  self.stencil, "-h", self.typo_section, out],
             "TNModelTrain: hyper param file %s: Unknown hyperparam section snp (the sections are SNP, INDEL)."
             % self.typo_section),
            ("hyper-parameter section twice", ["-r", REF, "--algo", "TNModelTrain", "-v", labels, "-m",
                                               self.stencil, "-h", self.twice, out],
             'TNModelTrain: hyper param file %s (-h, --hyper_param) is not valid JSON duplicate key "SNP": an '
             'object holds each key once' % self.twice),
            # Checked when packed, before any VCF could be blamed for it.
            ("stencil feature that is no expression", ["--algo", "TNModelTrain", "--param", self.broken_stencil, out],
             "TNModelTrain: param file %s: feature of model SNP: Failed to parse expression AD<0>[1] +"
             % self.broken_stencil),
        ]
        for what, args, message in rows:
            with self.subTest(what):
                self.refused(args, message, [labels, self.stencil, self.hyper, self.typo, self.typo_section,
                                             self.twice, self.broken_stencil])


@need(HAVE_LIBS, "numpy and pysam")
class LongReadStageInputs(KeptWholeCase):
    scratch_prefix = "kept_whole_lrsv_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = e2e_util.shared_fixture("longread_sv", LONGREAD_MAKER)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        fix = os.path.join(cls.tmp, "fixture")
        os.makedirs(fix)
        cls.sig = os.path.join(fix, "hifi.sig")
        rc, err = run(DRIVER, ["-r", cls.ref, "-i", os.path.join(cls.fx, "hifi.bam"), "--algo", "LongReadSV",
                               "--stage", "0", "--signature", cls.sig, os.path.join(fix, "hifi.vcf")])
        assert rc == 0, err

    def test_damaged_signature_file_is_refused(self):
        fix = os.path.join(self.tmp, "fixture")
        cut = cut_mid_line(self.sig, os.path.join(fix, "cut.sig"))
        shutil.copyfile(self.sig + ".cov", cut + ".cov")
        short = os.path.join(fix, "short.sig")
        with open(self.sig) as f:
            lines = f.readlines()
        lines[1] = "\t".join(lines[1].split("\t")[:5]) + "\n"
        e2e_util.write_file(short, "".join(lines))
        shutil.copyfile(self.sig + ".cov", short + ".cov")
        with open(cut) as f:
            cut_line = len(f.read().split("\n"))
        rows = [
            ("cut mid-line", cut, "LongReadSV: signature file %s line %d is cut short" % (cut, cut_line)),
            ("line with too few columns", short, "LongReadSV: signature file %s line 2 is malformed" % short),
        ]
        for what, sig, message in rows:
            with self.subTest(what):
                self.refused(["-r", self.ref, "--algo", "LongReadSV", "--stage", "1", "--signature", sig,
                              "--candidate", self.path("c.cand"), self.path("c.vcf")], message,
                             [sig, sig + ".cov", self.ref])


if __name__ == "__main__":
    unittest.main()

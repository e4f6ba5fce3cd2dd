"""Every usage line an algo's help prints runs as printed. The lines of
`driver --help algo NAME` (from its usage heading to its option listing) run
in their shortest form, optional `[...]` groups and `[driver_options]` left
out, in a folder where their file names (reference.fasta, input.bam, ...)
are small fixtures, or the outputs of the lines before them. Every algo that
`driver --help algo` lists or a user guide runs has a folder here, so a new
algo cannot go untried; the folders run side by side, the algos of one folder
in table order, each algo's lines in help order. Errors that stop a run for
want of a model, a stage or a sample name the way forward, and the way they
name works."""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

sys.path.insert(0, e2e_util.HERE)
import test_readme_examples as readme  # noqa: E402  (its fixtures and runner)


def usage_lines(algo):
    """[argv] of the usage lines of algo's help, shortest form, but with the
    optional end of a file name (input.vcf[.gz]) kept: a plain VCF input
    needs the .idx index that only the driver writes, beside its outputs."""
    rc, out, err = e2e_util.run(DRIVER, ["--help", "algo", algo], with_stdout=True)
    assert rc == 0, err
    assert out == "", "%s help on standard output: %s" % (algo, out)
    assert "Usage for " + algo in err, err
    text = err.split("Usage for " + algo, 1)[1].split("Options for %s:" % algo, 1)[0]
    found = []
    for line in text.replace("\\\n", " ").splitlines():
        if "driver " in line:
            found.append(readme.shortest(re.sub(r"(?<=\S)\[(\.\w+)\]", r"\1", line[line.index("driver "):])))
    return found


def covered_algos():
    """The algos the help lists, and those the user guides run."""
    listed = e2e_util.help_algos()
    return listed + sorted({algo for algo, _ in readme.readme_examples()} - set(listed))


def alias(d, names):
    """Links the usage's file names to the files of folder d; a file not yet
    there is the output of an earlier line."""
    for usage_name, fixture in names.items():
        if os.path.lexists(os.path.join(d, usage_name)):
            continue
        if os.path.exists(os.path.join(d, fixture)):
            readme.link(d, os.path.join(d, fixture), usage_name)
        else:
            os.symlink(fixture, os.path.join(d, usage_name))


def with_aliases(setup, names=None):
    """setup, then the usage's file names linked to the files it made: the
    reference and reads by their usual names, when it made them."""
    def make(d):
        setup(d)
        usual = {k: v for k, v in (("reference.fasta", "ref.fa"), ("input.bam", "in.bam"))
                 if os.path.exists(os.path.join(d, v))}
        alias(d, dict(usual, **(names or {})))
    return make


def renamed(src, dst, pattern, new):
    """A text file's copy with the sample name that pattern finds renamed new."""
    with open(src) as f:
        text = re.sub(pattern, new, f.read(), flags=re.M)
    with open(dst, "w") as f:
        f.write(text)


_START_LOCK = threading.Lock()


def sample_start(d):
    """The bundled reference, and as in.bam the start of the sample
    (e2e_util.sample_start, made once beside the folders): the lines of the
    algos that pass over every read take milliseconds on it."""
    bam = os.path.join(os.path.dirname(d), "sample_start.bam")
    with _START_LOCK:
        if not os.path.exists(bam + ".bai"):
            e2e_util.sample_start(os.path.dirname(d))
    readme.link(d, os.path.join(TESTDATA, "ref.fa"))
    readme.link(d, bam, "in.bam")


def cnv_usage(d):
    import cnv_fixture
    fx = os.path.join(d, "fx")
    bams, _ = cnv_fixture.cohort(fx, samples=3)
    subprocess.run([SAMTOOLS, "faidx", os.path.join(fx, "ref.fa")], check=True)
    # Panel creation takes three samples from the one BAM its line names.
    subprocess.run([SAMTOOLS, "merge", "-f", "-O", "BAM", "-o", os.path.join(d, "BAM_file1")] + bams, check=True)
    subprocess.run([SAMTOOLS, "index", os.path.join(d, "BAM_file1")], check=True)
    readme.link(d, os.path.join(fx, "ref.fa"), "reference.fasta")
    readme.link(d, os.path.join(fx, "targets.bed"), "target.bed")
    readme.link(d, bams[0], "input.bam")
    # The calling line reads the panel the creation line writes.
    os.symlink("output_PoN.h5", os.path.join(d, "input_pon.h5"))


def tncnv_usage(d):
    """The paired fixture with its samples T and N named as the usage names them."""
    fx = os.path.join(d, "fx")
    os.makedirs(fx)
    readme.setup_tncnv(fx)
    for name, old, new in (("tumor", "T", "TUMOR"), ("normal", "N", "NORMAL")):
        header = os.path.join(fx, name + ".sam")
        with open(header, "w") as f:
            subprocess.run([SAMTOOLS, "view", "-H", os.path.join(fx, name + ".bam")], check=True, stdout=f)
        renamed(header, header, r"(?<=\tSM:)%s$" % old, new)
        with open(os.path.join(d, name + ".bam"), "wb") as f:
            subprocess.run([SAMTOOLS, "reheader", header, os.path.join(fx, name + ".bam")], check=True, stdout=f)
        subprocess.run([SAMTOOLS, "index", os.path.join(d, name + ".bam")], check=True)
    renamed(os.path.join(fx, "T.tn.tsv"), os.path.join(d, "tumor.seg.tn.tsv"), r"(?<=\t)T$", "TUMOR")
    renamed(os.path.join(fx, "T.seg"), os.path.join(d, "tumor.seg"), r"^T(?=\t)", "TUMOR")
    readme.link(d, os.path.join(fx, "ref.fa"), "reference.fasta")
    readme.link(d, os.path.join(fx, "targets.bed"))


def somatic_usage(d):
    readme.link(d, os.path.join(TESTDATA, "ref.fa"))
    readme.renamed_sample(d, "tumor.bam", "TUMOR", "rgt")
    readme.population_vcf(d, "population.vcf")


def rodoriro_usage(d):
    readme.link(d, os.path.join(TESTDATA, "ref.fa"))
    src = os.path.join(TESTDATA, "rodoriro", "calls.vcf")
    renamed(src, os.path.join(d, "input.vcf"), r"\tFORMAT\tT\tN$", "\tFORMAT\tTUMOR\tNORMAL")
    with open(os.path.join(d, "input.vcf")) as f:
        vcf = e2e_util.indexed_vcf(os.path.join(d, "input.vcf"), f.read())
    shutil.copy(src + ".stats", vcf + ".stats")


def mirrowen_usage(d):
    readme.sample_inputs(d)
    with open(os.path.join(d, "param.json"), "w") as f:
        json.dump({"algo_name": "Mirrowen", "model_ID": "M1"}, f)


def hifi_usage(d):
    readme.setup_repeat_model(d)
    with open(os.path.join(d, "param.json"), "w") as f:
        json.dump({"algo_name": "KestraneHP", "model_ID": "HP1"}, f)


def model_usage(setup, train, calls, param):
    """A model family's folder: the stencil's parameters, the training VCF and
    the VCF to score; the apply line reads the model the training line writes."""
    return with_aliases(setup, {"param.json": param, "train.vcf.gz": train, "input.vcf.gz": calls,
                                "model.file": "output_model", "model": "output_model"})


# folder -> (inputs, the algos whose usage lines run there, in order).
FOLDERS = {
    "CNV": (cnv_usage, ("CNV",)),
    "TNcnv": (tncnv_usage, ("TNcnv",)),
    "Dedup": (with_aliases(readme.sample_inputs), ("LocusCollector", "Dedup")),
    "Somatic": (with_aliases(somatic_usage),
                ("Pardune", "TNsnv", "Trevasin", "Trevasin2", "OrientationBias", "ContaminationModel")),
    "ContaminationAssessment": (with_aliases(readme.setup_contamination_assessment,
                                             {"population.vcf.gz": "pop.vcf.gz", "genotypes.vcf.gz": "gt.vcf.gz"}),
                                ("ContaminationAssessment",)),
    "ROdoriro": (with_aliases(rodoriro_usage), ("ROdoriro",)),
    "Mirrowen": (with_aliases(mirrowen_usage), ("Mirrowen",)),
    "HybridStage1": (with_aliases(sample_start), ("HybridStage1", "HybridStage3")),
    "HybridStage2": (with_aliases(readme.setup_hybrid_stage2), ("HybridStage2",)),
    "LongReadSV": (with_aliases(readme.setup_longread_sv, {"input.bam": "hifi.bam", "truth.bed": "conf.bed",
                                                           "param.json": "p.json"}), ("LongReadSV",)),
    "SVSolver": (with_aliases(readme.setup_svsolver, {"input.vcf.gz": "breakends.vcf.gz"}), ("SVSolver",)),
    "Hifi": (with_aliases(hifi_usage, {"input.bam": "hifi.bam"}), ("RepeatModel", "KestraneHP")),
    "Convelder": (with_aliases(readme.setup_convelder, {"input.g.vcf.gz": "a.g.vcf.gz"}), ("Convelder",)),
    "VQSR": (with_aliases(readme.vqsr_inputs, {"input.vcf.gz": "calls.vcf.gz", "resource.vcf.gz": "truth.vcf.gz"}),
             ("VarCal", "ApplyVarCal")),
    "TNModel": (model_usage(readme.setup_tn_model, "calls.vcf.gz", "calls.vcf.gz", "stencil.json"),
                ("TNModelTrain", "TNModelApply")),
    "CNVModel": (model_usage(readme.setup_cnv_model, "segs.vcf.gz", "segs.vcf.gz", "stencil.json"),
                 ("CNVModelTrain", "CNVModelApply")),
    "DNAModel": (model_usage(readme.setup_dna_model, "labelled.vcf.gz", "calls.vcf.gz", "dna.json"),
                 ("DNAModelTrain", "DNAModelApply")),
    "VariantPhaser": (with_aliases(readme.setup_phaser, {"input.vcf.gz": "in.vcf.gz"}), ("VariantPhaser",)),
    "VariantEvaluator": (with_aliases(readme.setup_evaluator, {"eval.vcf.gz": "calls.vcf.gz"}), ("VariantEvaluator",)),
    "GeneEditEvaluator": (with_aliases(readme.setup_gene_edit, {"input.bam": "reads.bam"}), ("GeneEditEvaluator",)),
    "CollectVCMetrics": (with_aliases(readme.setup_vc_metrics, {"input.vcf.gz": "calls.vcf.gz",
                                                                 "dbsnp.vcf.gz": "dbsnp.vcf.gz"}),
                         ("CollectVCMetrics",)),
    "HsMetricAlgo": (with_aliases(readme.setup_hs, {"targets": "t.bed", "baits": "b.interval_list"}),
                     ("HsMetricAlgo",)),
    "RNASplitReadsAtJunction": (with_aliases(readme.setup_rna, {"input.bam": "rna.bam"}),
                                ("RNASplitReadsAtJunction",)),
}
# Algos that read the bundled sample and nothing else: a folder each; those
# whose work grows with the reads take the start of it.
for _algo in ("AlignmentStat", "BaseDistributionByCycle", "CoverageMetrics", "GCBias", "Genotyper",
              "InsertSizeMetricAlgo", "Kestrane", "MeanQualityByCycle", "QualCal", "QualDistribution", "QualityYield",
              "ReadWriter", "Realigner", "SequenceArtifactMetricsAlgo", "Vuzizavazi", "WgsMetricsAlgo"):
    _start = _algo in ("Kestrane", "QualCal", "ReadWriter", "Realigner", "Vuzizavazi")
    FOLDERS[_algo] = (with_aliases(sample_start if _start else readme.sample_inputs), (_algo,))


# The folders of the slowest fixtures (aligned or trained), whose lines
# test_help_usage_models.py runs as a test of its own.
SLOW = ("TNcnv", "DNAModel", "TNModel", "CNVModel", "CNV", "VQSR")


@need(SAMTOOLS and BCFTOOLS and readme.TOOLS, "samtools, bcftools, tabix, minimap2 and pbsim")
@need(readme.HAVE_PY, "numpy and pysam")
class UsageLines(ScratchTestCase):
    """Runs the usage lines of table folders; the tests say which."""
    scratch_prefix = "help_usage_"

    def folder(self, name):
        d = os.path.join(self.tmp, name)
        if not os.path.isdir(d):
            os.makedirs(d)
            FOLDERS[name][0](d)
        return d

    def run_folder(self, name):
        """[(algo, usage line, None or the failure)] of the folder's algos."""
        d = self.folder(name)
        results = []
        for algo in FOLDERS[name][1]:
            lines = usage_lines(algo)
            if not lines:
                results.append((algo, [], "no usage line"))
            if algo == "Mirrowen":
                self.make_model_as_told(d)
            for argv in lines:
                fault = None
                if argv[argv.index("--algo") + 1] != algo:
                    fault = "names another algo"
                else:
                    started = time.time() - 1
                    rc, err = readme.run_in(d, argv[1:])
                    written = [n for n in os.listdir(d) if os.lstat(os.path.join(d, n)).st_mtime >= started]
                    if rc != 0:
                        fault = "status %d\n%s" % (rc, err[-3000:])
                    elif not written:
                        fault = "wrote nothing"
                results.append((algo, argv, fault))
                if fault:
                    break
        return results

    def check_folders(self, names):
        # The folders are independent: side by side, the slowest first.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = {name: pool.submit(self.run_folder, name) for name in names}
        for name, future in runs.items():
            with self.subTest(folder=name):
                for algo, argv, fault in future.result():
                    self.assertIsNone(fault, "%s: %s" % (algo, " ".join(argv)))

    def make_model_as_told(self, d):
        """Mirrowen without a model names the command that packs one: it runs
        as told and its model is the one the usage line reads."""
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "-i", "input.bam", "--algo", "Mirrowen", "out.vcf.gz"])
        self.assertEqual(rc, 1, err)
        m = re.search(r"Mirrowen: no model file is provided; .* with: (driver .*CNV_model_file)", err)
        self.assertIsNotNone(m, err)
        rc, err = readme.run_in(d, shlex.split(m.group(1))[1:])
        self.assertEqual(rc, 0, err)


class HelpUsage(UsageLines):
    def test_every_algo_has_a_folder(self):
        placed = [a for _, algos in FOLDERS.values() for a in algos]
        self.assertEqual(len(placed), len(set(placed)), placed)
        self.assertEqual(sorted(set(covered_algos()) - set(placed)), [], "algos whose usage lines run nowhere")
        self.assertEqual(sorted(set(SLOW) - set(FOLDERS)), [])

    def test_every_usage_line_runs_as_printed(self):
        self.check_folders([name for name in FOLDERS if name not in SLOW])

    def test_errors_name_the_way_forward(self):
        d = self.folder("LongReadSV")
        cases = [
            (["-r", "reference.fasta", "--algo", "LongReadSV", "--stage", "5", "o.vcf"],
             "LongReadSV: --stage value 5 is not -1 or 0 or 1 or 2 or 98 or 99"),
            (["-r", "reference.fasta", "-i", "input.bam", "--algo", "LongReadSV", "o.vcf"],
             "LongReadSV: missing model file: give --model, a model that driver -r reference.fasta --algo LongReadSV "
             "--train_param param.json model_file trains from the tables of --stage 99; without a truth set, a "
             "model without booster, which keeps every candidate, from a param.json of {\"model_id\": \"sv0\", "
             "\"train_data\": \"\", \"valid_data\": \"\"}"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = readme.run_in(d, args)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
        # The training command of the message makes a model the calling stage takes.
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "--algo", "LongReadSV", "--train_param", "param.json",
                                    "told.model"])
        self.assertEqual(rc, 0, err)
        # So does the booster-less one it names for a user without a truth set.
        with open(os.path.join(d, "p0.json"), "w") as f:
            f.write('{"model_id": "sv0", "train_data": "", "valid_data": ""}')
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "--algo", "LongReadSV", "--train_param", "p0.json",
                                    "told0.model"])
        self.assertEqual(rc, 0, err)
        d = self.folder("Somatic")
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "-i", "tumor.bam", "--algo", "Pardune", "--tumor_sample",
                                    "T", "o.vcf"])
        self.assertEqual(rc, 1, err)
        self.assertIn('Pardune: tumor sample SM tag "T" is not present in the bam file; the input holds the samples: '
                      'TUMOR', err)
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "-i", "tumor.bam", "--algo", "Pardune", "--bogus", "1",
                                    "o.vcf"])
        self.assertEqual(rc, 1, err)
        self.assertIn("Pardune: unknown option --bogus", err)


if __name__ == "__main__":
    unittest.main()

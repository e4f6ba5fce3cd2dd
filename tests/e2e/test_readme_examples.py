"""Every usage example of the README and the family guides runs as written.
Each `driver ...` line of their code blocks (outside the worked chains, which
have their own tests) runs in its shortest form, optional `[...]` groups left
out, in a folder where its file names (ref.fa, in.bam, calls.vcf.gz, ...) are
small fixtures made for its algo, or the outputs of the examples before it.
The examples of one algo share a folder and run in reading order (the README,
then the guides). An example whose algo has no inputs here fails the test, so
a new example cannot go untried."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest

import e2e_util
from e2e_util import BCFTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

sys.path.insert(0, os.path.join(e2e_util.REPO, "scripts"))
# The inputs the guides' worked chains and these examples share.
from guide_inputs import (bgzip_vcf, drive, hifi_fixture, known_calls, link, population_vcf,  # noqa: E402,F401
                          renamed_sample, run_in, sample_inputs, setup_cnv, setup_convelder, setup_longread_sv,
                          tn_model_inputs, tumor_normal)

SAMTOOLS = shutil.which("samtools")
TOOLS = all(shutil.which(t) for t in ("samtools", "bcftools", "tabix", "minimap2", "pbsim"))
try:
    import numpy  # noqa: F401  (the VQSR and model fixtures draw with it)
    import pysam  # noqa: F401
    HAVE_PY = True
except ImportError:
    HAVE_PY = False


def shortest(line):
    """The command of an example line without its optional groups and the
    `...` that stands for more of the same."""
    prev = None
    while prev != line:
        prev = line
        line = re.sub(r"\s*\[[^\[\]]*\]", "", line)
    return [w for w in shlex.split(line) if w != "..."]


def readme_examples():
    """[(group, argv)] in reading order; group is the first algo named."""
    text = "\n".join(t for _, t in e2e_util.user_docs())
    text = re.sub(r"<!-- (\w+) begin -->.*?<!-- \1 end -->", "", text, flags=re.S)
    found = []
    for block in re.findall(r"```(?:sh)?\n(.*?)```", text, re.S):
        for line in block.replace("\\\n", " ").splitlines():
            line = line.strip()
            if not line.startswith("driver ") or "<algo_name>" in line:
                continue
            argv = shortest(line)
            found.append((argv[argv.index("--algo") + 1], argv))
    return found








def shard_parts(d, args, parts, shards=(("chr1",), ("chr2", "chr3"))):
    """Partial outputs of the run args (output last) with --shard, named parts."""
    for part, contigs in zip(parts, shards):
        shard = [w for c in contigs for w in ("--shard", c)]
        drive(d, args[:args.index("--algo")] + shard + args[args.index("--algo"):] + [part])


def setup_vuzizavazi(d):
    sample_inputs(d)
    known_calls(d, "alleles.vcf.gz")


def setup_kestrane(d):
    sample_inputs(d)
    shard_parts(d, ["-r", "ref.fa", "-i", "in.bam", "--algo", "Kestrane"], ["part1.vcf.gz", "part2.vcf.gz"])


def setup_gene_edit(d):
    sys.path.insert(0, e2e_util.HERE)
    import gene_edit_fixture
    fx = os.path.join(d, "fx")
    gene_edit_fixture.make(fx, pairs=400)
    link(d, os.path.join(fx, "ref.fa"))
    link(d, os.path.join(fx, "targets.bed"))
    # The example's sample names are T and M.
    header = subprocess.run([SAMTOOLS, "view", "-H", os.path.join(fx, "reads.bam")], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    header = header.replace("SM:treated", "SM:T").replace("SM:mock", "SM:M")
    with open(os.path.join(d, "header.sam"), "w") as f:
        f.write(header)
    with open(os.path.join(d, "reads.bam"), "wb") as f:
        subprocess.run([SAMTOOLS, "reheader", os.path.join(d, "header.sam"), os.path.join(fx, "reads.bam")],
                       check=True, stdout=f)
    subprocess.run([SAMTOOLS, "index", os.path.join(d, "reads.bam")], check=True)



def setup_rna(d):
    link(d, os.path.join(TESTDATA, "rna_ref.fa"), "ref.fa")
    link(d, os.path.join(TESTDATA, "rna.bam"))


def setup_dedup(d):
    sample_inputs(d)
    drive(d, ["-i", "in.bam", "--algo", "LocusCollector", "--fun", "score_info", "score.txt.gz"])
    drive(d, ["-r", "ref.fa", "-i", "in.bam", "--algo", "LocusCollector", "--fun", "score_info", "--umi_tag", "RX",
              "umi_score.txt.gz"])
    for part, shards in (("part1.txt", ["--shard", "chr1"]),
                         ("part2.txt", ["--shard", "chr2", "--shard", "chr3", "--shard", "NO_COOR"])):
        drive(d, ["-i", "in.bam"] + shards + ["--algo", "Dedup", "--score_info", "score.txt.gz", "--metrics", part,
                                             part + ".bam"])


def setup_locus_collector(d):
    # Reads with UMIs (RX) deep enough for consensus training.
    sim = os.path.join(e2e_util.REPO, "scripts", "umi_sim.py")
    args = ["--seed", "12", "--deep-target", "500"]
    fx = e2e_util._built_once("umi_deep_500", [sim], args, lambda folder: subprocess.run(
        [sys.executable, sim, "--out", folder] + args, check=True, stdout=subprocess.DEVNULL))
    link(d, os.path.join(fx, "ref.fa"))
    link(d, os.path.join(fx, "deep.bam"), "in.bam")


def setup_evaluator(d):
    link(d, os.path.join(TESTDATA, "ref.fa"))
    known_calls(d, "calls.vcf.gz")
    known_calls(d, "truth.vcf.gz")


def setup_hs(d):
    sample_inputs(d)
    with open(os.path.join(d, "t.bed"), "w") as f:
        f.write("chr1\t1000\t1400\nchr2\t3000\t3300\n")
    head = subprocess.run([SAMTOOLS, "dict", os.path.join(d, "ref.fa")], check=True, stdout=subprocess.PIPE,
                          text=True).stdout
    with open(os.path.join(d, "b.interval_list"), "w") as f:
        f.write(head + "chr1\t901\t1500\t+\tb1\nchr2\t2901\t3400\t+\tb2\n")


def setup_vc_metrics(d):
    link(d, os.path.join(TESTDATA, "ref.fa"))
    known_calls(d, "calls.vcf.gz", "dbsnp.vcf.gz")


def setup_hybrid_stage2(d):
    # HybridStage1's haplotype BAM and table: the input without pieces.
    sample_inputs(d)
    drive(d, ["-r", "ref.fa", "-i", "in.bam", "--algo", "HybridStage1", "--hap_bam", "hap.bam", "--hap_bed", "hap.bed",
              "pieces.fq"])
    os.remove(os.path.join(d, "in.bam"))
    os.rename(os.path.join(d, "hap.bam"), os.path.join(d, "in.bam"))
    os.rename(os.path.join(d, "hap.bam.bai"), os.path.join(d, "in.bam.bai"))


def setup_phaser(d):
    sample_inputs(d)
    drive(d, ["-r", "ref.fa", "-i", "in.bam", "--algo", "Vuzizavazi", "in.vcf.gz"])


def vqsr_inputs(d):
    sys.path.insert(0, e2e_util.HERE)
    import vqsr_fixture
    link(d, os.path.join(TESTDATA, "ref.fa"))
    vqsr_fixture.make(d, os.path.join(d, "ref.fa"), 12000)
    link(d, os.path.join(d, "known.vcf.gz"), "dbsnp.vcf.gz")


def varcal(d, var_type, out):
    args = ["-r", "ref.fa", "--algo", "VarCal", "--vcf", "calls.vcf.gz", "--var_type", var_type,
            "--resource", "truth.vcf.gz", "--resource_param", "truth,known=false,training=true,truth=true,prior=15",
            "--resource", "dbsnp.vcf.gz", "--resource_param", "dbsnp,known=true,training=false,truth=false,prior=2",
            "--annotation", "QD", "--annotation", "MQ", "--annotation", "FS", "--tranches_file", out + ".tranches",
            out + ".recal.vcf.gz"]
    drive(d, args)


def setup_apply_varcal(d):
    vqsr_inputs(d)
    link(d, os.path.join(d, "calls.vcf.gz"), "in.vcf.gz")
    for var_type in ("BOTH", "SNP", "INDEL"):
        varcal(d, var_type, var_type.lower())
    for ext in ("recal.vcf.gz", "recal.vcf.gz.tbi"):
        os.symlink("both." + ext, os.path.join(d, ext))
    os.symlink("both.tranches", os.path.join(d, "out.tranches"))


def setup_tn_model(d):
    # Without -t the calls carry their labels (INFO LABEL).
    tn_model_inputs(d, labelled_calls=True)


def setup_cnv_model(d):
    sys.path.insert(0, e2e_util.HERE)
    import cnv_model_fixture as fx
    link(d, os.path.join(TESTDATA, "ref.fa"))
    made = os.path.join(d, "fx")
    os.makedirs(made)
    path, _ = fx.make(made, os.path.join(d, "ref.fa"))
    link(d, path, "segs.vcf.gz")
    fx.write_json(os.path.join(d, "stencil.json"), fx.stencil_doc())
    fx.write_json(os.path.join(d, "hyper.json"), fx.hyper_doc())


def setup_dna_model(d):
    sys.path.insert(0, e2e_util.HERE)
    import dna_model_fixture as fx
    link(d, os.path.join(TESTDATA, "ref.fa"))
    calls = e2e_util.indexed_vcf(os.path.join(d, "calls.vcf"), fx.vcf_text(11, 2, False))
    fx.write_json(os.path.join(d, "dna.json"), fx.param_doc(fx.train_models([calls], d, 2)))
    e2e_util.indexed_vcf(os.path.join(d, "labelled.vcf"), fx.with_labels(fx.vcf_text(12, 2, False), 12, 2))
    fx.write_json(os.path.join(d, "hyper.json"), {"num_trees": 20, "early_stopping_round": 5})


def setup_svsolver(d):
    link(d, os.path.join(TESTDATA, "ref.fa"))
    link(d, os.path.join(TESTDATA, "svsolver_breakends.vcf.gz"), "breakends.vcf.gz")


def setup_qualcal(d):
    sample_inputs(d)
    known_calls(d, "known.vcf.gz")
    shard_parts(d, ["-r", "ref.fa", "-i", "in.bam", "--algo", "QualCal", "-k", "known.vcf.gz"], ["part2"],
                shards=(("chr2", "chr3"),))



def setup_repeat_model(d):
    # reads that show each context often enough for a model
    fx = hifi_fixture("stutter")
    link(d, os.path.join(fx, "ref.fa"))
    link(d, os.path.join(fx, "stutter.bam"), "hifi.bam")


def setup_kestrane_hp(d):
    st = hifi_fixture("stutter")
    drive(d, ["-r", os.path.join(st, "ref.fa"), "-i", os.path.join(st, "stutter.bam"), "--algo", "RepeatModel",
              "model.txt"])
    fx = hifi_fixture("planted")
    link(d, os.path.join(fx, "ref.fa"))
    link(d, os.path.join(fx, "hifi.bam"))
    with open(os.path.join(d, "param.json"), "w") as f:
        f.write('{"algo_name": "KestraneHP", "model_ID": "HP1"}\n')


def setup_kestrane_hp_parts(d):
    with open(os.path.join(d, "ref.fa.fai")) as f:
        name, length = f.readline().split("\t")[:2]
    half = int(length) // 2
    shard_parts(d, ["-r", "ref.fa", "-i", "hifi.bam", "--algo", "KestraneHP", "--model", "model.bundle"],
                ["part1.vcf.gz", "part2.vcf.gz"],
                shards=(("%s:1-%d" % (name, half),), ("%s:%d-%s" % (name, half + 1, length),)))





def setup_somatic(d):
    tumor_normal(d)
    shard_parts(d, ["-r", "ref.fa", "-i", "tumor.bam", "-i", "normal.bam", "--algo", "Trevasin2", "--tumor_sample",
                    "T", "--normal_sample", "N"], ["part1.vcf.gz", "part2.vcf.gz"])


def setup_tnsnv(d):
    tumor_normal(d)
    shard_parts(d, ["-r", "ref.fa", "-i", "tumor.bam", "-i", "normal.bam", "--algo", "TNsnv", "--tumor_sample", "T",
                    "--normal_sample", "N"], ["part1", "part2"])



def setup_contamination(d):
    tumor_normal(d)
    population_vcf(d)
    shard_parts(d, ["-r", "ref.fa", "-i", "tumor.bam", "-i", "normal.bam", "--algo", "ContaminationModel", "-v",
                    "pop.vcf.gz", "--tumor_sample", "T", "--normal_sample", "N"], ["part1", "part2"])


def setup_orientation(d):
    tumor_normal(d)
    shard_parts(d, ["-r", "ref.fa", "-i", "tumor.bam", "--algo", "OrientationBias", "--tumor_sample", "T"],
                ["part1", "part2"])


def setup_contamination_assessment(d):
    """The bundled sample with a population VCF (CEU entries) and a genotype
    VCF calling it homozygous for each site's minor allele."""
    sample_inputs(d)
    seqs = e2e_util.read_fasta(os.path.join(d, "ref.fa"))
    contigs = ["##contig=<ID=%s,length=%d>" % (c, len(s)) for c, s in seqs.items()]
    pop = ["##fileformat=VCFv4.2", '##INFO=<ID=CEU,Number=1,Type=String,Description="Frequencies">'] + contigs
    gt = ["##fileformat=VCFv4.2", '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'] + contigs
    pop.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    gt.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS")
    for c, s in seqs.items():
        for pos in range(150, len(s) - 150, 200):
            ref = s[pos - 1].upper()
            if ref in "ACGT":
                alt = "C" if ref != "C" else "T"
                pop.append("%s\t%d\t.\t%s\t%s\t.\tPASS\tCEU={%s=0.9,%s=0.1}" % (c, pos, ref, alt, ref, alt))
                gt.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t1/1" % (c, pos, ref, alt))
    e2e_util.indexed_vcf(os.path.join(d, "pop.vcf"), "\n".join(pop) + "\n")
    e2e_util.indexed_vcf(os.path.join(d, "gt.vcf"), "\n".join(gt) + "\n")


def setup_rodoriro(d):
    link(d, os.path.join(TESTDATA, "ref.fa"))
    with open(os.path.join(TESTDATA, "rodoriro", "calls.vcf")) as f:
        vcf = e2e_util.indexed_vcf(os.path.join(d, "calls.vcf"), f.read())
    shutil.copy(os.path.join(TESTDATA, "rodoriro", "calls.vcf.stats"), vcf + ".stats")


def setup_mirrowen(d):
    import cnv_fixture
    cnv_fixture.capture_panel(d)
    with open(os.path.join(d, "mirrowen_param.json"), "w") as f:
        f.write('{"algo_name": "Mirrowen", "model_ID": "M1"}\n')
    open(os.path.join(d, "empty_repeats.txt"), "w").close()
    drive(d, ["--algo", "KestraneHP", "--model_param", "mirrowen_param.json", "--repeat_model", "empty_repeats.txt",
              "mirrowen.model"])




def setup_tncnv(d):
    import tncnv_fixture
    tncnv_fixture.paired_bams(d)


# group -> (inputs, algos whose examples run in the group's folder, after the
# group's own). A group's examples run in reading order.
GROUPS = {
    "Genotyper": (sample_inputs, ()),
    "Vuzizavazi": (setup_vuzizavazi, ()),
    "Kestrane": (setup_kestrane, ()),
    "GeneEditEvaluator": (setup_gene_edit, ()),
    "ReadWriter": (sample_inputs, ()),
    "Convelder": (setup_convelder, ()),
    "RNASplitReadsAtJunction": (setup_rna, ()),
    "Realigner": (sample_inputs, ()),
    "LocusCollector": (setup_locus_collector, ()),
    "Dedup": (setup_dedup, ()),
    "VariantEvaluator": (setup_evaluator, ()),
    "AlignmentStat": (sample_inputs, ()),
    "GCBias": (sample_inputs, ()),
    "HsMetricAlgo": (setup_hs, ()),
    "WgsMetricsAlgo": (sample_inputs, ()),
    "CollectVCMetrics": (setup_vc_metrics, ()),
    "SequenceArtifactMetricsAlgo": (sample_inputs, ()),
    "CoverageMetrics": (sample_inputs, ()),
    "VariantPhaser": (setup_phaser, ()),
    "ApplyVarCal": (setup_apply_varcal, ()),
    "VarCal": (vqsr_inputs, ()),
    "TNModelTrain": (setup_tn_model, ("TNModelApply",)),
    "CNVModelTrain": (setup_cnv_model, ("CNVModelApply",)),
    "DNAModelTrain": (setup_dna_model, ("DNAModelApply",)),
    "SVSolver": (setup_svsolver, ()),
    "QualCal": (setup_qualcal, ()),
    "RepeatModel": (setup_repeat_model, ()),
    "KestraneHP": (setup_kestrane_hp, ()),
    "Trevasin2": (setup_somatic, ()),
    "TNsnv": (setup_tnsnv, ()),
    "Pardune": (tumor_normal, ()),
    "ROdoriro": (setup_rodoriro, ()),
    "ContaminationModel": (setup_contamination, ()),
    "OrientationBias": (setup_orientation, ()),
    "ContaminationAssessment": (setup_contamination_assessment, ()),
    "CNV": (setup_cnv, ()),
    "TNcnv": (setup_tncnv, ()),
    "Mirrowen": (setup_mirrowen, ()),
    "LongReadSV": (setup_longread_sv, ()),
    "HybridStage1": (sample_inputs, ()),
    "HybridStage2": (setup_hybrid_stage2, ()),
    "HybridStage3": (sample_inputs, ()),
}
# Inputs made from an earlier example's output, before the example that needs
# them: (algo, first word of the example after --algo NAME) -> setup.
BEFORE = {("KestraneHP", "--merge"): setup_kestrane_hp_parts}
# Examples whose output the README's text names a next step for: the
# QualCal table applied with -q by the ReadWriter example that follows it.
MEMBER = {("ReadWriter", "-q"): "QualCal"}


def group_of(algo, argv):
    if "-q" in argv and (algo, "-q") in MEMBER:
        return MEMBER[(algo, "-q")]
    for group, (_, members) in GROUPS.items():
        if algo in members:
            return group
    return algo


@need(SAMTOOLS and BCFTOOLS and TOOLS, "samtools, bcftools, tabix, minimap2 and pbsim")
@need(HAVE_PY, "numpy and pysam")
class ReadmeExamples(ScratchTestCase):
    scratch_prefix = "readme_examples_"

    def test_every_example_runs(self):
        examples = readme_examples()
        self.assertGreater(len(examples), 30)
        by_group = {}
        for algo, argv in examples:
            by_group.setdefault(group_of(algo, argv), []).append((algo, argv))
        for group, runs in by_group.items():
            with self.subTest(group=group):
                self.assertTrue(group in GROUPS, "no inputs for the %s example of the README or a guide" % group)
                d = os.path.join(self.tmp, group)
                os.makedirs(d)
                # The quick start names the bundled data by its path.
                os.symlink(os.path.abspath(TESTDATA), os.path.join(d, "testdata"))
                GROUPS[group][0](d)
                for algo, argv in runs:
                    at = argv.index("--algo")
                    step = BEFORE.get((algo, argv[at + 2] if len(argv) > at + 2 else ""))
                    if step:
                        step(d)
                    started = time.time() - 1
                    rc, err = run_in(d, argv[1:])
                    self.assertEqual(rc, 0, "%s\n%s" % (" ".join(argv), err[-3000:]))
                    # The run wrote something (its output, or files named
                    # by its options).
                    written = [n for n in os.listdir(d) if os.path.getmtime(os.path.join(d, n)) >= started]
                    self.assertTrue(written, " ".join(argv))


if __name__ == "__main__":
    unittest.main()

"""What each algo needs to run on a reference and reads beyond `-r -i`: the
side files it reads (made here from the reference's sequence, or the truth
calls for the sample's reference) and the outputs its options name. Shared
by the sweeps that run every algo `driver --help` lists.

Runs.words(algo, folder, ref, reads) gives the algo's words ("--algo NAME
...", with its output names in folder where it needs more than one) and
whether they name its outputs; an algo that takes one output name gets it
by trying each kind (OUTPUT_NAMES). small_reads(folder) makes the reads the
sweeps run them on."""
import os
import re
import subprocess
import threading

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA

SAMPLE = "SAMPLE"
REF = os.path.join(TESTDATA, "ref.fa")
TRUTH = os.path.join(TESTDATA, "truth.vcf")
# Output names tried in turn: a VCF, reads, a table.
OUTPUT_NAMES = ("out.vcf.gz", "out.bam", "out.txt")
# A repeat model with one context no read meets: every lookup falls back.
NO_ANSWER_REPEATS = "ACGT\t1000\t10\t10\t1000:0\n"
BAM = os.path.join(TESTDATA, "sample.bam")
STUTTER_READS = 240


def read_fasta_lengths(ref):
    with open(ref + ".fai") as f:
        return [(l.split("\t")[0], int(l.split("\t")[1])) for l in f if l.strip()]


def small_reads(folder, share="0.33"):
    """A third of the sample's templates, or another share (every algo
    still has reads on every contig, at a third of the cost of each of its
    runs) and, beside them, reads that stutter over one repeat, so that
    RepeatModel has a context to model: the sorted, indexed BAM
    folder/third.bam."""
    sam = subprocess.run([e2e_util.SAMTOOLS, "view", "-h", "--subsample", share, "--subsample-seed", "198", BAM],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    seqs = e2e_util.read_fasta(REF)
    contig = list(seqs)[1]
    text = e2e_util.write_file(os.path.join(folder, "third.sam"), sam + stutter_reads(seqs[contig], contig, "rg1"))
    return e2e_util.sort_and_index(text, os.path.join(folder, "third.bam"), quiet=True)


def stutter_reads(seq, contig, rg, after=0):
    """SAM lines of STUTTER_READS reads of 100 bases over the first run of 8
    or more of one base in seq past after: one in 20 reads it one copy
    shorter, one in 20 one longer (the 10 reads each way, and the share of
    the reads, RepeatModel's defaults ask of a stutter it models; too few
    for a caller to call)."""
    run = next(m for m in re.finditer(r"A{8,}|C{8,}|G{8,}|T{8,}", seq)
               if max(150, after) <= m.start() < len(seq) - 150)
    start, count, unit = run.start(), len(run.group()), run.group()[0]
    lines = []
    for i in range(STUTTER_READS):
        d = {0: -1, 10: 1}.get(i % 20, 0)
        p = start - 20 - i % 60
        left, right = start - p, 100 - (start - p) - (count + d)
        bases = seq[p:start] + unit * (count + d) + seq[start + count:start + count + right]
        # CIGAR, and MD and NM as htslib writes them (CRAM restores them).
        cigar, md = {0: ("100M", "100"), 1: ("%dM1I%dM" % (left, count + right), "99"),
                     -1: ("%dM1D%dM" % (left, count - 1 + right), "%d^%s%d" % (left, unit, 100 - left))}[d]
        lines.append("stutter%d\t0\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tMD:Z:%s\tNM:i:%d\tRG:Z:%s\n"
                     % (i, contig, p + 1, cigar, bases, "I" * 100, md, abs(d), rg))
    return "".join(lines)


class SideFiles:
    """The side files of one reference, made in folder on first use."""

    def __init__(self, folder, ref):
        self.folder, self.ref = folder, ref
        self.lock = threading.RLock()
        self.made = {}
        os.makedirs(folder, exist_ok=True)
        self.contigs = read_fasta_lengths(ref)

    def path(self, name):
        return os.path.join(self.folder, name)

    def get(self, name):
        with self.lock:
            if name not in self.made:
                self.made[name] = getattr(self, "make_" + name)()
            return self.made[name]

    def spans(self):
        """Two named spans on the first contigs: (contig, start0, end)."""
        out = []
        for i, (c, n) in enumerate(self.contigs[:2]):
            out.append((c, min(1000, n // 10), min(n - 100, 9000), "t%d" % (i + 1)))
        return out

    def make_bed(self):
        return e2e_util.write_file(self.path("targets.bed"),
                                   "".join("%s\t%d\t%d\t%s\n" % s for s in self.spans()))

    def make_interval_list(self):
        dict_text = subprocess.run([e2e_util.SAMTOOLS, "dict", self.ref], stdout=subprocess.PIPE,
                                   check=True).stdout.decode()
        return e2e_util.write_file(self.path("targets.interval_list"), dict_text + "".join(
            "%s\t%d\t%d\t+\t%s\n" % (c, s + 1, e, n) for c, s, e, n in self.spans()))

    def sites(self):
        """(contig, pos, ref, alt, gt) of the calls: the truth's on the
        sample's reference, else a SNP every 997 bases."""
        if os.path.realpath(self.ref) == os.path.realpath(REF):
            with open(TRUTH) as f:
                return [tuple(l.split("\t")[i] for i in (0, 1, 3, 4, 9)) for l in f.read().splitlines()
                        if l and not l.startswith("#")]
        seqs = e2e_util.read_fasta(self.ref)
        out = []
        for c, _ in self.contigs:
            s = seqs[c]
            for p in range(500, len(s) - 500, 997):
                b = s[p].upper()
                if b in "ACGT":
                    out.append((c, str(p + 1), b, {"A": "C", "C": "G", "G": "T", "T": "A"}[b],
                                "0/1" if len(out) % 3 else "1/1"))
        return out

    def header(self, info=(), fmt=True):
        lines = ["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%d>" % c for c in self.contigs] + list(info)
        if fmt:
            lines.append('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
        return lines

    def make_vcf(self):
        rows = ["%s\t%s\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s" % s for s in self.sites()]
        text = "\n".join(self.header() + ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + SAMPLE]
                         + rows) + "\n"
        return e2e_util.indexed_vcf(self.path("calls.vcf"), text)

    def make_population(self):
        """The calls' SNPs as population sites with an allele frequency
        (INFO AF and the per-population form CEU={REF=..,ALT=..})."""
        info = ['##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">',
                '##INFO=<ID=CEU,Number=1,Type=String,Description="Allele frequencies of the population">']
        rows = ["%s\t%s\t.\t%s\t%s\t.\tPASS\tAF=0.1;CEU={%s=0.9,%s=0.1}" % (c, p, r, a, r, a)
                for c, p, r, a, _ in self.sites() if len(r) == 1 and len(a) == 1]
        text = "\n".join(self.header(info, fmt=False) + ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"]
                         + rows) + "\n"
        return e2e_util.indexed_vcf(self.path("population.vcf"), text)

    def make_repeats(self):
        return e2e_util.write_file(self.path("repeats.txt"), NO_ANSWER_REPEATS)

    def make_cnv_model(self):
        """Mirrowen's parameter model, packed by KestraneHP's bundle writer."""
        param = e2e_util.write_file(self.path("mirrowen.json"), '{"algo_name": "Mirrowen", "model_ID": "M1"}')
        model = self.path("mirrowen.model")
        rc, err = e2e_util.run(DRIVER, ["--algo", "KestraneHP", "--model_param", param, "--repeat_model",
                                        self.get("repeats"), model])
        assert rc == 0, err
        return model


class Runs:
    """Side files per reference; score files per reference and reads (the
    duplicate marker's first pass). cases: {algo: words given the output
    folder} of the algos that read no reads (the read-option test's cases),
    which name their inputs and outputs themselves."""

    def __init__(self, folder, cases=None):
        self.folder = folder
        self.cases = cases or {}
        self.lock = threading.Lock()
        self.sides = {}
        self.scores = {}

    def side(self, ref):
        with self.lock:
            if ref not in self.sides:
                self.sides[ref] = SideFiles(os.path.join(self.folder, "side%d" % len(self.sides)), ref)
            return self.sides[ref]

    def score(self, ref, reads):
        key = (ref, tuple(reads))
        with self.lock:
            if key not in self.scores:
                self.scores[key] = [threading.Lock(), None, len(self.scores)]
            entry = self.scores[key]
        with entry[0]:
            if entry[1] is None:
                path = os.path.join(self.folder, "score%d.txt.gz" % entry[2])
                args = ["-r", ref] + [w for r in reads for w in ("-i", r)]
                rc, err = e2e_util.run(DRIVER, args + ["--algo", "LocusCollector", path])
                entry[1] = (path, None) if rc == 0 else (None, err)
        if entry[1][0] is None:
            raise InputsRefused(entry[1][1])
        return entry[1][0]

    def words(self, algo, folder, ref, reads, run_ref=None):
        """(the algo's words with its side files (those of ref) and outputs
        in folder, whether they name its outputs); run_ref: the run's
        reference where another, of the same contigs, gives the side files."""
        if algo in self.cases:
            return self.cases[algo](folder), True
        s = self.side(ref)
        run_ref = run_ref or ref
        o = lambda name: os.path.join(folder, name)
        table = {
            "GCBias": lambda: ["--summary", o("summary.txt"), o("gc.txt")],
            "HsMetricAlgo": lambda: ["--targets_list", s.get("interval_list"), "--baits_list",
                                     s.get("interval_list"), o("hs.txt")],
            "VariantPhaser": lambda: ["--vcf", s.get("vcf"), o("phased.vcf.gz")],
            "ContaminationModel": lambda: ["--vcf", s.get("population"), "--tumor_sample", SAMPLE, o("cont.tsv")],
            "ContaminationAssessment": lambda: ["--pop_vcf", s.get("population"), "--genotype_vcf", s.get("vcf"),
                                                "--min_basecount", "100", o("cont.txt")],
            "CNV": lambda: ["--target", s.get("bed"), "--create_coverage", o("coverage.tsv")],
            "GeneEditEvaluator": lambda: ["--treated_sample", SAMPLE, "--target_list", s.get("bed"), o("edit")],
            "Dedup": lambda: ["--score_info", self.score(run_ref, reads), "--metrics", o("metrics.txt"),
                              o("dedup.bam")],
            "HybridStage2": lambda: ["--hap_bed", s.get("bed"), "--all_bed", o("ranges.bed"), "--unmap_bam",
                                     o("unmap.bam"), "--alt_bam", o("alt.bam")],
            "KestraneHP": lambda: ["--repeat_model", s.get("repeats"), o("hp.vcf.gz")],
            "LongReadSV": lambda: ["--stage", "0", "--signature", o("sig.txt"), o("sv.vcf")],
            "Mirrowen": lambda: ["--model", s.get("cnv_model"), o("cnv.vcf.gz")],
            "VariantEvaluator": lambda: ["--eval", s.get("vcf"), "--comp", s.get("vcf"), o("eval.txt")],
            "CollectVCMetrics": lambda: ["--vcf", s.get("vcf"), "--dbsnp", s.get("vcf"), o("vcm")],
            "SVSolver": lambda: ["--vcf", os.path.join(TESTDATA, "svsolver_breakends.vcf.gz"), o("solved.vcf.gz")],
        }
        if algo in TUMOR_ONLY:
            return ["--algo", algo, "--tumor_sample", SAMPLE], False
        if algo not in table:
            return ["--algo", algo], False
        return ["--algo", algo] + table[algo](), True

    def attempt(self, tag, inputs, algo, env=None, outputs=None, words_of=None, side_ref=None):
        """Runs the driver on inputs (-r/-i words) with the algo's words
        (words_of(folder, ref, reads, side_ref) where given, else
        words(): side files of side_ref, by default the run's reference),
        in a folder of its own; where the words name no output, each name of
        outputs (by default OUTPUT_NAMES) in turn until one is taken:
        (folder, output name or None, rc, stderr) of the last try."""
        ref = inputs[inputs.index("-r") + 1]
        reads = [inputs[i + 1] for i, w in enumerate(inputs) if w == "-i"]
        if words_of is None:
            words_of = lambda folder, ref, reads, side: self.words(algo, folder, side or ref, reads, ref)
        folder = os.path.join(self.folder, tag)
        os.makedirs(folder, exist_ok=True)
        try:
            words, own = words_of(folder, ref, reads, side_ref)
        except InputsRefused as e:
            return folder, None, 1, str(e)
        if own:
            rc, err = e2e_util.run(DRIVER, ["-t", "1"] + inputs + words, env=env)
            return folder, None, rc, err
        for out in outputs or OUTPUT_NAMES:
            folder = os.path.join(self.folder, tag + "_" + out.replace(".", "_"))
            os.makedirs(folder, exist_ok=True)
            words, _ = words_of(folder, ref, reads, side_ref)
            rc, err = e2e_util.run(DRIVER, ["-t", "1"] + inputs + words + [os.path.join(folder, out)],
                                   env=env)
            if rc == 0:
                return folder, out, rc, err
            for n in os.listdir(folder):
                os.remove(os.path.join(folder, n))
            # Another name helps only where this one's kind was refused.
            if "cannot write output " not in err:
                break
        return folder, out, rc, err


class InputsRefused(Exception):
    """A side file made from the run's inputs was refused (the message)."""


# Callers of a tumor sample: the sample's reads stand for it.
TUMOR_ONLY = ("TNsnv", "Trevasin", "Trevasin2", "Pardune", "Pardune2", "OrientationBias", "DIze")

"""Seeded tumor/normal call sets for the model training and application
tests: about 20,000 SNV and indel calls on the three contigs of the bundled
reference, true and false calls drawn from overlapping distributions of AD,
AF, DP and a log-odds INFO value, a truth VCF of the true calls, a copy
carrying INFO LABEL, and a model stencil over a few features."""
import json
import os

import numpy as np

from e2e_util import indexed_vcf, read_fasta

MODEL_ID = "tnfixture-1"
SNP_FEATURES = ["TLOD", "AF<0>[0]", "AD<0>[1] / (AD<0>[0] + AD<0>[1] + 1)", "DP", "AF<1>[0]"]
INDEL_FEATURES = ["TLOD", "AF<0>[0]", "AD<0>[1] / (AD<0>[0] + AD<0>[1] + 1)", "DP<0>", "AF<1>[0]"]


def header(with_id=True, label=False):
    lines = ["##fileformat=VCFv4.2"]
    if with_id:
        lines.append("##QuorvaneModelID=" + MODEL_ID)
    lines += ["##contig=<ID=chr1,length=20000>", "##contig=<ID=chr2,length=15000>",
              "##contig=<ID=chr3,length=13502>",
              '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">',
              '##INFO=<ID=TLOD,Number=A,Type=Float,Description="Tumor log odds">']
    if label:
        lines.append('##INFO=<ID=LABEL,Number=1,Type=Integer,Description="Training label">')
    # As the somatic callers name their columns.
    lines += ["##tumor_sample=TUMOR", "##normal_sample=NORMAL"]
    lines += ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
              '##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fraction">',
              '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">',
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL"]
    return "\n".join(lines) + "\n"


def make(tmp, ref_path, per_contig=(("chr1", 8000), ("chr2", 6000), ("chr3", 6000)), seed=7):
    """Writes calls.vcf.gz, truth.vcf.gz and labels.vcf.gz (with the model ID
    line) into tmp; returns (paths dict, records) where records are
    (contig, pos, ref, alt, label) in file order."""
    rng = np.random.default_rng(seed)
    seqs = read_fasta(ref_path)
    calls, truth, labelled, records = [], [], [], []
    for contig, n in per_contig:
        seq = seqs[contig]
        positions = np.sort(rng.choice(np.arange(20, len(seq) - 20, 2), size=n, replace=False))
        for pos in positions:
            pos = int(pos) + 1
            ref = seq[pos - 1].upper()
            if ref not in "ACGT":
                continue
            label = int(rng.random() < 0.5)
            if rng.random() < 0.7:
                alt = "ACGT"[("ACGT".index(ref) + 1 + int(rng.integers(3))) % 4]
            elif rng.random() < 0.5:
                alt = ref + "ACGT"[int(rng.integers(4))] * int(1 + rng.integers(3))
            else:
                nxt = seq[pos:pos + 2].upper()
                if len(nxt) < 2 or any(c not in "ACGT" for c in nxt):
                    continue
                alt, ref = ref, ref + nxt
            dp = int(rng.integers(20, 80))
            # Clipped as floats: np.clip on one number costs some 10 us.
            af = min(max(rng.normal(0.32 if label else 0.12, 0.09), 0.01), 0.95)
            alt_reads = max(1, int(round(af * dp)))
            tlod = float(rng.normal(14.0 if label else 6.0, 3.5))
            ndp = int(rng.integers(20, 60))
            naf = min(max(rng.normal(0.01 if label else 0.05, 0.03), 0.0), 0.5)
            nalt = int(round(naf * ndp))
            fmt = "GT:AD:AF:DP\t0/1:%d,%d:%.3f:%d\t0/0:%d,%d:%.3f:%d" % (
                dp - alt_reads, alt_reads, af, dp, ndp - nalt, nalt, naf, ndp)
            info = "DP=%d;TLOD=%.2f" % (dp + ndp, tlod)
            cols = [contig, str(pos), ".", ref, alt, ".", "."]
            calls.append("\t".join(cols + [info, fmt]))
            labelled.append("\t".join(cols + [info + ";LABEL=%d" % label, fmt]))
            if label:
                truth.append("\t".join(cols + ["."]))
            records.append((contig, pos, ref, alt, label))
    paths = {
        "calls": indexed_vcf(os.path.join(tmp, "calls.vcf"), header() + "".join(l + "\n" for l in calls)),
        "labels": indexed_vcf(os.path.join(tmp, "labels.vcf"),
                              header(label=True) + "".join(l + "\n" for l in labelled)),
        "truth": indexed_vcf(os.path.join(tmp, "truth.vcf"),
                             "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                             "##contig=<ID=chr2,length=15000>\n##contig=<ID=chr3,length=13502>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                             "".join(l + "\n" for l in truth)),
    }
    return paths, records


def stencil_doc(model_id=MODEL_ID):
    return {"ModelType": "TNModelGB", "StencilID": model_id,
            "Models": {"SNP": {"Features": SNP_FEATURES}, "INDEL": {"Features": INDEL_FEATURES}}}


def hyper_doc(trees="400", stop="40"):
    sub = {"num_threads": "1", "num_trees": trees, "early_stopping_round": stop, "learning_rate": "0.1"}
    return {"SNP": dict(sub), "INDEL": dict(sub)}


def write_json(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)
    return path

"""Seeded copy-number segment call sets for the copy-number model tests:
touching segments tiling the three contigs of the bundled reference, a few
with a gap before them, each with a planted copy number 0 to 4 (2 most
often) and INFO features drawn from that state with noise (log2 depth
ratio, minor allele fraction, length, a probe count), the planted state in
INFO LABEL, and a model stencil over those features and the neighbours'."""
import json
import os

import numpy as np

from e2e_util import indexed_vcf, read_fasta

MODEL_ID = "cnvfixture-1"
STATE_WEIGHTS = (0.1, 0.15, 0.45, 0.15, 0.15)
# Mean log2 depth ratio and minor allele fraction of each state.
LOG2R = (-2.5, -1.0, 0.0, 0.585, 1.0)
MAF = (0.02, 0.03, 0.5, 0.33, 0.25)
FEATURES = ["LOG2R", "MAF", "SEGLEN", "NP"]
NEIGHBOUR_FEATURES = ["LOG2R", "MAF"]
AMBIT = 200


def header(with_id=True, samples=("SAMPLE",)):
    lines = ["##fileformat=VCFv4.2"]
    if with_id:
        lines.append("##QuorvaneModelID=" + MODEL_ID)
    lines += ["##contig=<ID=chr1,length=20000>", "##contig=<ID=chr2,length=15000>",
              "##contig=<ID=chr3,length=13502>",
              "##FILTER=<ID=LowQual,Description=\"Low quality\">",
              '##INFO=<ID=END,Number=1,Type=Integer,Description="End of the segment">',
              '##INFO=<ID=LOG2R,Number=1,Type=Float,Description="Log2 depth ratio">',
              '##INFO=<ID=MAF,Number=1,Type=Float,Description="Minor allele fraction">',
              '##INFO=<ID=SEGLEN,Number=1,Type=Integer,Description="Segment length">',
              '##INFO=<ID=NP,Number=1,Type=Integer,Description="Probes">',
              '##INFO=<ID=LABEL,Number=1,Type=Integer,Description="Training label">',
              '##FORMAT=<ID=SM,Number=1,Type=Float,Description="Segment mean">']
    lines.append("\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"] +
                           (["FORMAT"] + list(samples) if samples else [])))
    return "\n".join(lines) + "\n"


def segments(ref_path, seed=11, noise=0.8):
    """(contig, pos, end, state, log2r, maf, length, probes, filter) of every
    segment, in genome order."""
    rng = np.random.default_rng(seed)
    seqs = read_fasta(ref_path)
    out = []
    for contig in ("chr1", "chr2", "chr3"):
        size = len(seqs[contig])
        pos = 1
        while True:
            if rng.random() < 0.15:
                pos += int(rng.integers(1, 30))
            length = int(rng.integers(8, 40))
            if pos + length - 1 > size:
                break
            state = int(rng.choice(5, p=STATE_WEIGHTS))
            log2r = float(rng.normal(LOG2R[state], 0.25 * noise))
            maf = float(np.clip(rng.normal(MAF[state], 0.05 * noise), 0.0, 0.5))
            probes = int(rng.poisson(length / 4.0)) + 1
            filt = "LowQual" if rng.random() < 0.05 else "PASS"
            out.append((contig, pos, pos + length - 1, state, log2r, maf, length, probes, filt))
            pos += length
    return out


def vcf_text(ref_path, segs, with_id=True, label=True):
    seqs = read_fasta(ref_path)
    lines = []
    for contig, pos, end, state, log2r, maf, length, probes, filt in segs:
        info = "END=%d;LOG2R=%.3f;MAF=%.3f;SEGLEN=%d;NP=%d" % (end, log2r, maf, length, probes)
        if label:
            info += ";LABEL=%d" % state
        ref = seqs[contig][pos - 1].upper()
        lines.append("\t".join([contig, str(pos), ".", ref, ".", ".", filt, info, "SM", "%.3f" % log2r]))
    return header(with_id) + "".join(l + "\n" for l in lines)


def make(tmp, ref_path, seed=11):
    """Writes segs.vcf.gz into tmp; returns (path, segments)."""
    segs = segments(ref_path, seed)
    return indexed_vcf(os.path.join(tmp, "segs.vcf"), vcf_text(ref_path, segs)), segs


def stencil_doc(model_id=MODEL_ID, ambit=AMBIT):
    return {"ModelType": "CNVModel", "StencilID": model_id, "ambit": ambit,
            "Models": {"diploid": {"Features": FEATURES, "Features_prev": NEIGHBOUR_FEATURES,
                                   "Features_next": NEIGHBOUR_FEATURES}}}


def hyper_doc(trees="300", stop="30"):
    return {"diploid": {"num_threads": "1", "num_trees": trees, "early_stopping_round": stop,
                        "learning_rate": "0.1", "metric": "multi_logloss"}}


def write_json(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)
    return path

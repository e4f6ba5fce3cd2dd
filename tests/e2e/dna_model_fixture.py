"""Seeded fixture and independent judge of DNAModelApply.

make_vcf writes a single-sample caller-like VCF (diploid or haploid, plain or
gVCF) on chr1 and chr2 of testdata/ref.fa with a "QuorvaneModelID" line:
SNPs, two-allele SNPs (many 1/2), indels, three-allele sites, a few phased
genotypes. train_models computes the rows of a small stencil of catalogue
features plus one expression feature with the feature recomputation of
scripts/gen_dnamodel_fixture.py (bcftools query, first principles), and trains
an SNP and an INDEL four-class booster on them with python3-xgboost.

expected() predicts the same rows (each record and its mirror copy) with the
saved boosters and folds them into the verdict of every record by the slot
and merge rules, written out here on their own."""
import json
import math
import os
import random
import subprocess
import sys

import numpy as np
import xgboost

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import gen_dnamodel_fixture as feat  # noqa: E402
from e2e_util import one_thread_pools  # noqa: E402

one_thread_pools()

MODEL_ID = "dna-fixture-7"
CONTIGS = (("chr1", 20000), ("chr2", 15000))
EXPRESSION = "DP*0.5+MQ"
# Two neighbourhood features reach 1000 bases either side, across shards.
FEATURES = ["QUAL", "DP", "GQ", "AD_1_r", "PL_1_r", "REF", "ALT", "AC", "NB_1000", "pos_dist_mean",
            "=" + EXPRESSION]
NEW_MODEL = 20240331


def header(gvcf, model_id=MODEL_ID):
    lines = feat.HEADER.splitlines(True)
    out = [lines[0]]
    out += ["##contig=<ID=%s,length=%d>\n" % c for c in CONTIGS]
    if model_id is not None:
        out.append("##QuorvaneModelID=%s\n" % model_id)
    if gvcf:
        out.append("##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n")
    out += [l for l in lines[1:] if not l.startswith("##contig") and (gvcf or "NON_REF" not in l)]
    return "".join(out)


def record(rng, ploidy, gvcf):
    kind = rng.choices(["snp", "snp2", "indel", "indel2", "multi"], [45, 20, 20, 8, 7])[0]
    ref = rng.choice("ACGT")
    others = [b for b in "ACGT" if b != ref]
    if kind == "snp":
        alts = [rng.choice(others)]
    elif kind == "snp2":
        alts = rng.sample(others, 2)
    elif kind == "multi":
        alts = rng.sample(others, 3)
    else:
        if rng.random() < 0.5:
            ref += "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
            alts = [ref[0]]
        else:
            alts = [ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))]
        if kind == "indel2":
            alts.append(alts[0] + rng.choice("ACGT"))
    if gvcf:
        alts.append("<NON_REF>")
    n = len(alts) + 1
    called = n - 1 if gvcf else n
    if ploidy == 1:
        gt = str(rng.choice(range(called)))
    elif kind in ("snp2", "indel2") and rng.random() < 0.6:
        gt = rng.choice(["1/2", "1/2", "1/2", "1|2"])
    else:
        a, b = sorted(rng.choice(range(called)) for _ in range(2))
        gt = "%d/%d" % (a, b)
    dp = rng.randint(5, 120)
    info = ["DP=%d" % dp, "MQ=%s" % feat.num(round(rng.uniform(20, 70), 2)),
            "QD=%s" % feat.num(round(rng.uniform(0, 40), 2)),
            "AC=" + ",".join("0" if x == "<NON_REF>" else str(rng.choice([0, 1, 1, 2])) for x in alts)]
    if rng.random() < 0.2:
        info.append("DB")
    if len(ref) > 1 or len(alts[0]) > 1:
        info += ["RU=" + rng.choice(["A", "T", "AC", "G"]), "RPA=" + ",".join(str(rng.randint(1, 9)) for _ in range(n))]
    rng.shuffle(info)
    count = math.comb(n + ploidy - 1, ploidy)
    pl = [rng.choice([0, 5, 10, 20, 30, 60, 90, 120, 300, 900]) for _ in range(count)]
    ad = [rng.randint(0, 60) for _ in range(n)]
    gq = rng.randint(0, 99)
    qual = feat.num(round(rng.uniform(1, 3000), rng.choice([0, 1, 2])))
    sample = "%s:%s:%d:%d:%s" % (gt, ",".join(map(str, ad)), rng.randint(0, dp), gq, ",".join(map(str, pl)))
    return ref, ",".join(alts), qual, ";".join(info), "GT:AD:DP:GQ:PL", sample


def vcf_text(seed, ploidy, gvcf, model_id=MODEL_ID, per_contig=260):
    rng = random.Random(seed)
    lines = [header(gvcf, model_id)]
    for contig, length in CONTIGS:
        pos = 0
        for _ in range(per_contig):
            pos += rng.choices([rng.randint(1, 40), rng.randint(41, 400), rng.randint(401, 1500)], [40, 45, 15])[0]
            if pos >= length - 10:
                break
            ref, alt, qual, info, fmt, sample = record(rng, ploidy, gvcf)
            lines.append("\t".join([contig, str(pos), ".", ref, alt, qual, "PASS" if rng.random() < 0.5 else ".",
                                    info, fmt, sample]) + "\n")
    return "".join(lines)


def with_labels(text, seed, ploidy):
    """The fixture VCF text with a seeded FORMAT LABEL on every record."""
    rng = random.Random(seed)
    choices = ["0", "1", "2", "."] if ploidy == 1 else ["0/0", "0/1", "1/1", "1/2", "0/2", "./.", "1|1"]
    out = []
    for line in text.splitlines(True):
        if line.startswith("#CHROM"):
            out.append('##FORMAT=<ID=LABEL,Number=1,Type=String,Description="True genotype">\n')
        if line.startswith("#"):
            out.append(line)
            continue
        cols = line.rstrip("\n").split("\t")
        cols[8] += ":LABEL"
        cols[9] += ":" + rng.choice(choices)
        out.append("\t".join(cols) + "\n")
    return "".join(out)


def filters(path):
    """{(CHROM, POS): FILTER} as bcftools query prints it."""
    out = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%FILTER\n", path], check=True,
                         capture_output=True, text=True).stdout
    return {tuple(l.split("\t")[:2]): l.split("\t")[2] for l in out.splitlines()}


def expression_value(f):
    return float(f["DP"]) * 0.5 + float(f["MQ"])


def row(r, f):
    values = feat.layout(r["values"])
    return [values[feat.CATALOGUE.index(name)] for name in FEATURES[:-1]] + [expression_value(f)]


def scored_records(path, version=NEW_MODEL, mode=2):
    """[(query fields, record, [record, mirror copy...])] in file order."""
    fields = list(feat.query(path))
    recs = feat.records(path, version, mode)
    assert len(fields) == len(recs)
    out = []
    for f, r in zip(fields, recs):
        copies = [] if r["isIndel"] < 0 else [r] + ([r["mirrorCopy"]] if "mirrorCopy" in r else [])
        out.append((f, r, copies))
    return out


def matrix(rows):
    """Rows as the booster layer reads them: float32, infinities at the
    float32 limits, NaN missing."""
    with np.errstate(over="ignore"):
        x = np.array(rows, dtype=np.float64).astype(np.float32)
    top = np.finfo(np.float32).max
    return np.where(np.isinf(x), np.sign(x) * top, x).astype(np.float32)


def label(gt, ploidy):
    alleles = gt.replace("|", "/").split("/")
    if ploidy == 1:
        return min(int(alleles[0]), 2)
    a, b = sorted(int(x) for x in alleles)
    return {(0, 0): 0, (0, 1): 1, (1, 1): 2}.get((a, b), 3)


def train_models(paths, tmp, ploidy, kinds=("SNP", "INDEL")):
    """Boosters trained on the rows of the VCFs; {kind: JSON model path}."""
    xs = {0: [], 1: []}
    ys = {0: [], 1: []}
    for path in paths:
        for f, r, copies in scored_records(path):
            for c in copies:
                xs[c["isIndel"]].append(row(c, f))
                ys[c["isIndel"]].append(label(f["GT"], ploidy))
    out = {}
    for kind in kinds:
        k = 0 if kind == "SNP" else 1
        x = matrix(xs[k])
        y = np.array(ys[k])
        rng = np.random.RandomState(7 + k)
        y = np.where(rng.random_sample(len(y)) < 0.3, rng.randint(0, 4, len(y)), y)
        # One thread, as the training's: the default pool spins on every core
        # for a matrix of a few thousand rows.
        d = xgboost.DMatrix(x, label=y, missing=np.nan, nthread=1)
        booster = xgboost.train({"objective": "multi:softprob", "num_class": 4, "max_depth": 3, "eta": 0.3,
                                 "seed": 1, "nthread": 1}, d, num_boost_round=15)
        path = os.path.join(tmp, "%s_%d.json" % (kind, ploidy))
        booster.save_model(path)
        out[kind] = path
    return out


def param_doc(models, version=NEW_MODEL, model_id=MODEL_ID, features=FEATURES):
    doc = {"model_ID": model_id, "algo_name": "Kestrane", "algo_param": "", "model_version": version,
           "SNP_features": features, "INDEL_features": features}
    for kind, path in models.items():
        doc[kind + "_model"] = path
    return doc


def write_json(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


# ----------------------------------------------------------------------------
# The judge.

def first_highest(v):
    best = 0
    for i in range(1, len(v)):
        if v[i] > v[best]:
            best = i
    return best


def fold(probs, haploid):
    """The six slots and the best slot of a record from its rows (own first)."""
    slots, best = None, 0
    for k, c in enumerate(probs):
        c0, c1, c2, c3 = c
        if k == 0:
            slots = [c0, c1, c2, 0.0, 0.0 if haploid else c3, 0.0]
            best = first_highest(slots)
        elif haploid:
            slots = [(slots[0] + c0) / 2, (slots[1] + c2) / 2, (slots[2] + c1) / 2, 0.0, 0.0, 0.0]
            best = first_highest(slots)
        else:
            mirrored = [c0, 0.0, 0.0, c1, c3, c2]
            m = first_highest(mirrored)
            if best == 0 and m == 0:
                slots = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0]
            elif m != 0 and (best == 0 or c0 < slots[0]):
                slots, best = mirrored, m
    return slots, best


PAIRS = [(0, 0), (0, 1), (1, 1), (0, 2), (1, 2), (2, 2)]


def expected(path, model_paths, ploidy, gvcf, version=NEW_MODEL):
    """Per record (CHROM, POS): (FILTER, ML_PROB, GT, ML) as bcftools query
    prints them ("." when absent)."""
    boosters = {}
    for kind, p in model_paths.items():
        b = xgboost.Booster(params={"nthread": 1})
        b.load_model(p)
        boosters[0 if kind == "SNP" else 1] = b
    recs = scored_records(path, version)
    rows = {0: [], 1: []}
    for i, (f, r, copies) in enumerate(recs):
        for c in copies:
            if c["isIndel"] in boosters:
                rows[c["isIndel"]].append((i, row(c, f)))
    probs = {}
    for k, rs in rows.items():
        if not rs:
            continue
        p = boosters[k].predict(xgboost.DMatrix(matrix([x for _, x in rs]), missing=np.nan, nthread=1))
        for (i, _), pr in zip(rs, p):
            probs.setdefault(i, []).append([float(v) for v in pr])
    haploid = ploidy == 1
    given = filters(path)
    out = {}
    for i, (f, r, copies) in enumerate(recs):
        key = (f["CHROM"], f["POS"])
        filt, gt = given[key], f["GT"]
        if i not in probs:
            out[key] = (filt, ".", gt, ".")
            continue
        slots, s = fold(probs[i], haploid)
        n = len(f["ALT"].split(",")) + 1 if f["ALT"] != "." else 1
        a = [0, r["allele1"], r["allele2"]]
        geno = None
        if haploid:
            if s < 3 and a[s] < n:
                geno = str(a[s])
        elif a[PAIRS[s][0]] < n and a[PAIRS[s][1]] < n:
            geno = "%d/%d" % (a[PAIRS[s][0]], a[PAIRS[s][1]])
        if gvcf:
            ml = [0.0] * (n if haploid else n * (n + 1) // 2)
            for k in range(3 if haploid else 6):
                if haploid:
                    at = a[k]
                else:
                    j, m = sorted((a[PAIRS[k][0]], a[PAIRS[k][1]]))
                    at = m * (m + 1) // 2 + j
                if at < len(ml):
                    ml[at] = slots[k]
            text = ",".join("%.3g" % (math.floor(v * 1000 + 0.5) * 0.001) for v in ml)
            if (a[1] == n and a[2] == n) or s == 0:
                gt = "0" if haploid else "0/0"
            elif geno:
                gt = geno
            out[key] = (filt, ".", gt, text)
            continue
        ml_prob = "%.2f" % slots[0]
        if s == 0:
            filt = "MLrejected"
        elif geno:
            gt = geno
        out[key] = (filt, ml_prob, gt, ".")
    return out

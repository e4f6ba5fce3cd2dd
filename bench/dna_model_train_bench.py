#!/usr/bin/python3
"""Data and the Python side of bench/dna_model_train_bench.sh.

  dna_model_train_bench.py genome OUT SEED LENGTH THREADS   a simulated
      sample of two contigs of LENGTH bases (tests/e2e/dna_model_train_fixture.py)
      with its truth in OUT/truth.json
  dna_model_train_bench.py label OUT   LABEL on OUT/calls.vcf.gz from the
      truth: OUT/labelled.vcf (bgzip it)
  dna_model_train_bench.py xgb BASE THREADS   xgboost.train on the SNP and
      INDEL tables BASE.* with the parameters the driver's layer passes and
      the same early stopping; prints the seconds
  dna_model_train_bench.py score OUT SCORED   F1 of SNPs and indels before
      and after dropping MLrejected calls, and the MLrejected share of false
      and of true calls
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import dna_model_train_fixture as fixture  # noqa: E402


def load_truth(out):
    with open(os.path.join(out, "truth.json")) as f:
        return {tuple(json.loads(k)): v for k, v in json.load(f).items()}


def genome(out, seed, length, threads):
    truth = fixture.build(out, int(seed), (("chr1", int(length)), ("chr2", int(length))), int(threads))
    with open(os.path.join(out, "truth.json"), "w") as f:
        json.dump({json.dumps(list(k)): v for k, v in truth.items()}, f)


def label(out):
    fixture.label(os.path.join(out, "calls.vcf.gz"), load_truth(out), os.path.join(out, "labelled.vcf"),
                  os.path.join(out, "comparison.vcf"))


def xgb(base, threads):
    import numpy as np
    import xgboost
    params = {"objective": "multi:softprob", "num_class": 4, "eta": 0.05, "max_leaves": 21, "grow_policy": "lossguide",
              "max_depth": 0, "min_child_weight": 10, "alpha": 0.5, "lambda": 0.07, "colsample_bytree": 0.6,
              "subsample": 0.8, "seed": 2019, "nthread": int(threads), "tree_method": "hist",
              "eval_metric": ["mlogloss", "merror"]}
    start = time.time()
    for kind in (".SNP", ".INDEL"):
        sets = {}
        for part in (".train", ".valid"):
            data = np.loadtxt(base + kind + part, delimiter=",", ndmin=2)
            if data.size:
                sets[part] = xgboost.DMatrix(data[:, 1:], label=data[:, 0], missing=np.nan)
        if ".train" not in sets:
            continue
        p = dict(params)
        if kind == ".INDEL":
            p.update({"max_depth": 7, "min_child_weight": 1, "alpha": 1.3, "lambda": 3})
        evals = [(sets[".valid"], "valid")] if ".valid" in sets else []
        xgboost.train(p, sets[".train"], 10000, evals=evals, early_stopping_rounds=1000 if evals else None,
                      verbose_eval=False)
    print("%.2f" % (time.time() - start))


def score(out, scored):
    truth = load_truth(out)
    rows = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n", scored], check=True,
                          stdout=subprocess.PIPE).stdout.decode().splitlines()
    stats = {}
    for line in rows:
        c, pos, ref, alt, flt = line.split("\t")
        kind = "SNP" if all(len(a) == len(ref) == 1 for a in alt.split(",")) else "INDEL"
        true = any(fixture.copies(truth, c, int(pos), ref, a) for a in alt.split(","))
        s = stats.setdefault(kind, [0, 0, 0, 0])  # true kept, true rejected, false kept, false rejected
        s[(0 if true else 2) + (flt == "MLrejected")] += 1
    planted = {"SNP": 0, "INDEL": 0}
    for c, pos, ref, alt in truth:
        planted["SNP" if len(ref) == len(alt) == 1 else "INDEL"] += 1
    print("%-6s %8s %8s %10s %10s %14s %14s" % ("type", "planted", "calls", "F1 before", "F1 after",
                                               "rejected false", "rejected true"))
    for kind in ("SNP", "INDEL"):
        tk, tr, fk, fr = stats.get(kind, [0, 0, 0, 0])
        before = 2.0 * (tk + tr) / (tk + tr + fk + fr + planted[kind]) if planted[kind] else 0.0
        after = 2.0 * tk / (tk + fk + planted[kind]) if planted[kind] else 0.0
        print("%-6s %8d %8d %10.4f %10.4f %13.1f%% %13.1f%%" % (
            kind, planted[kind], tk + tr + fk + fr, before, after, 100.0 * fr / max(1, fk + fr),
            100.0 * tr / max(1, tk + tr)))


if __name__ == "__main__":
    {"genome": genome, "label": label, "xgb": xgb, "score": score}[sys.argv[1]](*sys.argv[2:])

#!/usr/bin/python3
"""Data and the Python side of bench/tn_model_bench.sh.

  tn_model_bench.py make OUT ROWS APPLY_ROWS   a reference with room for the
      calls, ROWS labelled calls (INFO F0..F19 and LABEL, true and false calls
      drawn from overlapping normals) and APPLY_ROWS unlabelled ones to
      score, a stencil over the features; also OUT/rows.npy for xgboost
  tn_model_bench.py hyper OUT ROUNDS THREADS   the hyper-parameter file
  tn_model_bench.py xgb OUT THREADS ROUNDS   xgboost.train with the parameters
      the driver's layer passes, on the rows the driver trains on (contig
      "train"), the same 80/20 split by position; prints the seconds
"""
import gzip
import json
import os
import subprocess
import sys
import time

import numpy as np

SEED = 20261215
STEP = 2
HOLDOUT = 1000  # rows on the held-out contig


def contigs(rows):
    return [("train", rows * STEP + 100), ("test", HOLDOUT * STEP + 100)]


def write_ref(out, rows):
    rng = np.random.default_rng(SEED)
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for name, length in contigs(rows):
            seq = rng.choice(np.frombuffer(b"ACGT", dtype=np.uint8), size=length).tobytes().decode()
            f.write(">%s\n" % name)
            for i in range(0, length, 60):
                f.write(seq[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(out, "ref.fa")], check=True)


def header(rows, features, label):
    lines = ["##fileformat=VCFv4.2", "##QuorvaneModelID=bench-1"]
    lines += ["##contig=<ID=%s,length=%d>" % c for c in contigs(rows)]
    lines += ['##INFO=<ID=F%d,Number=1,Type=Float,Description="Feature %d">' % (i, i) for i in range(features)]
    if label:
        lines.append('##INFO=<ID=LABEL,Number=1,Type=Integer,Description="Training label">')
    lines += ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL"]
    return "\n".join(lines) + "\n"


def draw(rng, n, features):
    labels = rng.random(n) < 0.5
    shift = np.linspace(0.2, 1.0, features)
    x = rng.normal(0.0, 1.0, size=(n, features)) + np.outer(labels, shift)
    return labels.astype(np.int8), x.astype(np.float32)


def write_calls(path, rows, features, spans, label, rng):
    ref = {}
    with open(os.path.join(os.path.dirname(path), "ref.fa")) as f:
        name = None
        for line in f:
            if line.startswith(">"):
                name = line[1:].strip()
                ref[name] = []
            else:
                ref[name].append(line.strip())
    ref = {k: "".join(v) for k, v in ref.items()}
    everything = []
    with gzip.open(path + ".tmp", "wt", compresslevel=1) as f:
        f.write(header(rows, features, label))
        for contig, n in spans:
            labels, x = draw(rng, n, features)
            everything.append((labels, x))
            seq = ref[contig]
            for i in range(n):
                pos = 50 + i * STEP
                base = seq[pos - 1]
                alt = "ACGT"[("ACGT".index(base) + 1) % 4]
                info = ";".join("F%d=%.4g" % (j, v) for j, v in enumerate(x[i]))
                if label:
                    info += ";LABEL=%d" % labels[i]
                f.write("%s\t%d\t.\t%s\t%s\t.\t.\t%s\tGT\t0/1\t0/0\n" % (contig, pos, base, alt, info))
    subprocess.run("zcat %s.tmp | bgzip -@4 > %s && tabix -f -p vcf %s && rm %s.tmp" % (path, path, path, path),
                   shell=True, check=True)
    return everything


def make(out, rows, apply_rows, features=20):
    os.makedirs(out, exist_ok=True)
    room = max(rows, apply_rows)
    write_ref(out, room)
    rng = np.random.default_rng(SEED)
    (labels, x), _ = write_calls(os.path.join(out, "calls.vcf.gz"), room, features,
                                 [("train", rows), ("test", HOLDOUT)], True, rng)
    write_calls(os.path.join(out, "apply.vcf.gz"), room, features, [("train", apply_rows)], False, rng)
    np.save(os.path.join(out, "rows.npy"), np.column_stack([labels.astype(np.float32), x]))
    names = ["F%d" % i for i in range(features)]
    with open(os.path.join(out, "stencil.json"), "w") as f:
        json.dump({"ModelType": "TNModelGB", "StencilID": "bench-1",
                   "Models": {"SNP": {"Features": names}, "INDEL": {"Features": names}}}, f)


def hyper(rounds, threads):
    return {"SNP": {"num_trees": str(rounds), "early_stopping_round": str(rounds + 1), "num_threads": str(threads)}}


def xgb(out, threads, rounds):
    import xgboost
    rows = np.load(os.path.join(out, "rows.npy"))
    n = len(rows)
    # positions 50 + 2i; the layer's split keeps 80 % for training by start
    cut = int(n * 0.8)
    params = {"tree_method": "hist", "objective": "binary:logistic", "booster": "gbtree",
              "eval_metric": ["logloss", "error"], "eta": 0.05, "max_leaves": 21, "grow_policy": "lossguide",
              "max_depth": 0, "min_child_weight": 10, "gamma": 0, "alpha": 0.5, "lambda": 0.07,
              "colsample_bytree": 0.9, "subsample": 0.8, "seed": 2019, "verbosity": 0, "nthread": threads}
    t0 = time.time()
    train = xgboost.DMatrix(rows[:cut, 1:], label=rows[:cut, 0])
    valid = xgboost.DMatrix(rows[cut:, 1:], label=rows[cut:, 0])
    xgboost.train(params, train, rounds, evals=[(train, "train"), (valid, "valid")], verbose_eval=False)
    print("%.2f" % (time.time() - t0))


def main():
    cmd, out = sys.argv[1], sys.argv[2]
    if cmd == "make":
        make(out, int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "hyper":
        json.dump(hyper(int(sys.argv[3]), int(sys.argv[4])), open(os.path.join(out, "hyper.json"), "w"))
    elif cmd == "xgb":
        xgb(out, int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

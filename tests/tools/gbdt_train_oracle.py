#!/usr/bin/python3
"""Judges a booster trained through the layer with python3-xgboost.

usage: gbdt_train_oracle.py DIR
DIR holds train.csv and valid.csv (weight, label, features; "nan" missing;
negative weights are held-out rows, evaluated with |w|), params.json (the
XGBoost parameters the layer's names map to, the categorical columns, the
rounds trained and the rounds kept), ours.json (the layer's evaluation values
per round for data sets 0 and 1, its split and gain importances) and
model.json (the layer's model text after its roll-backs).

Trains the same booster in Python on the same float32 rows and checks: the
evaluation values per round equal evals_result; the layer's model has as
many rounds as were kept and predicts, on the validation rows, what the
Python model cut to those rounds predicts; the importances equal get_score
(0 for unused features). Prints what differs and exits 1, else exits 0.
"""
import json
import math
import os
import sys

import numpy as np
import xgboost as xgb


def read(path):
    rows = np.loadtxt(path, delimiter=",", dtype=np.float64)
    return np.abs(rows[:, 0]), rows[:, 1], rows[:, 2:].astype(np.float32)


def close(a, b):
    return (math.isnan(a) and math.isnan(b)) or abs(a - b) <= 1e-6 * max(1.0, abs(a), abs(b))


def main():
    d = sys.argv[1]
    params = json.load(open(os.path.join(d, "params.json")))
    ours = json.load(open(os.path.join(d, "ours.json")))
    types = ["c" if i in params["categorical"] else "q" for i in range(params["features"])]
    wt, yt, xt = read(os.path.join(d, "train.csv"))
    wv, yv, xv = read(os.path.join(d, "valid.csv"))
    dtrain = xgb.DMatrix(xt, label=yt, weight=wt, missing=np.nan, feature_types=types, enable_categorical=True)
    dvalid = xgb.DMatrix(xv, label=yv, weight=wv, missing=np.nan, feature_types=types, enable_categorical=True)
    result = {}
    booster = xgb.train([tuple(p) for p in params["xgboost"]], dtrain, num_boost_round=params["rounds"],
                        evals=[(dtrain, "d0"), (dvalid, "d1")], evals_result=result, verbose_eval=False)
    bad = []
    for s in ("d0", "d1"):
        for metric, values in result[s].items():
            mine = ours[s][metric]
            if len(mine) != len(values) or not all(close(a, b) for a, b in zip(mine, values)):
                bad.append("%s %s: layer %s, python %s" % (s, metric, mine, values))
    kept = params["kept"]
    layer = xgb.Booster()
    layer.load_model(bytearray(open(os.path.join(d, "model.json"), "rb").read()))
    if layer.num_boosted_rounds() != kept:
        bad.append("layer model has %d rounds, %d kept" % (layer.num_boosted_rounds(), kept))
    cut = booster[0:kept]
    a = layer.inplace_predict(xv, missing=np.nan)
    b = cut.inplace_predict(xv, missing=np.nan)
    if not np.allclose(a, b, rtol=1e-6, atol=1e-7):
        bad.append("predictions differ: %s vs %s" % (a[:5], b[:5]))
    for kind, key in (("weight", "split"), ("total_gain", "gain")):
        score = cut.get_score(importance_type=kind)
        want = [score.get("f%d" % i, 0.0) for i in range(params["features"])]
        if not all(close(x, y) for x, y in zip(ours[key], want)):
            bad.append("%s importance: layer %s, python %s" % (key, ours[key], want))
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

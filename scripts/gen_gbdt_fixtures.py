#!/usr/bin/python3
"""Booster fixtures judged by python3-xgboost.

Trains three small seeded models with XGBoost's Python package (one thread):
a binary model, a 5-class softprob model and a 4-class softprob model whose
first feature is categorical; and two one-split binary models whose leaves
are set so that the tumor/normal scoring tests know their probabilities. Writes each as XGBoost JSON to
testdata/gbdt/<name>.json and testdata/gbdt/cases.tsv: per model a set of
rows (NaN, infinities, values beyond float range, negative category codes)
with what Booster.inplace_predict gives on those rows as float32, after the
same reading the booster layer applies (+-inf -> +-FLT_MAX, negative
category codes missing).

Usage: /usr/bin/python3 scripts/gen_gbdt_fixtures.py          (writes)
       /usr/bin/python3 scripts/gen_gbdt_fixtures.py --check  (ctest)
The check loads the stored models in python3-xgboost and fails when its
predictions on the stored rows differ from the table; 77 (skipped) without
python3-xgboost unless QV_REQUIRE_ORACLES is set.
"""
import json
import math
import os
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
OUT = os.path.join(ROOT, "testdata", "gbdt")
FLT_MAX = 3.4028234663852886e38
MODELS = ("binary", "multi5", "cat4", "tn_snp", "tn_indel")


def layer_rows(rows, categorical):
    """Rows as the booster layer hands them to XGBoost."""
    import numpy as np
    out = []
    for row in rows:
        vals = []
        for c, v in enumerate(row):
            if v != v:
                vals.append(float("nan"))
            elif c in categorical and v < 0:
                vals.append(float("nan"))
            else:
                f = np.float32(v) if abs(v) < 1e39 else np.float32(np.inf if v > 0 else -np.inf)
                if np.isinf(f):
                    f = np.float32(FLT_MAX if f > 0 else -FLT_MAX)
                vals.append(float(f))
        out.append(vals)
    return np.array(out, dtype=np.float32)


def train():
    import numpy as np
    import xgboost as xgb
    rng = np.random.default_rng(6502)
    models = {}

    x = rng.normal(size=(300, 4))
    x[rng.random(x.shape) < 0.05] = np.nan
    y = ((np.nan_to_num(x[:, 0]) + 0.5 * np.nan_to_num(x[:, 1]) - 0.3 * np.nan_to_num(x[:, 2])) > 0).astype(int)
    d = xgb.DMatrix(x, label=y, missing=np.nan)
    models["binary"] = (xgb.train({"objective": "binary:logistic", "max_depth": 3, "eta": 0.3, "nthread": 1,
                                   "seed": 1}, d, num_boost_round=6), set())

    x = rng.normal(size=(300, 3))
    y = np.clip(np.floor(x[:, 0] * 1.5 + 2.5), 0, 4).astype(int)
    d = xgb.DMatrix(x, label=y)
    models["multi5"] = (xgb.train({"objective": "multi:softprob", "num_class": 5, "max_depth": 2, "eta": 0.3,
                                   "nthread": 1, "seed": 1}, d, num_boost_round=5), set())

    codes = rng.integers(0, 6, size=300).astype(float)
    q = rng.normal(size=(300, 2))
    x = np.column_stack([codes, q])
    y = (codes.astype(int) % 4 + (q[:, 0] > 1).astype(int)) % 4
    d = xgb.DMatrix(x, label=y, feature_types=["c", "q", "q"], enable_categorical=True)
    models["cat4"] = (xgb.train({"objective": "multi:softprob", "num_class": 4, "max_depth": 2, "eta": 0.3,
                                 "nthread": 1, "seed": 1, "tree_method": "hist", "max_cat_to_onehot": 1},
                                d, num_boost_round=5), {0})
    # One split on the only feature with set leaf values, so that scoring
    # tests know each record's probability: below the threshold p = 0.5
    # (margin 0) or 0.1, at or above it p = 0.9 or 0.88.
    for name, threshold, low, high in (("tn_snp", 20.0, 0.0, math.log(9.0)),
                                        ("tn_indel", 30.0, -math.log(9.0), 2.0)):
        x = rng.normal(loc=threshold, scale=10.0, size=(200, 1))
        y = (x[:, 0] >= threshold).astype(int)
        b = xgb.train({"objective": "binary:logistic", "max_depth": 1, "eta": 1.0, "nthread": 1, "seed": 1,
                       "base_score": 0.5, "min_child_weight": 0}, xgb.DMatrix(x, label=y), num_boost_round=1)
        doc = json.loads(b.save_raw(raw_format="json").decode())
        tree = doc["learner"]["gradient_booster"]["model"]["trees"][0]
        tree["split_conditions"] = [threshold, low, high]
        tree["base_weights"] = [0.0, low, high]
        tree["default_left"] = [1, 0, 0]
        fixed = xgb.Booster()
        fixed.load_model(bytearray(json.dumps(doc).encode()))
        models[name] = (fixed, set())
    return models


def case_rows(name):
    inf, nan = float("inf"), float("nan")
    if name == "binary":
        return [[0.1, -0.2, 0.3, 0.0], [1.5, 2.0, -1.0, 0.5], [nan, nan, nan, nan], [inf, -inf, 0.0, 1.0],
                [1e300, -1e300, 2.5, -3.0], [-0.7, 0.05, nan, 2.0], [3.0, -3.0, 3.0, -3.0]]
    if name == "tn_snp":
        return [[10.0], [19.5], [20.0], [30.0], [nan]]
    if name == "tn_indel":
        return [[10.0], [29.0], [30.0], [80.0], [nan]]
    if name == "multi5":
        return [[-2.0, 0.0, 1.0], [-0.5, 1.0, 0.0], [0.0, 0.0, 0.0], [0.7, -1.0, 2.0], [2.0, nan, -1.0],
                [inf, 0.0, 0.0]]
    return [[0.0, 0.1, 0.2], [1.0, 1.5, -0.2], [2.0, -1.0, 0.0], [3.0, 2.0, 1.0], [5.0, 0.0, 0.0],
            [-1.0, 0.3, 0.3], [nan, 1.2, -0.5], [4.0, nan, nan]]


def predictions(booster, rows, categorical):
    import numpy as np
    x = layer_rows(rows, categorical)
    booster.set_param({"nthread": 1})
    p = booster.inplace_predict(x, missing=np.nan)
    return [[float(v) for v in np.atleast_1d(r)] for r in p]


def fmt(v):
    return "nan" if v != v else repr(float(v))


def table(models_json):
    import xgboost as xgb
    lines = ["# model\trow\tpredictions"]
    for name in MODELS:
        b = xgb.Booster()
        b.load_model(bytearray(models_json[name].encode()))
        cat = {0} if name == "cat4" else set()
        rows = case_rows(name)
        for row, pred in zip(rows, predictions(b, rows, cat)):
            lines.append("%s\t%s\t%s" % (name, ",".join(fmt(v) for v in row), ",".join(fmt(v) for v in pred)))
    return "\n".join(lines) + "\n"


def main():
    check = "--check" in sys.argv[1:]
    try:
        import xgboost  # noqa: F401
    except ImportError:
        if os.environ.get("QV_REQUIRE_ORACLES", "") not in ("", "0"):
            print("python3-xgboost is missing (QV_REQUIRE_ORACLES is set)")
            return 1
        print("skipped: python3-xgboost is missing")
        return 77
    if check:
        models_json = {}
        for name in MODELS:
            with open(os.path.join(OUT, name + ".json")) as fh:
                models_json[name] = fh.read()
        with open(os.path.join(OUT, "cases.tsv")) as fh:
            if fh.read() != table(models_json):
                print("testdata/gbdt/cases.tsv differs from python3-xgboost's predictions")
                return 1
        print("python3-xgboost predicts the table")
        return 0
    os.makedirs(OUT, exist_ok=True)
    models_json = {}
    for name, (booster, _) in train().items():
        raw = booster.save_raw(raw_format="json").decode()
        models_json[name] = raw
        with open(os.path.join(OUT, name + ".json"), "w") as fh:
            fh.write(raw)
    with open(os.path.join(OUT, "cases.tsv"), "w") as fh:
        fh.write(table(models_json))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Model payloads written by the program's own trainers, for the tests that
damage boosters: TNModelTrain on the tumor/normal fixture, CNVModelTrain on
the copy-number fixture, DNAModelTrain on the labelled DNA model fixture and
LongReadSV --train_param on a seeded candidate table, each with a few trees.
Each model file is opened with the built-in key and its payload (the JSON
document holding the booster texts) written to
testdata/gbdt/trained/<loader kind>.json.

Usage: /usr/bin/python3 scripts/gen_trained_boosters.py BUILD/variant/driver
"""
import json
import os
import random
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
OUT = os.path.join(ROOT, "testdata", "gbdt", "trained")
REF = os.path.join(ROOT, "testdata", "ref.fa")


def main():
    driver = os.path.abspath(sys.argv[1])
    os.environ["QV_DRIVER"] = driver
    import cnv_model_fixture
    import dna_model_fixture
    import model_file
    import tn_model_fixture
    from e2e_util import indexed_vcf, run

    os.makedirs(OUT, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="trained_boosters_")
    key = model_file.builtin_key(tmp)

    def drive(args):
        rc, err = run(driver, args, timeout=600)
        if rc != 0:
            sys.exit("failed: %s\n%s" % (" ".join(args), err))

    def keep(name, model):
        _, payload = model_file.open_model_file(model, key)
        with open(os.path.join(OUT, name + ".json"), "w") as f:
            f.write(json.dumps(json.loads(payload), indent=None, sort_keys=True) + "\n")

    # Tumor/normal: two binary boosters.
    paths, _ = tn_model_fixture.make(tmp, REF)
    stencil = os.path.join(tmp, "tn_stencil.model")
    drive(["--algo", "TNModelTrain", "--param",
           tn_model_fixture.write_json(os.path.join(tmp, "tn_stencil.json"), tn_model_fixture.stencil_doc()), stencil])
    hyper = tn_model_fixture.write_json(os.path.join(tmp, "tn_hyper.json"), tn_model_fixture.hyper_doc("12", "12"))
    model = os.path.join(tmp, "tn.model")
    drive(["-t", "2", "-r", REF, "--algo", "TNModelTrain", "-v", paths["labels"], "-m", stencil, "-h", hyper, model])
    keep("tn", model)

    # Copy number: one booster of five classes.
    segs, _ = cnv_model_fixture.make(tmp, REF)
    stencil = os.path.join(tmp, "cnv_stencil.model")
    drive(["--algo", "CNVModelTrain", "--param",
           cnv_model_fixture.write_json(os.path.join(tmp, "cnv_stencil.json"), cnv_model_fixture.stencil_doc()),
           stencil])
    hyper = cnv_model_fixture.write_json(os.path.join(tmp, "cnv_hyper.json"), cnv_model_fixture.hyper_doc("4", "4"))
    model = os.path.join(tmp, "cnv.model")
    drive(["-t", "2", "-r", REF, "--algo", "CNVModelTrain", "-v", segs, "-m", stencil, "-h", hyper, model])
    keep("cnv", model)

    # DNA: four-class SNP and INDEL boosters over categorical and numeric
    # columns and an expression.
    vcf = indexed_vcf(os.path.join(tmp, "dna.vcf"),
                      dna_model_fixture.with_labels(dna_model_fixture.vcf_text(21, 2, False), 21, 2))
    stencil = os.path.join(tmp, "dna_stencil.model")
    drive(["--algo", "DNAModelTrain", "--param",
           dna_model_fixture.write_json(os.path.join(tmp, "dna_stencil.json"), dna_model_fixture.param_doc({})),
           stencil])
    hyper = dna_model_fixture.write_json(os.path.join(tmp, "dna_hyper.json"),
                                         {"num_trees": 4, "early_stopping_round": 4, "learning_rate": 0.3,
                                          "num_leaves": 8})
    model = os.path.join(tmp, "dna.model")
    drive(["-t", "2", "-r", REF, "--algo", "DNAModelTrain", "-m", stencil, "-h", hyper, "-v", vcf, model])
    keep("dna", model)

    # LongReadSV: a binary booster over the candidate features, "type"
    # categorical.
    rng = random.Random(5)
    header = "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,predict\n"
    for part, n in (("train", 600), ("valid", 200)):
        with open(os.path.join(tmp, "lrsv_%s.csv" % part), "w") as f:
            f.write(header)
            for i in range(n):
                true = rng.random() < 0.5
                cnt = rng.randint(3, 30) if true else rng.randint(1, 8)
                f.write("%d,%s,%d,%d,%d,%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,0\n" % (
                    1 if true else 7, "c%d" % i, rng.randint(0, 3), rng.randint(50, 5000), cnt,
                    rng.randint(10, 60), rng.random() * 50, rng.random() * 50, rng.random() * 40,
                    rng.random(), rng.random(), rng.random()))
    params = os.path.join(tmp, "lrsv.json")
    with open(params, "w") as f:
        json.dump({"model_id": "lrsv-trained", "train_data": os.path.join(tmp, "lrsv_train.csv"),
                   "valid_data": os.path.join(tmp, "lrsv_valid.csv"),
                   "hyper_param": {"num_trees": "6", "early_stopping_round": "6"}}, f)
    model = os.path.join(tmp, "lrsv.model")
    drive(["-t", "2", "-r", REF, "--algo", "LongReadSV", "--train_param", params, model])
    keep("lrsv", model)


if __name__ == "__main__":
    main()

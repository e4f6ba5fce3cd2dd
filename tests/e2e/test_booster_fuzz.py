"""Damaged booster texts through every algo that loads one (TNModelApply,
DNAModelApply, CNVModelApply, LongReadSV --model, Kestrane --apply): tree
counts past the trees given, node arrays of other lengths, child and
split-feature indices out of range, non-finite leaves, groups past the
classes, cut texts, texts past the parse bounds. Each run ends with a
message naming the model file and a non-zero status, never a signal. The
models are sealed here around the fixture boosters of testdata/gbdt; the
sound ones are run too, to show the damaged ones fail for their booster."""
import concurrent.futures
import copy
import json
import os
import unittest

from e2e_util import BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf, need, run

try:
    import model_file
except ImportError:  # judged by need() below
    model_file = None

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
GBDT = os.path.join(TESTDATA, "gbdt")


def booster(name):
    with open(os.path.join(GBDT, name)) as f:
        return json.load(f)


def trees(doc):
    return doc["learner"]["gradient_booster"]["model"]["trees"]


def model_param(doc):
    return doc["learner"]["gradient_booster"]["model"]["gbtree_model_param"]


def first(tree, split):
    return next(i for i, c in enumerate(tree["left_children"]) if (c != -1) == split)


def edited(edit):
    """A case: the booster as text after edit (which changes the document
    or returns the text itself)."""
    def make(doc):
        doc = copy.deepcopy(doc)
        text = edit(doc)
        return text if isinstance(text, str) else json.dumps(doc)
    return make


def set_key(get, key, value):
    def edit(doc):
        get(doc)[key] = value
    return edit


def set_item(key, at, value):
    def edit(doc):
        t = trees(doc)[0]
        t[key][at(t)] = value
    return edit


def drop_last(key):
    def edit(doc):
        trees(doc)[0][key].pop()
    return edit


def num_trees_plus(n):
    def edit(doc):
        model_param(doc)["num_trees"] = str(int(model_param(doc)["num_trees"]) + n)
    return edit


def cut(fraction):
    def edit(doc):
        text = json.dumps(doc)
        return text[:int(len(text) * fraction)]
    return edit


def leaf_nan(doc):
    t = trees(doc)[0]
    t["split_conditions"][first(t, False)] = 12345.5
    return json.dumps(doc).replace("12345.5", "NaN")


CASES = [
    ("one tree more than given", edited(num_trees_plus(1))),
    ("300000000 trees", edited(set_key(model_param, "num_trees", "300000000"))),
    ("no trees given", edited(lambda d: trees(d).clear())),
    ("left child out of range", edited(set_item("left_children", lambda t: first(t, True), 1000000))),
    ("right child negative", edited(set_item("right_children", lambda t: first(t, True), -7))),
    ("child is the root", edited(set_item("left_children", lambda t: first(t, True), 0))),
    ("split feature out of range", edited(set_item("split_indices", lambda t: first(t, True), 999))),
    ("split feature negative", edited(set_item("split_indices", lambda t: first(t, True), -1))),
    ("left_children short", edited(drop_last("left_children"))),
    ("split_conditions short", edited(drop_last("split_conditions"))),
    ("node count past arrays", edited(lambda d: trees(d)[0]["tree_param"].update(num_nodes="100000"))),
    ("leaf value NaN", edited(leaf_nan)),
    ("tree group past classes", edited(lambda d: d["learner"]["gradient_booster"]["model"]["tree_info"]
                                       .__setitem__(0, 99))),
    ("no feature count", edited(set_key(lambda d: d["learner"]["learner_model_param"], "num_feature", "x"))),
    ("cut in half", edited(cut(0.5))),
    ("cut at the end", edited(cut(0.999))),
    # An empty text is a model without that booster for some loaders.
    ("blank text", edited(lambda d: " \n")),
    ("no JSON", edited(lambda d: "tree\x01\x02")),
    ("nested past the bound", edited(lambda d: "[" * 100 + "]" * 100)),
]


def model_doc(loader, text, named="len,cnt"):
    """The payload of a model for loader holding text as each booster."""
    features = ["QUAL", "DP", "GQ"]
    if loader in ("DNAModelApply", "Kestrane"):
        return {"model_ID": "", "algo_name": "Kestrane", "algo_param": "", "model_version": 2,
                "SNP_features": features, "INDEL_features": features, "SNP_model": text, "INDEL_model": text}
    if loader == "TNModelApply":
        return {"ModelType": "TNModelGB", "Models": {k: {"Features": features, "LGBM": text}
                                                     for k in ("SNP", "INDEL")}}
    if loader == "CNVModelApply":
        return {"ModelType": "CNVModel", "Models": {"diploid": {"Features": features, "LGBM": text}}}
    return {"ModelType": "LGBM", "model_id": "M1", "model_version": 1, "features": named, "LGBM": text}


def sound_booster(loader):
    if loader in ("DNAModelApply", "Kestrane", "CNVModelApply"):
        return booster("cat4.json")
    doc = booster("binary.json")
    if loader == "LongReadSV":
        # Its rows hold the two features the model names.
        doc["learner"]["learner_model_param"]["num_feature"] = "2"
        doc["learner"]["feature_names"] = doc["learner"]["feature_types"] = []
        for t in trees(doc):
            t["split_indices"] = [min(i, 1) for i in t["split_indices"]]
    return doc


@need(DRIVER, "the driver (QV_DRIVER)")
@need(BGZIP and TABIX, "bgzip and tabix")
@need(model_file, "the python cryptography module")
class DamagedBoostersEndWithAMessage(ScratchTestCase):
    scratch_prefix = "e2e_damaged_trees_"
    LOADERS = ("TNModelApply", "DNAModelApply", "CNVModelApply", "LongReadSV", "Kestrane")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = model_file.builtin_key(cls.tmp)
        cls.vcf = indexed_vcf(os.path.join(cls.tmp, "calls.vcf"), (
            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
            '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
            '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Quality">\n'
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
            "chr1\t1200\t.\tA\tC\t50\tPASS\tDP=30\tGT:GQ\t0/1:40\n"
            "chr1\t1500\t.\tAT\tA\t50\tPASS\tDP=30\tGT:GQ\t0/1:40\n"))

    def args(self, loader, model, out):
        if loader == "LongReadSV":
            return ["-r", REF, "-i", BAM, "--algo", "LongReadSV", "--model", model, out]
        if loader == "Kestrane":
            return ["-r", REF, "-i", BAM, "--interval", "chr1:1-3000", "--algo", "Kestrane", "--model", model,
                    "--apply", out + ".scored.vcf.gz", out]
        return ["-r", REF, "--algo", loader, "-m", model, "-v", self.vcf, out]

    def drive(self, loader, name, text, **doc):
        folder = os.path.join(self.tmp, loader, name.replace(" ", "_"))
        os.makedirs(folder)
        model = model_file.seal_model_file(os.path.join(folder, "m.model"),
                                           json.dumps(model_doc(loader, text, **doc)), self.key)
        out = os.path.join(folder, "out.vcf.gz")
        rc, err = run(DRIVER, self.args(loader, model, out), timeout=120)
        return model, out, rc, err

    def test_every_loader_refuses_every_damaged_booster_with_a_message(self):
        jobs = [(loader, name, make(sound_booster(loader))) for loader in self.LOADERS for name, make in CASES]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda j: self.drive(*j), jobs))
        for (loader, name, _), (model, out, rc, err) in zip(jobs, results):
            with self.subTest(loader=loader, case=name):
                self.assertGreater(rc, 0, "ends with a status, not a signal: %s" % err)
                # The last line says why, naming the model file.
                why = err.rstrip("\n").rsplit("\n", 1)[-1]
                self.assertIn(model, why, err)
                self.assertIn("booster", why, err)
                for crash in ("terminate called", "Segmentation", "std::", "json.exception"):
                    self.assertNotIn(crash, err)
                self.assertFalse(os.path.exists(out), err)

    def test_the_sound_boosters_load(self):
        # The same documents with the fixture boosters get past loading: the
        # damaged ones fail for their booster, not for the document.
        for loader in self.LOADERS:
            with self.subTest(loader=loader):
                _, _, rc, err = self.drive(loader, "sound", json.dumps(sound_booster(loader)))
                why = err.rstrip("\n").rsplit("\n", 1)[-1]
                self.assertNotIn("booster", why, err)
                self.assertGreaterEqual(rc, 0, err)

    def test_a_booster_of_another_width_than_the_named_features_is_refused(self):
        # The rows hold the features the model names: two for this booster.
        sound = json.dumps(sound_booster("LongReadSV"))
        for case, named in (("fewer", "len"), ("more", "len,cnt,dp")):
            with self.subTest(case=case):
                model, out, rc, err = self.drive("LongReadSV", "width_" + case, sound, named=named)
                self.assertEqual(rc, 1, err)
                self.assertIn("LongReadSV: The model file %s is invalid, its booster takes 2 features, its features "
                              "name %d" % (model, len(named.split(","))), err)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()

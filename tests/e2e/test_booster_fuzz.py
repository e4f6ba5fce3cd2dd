"""Boosters the trainers wrote (testdata/gbdt/trained, made by
scripts/gen_trained_boosters.py with TNModelTrain, CNVModelTrain,
DNAModelTrain and LongReadSV's training), damaged and sealed into model files
as the writer does, through the five algos that load one: TNModelApply,
CNVModelApply, DNAModelApply, Kestrane --apply and LongReadSV --model. The
damages are the rules' boundary rows (a split feature at the feature count,
a left child at the node count, two children that are one node, a node that
is its own child, parents out of range, a tree twice, another class count or
objective, tree_info moved, num_parallel_tree above 1, every feature typed
categorical, a huge base score or category, a chain of nodes) and a seeded
sample of every field set to out-of-range, boundary and wrong-type values,
random byte changes and cuts, and numbers past a double (huge exponents,
thousands of digits) in the booster text. No run ends with a signal; a
refused model is named with its booster on the last line of the message, one
line of bounded length in the program's words; an accepted one writes
probabilities in [0, 1]. The model documents around the boosters are damaged
too: every field and section set to each other type, every number past a
double and a listed name given a line break, each refused on one bounded
line naming the model file (and the field of a type).

QV_BOOSTER_FUZZ_RUNS=N (bench/fuzz.sh booster) draws N field damages and N/4
byte damages per algo instead of the sample."""
import concurrent.futures
import copy
import gzip
import json
import os
import random
import re
import unittest

from e2e_util import BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf, need, run

try:
    import model_file
    import cnv_model_fixture
    import dna_model_fixture
    import tn_model_fixture
except ImportError:  # judged by need() below
    model_file = None

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRAINED = os.path.join(TESTDATA, "gbdt", "trained")
INT32_MAX = 2 ** 31 - 1

# Per algo: the trained payload, the keys of the booster damaged in it, the
# INFO key of its probabilities (None: it writes none).
LOADERS = {
    "TNModelApply": ("tn.json", ("Models", "SNP", "LGBM"), "ML_PROB"),
    "CNVModelApply": ("cnv.json", ("Models", "diploid", "LGBM"), "PROBS"),
    "DNAModelApply": ("dna.json", ("SNP_model",), "ML_PROB"),
    "Kestrane": ("dna.json", ("INDEL_model",), "ML_PROB"),
    "LongReadSV": ("lrsv.json", ("LGBM",), None),
}


def load_payload(name):
    with open(os.path.join(TRAINED, name)) as f:
        return json.load(f)


def booster_of(payload, keys):
    at = payload
    for k in keys:
        at = at[k]
    return at.rstrip("\0")


def with_booster(payload, keys, text):
    doc = copy.deepcopy(payload)
    at = doc
    for k in keys[:-1]:
        at = at[k]
    at[keys[-1]] = text
    return doc


def trees(b):
    return b["learner"]["gradient_booster"]["model"]["trees"]


def first_split(t, start=0):
    return next((i for i, c in enumerate(t["left_children"]) if c != -1 and i >= start), -1)


def split_tree(b, last=False):
    """The first (or last) tree that has a split."""
    ts = [t for t in trees(b) if first_split(t) >= 0]
    return ts[-1] if last else ts[0]


def classes(b):
    return max(1, int(b["learner"]["learner_model_param"]["num_class"]))


def features(b):
    return int(b["learner"]["learner_model_param"]["num_feature"])


def chain(b):
    t = trees(b)[0]
    n = 401
    inner = [i % 2 == 0 and i + 2 < n for i in range(n)]
    t["left_children"] = [i + 1 if inner[i] else -1 for i in range(n)]
    t["right_children"] = [i + 2 if inner[i] else -1 for i in range(n)]
    t["parents"] = [INT32_MAX] + [(i - 1) // 2 * 2 for i in range(1, n)]
    for k in ("split_conditions", "base_weights", "loss_changes", "sum_hessian"):
        t[k] = [0.5] * n
    for k in ("split_indices", "split_type", "default_left"):
        t[k] = [0] * n
    for k in ("categories", "categories_nodes", "categories_segments", "categories_sizes"):
        t[k] = []
    t["tree_param"]["num_nodes"] = str(n)


def twice(b):
    m = b["learner"]["gradient_booster"]["model"]
    for k in range(classes(b)):
        m["trees"].append(copy.deepcopy(m["trees"][k]))
        m["tree_info"].append(k)
    m["gbtree_model_param"]["num_trees"] = str(len(m["trees"]))


def other_classes(b):
    p = b["learner"]["learner_model_param"]
    binary = p["num_class"] == "0"
    p["num_class"] = "2" if binary else "0"
    b["learner"]["objective"] = ({"name": "multi:softprob", "softmax_multiclass_param": {"num_class": "2"}}
                                 if binary else {"name": "binary:logistic", "reg_loss_param": {"scale_pos_weight": "1"}})
    info = b["learner"]["gradient_booster"]["model"]["tree_info"]
    info[:] = [t % 2 if binary else 0 for t in range(len(info))]


def huge_category(b):
    t = split_tree(b)
    i = first_split(t)
    t["split_type"][i] = 1
    t["split_conditions"][i] = float("nan")
    t["categories"], t["categories_nodes"], t["categories_segments"], t["categories_sizes"] = \
        [2147483646], [i], [0], [1]


def set_at(get, key, value):
    def edit(b):
        get(b)[key] = value(b) if callable(value) else value
    return edit


def node_edit(key, value, last=False, start=0):
    """key of the tree's first split node at or after start set to value(tree, node)."""
    def edit(b):
        t = split_tree(b, last)
        i = first_split(t, start)
        if i < 0:
            i = first_split(t)
        t[key][i] = value(t, i)
    return edit


def lparam(b):
    return b["learner"]["learner_model_param"]


def gparam(b):
    return b["learner"]["gradient_booster"]["model"]["gbtree_model_param"]


NAMED = [
    ("split feature at the feature count", lambda b: node_edit("split_indices", lambda t, i: features(b))(b)),
    ("left child at the node count", node_edit("left_children", lambda t, i: int(t["tree_param"]["num_nodes"]))),
    ("two children are one node", node_edit("right_children", lambda t, i: t["left_children"][i])),
    ("a node is its own child", node_edit("left_children", lambda t, i: i, last=True, start=1)),
    ("parent -2", lambda b: split_tree(b)["parents"].__setitem__(1, -2)),
    ("parent -1", lambda b: split_tree(b)["parents"].__setitem__(1, -1)),
    ("parent 2^31-1", lambda b: split_tree(b, True)["parents"].__setitem__(1, INT32_MAX)),
    ("two trees of one id", lambda b: trees(b)[1].__setitem__("id", 0)),
    ("a tree given twice", twice),
    ("7 classes", set_at(lparam, "num_class", "7")),
    ("64 classes", set_at(lparam, "num_class", "64")),
    ("another class count and objective", other_classes),
    ("objective binary:logitraw", lambda b: b["learner"]["objective"].__setitem__("name", "binary:logitraw")),
    ("objective reg:squarederror", lambda b: b["learner"].__setitem__("objective", {"name": "reg:squarederror"})),
    ("tree_info moved", lambda b: b["learner"]["gradient_booster"]["model"]["tree_info"].__setitem__(
        0, 1 - min(1, b["learner"]["gradient_booster"]["model"]["tree_info"][0]))),
    ("num_parallel_tree 2", set_at(gparam, "num_parallel_tree", "2")),
    ("num_parallel_tree 7", set_at(gparam, "num_parallel_tree", "7")),
    ("every feature typed categorical", lambda b: b["learner"].__setitem__("feature_types", ["c"] * features(b))),
    ("base_score 1e30", set_at(lparam, "base_score", "1E30")),
    ("category 2147483646", huge_category),
    ("a chain of 200 nodes", chain),
]


def leaves(doc, path=()):
    """(path, value) of every scalar of the learner and of the first and last tree."""
    if isinstance(doc, dict):
        for k, v in doc.items():
            yield from leaves(v, path + (k,))
    elif isinstance(doc, list):
        if path[-1:] == ("trees",):
            for i in sorted({0, len(doc) - 1}):
                yield from leaves(doc[i], path + (i,))
        else:
            for i, v in enumerate(doc):
                yield from leaves(v, path + (i,))
    else:
        yield path, doc


def field_damages(sound, rng, count):
    """count seeded (name, edit) pairs: a value set out of range, at a
    boundary or to another type."""
    paths = list(leaves(sound))
    n_feat = features(sound)
    out = []
    for _ in range(count):
        path, value = paths[rng.randrange(len(paths))]
        nodes = None
        if "trees" in path:
            t = sound["learner"]["gradient_booster"]["model"]["trees"][path[path.index("trees") + 1]]
            nodes = int(t["tree_param"]["num_nodes"])
        choices = [-1, -2, INT32_MAX, 2 ** 40, n_feat, 0.5, "x", None, [], 1e30]
        if nodes:
            choices += [nodes, nodes - 1]
        if isinstance(value, str):
            choices += ["-1", str(n_feat), "1E30", "", "2"]
        new = rng.choice(choices)

        def edit(b, path=path, new=new):
            at = b
            for k in path[:-1]:
                at = at[k]
            at[path[-1]] = new
        out.append(("%s = %r" % ("/".join(map(str, path)), new), edit))
    return out


# Numbers no double holds, as a trainer's text never writes them.
HUGE_NUMBERS = ("1E99999", "-1E99999", "1" * 5000, "9" * 400 + "E400")


def number_damages(text):
    """The booster text with a number of its first split, of its leaf
    weights and of its learner's parameters past a double's range."""
    out = []
    for key in ("split_conditions", "base_weights"):
        at = text.index('"%s":[' % key) + len(key) + 4
        end = at + re.match(r"[-+0-9.eE]+", text[at:]).end()
        out += [("%s[0] = %s" % (key, n[:12]), text[:at] + n + text[end:]) for n in HUGE_NUMBERS]
    at = text.index('"num_feature":"') + len('"num_feature":"')
    end = text.index('"', at)
    out.append(("num_feature = 5000 digits", text[:at] + "9" * 5000 + text[end:]))
    return out


def byte_damages(text, rng, count):
    out = []
    for k in range(count):
        at = rng.randrange(len(text))
        if k % 4 == 3:
            out.append(("cut at %d" % at, text[:at]))
        else:
            out.append(("byte %d" % at, text[:at] + chr(rng.randrange(32, 127)) + text[at + 1:]))
    return out


def document_fields(doc, keys, path=()):
    """(path, value) of every field and section of a model document, the
    boosters (keys) left to the booster damages."""
    for k, v in doc.items():
        here = path + (k,)
        if isinstance(v, str) and k in ("LGBM", "SNP_model", "INDEL_model"):
            continue
        yield here, v
        if isinstance(v, dict):
            yield from document_fields(v, keys, here)
        elif isinstance(v, list) and v:
            yield here + (0,), v[0]


def document_damages(doc, path, value):
    """(name, document text, field the refusal must name) for the field at
    path set to each other type, and a number of it past a double."""
    others = {"a number": 7, "a string": "x", "null": None, "an array": [1], "an object": {"x": 1}}
    mine = ("a number" if isinstance(value, (int, float)) and not isinstance(value, bool) else
            "a string" if isinstance(value, str) else "an array" if isinstance(value, list) else
            "an object" if isinstance(value, dict) else "null")
    field = "/" + "/".join(map(str, path))
    out = []
    for kind, other in others.items():
        # A list of names may be given as one comma-separated text.
        if kind == mine or (kind == "a string" and mine == "an array" and all(isinstance(v, str) for v in value)):
            continue
        # A copy that shares no list between fields (a deep copy keeps the
        # sharing of the fixture's lists).
        edited = json.loads(json.dumps(doc))
        at = edited
        for k in path[:-1]:
            at = at[k]
        at[path[-1]] = other
        out.append(("%s = %s" % (field, kind), json.dumps(edited), field))
    if mine == "a string" and isinstance(path[-1], int):
        # A name in a list (a feature) holding a line break and a tab.
        edited = json.loads(json.dumps(doc))
        at = edited
        for k in path[:-1]:
            at = at[k]
        at[path[-1]] = value + "\nInjected\tline"
        out.append(("%s = a line break" % field, json.dumps(edited), None))
    if mine == "a number":
        for huge in ("1E99999", "9" * 5000000):
            edited = json.loads(json.dumps(doc))
            at = edited
            for k in path[:-1]:
                at = at[k]
            at[path[-1]] = "@HUGE@"
            out.append(("%s = %s" % (field, huge[:12]), json.dumps(edited).replace('"@HUGE@"', huge), None))
    return out


def probabilities(path, key):
    values = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            m = re.search(r"(?:^|;)%s=([^;\t]*)" % key, line.split("\t")[7])
            if m:
                values += [float(v) for v in m.group(1).split(",")]
    return values


@need(DRIVER, "the driver (QV_DRIVER)")
@need(BGZIP and TABIX, "bgzip and tabix")
@need(model_file, "the python cryptography and numpy modules")
class DamagedTrainedBoosters(ScratchTestCase):
    scratch_prefix = "e2e_booster_fuzz_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = model_file.builtin_key(cls.tmp)
        tn = tn_model_fixture.header() + "".join(
            "chr1\t%d\t.\tA\tC\t.\t.\tDP=%d;TLOD=%.1f\tGT:AD:AF:DP\t0/1:%d,%d:%.3f:%d\t0/0:30,%d:%.3f:%d\n" % (
                pos, 60 + k, 4.0 + 3 * k, 30 - k, 6 + 2 * k, (6 + 2 * k) / (36.0 + k), 36 + k, k % 3,
                (k % 3) / 30.0, 30 + k % 3) for k, pos in enumerate(range(1001, 1400, 40)))
        cls.inputs = {
            "TNModelApply": indexed_vcf(os.path.join(cls.tmp, "tn.vcf"), tn),
            "CNVModelApply": cnv_model_fixture.make(cls.tmp, REF)[0],
            "DNAModelApply": indexed_vcf(os.path.join(cls.tmp, "dna.vcf"), dna_model_fixture.vcf_text(21, 2, False)),
        }

    def args(self, loader, model, out):
        if loader == "LongReadSV":
            return ["-r", REF, "-i", BAM, "--algo", "LongReadSV", "--model", model, out]
        if loader == "Kestrane":
            return ["-r", REF, "-i", BAM, "--interval", "chr1:1-3000", "--algo", "Kestrane", "--model", model,
                    "--apply", out + ".scored.vcf.gz", out]
        return ["-r", REF, "--algo", loader, "-m", model, "-v", self.inputs[loader], out]

    def drive(self, job):
        loader, index, name, text = job
        payload_name, keys, _ = LOADERS[loader]
        folder = os.path.join(self.tmp, loader, str(index))
        os.makedirs(folder)
        doc = with_booster(load_payload(payload_name), keys, text)
        model = model_file.seal_model_file(os.path.join(folder, "m.model"), json.dumps(doc), self.key)
        out = os.path.join(folder, "out.vcf.gz")
        rc, err = run(DRIVER, self.args(loader, model, out), timeout=120)
        return model, out, rc, err

    def jobs(self):
        runs = int(os.environ.get("QV_BOOSTER_FUZZ_RUNS", "0") or "0")
        jobs = []
        for loader, (payload_name, keys, _) in LOADERS.items():
            rng = random.Random("booster-fuzz-" + loader)
            text = booster_of(load_payload(payload_name), keys)
            sound = json.loads(text)
            damaged = []
            for name, edit in NAMED + field_damages(sound, rng, max(runs, 6)):
                b = copy.deepcopy(sound)
                edit(b)
                damaged.append((name, json.dumps(b), name in dict(NAMED)))
            damaged += [(name, t, False) for name, t in byte_damages(text, rng, max(runs // 4, 4))]
            damaged += [(name, t, True) for name, t in number_damages(text)]
            jobs += [(loader, i, name, t, must) for i, (name, t, must) in enumerate(damaged)]
        return jobs

    def test_damaged_boosters_are_refused_naming_the_model_or_score_probabilities(self):
        jobs = self.jobs()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda j: self.drive(j[:4]), jobs))
        refused = {}
        for (loader, _, name, _, must), (model, out, rc, err) in zip(jobs, results):
            with self.subTest(loader=loader, damage=name):
                self.assertGreaterEqual(rc, 0, "ends with a status, not a signal: %s" % err)
                for crash in ("terminate called", "Segmentation", "AddressSanitizer", "runtime error:",
                              "json.exception", "Stack trace"):
                    self.assertNotIn(crash, err)
                if rc != 0:
                    refused[loader] = refused.get(loader, 0) + 1
                    why = err.rstrip("\n").rsplit("\n", 1)[-1]
                    self.assertIn(model, why, err)
                    self.assertIn("booster", why, err)
                    self.assertTrue(why.startswith("Error: "), why)
                    self.assertLess(len(why), 1000, why[:2000])
                    self.assertFalse(os.path.exists(out), err)
                    continue
                self.assertFalse(must, "accepted: %s" % err)
                key = LOADERS[loader][2]
                scored = out + ".scored.vcf.gz" if loader == "Kestrane" else out
                if key:
                    for p in probabilities(scored, key):
                        self.assertTrue(0 <= p <= 1, "%s=%g" % (key, p))
        for loader in LOADERS:
            self.assertGreater(refused.get(loader, 0), len(NAMED) - 1, loader)

    def test_damaged_model_documents_are_refused_naming_the_field(self):
        jobs = []
        for loader, (payload_name, keys, _) in LOADERS.items():
            sound = load_payload(payload_name)
            for path, value in document_fields(sound, keys):
                for name, text, field in document_damages(sound, path, value):
                    jobs.append((loader, len(jobs), name, text, field))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda j: self.drive_document(*j[:4]), jobs))
        for (loader, _, name, _, field), (model, out, rc, err) in zip(jobs, results):
            with self.subTest(loader=loader, damage=name):
                self.assertGreaterEqual(rc, 0, "ends with a status, not a signal: %s" % err)
                self.assertNotEqual(rc, 0, "accepted: %s" % err[-1000:])
                why = err.rstrip("\n").rsplit("\n", 1)[-1]
                self.assertTrue(why.startswith("Error: "), why)
                self.assertIn(model, why, err[-2000:])
                self.assertLess(len(why), 1000, why[:2000])
                self.assertNotIn("json.exception", err)
                if field:
                    self.assertIn(field, why, err[-2000:])
                self.assertFalse(os.path.exists(out), err)

    def drive_document(self, loader, index, name, text):
        folder = os.path.join(self.tmp, loader + "_doc", str(index))
        os.makedirs(folder)
        model = model_file.seal_model_file(os.path.join(folder, "m.model"), text, self.key)
        out = os.path.join(folder, "out.vcf.gz")
        rc, err = run(DRIVER, self.args(loader, model, out), timeout=120)
        return model, out, rc, err

    def test_the_trained_models_score_probabilities(self):
        # The damages fail for their booster, not for the model or the inputs.
        for loader, (payload_name, keys, key) in LOADERS.items():
            with self.subTest(loader=loader):
                text = booster_of(load_payload(payload_name), keys)
                _, out, rc, err = self.drive((loader, "sound", "sound", text))
                self.assertEqual(rc, 0, err)
                if key:
                    scored = out + ".scored.vcf.gz" if loader == "Kestrane" else out
                    values = probabilities(scored, key)
                    self.assertTrue(values, "no %s written" % key)
                    self.assertTrue(all(0 <= p <= 1 for p in values), values)


@need(DRIVER, "the driver (QV_DRIVER)")
@need(BGZIP and TABIX, "bgzip and tabix")
@need(model_file, "the python cryptography and numpy modules")
class DamagedParameterFiles(ScratchTestCase):
    """The parameter files the trainers read (stencils, hyper-parameters, a
    DNA model's packing list), each field set to each other type and each
    number past a double: a refusal names the file (and the field it can
    name) on one bounded line; a number past a double is always refused."""
    scratch_prefix = "e2e_param_fuzz_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        dna = load_payload("dna.json")
        boosters = {}
        for kind in ("SNP", "INDEL"):
            boosters[kind] = os.path.join(cls.tmp, kind + ".booster")
            with open(boosters[kind], "w") as f:
                f.write(dna[kind + "_model"].rstrip("\0"))
        paths, _ = tn_model_fixture.make(cls.tmp, REF, per_contig=(("chr1", 300), ("chr2", 200)))
        stencil = os.path.join(cls.tmp, "tn.model")
        rc, err = run(DRIVER, ["--algo", "TNModelTrain", "--param",
                               tn_model_fixture.write_json(os.path.join(cls.tmp, "tn.json"),
                                                           tn_model_fixture.stencil_doc()), stencil])
        assert rc == 0, err
        hyper = tn_model_fixture.hyper_doc(trees="5", stop="2")
        cls.files = [
            ("TNModelTrain --param", tn_model_fixture.stencil_doc(), lambda p, o: ["--algo", "TNModelTrain", "--param",
                                                                                 p, o]),
            ("CNVModelTrain --param", cnv_model_fixture.stencil_doc(),
             lambda p, o: ["--algo", "CNVModelTrain", "--param", p, o]),
            ("DNAModelTrain --param", dna_model_fixture.param_doc(boosters),
             lambda p, o: ["--algo", "DNAModelTrain", "--param", p, o]),
            ("TNModelTrain --hyper_param", hyper,
             lambda p, o: ["-r", REF, "--algo", "TNModelTrain", "-v", paths["calls"], "-t", paths["truth"], "-m",
                           stencil, "-h", p, o]),
        ]

    def drive(self, job):
        label, index, name, text = job
        folder = os.path.join(self.tmp, label.split()[0] + label.split()[1].strip("-"), str(index))
        os.makedirs(folder)
        path = os.path.join(folder, "p.json")
        with open(path, "w") as f:
            f.write(text)
        out = os.path.join(folder, "out.model")
        rc, err = run(DRIVER, dict((f[0], f[2]) for f in self.files)[label](path, out), timeout=300)
        return path, out, rc, err

    def test_damaged_parameter_files_are_refused_on_one_line(self):
        jobs = []
        for label, doc, _ in self.files:
            for path, value in document_fields(doc, ()):
                for name, text, field in document_damages(doc, path, value):
                    jobs.append((label, len(jobs), name, text, field))
        self.assertGreater(len(jobs), 40)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda j: self.drive(j[:4]), jobs))
        refused = 0
        for (label, _, name, _, field), (path, out, rc, err) in zip(jobs, results):
            with self.subTest(file=label, damage=name):
                self.assertGreaterEqual(rc, 0, "ends with a status, not a signal: %s" % err)
                self.assertNotIn("json.exception", err)
                if field is None:
                    self.assertNotEqual(rc, 0, "a number past a double accepted: %s" % err[-1000:])
                if rc == 0:
                    continue
                refused += 1
                why = err.rstrip("\n").rsplit("\n", 1)[-1]
                self.assertTrue(why.startswith("Error: "), why)
                self.assertLess(len(why), 1000, why[:2000])
                self.assertIn(path, why, err[-2000:])
                if field and "should be" in why:
                    self.assertIn(field, why)
                self.assertFalse(os.path.exists(out), err)
        self.assertGreater(refused, len(jobs) // 2)


if __name__ == "__main__":
    unittest.main()

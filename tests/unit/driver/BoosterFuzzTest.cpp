// Boosters the trainers wrote (testdata/gbdt/trained), damaged field by field
// and byte by byte, through every booster loader the program holds: each
// damaged text is refused with a reason or, where accepted, scores every row
// with probabilities in [0, 1]; none ends the process. The loaders are the
// ones made in the linked program (gbdt::boosterLoaders), so one added later
// without a trained booster here fails the listing test.
//
// A seeded sample of the damages runs here; QV_BOOSTER_FUZZ=all runs every
// field damage and QV_BOOSTER_FUZZ_BYTES=N that many byte damages per
// loader (bench/fuzz.sh booster); QV_BOOSTER_FUZZ_TRACE=1 names each damage
// before it loads, so a crash's last line says which.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/gbdt/GbdtBooster.h"
#include "algo/gbdt/GbdtModelCheck.h"
#include "../../support/SplitMix64.h"
#include "../../support/TestUtil.h"

namespace {

using nlohmann::json;

// A loader's trained booster and the rows its loader builds for it.
struct Trained {
    const char* payload;                      // under testdata/gbdt/trained
    std::vector<std::string> booster;         // keys to the booster text
    int64_t features;                         // 0: the loader compares the width itself
    std::vector<int> categorical;             // columns the trainer types categorical
};

// The keys must equal the name field of the loaders, since both tests look boosters up by it. Two
// entries may share a payload, as dna.json does, and differ in the keys that lead to the booster.
// The map is built once and lives to the end of the run, so references into it stay valid.
const std::map<std::string, Trained>& trainedBoosters() {
    static const std::map<std::string, Trained> t = {
        {"TNModelApply", {"tn.json", {"Models", "SNP", "LGBM"}, 5, {}}},
        {"CNVModelApply", {"cnv.json", {"Models", "diploid", "LGBM"}, 8, {}}},
        // REF, ALT and AC of the fixture's features are encoded codes.
        {"DNAModelApply", {"dna.json", {"SNP_model"}, 11, {5, 6, 7}}},
        {"Kestrane", {"dna.json", {"INDEL_model"}, 11, {5, 6, 7}}},
        {"LongReadSV", {"lrsv.json", {"LGBM"}, 0, {0}}},
    };
    return t;
}

std::string boosterText(const Trained& t) {
    json doc = json::parse(testutil::readFile(std::string(QV_TESTDATA_DIR) + "/gbdt/trained/" + t.payload));
    // The booster is JSON text stored as a string inside the payload's JSON, so the keys are
    // followed first and the string taken last. The pointer is to const, so a lookup can't insert
    // a key; each key listed must exist in the payload.
    const json* at = &doc;
    for (const std::string& k : t.booster) at = &(*at)[k];
    std::string text = at->get<std::string>();
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // Without its trailing NULs the size is that of the text a loader reads through c_str(); byte
    // damages pick their position by that size and would otherwise land behind the end.
    return text;
}

// The width is the booster's own feature count and sizes the categorical flags even where features
// is 0. Every listed categorical column must lie below it.
gbdt::BoosterShape shapeOf(const Trained& t, int64_t width) {
    gbdt::BoosterShape s;
    s.features = t.features;
    s.categorical.assign(size_t(width), false);
    for (int c : t.categorical) s.categorical[size_t(c)] = true;
    return s;
}

// XGBoost writes NaN bare; the document here holds it as null.
json parseBooster(const std::string& text) {
    std::string s = text;
    // The search resumes where the replacement was made; "null" holds no "NaN", so the loop moves
    // on and ends.
    for (size_t at = s.find("NaN"); at != std::string::npos; at = s.find("NaN", at)) s.replace(at, 3, "null");
    return json::parse(s);
}

std::string dumpBooster(const json& doc) {
    std::string s = doc.dump();
    // The reverse of parseBooster, applied to the whole text. A null that a damage put in
    // therefore also reaches the loader as NaN.
    for (size_t at = s.find("null"); at != std::string::npos; at = s.find("null", at)) s.replace(at, 4, "NaN");
    return s;
}

// These return references into the document, so assigning through them edits it. Being non-const,
// operator[] would create a missing member, so they are meant for a document that has the full
// XGBoost layout.
json& trees(json& d) { return d["learner"]["gradient_booster"]["model"]["trees"]; }
json& gbtreeParam(json& d) { return d["learner"]["gradient_booster"]["model"]["gbtree_model_param"]; }
json& learnerParam(json& d) { return d["learner"]["learner_model_param"]; }

// A left child of -1 marks a leaf, so the first other value is a split. The result is a node
// index, or -1 for a tree that is a single leaf.
int64_t firstSplit(const json& tree, int64_t from = 0) {
    const json& left = tree["left_children"];
    for (size_t i = size_t(from); i < left.size(); ++i)
        if (left[i].get<int64_t>() != -1) return int64_t(i);
    return -1;
}

// XGBoost writes these counts as strings, hence the parsing; a damage to them has to write a
// string too if it is to keep the type.
int64_t nodeCount(const json& tree) { return std::stoll(tree["tree_param"]["num_nodes"].get<std::string>()); }
int64_t featureCount(json& d) { return std::stoll(learnerParam(d)["num_feature"].get<std::string>()); }

// A non-root node with children where the tree has one, else the root.
int64_t innerSplit(const json& tree) {
    // Starting at 1 skips the root. If only the root splits, this search gives -1 and the second
    // one gives 0.
    const int64_t i = firstSplit(tree, 1);
    return i > 0 ? i : firstSplit(tree);
}

// The first tree with a split.
json& firstSplitTree(json& b) {
    // Callers use firstSplit's result on this tree as an array index, so the sound booster must
    // hold at least one tree with a split.
    for (json& t : trees(b))
        if (firstSplit(t) >= 0) return t;
    return trees(b)[0];
}

// The last tree with a split (a round may end in single leaves).
json& lastSplitTree(json& b) {
    json& all = trees(b);
    // t runs one ahead of the index, so the unsigned counter can stop at 0 without wrapping.
    for (size_t t = all.size(); t > 0; --t)
        if (firstSplit(all[t - 1]) >= 0) return all[t - 1];
    return all[0];
}

// What one load of a text gave: the reason it was refused, or the scores of
// the rows.
struct Outcome {
    // Three states are possible: not loaded, with why set; loaded with scores; and loaded with no
    // scores, where why tells how prediction failed.
    bool loaded = false;
    std::string why;
    std::vector<double> scores;
};

Outcome loadAndScore(const gbdt::BoosterLoader& loader, const gbdt::BoosterShape& shape, const std::string& text,
                     int64_t width) {
    Outcome o;
    BoosterHandle h = nullptr;
    int rounds = 0;
    // The reason is copied at once, as LightGBM's interface keeps only the last error. This is the
    // one path that leaves without freeing a handle.
    if (gbdt::loadBooster(loader, shape, text.c_str(), &rounds, &h) != 0) {
        o.why = LGBM_GetLastError();
        return o;
    }
    o.loaded = true;
    int features = 0;
    EXPECT_EQ(0, LGBM_BoosterGetNumFeature(h, &features));
    // The expected width comes from the sound booster, so a damage that alters the feature count
    // and is still accepted shows up here. The rows below follow the count the booster reports,
    // which keeps the matrix in step with it.
    EXPECT_EQ(width, features);
    // Rows of every kind a loader builds: codes (some unknown, some
    // negative) in categorical columns, reals, missing values, extremes.
    const int32_t nrow = 24;
    std::vector<double> rows;
    // The generator starts from the same seed on each call, so all damages to a booster of one
    // shape are scored on the same rows.
    SplitMix64 rng(17);
    for (int32_t r = 0; r < nrow; ++r)
        for (int64_t c = 0; c < features; ++c) {
            const uint64_t u = rng.next();
            // The bound is needed because the booster may report more features than the shape has
            // flags.
            const bool code = size_t(c) < shape.categorical.size() && shape.categorical[size_t(c)];
            // Codes run from -2 to 37 and reals from -100.00 to 100.00. A draw of 7 gives code 5
            // in a categorical column and -99.93 in another.
            double v = code ? double(int64_t(u % 40) - 2) : (double(u % 20001) - 10000.0) / 100.0;
            if (u % 11 == 0) v = NAN;
            // This comes after the NaN line and wins when both apply: a draw of 583, divisible by
            // 11 and 53 and odd, gives 1e300.
            if (u % 53 == 0) v = u % 2 ? 1e300 : -1e300;
            rows.push_back(v);
        }
    // One score per row and class. The filling of -1 is no probability, so a slot that prediction
    // leaves unwritten fails the range check in judge.
    o.scores.assign(size_t(nrow) * size_t(loader.classes), -1.0);
    int64_t len = 0;
    if (LGBM_BoosterPredictForMat(h, rows.data(), C_API_DTYPE_FLOAT64, nrow, features, 1, C_API_PREDICT_NORMAL, -1,
                                  "nthread=1", &len, int64_t(o.scores.size()), o.scores.data()) != 0) {
        // Clearing the scores tells a failed prediction apart from bad scores; loaded stays true,
        // so judge reports it as a failure and not as a refusal.
        o.why = LGBM_GetLastError();
        o.scores.clear();
    }
    // Reached whether or not prediction worked, so every booster that loaded is freed.
    LGBM_BoosterFree(h);
    return o;
}

// A damage: a name and the text it makes of the sound booster.
struct Damage {
    std::string name;
    // Takes the document by value: each damage works on its own copy, and the sound booster can
    // serve for the next one.
    std::function<std::string(json)> make;
};

// Turns an in-place change into a Damage. The change is captured by value because it runs long
// after this call has returned.
Damage edit(std::string name, std::function<void(json&)> change) {
    return {std::move(name), [change](json d) {
                change(d);
                return dumpBooster(d);
            }};
}

// The rows every loader must refuse, by the rule each breaks; column is a
// categorical one where the loader has one.
std::vector<Damage> namedDamages(int column) {
    std::vector<Damage> d = {
        edit("split feature at the feature count",
             [](json& b) {
                 json& t = firstSplitTree(b);
                 // Feature indexes end one below the count, so the count is the smallest one out
                 // of range: with 11 features, 0 to 10 are valid and 11 is written.
                 t["split_indices"][size_t(firstSplit(t))] = featureCount(b);
             }),
        edit("left child at the node count",
             [](json& t0) {
                 json& t = firstSplitTree(t0);
                 // The same boundary for nodes: the count itself is the first index with no node
                 // behind it.
                 t["left_children"][size_t(firstSplit(t))] = nodeCount(t);
             }),
        edit("two children are one node",
             [](json& b) {
                 json& t = firstSplitTree(b);
                 const size_t i = size_t(firstSplit(t));
                 // One child is now reached twice and the former right child not at all, though
                 // each index is in range.
                 t["right_children"][i] = t["left_children"][i];
             }),
        edit("a node is its own child",
             [](json& b) {
                 json& t = lastSplitTree(b);
                 const int64_t i = innerSplit(t);
                 // This makes a cycle: a row sent left at this node would come back to it and
                 // never reach a leaf.
                 t["left_children"][size_t(i)] = i;
             }),
        edit("parent -2", [](json& b) { firstSplitTree(b)["parents"][1] = -2; }),
        edit("parent -1", [](json& b) { firstSplitTree(b)["parents"][1] = -1; }),
        edit("parent 2^31-1", [](json& b) { lastSplitTree(b)["parents"][1] = INT32_MAX; }),
        edit("parent another node",
             [](json& b) {
                 json& p = firstSplitTree(b)["parents"];
                 // The last node gets its own index as parent, while the child arrays still place
                 // it under another node.
                 p[p.size() - 1] = p.size() - 1;
             }),
        edit("two trees of one id", [](json& b) { trees(b)[1]["id"] = 0; }),
        edit("ids out of order", [](json& b) { std::swap(trees(b)[0], trees(b)[1]); }),
        edit("a tree given twice",
             [](json& b) {
                 json& m = b["learner"]["gradient_booster"]["model"];
                 // A binary booster states 0 classes but still has one tree per round, so the
                 // group count is at least 1.
                 const size_t groups = size_t(std::max(1, std::stoi(learnerParam(b)["num_class"].get<std::string>())));
                 for (size_t k = 0; k < groups; ++k) {
                     json copy = m["trees"][k];
                     copy["id"] = m["trees"].size();
                     m["trees"].push_back(copy);
                     // One copy is added per class, and tree_info and num_trees grow with the
                     // trees. The counts therefore agree, which leaves the repeated ids and not a
                     // half-filled round as the thing to refuse.
                     m["tree_info"].push_back(k);
                 }
                 // Counts back from the end over the copies just added: with three classes, the
                 // last three trees all get id 0.
                 for (size_t k = 0; k < groups; ++k) m["trees"][m["trees"].size() - 1 - k]["id"] = 0;
                 gbtreeParam(b)["num_trees"] = std::to_string(m["trees"].size());
             }),
        edit("7 classes", [](json& b) { learnerParam(b)["num_class"] = "7"; }),
        edit("64 classes", [](json& b) { learnerParam(b)["num_class"] = "64"; }),
        edit("another class count",
             [](json& b) {
                 // The class count, the objective and tree_info change together, so the booster
                 // agrees with itself and only differs from what the loader expects. A binary one
                 // becomes two-class softprob with trees assigned 0, 1, 0, 1; any other becomes
                 // binary with all trees in class 0.
                 const bool binary = learnerParam(b)["num_class"] == "0";
                 learnerParam(b)["num_class"] = binary ? "2" : "0";
                 b["learner"]["objective"] = binary ? json{{"name", "multi:softprob"},
                                                           {"softmax_multiclass_param", {{"num_class", "2"}}}}
                                                    : json{{"name", "binary:logistic"},
                                                           {"reg_loss_param", {{"scale_pos_weight", "1"}}}};
                 json& info = b["learner"]["gradient_booster"]["model"]["tree_info"];
                 for (size_t t = 0; t < info.size(); ++t) info[t] = binary ? t % 2 : 0;
             }),
        edit("objective binary:logitraw", [](json& b) { b["learner"]["objective"]["name"] = "binary:logitraw"; }),
        edit("objective reg:squarederror",
             [](json& b) { b["learner"]["objective"] = {{"name", "reg:squarederror"}}; }),
        edit("objective unknown", [](json& b) { b["learner"]["objective"]["name"] = "nope"; }),
        edit("objective parameter of no number",
             [](json& b) {
                 // Only the nested parameter objects are touched; the objective's name stays as it
                 // was.
                 for (auto& p : b["learner"]["objective"].items())
                     if (p.value().is_object())
                         for (auto& q : p.value().items()) q.value() = "x";
             }),
        edit("tree_info moved to another class",
             [](json& b) {
                 json& info = b["learner"]["gradient_booster"]["model"]["tree_info"];
                 // Where there is a single class, 1 is out of range; where there are several, the
                 // first round no longer has one tree for each.
                 info[0] = info[0].get<int>() == 0 ? 1 : 0;
             }),
        edit("num_parallel_tree 2", [](json& b) { gbtreeParam(b)["num_parallel_tree"] = "2"; }),
        edit("num_parallel_tree 4", [](json& b) { gbtreeParam(b)["num_parallel_tree"] = "4"; }),
        edit("num_parallel_tree 7", [](json& b) { gbtreeParam(b)["num_parallel_tree"] = "7"; }),
        edit("every feature typed categorical",
             [](json& b) { b["learner"]["feature_types"] = json::array_t(size_t(featureCount(b)), "c"); }),
        edit("base_score 1e30", [](json& b) { learnerParam(b)["base_score"] = "1E30"; }),
        edit("base_score 0", [](json& b) { learnerParam(b)["base_score"] = "0"; }),
        edit("size_leaf_vector 1", [](json& b) { trees(b)[0]["tree_param"]["size_leaf_vector"] = "1"; }),
        edit("category 2147483646",
             [column](json& b) {
                 // The first split made categorical on a categorical column.
                 json& t = firstSplitTree(b);
                 const size_t i = size_t(firstSplit(t));
                 t["split_type"][i] = 1;
                 t["split_indices"][i] = column;
                 // Written out as NaN by dumpBooster.
                 t["split_conditions"][i] = nullptr;
                 // The four category members describe one set that starts at 0, has size 1 and
                 // belongs to node i. They agree with each other, so the huge code itself is what
                 // stands out.
                 t["categories"] = {2147483646};
                 t["categories_nodes"] = {i};
                 t["categories_segments"] = {0};
                 t["categories_sizes"] = {1};
             }),
        edit("a chain of 200 nodes",
             [](json& b) {
                 json& t = trees(b)[0];
                 // Even nodes from 0 to 398 split, which makes 200 of them; each has a leaf on its
                 // left and the next even node on its right, so every split goes one level deeper.
                 const int n = 401;
                 json left = json::array(), right = json::array(), parents = json::array();
                 for (int i = 0; i < n; ++i) {
                     const bool inner = i % 2 == 0 && i + 2 < n;
                     left.push_back(inner ? i + 1 : -1);
                     right.push_back(inner ? i + 2 : -1);
                     // Rounds down to the even node above: nodes 5 and 6 both give 4. The root has
                     // no parent, which is written as INT32_MAX.
                     parents.push_back(i == 0 ? INT32_MAX : (i - 1) / 2 * 2);
                 }
                 t["left_children"] = left;
                 t["right_children"] = right;
                 t["parents"] = parents;
                 // All per-node arrays are rebuilt at the new length and num_nodes is set to
                 // match, so the tree is consistent and its depth is what remains to refuse.
                 for (const char* k : {"split_conditions", "base_weights", "loss_changes", "sum_hessian"})
                     t[k] = json::array_t(size_t(n), 0.5);
                 for (const char* k : {"split_indices", "split_type", "default_left"}) t[k] = json::array_t(size_t(n), 0);
                 for (const char* k : {"categories", "categories_nodes", "categories_segments", "categories_sizes"})
                     t[k] = json::array();
                 t["tree_param"]["num_nodes"] = std::to_string(n);
             }),
    };
    return d;
}

// Every value of the learner and of the first and last tree set to values
// out of range, at the boundaries and of the wrong type; every array cut
// and grown by one; every member dropped.
std::vector<Damage> fieldDamages(const json& sound) {
    std::vector<Damage> out;
    // A copy that can be modified, since the accessors take a non-const reference.
    json probe = sound;
    const int64_t features = featureCount(probe);
    const size_t lastTree = trees(probe).size() - 1;
    // A std::function so that the lambda can call itself. The damages it collects run after the
    // walk is over, so they capture the path and value by copy, never by reference.
    std::function<void(const json&, const json::json_pointer&)> walk = [&](const json& v,
                                                                          const json::json_pointer& at) {
        const std::string where = at.to_string();
        const bool inTrees = where.find("/model/trees/") != std::string::npos;
        if (inTrees) {
            const std::string t = "/learner/gradient_booster/model/trees/";
            const std::string rest = where.substr(where.find(t) + t.size());
            // For a path ending in trees/12/parents/3 the rest is "12/parents/3" and the index 12.
            // Trees between the first and last are left out, which keeps the list from growing
            // with the number of rounds.
            const size_t index = std::stoul(rest.substr(0, rest.find('/')));
            if (index != 0 && index != lastTree) return;
        }
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                // The drop is listed for the member as a whole before the walk goes into it.
                out.push_back({where + " dropped " + it.key(), [at, key = it.key()](json d) {
                                   d[at].erase(key);
                                   return dumpBooster(d);
                               }});
                walk(it.value(), at / it.key());
            }
            return;
        }
        if (v.is_array()) {
            // An empty array has no last element to remove or repeat, so it yields no damage.
            if (!v.empty()) {
                out.push_back({where + " one short", [at](json d) {
                                   d[at].erase(d[at].size() - 1);
                                   return dumpBooster(d);
                               }});
                out.push_back({where + " one more", [at](json d) {
                                   d[at].push_back(d[at].back());
                                   return dumpBooster(d);
                               }});
            }
            for (size_t i = 0; i < v.size(); ++i) walk(v[i], at / i);
            return;
        }
        int64_t nodes = 0;
        if (inTrees) {
            // Cuts the path after the tree's index; 13 is the length of "/model/trees/". The node
            // count is then that of the tree the value belongs to, and stays 0 for values outside
            // the trees.
            const std::string t = where.substr(0, where.find('/', where.find("/model/trees/") + 13));
            nodes = nodeCount(probe[json::json_pointer(t)]);
        }
        // The feature count is the first feature index out of range, and 2^40 does not fit 32
        // bits. Some values may equal what is already there, as -1 does for a leaf's child, so
        // these damages are not required to be refused.
        std::vector<json> values = {json(-1), json(-2), json(INT32_MAX), json(int64_t(1) << 40), json(features),
                                    json(0.5), json("x"), json(nullptr), json::array(), json(1e30)};
        if (nodes) values.insert(values.end(), {json(nodes), json(nodes - 1)});
        // Numbers kept as strings get string values too; otherwise each attempt would already fail
        // on its type.
        if (v.is_string()) values.insert(values.end(), {json("-1"), json(std::to_string(features)), json("1E30"),
                                                        json(""), json("2"), json("7")});
        for (const json& x : values)
            out.push_back({where + " = " + x.dump(), [at, x](json d) {
                               d[at] = x;
                               return dumpBooster(d);
                           }});
    };
    walk(sound, json::json_pointer());
    return out;
}

struct Summary {
    int refused = 0, accepted = 0;
};

// Applies the same rules to every text: a refusal needs a reason on one line, and an accepted
// booster must score within range. mustRefuse is set for the named damages alone, since other
// edits may be harmless.
void judge(const gbdt::BoosterLoader& loader, const gbdt::BoosterShape& shape, int64_t width,
           const std::string& name, const std::string& text, bool mustRefuse, Summary& s) {
    if (std::getenv("QV_BOOSTER_FUZZ_TRACE")) std::fprintf(stderr, "%s: %s\n", loader.name, name.c_str());
    const Outcome o = loadAndScore(loader, shape, text, width);
    if (!o.loaded) {
        ++s.refused;
        EXPECT_NE("", o.why) << loader.name << ": " << name;
        EXPECT_EQ(std::string::npos, o.why.find('\n')) << loader.name << ": " << name << ": " << o.why;
        return;
    }
    ++s.accepted;
    EXPECT_FALSE(mustRefuse) << loader.name << ": " << name << " was accepted";
    ASSERT_FALSE(o.scores.empty()) << loader.name << ": " << name << ": " << o.why;
    // Written as two comparisons that must hold, so a NaN score fails as well. ASSERT leaves only
    // this function, and the caller goes on with the next damage.
    for (double p : o.scores) ASSERT_TRUE(p >= 0 && p <= 1) << loader.name << ": " << name << " scored " << p;
}

int envCount(const char* name, int fallback) {
    const char* v = std::getenv(name);
    // Unset and empty both give the fallback. Text that is no number becomes 0 through atoi.
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

// The loaders the program holds are those given a trained booster here.
TEST(BoosterFuzz, EveryLoaderHasATrainedBooster) {
    // Compares the two lists in both directions, so a loader without a booster and a booster
    // without a loader both fail. Names must also be unique, as they are the lookup key.
    std::set<std::string> listed;
    for (const gbdt::BoosterLoader* l : gbdt::boosterLoaders()) {
        EXPECT_TRUE(listed.insert(l->name).second) << "two loaders named " << l->name;
        EXPECT_TRUE(trainedBoosters().count(l->name)) << l->name << " has no trained booster to damage";
    }
    for (const auto& t : trainedBoosters()) EXPECT_TRUE(listed.count(t.first)) << t.first << " is no loader";
}

TEST(BoosterFuzz, DamagedTrainedBoostersAreRefusedOrScoreProbabilities) {
    // The variable is checked for null first, because a std::string can't be built from a null
    // pointer.
    const bool all = std::string(std::getenv("QV_BOOSTER_FUZZ") ? std::getenv("QV_BOOSTER_FUZZ") : "") == "all";
    const int byteDamages = envCount("QV_BOOSTER_FUZZ_BYTES", 40);
    const size_t fieldSample = all ? SIZE_MAX : 60;
    // With no loaders the loop below would check nothing and the test would pass.
    ASSERT_FALSE(gbdt::boosterLoaders().empty());
    for (const gbdt::BoosterLoader* loader : gbdt::boosterLoaders()) {
        const auto found = trainedBoosters().find(loader->name);
        ASSERT_NE(found, trainedBoosters().end()) << loader->name;
        const std::string text = boosterText(found->second);
        json sound = parseBooster(text);
        const int64_t width = featureCount(sound);
        const gbdt::BoosterShape shape = shapeOf(found->second, width);
        Summary s;
        // The trained booster itself loads and scores, through the same
        // round trip the damages take.
        judge(*loader, shape, width, "sound", dumpBooster(sound), false, s);
        // If the sound booster were refused, the refusals that follow would prove nothing about
        // the damages, so the test stops here.
        ASSERT_EQ(1, s.accepted) << loader->name << " refuses its trainer's booster";
        const int column = found->second.categorical.empty() ? 0 : found->second.categorical[0];
        for (const Damage& d : namedDamages(column)) judge(*loader, shape, width, d.name, d.make(sound), true, s);
        std::vector<Damage> fields = fieldDamages(sound);
        // The seed depends only on the name's length, so a run can be repeated and a loader's
        // sample does not shift with the loaders before it.
        SplitMix64 rng(0x5eed + uint64_t(std::string(loader->name).size()));
        // A Fisher-Yates shuffle with the test's own generator, whereas std::shuffle may order
        // differently between standard libraries. It must come before the resize, which would
        // otherwise keep just the first fields of the walk.
        for (size_t i = fields.size(); i > 1; --i) std::swap(fields[i - 1], fields[size_t(rng.next() % i)]);
        if (fields.size() > fieldSample) fields.resize(fieldSample);
        for (const Damage& d : fields) judge(*loader, shape, width, d.name, d.make(sound), false, s);
        for (int k = 0; k < byteDamages; ++k) {
            // Byte damages start from the trainer's own text, not from the parsed and rewritten
            // document.
            std::string damaged = text;
            const uint64_t u = rng.next();
            // Every fourth damage cuts the text and the others overwrite one byte: of the default
            // 40, 10 are cuts. A cut loses at least one byte and may leave nothing. A new byte of
            // 0 also ends the text early, as it is passed on through c_str().
            if (k % 4 == 3) {
                damaged.resize(size_t(u % damaged.size()));
            } else {
                damaged[size_t(u % damaged.size())] = char(rng.next() % 256);
            }
            judge(*loader, shape, width, "byte damage " + std::to_string(k), damaged, false, s);
        }
        // The sample reaches past the check into XGBoost's own reading.
        EXPECT_GT(s.refused, 0) << loader->name;
        // The sound booster already counts as one, so more than 1 means that at least one damaged
        // text was accepted and scored.
        EXPECT_GT(s.accepted, 1) << loader->name;
    }
}

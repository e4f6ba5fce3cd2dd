// The check of a booster's model text before XGBoost reads it: XGBoost
// trusts its own files, and a tree count past the trees given, a parent or
// child index outside its tree, two trees of one id or a group past the
// classes is read out of bounds there; a huge category or a chain of nodes
// costs gigabytes or hours; an objective or base score of another kind gives
// scores that are no probabilities.
#include "algo/gbdt/GbdtModelCheck.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/DataNumber.h"
#include "base/JsonParse.h"

namespace gbdt {

namespace {

// Bounds far past any model the trainers make: a text asking for more is
// no model of theirs, and its arrays would be sized from its counts.
constexpr int64_t kMaxFeatures = 1 << 20;
constexpr int64_t kMaxClasses = 1 << 16;

// A leaf's largest magnitude: XGBoost sums leaves in float, and a hundred
// thousand rounds of these stay finite.
constexpr double kMaxLeafValue = 1e30;

// XGBoost writes NaN and infinities as bare words, which no JSON reader
// takes: outside strings NaN becomes null, which no check below takes for a
// number, and an infinity the largest double, which only a threshold may be
// (XGBoost puts one past a feature's values).
std::string nullForBareNonFinite(const char* text) {
    std::string out;
    out.reserve(std::strlen(text));
    bool inString = false;
    for (const char* p = text; *p; ++p) {
        if (inString) {
            out += *p;
            if (*p == '\\' && p[1]) out += *++p;
            else if (*p == '"') inString = false;
            continue;
        }
        if (*p == '"') {
            inString = true;
            out += *p;
            continue;
        }
        const char* q = p;
        if (*q == '-' || *q == '+') ++q;
        size_t word = 0;
        if (!strncasecmp(q, "nan", 3)) word = 3;
        if (!strncasecmp(q, "inf", 3)) word = !strncasecmp(q, "infinity", 8) ? 8 : 3;
        if (word && !std::isalnum(static_cast<unsigned char>(q[word]))) {
            if (word == 3 && (q[0] == 'n' || q[0] == 'N'))
                out += "null";
            else
                out += *p == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
            p = q + word - 1;
            continue;
        }
        out += *p;
    }
    return out;
}

// A count XGBoost writes as a string of digits (or as a number).
bool readCount(const nlohmann::json& v, int64_t lo, int64_t hi, int64_t* out) {
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < lo || n > hi) return false;
        *out = n;
        return true;
    }
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    return readWholeInt64(s.c_str(), lo, hi, out) == NumberText::Ok;
}

const nlohmann::json* memberOf(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// The count at o[key], within [lo, hi].
bool countAt(const nlohmann::json* o, const char* key, int64_t lo, int64_t hi, int64_t* out) {
    const nlohmann::json* v = o ? memberOf(*o, key) : nullptr;
    return v && readCount(*v, lo, hi, out);
}

// The parent XGBoost writes for a root.
constexpr int64_t kNoParent = INT32_MAX;

struct Fault {
    std::string why;
    bool operator()(const std::string& w) {
        why = w;
        return false;
    }
};

bool integerArray(const nlohmann::json& tree, const char* key, size_t n, std::vector<int64_t>* out, Fault& fault,
                  const std::string& where) {
    const nlohmann::json* a = memberOf(tree, key);
    if (!a || !a->is_array()) return fault(where + " has no array " + key);
    if (a->size() != n)
        return fault(where + " has " + std::to_string(a->size()) + " " + key + " for " + std::to_string(n) +
                     " nodes");
    out->clear();
    for (const nlohmann::json& v : *a) {
        if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
            return fault(where + " has a " + key + " entry that is no integer");
        out->push_back(v.get<int64_t>());
    }
    return true;
}

// An array of n reals as XGBoost writes them (NaN as null here).
bool realArray(const nlohmann::json& tree, const char* key, size_t n, Fault& fault, const std::string& where) {
    const nlohmann::json* a = memberOf(tree, key);
    if (!a || !a->is_array()) return fault(where + " has no array " + key);
    if (a->size() != n)
        return fault(where + " has " + std::to_string(a->size()) + " " + key + " for " + std::to_string(n) +
                     " nodes");
    for (const nlohmann::json& v : *a)
        if (!v.is_number_float() && !v.is_null()) return fault(where + " has a " + key + " entry that is no real");
    return true;
}

// What the tree check needs of its model.
struct TreeFrame {
    int64_t features;
    const std::vector<bool>* categorical;  // per feature; null: any may be
};

bool checkTree(const nlohmann::json& tree, const std::string& where, const TreeFrame& frame, Fault& fault) {
    const nlohmann::json* param = memberOf(tree, "tree_param");
    int64_t n = 0, deleted = 0, treeFeatures = 0, leafVector = 0;
    if (!countAt(param, "num_nodes", 1, INT32_MAX, &n))
        return fault(where + " states no node count (tree_param.num_nodes)");
    if (memberOf(*param, "size_leaf_vector") && !countAt(param, "size_leaf_vector", 0, 0, &leafVector))
        return fault(where + " has leaf vectors (size_leaf_vector)");
    if (memberOf(*param, "num_deleted") && !countAt(param, "num_deleted", 0, 0, &deleted))
        return fault(where + " states deleted nodes (tree_param.num_deleted)");
    if (memberOf(*param, "num_feature") && !countAt(param, "num_feature", frame.features, frame.features, &treeFeatures))
        return fault(where + " states another feature count than its model's " + std::to_string(frame.features));
    const size_t nodes = size_t(n);
    std::vector<int64_t> left, right, parents, split, type, defaults;
    if (!integerArray(tree, "left_children", nodes, &left, fault, where) ||
        !integerArray(tree, "right_children", nodes, &right, fault, where) ||
        !integerArray(tree, "parents", nodes, &parents, fault, where) ||
        !integerArray(tree, "split_indices", nodes, &split, fault, where) ||
        !integerArray(tree, "default_left", nodes, &defaults, fault, where))
        return false;
    for (const char* key : {"split_conditions", "base_weights", "loss_changes", "sum_hessian"})
        if (!realArray(tree, key, nodes, fault, where)) return false;
    const bool typed = memberOf(tree, "split_type") != nullptr;
    if (typed && !integerArray(tree, "split_type", nodes, &type, fault, where)) return false;
    const nlohmann::json& conditions = tree["split_conditions"];
    if (parents[0] != kNoParent) return fault(where + " has a root with parent " + std::to_string(parents[0]));
    // Every node but the root is the child of the one node its parent entry
    // names; the walk below then reaches each node once.
    std::vector<char> hasParent(nodes, 0);
    for (size_t i = 0; i < nodes; ++i) {
        const std::string node = where + " node " + std::to_string(i);
        if (defaults[i] != 0 && defaults[i] != 1) return fault(node + " has default_left " + std::to_string(defaults[i]));
        if (typed && type[i] != 0 && type[i] != 1) return fault(node + " has split type " + std::to_string(type[i]));
        if ((left[i] == -1) != (right[i] == -1)) return fault(node + " has one child");
        if (left[i] == -1) {
            const nlohmann::json& v = conditions[i];
            if (v.is_null() || !(std::fabs(v.get<double>()) <= kMaxLeafValue))
                return fault(node + " has a leaf value that is not finite or past 1e30");
            if (typed && type[i] != 0) return fault(node + " is a leaf with a categorical split type");
            continue;
        }
        if (left[i] == right[i]) return fault(node + " has one node as both children");
        for (const int64_t child : {left[i], right[i]}) {
            if (child <= 0 || child >= n)
                return fault(node + " has child " + std::to_string(child) + ", outside its " + std::to_string(n) +
                             " nodes");
            if (size_t(child) == i) return fault(node + " is its own child");
            if (hasParent[size_t(child)])
                return fault(node + " has child " + std::to_string(child) + ", which has another parent");
            hasParent[size_t(child)] = 1;
            if (parents[size_t(child)] != int64_t(i))
                return fault(where + " node " + std::to_string(child) + " names parent " +
                             std::to_string(parents[size_t(child)]) + ", not " + std::to_string(i));
        }
        if (split[i] < 0 || split[i] >= frame.features)
            return fault(node + " splits on feature " + std::to_string(split[i]) + " of " +
                         std::to_string(frame.features));
        const bool categoricalSplit = typed && type[i] == 1;
        const bool categoricalFeature =
            frame.categorical && size_t(split[i]) < frame.categorical->size() && (*frame.categorical)[size_t(split[i])];
        if (categoricalSplit && frame.categorical && !categoricalFeature)
            return fault(node + " splits feature " + std::to_string(split[i]) + " by category, a feature of values");
        if (!categoricalSplit && conditions[i].is_null()) return fault(node + " has a threshold that is no number");
    }
    // Walked from the root, each node is reached once and no deeper than the
    // bound: a node no walk reaches is none of this tree's.
    std::vector<std::pair<int64_t, int>> stack{{0, 0}};
    size_t reached = 0;
    while (!stack.empty()) {
        const std::pair<int64_t, int> at = stack.back();
        stack.pop_back();
        ++reached;
        if (at.second > kMaxTreeDepth)
            return fault(where + " is deeper than " + std::to_string(kMaxTreeDepth) + " levels");
        if (left[size_t(at.first)] == -1) continue;
        stack.emplace_back(left[size_t(at.first)], at.second + 1);
        stack.emplace_back(right[size_t(at.first)], at.second + 1);
    }
    if (reached != nodes)
        return fault(where + " has " + std::to_string(nodes - reached) + " nodes its root does not reach");
    // Categorical splits: each names its run of categories, inside the list.
    std::vector<int64_t> catNodes, catSegments, catSizes;
    const nlohmann::json* cats = memberOf(tree, "categories");
    if (cats && !cats->is_array()) return fault(where + " has categories that are no array");
    const size_t catCount = cats ? cats->size() : 0;
    const nlohmann::json* catNodesJson = memberOf(tree, "categories_nodes");
    if (catNodesJson && !catNodesJson->is_array()) return fault(where + " has categories_nodes that are no array");
    const size_t runs = catNodesJson ? catNodesJson->size() : 0;
    if ((catNodesJson || catCount) && (!integerArray(tree, "categories_nodes", runs, &catNodes, fault, where) ||
                                       !integerArray(tree, "categories_segments", runs, &catSegments, fault, where) ||
                                       !integerArray(tree, "categories_sizes", runs, &catSizes, fault, where)))
        return false;
    std::vector<char> categorical(nodes, 0);
    uint64_t segmentEnd = 0;
    for (size_t k = 0; k < runs; ++k) {
        if (catNodes[k] < 0 || catNodes[k] >= n || left[size_t(catNodes[k])] == -1 || !typed ||
            type[size_t(catNodes[k])] != 1 || categorical[size_t(catNodes[k])])
            return fault(where + " has categories for node " + std::to_string(catNodes[k]) +
                         ", no categorical split of it");
        // XGBoost writes the runs in order, one after another.
        if (catSegments[k] < 0 || catSizes[k] < 1 || uint64_t(catSegments[k]) != segmentEnd ||
            uint64_t(catSegments[k]) + uint64_t(catSizes[k]) > catCount)
            return fault(where + " has a run of categories outside its " + std::to_string(catCount) + " categories");
        segmentEnd = uint64_t(catSegments[k]) + uint64_t(catSizes[k]);
        categorical[size_t(catNodes[k])] = 1;
    }
    if (segmentEnd != catCount) return fault(where + " has categories that no split names");
    for (size_t k = 0; k < catCount; ++k) {
        const nlohmann::json& c = (*cats)[k];
        if (!c.is_number_integer() || (c.is_number_unsigned() && c.get<uint64_t>() >= uint64_t(kMaxCategory)) ||
            c.get<int64_t>() < 0 || c.get<int64_t>() >= kMaxCategory)
            return fault(where + " has a category that is no code below " + std::to_string(kMaxCategory));
    }
    for (size_t i = 0; typed && i < nodes; ++i)
        if (type[i] == 1 && !categorical[i])
            return fault(where + " node " + std::to_string(i) + " is a categorical split without categories");
    return true;
}

// The objective of a classifier of `classes` classes as the trainers write
// it, with the parameters XGBoost reads of it.
std::string objectiveFault(const nlohmann::json* objective, int64_t classes) {
    const nlohmann::json* name = objective ? memberOf(*objective, "name") : nullptr;
    const char* wanted = classes > 1 ? "multi:softprob" : "binary:logistic";
    if (!name || !name->is_string() || name->get<std::string>() != wanted)
        return std::string("its objective (learner.objective.name) is not ") + wanted + ", the objective of " +
               (classes > 1 ? "a " + std::to_string(classes) + "-class classifier" : std::string("a binary classifier"));
    for (auto it = objective->begin(); it != objective->end(); ++it) {
        if (it.key() == "name") continue;
        if (classes > 1 && it.key() == "softmax_multiclass_param") {
            int64_t n = 0;
            if (!it->is_object() || it->size() != 1 || !countAt(&*it, "num_class", classes, classes, &n))
                return "its objective's class count (softmax_multiclass_param.num_class) is not " +
                       std::to_string(classes);
            continue;
        }
        if (classes <= 1 && it.key() == "reg_loss_param") {
            const nlohmann::json* w = memberOf(*it, "scale_pos_weight");
            double v = 0;
            if (!it->is_object() || it->size() != 1 || !w || !w->is_string() ||
                readFiniteDouble(w->get<std::string>().c_str(), &v, 0.0) != NumberText::Ok || v <= 0)
                return "its objective's reg_loss_param is not one positive scale_pos_weight";
            continue;
        }
        return "its objective has a parameter " + it.key() + " the trainers do not write";
    }
    return std::string();
}

std::string textFault(const char* text, const BoosterLoader* loader, const BoosterShape* shape) {
    nlohmann::json doc;
    const std::string json = nullForBareNonFinite(text);
    const std::string cost = jsonCostFault(json.data(), json.data() + json.size(), kModelJsonBounds);
    if (!cost.empty()) return cost + ", more than a booster of the trainers holds";
    try {
        doc = parseJson(json);
    } catch (const nlohmann::json::exception& e) {
        // A number past the range of a double too.
        return "it is no JSON model: " + jsonErrorText(e);
    }
    Fault fault;
    // XGBoost reads a text of a version before 1.6 in an older layout than
    // the one checked here.
    const nlohmann::json* version = memberOf(doc, "version");
    if (!version || !version->is_array() || version->size() != 3 ||
        !std::all_of(version->begin(), version->end(),
                     [](const nlohmann::json& v) { return v.is_number_unsigned() && v.get<uint64_t>() < 1000; }) ||
        std::make_pair((*version)[0].get<uint64_t>(), (*version)[1].get<uint64_t>()) < std::make_pair(uint64_t(1), uint64_t(6)))
        return "it is no model of XGBoost 1.6 or later (version)";
    const nlohmann::json* learner = memberOf(doc, "learner");
    const nlohmann::json* param = learner ? memberOf(*learner, "learner_model_param") : nullptr;
    int64_t features = 0, classes = 0, targets = 1, fromAverage = 0;
    if (!countAt(param, "num_feature", 1, kMaxFeatures, &features))
        return "it states no feature count (learner_model_param.num_feature, 1 to " + std::to_string(kMaxFeatures) +
               ")";
    if (shape && shape->features > 0 && features != shape->features)
        return "it takes " + std::to_string(features) + " features, its model's rows hold " +
               std::to_string(shape->features);
    if (!countAt(param, "num_class", 0, kMaxClasses, &classes) || classes == 1)
        return "it states no class count (learner_model_param.num_class)";
    if (loader && std::max<int64_t>(classes, 1) != loader->classes)
        return "it is a " + (classes > 1 ? std::to_string(classes) + "-class" : std::string("binary")) +
               " model, not the " +
               (loader->classes > 1 ? std::to_string(loader->classes) + "-class" : std::string("binary")) + " model " +
               loader->name + " reads";
    if (memberOf(*param, "num_target") && !countAt(param, "num_target", 1, 1, &targets))
        return "it has more than one target (learner_model_param.num_target)";
    if (memberOf(*param, "boost_from_average") && !countAt(param, "boost_from_average", 0, 1, &fromAverage))
        return "its boost_from_average is neither 0 nor 1";
    // Every score starts at the base score: a probability, as the trainers
    // leave it, not a number that drowns the trees.
    const nlohmann::json* base = memberOf(*param, "base_score");
    double baseScore = 0;
    if (!base || !base->is_string() || readFiniteDouble(base->get<std::string>().c_str(), &baseScore, 0.0, 1.0) !=
                                           NumberText::Ok || baseScore <= 0 || baseScore >= 1)
        return "its base score (learner_model_param.base_score) is not a probability between 0 and 1";
    const int64_t groups = std::max<int64_t>(classes, 1);
    const std::string objective = objectiveFault(memberOf(*learner, "objective"), groups);
    if (!objective.empty()) return objective;
    const nlohmann::json* booster = memberOf(*learner, "gradient_booster");
    const nlohmann::json* name = booster ? memberOf(*booster, "name") : nullptr;
    const nlohmann::json* model = nullptr;
    if (name && name->is_string() && name->get<std::string>() == "gbtree") model = memberOf(*booster, "model");
    if (!model) return "it holds no tree booster (learner.gradient_booster)";
    const nlohmann::json* modelParam = memberOf(*model, "gbtree_model_param");
    int64_t treeCount = 0, parallel = 1, leafVector = 0;
    if (!countAt(modelParam, "num_trees", 0, INT32_MAX, &treeCount))
        return "it states no tree count (gbtree_model_param.num_trees)";
    // Trees side by side in one round would each count in part.
    if (!countAt(modelParam, "num_parallel_tree", 1, 1, &parallel))
        return "it does not grow one tree per class and round (gbtree_model_param.num_parallel_tree)";
    if (memberOf(*modelParam, "size_leaf_vector") && !countAt(modelParam, "size_leaf_vector", 0, 0, &leafVector))
        return "it has leaf vectors (gbtree_model_param.size_leaf_vector)";
    const nlohmann::json* trees = memberOf(*model, "trees");
    if (!trees || !trees->is_array()) return "it holds no trees";
    if (int64_t(trees->size()) != treeCount)
        return "it states " + std::to_string(treeCount) + " trees and holds " + std::to_string(trees->size());
    if (treeCount % groups != 0)
        return "its " + std::to_string(treeCount) + " trees are no whole rounds of its " + std::to_string(groups) +
               " classes";
    const nlohmann::json* info = memberOf(*model, "tree_info");
    if (!info || !info->is_array() || int64_t(info->size()) != treeCount)
        return "its tree_info does not give a class for each of its " + std::to_string(treeCount) + " trees";
    // Each round holds one tree per class, in class order.
    for (size_t t = 0; t < info->size(); ++t) {
        const nlohmann::json& g = (*info)[t];
        if (!g.is_number_integer() || g.get<int64_t>() != int64_t(t % size_t(groups)))
            return "tree " + std::to_string(t) + " is not of class " + std::to_string(t % size_t(groups)) +
                   " (tree_info)";
    }
    if (const nlohmann::json* indptr = memberOf(*model, "iteration_indptr")) {
        if (!indptr->is_array() || indptr->empty()) return "its iteration_indptr is no list of tree counts";
        int64_t last = 0;
        for (const nlohmann::json& v : *indptr) {
            if (!v.is_number_integer() || v.get<int64_t>() < last || v.get<int64_t>() > treeCount)
                return "its iteration_indptr runs outside its " + std::to_string(treeCount) + " trees";
            last = v.get<int64_t>();
        }
    }
    for (const char* key : {"feature_names", "feature_types"}) {
        const nlohmann::json* a = memberOf(*learner, key);
        if (a && (!a->is_array() || (!a->empty() && int64_t(a->size()) != features)))
            return std::string("its ") + key + " do not name its " + std::to_string(features) + " features";
        for (size_t i = 0; a && i < a->size(); ++i)
            if (!(*a)[i].is_string()) return std::string("its ") + key + " are no names";
    }
    // A feature typed categorical is read as codes, negative ones missing:
    // only the features the trainer types so.
    std::vector<bool> categorical(size_t(features), false);
    if (shape)
        for (size_t i = 0; i < shape->categorical.size() && i < categorical.size(); ++i)
            categorical[i] = shape->categorical[i];
    if (const nlohmann::json* types = memberOf(*learner, "feature_types")) {
        for (size_t i = 0; i < types->size(); ++i) {
            const std::string t = (*types)[i].get<std::string>();
            if (t != "q" && t != "c") return "feature " + std::to_string(i) + " has type " + t;
            if (shape && (t == "c") != categorical[i])
                return "feature " + std::to_string(i) + " is typed " + (t == "c" ? "categorical" : "numeric") +
                       ", not as its model's rows hold it";
        }
    }
    const TreeFrame frame{features, shape ? &categorical : nullptr};
    for (size_t t = 0; t < trees->size(); ++t) {
        const std::string where = "tree " + std::to_string(t);
        const nlohmann::json* id = memberOf((*trees)[t], "id");
        // XGBoost puts each tree at its id.
        if (!id || !id->is_number_integer() || id->get<int64_t>() != int64_t(t))
            return where + " does not have id " + std::to_string(t);
        if (!checkTree((*trees)[t], where, frame, fault)) return fault.why;
    }
    return std::string();
}

}  // namespace

namespace {

// Filled as loaders are made, before main: made at its first use.
std::vector<const BoosterLoader*>& loaderList() {
    static std::vector<const BoosterLoader*> loaders;
    return loaders;
}

}  // namespace

BoosterLoader::BoosterLoader(const char* n, int c) : name(n), classes(c) { loaderList().push_back(this); }

const std::vector<const BoosterLoader*>& boosterLoaders() { return loaderList(); }

std::string boosterTextFault(const char* text) { return textFault(text, nullptr, nullptr); }

std::string boosterTextFault(const char* text, const BoosterLoader& loader, const BoosterShape& shape) {
    return textFault(text, &loader, &shape);
}

}  // namespace gbdt

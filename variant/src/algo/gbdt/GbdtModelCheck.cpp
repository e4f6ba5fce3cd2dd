// The check of a booster's model text before XGBoost reads it: XGBoost
// trusts its own files, and a tree count past the trees given, a child index
// outside its tree or a group past the classes is read out of bounds there.
#include "algo/gbdt/GbdtModelCheck.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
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

// XGBoost writes NaN and infinities as bare words, which no JSON reader
// takes: outside strings they become null, which no check below takes for
// a number that must be finite.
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
            out += "null";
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
        if (!v.is_number_integer()) return fault(where + " has a " + key + " entry that is no integer");
        out->push_back(v.get<int64_t>());
    }
    return true;
}

bool checkTree(const nlohmann::json& tree, const std::string& where, int64_t features, Fault& fault) {
    const nlohmann::json* param = memberOf(tree, "tree_param");
    int64_t n = 0;
    if (!param || !memberOf(*param, "num_nodes") || !readCount((*param)["num_nodes"], 1, INT32_MAX, &n))
        return fault(where + " states no node count (tree_param.num_nodes)");
    if (const nlohmann::json* leafVector = memberOf(*param, "size_leaf_vector")) {
        int64_t s = 0;
        if (!readCount(*leafVector, 0, 1, &s)) return fault(where + " has leaf vectors (size_leaf_vector)");
    }
    const size_t nodes = size_t(n);
    std::vector<int64_t> left, right, split, type;
    if (!integerArray(tree, "left_children", nodes, &left, fault, where) ||
        !integerArray(tree, "right_children", nodes, &right, fault, where) ||
        !integerArray(tree, "split_indices", nodes, &split, fault, where))
        return false;
    for (const char* key : {"parents", "split_conditions", "default_left", "base_weights", "loss_changes",
                            "sum_hessian"}) {
        const nlohmann::json* a = memberOf(tree, key);
        if (!a || !a->is_array()) return fault(where + " has no array " + key);
        if (a->size() != nodes)
            return fault(where + " has " + std::to_string(a->size()) + " " + key + " for " + std::to_string(n) +
                         " nodes");
    }
    const bool typed = memberOf(tree, "split_type") != nullptr;
    if (typed && !integerArray(tree, "split_type", nodes, &type, fault, where)) return false;
    const nlohmann::json& conditions = tree["split_conditions"];
    // Every node but the root has one parent: with the root no child, the
    // nodes reached from it form a tree, so a walk down it ends.
    std::vector<char> hasParent(nodes, 0);
    for (size_t i = 0; i < nodes; ++i) {
        const std::string node = where + " node " + std::to_string(i);
        if ((left[i] == -1) != (right[i] == -1)) return fault(node + " has one child");
        if (left[i] == -1) {
            const nlohmann::json& v = conditions[i];
            if (!v.is_number() || !std::isfinite(v.get<double>())) return fault(node + " has a leaf value that is not finite");
            continue;
        }
        for (const int64_t child : {left[i], right[i]}) {
            if (child <= 0 || child >= n)
                return fault(node + " has child " + std::to_string(child) + ", outside its " + std::to_string(n) +
                             " nodes");
            if (hasParent[size_t(child)]) return fault(node + " has child " + std::to_string(child) + ", which has another parent");
            hasParent[size_t(child)] = 1;
        }
        if (split[i] < 0 || split[i] >= features)
            return fault(node + " splits on feature " + std::to_string(split[i]) + " of " +
                         std::to_string(features));
        if (typed && type[i] != 0 && type[i] != 1) return fault(node + " has split type " + std::to_string(type[i]));
    }
    // Categorical splits: each names its run of categories, inside the list.
    std::vector<int64_t> catNodes, catSegments, catSizes;
    const nlohmann::json* cats = memberOf(tree, "categories");
    const size_t catCount = cats && cats->is_array() ? cats->size() : 0;
    if (cats && !cats->is_array()) return fault(where + " has categories that are no array");
    const nlohmann::json* catNodesJson = memberOf(tree, "categories_nodes");
    const size_t runs = catNodesJson && catNodesJson->is_array() ? catNodesJson->size() : 0;
    if (catNodesJson && (!integerArray(tree, "categories_nodes", runs, &catNodes, fault, where) ||
                         !integerArray(tree, "categories_segments", runs, &catSegments, fault, where) ||
                         !integerArray(tree, "categories_sizes", runs, &catSizes, fault, where)))
        return false;
    std::vector<char> categorical(nodes, 0);
    for (size_t k = 0; k < runs; ++k) {
        if (catNodes[k] < 0 || catNodes[k] >= n || left[size_t(catNodes[k])] == -1)
            return fault(where + " has categories for node " + std::to_string(catNodes[k]) + ", no split of it");
        if (catSegments[k] < 0 || catSizes[k] < 0 || uint64_t(catSegments[k]) + uint64_t(catSizes[k]) > catCount)
            return fault(where + " has a run of categories past its " + std::to_string(catCount) + " categories");
        categorical[size_t(catNodes[k])] = 1;
    }
    for (size_t k = 0; cats && k < catCount; ++k)
        if (!(*cats)[k].is_number_integer() || (*cats)[k].get<int64_t>() < 0)
            return fault(where + " has a category that is no count");
    for (size_t i = 0; typed && i < nodes; ++i)
        if (type[i] == 1 && left[i] != -1 && !categorical[i])
            return fault(where + " node " + std::to_string(i) + " is a categorical split without categories");
    return true;
}

}  // namespace

std::string boosterTextFault(const char* text) {
    nlohmann::json doc;
    const std::string json = nullForBareNonFinite(text);
    const std::string cost = jsonCostFault(json.data(), json.data() + json.size(), kModelJsonBounds);
    if (!cost.empty()) return cost + ", more than a booster of the trainers holds";
    try {
        doc = parseJson(json);
    } catch (const nlohmann::json::parse_error& e) {
        return "it is no JSON model: " + jsonParseErrorText(e);
    }
    Fault fault;
    const nlohmann::json* learner = memberOf(doc, "learner");
    const nlohmann::json* param = learner ? memberOf(*learner, "learner_model_param") : nullptr;
    int64_t features = 0, classes = 0, targets = 1;
    if (!param || !memberOf(*param, "num_feature") || !readCount((*param)["num_feature"], 1, kMaxFeatures, &features))
        return "it states no feature count (learner_model_param.num_feature, 1 to " + std::to_string(kMaxFeatures) +
               ")";
    if (!memberOf(*param, "num_class") || !readCount((*param)["num_class"], 0, kMaxClasses, &classes))
        return "it states no class count (learner_model_param.num_class)";
    if (memberOf(*param, "num_target") && !readCount((*param)["num_target"], 1, kMaxClasses, &targets))
        return "its target count (learner_model_param.num_target) is out of range";
    const int64_t groups = std::max<int64_t>({classes, targets, 1});
    const nlohmann::json* booster = memberOf(*learner, "gradient_booster");
    const nlohmann::json* name = booster ? memberOf(*booster, "name") : nullptr;
    const nlohmann::json* model = nullptr;
    if (name && name->is_string() && name->get<std::string>() == "gbtree") model = memberOf(*booster, "model");
    if (name && name->is_string() && name->get<std::string>() == "dart")
        if (const nlohmann::json* inner = memberOf(*booster, "gbtree")) model = memberOf(*inner, "model");
    if (!model) return "it holds no tree booster (learner.gradient_booster)";
    const nlohmann::json* modelParam = memberOf(*model, "gbtree_model_param");
    int64_t treeCount = 0;
    if (!modelParam || !memberOf(*modelParam, "num_trees") ||
        !readCount((*modelParam)["num_trees"], 0, INT32_MAX, &treeCount))
        return "it states no tree count (gbtree_model_param.num_trees)";
    const nlohmann::json* trees = memberOf(*model, "trees");
    if (!trees || !trees->is_array()) return "it holds no trees";
    if (int64_t(trees->size()) != treeCount)
        return "it states " + std::to_string(treeCount) + " trees and holds " + std::to_string(trees->size());
    const nlohmann::json* info = memberOf(*model, "tree_info");
    if (!info || !info->is_array() || int64_t(info->size()) != treeCount)
        return "its tree_info does not give a group for each of its " + std::to_string(treeCount) + " trees";
    for (size_t t = 0; t < info->size(); ++t) {
        const nlohmann::json& g = (*info)[t];
        if (!g.is_number_integer() || g.get<int64_t>() < 0 || g.get<int64_t>() >= groups)
            return "tree " + std::to_string(t) + " has a group outside its " + std::to_string(groups) + " classes";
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
    }
    for (size_t t = 0; t < trees->size(); ++t)
        if (!checkTree((*trees)[t], "tree " + std::to_string(t), features, fault)) return fault.why;
    return std::string();
}

}  // namespace gbdt

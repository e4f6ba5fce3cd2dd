// Booster texts that XGBoost would read out of bounds are refused before it
// reads them, each with its reason; every fixture model still loads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/gbdt/GbdtBooster.h"
#include "algo/gbdt/GbdtModelCheck.h"
#include "base/JsonParse.h"
#include "../../support/TestUtil.h"

namespace {

// QV_TESTDATA_DIR is a string literal, so it is wrapped in std::string before the + that joins the
// folder and the file name.
std::string fixture(const std::string& name) {
    return testutil::readFile(std::string(QV_TESTDATA_DIR) + "/gbdt/" + name);
}

// binary.json holds no NaN: it goes through a strict JSON reader.
nlohmann::json binaryModel() { return nlohmann::json::parse(fixture("binary.json")); }

// Both helpers return references into the caller's document, so a case that assigns through them
// changes the text dumped later. The non-const operator[] creates a missing key as null rather
// than failing, so a misspelt key would silently add a member.
nlohmann::json& model(nlohmann::json& doc) { return doc["learner"]["gradient_booster"]["model"]; }
nlohmann::json& tree0(nlohmann::json& doc) { return model(doc)["trees"][0]; }

// Finds a split by its left child: -1 marks a leaf, anything else a node with children. A tree of
// one leaf gives -1; the cases index with the result unchecked, so they need a tree 0 that splits.
int firstSplit(const nlohmann::json& tree) {
    for (size_t i = 0; i < tree["left_children"].size(); ++i)
        if (tree["left_children"][i].get<int>() != -1) return int(i);
    return -1;
}

// The first node with children after the root.
int innerSplit(const nlohmann::json& tree) {
    // Starting at 1 skips the root, because a root whose child is 0 is reported as a child outside
    // its range. Only a later node reaches the separate reason for being its own child.
    for (size_t i = 1; i < tree["left_children"].size(); ++i)
        if (tree["left_children"][i].get<int>() != -1) return int(i);
    return -1;
}

// Tree 0 as a chain of depth levels: each split's right child splits again.
void makeChain(nlohmann::json& tree, int depth) {
    // Each level adds a split and its left leaf, and one last leaf ends the chain. Depth 2 gives 5
    // nodes: 0 splits into 1 and 2, 2 splits into 3 and 4.
    const int n = 2 * depth + 1;
    nlohmann::json left = nlohmann::json::array(), right = nlohmann::json::array(), parents = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
        // Even nodes split as long as their right child i + 2 still exists. With n = 5, nodes 0
        // and 2 split, while node 4 is the closing leaf and odd nodes are leaves.
        const bool inner = i % 2 == 0 && i + 2 < n;
        left.push_back(inner ? i + 1 : -1);
        right.push_back(inner ? i + 2 : -1);
        // Integer division maps both children to the even node before them: 3 gives 2 / 2 * 2 = 2
        // and 4 gives 3 / 2 * 2 = 2. INT32_MAX marks the root as having no parent.
        parents.push_back(i == 0 ? INT32_MAX : (i - 1) / 2 * 2);
    }
    // The per-node arrays are replaced together, since the check compares their lengths with the
    // node count. An array left at its old length would be refused for that and never reach the
    // depth test.
    tree["left_children"] = left;
    tree["right_children"] = right;
    tree["parents"] = parents;
    for (const char* k : {"split_conditions", "base_weights", "loss_changes", "sum_hessian"})
        tree[k] = nlohmann::json::array_t(size_t(n), 0.5);
    // Zeros make the nodes numeric splits on feature 0, so the chain needs no category lists of
    // its own.
    for (const char* k : {"split_indices", "split_type", "default_left"}) tree[k] = nlohmann::json::array_t(size_t(n), 0);
    // The model text keeps its counts as strings, hence to_string; a plain number here would
    // change the type of the field.
    tree["tree_param"]["num_nodes"] = std::to_string(n);
}

// A leaf keeps its value in split_conditions, so the case with a value that is not finite needs a
// leaf's index, not a split's.
int firstLeaf(const nlohmann::json& tree) {
    for (size_t i = 0; i < tree["left_children"].size(); ++i)
        if (tree["left_children"][i].get<int>() == -1) return int(i);
    return -1;
}

}  // namespace

// An empty reason means the check found no fault. Comparing with "" instead of testing a flag
// prints the reason when a fixture is refused.
TEST(GbdtModelCheckTest, FixtureModelsAreSound) {
    for (const char* name : {"binary.json", "multi5.json", "cat4.json", "tn_snp.json", "tn_indel.json"})
        EXPECT_EQ("", gbdt::boosterTextFault(fixture(name).c_str())) << name;
}

// Each case breaks one thing in a fresh copy of the binary model, then both the check and the
// loading call must refuse the text. Only a part of the reason is compared, so a case must choose
// words that set its fault apart from the others.
TEST(GbdtModelCheckTest, UnsoundTextsAreRefusedBeforeLoading) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        const char* why;  // a part of the reason
    } cases[] = {
        {"one tree more than given",
         [](nlohmann::json& d) {
             // The count is stored as text, so it is parsed, raised by one and written back. The
             // trees themselves stay, which leaves the stated count one above the number held.
             auto& p = model(d)["gbtree_model_param"]["num_trees"];
             p = std::to_string(std::stoi(p.get<std::string>()) + 1);
         },
         "trees and holds"},
        {"300 million trees", [](nlohmann::json& d) { model(d)["gbtree_model_param"]["num_trees"] = "300000000"; },
         "trees and holds"},
        {"no tree count", [](nlohmann::json& d) { model(d)["gbtree_model_param"].erase("num_trees"); },
         "no tree count"},
        {"negative tree count", [](nlohmann::json& d) { model(d)["gbtree_model_param"]["num_trees"] = "-1"; },
         "no tree count"},
        {"short left_children", [](nlohmann::json& d) { tree0(d)["left_children"].erase(0); }, "left_children for"},
        {"long split_conditions", [](nlohmann::json& d) { tree0(d)["split_conditions"].push_back(0.5); },
         "split_conditions for"},
        {"node count past arrays", [](nlohmann::json& d) { tree0(d)["tree_param"]["num_nodes"] = "1000"; },
         "for 1000 nodes"},
        {"child out of range",
         [](nlohmann::json& d) { tree0(d)["left_children"][firstSplit(tree0(d))] = 100000; }, "outside its"},
        {"negative child", [](nlohmann::json& d) { tree0(d)["right_children"][firstSplit(tree0(d))] = -7; },
         "outside its"},
        {"child pointing back at the root",
         [](nlohmann::json& d) { tree0(d)["left_children"][firstSplit(tree0(d))] = 0; }, "outside its"},
        {"one child only", [](nlohmann::json& d) { tree0(d)["right_children"][firstSplit(tree0(d))] = -1; },
         "has one child"},
        {"split feature out of range",
         [](nlohmann::json& d) { tree0(d)["split_indices"][firstSplit(tree0(d))] = 99999; }, "splits on feature"},
        {"negative split feature",
         [](nlohmann::json& d) { tree0(d)["split_indices"][firstSplit(tree0(d))] = -1; }, "splits on feature"},
        {"no feature count", [](nlohmann::json& d) { d["learner"]["learner_model_param"].erase("num_feature"); },
         "no feature count"},
        {"huge feature count",
         [](nlohmann::json& d) { d["learner"]["learner_model_param"]["num_feature"] = "999999999999"; },
         "no feature count"},
        {"leaf value not finite", [](nlohmann::json& d) { tree0(d)["split_conditions"][firstLeaf(tree0(d))] = nullptr; },
         "not finite"},
        {"tree group past the classes", [](nlohmann::json& d) { model(d)["tree_info"][0] = 5; }, "not of class 0"},
        {"tree_info short", [](nlohmann::json& d) { model(d)["tree_info"].erase(0); }, "tree_info"},
        {"no trees array", [](nlohmann::json& d) { model(d).erase("trees"); }, "holds no trees"},
        {"unknown booster", [](nlohmann::json& d) { d["learner"]["gradient_booster"]["name"] = "gblinear"; },
         "no tree booster"},
        {"tree not an object", [](nlohmann::json& d) { model(d)["trees"][0] = 5; }, "does not have id 0"},
        {"child entry no integer", [](nlohmann::json& d) { tree0(d)["left_children"][0] = "x"; }, "no integer"},
        {"parent out of range", [](nlohmann::json& d) { tree0(d)["parents"][1] = -2; }, "names parent -2, not 0"},
        {"parent past the nodes", [](nlohmann::json& d) { tree0(d)["parents"][2] = INT32_MAX; }, "names parent"},
        {"root with a parent", [](nlohmann::json& d) { tree0(d)["parents"][0] = 1; }, "a root with parent 1"},
        {"two children are one node",
         [](nlohmann::json& d) {
             const int i = firstSplit(tree0(d));
             // The copied index is a valid child number, so the range test passes and the sharing
             // itself has to be noticed.
             tree0(d)["right_children"][i] = tree0(d)["left_children"][i];
         },
         "one node as both children"},
        {"a node its own child",
         [](nlohmann::json& d) {
             const int i = innerSplit(tree0(d));
             // The node is not the root, so its own index is a plausible child number; following
             // it would loop for ever.
             tree0(d)["left_children"][i] = i;
         },
         "is its own child"},
        {"two trees of one id", [](nlohmann::json& d) { model(d)["trees"][1]["id"] = 0; }, "tree 1 does not have id 1"},
        {"tree_info moved", [](nlohmann::json& d) { model(d)["tree_info"][1] = 1; }, "tree 1 is not of class 0"},
        {"parallel trees", [](nlohmann::json& d) { model(d)["gbtree_model_param"]["num_parallel_tree"] = "2"; },
         "num_parallel_tree"},
        {"base score past a probability",
         [](nlohmann::json& d) { d["learner"]["learner_model_param"]["base_score"] = "1E30"; }, "base score"},
        {"another objective",
         [](nlohmann::json& d) { d["learner"]["objective"] = {{"name", "reg:squarederror"}}; },
         "is not binary:logistic"},
        {"objective parameter no number",
         [](nlohmann::json& d) { d["learner"]["objective"]["reg_loss_param"]["scale_pos_weight"] = "x"; },
         "scale_pos_weight"},
        {"chain past the depth bound", [](nlohmann::json& d) { makeChain(tree0(d), 65); }, "deeper than 64 levels"},
        {"huge category",
         [](nlohmann::json& d) {
             nlohmann::json& t = tree0(d);
             const int i = firstSplit(t);
             t["split_type"][i] = 1;
             // The braces build arrays of one element. Node i becomes a categorical split owning
             // one category, found at segment 0 with size 1, so the lists agree with each other
             // and only the category's value is at fault.
             t["categories"] = {2147483646};
             t["categories_nodes"] = {i};
             t["categories_segments"] = {0};
             t["categories_sizes"] = {1};
         },
         "no code below 4096"},
        {"feature types miscounted",
         [](nlohmann::json& d) { d["learner"]["feature_types"] = nlohmann::json::array({"q"}); }, "feature_types"},
    };
    for (const Case& c : cases) {
        // Parsing again for each case keeps one case's damage out of the next.
        nlohmann::json doc = binaryModel();
        c.change(doc);
        const std::string text = doc.dump();
        // On failure the whole reason is printed, since the test itself looks only for a part of
        // it.
        EXPECT_NE(std::string::npos, gbdt::boosterTextFault(text.c_str()).find(c.why))
            << c.name << ": " << gbdt::boosterTextFault(text.c_str());
        // Starting from null lets the last expectation show that a refused load hands out no
        // booster.
        BoosterHandle h = nullptr;
        int rounds = 0;
        EXPECT_EQ(-1, LGBM_BoosterLoadModelFromString(text.c_str(), &rounds, &h)) << c.name;
        // This prefix shows that the load failed on the check's verdict and not on some later
        // error.
        EXPECT_NE(std::string::npos, std::string(LGBM_GetLastError()).find("unsound booster model")) << c.name;
        EXPECT_EQ(nullptr, h);
    }
}

// Every cut of a model text is refused with a reason, never read.
// A chain at the depth bound is a tree the trainers may grow.
TEST(GbdtModelCheckTest, ChainAtTheDepthBoundLoads) {
    nlohmann::json doc = binaryModel();
    // 64 levels make 129 nodes. Together with the refused chain of 65 this pins the bound to the
    // exact level.
    makeChain(tree0(doc), 64);
    EXPECT_EQ("", gbdt::boosterTextFault(doc.dump().c_str()));
}

TEST(GbdtModelCheckTest, TruncatedTextsAreRefused) {
    const std::string whole = fixture("cat4.json");
    // Cuts start at 0, so the empty text is tried too, and stop short of the full length, so the
    // sound text is not. The step of 97 samples the positions to keep the run short.
    for (size_t cut = 0; cut < whole.size(); cut += 97) {
        const std::string text = whole.substr(0, cut);
        EXPECT_NE("", gbdt::boosterTextFault(text.c_str())) << cut;
    }
}

TEST(GbdtModelCheckTest, NonFiniteWordsOnlyOutsideStrings) {
    nlohmann::json doc = binaryModel();
    // The words stand inside a string value, where they are plain text; a reader that treated them
    // as numbers there would damage or refuse a sound model.
    doc["learner"]["attributes"]["note"] = "NaN inf";
    EXPECT_EQ("", gbdt::boosterTextFault(doc.dump().c_str()));
    BoosterHandle h = nullptr;
    int rounds = 0;
    // A failed load ends the test here, because the calls below need a booster.
    ASSERT_EQ(0, LGBM_BoosterLoadModelFromString(doc.dump().c_str(), &rounds, &h)) << LGBM_GetLastError();
    int features = 0;
    EXPECT_EQ(0, LGBM_BoosterGetNumFeature(h, &features));
    EXPECT_EQ(doc["learner"]["learner_model_param"]["num_feature"].get<std::string>(), std::to_string(features));
    LGBM_BoosterFree(h);
}

TEST(GbdtModelCheckTest, TextsPastTheParseBoundsAreRefusedBeforeParsing) {
    nlohmann::json doc = binaryModel();
    std::string deep = doc.dump();
    // The text ends with the root's closing brace, so inserting one place before the end adds a
    // last member to the root. Its 100 nested arrays alone go past 64 levels.
    deep.insert(deep.size() - 1, ",\"deep\":" + std::string(100, '[') + std::string(100, ']'));
    EXPECT_EQ("it nests deeper than 64 levels, more than a booster of the trainers holds",
              gbdt::boosterTextFault(deep.c_str()));
    std::string wide = doc.dump();
    std::string objects = "[";
    // The loop adds containers + 1 objects and the line after it one more, so this array passes
    // the bound whatever the fixture holds. That last object also follows the final comma, which
    // JSON would not allow before a bracket.
    for (uint64_t i = 0; i <= kModelJsonBounds.containers; ++i) objects += "{},";
    objects += "{}]";
    wide.insert(wide.size() - 1, ",\"wide\":" + objects);
    EXPECT_EQ("it holds more than 1048576 objects and arrays, more than a booster of the trainers holds",
              gbdt::boosterTextFault(wide.c_str()));
}

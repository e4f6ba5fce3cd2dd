// What makes a booster's model text (XGBoost's JSON model) unfit to load:
// the check every load makes before XGBoost reads the text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gbdt {

// The deepest tree a trainer grows (deeper asks are capped there) and a
// loader takes: scoring walks a tree from its root to a leaf.
constexpr int kMaxTreeDepth = 64;
// Categories of a categorical split are codes below this (the trainers'
// encoders make a few dozen): XGBoost sizes a split's bit set from its
// largest category.
constexpr int64_t kMaxCategory = 1 << 12;

// A part of the program that loads the boosters one trainer writes. Each is
// made once, at namespace scope, and so listed by boosterLoaders().
struct BoosterLoader {
    const char* name;  // as messages and listings name it
    int classes;       // 1: a binary classifier (binary:logistic); else multi:softprob of that many
    BoosterLoader(const char* name, int classes);
    BoosterLoader(const BoosterLoader&) = delete;
    BoosterLoader& operator=(const BoosterLoader&) = delete;
};

// Every loader made so far, in the order made.
const std::vector<const BoosterLoader*>& boosterLoaders();

// What one load expects of the rows beyond its loader: the row width the
// loader builds (0: the booster's own, checked by the loader) and which of
// those features its trainer types categorical (empty: none).
struct BoosterShape {
    int64_t features = 0;
    std::vector<bool> categorical;
};

// Empty for a sound text; else why not, in words for a message. Sound is
// what a trainer of this program writes: one tree per entry, given in id
// order, each node but the root the child of its parent, no deeper than
// kMaxTreeDepth, split features and categories within range, leaf values
// finite, one tree per class and round (num_parallel_tree 1, tree_info in
// class order), a base score strictly between 0 and 1, and the objective of
// a binary (binary:logistic) or multi-class (multi:softprob) classifier.
std::string boosterTextFault(const char* text);
// As above, and the objective, class count, width and categorical features
// those of the loader and shape.
std::string boosterTextFault(const char* text, const BoosterLoader& loader, const BoosterShape& shape);

}  // namespace gbdt

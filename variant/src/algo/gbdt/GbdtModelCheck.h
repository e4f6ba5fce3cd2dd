// What makes a booster's model text (XGBoost's JSON model) unfit to load:
// the check every load makes before XGBoost reads the text.
#pragma once

#include <string>

namespace gbdt {

// Empty for a sound text; else why not, in words for a message: a text that
// is no JSON model, a tree count other than the trees it holds, a tree whose
// node arrays differ in length, a child or split feature outside its range,
// a tree group outside the classes, a leaf value that is not finite.
std::string boosterTextFault(const char* text);

}  // namespace gbdt

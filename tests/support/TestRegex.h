// Regular expressions (ECMAScript, as std::regex) for the unit tests,
// compiled in one file of their own: every file that instantiates std::regex
// takes seconds longer to compile.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// Whether pattern matches the whole of text. groups, when given, receives
// the match and then each group ("" for a group that took no part).
bool regexMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

// Whether pattern matches a part of text; groups as above, of the first match.
bool regexSearch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

// The groups (as above) of every match of pattern in text, in order.
std::vector<std::vector<std::string>> regexMatches(const std::string& text, const std::string& pattern);

}  // namespace testutil

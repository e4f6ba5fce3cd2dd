/*
 * Each matching function takes its std::regex from one process-wide cache keyed by the pattern
 * text, then copies the groups out as strings, so results outlive the searched text.
 */
#include "TestRegex.h"

#include <map>
#include <mutex>
#include <regex>

namespace testutil {

namespace {

// Compiled once per pattern: tests match thousands of lines.
const std::regex& compiled(const std::string& pattern) {
    static std::mutex lock;
    static std::map<std::string, std::regex> cache;
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache.find(pattern);
    // A malformed pattern throws std::regex_error here, before anything is cached.
    if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern)).first;
    // The reference stays valid once the lock is released: map nodes do not move and no entry is
    // erased.
    return it->second;
}

std::vector<std::string> groupsOf(const std::smatch& m) {
    std::vector<std::string> g;
    for (size_t i = 0; i < m.size(); ++i) g.push_back(m[i].str());
    return g;
}

}  // namespace

bool regexMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
    std::smatch m;
    const bool ok = std::regex_match(text, m, compiled(pattern));
    // Without a match, groups keeps its old contents.
    if (ok && groups) *groups = groupsOf(m);
    return ok;
}

bool regexSearch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
    std::smatch m;
    const bool ok = std::regex_search(text, m, compiled(pattern));
    if (ok && groups) *groups = groupsOf(m);
    return ok;
}

std::vector<std::vector<std::string>> regexMatches(const std::string& text, const std::string& pattern) {
    std::vector<std::vector<std::string>> out;
    // The iterator keeps a pointer to the regex, so a temporary would not do.
    for (std::sregex_iterator it(text.begin(), text.end(), compiled(pattern)), end; it != end; ++it)
        out.push_back(groupsOf(*it));
    return out;
}

}  // namespace testutil

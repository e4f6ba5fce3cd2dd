// Contig names held once, each known by its number (in the order first
// added): records that keep a contig's number instead of their own copy of
// the name stay small when there are millions of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class ContigNames {
public:
    // The number of name, added when unseen; RuntimeError past 2^32 - 1 names.
    uint32_t id(const std::string& name);
    // False when name was never added.
    bool find(const std::string& name, uint32_t* id) const;
    const std::string& name(uint32_t id) const { return names_[id]; }
    size_t size() const { return names_.size(); }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> ids_;
};

/*
 * Keeps two views in step: a new name takes the vector's current size as its number, so the first
 * three distinct names get 0, 1 and 2.
 */
#include "base/ContigNames.h"

#include "base/Exception.h"

uint32_t ContigNames::id(const std::string& name) {
    const auto found = ids_.find(name);
    if (found != ids_.end()) return found->second;
    if (names_.size() >= size_t(UINT32_MAX)) throw RuntimeError("more than 2^32 - 1 contig names in one run");
    ids_.emplace(name, uint32_t(names_.size()));
    names_.push_back(name);
    return uint32_t(names_.size() - 1);
}

bool ContigNames::find(const std::string& name, uint32_t* id) const {
    const auto found = ids_.find(name);
    if (found == ids_.end()) return false;
    *id = found->second;
    return true;
}

/*
 * Gathers (site, part) entries in add; check then sorts them, so two parts holding one site become
 * neighbours and a single pass finds them.
 */
#include "base/PartSites.h"

#include <algorithm>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

void PartSites::add(uint32_t part, const std::string& contig, uint32_t position) {
    const uint64_t key = uint64_t(contigs_.id(contig)) << 32 | position;
    // Only the last entry is compared, so a later repeat is stored again; check skips such
    // same-part pairs.
    if (!sites_.empty() && sites_.back().first == key && sites_.back().second == part) return;
    sites_.emplace_back(key, part);
}

void PartSites::check(const std::string& algo, const std::vector<std::string>& parts) {
    std::sort(sites_.begin(), sites_.end());
    for (size_t i = 1; i < sites_.size(); ++i) {
        const auto& a = sites_[i - 1];
        const auto& b = sites_[i];
        if (a.first != b.first || a.second == b.second) continue;
        // Positions are stored 0-based: 99 is printed as 100.
        throw InvalidArgument(formatError(
            ERR_FMT("%s: partial files %s and %s both hold site %s:%u: a part given twice or parts of overlapping "
                    "runs\n"),
            algo.c_str(), parts.at(a.second).c_str(), parts.at(b.second).c_str(),
            contigs_.name(uint32_t(a.first >> 32)).c_str(), unsigned(a.first & 0xFFFFFFFFu) + 1));
    }
}

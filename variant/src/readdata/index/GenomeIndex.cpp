/*
 * Keeps the contig list and the per-contig indexes of a data file, picks the index kind for a
 * path, and holds the chunk and offset arithmetic used by queries and merges. The map owns the
 * ContigIndex objects and the key strings that contig names point at; a null entry stands for a
 * contig that is known but has no index yet. Such entries come from setContigs() and are filled
 * later by addContigIndex() or registerLoaded().
 */
#include "readdata/index/GenomeIndex.h"

#include "base/StringUtil.h"
#include <algorithm>
#include <cassert>
#include <cstring>

#include <unistd.h>

#include "readdata/index/LinearIndex.h"
#include "readdata/index/Tabix.h"

GenomeIndex::ContigIndex::~ContigIndex() = default;

void GenomeIndex::ContigIndex::start(int64_t offset) {
    begin = offset;
    end = offset;
}

void GenomeIndex::ContigIndex::done() {}

GenomeIndex::GenomeIndex(const Param& param)
    : name(param.preset),
      noOptimize(param.noOptimize),
      coarse(param.coarse),
      lazyLoad(param.lazyLoad) {}

GenomeIndex::~GenomeIndex() { clearIndexes(); }

void GenomeIndex::clearIndexes() {
    for (auto& kv : contigIndexes) delete kv.second;
    contigIndexes.clear();
    contigs_.clear();
    recordCount = 0;
}

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* contig) {
    if (!contig) return nullptr;
    auto it = contigIndexes.find(contig);
    return it == contigIndexes.end() ? nullptr : it->second;
}

void GenomeIndex::releaseContigIndex(ContigIndex*) {}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
    contigs_ = list;
    for (Contig& c : contigs_) {
        auto it = contigIndexes.emplace(c.name ? c.name : "", nullptr).first;
        // The name must point at the map's own key, which stays in place as the map grows; the
        // caller's string may go away.
        c.name = it->first.c_str();
    }
}

void GenomeIndex::addContigIndex(ContigIndex* ci) {
    auto pib = contigIndexes.emplace(ci->name, ci);
    if (pib.second) {
        Contig c;
        c.name = pib.first->first.c_str();
        contigs_.push_back(c);
    } else {
        // An existing entry may only be a null placeholder; a second index for the same contig
        // would leak the first.
        assert(!pib.first->second);
        pib.first->second = ci;
    }
    recordCount += ci->count;
}

bool GenomeIndex::registerLoaded(ContigIndex* ci) {
    auto pib = contigIndexes.emplace(ci->name, nullptr);
    // On false nothing was taken over, so ci still belongs to the caller. On success recordCount
    // is left alone, unlike in addContigIndex().
    if (!pib.second && pib.first->second) return false;
    if (pib.second) {
        Contig c;
        c.name = pib.first->first.c_str();
        contigs_.push_back(c);
    }
    pib.first->second = ci;
    return true;
}

static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

std::unique_ptr<GenomeIndex> createGenomeIndex(const char* path, const GenomeIndex::Param& param) {
    std::string p(path);
    if (exists(withSuffix(p, ".idx"))) return std::make_unique<LinearIndex>(param);
    if (exists(withSuffix(p, ".tbi")) || exists(withSuffix(p, ".csi"))) return std::make_unique<Tabix>(param);
    const char* base = strrchr(path, '/');
    // Looks for the extension after the last slash only, so a dot in a directory name is not taken
    // for one.
    base = base ? base + 1 : path;
    const char* dot = strrchr(base, '.');
    if (dot && strcmp(dot, ".gz") == 0) return std::make_unique<Tabix>(param);
    return std::make_unique<LinearIndex>(param);
}

void removeIndexFiles(const char* path) {
    for (const char* ext : {".idx", ".tbi", ".csi"}) {
        std::string p = std::string(path) + ext;
        if (exists(p)) unlink(p.c_str());
    }
}

void mergeChunks(std::vector<IndexChunk>& chunks, int shift) {
    if (chunks.empty()) return;
    std::sort(chunks.begin(), chunks.end());
    size_t kept = 0;
    IndexChunk cur = chunks[0];
    for (size_t i = 1; i < chunks.size(); ++i) {
        const IndexChunk& n = chunks[i];
        // With shift 0, [10,20) and [20,30) become [10,30). With shift 16, BGZF offsets count as
        // touching when they lie in the same compressed block. Writing to chunks[kept] is
        // harmless, as kept stays below i.
        if ((n.begin >> shift) > (cur.end >> shift)) {
            if (cur.begin < cur.end) chunks[kept++] = cur;
            cur = n;
        } else if (n.end > cur.end) {
            cur.end = n.end;
        }
    }
    if (cur.begin < cur.end) chunks[kept++] = cur;
    chunks.resize(kept);
}

OffsetTranslator::OffsetTranslator(const BlockMap& map, int64_t thisEnd, int64_t srcBegin,
                                   int64_t srcEnd)
    : map_(map), srcEnd_(srcEnd) {
    if (map.empty()) {
        // A plain append shifts by one constant: with thisEnd 500 and srcBegin 100, offset 130
        // becomes 530.
        delta_ = thisEnd - srcBegin;
        lo_ = INT64_MIN;
        hi_ = INT64_MAX;
    } else {
        // Nothing looked up yet: an empty range forces the first look-up.
        lo_ = 1;
        hi_ = 0;
    }
}

int64_t OffsetTranslator::operator()(int64_t x) {
    // The range of the last look-up is cached, so runs of nearby offsets need no new map search.
    if (x < lo_ || x >= hi_) {
        auto it = map_.upper_bound(static_cast<uint64_t>(x));
        if (it == map_.begin()) {
            // Before the first key: only a damaged index gets here; keep the
            // distance to the first entry.
            lo_ = INT64_MIN;
            hi_ = static_cast<int64_t>(it->first);
            delta_ = static_cast<int64_t>(it->second) - static_cast<int64_t>(it->first);
        } else {
            auto next = it;
            --it;
            lo_ = static_cast<int64_t>(it->first);
            // The last entry has no successor; the bound is set past srcEnd_ so that the source's
            // end offset itself still falls in the range.
            hi_ = next == map_.end() ? std::max(srcEnd_ + 1, x + 1) : static_cast<int64_t>(next->first);
            delta_ = static_cast<int64_t>(it->second) - static_cast<int64_t>(it->first);
        }
    }
    return x + delta_;
}

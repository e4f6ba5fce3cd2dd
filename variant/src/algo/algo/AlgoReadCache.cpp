/*
 * Runs a walker's fetched reads through an algo's own filters and remembers each result. A master
 * view collects the filters through add; clone copies them for one walker, and that copy alone may
 * fetch and advance. fetch fills entries_ as reads are first met; advance and the destructor empty
 * it and free the replacement reads it owns.
 */
#include "algo/algo/AlgoReadCache.h"

#include <cassert>
#include <cstdio>

#include "algo/algo/AlgoContext.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadFilterRegistry.h"

AlgoReadCache::AlgoReadCache(const std::string* algoName, const AlgoContext* context, int flagMask)
    : name_(algoName), context_(context), flagMask_(flagMask) {}

AlgoReadCache::~AlgoReadCache() {
    for (const Entry& e : entries_) release(e);
}

// The chain may give back the source itself, which the read cache owns, or null for a dropped
// read; a separate replacement alone is freed.
void AlgoReadCache::release(const Entry& e) {
    if (e.filtered && e.filtered != e.source) delete e.filtered;
}

bool AlgoReadCache::add(const char* name, const char* params) {
    assert(!isClone_);
    std::string full = *name_ + ":" + name;
    auto it = readFilterRegistry().find(name);
    if (it == readFilterRegistry().end()) {
        fprintf(stderr, "Unknown ReadFilter %s\n", name);
        return false;
    }
    std::unique_ptr<ReadFilter> f = it->second->create(full.c_str(), params);
    if (!f) return false;
    ReadFileHeader* header = context_->reads ? context_->reads->getHeader() : nullptr;
    if (!f->init(header, context_->reference, context_->pool)) return false;
    filters_.push_back(std::move(f));
    return true;
}

std::unique_ptr<AlgoReadCache> AlgoReadCache::clone(const AlgoContext& walkerContext) const {
    assert(!isClone_);
    auto c = std::make_unique<AlgoReadCache>(name_, &walkerContext, flagMask_);
    c->isClone_ = true;
    for (const auto& f : filters_) c->filters_.push_back(f->clone(walkerContext.reference));
    return c;
}

void AlgoReadCache::advance(Locus locus) {
    assert(isClone_);
    // Entries are ordered by pos first, so the scan stops at the first one starting at locus or
    // later. A long read can outlast later ones: at locus 100, 10-150 stays while 20-90 goes.
    for (auto it = entries_.begin(); it != entries_.end() && it->pos < locus;) {
        if (it->end > locus) {
            ++it;
            continue;
        }
        release(*it);
        it = entries_.erase(it);
    }
}

int AlgoReadCache::fetch(Locus start, Locus end, std::list<Read*>& out) {
    assert(isClone_);
    ReadCache* cache = context_->reads;
    if (!cache) return 0;
    int n = int(cache->fetch(start, end, flagMask_, out));
    if (n < 1 || filters_.empty()) return n;
    for (auto it = out.begin(); it != out.end();) {
        Read* source = *it;
        // The set's order ignores filtered, so the key can be searched with null there and
        // completed before it is inserted.
        Entry key{source->pos, source->end, source->serial, source, nullptr};
        auto found = entries_.find(key);
        Read* result;
        if (found != entries_.end()) {
            result = found->filtered;
        } else {
            // The source belongs to the read cache: never deleted here.
            result = applyFilterChain(filters_.data(), filters_.size(), source, false);
            key.filtered = result;
            entries_.insert(key);
        }
        if (!result) {
            it = out.erase(it);
        } else {
            *it = result;
            ++it;
        }
    }
    return int(out.size());
}

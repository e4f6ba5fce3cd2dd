/*
 * Finds k-mers through a rolling hash: add enters each k-mer of a stretch, build sorts the entries
 * by hash, text and position, and find binary-searches that order and compares bytes. Lookups are
 * valid only once build has run after the last add.
 */
#include "algo/sv/SeedIndex.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kBase = 0x100000001b3ull;

bool entryLess(uint64_t ah, uint32_t at, uint32_t ap, uint64_t bh, uint32_t bt, uint32_t bp) {
    if (ah != bh) return ah < bh;
    if (at != bt) return at < bt;
    return ap < bp;
}

}  // namespace

uint64_t SeedIndex::hash(const char* s) const {
    uint64_t h = 0;
    for (int i = 0; i < k_; ++i) h = h * kBase + uint8_t(s[i]);
    return h;
}

void SeedIndex::add(const char* seq, int from, int to) {
    const uint32_t text = uint32_t(texts_.size());
    // The text takes its number even when its stretch is too short to enter anything.
    texts_.push_back(seq);
    if (from < 0) from = 0;
    if (to - from < k_) return;
    // Rolling: drop the leading character's term, shift, add the next one.
    uint64_t top = 1;
    for (int i = 1; i < k_; ++i) top *= kBase;
    uint64_t h = hash(seq + from);
    for (int m = from;; ++m) {
        entries_.push_back(Entry{h, text, uint32_t(m)});
        if (m + k_ >= to) break;
        // Unsigned arithmetic wraps, so the subtraction is exact and h equals hash(seq + m + 1).
        h = (h - uint8_t(seq[m]) * top) * kBase + uint8_t(seq[m + k_]);
    }
}

void SeedIndex::build() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return entryLess(a.hash, a.text, a.pos, b.hash, b.text, b.pos);
    });
}

void SeedIndex::find(const char* pattern, uint32_t firstText, std::vector<Hit>& out) const {
    const uint64_t h = hash(pattern);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), firstText, [h](const Entry& e, uint32_t t) {
        return entryLess(e.hash, e.text, e.pos, h, t, 0);
    });
    // Different k-mers can share a hash, so the bytes decide.
    for (; it != entries_.end() && it->hash == h; ++it)
        if (memcmp(texts_[it->text] + it->pos, pattern, size_t(k_)) == 0) out.push_back(Hit{it->text, it->pos});
}

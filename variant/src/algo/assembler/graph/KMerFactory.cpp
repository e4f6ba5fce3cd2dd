/*
 * Assigns ids to k-mers through an open-addressed table that holds only ids, with the content
 * reached through the entry of each id. A k-mer is hashed, probed for, and on a miss recorded in a
 * block, in the entries and in the free slot the probe found. Listing a sequence rolls the hash
 * from one position to the next and remembers which id follows which, so a later read can step
 * from id to id. Hash arithmetic wraps modulo 2^64 throughout, and the rolled value must equal the
 * one computed from scratch.
 */
#include "algo/assembler/graph/KMerFactory.h"

#include <cassert>
#include <cstring>

#include "algo/assembler/haplotype/BaseCode.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"

namespace {
uint64_t pow33(size_t e) {
    uint64_t p = 1;
    for (size_t i = 0; i < e; ++i) p *= 33;
    return p;
}
}  // namespace

// For "AC" this gives 65 * 33 + 67 = 2212. The rolling updates below subtract bytes with the same
// unsigned cast; a signed char here would break them for bytes above 127.
uint64_t kmerHash(const char* bases, size_t k) {
    uint64_t h = 0;
    for (size_t j = 0; j < k; ++j) h = h * 33 + static_cast<unsigned char>(bases[j]);
    return h;
}

namespace {
constexpr int kInitialIndexBits = 11;

// The byte comparison settles hash collisions, so two different k-mers with one hash still get
// separate ids.
bool sameKmer(const Kmer& a, const Kmer& b) {
    if (a.hash != b.hash || a.length != b.length) return false;
    return a.bases == b.bases || std::memcmp(a.bases, b.bases, a.length) == 0;
}
}  // namespace

KMerFactory::KMerFactory() : index_(size_t(1) << kInitialIndexBits, kNoId), indexShift_(64 - kInitialIndexBits) {
    newBlock();
    entries_.reserve(1024);
}

KMerFactory::~KMerFactory() = default;

void KMerFactory::newBlock() {
    // Blocks are never resized, so the record pointers held in the entries stay valid while the
    // list of blocks grows.
    blocks_.push_back(std::make_unique<Kmer[]>(kBlockSize));
    currentBlock_ = blocks_.back().get();
    usedInBlock_ = 0;
}

int KMerFactory::transitionSlot(char b) {
    if (b & 0x20) return -1;
    int c = baseCode(b);
    return c == 4 ? -1 : c;
}

size_t KMerFactory::homeSlot(uint64_t hash) const { return size_t((hash * 0x9E3779B97F4A7C15ull) >> indexShift_); }

int64_t KMerFactory::lookup(const Kmer& probe, size_t* slot) const {
    const size_t mask = index_.size() - 1;
    size_t i = homeSlot(probe.hash);
    // Linear probing that wraps through the mask, which needs a power-of-two table. The loop ends
    // on a miss only because free slots are always left.
    for (;; i = (i + 1) & mask) {
        const uint32_t id = index_[i];
        if (id == kNoId) {
            *slot = i;
            return -1;
        }
        if (sameKmer(*entries_[id].kmer, probe)) return id;
    }
}

void KMerFactory::growIndex() {
    index_.assign(index_.size() * 2, kNoId);
    // The shift must follow the size, or homeSlot would use only half of the doubled table.
    --indexShift_;
    const size_t mask = index_.size() - 1;
    for (uint64_t id = 0; id < kmerCount_; ++id) {
        size_t i = homeSlot(entries_[id].kmer->hash);
        while (index_[i] != kNoId) i = (i + 1) & mask;
        index_[i] = uint32_t(id);
    }
}

uint32_t KMerFactory::getOrAddKmer(const char* bases, size_t length, uint64_t hash) {
    const Kmer probe{length, bases, hash};
    size_t slot;
    const int64_t found = lookup(probe, &slot);
    if (found >= 0) return uint32_t(found);
    // Half full at most, so probe runs stay short.
    if (2 * (kmerCount_ + 1) > index_.size()) {
        // With 2048 slots, the 1025th k-mer triggers growth. Growth moves ids, so the slot found
        // before it is stale and must be looked up again.
        growIndex();
        lookup(probe, &slot);
    }
    if (usedInBlock_ == kBlockSize) newBlock();
    Kmer* stored = &currentBlock_[usedInBlock_++];
    *stored = probe;
    const uint32_t id = uint32_t(kmerCount_);
    index_[slot] = id;
    Entry e;
    e.kmer = stored;
    for (int& n : e.next) n = -1;
    entries_.push_back(e);
    ++kmerCount_;
    return id;
}

int64_t KMerFactory::findKmer(const char* bases, size_t length, uint64_t hash) {
    size_t slot;
    return lookup(Kmer{length, bases, hash}, &slot);
}

std::vector<uint64_t> KMerFactory::kmerize(int k, const GRAPH::ReadSequence& sequence) {
    std::vector<uint64_t> out;
    kmerize(k, sequence, out);
    return out;
}

void KMerFactory::kmerize(int k, const GRAPH::ReadSequence& sequence, std::vector<uint64_t>& out) {
    assert(k >= 1 && sequence.stop >= k);
    const char* b = sequence.bases;
    const size_t n = size_t(sequence.stop - k + 1);
    out.resize(n);
    const uint64_t top = pow33(size_t(k) - 1);
    uint32_t prev = getOrAddKmer(b, size_t(k), kmerHash(b, size_t(k)));
    out[0] = prev;
    for (size_t i = 1; i < n; ++i) {
        const char in = b[i + size_t(k) - 1];
        const int slot = transitionSlot(in);
        // The last k - 1 bases of the previous k-mer and the entering base fix the next k-mer, so
        // a cached id needs no comparison. A reference sequence does not read the cache but still
        // fills it.
        if (!sequence.isRef && slot >= 0 && entries_[prev].next[slot] >= 0) {
            prev = uint32_t(entries_[prev].next[slot]);
        } else {
            // Drops the leaving base, shifts, and adds the entering one. For k = 2 in "ACG": 33 *
            // (2212 - 65 * 33) + 71 = 2282, the hash of "CG".
            const uint64_t h = 33 * (entries_[prev].kmer->hash -
                                     uint64_t(static_cast<unsigned char>(b[i - 1])) * top) +
                               static_cast<unsigned char>(in);
            const uint32_t id = getOrAddKmer(b + i, size_t(k), h);
            // The entry is indexed afresh because the insertion above may have reallocated the
            // entries.
            if (slot >= 0) entries_[prev].next[slot] = int32_t(id);
            prev = id;
        }
        out[i] = prev;
    }
}

std::vector<int32_t> KMerFactory::lookupKmers(int k, const char* bases, size_t length) {
    std::vector<int32_t> out;
    if (k < 1 || length < size_t(k)) return out;
    const size_t n = length - size_t(k) + 1;
    out.resize(n);
    const uint64_t top = pow33(size_t(k) - 1);
    uint64_t h = kmerHash(bases, size_t(k));
    for (size_t i = 0; i < n; ++i) {
        if (i > 0)
            h = 33 * (h - uint64_t(static_cast<unsigned char>(bases[i - 1])) * top) +
                static_cast<unsigned char>(bases[i + size_t(k) - 1]);
        out[i] = int32_t(findKmer(bases + i, size_t(k), h));
    }
    return out;
}

const char* KMerFactory::keepSequence(std::unique_ptr<std::string> text) {
    keptSequences_.push_back(std::move(text));
    // The string object sits on the heap behind its pointer, so growth of the list does not move
    // its characters.
    return keptSequences_.back()->c_str();
}

// The k-mer store of one assembly attempt: every distinct k-mer gets a dense
// id in order of first insertion, its record points into the sequence it was
// first seen in (bases are never copied), and k-mer transitions are cached so
// that listing the k-mers of a read needs almost no hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace GRAPH {
struct ReadSequence;
}

struct Kmer {
    uint64_t length = 0;
    const char* bases = nullptr;  // not owned; outlives the factory
    uint64_t hash = 0;
};

// Polynomial hash: sum of b[j] * 33^(k-1-j) over unsigned bytes, modulo 2^64.
uint64_t kmerHash(const char* bases, size_t k);

class KMerFactory {
public:
    static constexpr size_t kBlockSize = 256;
    // Transition slots: the codes of the assembler's base table (A C G T, 4
    // for other bytes, 5 for 'Z').
    static constexpr int kSlots = 6;

    struct Entry {
        Kmer* kmer;
        int32_t next[kSlots];
    };

    KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;
    ~KMerFactory();

    // The id of the k-mer, inserted under the next id when new.
    uint32_t getOrAddKmer(const char* bases, size_t length, uint64_t hash);
    // The id, or -1 when the k-mer is not stored.
    int64_t findKmer(const char* bases, size_t length, uint64_t hash);
    // Ids of the k-mers at positions 0 .. stop - k of the sequence's bases
    // (from 0 even when start > 0) into out, which is overwritten. Requires
    // stop >= k.
    void kmerize(int k, const GRAPH::ReadSequence& sequence, std::vector<uint64_t>& out);
    std::vector<uint64_t> kmerize(int k, const GRAPH::ReadSequence& sequence);
    // Per start position 0 .. length - k the id or -1; never inserts and
    // never uses the transition cache. Empty when length < k.
    std::vector<int32_t> lookupKmers(int k, const char* bases, size_t length);
    // Keeps text alive for the factory's life (k-mers may point into it) and
    // returns its stable bases.
    const char* keepSequence(std::unique_ptr<std::string> text);

    uint64_t kmerCount() const { return kmerCount_; }
    const Kmer* kmer(uint64_t id) const { return entries_[id].kmer; }
    const Entry& entry(uint64_t id) const { return entries_[id]; }

private:
    static constexpr uint32_t kNoId = UINT32_MAX;

    void newBlock();
    // The id of the k-mer, or -1 with *slot set to the empty slot where it
    // belongs. Open addressing over ids: no node per k-mer.
    int64_t lookup(const Kmer& probe, size_t* slot) const;
    // Where a probe for the hash starts: the top bits of the hash times the
    // golden ratio, which every bit of the hash reaches.
    size_t homeSlot(uint64_t hash) const;
    void growIndex();
    // The slot of the transition cache for an entering byte, or -1 when the
    // byte must be looked up by content: a lower-case letter or a byte of the
    // shared code 4 would otherwise take the id of a different k-mer.
    static int transitionSlot(char b);

    std::vector<std::unique_ptr<Kmer[]>> blocks_;
    uint64_t usedInBlock_ = 0;
    Kmer* currentBlock_ = nullptr;
    std::vector<uint32_t> index_;  // ids by slot, kNoId when empty
    int indexShift_ = 0;           // 64 - log2 of the index size
    std::vector<Entry> entries_;
    uint64_t kmerCount_ = 0;
    std::vector<std::unique_ptr<std::string>> keptSequences_;
};

// Source of vertex ids, shared by the graphs of one assembly task.
class IdFactory {
public:
    int32_t nextId() { return next_++; }
    int32_t peek() const { return next_; }

private:
    int32_t next_ = 0;
};

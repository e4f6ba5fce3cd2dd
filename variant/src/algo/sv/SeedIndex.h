// Exact k-mer lookup over chosen stretches of many texts: every k-mer that
// starts in a text's stretch is entered with its text and position, so that
// a pattern's occurrences come out in text order, then position order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SeedIndex {
public:
    struct Hit {
        uint32_t text;
        uint32_t pos;
    };

    explicit SeedIndex(int k) : k_(k) {}

    // Enters the k-mers of seq that lie wholly inside [from, to). Texts are
    // numbered in the order they are added; seq must outlive the index.
    void add(const char* seq, int from, int to);
    // Sorts the entries; lookups follow.
    void build();
    // Appends the occurrences of pattern (k characters) in the texts numbered
    // firstText and later.
    void find(const char* pattern, uint32_t firstText, std::vector<Hit>& out) const;

    int k() const { return k_; }
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        uint64_t hash;
        uint32_t text;
        uint32_t pos;
    };
    uint64_t hash(const char* s) const;

    int k_;
    std::vector<const char*> texts_;
    std::vector<Entry> entries_;
};

// The read identity of the gene-edit outputs: a five-character code made from
// a 32-bit hash of the read name, so that the two mates of a pair count once.
// In memory the code is kept as an integer key whose order is the byte order
// of the code text, and sets of reads are sorted vectors of keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef uint32_t ReadKey;

// h = h * 131 + byte over the name (modulo 2^32), from 0.
uint32_t readNameHash(const char* name);
// The five characters of the code of h and a terminating NUL.
void readHashText(uint32_t h, char out[6]);
// The key of h; keys compare like the code texts.
ReadKey readKeyOf(uint32_t h);
inline ReadKey readNameKey(const char* name) { return readKeyOf(readNameHash(name)); }
// The code text of a key.
void readKeyText(ReadKey key, char out[6]);

// A set of read keys: a sorted vector without repeats.
class ReadKeySet {
public:
    void insert(ReadKey k);
    // The set becomes the keys given in any order, repeats dropped.
    void assign(std::vector<ReadKey>&& keys);
    // This set becomes the union with other.
    void merge(const ReadKeySet& other);
    bool contains(ReadKey k) const;
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    void clear() { keys_.clear(); }
    const std::vector<ReadKey>& keys() const { return keys_; }

    static ReadKeySet unite(const ReadKeySet& a, const ReadKeySet& b);
    // Elements of a that are not in b.
    static ReadKeySet minus(const ReadKeySet& a, const ReadKeySet& b);
    // |a \ b| without building it.
    static size_t countMinus(const ReadKeySet& a, const ReadKeySet& b);

    // The code texts in set order, joined with sep; empty gives empty.
    std::string join(char sep) const;

private:
    std::vector<ReadKey> keys_;
};

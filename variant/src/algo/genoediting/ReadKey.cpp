/*
 * Turns a read name into a 32-bit hash, takes five 6-bit digits from the hash and packs the
 * byte-order ranks of their characters into an integer, so that comparing keys equals comparing
 * texts. The set methods rest on keys_ being strictly rising: lookup is a binary search, and union
 * and difference are linear walks.
 */
#include "algo/genoediting/ReadKey.h"

#include <algorithm>
#include <iterator>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rank of each alphabet entry in byte order, and back.
struct Ranks {
    // '+' is entry 62 but lowest in byte order, so rankOf[62] is 0; 'A' is entry 0 with rank 12,
    // after '+', '/' and the ten digits.
    uint8_t rankOf[64];
    uint8_t indexOf[64];
    Ranks() {
        for (int i = 0; i < 64; ++i) {
            int r = 0;
            for (int j = 0; j < 64; ++j)
                if ((unsigned char)kAlphabet[j] < (unsigned char)kAlphabet[i]) ++r;
            rankOf[i] = uint8_t(r);
            indexOf[r] = uint8_t(i);
        }
    }
};

const Ranks& ranks() {
    static const Ranks r;
    return r;
}

}  // namespace

uint32_t readNameHash(const char* name) {
    uint32_t h = 0;
    if (name)
        for (const unsigned char* p = (const unsigned char*)name; *p; ++p) h = h * 131u + *p;
    return h;
}

void readHashText(uint32_t h, char out[6]) {
    // The lowest six bits come first and bits 30 and 31 are dropped: h = 1 gives BAAAA.
    for (int i = 0; i < 5; ++i) out[i] = kAlphabet[(h >> (6 * i)) & 63];
    out[5] = '\0';
}

ReadKey readKeyOf(uint32_t h) {
    const Ranks& r = ranks();
    ReadKey k = 0;
    // The first character goes to the top bits of the key, since it must weigh most in a
    // comparison.
    for (int i = 0; i < 5; ++i) k = (k << 6) | r.rankOf[(h >> (6 * i)) & 63];
    return k;
}

void readKeyText(ReadKey key, char out[6]) {
    const Ranks& r = ranks();
    for (int i = 0; i < 5; ++i) out[i] = kAlphabet[r.indexOf[(key >> (6 * (4 - i))) & 63]];
    out[5] = '\0';
}

void ReadKeySet::insert(ReadKey k) {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), k);
    if (it == keys_.end() || *it != k) keys_.insert(it, k);
}

void ReadKeySet::merge(const ReadKeySet& other) {
    if (other.keys_.empty()) return;
    if (keys_.empty()) {
        keys_ = other.keys_;
        return;
    }
    *this = unite(*this, other);
}

void ReadKeySet::assign(std::vector<ReadKey>&& keys) {
    keys_ = std::move(keys);
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

bool ReadKeySet::contains(ReadKey k) const { return std::binary_search(keys_.begin(), keys_.end(), k); }

ReadKeySet ReadKeySet::unite(const ReadKeySet& a, const ReadKeySet& b) {
    ReadKeySet out;
    out.keys_.reserve(a.size() + b.size());
    std::set_union(a.keys_.begin(), a.keys_.end(), b.keys_.begin(), b.keys_.end(), std::back_inserter(out.keys_));
    return out;
}

ReadKeySet ReadKeySet::minus(const ReadKeySet& a, const ReadKeySet& b) {
    ReadKeySet out;
    std::set_difference(a.keys_.begin(), a.keys_.end(), b.keys_.begin(), b.keys_.end(),
                        std::back_inserter(out.keys_));
    return out;
}

// Both vectors are walked once in step: {1,3,5} against {3,4} counts 1, passes the shared 3, skips
// 4 and counts 5, giving 2.
size_t ReadKeySet::countMinus(const ReadKeySet& a, const ReadKeySet& b) {
    size_t n = 0;
    auto i = a.keys_.begin();
    auto j = b.keys_.begin();
    while (i != a.keys_.end()) {
        if (j == b.keys_.end() || *i < *j) {
            ++n;
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++i;
            ++j;
        }
    }
    return n;
}

std::string ReadKeySet::join(char sep) const {
    std::string s;
    // Five characters and a separator for each key.
    s.reserve(keys_.size() * 6);
    char text[6];
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (i) s += sep;
        readKeyText(keys_[i], text);
        s.append(text, 5);
    }
    return s;
}

// Placing short sequences on a set of reference sequences through shared
// minimizers: the tunables, the minimizer record, the sketch and the
// candidate location word. A family of stateless routines; every routine
// takes its index, parameters and query explicitly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace MinimizerAligner {

struct Param {
    int32_t w = 11;  // one minimizer among w consecutive k-mers; 1..255
    int32_t k = 23;  // k-mer length; 1..28
    bool hpc = false;  // sketch homopolymer-compressed k-mers
    int32_t cluster_dist = 10;
    double select_ratio = 0.8;
    int32_t max_candidates = 30;
    int32_t max_occ = 1000;  // a key with more postings is low quality
    double primary_cover_ratio = 0.4;
    double min_cover_ratio = 0.7;
    int32_t multi_len = 8;  // consecutive minimizers of one multi-index key
    double multi_lq_ratio = 0.25;
    int32_t verbose = 0;  // 0 silent, 1-2 summaries, 3+ details (standard error)
};

// x = key << 8 | span (key: the canonical 2-bit k-mer code, span: bases
// covered, below 256); y = cid << 32 | pos << 1 | strand (pos: the k-mer's
// last base).
struct Minimizer {
    uint64_t x = ~0ULL;
    uint64_t y = ~0ULL;

    uint64_t key() const { return x >> 8; }
    bool operator==(const Minimizer& o) const { return x == o.x && y == o.y; }
    bool operator!=(const Minimizer& o) const { return !(*this == o); }
    bool operator<(const Minimizer& o) const { return x != o.x ? x < o.x : y < o.y; }
};

// The fields of a y word or a candidate location word.
inline uint32_t wordCid(uint64_t y) { return uint32_t(y >> 32); }
inline uint32_t wordPos(uint64_t y) { return uint32_t(y >> 1) & 0x7fffffffu; }
inline uint32_t wordStrand(uint64_t y) { return uint32_t(y & 1); }

// True when every routine of the family can work with param: w and k as
// the sketch needs them, multi_len 1..31, max_candidates at least 1.
// Otherwise prints what is wrong on standard error.
bool checkParam(const Param& param);

// Clears out and fills it with the minimizers of seq[0, len) in position
// order. False on invalid parameters (with a message), and when a sequence
// longer than k yields no minimizer.
bool sketch(const char* seq, int32_t len, const Param& param, uint32_t cid, std::vector<Minimizer>& out);

// Where a query lies on a reference given one matching minimizer pair:
// cid(ref) << 32 | loc << 1 | strand, or all ones when the pair gives no
// location.
uint64_t candidateLocation(uint64_t queryY, uint64_t refY, const Param& param);

// Anchors alt on ref, two nearly identical and colinear sequences: pairs
// equal minimizers (key, span and strand) lying within 4 x cluster_dist of
// the same y word, choosing among several partners the one whose distance
// to the previous anchor agrees best with the alternate distance. On true
// the outputs have equal length, entry i of one paired with entry i of the
// other (both empty when no anchor was found). False when a sketch fails or
// yields no minimizer.
bool getNearPerfectAlign(const Param& param, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                         std::vector<Minimizer>& matchedRefChain, std::vector<Minimizer>& matchedAltChain);

// "key:cid:pos:strand" with the key's low 32 bits in hexadecimal.
std::string minimizerText(const Minimizer& m);
// The keys in hexadecimal separated by blanks, cut at 511 characters.
std::string keyText(const std::vector<uint64_t>& keys);

}  // namespace MinimizerAligner

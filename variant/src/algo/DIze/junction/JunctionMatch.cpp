/*
 * Decides whether two clip records meet at one junction by comparing their packed bases, and sums
 * support over records and groups. The k-mer set and the seed index are filled, then finished, and
 * only then searched, since both lookups are binary searches. The shift search filters by
 * activity, distance, length and seeds before it compares bases, then hands over a new pair; the
 * seeded matcher walks the occurrences of one key and returns offsets. Both take the first
 * acceptable candidate, not the best one.
 */
#include "algo/DIze/junction/JunctionMatch.h"

#include <algorithm>

#include "algo/DIze/junction/PackedMatch.h"

namespace {

// The position a record takes in a pair: its last anchored base for 'R'.
int64_t pairPosition(const PointMtStruct& r) { return r.side == 'R' ? int64_t(r.pos) - 1 : int64_t(r.pos); }

// The table reverse-complements each 16-bit quarter and the quarters swap ends, so base 0 of w
// comes out complemented as base 31.
inline BASE_BIN_TYPE revCompWord(BASE_BIN_TYPE w, const uint16_t* table) {
    return BASE_BIN_TYPE(table[w & 0xffff]) << 48 | BASE_BIN_TYPE(table[(w >> 16) & 0xffff]) << 32 |
           BASE_BIN_TYPE(table[(w >> 32) & 0xffff]) << 16 | BASE_BIN_TYPE(table[w >> 48]);
}

// Members whose contig has no list, or whose index falls outside it, add nothing to the sum.
uint64_t groupSupport(const PMUGroup& g, const ClipLists& lists) {
    uint64_t sum = 0;
    for (const PMUGroup::Member& m : g.members) {
        const auto it = lists.find(m.contig);
        if (it == lists.end() || m.index < 0 || size_t(m.index) >= it->second.size()) continue;
        sum += it->second[size_t(m.index)].rct;
    }
    return sum;
}

// The pair stores the addresses of both records, so these must stay in place while it is used.
// support1 and support2 receive base lengths from the comparison, not read counts. A shift moves
// pos1 alone; pos2 comes straight from record 2.
std::unique_ptr<BNDIndex> newPair(PointMtStruct& r1, PointMtStruct& r2, uint32_t contig1, uint32_t contig2,
                                  int shift, int64_t pos1, int out1, int out2) {
    auto p = std::make_unique<BNDIndex>();
    p->first = &r1;
    p->second = &r2;
    p->contig1 = contig1;
    p->contig2 = contig2;
    p->shift = shift;
    p->pos1 = uint32_t(pos1);
    p->pos2 = uint32_t(pairPosition(r2));
    p->support1 = uint32_t(out1);
    p->support2 = uint32_t(out2);
    return p;
}

}  // namespace

void KmerKeySet::addSequence(const BASE_BIN_TYPE* words, int offset, int len, int k) {
    for (int p = 0; p + k <= len; ++p) keys_.push_back(packedKmer(words, int64_t(offset) + p, k));
}

void KmerKeySet::finish() {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

bool KmerKeySet::contains(uint64_t key) const { return std::binary_search(keys_.begin(), keys_.end(), key); }

void PackedSeedIndex::finish() {
    // The entry order breaks ties because std::sort does not keep equal keys in sequence.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
}

void PackedSeedIndex::find(uint64_t key, const Entry*& first, const Entry*& last) const {
    const auto lo = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const Entry& e, uint64_t k) { return e.key < k; });
    auto hi = lo;
    while (hi != entries_.end() && hi->key == key) ++hi;
    // The bounds point into entries_, so a later add or clear invalidates them; an absent key
    // gives first equal to last.
    first = entries_.data() + (lo - entries_.begin());
    last = entries_.data() + (hi - entries_.begin());
}

int revCompRecord(const PointMtStruct& r, BASE_BIN_TYPE* buffer) {
    const int n = r.length();
    const size_t words = packedWords(size_t(n));
    const uint16_t* table = revCompTable16();
    // Zero padding in the last word reads as A and turns into T at the front of buffer, which the
    // returned offset skips. For 40 bases, 2 words are written and the offset is 24.
    for (size_t i = 0; i < words; ++i) buffer[words - 1 - i] = revCompWord(r.bases[i], table);
    return int(words) * BASE_PER_DATA - n;
}

void buildSeedIndex(const PointMtStruct& r, int k, BASE_BIN_TYPE* buffer, int& totalLen, PackedSeedIndex& index) {
    const int n = r.length();
    const int64_t offset = revCompRecord(r, buffer);
    totalLen = n;
    index.clear();
    if (n < k || k <= 0) return;
    // Going down from the end makes the rightmost occurrence of a repeated k-mer the first one
    // that find yields.
    for (int p = n - k; p >= 0; --p) index.add(packedKmer(buffer, offset + p, k), p);
    index.finish();
}

bool sharesSeedKmer(const KmerKeySet& keys, int a, const PointMtStruct& r1, const PointMtStruct& r2, int k,
                    int len2, uint64_t mask) {
    if (keys.contains(r2.seedMid) || keys.contains(r2.seedSuffix) || keys.contains(r2.seedPrefix)) return false;
    if (a < 0) {
        // Base -a of record 2 faces base 0 of record 1's sequence, so this probes the first k-mer
        // of the overlap. With a = -5 and k = 21 it reads bases 5 to 25 and needs at least 26.
        if (len2 >= k - a) return !keys.contains(packedKmer(r2.bases, -a, k) & mask);
        return true;
    }
    const int p = int(r1.refLength) + int(r1.altLength) - a + 1;
    if (p < len2 && p >= k) return !keys.contains(packedKmer(r2.bases, p - k, k) & mask);
    return true;
}

void matchClipPair(PointMtStruct& r1, PointMtStruct& r2, const KmerKeySet& keys, const BASE_BIN_TYPE* bin,
                   int binLen, int binOffset, uint32_t contig1, uint32_t contig2, const std::vector<PMUGroup>& groups,
                   const ClipMatchLimits& limits, std::unique_ptr<BNDIndex>& out) {
    if (!r1.isActive(groups) || !r2.isActive(groups)) return;
    if (contig1 == contig2) {
        const uint32_t d = r1.pos > r2.pos ? r1.pos - r2.pos : r2.pos - r1.pos;
        if (d <= limits.minDistance || d > limits.maxDistance) return;
    }
    const int len2 = r2.length();
    if (len2 < limits.minLength) return;
    const int anchor1 = r1.refLength;
    const int junction2 = r2.altLength;
    // This shift makes the ends of clip 2 and anchor 1 face each other: anchor 60 and clip 40 give
    // 20, so base 40 of record 2 faces base 60.
    const int s0 = anchor1 - junction2;
    if (sharesSeedKmer(keys, s0, r1, r2, limits.k, len2, limits.kmerMask)) return;

    const int minOverlap = std::max({int(r1.altLength), limits.minLength, junction2});
    int start1 = 0, start2 = 0, overlap = 0, out1 = 0, out2 = 0;
    // Shift 0 is tried first, then the negative shifts, then the positive ones. The check returns
    // true for a rejection, hence the continue.
    for (int i = 0; i >= -limits.shiftCount; --i) {
        if (checkPartialMatch2(bin, binLen, binOffset, r2.bases, len2, s0 + i, start1, start2, overlap, minOverlap,
                               anchor1, junction2, limits.minFlank, out1, out2))
            continue;
        int64_t pos1 = pairPosition(r1);
        // A negative shift puts the junction further into record 1's anchor, so the position
        // follows: at shift -2 an 'R' record with pos 1000 gives 997 and an 'L' record gives 1002.
        // The result is stored unsigned, so zero or below is dropped.
        if (i < 0) {
            if (r1.side == 'R') {
                pos1 += i;
                if (pos1 <= 0) continue;
            } else {
                pos1 -= i;
            }
        }
        out = newPair(r1, r2, contig1, contig2, i, pos1, out1, out2);
        return;
    }
    for (int k = 1; k <= limits.shiftCount; ++k) {
        if (checkPartialMatch2(bin, binLen, binOffset, r2.bases, len2, s0 + k, start1, start2, overlap, minOverlap,
                               anchor1, junction2, limits.minFlank, out1, out2))
            continue;
        // The position stays put for a positive shift; the gap is recorded as inserted bases
        // instead.
        out = newPair(r1, r2, contig1, contig2, k, pairPosition(r1), out1, out2);
        // The inserted bases: up to k bases right after record 1's junction.
        extractPackedWindow(k, bin, overlap + start1, anchor1, 0, r1.side == 'L', r2.side == 'R', out->seq1,
                            out->seq2, binOffset);
        return;
    }
}

// Takes the c seed bases as agreeing because the key matched, and extends from both ends. The
// junction is set at the seed's middle: for c = 21, 10 bases count to the left and 11 to the right
// before any extension. pos1 and the other outputs change only on success.
int matchSeededClip(const BASE_BIN_TYPE* seq1, int len1, const BASE_BIN_TYPE* r2, int len2, uint64_t seedKey,
                    const PackedSeedIndex& index, int b, int c, int minLength, int e, int minFlank,
                    SeededMatch& out, int& shift, char side1, int& pos1) {
    if (len2 < minLength) return 1;
    const PackedSeedIndex::Entry* it;
    const PackedSeedIndex::Entry* last;
    index.find(seedKey, it, last);
    const int offset = int(packedWords(size_t(len1)) * BASE_PER_DATA) - len1;
    const int l = c / 2;
    for (; it != last; ++it) {
        const int x = it->pos;
        int s = l + x - e;
        const int end = std::min(len1, len2 + x - b);
        const int from = c + x;
        int right = c - l;
        if (from < end) right += forwardMatchLength(seq1, offset, from, r2, c + b, end - from);
        if (right < minFlank) continue;
        const int m = std::min(b, x);
        const int agree = m > 0 ? backwardMatchLength(seq1, offset, x - 1, r2, b - 1, m) : 0;
        int left = l + agree;
        if (left < minFlank || left + right < minLength) continue;
        int p = pos1;
        if (s < 0) {
            if (side1 == 'L') {
                p -= s;
            } else {
                // The shift would take the position to zero or below, so the junction slides right
                // until just minFlank bases remain there. With p = 3, s = -5, right = 18 and
                // minFlank = 15, s becomes -2, left gains 3 and p ends at 1.
                if (int64_t(s) + p <= 0) {
                    s += right - minFlank;
                    if (s < 0 && int64_t(s) + p <= 0) continue;
                    left += right - minFlank;
                    right = minFlank;
                }
                p += s;
            }
        }
        out.total = left + right;
        out.start1 = x - agree;
        out.start2 = b - agree;
        out.left = left;
        out.right = right;
        shift = s;
        pos1 = p;
        return 0;
    }
    return 1;
}

bool isCloseOppositePairWithin(const std::vector<PointMtStruct>& records, size_t i,
                               const std::vector<PMUGroup>& groups, uint32_t distance) {
    if (i + 1 >= records.size()) return false;
    const PointMtStruct& a = records[i];
    const PointMtStruct& b = records[i + 1];
    if (!a.isActive(groups) || !b.isActive(groups)) return false;
    // The difference is unsigned, so a successor at a lower position wraps to a huge value and
    // normally fails; the test suits records in ascending position.
    return b.pos - a.pos <= distance && a.side != b.side;
}

uint64_t clipGroupSupport(const std::vector<PMUGroup>& groups, const ClipLists& lists, const PointMtStruct& r) {
    if (r.pmuIndex < 0) return r.rct;
    return groupSupport(groups[size_t(r.pmuIndex)], lists);
}

uint64_t recordsSupport(const std::vector<PMUGroup>& groups, const ClipLists& lists, int n,
                        const PointMtStruct* const* records) {
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        const PointMtStruct* r = records[i];
        if (!r) continue;
        if (r->pmuIndex < 0) {
            sum += r->rct;
            continue;
        }
        // Count a group at its first record only.
        bool seen = false;
        // Two records of a group with support 7 plus one ungrouped record with rct 2 thus give 9,
        // not 16.
        for (int j = 0; j < i && !seen; ++j) seen = records[j] && records[j]->pmuIndex == r->pmuIndex;
        if (!seen) sum += groupSupport(groups[size_t(r->pmuIndex)], lists);
    }
    return sum;
}

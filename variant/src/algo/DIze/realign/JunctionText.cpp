/*
 * Compares clipped reads as plain strings and turns matching pairs into groups, junction sequences
 * or records. A read travels as its text plus a junction offset, and placing two reads means
 * choosing an offset o at which base i of the second lies on base i + o of the first. Merging
 * searches offsets around the one that aligns both junctions, cuts the combined text at each
 * junction and packs it back into the records. Deletion pairing tries a short range of shifts,
 * then retires both clips and queues a candidate or writes a record. Overlaps must match exactly;
 * one differing base rejects an offset.
 */
#include "algo/DIze/realign/JunctionText.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "algo/DIze/junction/JunctionMatch.h"
#include "base/Exception.h"

namespace {

std::string from(const std::string& s, int64_t p) { return textSlice(s, p); }
std::string prefix(const std::string& s, int64_t n) { return textSlice(s, 0, n); }

// overlapsAt answers true for a difference, so the result is inverted here; an overlap of length
// zero counts as equal.
bool equalAt(const std::string& s1, const std::string& s2, int o) {
    int a, b, n;
    return !overlapsAt(s1, s2, o, a, b, n);
}

// The offset search around d0 = j1 - j2; true with o at the first equal overlap.
bool searchOffset(const std::string& s1, int j1, const std::string& s2, int j2, int& found) {
    const int n1 = int(s1.size()), n2 = int(s2.size());
    const int d0 = j1 - j2;
    const int limit = std::max(std::min(j1, n2 - j2 - 1), std::min(n1 - j1 - 1, j2));
    // For o >= 0, e keeps o below j1 and o + j2 inside s1; for o < 0, f keeps -o below j2 and j1 -
    // o inside s2. Both junctions can then be cut from the read that starts first, which
    // findOverlapSplit relies on.
    const int e = std::min(j1, n1 - j2 - 1);
    const int f = -std::min(j2, n2 - j1 - 1);
    auto tried = [&](int o) { return ((0 <= o && o < e) || (f < o && o < 0)) && equalAt(s1, s2, o); };
    // Walks outwards from d0, higher offset first, so the match closest to aligned junctions wins.
    // With both reads 10 long, j1 = 6 and j2 = 4, d0 is 2, e is 5 and f is -3, and the order is 2,
    // 3, 1, 4, 0, -1, -2.
    for (int i = 0; i < limit; ++i) {
        if (tried(d0 + i)) {
            found = d0 + i;
            return true;
        }
        if (i > 0 && tried(d0 - i)) {
            found = d0 - i;
            return true;
        }
    }
    return false;
}

// The read in reference orientation and its junction offset.
std::string readSequence(const PointMtStruct& r, int& junction) {
    std::string s;
    unpackBases(r.bases, 0, r.length(), s);
    // In reference orientation an 'R' read has its anchor first, otherwise the clip is first. With
    // 70 anchor and 30 clip bases the offset is 70 for 'R' and 30 for 'L'.
    junction = r.side == 'R' ? r.refLength : r.altLength;
    return r.side == 'R' ? revCompString(s) : s;
}

// Re-packs r from its new prefix and suffix in reference orientation.
void repack(PointMtStruct& r, const std::string& pre, const std::string& suf, BaseBlockPool& pool) {
    // The clip is the suffix on side 'R' and the prefix otherwise, so it is the first argument in
    // both calls.
    if (r.side == 'R')
        r.setSequences(suf, pre, pool, "merged clip records");
    else
        r.setSequences(pre, suf, pool, "merged clip records");
}

char firstBaseOr(const std::string& s, char fallback) { return s.empty() ? fallback : s[0]; }

}  // namespace

std::string textSlice(const std::string& s, int64_t from, int64_t n) {
    // The start is clamped first because the room left for n depends on it. A start past the end
    // gives an empty string, where substr alone would throw.
    from = std::max<int64_t>(0, std::min<int64_t>(from, int64_t(s.size())));
    n = std::max<int64_t>(0, std::min<int64_t>(n, int64_t(s.size()) - from));
    return s.substr(size_t(from), size_t(n));
}

bool overlapsAt(const std::string& s1, const std::string& s2, int o, int& start1, int& start2, int& length) {
    start1 = std::max(o, 0);
    start2 = std::max(-o, 0);
    length = std::min(int(s2.size()) - start2, int(s1.size()) - start1);
    // Must precede the comparison: a negative length cast to size_t would send memcmp far past
    // both strings.
    if (length < 0) return true;
    return std::memcmp(s1.data() + start1, s2.data() + start2, size_t(length)) != 0;
}

int overlapOffset(const std::string& s1, const std::string& s2, int c) {
    const int n1 = int(s1.size()), n2 = int(s2.size());
    if (n2 <= 1) return -1;
    // The result c - i is the place in s2 where offset c of s1 falls. It begins at |s2| - 1 and
    // drops to 1 as i rises, so the largest matching value is returned.
    for (int i = c - n2 + 1; i <= c - 1; ++i) {
        const int a = std::max(i, 0), b = std::max(-i, 0);
        const int len = std::min(n1 - a, n2 - b);
        if (len < 0) continue;
        if (std::memcmp(s1.data() + a, s2.data() + b, size_t(len)) == 0) return c - i;
    }
    return -1;
}

void junctionSequences(const PointMtStruct& r, JunctionSeq& forward, JunctionSeq& reverse) {
    int j = 0;
    forward.first = readSequence(r, j);
    forward.second = j;
    reverse.first = revCompString(forward.first);
    reverse.second = int32_t(forward.first.size()) - j;
}

bool junctionSequencesAgree(const JunctionSeq& a, const JunctionSeq& b) {
    int o;
    return searchOffset(a.first, a.second, b.first, b.second, o);
}

int findOverlapSplit(const std::string& s1, const std::string& s2, std::string& prefix1, std::string& suffix1,
                     std::string& prefix2, std::string& suffix2, int j1, int j2) {
    int o;
    if (!searchOffset(s1, j1, s2, j2, o)) return 1;
    if (o >= 0) {
        prefix1 = prefix(s1, j1);
        prefix2 = prefix(s1, int64_t(o) + j2);
    } else {
        prefix1 = prefix(s2, int64_t(j1) - o);
        prefix2 = prefix(s2, j2);
    }
    // The suffixes come from the read that reaches further right. For two 10-base reads with j1 =
    // 6, j2 = 4 and o = 2, s1 ends 8 bases into s2, so both suffixes are s2 from 4 and the merged
    // text has 6 + 6 = 12 bases.
    if (int64_t(s1.size()) - o < int64_t(s2.size())) {
        suffix1 = from(s2, int64_t(j1) - o);
        suffix2 = from(s2, j2);
    } else {
        suffix1 = from(s1, j1);
        suffix2 = from(s1, int64_t(o) + j2);
    }
    return 0;
}

bool assembleJunctionPair(const std::string& s1, const std::string& t1, const std::string& s2,
                          const std::string& t2, int a, int b, int c, int v, std::string& q, std::string& r,
                          int& jq, int& jr, int direction) {
    const bool f = direction == 0;
    const int ns1 = int(s1.size()), nt1 = int(t1.size()), ns2 = int(s2.size()), nt2 = int(t2.size());
    // u is the first junction's place in s2, found by laying the reverse complement of s1 on it.
    // With s1 empty, a must be 0, since a positive a makes u negative and fails the call.
    const int u = !s1.empty() && !s2.empty() ? overlapOffset(revCompString(s1), s2, ns1 - a) : ns1 - a;
    if (u < 0) return false;
    const int w = !t1.empty() && !t2.empty() ? overlapOffset(revCompString(t1), t2, nt1 - b) : nt1 - b;
    if (w < 0) return false;

    if (s1.empty()) {
        q = f ? s2 : revCompString(s2);
        jq = f ? c : ns2 - c;
    } else if (s2.empty()) {
        q = f ? revCompString(s1) : s1;
        jq = f ? ns1 - a : a;
    } else if (f) {
        // With a = 60 and u = 45 this gives 45 bases of s2 and 60 reversed bases of s1, junction
        // at 45. The other direction builds the reverse complement of the same text, junction at
        // 60.
        q = prefix(s2, u) + revCompString(prefix(s1, a));
        jq = u;
    } else {
        q = prefix(s1, a) + revCompString(prefix(s2, u));
        jq = a;
    }

    if (t1.empty()) {
        r = f ? revCompString(t2) : t2;
        jr = f ? nt2 - v : v;
    } else if (t2.empty()) {
        r = f ? t1 : revCompString(t1);
        jr = f ? b : nt1 - b;
    } else if (f) {
        // R uses the bases after each junction, where Q used those before it.
        r = revCompString(from(t2, w)) + from(t1, b);
        jr = nt2 - w;
    } else {
        r = revCompString(from(t1, b)) + from(t2, w);
        jr = nt1 - b;
    }
    return true;
}

bool mergeClipPair(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups,
                   const PMUGroup::Member& memberA, const PMUGroup::Member& memberB, BaseBlockPool& pool) {
    if (a.pmuIndex >= 0 && b.pmuIndex >= 0) return false;
    int ja = 0, jb = 0;
    const std::string sa = readSequence(a, ja);
    const std::string sb = readSequence(b, jb);
    std::string preA, sufA, preB, sufB;
    if (findOverlapSplit(sa, sb, preA, sufA, preB, sufB, ja, jb) != 0) {
        // The reads may come from opposite strands, so the second try reverses b and counts its
        // junction from the other end.
        const std::string rb = revCompString(sb);
        if (findOverlapSplit(sa, rb, preA, sufA, preB, sufB, ja, int(sb.size()) - jb) != 0) return false;
        // The split was made on reversed b, so prefix and suffix swap roles and are reversed back.
        // The temporary keeps the new prefix until the old one has been read.
        std::string p = revCompString(sufB);
        sufB = revCompString(preB);
        preB = std::move(p);
    }
    int g = a.pmuIndex >= 0 ? a.pmuIndex : b.pmuIndex;
    if (g < 0) {
        // pmuIndex is an int16_t, so the group count is capped before a new index could overflow
        // it. Neither record has been altered when this throws.
        if (groups.size() >= size_t(INT16_MAX))
            throw RuntimeError("structural-variant core: more than 32767 clip groups");
        groups.emplace_back();
        g = int(groups.size()) - 1;
    }
    struct Side {
        PointMtStruct* r;
        const std::string* pre;
        const std::string* suf;
        const PMUGroup::Member* member;
    } const sides[2] = {{&a, &preA, &sufA, &memberA}, {&b, &preB, &sufB, &memberB}};
    for (const Side& s : sides) {
        repack(*s.r, *s.pre, *s.suf, pool);
        // A record already in the group is repacked but not listed a second time.
        if (s.r->pmuIndex != g) {
            groups[size_t(g)].members.push_back(*s.member);
            s.r->pmuIndex = int16_t(g);
        }
    }
    return true;
}

bool pairDeletionClips(PointMtStruct& a, PointMtStruct& b, const std::string& contig,
                       const std::string& mateContig, const SvVcfSink& out, std::vector<JunctionSeq>& junctionSeqs,
                       std::vector<PMUGroup>& groups, const ClipLists& lists, int* counter,
                       const DeletionPairing& pairing) {
    if (a.side != 'R' || b.side != 'L' || !a.isActive(groups) || !b.isActive(groups)) return false;
    const std::string anchorA = a.refSequence(), anchorB = b.refSequence();
    const std::string ra = anchorA + a.altSequence();
    const std::string rb = b.altSequence() + anchorB;
    const int l = a.refLength, cb = b.altLength;
    int n = 0;
    // At n = 0 the junctions coincide; n = -2 means B's anchor starts two bases before A's anchor
    // ends, so the anchors share two bases.
    for (;; --n) {
        if (n < -10) return false;
        if (equalAt(ra, rb, l + n - cb)) break;
    }

    a.clearActive(groups);
    b.clearActive(groups);
    junctionSeqs.emplace_back(anchorA + anchorB, l);
    const double f = meanMappingQuality(a), g = meanMappingQuality(b);
    const char refBase = firstBaseOr(anchorB, 'N');
    if (f < 5 || g < 5) {
        RealignCandidate c;
        c.contig = contig;
        c.groupSupport = int32_t(clipGroupSupport(groups, lists, a));
        c.shift1 = n;
        c.mapq1a = f;
        c.mapq2a = g;
        c.refBase = refBase;
        c.dir = 1;
        c.ratio1 = c.ratio2 = 0;
        c.pos1 = int32_t(a.pos);
        c.pos2 = int32_t(b.pos);
        std::vector<RealignCandidate>* to = pairing.single;
        if (f >= 5) {
            c.seq1 = anchorB;
        } else if (g < 5) {
            // With both sides weak neither position can serve as the fixed end, so both anchors
            // are stored for realignment.
            c.seq1 = anchorA;
            c.seq2 = anchorB;
            to = pairing.paired;
        } else {
            c.seq1 = anchorA;
            // Here only A is weak. The positions swap so that pos1 holds the well-mapped end and
            // pos2 the one that realignment may move.
            c.pos1 = int32_t(b.pos);
            c.pos2 = int32_t(a.pos);
            c.dir = -1;
        }
        if (to) to->push_back(std::move(c));
        return true;
    }

    // With a.pos = 1000, b.pos = 1500 and n = -2, m is 1503: the record spans 1000 to 1502 and its
    // length is 503.
    const int64_t m = int64_t(b.pos) - n + 1, j = a.pos;
    const int lo = int(std::min(m, j)), hi = int(std::max(m, j) - 1);
    if (mateContig != "=" && mateContig != contig) {
        writeImpreciseRecord(out, "FUS", contig, lo, hi, counter, refBase, true, "=");
        return true;
    }
    const int64_t len = std::llabs(m - j);
    if (len >= pairing.minLength && len <= pairing.maxLength)
        writeImpreciseRecord(out, j >= int64_t(b.pos) ? "DUP" : "DEL", contig, lo, hi, counter, refBase, true, "=");
    return true;
}

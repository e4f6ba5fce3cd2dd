#include "algo/DIze/realign/InversionJunction.h"

#include <cstdlib>

#include "algo/DIze/junction/JunctionMatch.h"

namespace {

// Anchor and clip of a present clip record, in reference orientation.
struct ClipText {
    const PointMtStruct* rec = nullptr;
    std::string anchor, clip;

    explicit ClipText(const PointMtStruct* r) : rec(r) {
        if (r) {
            anchor = r->refSequence();
            clip = r->altSequence();
        }
    }
    double mapq() const { return rec ? meanMappingQuality(*rec) : 0.0; }
};

// a and b equal over the shorter of the two.
bool prefixesAgree(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

bool equalAt(const std::string& s1, const std::string& s2, int o) {
    int a, b, n;
    return !overlapsAt(s1, s2, o, a, b, n);
}

float depthRatio(const std::vector<float>& d) { return d.size() == 2 ? d[1] / d[0] : -1.0f; }

// The per-sample mean depths over [p - 50, p + 50] (the start floored at 0).
std::vector<float> depthAround(std::vector<CoverageReader>& coverage, const std::vector<std::string>& samples,
                               int64_t p, const std::string& contig) {
    return meanCoverages(coverage, samples, p < 50 ? 0 : p - 50, p + 50, contig, contig);
}

}  // namespace

bool pairInversionJunction(std::vector<PointMtStruct>& clips, unsigned first, unsigned second,
                           const std::string& contig, const SvVcfSink& out, const char* svType,
                           std::vector<JunctionSeq>& junctionSeqs, std::vector<PMUGroup>& groups,
                           const ClipLists& lists, int* counter, std::vector<CoverageReader>& coverage,
                           const std::vector<std::string>& samples, bool firstSingle, bool secondSingle,
                           std::vector<RealignCandidate>& invSingle, std::vector<RealignCandidate>& invDouble,
                           unsigned minLen, unsigned maxLen, bool echo, int32_t maxPairGap) {
    const size_t n = clips.size();
    if (first >= n || second >= n || (!firstSingle && first + 1 >= n) || (!secondSingle && second + 1 >= n))
        return false;
    PointMtStruct* a = &clips[first];
    PointMtStruct* a2 = firstSingle ? nullptr : &clips[first + 1];
    PointMtStruct* b = &clips[second];
    PointMtStruct* b2 = secondSingle ? nullptr : &clips[second + 1];
    if (firstSingle && secondSingle && a->side != b->side) return false;
    PointMtStruct* l1 = a->side == 'L' ? a : a2;
    PointMtStruct* r1 = a->side == 'L' ? a2 : a;
    PointMtStruct* l2 = b->side == 'L' ? b : b2;
    PointMtStruct* r2 = b->side == 'L' ? b2 : b;

    const int64_t m = l1 && r1 ? int64_t(r1->pos) - l1->pos : -1;
    const int64_t o = l2 && r2 ? int64_t(r2->pos) - l2->pos : -1;
    if (m < -int64_t(maxPairGap) || m > maxPairGap || o < -int64_t(maxPairGap) || o > maxPairGap) return false;

    const ClipText L1(l1), R1(r1), L2(l2), R2(r2);
    std::string q, r;
    int jq = 0, jr = 0;
    // Gaps count as unsigned: a single breakpoint's -1 is above 10.
    const bool mTight = uint64_t(m) <= 10, oTight = uint64_t(o) <= 10;
    if (mTight && oTight) {
        const int gq = int(R1.anchor.size()) - int(m);
        const int gr = int(R2.anchor.size()) - int(o);
        if (gq < 0 || gr < 0 || size_t(m) > L1.anchor.size() || size_t(o) > L2.anchor.size()) return false;
        if (!prefixesAgree(revCompString(L1.clip), L2.anchor.substr(size_t(o)))) return false;
        if (!equalAt(R2.anchor, revCompString(R1.clip), gr - int(R1.clip.size()))) return false;
        if (!prefixesAgree(revCompString(L2.clip), L1.anchor.substr(size_t(m)))) return false;
        if (!equalAt(R1.anchor, revCompString(R2.clip), gq - int(R2.clip.size()))) return false;
        q = R1.anchor.substr(0, size_t(gq)) + revCompString(R2.anchor.substr(0, size_t(gr)));
        jq = gq;
        r = revCompString(L1.anchor.substr(size_t(m))) + L2.anchor.substr(size_t(o));
        jr = int(L1.anchor.size()) - int(m);
    } else {
        if (!mTight && !oTight && !firstSingle && !secondSingle) return false;
        const std::string s1 = R1.anchor + R1.clip, t1 = L1.clip + L1.anchor;
        const std::string s2 = R2.anchor + R2.clip, t2 = L2.clip + L2.anchor;
        const int c1 = int(R1.clip.size()), c2 = int(R2.clip.size());
        const bool ok =
            !mTight ? assembleJunctionPair(s2, t2, s1, t1, int(s2.size()) - c2, int(L2.clip.size()),
                                           int(s1.size()) - c1, int(L1.clip.size()), q, r, jq, jr, 0)
                    : assembleJunctionPair(s1, t1, s2, t2, int(s1.size()) - c1, int(L1.clip.size()),
                                           int(s2.size()) - c2, int(L2.clip.size()), q, r, jq, jr, 1);
        if (!ok) return false;
    }

    junctionSeqs.emplace_back(q, jq);
    junctionSeqs.emplace_back(r, jr);
    const int64_t p1 = l1 ? l1->pos : r1->pos;
    const int64_t p2 = l2 ? int64_t(l2->end) - 1 : int64_t(r2->end) - 1;
    const bool good1 = L1.mapq() < 5 && R1.mapq() < 5;
    const bool good2 = L2.mapq() < 5 && R2.mapq() < 5;
    for (PointMtStruct* x : {l1, r1, l2, r2})
        if (x) x->clearActive(groups);
    const PointMtStruct* const four[4] = {l1, r1, l2, r2};
    const uint64_t support = recordsSupport(groups, lists, 4, four);
    std::vector<float> depthA = depthAround(coverage, samples, p1, contig);
    std::vector<float> depthB = depthAround(coverage, samples, p2, contig);
    const float ra = depthRatio(depthA), rb = depthRatio(depthB);
    char refBase = 'N';
    if (l1 && !L1.anchor.empty())
        refBase = L1.anchor[0];
    else if (l2 && !L2.clip.empty())
        refBase = complementBase(L2.clip.back());

    if (good1 || good2) {
        RealignCandidate c;
        c.contig = contig;
        c.groupSupport = int32_t(support);
        c.mapq1a = L1.mapq();
        c.mapq1b = R1.mapq();
        c.mapq2a = L2.mapq();
        c.mapq2b = R2.mapq();
        c.refBase = refBase;
        const std::string left = textSlice(q, 0, jq) + revCompString(textSlice(r, 0, jr));
        const std::string right = revCompString(textSlice(q, jq)) + textSlice(r, jr);
        if (good1 && good2) {
            c.seq1 = left;
            c.seq2 = right;
            c.pos1 = int32_t(p1);
            c.pos2 = int32_t(p2);
            c.shift1 = jq;
            c.shift2 = int32_t(q.size()) - jq;
            c.dir = 0;
            c.ratio1 = ra;
            c.ratio2 = rb;
        } else if (good2) {
            c.seq1 = right;
            c.pos1 = int32_t(p2);
            c.pos2 = int32_t(p1);
            c.shift1 = int32_t(q.size()) - jq;
            c.dir = 1;
            c.ratio1 = rb;
        } else {
            c.seq1 = left;
            c.pos1 = int32_t(p1);
            c.pos2 = int32_t(p2);
            c.shift1 = jq;
            c.dir = -1;
            c.ratio1 = ra;
        }
        c.depth1 = std::move(depthA);
        c.depth2 = std::move(depthB);
        (good1 && good2 ? invDouble : invSingle).push_back(std::move(c));
        return true;
    }
    const int64_t len = std::llabs(p2 - p1 + 1);
    if (len >= int64_t(minLen) && len <= int64_t(maxLen))
        writeImpreciseRecord(out, svType, contig, int(p1), int(p2), counter, refBase, echo, "=");
    return true;
}

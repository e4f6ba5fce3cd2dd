/*
 * Turns the depths and supporting reads of one candidate into the verdict the run acts on. The
 * test sets flag bits and a p-value from the counts of both samples, the class groups those bits,
 * and the edited reads come from the same counts plus the region's reads. The functions keep no
 * state, so the counts must stand in info before the test, and the flags before the class is asked
 * for.
 */
#include "algo/genoediting/GeneEditCandidate.h"

#include <algorithm>

#include "base/math/StatTests.h"

namespace {

double tableProb(int a, int b, int c, int d) {
    Table2x2 t;
    t.a = a;
    t.b = b;
    t.c = c;
    t.d = d;
    return t.hypergeomProb(false);
}

// Depth 0 divides as 1, so a sample without reads or support gets frequency 0 instead of NaN.
double af(int alt, int depth) { return double(alt) / double(std::max(depth, 1)); }

}  // namespace

double geneEditFisherPValue(int a, int b, int c, int d) {
    if (a < 0 || b < 0 || c < 0 || d < 0) return 1;
    const double p0 = tableProb(a, b, c, d);
    const double tol = p0 * (1 + 1e-10);
    // Walk away from the observed table both ways, one supporting read at a
    // time: first towards the mock, then towards the treated sample. The tail
    // on the side away from the most probable table is the p-value (a
    // one-sided test in the direction the data lean); at the mode itself the
    // smaller tail counts.
    double s1 = 0, s2 = 0;
    bool above1 = false, above2 = false;
    for (int k = 1; k <= std::min(a, d); ++k) {
        const double p = tableProb(a - k, b + k, c + k, d - k);
        if (p <= tol)
            s1 += p;
        else
            above1 = true;
    }
    for (int k = 1; k <= std::min(b, c); ++k) {
        const double p = tableProb(a + k, b - k, c - k, d + k);
        if (p <= tol)
            s2 += p;
        else
            above2 = true;
    }
    // A more probable table on the mock side means the treated sample holds the excess, so the
    // opposite tail, s2, counts.
    const double sum = above1 ? p0 + s2 : above2 ? p0 + s1 : p0 + std::min(s1, s2);
    return std::min(sum, 1.0);
}

void geneEditTestCandidate(const GeneEditEvaluator::Settings& s, bool mockPresent,
                           GeneEditEvaluator::CandidateInfo& info) {
    uint32_t flags = info.depth[0] < s.minTreatDepth ? uint32_t(GE_LOW_TREAT_DEPTH) : 0u;
    info.pvalue = 0;
    const double t = af(info.altCnt[0], info.depth[0]);
    const double m = af(info.altCnt[1], info.depth[1]);
    if (t < s.minAf && m < s.minAf) flags |= GE_LOW_AF;
    if (std::max(info.altCnt[0], info.altCnt[1]) < s.minAltCnt) flags |= GE_LOW_ALT_CNT;
    if (mockPresent && info.depth[1] >= s.minMockDepth && m > 0 && m < 1) {
        const double d = s.minAfDiffAbs, r = s.minAfDiffRatio;
        if (m >= 0.15 && m <= 0.85) flags |= GE_MOCK_HET;
        // With d 0.03 and r 0.5, a mock frequency of 0.2 needs a treated one of max(0.23, 0.30) =
        // 0.30 to escape the flag; at 0.9 the rule is mirrored and needs at most min(0.87, 0.85) =
        // 0.85.
        if ((m < 0.5 && t < std::max(m + d, m * (1 + r))) || (m >= 0.5 && t > std::min(m - d, 1 - (1 - m) * (1 + r))))
            flags |= GE_AF_DIFF;
        info.pvalue = geneEditFisherPValue(info.altCnt[0], info.altCnt[1], info.depth[0] - info.altCnt[0],
                                           info.depth[1] - info.altCnt[1]);
        if (info.pvalue > s.maxFisherPv) flags |= GE_FISHER;
    }
    info.flags = flags;
}

void geneEditEventSpan(const GeneEditVariant& v, Locus locus, GeneEditEvaluator::CandidateInfo& info) {
    if (v.isNonRef()) {
        info.adjStart = locus + 1;
        info.adjEnd = locus + 2;
        return;
    }
    // Indels are anchored one base before the event: at locus 100 a 3-base deletion spans 101 to
    // 104 (end exclusive), an insertion 101 to 102, a substitution 100 to 101.
    info.adjStart = locus + (v.alt.length != v.ref.length ? 1 : 0);
    info.adjEnd = info.adjStart + (v.ref.length > 0 ? Locus(v.ref.length) : 1);
}

int geneEditClass(uint32_t flags) {
    if (flags == 0) return 2;
    return (flags & (GE_MOCK_HET | GE_AF_DIFF | GE_FISHER)) ? 0 : -1;
}

void geneEditEditedReads(const GeneEditEvaluator::CandidateInfo& info, const ReadKeySet region[2],
                         ReadKeySet out[2]) {
    const bool mockFixed = info.altCnt[1] > 0.85 * info.depth[1];
    if (!mockFixed && af(info.altCnt[1], info.depth[1]) < af(info.altCnt[0], info.depth[0])) {
        for (int s = 0; s < 2; ++s) out[s] = info.readHashes[s];
        return;
    }
    for (int s = 0; s < 2; ++s) out[s] = ReadKeySet::minus(region[s], info.readHashes[s]);
}

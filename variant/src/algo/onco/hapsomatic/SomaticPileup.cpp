/*
 * Collects per-position evidence from tumor and normal reads over one window and scores the
 * strongest tumor alt at each position. The order is reset, then addRead for the reads, then
 * finish, which fills in the alt fields and log-odds terms that tumorLod10 and
 * normalShowsTumorAllele read. Tumor evidence is kept item by item because finish weighs each
 * quality separately; for the normal, counts and quality sums per code are enough.
 * dumpPileupForRead walks a read's events the same way but only prints them.
 */
#include "algo/onco/hapsomatic/SomaticPileup.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "algo/assembler/haplotype/BaseCode.h"
#include "algo/onco/stats/SomaticLikelihoodModel.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "base/math/SpecialFunctions.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// Also keeps the error probability in finish below 1: quality 0 would make it 1 and log1p(-e)
// infinite.
constexpr int32_t kMinEvidenceQual = 7;
constexpr int32_t kClipEdgeQual = 30;

// Length 1 gives 30 and length 10 gives 120; from 11 on the cap of 127 holds.
int32_t indelQual(int64_t length) { return int32_t(std::min<int64_t>(127, 10 * length + 20)); }

bool differs(uint8_t base, char ref) { return asciiUpper(base) != asciiUpper(uint8_t(ref)); }

// Walks the read's events over [b, f) as the pileup takes them: the read's
// alignment cut to its fragment, stopped at the first event starting after
// f, without the events ending at or before b.
template <class Visit>
void walkPileupEvents(const Read& r, Locus b, Locus f, Visit visit) {
    Locus ws, we;
    tnsnvFragmentWindow(r, ws, we);
    Read::AlignEvent ev;
    r.beginAlign(ev, ws, we, int(Read::SNP | Read::INS | Read::DEL));
    while (r.nextAlign(ev)) {
        // An event starting exactly at f is still visited, because an indel there is evidence at f
        // - 1, the last position of the window.
        if (ev.sloc > f) break;
        if (ev.eloc <= b) continue;
        visit(ev);
    }
}

}  // namespace

bool normalShowsTumorAllele(const LocusStats& t, const LocusStats& n) {
    // At depth 20 the normal needs 7 alt reads, as 6 is not above 0.3 * 20. At depth 0 the count
    // test fails, so two empty positions do not match through their equal altIndex.
    return n.altIndex == t.altIndex && n.altCount > 0.3 * n.depth && n.altQualSum > 100;
}

// The three terms are natural logarithms; the division makes their sum a log10.
double LocusStats::tumorLod10() const { return (lodEntropy + lodBeta + lodEvidence) / M_LN10; }

void SomaticPileup::reset(Locus begin, int n) {
    begin_ = begin;
    n_ = std::max(n, 0);
    const size_t N = size_t(n_);
    tumor.assign(N, LocusStats());
    normal.assign(N, LocusStats());
    tumorPos_.clear();
    tumorWords_.clear();
    normalCount_.assign(N * SOMATIC_CODE_COUNT, 0);
    normalQual_.assign(N * SOMATIC_CODE_COUNT, 0);
}

void SomaticPileup::addEvidence(int i, bool isTumor, int32_t code, int32_t qual) {
    if (isTumor) {
        tumorPos_.push_back(i);
        // The code goes in the upper 16 bits and the quality in the lower 16, so quality must lie
        // in 0 to 65535: code 2 with quality 35 is 131107. finish unpacks it the same way.
        tumorWords_.push_back(uint32_t(code) << 16 | uint32_t(qual));
        return;
    }
    normalCount_[size_t(i) * SOMATIC_CODE_COUNT + size_t(code)] += 1;
    normalQual_[size_t(i) * SOMATIC_CODE_COUNT + size_t(code)] += qual;
}

// ref[0] must be the base at begin_, and ref must cover the whole window.
void SomaticPileup::addRead(const Read& r, bool isTumor, const char* ref) {
    const Locus b = begin_, f = begin_ + Locus(n_);
    std::vector<LocusStats>& stats = isTumor ? tumor : normal;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    // A mate on the same contig overlapping the read saw the same molecule.
    const bool mated = (r.flag & BAM_FPAIRED) && !(r.flag & BAM_FMUNMAP) && r.mtid == r.tid && r.mpos >= 0;
    // The mate's end is estimated from this read's own length.
    const int64_t mateBegin = r.mpos, mateEnd = int64_t(r.mpos) + r.len;
    walkPileupEvents(r, b, f, [&](const Read::AlignEvent& ev) {
        const int64_t i = int64_t(ev.sloc) - int64_t(b);
        const Locus from = std::max(ev.sloc, b), to = std::min(ev.eloc, f);
        if (ev.type == Read::DEL) {
            // The cut parts are added back so that quality follows the whole deletion: 2 bases in
            // view and 1 cut away give 50.
            const int32_t q = indelQual(int64_t(ev.eloc - ev.sloc) + ev.cutStart + ev.cutEnd);
            // The base before the deletion gets the evidence but no extra depth, which its own
            // aligned block already counts.
            if (i > 0 && ev.prevType == Read::SNP) addEvidence(int(i - 1), isTumor, SOMATIC_CODE_INDEL, q);
            for (Locus p = from; p < to; ++p) {
                LocusStats& s = stats[p - b];
                ++s.depth;
                s.totalQualSum += q;
                addEvidence(int(p - b), isTumor, SOMATIC_CODE_INDEL, q);
            }
            return;
        }
        if (ev.type == Read::INS) {
            if (i > 0 && ev.prevType == Read::SNP)
                addEvidence(int(i - 1), isTumor, SOMATIC_CODE_INDEL, indelQual(ev.eoff - ev.soff));
            return;
        }
        assert(ev.type == Read::SNP && "a.type == Read::SNP");
        for (Locus p = from; p < to; ++p) {
            const int off = ev.soff + int(p - ev.sloc);
            const int32_t q = quals[off];
            LocusStats& s = stats[p - b];
            ++s.depth;
            s.totalQualSum += q;
            const bool first = p == ev.sloc, last = p + 1 == ev.eloc;
            // The indel event itself adds evidence at this base, so here it counts for depth only
            // and is not entered twice.
            if (last && (ev.nextType & (Read::INS | Read::DEL))) continue;
            // A base beside a soft clip counts as indel evidence even when it matches, provided it
            // and its clipped neighbour both reach quality 7. Otherwise the ordinary mismatch test
            // applies.
            if (last && ev.nextType == Read::SCL && q >= kMinEvidenceQual && off + 1 < r.len &&
                quals[off + 1] >= kMinEvidenceQual) {
                addEvidence(int(p - b), isTumor, SOMATIC_CODE_INDEL, kClipEdgeQual);
                continue;
            }
            const bool mismatch = differs(bases[off], ref[p - b]);
            if (first && ev.prevType == Read::SCL) {
                if (q >= kMinEvidenceQual && off > 0 && quals[off - 1] >= kMinEvidenceQual) {
                    addEvidence(int(p - b), isTumor, SOMATIC_CODE_INDEL, kClipEdgeQual);
                    continue;
                }
                if (!(q >= kMinEvidenceQual && mismatch)) continue;
            } else if (!(mismatch && q >= kMinEvidenceQual)) {
                continue;
            }
            const int32_t code = baseCode(char(bases[off]));
            int32_t eq;
            if (code == SOMATIC_CODE_OTHER && rules_.capOtherBase) {
                eq = std::min(q, 20);
            } else if (code == SOMATIC_CODE_OTHER) {
                eq = q;
            } else {
                const bool overlap = mated && int64_t(p) >= mateBegin && int64_t(p) < mateEnd;
                // The cap comes before the boost: quality 37 becomes 25 inside the mate's span and
                // 42 outside it.
                eq = (overlap ? std::min(q, 20) : q) + (rules_.boostQuals ? 5 : 0);
            }
            addEvidence(int(p - b), isTumor, code, eq);
        }
    });
}

void SomaticPileup::finish() {
    const size_t N = size_t(n_);
    // Group the tumor evidence by position, keeping read order.
    start_.assign(N + 1, 0);
    // Counting sort: counts go one slot up, so after the running sum the items of k lie in
    // start_[k] to start_[k + 1]. Positions 2, 0, 2 in a window of 3 give starts 0, 1, 1, 3 and
    // order 1, 0, 2.
    for (int32_t i : tumorPos_) ++start_[size_t(i) + 1];
    for (size_t k = 0; k < N; ++k) start_[k + 1] += start_[k];
    order_.resize(tumorPos_.size());
    next_.assign(start_.begin(), start_.end() - 1);
    for (size_t e = 0; e < tumorPos_.size(); ++e) order_[size_t(next_[size_t(tumorPos_[e])]++)] = int32_t(e);
    for (size_t k = 0; k < N; ++k) {
        LocusStats& t = tumor[k];
        int32_t count[SOMATIC_CODE_COUNT] = {}, sum[SOMATIC_CODE_COUNT] = {};
        for (int32_t j = start_[k]; j < start_[k + 1]; ++j) {
            const uint32_t w = tumorWords_[size_t(order_[size_t(j)])];
            ++count[w >> 16];
            sum[w >> 16] += int32_t(w & 0xffff);
        }
        int32_t best = 0;
        // Quality sum decides, not read count; a tie keeps the lower code.
        for (int32_t c = 1; c < SOMATIC_CODE_COUNT; ++c)
            if (sum[c] > sum[best]) best = c;
        t.altIndex = best;
        t.altCount = count[best];
        // Leaves the log-odds terms at their initial values, and the normal's alt fields too,
        // since those are filled further down.
        if (t.altCount <= 0 || t.depth <= 0) continue;
        const double x = std::max(1, t.depth - t.altCount + 1);
        const double a = t.altCount + 1;
        const double M = std::exp(SomaticLikelihoodModel::digamma(x) - SomaticLikelihoodModel::digamma(a));
        // Logarithm of a Beta function over alt and other reads: depth 30 with 5 alts gives a = 6,
        // x = 26 and lgamma(6) + lgamma(26) - lgamma(32).
        t.lodBeta = lgammaSafe(a) + lgammaSafe(x) - lgammaSafe(x + t.altCount + 1);
        for (int32_t j = start_[k]; j < start_[k + 1]; ++j) {
            const uint32_t w = tumorWords_[size_t(order_[size_t(j)])];
            if (int32_t(w >> 16) != best) continue;
            const int32_t q = int32_t(w & 0xffff);
            const double e = std::exp(-q * M_LN10 * 0.1);
            // Weight of the read as a true alt rather than an error. With quality 30, e is 0.001,
            // and M = 4 gives 0.999 / 1.003, about 0.996.
            const double c = (1 - e) / (1 - e * (1 - M));
            const double v = c * (1 - c);
            // Approximates the entropy of c without taking logarithms, so c = 1 is harmless: c =
            // 0.5 gives 0.6875 where ln 2 is 0.693.
            t.lodEntropy += (33 * v + 11) * v / (20 * v + 2);
            t.lodEvidence += c * (std::log1p(-e) - std::log(e));
            t.altQualSum += q;
        }
        LocusStats& nm = normal[k];
        const int32_t* nc = &normalCount_[k * SOMATIC_CODE_COUNT];
        const int32_t* nq = &normalQual_[k * SOMATIC_CODE_COUNT];
        int32_t nb = 0;
        // The normal's strongest code is found independently of the tumor's;
        // normalShowsTumorAllele compares the two.
        for (int32_t c = 1; c < SOMATIC_CODE_COUNT; ++c)
            if (nq[c] > nq[nb]) nb = c;
        nm.altIndex = nb;
        nm.altQualSum = nq[nb];
        nm.altCount = nc[nb];
    }
}

void dumpPileupForRead(FILE* out, const char* ref, Locus begin, Locus end, const Read& r, Locus at) {
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    auto line = [&](char base, int qual, char kind) {
        fprintf(out, "%s %d %c %d %c\n", r.qname ? r.qname : "", int(r.mapq), base, qual, kind);
    };
    walkPileupEvents(r, begin, end, [&](const Read::AlignEvent& ev) {
        if (ev.type != Read::SNP) {
            // An indel right after the position is reported through the base before it; the
            // aligned block skips that base below, so it is not printed twice.
            if (ev.sloc == at + 1 && ev.prevType == Read::SNP && ev.soff > 0)
                line(char(bases[ev.soff - 1]), quals[ev.soff - 1], 'N');
            if (ev.type == Read::DEL && ev.sloc <= at && at < ev.eloc) line('D', 16, 'N');
            return;
        }
        if (at < ev.sloc || at >= ev.eloc || at < begin || at >= end) return;
        const int off = ev.soff + int(at - ev.sloc);
        const bool first = at == ev.sloc, last = at + 1 == ev.eloc;
        if (last && (ev.nextType & (Read::INS | Read::DEL))) return;
        const bool edge = (last && ev.nextType == Read::SCL) || (first && ev.prevType == Read::SCL);
        line(char(bases[off]), quals[off], edge || differs(bases[off], ref[at - begin]) ? 'N' : 'R');
    });
}

// Rank-sum Z-scores of alternate against reference reads (base quality,
// clipping, mapping quality, read position), the read-end distance and
// neighbouring base quality means, and their allele-specific raw forms.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RankSum.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "base/math/StatTests.h"
#include "readdata/vcf/VariantContext.h"

// Sorts copies, then merges them into tie groups that hold how often a value occurs in each list.
// {3,1,3} against {3,2} gives (1,0), (0,1), (2,1) for the values 1, 2 and 3.
double rankSumZScore(int alternative, const std::vector<int>& list1, const std::vector<int>& list2) {
    std::vector<int> a(list1), b(list2);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<RankSumTieGroup> groups;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // Takes the smaller of the two heads; the size tests come first so that an exhausted list
        // is not read.
        int v = i < a.size() && (j >= b.size() || a[i] <= b[j]) ? a[i] : b[j];
        int c1 = 0, c2 = 0;
        while (i < a.size() && a[i] == v) ++i, ++c1;
        while (j < b.size() && b[j] == v) ++j, ++c2;
        groups.emplace_back(c1, c2);
    }
    RankSumSettings s;
    s.alternative = alternative;
    return s.rankSumTest(int(a.size()), int(b.size()), groups);
}

namespace {

const AnnotationKeyDef kRankSumKeys[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Raw maps in their processing order: mapping quality, read position, base quality.
const char* const kFinal[3] = {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};
const char* const kRaw[3] = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"};
// Indexes kFinal, kRaw and the raw array in annotate, so the order must be changed in all of them
// together.
enum { kMQ = 0, kRP = 1, kBQ = 2 };

class RankSumAnnotator : public Annotator {
public:
    RankSumAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
    // Swaps the requested allele-specific keys to the form this mode writes: raw strings for gvcf,
    // scores otherwise. Asking for either name is therefore enough. The swap has to precede the
    // base call so that the header declares the keys actually written.
    void addHeaderLines(VCFHeader& header) override {
        for (int i = 0; i < 3; ++i) {
            if (gvcf && infoKeys.erase(kFinal[i])) infoKeys.insert(kRaw[i]);
            if (!gvcf && infoKeys.erase(kRaw[i])) infoKeys.insert(kFinal[i]);
        }
        Annotator::addHeaderLines(header);
    }

    // Passed unchanged to both the site-wide and the per-allele tests.
    int rankSumAlternative = -1;
};

// Collects values over the reads of one annotate call. The end distance is summed over both sides,
// the neighbouring quality over alternate reads only.
struct Lists {
    std::vector<int> bq[2], clip[2], mq[2], rp[2];  // [0] reference, [1] alternates
    long long endDistSum = 0, endDistCount = 0, nbqSum = 0, nbqCount = 0;
};

// Fills the lists and raw histograms from one of three sources, in this order of preference: clips
// with likelihoods, a plain pileup, or raw strings already in the record. Scoring afterwards is
// common to all three. Only the clip path fills everything: the pileup leaves the clipping lists
// and raw histograms empty, and the stored strings supply only the histograms.
void RankSumAnnotator::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    if (!ctx.alts || !ctx.ref) return;
    // Without any reads to go by, values already on such a record are removed; with reads they
    // stay as they are.
    if (ctx.variantType == 0) {
        if (!ctx.readClips && !ctx.pileup)
            for (const char* k : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                  "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum",
                                  "ReadPosEndDist", "NBQ"})
                vc.info.erase(k);
        return;
    }
    const size_t nAll = ctx.alts->size() + 1;
    // Numbers the alleles without the zero-length alternates, and validIdx maps back. Alternates
    // of length 1, 0 and 1 give outNum {0,1,-1,2} and validIdx {0,1,3}.
    std::vector<int> outNum(nAll, -1), validIdx;
    for (size_t a = 0; a < nAll; ++a) {
        if (a == 0 || (*ctx.alts)[a - 1].length != 0) {
            outNum[a] = int(validIdx.size());
            validIdx.push_back(int(a));
        }
    }
    // A histogram exists only for a requested statistic, hence the null checks below. nAll slots
    // are enough, since the compact numbers never exceed the allele indices.
    std::unique_ptr<ASKVRawData<int, int>> raw[3];
    for (int i = 0; i < 3; ++i)
        if (hasInfoKey(kFinal[i]) || hasInfoKey(kRaw[i])) {
            raw[i].reset(new ASKVRawData<int, int>(kRaw[i]));
            raw[i]->perAllele.resize(nAll);
        }
    Lists l;
    const Locus pos = Locus(ctx.position);

    if (ctx.readClips && ctx.alleleLikelihoods) {
        std::vector<uint8_t> qbuf;
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            const ReadClip& clip = (*ctx.readClips)[r];
            const Read* rd = clip.read;
            // Drops mapping quality 0 and also 255, which SAM reserves for "not available".
            if (rd->mapq < 1 || rd->mapq > 254) continue;
            const double* row = ctx.alleleLikelihoods + r * nAll;
            if (std::isnan(row[0])) continue;
            // No validity mask is passed, so a read may be assigned to a zero-length alternate.
            // outNum then drops it rather than moving it to another allele.
            const int b = informativeAllele(row, nAll, nullptr);
            if (b < 0 || outNum[size_t(b)] < 0) continue;
            const int side = b == 0 ? 0 : 1;
            const int allele = outNum[size_t(b)];
            // Mate-linked clips use their mate-capped qualities inside the clip.
            const uint8_t* quals = rd->getQuals();
            const uint8_t* clipQuals = nullptr;
            if (clip.mate) {
                int ps, pe;
                clip.getPaddedOffsets(ps, pe);
                // The extra byte keeps the buffer non-empty even for an empty padded range. qbuf
                // is reused, so clipQuals is good for the current read only.
                qbuf.resize(size_t(std::max(0, pe - ps)) + 1);
                // Skipping the left padding makes index 0 the base at clip.soff, which qualAt
                // relies on.
                clipQuals = getClipQuals(qbuf.data(), clip) + clip.padLeft;
            }
            auto qualAt = [&](int off) {
                if (clipQuals && off >= clip.soff && off < clip.eoff) return int(clipQuals[off - clip.soff]);
                return int(quals[off]);
            };
            const int L = rd->len;
            Read::AlignEvent ev;
            rd->beginAlign(ev, rd->pos, rd->end, Read::SNP | Read::DEL);
            // Narrows the window after beginAlign and before the first nextAlign, so positions
            // beyond the adaptor boundary yield no base.
            clipToAdaptorBoundary(*rd, ev.wstart, ev.wend);
            while (rd->nextAlign(ev)) {
                if (ev.sloc > pos) break;
                if (ev.eloc <= pos) continue;
                // Inside a deletion there is no base at the position, so the event's starting read
                // offset stands in for it.
                int off = ev.type == Read::DEL ? ev.soff : ev.soff + int(pos - ev.sloc);
                if (off < 0 || off >= L) break;
                int q = qualAt(off);
                // Distance to the nearer read end, counted from 0: with L = 100, offset 10 gives
                // 10, offset 50 gives 49 and offset 95 gives 4.
                int rp = off < L / 2 ? off : L - off - 1;
                l.bq[side].push_back(q);
                l.rp[side].push_back(rp);
                if (raw[kBQ]) raw[kBQ]->perAllele[size_t(allele)][q] += 1;
                if (raw[kRP]) raw[kRP]->perAllele[size_t(allele)][rp] += 1;
                if (side == 1) {
                    // Up to five bases on each side plus the base itself, cut at the read ends:
                    // offset 2 in a long read covers 0 to 7, eight bases.
                    int lo = std::max(0, off - 5), hi = std::min(L - 1, off + 5);
                    // mate-capped qualities exist only inside the clip window
                    if (clipQuals) {
                        lo = std::max(lo, clip.soff);
                        hi = std::min(hi, clip.eoff - 1);
                    }
                    for (int k = lo; k <= hi; ++k) {
                        l.nbqSum += qualAt(k);
                        ++l.nbqCount;
                    }
                }
                l.endDistSum += rp;
                ++l.endDistCount;
                // One event covers the position, so a read contributes at most one base.
                break;
            }
            // Counts the read bases outside the clip window: a read of 150 with window 5 to 140
            // gives 15. This and the mapping quality are recorded even when the loop above found
            // no base at the position.
            if (!ctx.pileup) l.clip[side].push_back(L - (clip.eoff - clip.soff));
            l.mq[side].push_back(rd->mapq);
            if (raw[kMQ]) raw[kMQ]->perAllele[size_t(allele)][rd->mapq] += 1;
        }
    } else if (ctx.pileup) {
        const char refBase = ctx.ref->length > 0 ? ctx.ref->bases[0] : 0;
        for (const Read* rd : *ctx.pileup) {
            // Stopping here relies on the pileup being sorted by start position.
            if (rd->pos > pos) break;
            if (rd->end <= pos) continue;
            if (rd->mapq < 1 || rd->mapq > 254) continue;
            const int off = readOffsetAt(*rd, pos);
            if (off < 0) continue;
            const uint8_t* quals = rd->getQuals();
            int q = quals[off];
            // Bases of quality 5 or less are ignored here; the clip path has no such floor.
            if (q <= 5) continue;
            char base = char(rd->getBases()[off]);
            int side = -1;
            if (base == refBase) {
                side = 0;
            } else {
                // Only single-base alternates can be matched from one base. A base that fits
                // neither the reference nor one of these leaves side at -1, and the read is
                // skipped.
                for (const Allele& a : *ctx.alts)
                    if (a.length == 1 && a.bases[0] == base) {
                        side = 1;
                        break;
                    }
            }
            if (side < 0) continue;
            const int L = rd->len;
            int rp = off < L / 2 ? off : L - off - 1;
            l.bq[side].push_back(q);
            l.mq[side].push_back(rd->mapq);
            l.rp[side].push_back(rp);
            if (side == 1)
                for (int k = std::max(0, off - 5); k <= std::min(L - 1, off + 5); ++k) {
                    l.nbqSum += quals[k];
                    ++l.nbqCount;
                }
            l.endDistSum += rp;
            ++l.endDistCount;
        }
    } else {
        // With no reads at hand, the histograms are rebuilt from the record's own raw strings. The
        // old string is erased after parsing, even if the statistic was not requested; in gvcf
        // mode a fresh one is written below.
        for (int i = 0; i < 3; ++i) {
            auto it = vc.info.find(kRaw[i]);
            if (raw[i] && it != vc.info.end() && !it->second.empty()) {
                raw[i]->perAllele.clear();
                const std::string& t = it->second[0];
                raw[i]->accumulate(validIdx, t.data(), t.size());  // a refused tail stays out
                if (raw[i]->perAllele.size() < nAll) raw[i]->perAllele.resize(nAll);
            }
            vc.info.erase(kRaw[i]);
        }
    }

    // The alternates go in as the first list and the reference as the second, which fixes the sign
    // of the score. With an empty side the score is NaN and the key is not set.
    auto site = [&](const char* key, const std::vector<int>* lists) {
        double z = rankSumZScore(rankSumAlternative, lists[1], lists[0]);
        if (!std::isnan(z)) setInfo(vc, key, "%.3f", z);
    };
    site("BaseQRankSum", l.bq);
    site("ClippingRankSum", l.clip);
    site("MQRankSum", l.mq);
    site("ReadPosRankSum", l.rp);
    if (l.endDistCount) setInfo(vc, "ReadPosEndDist", "%.3f", double(l.endDistSum) / double(l.endDistCount));
    if (l.nbqCount) setInfo(vc, "NBQ", "%.3f", double(l.nbqSum) / double(l.nbqCount));

    for (int i = 0; i < 3; ++i) {
        if (!raw[i]) continue;
        // In gvcf mode the histograms are written out as text and no per-allele score is computed.
        if (gvcf) {
            std::string k, v;
            if (raw[i]->format(k, v)) setInfo(vc, kRaw[i], "%s", v.c_str());
            continue;
        }
        // Turns a histogram back into a plain list, as rankSumZScore expects: {30: 2, 35: 1}
        // becomes 30, 30, 35. A slot that does not exist gives an empty list.
        auto expand = [&](size_t m, std::vector<int>& out) {
            out.clear();
            if (m >= raw[i]->perAllele.size()) return;
            for (const auto& kv : raw[i]->perAllele[m])
                for (int64_t c = 0; c < kv.second; ++c) out.push_back(kv.first);
        };
        std::vector<int> refList, altList;
        expand(0, refList);
        // m runs over the compact numbers, so zero-length alternates get no entry. Each alternate
        // is tested alone against the same reference list.
        for (size_t m = 1; m < validIdx.size(); ++m) {
            expand(m, altList);
            double z = rankSumZScore(rankSumAlternative, altList, refList);
            // An empty side has no score; "." keeps the per-allele list aligned.
            if (std::isnan(z)) setInfo(vc, kFinal[i], "%s", ".");
            else setInfo(vc, kFinal[i], "%.3f", z);
        }
    }
}

class RankSumBuilder : public TemplateAnnotatorBuilder<RankSumAnnotator> {
public:
    using TemplateAnnotatorBuilder<RankSumAnnotator>::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        // The seven characters compared are the whole prefix "AS_RAW_"; these keys need per-allele
        // histograms, matching the type annotate writes and parses.
        if (std::string(key).compare(0, 7, "AS_RAW_") == 0) return std::make_unique<ASKVRawData<int, int>>(key);
        return MedianRawData::create(key);
    }
};

RankSumBuilder rankSumBuilder(kRankSumKeys);

}  // namespace

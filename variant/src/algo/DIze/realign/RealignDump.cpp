/*
 * Writes candidate sequences as FASTQ and applies the alignments found for them. Each read name
 * ends in a list index that leads back to its entry, so the lists must keep their order until the
 * alignments have been read. reportClipRealignments turns clip hits into records and retires the
 * clips it uses. pairBestScore and pairNarrowest each take one R breakpoint and look for an L
 * breakpoint on the same contig and strand, by depth ratio or by span, and change the candidate in
 * place.
 */
#include "algo/DIze/realign/RealignDump.h"

#include <cstdlib>

#include "algo/DIze/junction/JunctionMatch.h"

namespace {

void fastqRecord(FILE* f, const char* prefix, const char* middle, size_t index, const std::string& seq) {
    // FASTQ needs a quality line as long as the sequence, so the bases are printed again as
    // filler.
    std::fprintf(f, "@%s_%s_%d\n%s\n+\n%s\n", prefix, middle, int(index), seq.c_str(), seq.c_str());
}

uint8_t activeState(const PointMtStruct& r, const std::vector<PMUGroup>& groups) {
    // A grouped clip takes its state from the group, so its own flag is ignored once pmuIndex is
    // set.
    return r.pmuIndex >= 0 ? groups[size_t(r.pmuIndex)].available : r.available;
}

}  // namespace

void dumpSingleCandidates(const std::vector<RealignCandidate>& candidates, FILE* fastq, const char* prefix) {
    for (size_t i = 0; i < candidates.size(); ++i)
        fastqRecord(fastq, prefix, candidates[i].contig.c_str(), i, candidates[i].seq1);
}

void dumpPairedCandidates(const std::vector<RealignCandidate>& candidates, FILE* fastq, const char* prefix) {
    for (size_t i = 0; i < candidates.size(); ++i) {
        // L goes out before R because the SAM reader collects the L hits of a candidate first and
        // pairs them when R hits arrive.
        fastqRecord(fastq, prefix, "L", i, candidates[i].seq1);
        fastqRecord(fastq, prefix, "R", i, candidates[i].seq2);
    }
}

void dumpClipsForRealignment(const std::vector<PointMtStruct*>& clips, const std::string& contig,
                             const std::vector<PMUGroup>& groups, const ClipLists& lists,
                             std::vector<ClipRealignment>& realigns, FILE* fastq, int clipLimitA, int clipLimitC,
                             int supportB, int supportD) {
    realigns.resize(clips.size());
    // Entries of clips that are skipped below are cleared too, which keeps realigns index-aligned
    // and free of stale hits.
    for (ClipRealignment& r : realigns) r.pos = ClipRealignment::kNoHit;
    for (size_t i = 0; i < clips.size(); ++i) {
        const PointMtStruct& c = *clips[i];
        if (!c.isActive(groups)) continue;
        const double q = meanMappingQuality(c);
        if (q < 5) continue;
        const int64_t s = int64_t(clipGroupSupport(groups, lists, c));
        const int len = c.altLength;
        // Two length and support pairs let long clips pass with a different support from short
        // ones. With limits 30 and 15 and supports 2 and 5, a 40-base clip needs support 2 and a
        // 20-base clip needs 5.
        if (!((clipLimitA < len && s >= supportB) || (clipLimitC < len && s >= supportD))) continue;
        fastqRecord(fastq, "RS", contig.c_str(), i, c.altSequence());
        realigns[i].support = int32_t(s);
        realigns[i].ratio = q;
    }
}

void reportClipRealignments(const ClipPointerLists& chosen, const ClipRealignments& realigns, const SvVcfSink& out,
                            int* counter, std::vector<PMUGroup>& groups, std::vector<JunctionSeq>& junctionSeqs,
                            bool reportOther, int minLength, int maxLength) {
    for (const auto& [contig, clips] : chosen) {
        const auto found = realigns.find(contig);
        if (found == realigns.end()) {
            std::fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
            continue;
        }
        const std::vector<ClipRealignment>& hits = found->second;
        for (size_t i = 0; i < clips.size() && i < hits.size(); ++i) {
            PointMtStruct& c = *clips[i];
            const ClipRealignment& hit = hits[i];
            if (activeState(c, groups) != 1 || hit.pos == ClipRealignment::kNoHit) continue;
            const int64_t h = hit.pos, t = c.pos, k = c.altLength;
            const std::string clip = c.altSequence(), anchor = c.refSequence();
            const char refBase = clip.empty() ? 'N' : clip[0];
            if (hit.contig == contig) {
                // For 'R' with the clip at 1000 and the hit at 1500, x = 1500 and y = 1000, giving
                // a DEL from 1000 to 1499. For 'L' at 2000 with a 50-base clip hitting 1400, y =
                // 1450 and the DEL runs from 1450 to 1999.
                const int64_t x = c.side == 'R' ? h : t;
                const int64_t y = c.side == 'R' ? t : h + k;
                const int64_t len = std::llabs(x - y);
                if (len >= minLength && len <= maxLength)
                    writeImpreciseRecord(out, y < x - 1 ? "DEL" : "DUP", contig, int(std::min(x, y)),
                                         int(std::max(x, y) - 1), counter, refBase, true, "=");
            } else if (reportOther) {
                const int64_t x = h, y = c.side == 'R' ? t + k : t;
                // The hit lies on another contig: the record is a diagnostic
                // naming both contigs, never a line mixing their positions.
                writeImpreciseRecord(out, "FUS", contig, int(std::min(x, y)), int(std::max(x, y) - 1), counter,
                                     refBase, true, hit.contig);
            }
            // Reached for every hit, even when the length bounds or reportOther kept a record from
            // being written.
            junctionSeqs.emplace_back(anchor + clip, int32_t(anchor.size()));
            c.clearActive(groups);
        }
    }
}

void pairBestScore(RealignCandidate& c, const DepthSlotMap& slots, float& best, const std::vector<float>& depth,
                   int32_t a, int side, const std::string& contig) {
    const float b = depthRatio(depth);
    // The R side must first beat the candidate's own ratio2, which stays unchanged here, while
    // best shrinks with each accepted pair. With ratio2 = 0.8 and best = 1.5, an R ratio of 0.6
    // and an L ratio of 0.7 sum to 1.3 and are taken.
    if (b >= c.ratio2) return;
    const auto it = slots.find(contig);
    if (it == slots.end()) return;
    const DepthSlot& r = it->second[size_t(side)];
    const int32_t p = r.pos;
    if (p == ClipRealignment::kNoHit || !((side == 0 && a < p) || (side == 1 && p < a))) return;
    const float d = depthRatio(r.depth);
    if (b + d < best) {
        best = b + d;
        c.pos1 = p;
        c.pos2 = a;
        c.dir = side;
        c.contig = contig;
        c.depth1 = r.depth;
        c.depth2 = depth;
    }
}

void pairNarrowest(RealignCandidate& c, const PositionListMap& lists, int32_t a, int side,
                   std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                   const std::string& contig) {
    const auto it = lists.find(contig);
    if (it == lists.end()) return;
    // The present span is the bar to beat. With a = 5000, side 1 and a span of 600, g = 4200 is
    // too wide, while g = 4700 sets the pair to 4700 and 5000 and lowers the bar to 300.
    int64_t f = std::llabs(int64_t(c.pos2) - c.pos1);
    for (int32_t g : it->second[size_t(side)]) {
        const int32_t h = side == 1 ? g : a;
        const int32_t l = side == 1 ? a : g;
        const std::vector<float> v = meanCoverages(readers, prefixes, h, l, contig, contig);
        const int64_t m = std::llabs(int64_t(g) - a);
        if (v.size() == 2 && ((h < l && v[1] / v[0] > 1) || (l < h && v[1] / v[0] < 1))) continue;
        if (m >= f) continue;
        c.pos1 = h;
        c.pos2 = l;
        c.contig = contig;
        f = m;
    }
}

// The pieces point into text, so they live only as long as that buffer. Empty pieces are kept: two
// adjacent separators yield an empty string between them, which holds column numbers steady.
std::vector<char*> splitAt(char* text, char separator) {
    std::vector<char*> pieces{text};
    for (char* p = text; *p; ++p) {
        if (*p == separator) {
            *p = '\0';
            pieces.push_back(p + 1);
        }
    }
    return pieces;
}

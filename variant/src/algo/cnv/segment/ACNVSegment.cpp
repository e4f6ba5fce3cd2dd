/*
 * Counts the targets and sites that fall inside an interval, and joins two such records into one.
 * The counting stores index ranges into the target list of the source segment's owner, with -1
 * bounds and a count of 0 for an empty range. fitBounds reads the loci back through those ranges,
 * so it needs the counting done first and the owners still alive.
 */
#include "algo/cnv/segment/ACNVSegment.h"

#include <algorithm>

#include "algo/cnv/segment/Segments.h"
#include "base/Exception.h"

ACNVSegment::ACNVSegment(const std::string& contigName, uint32_t startIn, uint32_t endIn,
                         const CBSSegment* copyRatio, const CBSSegment* snp)
    : contig(contigName), start(startIn), end(endIn), length(static_cast<int>(endIn - startIn)) {
    if (snp) countSites(*snp);
    if (copyRatio) countTargets(*copyRatio);
}

void ACNVSegment::countSites(const CBSSegment& snp) {
    snpSegments = snp.owner;
    firstSite = endSite = -1;
    const auto& targets = snp.owner->targets();
    for (int i = snp.start; i < snp.end; ++i) {
        const IntervalList::Target* t = targets[size_t(i)];
        // A site belongs by its start alone: for [100, 200) a site at 100 counts and one at 200
        // does not. The break below relies on the scanned targets being in order of start.
        if (t->start < start) continue;
        if (t->start >= end) break;
        if (firstSite < 0) firstSite = i;
        endSite = i + 1;
    }
    numSites = firstSite < 0 ? 0 : endSite - firstSite;
}

void ACNVSegment::countTargets(const CBSSegment& copyRatio) {
    copyRatioSegments = copyRatio.owner;
    firstTarget = endTarget = -1;
    const auto& targets = copyRatio.owner->targets();
    for (int i = copyRatio.start; i < copyRatio.end; ++i) {
        const IntervalList::Target* t = targets[size_t(i)];
        // Any overlap is enough: for [100, 200) a target [90, 101) counts and [90, 100) does not.
        if (t->end <= start) continue;
        if (t->start >= end) break;
        if (firstTarget < 0) firstTarget = i;
        endTarget = i + 1;
    }
    numTargets = firstTarget < 0 ? 0 : endTarget - firstTarget;
}

void ACNVSegment::fitBounds() {
    if (numTargets == 0 && numSites == 0) return;
    if (numTargets == 0) {
        const auto& sites = snpSegments->targets();
        start = sites[size_t(firstSite)]->start;
        end = sites[size_t(endSite - 1)]->end;
        return;
    }
    const auto& targets = copyRatioSegments->targets();
    // Targets can only shrink the interval, and sites can then only widen it: [100, 500) with
    // targets over [150, 400) and a first site at 120 becomes [150, 400), then [120, 400).
    start = std::max<uint32_t>(start, targets[size_t(firstTarget)]->start);
    end = std::min<uint32_t>(end, targets[size_t(endTarget - 1)]->end);
    if (numSites == 0) return;
    const auto& sites = snpSegments->targets();
    start = std::min<uint32_t>(start, sites[size_t(firstSite)]->start);
    end = std::max<uint32_t>(end, sites[size_t(endSite - 1)]->end);
}

namespace {

// Extends the range [first, end) of count items by the one that follows it;
// either may be empty.
void joinRange(int& first, int& end, int& count, int nextFirst, int nextEnd, int nextCount) {
    if (count == 0) {
        first = nextFirst;
        end = nextEnd;
        count = nextCount;
    } else if (nextCount != 0) {
        end = nextEnd;
        // Taken from the ends rather than by adding counts, so a target straddling the cut counts
        // once: [3, 7) and [6, 9) give 6, not 7.
        count = end - first;
    }
}

}  // namespace

ACNVSegment mergeSegments(const ACNVSegment& left, const ACNVSegment& right) {
    if (left.contig != right.contig) throw RuntimeError("Cannot merge two segments on two contigs.");
    ACNVSegment out = left;
    out.end = right.end;
    out.length = static_cast<int>(right.end - left.start);
    // The joined ranges are read against one owner, so both records must be counted over the same
    // Segments.
    if (!out.copyRatioSegments) out.copyRatioSegments = right.copyRatioSegments;
    if (!out.snpSegments) out.snpSegments = right.snpSegments;
    joinRange(out.firstTarget, out.endTarget, out.numTargets, right.firstTarget, right.endTarget, right.numTargets);
    joinRange(out.firstSite, out.endSite, out.numSites, right.firstSite, right.endSite, right.numSites);
    return out;
}

#pragma once
// A segment of the combined copy-ratio and allele-fraction segmentation: an
// interval with the copy-ratio targets and the heterozygous sites inside it,
// each kept as an index range into the segmentation that holds them.

#include <cstdint>
#include <string>

class CBSSegment;
class Segments;

struct ACNVSegment {
    // [start, end) on contig with the targets of copyRatio that overlap it
    // and the sites of snp whose position lies in it (either may be null).
    ACNVSegment(const std::string& contig, uint32_t start, uint32_t end, const CBSSegment* copyRatio,
                const CBSSegment* snp);

    // Re-count the sites of snp (the targets of copyRatio) inside the
    // interval, replacing the site (target) range and its owner.
    void countSites(const CBSSegment& snp);
    void countTargets(const CBSSegment& copyRatio);

    // Tightens the interval to its targets, widened to its sites.
    void fitBounds();

    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
    int length = 0;
    const Segments* copyRatioSegments = nullptr;  // owners outlive the record
    const Segments* snpSegments = nullptr;
    int numTargets = 0;
    int numSites = 0;
    int firstTarget = -1;
    int endTarget = -1;
    int firstSite = -1;
    int endSite = -1;
};

// left and its right neighbour as one record; RuntimeError "Cannot merge
// two segments on two contigs." when their contigs differ.
ACNVSegment mergeSegments(const ACNVSegment& left, const ACNVSegment& right);

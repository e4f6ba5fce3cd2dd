// Per-position read depth over the training intervals, by base and by indel
// class, and the choice of the training sites from it.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/umi/model/UmiBranchTreeModel.h"
#include "readdata/genome/Interval.h"

class Read;
struct bam1_t;

namespace UMI_MODEL {

class LocusDepthCountVisitor {
public:
    virtual ~LocusDepthCountVisitor() = default;
    // Counts one alignment record with its packed bases.
    virtual void visit(const bam1_t* record) = 0;
    // Counts one read with its decoded bases.
    virtual void visit(const Read* read) = 0;
};

class LocusDepthCount : public LocusStatWithIterval<DepthCount>, public LocusDepthCountVisitor {
public:
    LocusDepthCount() = default;
    // flags: the model selection; its bit of value 2 counts indel classes.
    LocusDepthCount(const std::vector<TidInterval>& intervals, int modelFlags)
        : LocusStatWithIterval<DepthCount>(intervals), flags(modelFlags & 3) {}

    void visit(const bam1_t* record) override;
    void visit(const Read* read) override;
    // The counting of both visits: bases A, C, G, T (upper case) at every
    // aligned position (bases past len count nothing), and with indel counting the class of every I and D
    // (an insertion at the position after it, a deletion at its first
    // deleted position) and the no-indel class at every counted base.
    void count(int32_t tid, int32_t pos, int ncigar, const uint32_t* cigar, const char* bases, int len);

    // One bit per position of the intervals in stats order: set for sites of
    // depth >= minDepth whose minor fraction is at most maxMinorFrac,
    // down-sampled by a fixed erand48 stream to about maxSites. Prints the
    // summary lines on standard error.
    void selectMajorSites(std::vector<bool>& selected, int maxSites, int minDepth, double maxMinorFrac) const;

    std::vector<char> seq;  // decoded bases of the record being counted
    int32_t flags = 0;
};

// Gives every selected site of counts (same intervals as depth) its major
// base and indel class from depth and zeroed histograms.
void initAlleleCountSites(const LocusDepthCount& depth, const std::vector<bool>& selected,
                          LocusAlleleCount& counts);

// Aligned read bases summed per fixed-width bin of every contig.
class LocusDepthEstimator : public LocusDepthCountVisitor {
public:
    // contigs must outlive the estimator; bins are sized per contig length.
    LocusDepthEstimator(int width, const std::vector<Contig>& contigTable);

    void visit(const bam1_t* record) override;
    void visit(const Read* read) override;
    void count(int32_t tid, int32_t pos, int ncigar, const uint32_t* cigar);

    // Bins of mean depth >= minDepth, neighbouring bins of a contig joined.
    void highDepthIntervals(std::vector<TidInterval>& out, int minDepth) const;
    // The same as "%s\t%d\t%d\n" lines on standard error.
    void printHighDepthIntervals(int minDepth) const;

    int32_t binWidth;
    const std::vector<Contig>* contigs;
    std::vector<char> seq;
    std::vector<std::vector<int32_t>> bins;  // per contig
};

}  // namespace UMI_MODEL

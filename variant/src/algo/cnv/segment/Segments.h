#pragma once
// One sample's signal (one value per target, targets in genome order) and
// its segmentation: preparation (log2 transform, smoothing of single-target
// outliers, a robust noise estimate), circular binary segmentation contig by
// contig, undoing weak splits, segment means and calls, and the segment file
// that carries the result.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/segment/ACNVSegment.h"
#include "algo/cnv/segment/CBSSegment.h"
#include "readdata/genome/IntervalList.h"

class Segments {
public:
    using Target = IntervalList::Target;

    // Copies targets.size() values of signal (may be null: the caller then
    // installs its own working signal with setSignal). The target records
    // and signal belong to the caller and must outlive the container.
    Segments(std::vector<const Target*> targets, const double* signal);
    virtual ~Segments() = default;
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    // undoSD is truncated toward zero.
    void setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoSplits, double alpha,
                       double eta, double trim, double undoPrune, double undoSD);

    // Takes ownership of a working signal of count values.
    void setSignal(std::vector<double> signal);
    const double* signal() const { return signal_.data(); }
    int count() const { return count_; }
    const std::vector<const Target*>& targets() const { return targets_; }

    // logTransform: log2 of every value, dropping the non-positive ones with
    // their targets. Then the contig runs, the smoothing (when smooth) and
    // the noise estimate trimmedSD. RuntimeError on a signal without values.
    void prepare(bool smooth, bool logTransform);
    // Segments every contig run (in byte-wise order of the contig names,
    // after reseeding the process-wide generator) into segments, which stay
    // in target order, and sets each segment's mean.
    void segment();
    // Sets every segment's call against the spread of the values of the
    // segments whose log2 mean lies below neutralThreshold (outliers beyond
    // outlierCutoff standard deviations left out).
    void callSegments(double neutralThreshold, double outlierCutoff);
    // Merges neighbouring neutral segments of one contig.
    void mergeNeutralSegments();
    // One segment per record, in record order, over the record's site range
    // of the working signal (empty for a record without sites).
    void setFromRecords(const std::vector<ACNVSegment>& records);

    // The segment file at path for sample, contigs in the order of contigs.
    // RuntimeError naming the contig when a segment's contig is not in the
    // list or its segments are not listed together (they could not all be
    // written); "<name>: Failed to open/close file ..." on I/O failure.
    void write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigs) const;

    std::string name = "CNV";
    int minWidth = 2;
    double alpha = 0.01;
    int nperm = 10000;
    std::string pMethod = "hybrid";
    int kmax = 25;
    int nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int undoSD = 3;
    int outlierSDScale = 4;
    int smoothSDScale = 2;
    int smoothRegion = 10;
    double trimmedSD = 0.0;
    std::string undoSplits;

    // The result, in target order.
    std::vector<std::unique_ptr<CBSSegment>> segments;
    // Maximal runs of consecutive targets on one contig: name and size.
    std::vector<std::pair<std::string, int>> contigRuns;

private:
    void smoothOutliers();
    // The undo steps on one contig's leaves, in order.
    void prune(std::vector<std::unique_ptr<CBSSegment>>& leaves) const;
    void undoBySD(std::vector<std::unique_ptr<CBSSegment>>& leaves) const;
    double sumOf(const CBSSegment& s) const;

    int count_ = 0;
    std::vector<const Target*> targets_;
    const double* sourceSignal_ = nullptr;  // the caller's, not owned
    std::vector<double> signal_;
};

// The segment file of sample read back over targets and their signal (one
// value per target): a new container whose segments are the file's lines.
// InvalidArgument "Failed to open file segment file."; RuntimeError "CNV result file <path> is ill-formed." (not seven fields, or
// a number that is not whole), "Sample name of the CNV result file <path>
// does not match." and "Interval list contig/start/end locus does not match
// those in the CNV result file." (a line that does not cover the next
// targets of the list).
std::unique_ptr<Segments> readCnvSegments(const std::string& sample, const std::string& path,
                                          std::vector<const IntervalList::Target*> targets, const double* signal);

namespace cnv {

// Standard deviation of the consecutive differences of n values, the
// largest fraction p at each end trimmed away, inflated to a normal
// deviation (p = 0 trims nothing). 0 for fewer than two values.
double trimmedStdDev(const double* values, int n, double p);

}  // namespace cnv

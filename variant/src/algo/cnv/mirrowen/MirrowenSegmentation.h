#pragma once
// Mirrowen's end-of-run arithmetic on plain vectors: depth outlier removal
// and normalisation of the per-contig target lists, the Welch change-point
// score, peak picking, breakpoint search and merging, and the segment
// feature vectors.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/cnv/common/TargetRecord.h"

namespace cnv {

using ContigRecords = std::vector<std::vector<TargetRecord>>;
// One signal: per contig, one value per target.
using ContigSignal = std::vector<std::vector<double>>;
using ContigBreakpoints = std::vector<std::vector<int>>;

// Phred-scaled p-value of Welch's two-sample t test: 1.0 when both samples
// have no spread, 0 when the means are equal, 10000 when p is 0. Fewer than
// two values on a side raise the statistics library's domain error.
double welchScore(const double* a, size_t na, const double* b, size_t nb);
double welchScore(const std::vector<double>& a, const std::vector<double>& b);

// The values of x[0..n) within mean +- k * sample SD, both bounds inclusive,
// in order; a run of fewer than two values keeps none.
std::vector<double> trimOutliers(const double* x, size_t n, double k);

// Settings of the breakpoint search; a zero rule value disables the rule.
struct BreakpointSettings {
    int64_t pvRange = 10;
    int minPeakHeight = 20;
    int minPeakDistance = 10;
    double minProminence = 5.0;
    double segmentOutlierNsigma = 3.0;
    double maxPv[2] = {20.0, 40.0};
};

// Positions of the local maxima of s (plateaus at their lower middle) that
// pass the height, distance and prominence rules, ascending.
std::vector<int> findPeaks(const std::vector<double>& s, const BreakpointSettings& settings);

// The change-point score series of one contig's values.
std::vector<double> breakpointScores(const std::vector<double>& x, int64_t pvRange);

// Moves each breakpoint b[i], left to right, within 3 targets and the
// midpoints to its neighbours, to where Welch's test between its untrimmed
// neighbouring segments scores highest (q[i] then takes that score); a
// breakpoint whose range is empty, or that no candidate beats, keeps its
// position and score.
void refineBreakpoints(const std::vector<double>& x, std::vector<int>& b, std::vector<double>& q);

// Ascending breakpoints (first target of a new segment) of one contig.
std::vector<int> findContigBreakpoints(const std::vector<double>& x, const BreakpointSettings& settings);

// Per contig, the breakpoints of all features united: values closer than
// range form one group, which yields the floor of its ends' midpoint.
ContigBreakpoints mergeBreakpoints(const std::vector<ContigBreakpoints>& perFeature, int range);

// What the segment feature vector holds besides the depth statistics.
struct SegmentSettings {
    std::vector<std::string> annotations;
    const std::map<std::string, int>* annotationKind = nullptr;
    const std::map<std::string, int>* featureIndex = nullptr;
    const std::map<std::string, int>* featureCount = nullptr;
    int edgeMeanRange = 3;
    double segmentOutlierNsigma = 3.0;
};

// One record per segment of every contig; columns receives the name ->
// position map of the vectors (rebuilt from empty).
ContigRecords segmentFeatures(const ContigRecords& targets, const std::vector<std::string>& depthFeatures,
                              const std::vector<ContigSignal>& signals, const ContigBreakpoints& breakpoints,
                              const SegmentSettings& settings, std::map<std::string, int>& columns);

// Drops targets whose DP is not below maxDepthMultiple times the mean, then
// those outside the bands of their neighbours (10 kept targets per band).
// Nothing happens when maxDepthMultiple <= 1.
void removeDepthOutliers(ContigRecords& lists, int dpPos, double maxDepthMultiple, double maxSigma);

// Feature positions normalizeDepth reads and rewrites.
struct DepthPositions {
    int dp = 0;
    int gc = 1;
    int dp0 = 3;
    int nonMq0Ratio = 14;
};

// DP relative to the global mean, or with gcBins > 0 to the mean of its GC
// bin (targets of unusable bins dropped); DP0 := DP * nonMQ0_ratio.
void normalizeDepth(ContigRecords& lists, const DepthPositions& pos, bool normGc, int gcBins);

// The end of a run: the per-contig target lists the shards delivered, the
// settings that judge them and the segments made of them.
class SegmentationRun {
public:
    BreakpointSettings breakpointSettings;
    double outlierMaxDepthMultiple = 10.0;
    double outlierMaxSigma = 3.0;
    bool normGc = true;
    int gcBins = 100;
    int mergeBreakRange = 5;
    int edgeMeanRange = 3;
    // Empty: the table is not written.
    std::string outputNormalized, outputSegmented, outputSegmentsMerged;
    // The side tables named after them: outputNormalized + this holds the
    // targets before normalising; outputSegmented + the feature's suffix the
    // segments of one depth feature (outputSegmented itself is not written).
    static const char* cleanTableSuffix() { return ".clean"; }
    static std::string segmentedTableSuffix(const std::string& feature) { return "." + feature; }
    std::vector<std::string> depthFeatures{"DP", "DP0"};
    std::vector<std::string> annotations{"ISIZE", "SC", "OB", "OB0", "MQ", "GC"};
    // Annotation name -> kind (>= 1: two edge sums per feature position).
    const std::map<std::string, int>* annotationKind = nullptr;

    // One list per reference contig, in genome order.
    ContigRecords records;
    std::map<std::string, int> featureIndex, featureCount;
    // Columns of the last segmentFeatures result.
    std::map<std::string, int> segmentFeatureIndex;
    ContigRecords segments;

    // The feature maps of the target layout and one empty list per contig.
    void reset(size_t contigs);

    void removeDepthOutliers();
    void normalizeDepth();
    ContigSignal featureColumn(const std::string& name) const;
    ContigBreakpoints findBreakpoints(const ContigSignal& signal) const;
    ContigRecords segmentFeatures(const std::vector<std::string>& names, const std::vector<ContigSignal>& signals,
                                  const ContigBreakpoints& breakpoints);

    // Filters, normalises and segments the targets into segments, writing
    // the tables that are asked for.
    void run();
};

}  // namespace cnv

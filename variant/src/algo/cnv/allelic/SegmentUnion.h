#pragma once
// The union of the copy-ratio segmentation and the SNP segmentation of the
// allele-fraction model into one list of combined segments, the removal of
// spurious site-less pieces, and the merge of segments with too few targets
// into the neighbour that resembles them most (allele fractions, then copy
// ratios, then distance; ties by a coin flip of the tie-break generator).

#include <utility>
#include <vector>

#include "algo/cnv/segment/ACNVSegment.h"

class AllelicFraction;
class Segments;

// Both segmentations must outlive the records.
std::vector<ACNVSegment> unionSegments(const AllelicFraction& af, const Segments& copyRatio);

// Merges every segment with fewer than minTargets targets into a neighbour.
std::vector<ACNVSegment> mergeSmallSegments(const AllelicFraction& af, std::vector<ACNVSegment>& segments,
                                            int minTargets);

// (left weight, right weight) of joining middle into left or right.
std::pair<double, double> mergeWeights(const AllelicFraction& af, const ACNVSegment& left,
                                       const ACNVSegment& middle, const ACNVSegment& right);
// (-1, -1) unless all three have sites (targets).
std::pair<double, double> alleleFractionWeights(const AllelicFraction& af, const ACNVSegment& left,
                                                const ACNVSegment& middle, const ACNVSegment& right);
std::pair<double, double> copyRatioWeights(const ACNVSegment& left, const ACNVSegment& middle,
                                           const ACNVSegment& right);

// Two-sample Kolmogorov-Smirnov statistic: the largest distance between the
// two empirical distribution functions (tied values counted together).
double ksStatistic(std::vector<double> x, std::vector<double> y);
// Median of all differences x_i - y_j.
double medianPairwiseDifference(const std::vector<double>& x, const std::vector<double>& y);

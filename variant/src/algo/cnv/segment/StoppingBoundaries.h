#pragma once
// Sequential stopping boundaries of the segmentation permutation test: for
// each number of allowed rejections, the permutation counts after which a
// test with that many rejections so far stops as significant, each row
// calibrated to the error rate eta. The hypergeometric distribution function
// is summed here by the ratio of neighbouring probabilities (the tables agree
// with a general library routine's, at a thousandth of the cost).

#include <cstdint>
#include <vector>

namespace cnv {

// Row z (1-based) has z entries starting at z * (z - 1) / 2; the table has
// floor(nperm * alpha) + 1 rows.
std::vector<int32_t> buildStoppingBoundaries(int nperm, double alpha, double eta);

// The process-wide table of (nperm, alpha, eta), built on first use and kept
// for the life of the process, so segmentations with other parameters never
// read a table calibrated for someone else. Not synchronised beyond its own
// lookup: segmentations run one at a time.
const std::vector<int32_t>& stoppingBoundaries(int nperm, double alpha, double eta);

}  // namespace cnv

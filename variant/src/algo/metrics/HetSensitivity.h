// Theoretical sensitivity to heterozygous SNPs: the chance that a site of a
// given depth, with about half of its reads carrying the alternate base,
// reaches a quality-sum threshold, averaged over the observed depths. The
// qualities are drawn from the observed quality distribution with a seeded
// generator, so the result is reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/math/JavaRandom.h"

// An index into weights (each in [0, 1]) drawn by rejection: a uniform index
// is kept when a second uniform value falls below its weight; after 600
// rejections the result is 0.
size_t drawWeightedIndex(const std::vector<double>& weights, JavaUtil::Random& rng);

// The detected fraction of heterozygous sites; qualityDistribution indexed by
// base quality, depthDistribution by depth (both fractions), threshold the
// log-odds a site needs. Same inputs, same result: the generator starts from
// the same state every call.
double computeHetSensitivity(const std::vector<double>& qualityDistribution,
                             const std::vector<double>& depthDistribution, int32_t sampleSize, double threshold);

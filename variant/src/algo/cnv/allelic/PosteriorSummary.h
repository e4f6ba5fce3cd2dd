#pragma once
// Reductions of a quantity's posterior samples: the mode of a Gaussian
// kernel density, the narrowest interval holding 1 - alpha of the samples,
// and the deciles; and the combination of two summaries read as Gaussians.

#include <array>
#include <cstddef>
#include <vector>

struct PosteriorSummary {
    double centre = 0.0;
    double lower = 0.0;
    double upper = 0.0;
    std::array<double, 9> deciles{};

    // InvalidArgument "Cannot get posterior for zero-length dataset." for no
    // sample, "Alpha should be within 0 and 1." for alpha outside (0, 1).
    static PosteriorSummary fromSamples(const std::vector<double>& samples, double alpha);
    // Inverse-variance weighting of a and b, their intervals read as one
    // standard deviation either side; a NaN centre yields to the other.
    // The deciles of the result are not defined.
    static PosteriorSummary combine(const PosteriorSummary& a, const PosteriorSummary& b);
};

// The 10th, 20th, ..., 90th percentiles. InvalidArgument "Cannot get
// percentile for zero-length dataset." for an empty list.
std::array<double, 9> computeDeciles(const std::vector<double>& samples);

// For each of the segments, the summary of its value in every kept sample,
// in sample order (each kept sample holds one value per segment).
std::vector<PosteriorSummary> segmentSummaries(const std::vector<std::vector<double>>& samples, size_t segments,
                                               double alpha);

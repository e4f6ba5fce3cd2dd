/*
 * Sorts the collected offsets to read off their median, then sorts the distances from it to read
 * off the MAD.
 */
#include "algo/onco/stats/PirStats.h"

#include <algorithm>
#include <cmath>

void PirStats::getMedianAndMad(double& median, double& mad) {
    const size_t n = offsets_.size();
    if (n == 0) {
        median = mad = -1;
        return;
    }
    std::sort(offsets_.begin(), offsets_.end());
    if (n % 2)
        median = double(offsets_[n / 2]);
    else
        median = double(float(offsets_[n / 2 - 1] + offsets_[n / 2]) / 2.0f);
    deviations_.resize(n);
    // Converted to double before subtracting: an unsigned difference would wrap for offsets above
    // the median.
    for (size_t i = 0; i < n; ++i) deviations_[i] = std::fabs(median - double(offsets_[i]));
    std::sort(deviations_.begin(), deviations_.end());
    mad = n % 2 ? deviations_[n / 2] : (deviations_[n / 2 - 1] + deviations_[n / 2]) / 2;
}

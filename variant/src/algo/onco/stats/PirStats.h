// Position-in-read statistics of the alternate reads at a site: the median
// and the median absolute deviation of their offsets. One instance belongs
// to one thread.
#pragma once

#include <cstdint>
#include <vector>

class PirStats {
public:
    void add(uint64_t offset) { offsets_.push_back(offset); }

    // Sorts the offsets. Median: the middle value, or for an even count the
    // sum of the middle two as an integer halved in single precision. MAD:
    // the same rule (in double precision) over |median - v|. Both -1 when
    // there is no offset.
    void getMedianAndMad(double& median, double& mad);

private:
    std::vector<uint64_t> offsets_;
    std::vector<double> deviations_;  // reused between calls
};

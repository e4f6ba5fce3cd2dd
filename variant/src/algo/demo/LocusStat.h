// Binned histograms of per-locus statistics.
#pragma once

#include <vector>

// Counts of values; bin j stands for the value min + j * binsize.
class Histogram {
public:
    Histogram(double binsize, double min, double upper) : binsize(binsize), min(min), upper(upper), max(min) {}

    // Adds other's bins into ours; both must share min and binsize.
    Histogram& operator+=(const Histogram& other);
    // Counts x once (values above upper go to upper's bin, below min to bin
    // 0) and returns the new count of its bin.
    int add(double x);
    // Empties the bins; max goes back to min.
    void reset();

    std::vector<int> bins;
    double binsize;
    double min;
    double upper;
    double max;
};

// Smoothed per-locus activity of one contig, cut into active regions: runs
// of consecutive loci above a threshold, between a minimum and a maximum
// length. Engines add probabilities window by window in increasing locus
// order and take regions out once no later window can change them.
#pragma once

#include <map>
#include <vector>

class ActiveRegionTracker {
public:
    // maxHalfWidth 0: no smoothing. Otherwise a half Gaussian kernel of
    // deviation sigma, cut where its weights fall below minKernelValue.
    ActiveRegionTracker(int maxHalfWidth, double sigma, double minKernelValue);

    // How far activity can still spread past the last added locus.
    int margin() const;
    void reset(int origin);
    // probs[i] belongs to begin + i; spans may be null. A positive span
    // spreads the probability over the loci within that distance.
    void addProbs(int begin, unsigned end, const double* probs, const int* spans);
    void addProbsAndAdvance(unsigned begin, unsigned end, const double* probs);
    // 1 with the next finished region [*regionBegin, *regionEnd), 0 when none.
    int nextRegion(unsigned* regionBegin, unsigned* regionEnd, unsigned minSize, unsigned maxSize);
    // Ends the contig at locus; everything left becomes final.
    void finish(unsigned locus);

    void buildKernel(int halfWidth, double sigma);
    void addValue(int locus, double value);

    std::map<unsigned, double> activity;
    std::vector<double> kernel;  // entry j: weight at distance j
    int origin = 0;
    unsigned end = 0;
    unsigned final = 0;  // loci below it can no longer change
    int baseMargin = 50;
    double threshold = 0.002;
    bool spreadMode = true;
};

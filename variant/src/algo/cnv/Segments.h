#pragma once
// One sample's signal and segmentation parameters. Holds the working signal
// that segment ranges index into.

#include <memory>
#include <string>
#include <vector>

#include "readdata/genome/IntervalList.h"

class Segments {
public:
    // Copies targets.size() values of signal (may be null: the caller then
    // installs its own working signal with setSignal).
    Segments(std::vector<const IntervalList::Target*> targets, const double* signal);
    virtual ~Segments() = default;

    // undoSD is truncated toward zero.
    void setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoSplits, double alpha,
                       double eta, double trim, double undoPrune, double undoSD);

    // Takes ownership of a working signal of count values.
    void setSignal(std::vector<double> signal);
    const double* signal() const { return signal_.data(); }
    int count() const { return count_; }
    const std::vector<const IntervalList::Target*>& targets() const { return targets_; }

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
    std::string undoSplits;

private:
    int count_ = 0;
    std::vector<const IntervalList::Target*> targets_;
    const double* sourceSignal_ = nullptr;  // the caller's, not owned
    std::vector<double> signal_;
};

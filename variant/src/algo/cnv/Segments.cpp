/*
 * Keeps one sample's signal next to the settings for segmenting it: construction copies the
 * signal, and the setters replace either part whole.
 */
#include "algo/cnv/Segments.h"

#include <utility>

// count_ is declared ahead of targets_, so it takes the size before the vector is moved from;
// swapping the two declarations would leave it 0.
Segments::Segments(std::vector<const IntervalList::Target*> targets, const double* signal)
    : count_(static_cast<int>(targets.size())), targets_(std::move(targets)), sourceSignal_(signal) {
    if (signal != nullptr) signal_.assign(signal, signal + count_);
}

void Segments::setParameters(int minWidthIn, int npermIn, int kmaxIn, int nminIn, const std::string& undoSplitsIn,
                             double alphaIn, double etaIn, double trimIn, double undoPruneIn, double undoSDIn) {
    minWidth = minWidthIn;
    nperm = npermIn;
    kmax = kmaxIn;
    nmin = nminIn;
    undoSplits = undoSplitsIn;
    alpha = alphaIn;
    eta = etaIn;
    trim = trimIn;
    undoPrune = undoPruneIn;
    undoSD = static_cast<int>(undoSDIn);
}

void Segments::setSignal(std::vector<double> signal) {
    signal_ = std::move(signal);
    count_ = static_cast<int>(signal_.size());
}

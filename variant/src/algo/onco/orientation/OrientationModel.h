// Read-orientation artifacts: three-base contexts and their folding onto
// one canonical strand, the depth histograms the OrientationBias algo
// gathers, and the 12-state mixture whose per-context priors it fits and
// writes as the prior table that ROdoriro's orientation filter reads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orientation {

constexpr int kStates = 12;
constexpr int kHomRef = 8;
constexpr int kNoState = 13;
typedef std::array<double, kStates> StateVector;

// 'A' 0, 'C' 1, 'G' 2, 'T' 3, 'N' 4, 'D' 5 (either case), any other byte 78.
int baseCode(char c);
// A<->T, C<->G; N, D and anything else -> N.
char complementBase(char c);
std::string reverseComplement(const std::string& s);

// The 64 contexts in lexicographic order (AAA ... TTT).
const std::vector<std::string>& allContexts();
// The 32 contexts not greater than their reverse complement, same order.
const std::vector<std::string>& canonicalContexts();
// context + "_" + alt + "_F1R2" / "_F2R1": for each context, each alt in
// A, C, G, T order skipping the middle base, F1R2 then F2R1.
const std::vector<std::string>& altKeys();
const std::vector<std::string>& canonicalAltKeys();
std::string canonicalOf(const std::string& context);

// Index of a context in allContexts, -1 when it is not three plain bases.
int contextIndex(const char* c);
// Index in altKeys of a context index, an alt code 0-3 other than the
// middle base and an orientation.
inline int altKeyIndex(int context, int alt, bool f1r2) {
    const int middle = (context >> 2) & 3;
    return context * 6 + (alt - (alt > middle)) * 2 + (f1r2 ? 0 : 1);
}

// A, C, G, T -> 0-3 (F1R2 artifact) / 4-7 (F2R1 artifact); else kNoState.
int f1r2State(char alt);
int f2r1State(char alt);

// Depth counts of a set of keys, one bin per depth 1..maxDepth, the last bin
// also holding every deeper site. Stored bin-major and grown to the deepest
// bin used, so memory follows the data rather than maxDepth.
class HistogramSet {
public:
    HistogramSet() = default;
    HistogramSet(const std::vector<std::string>& keys, int32_t maxDepth) { reset(keys, maxDepth); }
    void reset(const std::vector<std::string>& keys, int32_t maxDepth);

    int32_t maxDepth() const { return maxDepth_; }
    const std::vector<std::string>& keys() const { return keys_; }
    // Bins in use: every bin at or beyond it is 0.
    size_t usedBins() const { return keys_.empty() ? 0 : counts_.size() / keys_.size(); }
    uint32_t count(size_t key, size_t bin) const {
        return bin < usedBins() ? counts_[bin * keys_.size() + key] : 0;
    }
    uint64_t total(size_t key) const;
    // Bin of a depth: 0 below 1, depth - 1 up to maxDepth, else the last.
    size_t binOf(int64_t depth) const {
        return depth < 1 ? 0 : depth <= maxDepth_ ? size_t(depth - 1) : size_t(maxDepth_ - 1);
    }
    void add(size_t key, size_t bin, uint32_t n);
    // Bin by bin; both sets have the same keys and maxDepth.
    void addAll(const HistogramSet& other);
    bool empty() const { return counts_.empty(); }

private:
    std::vector<std::string> keys_;
    int32_t maxDepth_ = 0;
    std::vector<uint32_t> counts_;
};

// The 64 context histograms folded onto the 32 canonical contexts, and the
// 384 alt-key histograms onto the 192 canonical alt keys.
HistogramSet collapseRefHistograms(const HistogramSet& all);
HistogramSet collapseAltHistograms(const HistogramSet& all);

// One reference position with its counted bases; also an alt-table row.
struct ContextSite {
    char context[4] = {0, 0, 0, 0};
    int32_t ref_count = 0, alt_count = 0, ref_f1r2 = 0, alt_f1r2 = 0, depth = 0;
    char alt = 'N';
};
// The row seen from the other strand: canonical context, complemented alt,
// F1R2 counts counted from the other orientation.
void canonicaliseAltRow(ContextSite& row);
typedef std::map<std::string, std::vector<ContextSite>> AltRows;

struct BetaDist {
    double alpha = 1, beta = 1, lnB = 0;
    void set(double a, double b);
    // ln of the beta-binomial probability of k of n.
    double logPmf(int32_t n, int32_t k) const;
    double logPmfZero(int32_t n) const { return logPmf(n, 0); }
};

class OrientationPriorModel {
public:
    int32_t maxIterations = 20;
    double tolerance = 0.0001;
    double artifactAfAlpha = 1.0, artifactAfBeta = 9.0;
    double homRefAfAlpha = 3.0, homRefAfBeta = 10000.0;
    double germlineAf = 5.0;
    double balancedF1r2 = 10.0;
    double somaticAfAlpha = 2.0, somaticAfBeta = 5.0;
    double artifactF1r2Alpha = 100.0, artifactF1r2Beta = 1.0;

    std::vector<std::string> active;
    std::map<std::string, StateVector> pseudoCounts, priors, logPriors;
    std::map<std::string, int32_t> refExamples, altExamples, examples;
    std::vector<BetaDist> afBetas, f1r2Betas;

    void setupBetas();
    void init();
    // The 12 state probabilities of a site; RuntimeError "Un-recognized
    // reference encountered." for a context without priors.
    StateVector posterior(const std::string& context, char alt, int32_t altCount, int32_t altF1r2, int32_t depth,
                          bool excludeHomRef) const;

    // E-steps over the active contexts: context -> summed responsibilities.
    std::map<std::string, StateVector> refResponsibilities(const HistogramSet& ref) const;
    std::map<std::string, StateVector> singleAltResponsibilities(const HistogramSet& alt) const;
    std::map<std::string, StateVector> altRowResponsibilities(const AltRows& rows) const;
    // EM over folded sets and canonical rows. Returns the contexts that did
    // not converge.
    std::vector<std::string> fit(const HistogramSet& ref, const HistogramSet& alt, const AltRows& rows);

    // InvalidArgument "<algo>: cannot open file ..." when it cannot be
    // opened, RuntimeError "Failed to close file %s: %s\n" when the close
    // fails. path is what is written; shownPath names it in messages.
    void writePriorTable(const std::string& path, const std::string& sample, const std::string& algo,
                         const std::string& shownPath) const;
    void loadPriorTable(const std::string& path, const std::string& tumorSample);
};

}  // namespace orientation

#pragma once
// Circular binary segmentation of one contig's signal: a segment is tested
// for a change (maximal statistic, permutation test with sequential
// stopping), cut at the best arc's ends when significant, and its pieces are
// tested again.

#include <memory>
#include <string>
#include <vector>

class Segments;

namespace cnv {
class MaxStatistic;
}

class CBSSegment {
public:
    // A segment over [start, end) of owner's working signal, values copied
    // from it and parameters from the owner. The owner must outlive it.
    CBSSegment(std::string contig, const Segments* owner, int start, int end);
    // A segment over [start, end) with the parameters of from and values
    // copied from the owner's working signal.
    CBSSegment(const CBSSegment& from, int start, int end);
    virtual ~CBSSegment() = default;

    // Keeps the current values, truncated, when the start is unchanged and
    // the end does not grow; otherwise reloads them from the owner.
    void resize(int newStart, int newEnd);

    // Tests seg and its pieces; returns the leaves covering its range in
    // increasing position, seg itself first.
    static std::vector<std::unique_ptr<CBSSegment>> segment(std::unique_ptr<CBSSegment> seg);

    std::string contig;
    const Segments* owner = nullptr;
    int start = 0;
    int end = 0;
    int n = 0;
    double statistic = -1.0;
    double tss = 0.0;
    std::vector<double> values;
    double mean = 0.0;
    double sum = 0.0;
    double median = 0.0;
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
    bool hybrid = false;
    double delta = 0.0;
    int ngrid = 100;
    double tol = 1e-6;
    int call = 0;

private:
    void loadValues();
};

namespace cnv {

// Approximate probability that the maximal statistic of m unchanged values
// exceeds b^2, integrated over ngrid steps.
double cbsTailProbability(double b, double delta, int m, int ngrid, double tol);
// The series factor of that approximation.
double cbsNu(double x, double tol);
// Permutation p-value of a left group of nL values followed by nR values
// (draws ms per permutation from the process-wide generator). scratch is
// reused storage.
double cbsTwoSampleP(const double* values, int nL, int nR, int nperm, std::vector<double>& scratch);

}  // namespace cnv

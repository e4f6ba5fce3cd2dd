#pragma once
// Maximal statistics of circular binary segmentation over centred values:
// the full form over all arcs (with its best arc) and the hybrid form over
// arcs no longer than kmax. Both search block by block, pruning block pairs
// whose bound cannot beat the best score so far.

#include <vector>

namespace cnv {

// The arc (h, a] of the partial sums, covering values h + 1 ... a.
struct MaxArc {
    double statistic = 0.0;
    int h = 0;
    int a = 0;
};

// Reusable scratch of the searches; one per segmentation thread.
class MaxStatistic {
public:
    // Over n >= 1 centred values with sum of squares tss and shortest arc
    // minWidth. The arc never starts at the first value; a constant input
    // gives statistic 0 and the empty arc (n - 1, n - 1].
    MaxArc full(const double* x, int n, double tss, int minWidth);
    // Over arcs of minWidth ... kmax values (wrapping arcs included); needs
    // n >= kmax.
    double hybrid(const double* x, int n, double tss, int minWidth, int kmax);

private:
    struct Block {
        int begin, end;  // first and last index
        double min, max;
        int imin, imax;
    };
    struct Pair {
        int l, o;
        double bound, score;
        int candLen, loLen, hiLen;
    };
    void blocks(const double* x, int n, int nb, double nd);

    std::vector<double> sums_;
    std::vector<Block> blocks_;
    std::vector<Pair> pairs_;
};

}  // namespace cnv

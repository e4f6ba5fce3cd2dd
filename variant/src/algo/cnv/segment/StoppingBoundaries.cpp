#include "algo/cnv/segment/StoppingBoundaries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/math/LogMath.h"

namespace cnv {

namespace {

constexpr double kLn10 = 2.302585092994045684;
constexpr double kLn2 = 0.693147180559945309;

// ln C(a, c); a coefficient that is 0 gets the most negative double so that
// any product holding it vanishes once exponentiated.
double lnChoose(int a, int c) {
    if (a < c) return -DBL_MAX;
    return log10Binomial(a, c) * kLn10;
}

double lnChoose2(int x) { return std::log(static_cast<double>(x)) + std::log(static_cast<double>(x - 1)) - kLn2; }

double lnOf(int x) { return std::log(static_cast<double>(x)); }

// P(X <= r) for X hypergeometric: population n, z successes, m draws.
// Summed in log space from the lowest possible count by the ratio of
// neighbouring probabilities: O(z) per value where a general library routine
// costs O(n), and the table needs about a million values for the defaults.
// The running sums of one (n, z) are kept per draw count: a row's bisection
// and the rows of other error rates for the same z ask for the same sums
// again and again. A kept sum is the one a fresh summation would give, as it
// is the same additions in the same order.
class HyperCdf {
public:
    HyperCdf(int n, int z) : n_(n), z_(z), byDraws_(static_cast<size_t>(n) + 1) {}

    int n() const { return n_; }
    int z() const { return z_; }

    double operator()(int m, int r) {
        const int n = n_, z = z_;
        const int i0 = std::max(0, z + m - n);
        if (r < i0) return 0.0;
        if (r >= z || r >= m) return 1.0;
        Sums& s = byDraws_[static_cast<size_t>(m)];
        if (s.cdf.empty()) {
            // ln P(X = i0): C(n - z, m) / C(n, m) when i0 = 0, else
            // C(z, n - m) / C(n, n - m).
            double lp = 0.0;
            if (i0 == 0) {
                for (int j = 0; j < z; ++j) lp += std::log(static_cast<double>(n - m - j) / (n - j));
            } else {
                for (int j = 0; j < n - m; ++j) lp += std::log(static_cast<double>(z - j) / (n - j));
            }
            s.lp = lp;
            s.cdf.reserve(static_cast<size_t>(std::min(z, m) - i0));
            s.cdf.push_back(std::exp(lp));
        }
        for (int i = i0 + static_cast<int>(s.cdf.size()) - 1; i < r; ++i) {
            s.lp += std::log(static_cast<double>(z - i) * (m - i) /
                             (static_cast<double>(i + 1) * (n - z - m + i + 1)));
            s.cdf.push_back(s.cdf.back() + std::exp(s.lp));
        }
        const double cdf = s.cdf[static_cast<size_t>(r - i0)];
        return cdf < 0.0 ? 0.0 : (cdf > 1.0 ? 1.0 : cdf);
    }

private:
    struct Sums {
        double lp = 0.0;          // ln P(X = i0 + cdf.size() - 1)
        std::vector<double> cdf;  // cdf[k]: P(X <= i0 + k)
    };
    const int n_, z_;
    std::vector<Sums> byDraws_;
};

// The smallest draw count in (a, c] whose cdf at r is at most h.
int search(HyperCdf& cdf, int r, double h, int a, int c) {
    while (c - a >= 2) {
        const int mid = static_cast<int>(std::floor((a + c) / 2.0));
        if (h >= cdf(mid, r)) {
            c = mid;
        } else {
            a = mid;
        }
    }
    return c;
}

// Row z of cdf's (n, z) computed for error rate h into row[0..z); returns
// its exceed probability.
double boundaryRow(HyperCdf& cdf, double h, int32_t* row) {
    const int n = cdf.n(), z = cdf.z();
    int lo = 1;
    for (int r = 0; r < z; ++r) {
        row[r] = search(cdf, r, h, lo, n);
        lo = row[r] + 1;
    }
    // b(t) of the exceed-probability terms, 1-based.
    auto b = [row](int t) { return static_cast<int>(row[t - 1]); };
    const double lnTotal = lnChoose(n, z);
    double sum = std::exp(lnChoose(n - b(1), z) - lnTotal);
    if (z >= 2) sum += std::exp(lnOf(b(1)) + lnChoose(n - b(2), z - 1) - lnTotal);
    if (z >= 3) {
        const double tail = lnChoose(n - b(3), z - 2) - lnTotal;
        sum += std::exp(lnChoose2(b(1)) + tail);
        sum += std::exp(lnOf(b(1)) + lnOf(b(2) - b(1)) + tail);
    }
    for (int t = 4; t <= z; ++t) {
        const int q = t - 3;
        const int bq = b(q), bq1 = b(q + 1), bq2 = b(q + 2);
        const double tail = lnChoose(n - b(t), z - t + 1) - lnTotal;
        sum += std::exp(lnChoose(bq, q + 2) + tail);
        sum += std::exp(lnChoose(bq, q + 1) + lnOf(bq2 - bq) + tail);
        sum += std::exp(lnChoose(bq, q) + lnOf(bq1 - bq) + lnOf(bq2 - bq1) + tail);
        sum += std::exp(lnChoose(bq, q) + lnChoose2(bq1 - bq) + tail);
    }
    return sum;
}

}  // namespace

std::vector<int32_t> buildStoppingBoundaries(int nperm, double alpha, double eta) {
    const int maxOnes = static_cast<int>(std::floor(nperm * alpha)) + 1;
    std::vector<int32_t> bdry(static_cast<size_t>(maxOnes) * (maxOnes + 1) / 2, 0);
    bdry[0] = nperm - static_cast<int>(nperm * eta);
    double eta0 = eta;
    for (int z = 2; z <= maxOnes; ++z) {
        int32_t* row = bdry.data() + static_cast<size_t>(z) * (z - 1) / 2;
        HyperCdf cdf(nperm, z);
        double etahi = 1.1 * eta0;
        double phi = boundaryRow(cdf, etahi, row);
        double etalo = 0.25 * eta0;
        double plo = boundaryRow(cdf, etalo, row);
        while ((etahi - etalo) / etalo > 0.01) {
            eta0 = etalo + (etahi - etalo) * (eta - plo) / (phi - plo);
            const double p = boundaryRow(cdf, eta0, row);
            if (p > eta) {
                etahi = eta0;
                phi = p;
            } else {
                etalo = eta0;
                plo = p;
            }
        }
    }
    return bdry;
}

const std::vector<int32_t>& stoppingBoundaries(int nperm, double alpha, double eta) {
    struct Entry {
        int nperm;
        double alpha, eta;
        std::vector<int32_t> table;
    };
    static std::mutex lock;
    static std::vector<std::unique_ptr<Entry>> tables;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& e : tables) {
        if (e->nperm == nperm && e->alpha == alpha && e->eta == eta) return e->table;
    }
    tables.push_back(std::make_unique<Entry>(Entry{nperm, alpha, eta, buildStoppingBoundaries(nperm, alpha, eta)}));
    return tables.back()->table;
}

}  // namespace cnv

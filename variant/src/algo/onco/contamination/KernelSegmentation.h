// Cuts an ordered series of points into segments whose points look alike
// under a kernel: the points are mapped into a small feature space (a
// subsample kernel matrix reduced by singular value decomposition), every
// position is scored as a change point by comparing window costs on both
// sides, the strongest local minima of the score (by persistence) become
// candidates, and backward elimination keeps as many as a linear plus
// log-linear penalty allows. Work per series is linear in its length apart
// from one decomposition of a matrix of at most max_subsample squared.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "algo/lapack/Lapack.h"
#include "base/Exception.h"
#include "base/math/JavaRandom.h"
#include "external/persistence1d/Persistence1D.h"

template <class T>
class KernelSegmentation {
public:
    struct Segment {
        int32_t start;  // [start, end) over data
        int32_t end;
        double cost;
    };
    // Running sums of a window of feature vectors.
    struct Window {
        std::vector<double> sum;
        double norms = 0;    // D: sum of the squared norms
        double sumNorm = 0;  // Q: squared norm of sum
        double cost = 0;
        int32_t length = 0;
    };

    virtual double kernel(const T& a, const T& b) const { return 0; }
    virtual ~KernelSegmentation() {}

    // Segments data (one contig's points): a single range for fewer than
    // 2 x window_size points, else the three stages.
    void segmentSeries(std::vector<T> points) {
        data = std::move(points);
        random.setSeed(seed);
        n = int32_t(data.size());
        subsample_size = std::min(n, max_subsample);
        features.clear();
        feature_norms.clear();
        changepoints.clear();
        segments.clear();
        if (n == 0) return;
        if (n < 2 * window_size) {
            segments.push_back(Segment{0, n, rangeCost(0, n)});
            return;
        }
        computeReducedFeatures();
        findCandidateChangepoints();
        selectChangepoints();
    }

    // Frees the points and their features once the segments are read: they
    // are as long as the series and needed only while segmenting.
    void releasePoints() {
        std::vector<T>().swap(data);
        std::vector<double>().swap(features);
        std::vector<double>().swap(feature_norms);
    }

    void computeReducedFeatures() {
        const int32_t p = subsample_size;
        std::vector<const T*> sub(static_cast<size_t>(p), nullptr);
        for (int32_t i = 0; i < p; ++i) sub[size_t(i)] = p < n ? &data[size_t(random.nextInt(n))] : &data[size_t(i)];
        // The kernel is symmetric: row- and column-major read alike.
        std::vector<double> a(size_t(p) * size_t(p));
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j < p; ++j) a[size_t(i) + size_t(j) * size_t(p)] = kernel(*sub[size_t(i)], *sub[size_t(j)]);
        singular_values.assign(size_t(p), 0);
        std::vector<double> u(size_t(p) * size_t(p)), vt(size_t(p) * size_t(p));
        if (lapack::svdThin('S', 'S', p, p, a.data(), singular_values.data(), u.data(), vt.data()) != 0)
            throw RuntimeError("Could not perform on reduced Kernel matrix.");
        std::vector<double> w(size_t(p) * size_t(p));  // row-major W[m][l]
        for (int32_t m = 0; m < p; ++m)
            for (int32_t l = 0; l < p; ++l)
                w[size_t(m) * size_t(p) + size_t(l)] =
                    u[size_t(m) + size_t(l) * size_t(p)] / std::sqrt(singular_values[size_t(l)] + 1e-10);
        features.assign(size_t(n) * size_t(p), 0.0);
        feature_norms.assign(size_t(n), 0.0);
        std::vector<double> b(static_cast<size_t>(p));
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t m = 0; m < p; ++m) b[size_t(m)] = kernel(data[size_t(i)], *sub[size_t(m)]);
            double* f = feature(i);
            for (int32_t m = 0; m < p; ++m) {
                const double* row = &w[size_t(m) * size_t(p)];
                for (int32_t l = 0; l < p; ++l) f[size_t(l)] += b[size_t(m)] * row[size_t(l)];
            }
            double norm = 0;
            for (int32_t l = 0; l < p; ++l) norm += f[size_t(l)] * f[size_t(l)];
            feature_norms[size_t(i)] = norm;
        }
    }

    // The cyclic window of points start, start + 1, ... before end (modulo
    // n; start == end: all n points).
    Window windowCost(int32_t start, int32_t end) const {
        Window win;
        win.length = start == end ? n : (end - start + n) % n;
        win.sum.assign(feature(start), feature(start) + subsample_size);
        win.norms = feature_norms[size_t(start)];
        double dots = 0;
        for (int32_t k = 1; k < win.length; ++k) {
            const int32_t i = (start + k) % n;
            dots += dot(feature(i), win.sum);
            add(win.sum, feature(i), 1);
            win.norms += feature_norms[size_t(i)];
        }
        win.sumNorm = win.norms + 2 * dots;
        win.cost = win.norms - win.sumNorm / win.length;
        return win;
    }

    void findCandidateChangepoints() {
        const int32_t N = window_size;
        Window w1 = windowCost(n - 1, (n - 1 + N) % n), w2 = windowCost(n - 1, (n - 1 + 2 * N) % n);
        std::vector<double> c1(static_cast<size_t>(n)), c2(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            slide(w1, i);
            slide(w2, i);
            c1[size_t(i)] = w1.cost;
            c2[size_t(i)] = w2.cost;
        }
        std::vector<float> score(static_cast<size_t>(n));
        for (int32_t j = 0; j < n; ++j) {
            const size_t a = size_t((j + 1) % n), b = size_t((j + 1 - N + n) % n);
            const float after = float(c1[a]), before = float(c1[b]), around = float(c2[b]);
            score[size_t(j)] = after + before - around;
        }
        p1d::Persistence1D finder;
        finder.ComputePersistence(score);
        const int32_t global = finder.GetGlobalMinimumIndex();
        const size_t limit = size_t(max_changepoints);
        if (global != 0 && global != n - 1) changepoints.push_back(global);
        for (auto it = finder.ExtremaPairs.rbegin(); it != finder.ExtremaPairs.rend() && changepoints.size() < limit;
             ++it) {
            const int32_t m = it->MinimumIndex;
            if (m == 0 || m == n - 1 || m == global) continue;
            changepoints.push_back(m);
        }
        std::sort(changepoints.begin(), changepoints.end());
        rebuildSegments();
    }

    void selectChangepoints() {
        const size_t K = changepoints.size();
        std::vector<double> total(K + 1, 0.0);
        std::vector<int32_t> removed(K, 0);
        std::vector<Segment> work = segments;
        for (size_t k = K; k-- > 0;) {
            double best = 1e10, bestMerged = 0;
            size_t at = 0;
            for (size_t i = 0; i + 1 < work.size(); ++i) {
                const double merged = rangeCost(work[i].start, work[i + 1].end);
                const double j = merged - work[i].cost - work[i + 1].cost;
                if (j < best) {
                    best = j;
                    at = i;
                    bestMerged = merged;
                }
            }
            removed[k] = work[at].end - 1;
            total[k] = total[k + 1] + best;
            work[at] = Segment{work[at].start, work[at + 1].end, bestMerged};
            work.erase(work.begin() + long(at) + 1);
        }
        for (size_t k = 0; k <= K; ++k)
            total[k] += linear_cost * double(k) + log_linear_cost * double(k) * std::log(n / (double(k) + 1e-10));
        const size_t kept = size_t(std::min_element(total.begin(), total.end()) - total.begin());
        changepoints.assign(removed.begin(), removed.begin() + long(kept));
        std::sort(changepoints.begin(), changepoints.end());
        rebuildSegments();
    }

    // Point i's reduced feature vector: subsample_size values.
    const double* feature(int32_t i) const { return features.data() + size_t(i) * size_t(subsample_size); }
    double* feature(int32_t i) { return features.data() + size_t(i) * size_t(subsample_size); }

    std::vector<T> data;
    // The feature vectors of all points, one after another: one block for
    // the series rather than a vector (with its header and heap block) per
    // point.
    std::vector<double> features;
    std::vector<double> feature_norms;
    std::vector<double> singular_values;  // of the subsample kernel matrix
    JavaUtil::Random random;
    int32_t seed = 1216;
    int32_t n = 0;
    int32_t max_subsample = 100;
    int32_t subsample_size = 0;
    int32_t window_size = 50;
    int32_t max_changepoints = 10;
    double linear_cost = 1.0;
    double log_linear_cost = 1.0;
    std::vector<int32_t> changepoints;
    std::vector<Segment> segments;

private:
    static double dot(const double* x, const std::vector<double>& y) {
        double s = 0;
        for (size_t i = 0; i < y.size(); ++i) s += x[i] * y[i];
        return s;
    }
    static void add(std::vector<double>& to, const double* x, double sign) {
        for (size_t i = 0; i < to.size(); ++i) to[i] += sign * x[i];
    }

    // Moves the window from [i - 1, ...) to [i, ...): one point leaves at
    // the start and one enters at the end.
    void slide(Window& w, int32_t i) const {
        const size_t out = size_t((i - 1 + n) % n), in = size_t((i - 1 + w.length) % n);
        const double* fo = feature(int32_t(out));
        const double* fi = feature(int32_t(in));
        w.norms += feature_norms[in] - feature_norms[out];
        double so = 0;  // dot(out, S - out)
        for (size_t l = 0; l < w.sum.size(); ++l) so += fo[l] * (w.sum[l] - fo[l]);
        w.sumNorm -= 2 * so;
        add(w.sum, fo, -1);
        w.sumNorm += 2 * dot(fi, w.sum);
        add(w.sum, fi, 1);
        w.sumNorm += feature_norms[in] - feature_norms[out];
        w.cost = w.norms - w.sumNorm / w.length;
    }

    // The cost of [start, end) without wrapping.
    double rangeCost(int32_t start, int32_t end) const {
        if (features.empty()) return 0;
        return windowCost(start, end % n).cost;  // [0, n) is the whole cycle
    }

    void rebuildSegments() {
        segments.clear();
        int32_t start = 0;
        for (int32_t c : changepoints) {
            segments.push_back(Segment{start, c + 1, rangeCost(start, c + 1)});
            start = c + 1;
        }
        segments.push_back(Segment{start, n, rangeCost(start, n)});
    }
};

/*
 * Wraps the LAPACK decomposition and derives two products from its factors. decompose must succeed
 * first with the factors the later step needs; calcInverse and calcLowRank then read s, u and vt
 * and fill their own arrays without changing them. release drops all of them.
 */
#include "algo/cnv/common/SvdMatrix.h"

#include <cassert>
#include <cmath>

#include "algo/cnv/common/Matrix.h"
#include "algo/lapack/Lapack.h"

namespace cnv {

bool svdMatrix::decompose(double* a, char jobu, char jobvt, bool copyInput) {
    s.assign(nSingular, 0.0);
    if (jobu == 'S') u.assign(static_cast<size_t>(m) * nSingular, 0.0);
    else if (jobu == 'N') u.clear();
    else return false;
    if (jobvt == 'S') vt.assign(static_cast<size_t>(nSingular) * n, 0.0);
    else if (jobvt == 'N') vt.clear();
    else return false;
    // Set before the size check, so an empty matrix is told apart from a failure reported by
    // LAPACK.
    status = -1000;
    if (m <= 0 || n <= 0) return false;
    std::vector<double> copy;
    if (copyInput) {
        copy.assign(a, a + static_cast<size_t>(m) * n);
        a = copy.data();
    }
    status = lapack::svdThin(jobu, jobvt, m, n, a, s.data(), u.empty() ? nullptr : u.data(),
                             vt.empty() ? nullptr : vt.data());
    return status == 0;
}

void svdMatrix::calcInverse(thread_coop* pool) {
    assert(!u.empty() && !vt.empty());
    const size_t ns = nSingular;
    // w(c, i) = vt(i, c) / s(i), zero for a zero singular value (which would
    // otherwise put infinities into the panel); ut(j, i) = u(j, i).
    std::vector<double> w(static_cast<size_t>(n) * ns), ut(static_cast<size_t>(m) * ns);
    for (size_t i = 0; i < ns; ++i) {
        for (int c = 0; c < n; ++c) w[c * ns + i] = s[i] == 0 ? 0.0 : vt[i + c * ns] / s[i];
        for (int j = 0; j < m; ++j) ut[j * ns + i] = u[j + i * m];
    }
    inverse.assign(static_cast<size_t>(n) * m, 0.0);
    // A task owns whole runs of n values, one per j, so no two tasks write the same element.
    forEachRowBlock(pool, m, [&](int first, int last) {
        for (int j = first; j < last; ++j) {
            const double* uj = ut.data() + j * ns;
            for (int c = 0; c < n; ++c) {
                const double* wc = w.data() + c * ns;
                double sum = 0;
                for (size_t i = 0; i < ns; ++i) sum = std::fma(wc[i], uj[i], sum);
                inverse[static_cast<size_t>(j) * n + c] = sum;
            }
        }
    });
}

void svdMatrix::calcLowRank(int keep) {
    if (keep > 0) {
        keep = keep < nSingular ? keep : nSingular;
    } else if (nSingular > 0) {
        double sum = 0;
        for (int i = 0; i < nSingular; ++i) sum += s[i];
        // With singular values 10, 4 and 1 the mean is 5 and the threshold 3.5, so two are kept.
        // Counting from the front relies on their decreasing order.
        const double threshold = 0.7 * (sum / nSingular);
        keep = 0;
        while (keep < nSingular && s[keep] > threshold) ++keep;
    } else {
        keep = 0;
    }
    // Keeping zero columns needs no u and leaves lowRank empty.
    assert(!u.empty() || keep == 0);
    assert(static_cast<int>(s.size()) >= keep);
    k = keep;
    lowRank.assign(static_cast<size_t>(k) * m, 0.0);
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < m; ++j) lowRank[static_cast<size_t>(i) * m + j] = u[j + static_cast<size_t>(i) * m] * s[i];
}

void svdMatrix::release() {
    // Swapping with an empty temporary gives the memory back, whereas clear would keep the
    // capacity.
    for (std::vector<double>* v : {&s, &u, &vt, &inverse, &lowRank}) std::vector<double>().swap(*v);
}

}  // namespace cnv

// From the normals' target counts to a panel of normals: the low-median
// target filter, the quality control and log normalisation of the counts,
// and the decomposition of the log-normal matrix into the panel.
#include <cmath>
#include <cstdio>
#include <cstdint>

#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/CnvStats.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/common/SvdMatrix.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "base/Exception.h"

namespace cnv {

namespace {

// Zero, for the quality control: any value this close to 0.
constexpr double kZero = 1e-10;

// Thrown straight after the filter step that took the last sample or target, so that no later
// median or percentile is asked of an empty matrix.
const char kNoSamples[] = "All samples are removed. Cannot perform CNV PoN creation. Exiting.";
const char kNoTargets[] = "All target probes are removed. Cannot perform CNV PoN creation. Exiting.";

bool isZero(double v) { return std::fabs(v) < kZero; }

// Three decimals from 1 on, four significant digits between 0 and 1.
double shorten(double x) {
    // Zero, negative values and NaN leave here. The loop below would not end for 0 or a negative
    // number, because multiplying by 10 never brings either up to 1.
    if (!(x > kZero)) return std::round(x * 1000) / 1000;
    double f = 1;
    // Scales x into [1, 10) and keeps the factor: 0.0123456 becomes 1.23456 with f = 100, rounds
    // to 1.235 and returns as 0.01235. From 1 on the loop is skipped, so 12.34567 gives 12.346.
    while (x < 1) {
        x *= 10;
        f *= 10;
    }
    return std::round(x * 1000) / 1000 / f;
}

// The decomposition is checked before anything is built from it.
void checkDecomposition(bool ok, const svdMatrix& svd, const char* what) {
    char buf[256];
    // s[0] is read only after decompose has succeeded. The negated comparison also turns away a
    // NaN singular value, which a plain "<= 1e-9" would let through.
    if (!ok)
        snprintf(buf, sizeof buf, "CNV: the %s (%d targets x %d samples) cannot be decomposed: LAPACK status %d",
                 what, svd.m, svd.n, svd.status);
    else if (!(std::fabs(svd.s[0]) > 1e-9))
        snprintf(buf, sizeof buf,
                 "CNV: the %s (%d targets x %d samples) cannot be decomposed: its first singular value is %g", what,
                 svd.m, svd.n, svd.s[0]);
    else
        return;
    throw RuntimeError(buf);
}

}  // namespace

// Drops the rows whose median lies below the p-th percentile of all row medians, then divides each
// kept row by its own median. The result holds those medians, one per kept target in row order.
std::vector<double> TargetWeightMatrix::removeLowMedianTargets(double p) {
    // Rounding comes first, so the medians, the threshold and the divided values all derive from
    // the same rounded counts; medians cached earlier no longer fit.
    for (auto& row : rows_)
        for (double& v : row) v = shorten(v);
    rowMediansValid_ = columnMediansValid_ = false;
    computeMedians("all");
    const double threshold = percentile(rowMedians_, nRows, p);
    if (cnvDebugLevel) {
        fputs("Column medians: ", stderr);
        for (double m : columnMedians_) fprintf(stderr, "%g, ", m);
        fputc('\n', stderr);
        fprintf(stderr, "Removing targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int> drop;
    for (int i = 0; i < nRows; ++i) {
        // The relative margin spares a median that misses the threshold by rounding only: with
        // threshold 2, 1.99999 gives -5e-6 and stays, 1.99 gives -0.005 and goes. With threshold
        // 0, medians of 0 or more give NaN or infinity, so none of them is dropped.
        if ((rowMedians_[i] - threshold) / threshold < -1e-5) {
            if (cnvDebugLevel >= 2) fprintf(stderr, "Remove target #%d with median = %g.\n", i, rowMedians_[i]);
            drop.push_back(i);
        }
    }
    removeRows(drop);
    // removeRows has already lowered nRows, so the dropped count is added back to report how many
    // targets were examined.
    fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
            static_cast<unsigned long>(drop.size()), static_cast<unsigned long>(drop.size() + nRows), threshold);
    if (nRows == 0) throw RuntimeError(kNoTargets);
    // The medians are not computed again here, so this relies on removeRows keeping rowMedians_ in
    // step with the remaining rows.
    std::vector<double> factors(rowMedians_.begin(), rowMedians_.begin() + nRows);
    for (int i = 0; i < nRows; ++i) {
        const double m = factors[i];
        // A row whose median is 0 becomes zeros throughout, including its non-zero values, instead
        // of being divided by 0.
        for (double& v : rows_[i]) v = m == 0 ? 0.0 : v / m;
    }
    rowMediansValid_ = columnMediansValid_ = false;
    return factors;
}

// Rewrites the matrix in place, and the steps depend on their order: each limit is taken from the
// rows and columns the earlier steps left, and zeros must be gone before step 6, since log2(0) is
// minus infinity. Steps that change values mark the cached medians stale, so that the next
// columnMedians() does not return old ones.
void TargetWeightMatrix::prepareLogNormals(double maxZeroSamplePercent, double maxZeroTargetPercent,
                                           double outlierSampleMedianPercent, double truncatePercent) {
    // 1. Samples with too many zeros.
    {
        // The limit is rounded up and is itself allowed: 1001 targets at 5 percent give 50.05,
        // hence 51, so a sample with 51 zeros stays and one with 52 goes.
        const int maxZeros = static_cast<int>(std::ceil(nRows * maxZeroSamplePercent / 100));
        if (cnvDebugLevel) fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
        const int examined = nCols;
        int removed = 0;
        // After a removal the next sample sits at j, so j advances only past a kept one. ordinal
        // counts on regardless and gives the sample's number before this step.
        for (int j = 0, ordinal = 0; j < nCols; ++ordinal) {
            int zeros = 0;
            for (int i = 0; i < nRows; ++i) zeros += isZero(rows_[i][j]);
            if (zeros > maxZeros) {
                if (cnvDebugLevel >= 2) fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", ordinal, zeros);
                removeColumn(j);
                ++removed;
            } else {
                ++j;
            }
        }
        fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", removed, examined, maxZeros);
        if (nCols == 0) throw RuntimeError(kNoSamples);
    }
    // 2. Targets with too many zeros.
    {
        // nCols is the number of samples that survived step 1, not the number the matrix came
        // with.
        const int maxZeros = static_cast<int>(std::ceil(nCols * maxZeroTargetPercent / 100));
        if (cnvDebugLevel) fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
        std::vector<int> drop;
        for (int i = 0; i < nRows; ++i) {
            int zeros = 0;
            for (double v : rows_[i]) zeros += isZero(v);
            if (zeros > maxZeros) {
                if (cnvDebugLevel >= 2) fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", i, zeros);
                // Rows are collected first and removed together, so i stays valid in the loop and
                // the messages number targets as they stood before this step.
                drop.push_back(i);
            }
        }
        const int examined = nRows;
        removeRows(drop);
        rowMediansValid_ = false;
        fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", static_cast<int>(drop.size()),
                examined, maxZeros);
        if (nRows == 0) throw RuntimeError(kNoTargets);
    }
    // 3. Samples with extreme medians.
    {
        // A copy of the medians, indexed by ordinal, keeps the bounds and the verdicts fixed while
        // columns disappear; j follows the shrinking matrix and its sample names.
        const std::vector<double> medians = columnMedians();
        const double upper = percentile(medians, nCols, 100 - outlierSampleMedianPercent);
        const double lower = percentile(medians, nCols, outlierSampleMedianPercent);
        if (cnvDebugLevel) fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lower, upper);
        const int examined = nCols;
        int removed = 0;
        for (int ordinal = 0, j = 0; ordinal < examined; ++ordinal) {
            const double m = medians[ordinal];
            // Both comparisons are strict, so a sample whose median equals a bound stays.
            if (m < lower || m > upper) {
                if (cnvDebugLevel >= 2)
                    fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", ordinal,
                            sampleNames.empty() ? "" : sampleNames[j].c_str(), m);
                removeColumn(j);
                ++removed;
            } else {
                ++j;
            }
        }
        fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, examined, upper,
                lower);
        if (nCols == 0) throw RuntimeError(kNoSamples);
    }
    // 4. Zeros take their row's median of non-zero values. A row of zeros
    // only (possible when every target may be all zeros) has none to take:
    // it cannot be log-scaled and goes.
    {
        if (cnvDebugLevel) fputs("Impute the elements of zero values with non-zero sample median.\n", stderr);
        int imputed = 0;
        std::vector<int> empty;
        std::vector<double> nonZero;
        for (int i = 0; i < nRows; ++i) {
            std::vector<double>& row = rows_[i];
            nonZero.clear();
            for (double v : row)
                if (!isZero(v)) nonZero.push_back(v);
            if (nonZero.size() == row.size()) continue;
            if (nonZero.empty()) {
                empty.push_back(i);
                continue;
            }
            // Taken before the row is touched, so filled-in values do not influence it: in the row
            // 0, 2, 3, 7 the zero becomes 3.
            const double v = median(nonZero, static_cast<int>(nonZero.size()));
            for (int j = 0; j < nCols; ++j) {
                if (!isZero(row[j])) continue;
                if (cnvDebugLevel >= 2) fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, row[j], v);
                row[j] = v;
                ++imputed;
            }
        }
        rowMediansValid_ = columnMediansValid_ = false;
        fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);
        if (!empty.empty()) {
            removeRows(empty);
            rowMediansValid_ = false;
            fprintf(stderr, "Removed %d targets with zero values only.\n", static_cast<int>(empty.size()));
            if (nRows == 0) throw RuntimeError(kNoTargets);
        }
    }
    // 5. Outlier truncation.
    {
        // The bounds come from a copy of the whole matrix, not from single rows or columns, so
        // clamping one element does not shift the limits for the next.
        const std::vector<double> all = toRowMajorArray();
        const int n = static_cast<int>(all.size());
        const double lower = percentile(all, n, truncatePercent);
        const double upper = percentile(all, n, 100 - truncatePercent);
        if (cnvDebugLevel) fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lower, upper);
        int truncated = 0;
        for (int i = 0; i < nRows; ++i) {
            for (int j = 0; j < nCols; ++j) {
                double& v = rows_[i][j];
                const double to = v > upper ? upper : v < lower ? lower : v;
                if (to == v) continue;
                if (cnvDebugLevel >= 2) fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, v, to);
                v = to;
                ++truncated;
            }
        }
        rowMediansValid_ = columnMediansValid_ = false;
        fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, lower, upper);
    }
    // 6. Log2 ratios to the column medians.
    {
        // The medians are copied before the first row changes, because every row divides by the
        // same ones. A value at its column's median becomes 0, one at twice the median becomes 1.
        const std::vector<double> medians = columnMedians();
        if (cnvDebugLevel) fputs("Normalize by column median and apply log_2.\n", stderr);
        for (auto& row : rows_)
            for (int j = 0; j < nCols; ++j) row[j] = std::log2(row[j] / medians[j]);
        rowMediansValid_ = columnMediansValid_ = false;
    }
    // 7. Centred on the median of the column medians.
    {
        const std::vector<double> medians = columnMedians();
        // One constant is subtracted from the whole matrix, so the differences between samples and
        // between targets stay as they were.
        const double c = median(medians, nCols);
        if (cnvDebugLevel) fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", c);
        for (auto& row : rows_)
            for (double& v : row) v -= c;
        rowMediansValid_ = columnMediansValid_ = false;
    }
}

// Builds the panel in two decompositions: the full matrix yields the pseudo-inverse (n x m) and
// the low-rank matrix (m x kept), whose own decomposition yields the second pseudo-inverse (kept x
// m). Large buffers are given up as soon as they have served, to hold down peak memory.
std::unique_ptr<PanelOfNormals> TargetWeightMatrix::svd(int k, thread_coop* pool) const {
    const int m = nRows, n = nCols;
    svdMatrix full(m, n);
    {
        std::vector<double> a = toColumnMajorArray();
        checkDecomposition(full.decompose(a.data(), 'S', 'S', false), full, "log-normal matrix");
    }
    full.calcInverse(pool);
    // Swapping with an empty vector returns the memory, which clear() would not do. vt may go only
    // after calcInverse, and u only after calcLowRank.
    std::vector<double>().swap(full.vt);
    full.calcLowRank(k);
    std::vector<double>().swap(full.u);
    // The column count is read back from full rather than taken from the argument k, so that the
    // reduced matrix has the dimensions of lowRank.
    const int kept = full.k;

    svdMatrix reduced(m, kept);
    // Unlike the scratch copy above, lowRank is still needed after this call: it becomes the
    // panel's reduced matrix.
    checkDecomposition(reduced.decompose(full.lowRank.data(), 'S', 'S', true), reduced, "reduced panel");
    reduced.calcInverse(pool);
    // The inverse has to be moved out before release() gives up the buffers of reduced.
    std::vector<double> reducedPinv = std::move(reduced.inverse);
    reduced.release();

    // Only the pointers in targets are copied, so the Target objects must outlive the panel.
    return std::make_unique<PanelOfNormals>(m, n, full.nSingular, kept, std::move(full.inverse), std::move(full.s),
                                            std::move(full.lowRank), std::move(reducedPinv), targets);
}

}  // namespace cnv

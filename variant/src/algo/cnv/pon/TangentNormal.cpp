// Tangent normalisation against a panel of normals, its output files, and
// the screening of panel samples for contig-level anomalies.
#include "algo/cnv/pon/TangentNormal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/CnvStats.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"

namespace cnv {

namespace {

// log2(1e-9): the floor of a log ratio; values up to one unit above it
// carry no signal for the projection.
constexpr double kLogFloor = -29.897352853986263;
// One unit of log2 is a factor of two, so in a column whose median is 0 this cut takes in ratios
// up to 2e-9. A ratio of 0.001 (about -9.97) still enters the projection.
constexpr double kProjectionFloor = kLogFloor + 1;
// Departure of a quarter's median from its window's that marks a sample.
constexpr double kSuspicious = 0.12;
// Below four rows, w / 4 is 0 and a quarter would have no value to take a median of.
constexpr int kMinWindow = 4;

// Only the two numbers pass through buf, so a long contig or target name is not cut. A stored
// start of 99 is printed as 100.
std::vector<std::string> rowLabels(const TargetWeightMatrix& m) {
    std::vector<std::string> labels;
    labels.reserve(m.targets.size());
    char buf[64];
    for (const IntervalList::Target* t : m.targets) {
        snprintf(buf, sizeof buf, "\t%u\t%u\t", t->start + 1, t->end);
        labels.push_back(t->contig + std::string(buf) + t->name);
    }
    return labels;
}

}  // namespace

// Works on a clone: each column is divided by its mean, taken to log2 and centred on its median.
// Then betaHats (k x n) = reducedPinv * proj, and reduced * betaHats is the projection that is
// subtracted from the centred values.
std::unique_ptr<TangentNormalResult> TargetWeightMatrix::tangentNormalize(const PanelOfNormals& panel,
                                                                           thread_coop* pool) const {
    const int m = nRows, n = nCols;
    // Only the row count is compared; rows of the right number in another order pass, so the
    // caller must have them in the panel's order.
    if (!panel.reduced || !panel.reducedPinv || panel.reducedPinv->nCols != m)
        throw InvalidArgument("CNV: the matrix to tangent-normalise has " + std::to_string(m) +
                              " targets, the panel of normals " +
                              std::to_string(panel.reducedPinv ? panel.reducedPinv->nCols : 0));
    auto result = std::make_unique<TangentNormalResult>();
    auto pre = clone();
    const std::vector<double> means = columnMeans();
    for (auto& row : pre->rows_) {
        for (int j = 0; j < n; ++j) {
            // The lower bound on the mean keeps a column of zeros from dividing by 0; its ratios
            // are 0 and take the floor. Counts 10, 20 and 30 have mean 20 and become -1, 0 and
            // about 0.585.
            const double r = row[j] / (means[j] > 1e-9 ? means[j] : 1e-9);
            row[j] = r >= 1e-9 ? std::log2(r) : kLogFloor;
        }
    }
    // clone() copies median caches that are current, and rows_ was written here without set().
    // Without this reset columnMedians() could return the medians of the untransformed values.
    pre->rowMediansValid_ = pre->columnMediansValid_ = false;
    const std::vector<double> medians = pre->columnMedians();
    RowMajorMatrix proj(m, n);
    for (int i = 0; i < m; ++i) {
        std::vector<double>& row = pre->rows_[i];
        for (int j = 0; j < n; ++j) {
            row[j] -= medians[j];
            // Zeroed for the fit only: pre keeps the low value, so it still shows in the result.
            proj.set(i, j, row[j] <= kProjectionFloor ? 0.0 : row[j]);
        }
    }
    pre->rowMediansValid_ = pre->columnMediansValid_ = false;

    const int k = panel.reducedPinv->nRows;
    result->betaHats = std::make_unique<RowMajorMatrix>(k, n);
    panel.reducedPinv->multiply(proj, *result->betaHats, pool);
    RowMajorMatrix projection(m, n);
    panel.reduced->multiply(*result->betaHats, projection, pool);
    result->tangentNormalized = std::make_unique<RowMajorMatrix>(m, n);
    pre->subtract(projection, *result->tangentNormalized);
    result->input = clone();
    result->preTangent = std::move(pre);
    return result;
}

void TangentNormalResult::write(const std::string& prefix) const {
    // Whole names: cutting them at a fixed length could put two outputs on
    // one file.
    std::string header = "contig\tstart\tstop\tname\t";
    if (!input->sampleNames.empty()) header += input->sampleNames[0];
    const std::vector<std::string> labels = rowLabels(*input);
    // Staged like the run's other outputs: a failed run leaves an earlier
    // file as it was.
    const std::string tn = prefix + ".tn.tsv";
    tangentNormalized->writeText(stageOutput(tn), header, labels, tn);
    if (cnvDebugLevel == 0) return;
    // betaHats has k rows, not one per target, so the target labels do not fit it.
    writeMatrix(*betaHats, prefix + ".betaHats.txt");
    preTangent->writeText(prefix + ".preTangent.txt", header, labels);
}

// Takes one window per run of equal contigs and compares the median of each quarter of a sample
// with M, the median over all samples. A sample already found is not tested again, but its values
// still count in M for later windows.
std::vector<std::string> findSuspiciousSamples(const TangentNormalResult& result) {
    const TargetWeightMatrix& input = *result.input;
    const RowMajorMatrix& tn = *result.tangentNormalized;
    if (static_cast<int>(input.sampleNames.size()) != tn.nCols)
        throw InvalidArgument(
            "The number of targets in the input tangent normalization result does not match the number of samples");
    const int n = tn.nCols;
    const int rows = static_cast<int>(input.targets.size());
    std::vector<char> candidate(n, 1);
    std::vector<std::string> found;
    std::vector<double> window, values, quarter;
    for (int first = 0; first < rows;) {
        const char* contig = input.targets[first]->contig;
        int end = first + 1;
        while (end < rows && !strcmp(input.targets[end]->contig, contig)) ++end;
        // A short window grows into the next contig; a short last one is
        // never examined.
        if (end - first < kMinWindow) end = std::min(rows, first + kMinWindow);
        if (end - first < kMinWindow) break;
        const int w = end - first;
        window.clear();
        for (int i = first; i < end; ++i)
            for (int j = 0; j < n; ++j) window.push_back(std::exp2(tn.get(i, j)));
        // Medians are taken after exp2, so the departure is a difference of ratios, not of logs:
        // 1.13 against 1.00 is flagged, 0.95 is not.
        const double M = median(window, static_cast<int>(window.size()));
        const int size = w / 4;
        for (int s = 0; s < n; ++s) {
            if (!candidate[s]) continue;
            values.clear();
            for (int i = first; i < end; ++i) values.push_back(std::exp2(tn.get(i, s)));
            for (int q = 0; q < 4; ++q) {
                // Multiplying before dividing spreads the quarters over the window: w = 10 gives
                // two values each from 0, 2, 5 and 7, leaving out 4 and 9.
                const double P = median(values.data() + q * w / 4, size);
                if (std::fabs(P - M) >= kSuspicious) {
                    fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n",
                            s, input.sampleNames[s].c_str(), contig, P - M, kSuspicious);
                    found.push_back(input.sampleNames[s]);
                    candidate[s] = 0;
                    break;
                }
            }
        }
        // After a window that grew, the next contig starts part-way: with 2 targets on one contig
        // and 10 on the next, the windows hold 4 and 8 rows.
        first = end;
    }
    return found;
}

}  // namespace cnv

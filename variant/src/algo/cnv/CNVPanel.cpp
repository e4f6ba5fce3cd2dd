// Panel-of-normals creation of the CNV algo: the normals' counts, each
// sample divided by its total, are filtered, screened for irregular samples
// by a first panel, and decomposed into the panel saved at the output path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "algo/cnv/CNV.h"
#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/pon/TangentNormal.h"
#include "base/Exception.h"

namespace {

// The screening panel's eigen-sample count is at most this.
constexpr int kQcEigenSamples = 20;

}  // namespace

// Scales each column of countMatrix in place so that a sample's values sum to about 1. It has to
// run before createPanelOfNormals drops targets, because the total is taken over the full target
// set.
void CNV::normalizeBySampleTotals() {
    cnv::TargetWeightMatrix& m = *countMatrix;
    for (int j = 0; j < m.nCols; ++j) {
        // 64 bits: a 32-bit total overflows on deep samples.
        int64_t total = 0;
        for (int i = 0; i < m.nRows; ++i) total = static_cast<int64_t>(static_cast<double>(total) + m.get(i, j));
        // A sample without counts keeps its zeros, so the zero filters see
        // and remove it.
        if (total == 0) continue;
        // The total passes through float, so above 2^24 it can round: 16777217 divides as
        // 16777216.
        const double divisor = static_cast<double>(static_cast<float>(total));
        for (int i = 0; i < m.nRows; ++i) m.set(i, j, m.get(i, j) / divisor);
    }
}

// Ends the run when fewer than 3 samples or 5 targets are left. createPanelOfNormals applies it to
// the counts after the median filter and again to each log-normal matrix, since both steps can
// shrink the input.
void CNV::checkPanelInput(const cnv::TargetWeightMatrix& m) const {
    if (m.nCols < 3) {
        fprintf(stderr, "Only %d samples left after filtering.\n", m.nCols);
        throw RuntimeError("Not enough samples left to create Panel of Normals. Exiting...\n");
    }
    if (m.nRows < 5) {
        fprintf(stderr, "Only %d target probes left after filtering.\n", m.nRows);
        throw RuntimeError("Not enough target probes left to create Panel of Normals. Exiting...\n");
    }
}

void CNV::createPanelOfNormals(const std::string& staged) {
    thread_coop* pool = context->pool;
    cnv::TargetWeightMatrix& counts = *countMatrix;
    // The smallest of the three bounds wins: 12 samples over 5000 targets give 12 eigen-samples,
    // 60 samples give 20.
    const int qcEigenSamples = std::min({kQcEigenSamples, counts.nCols, counts.nRows});
    // Filters counts in place. callCopyNumber pairs these factors by index with the rows of the
    // control matrix, so later steps reorder rows only in clones of counts.
    const std::vector<double> factors = counts.removeLowMedianTargets(minMedianTargetPercentile);
    checkPanelInput(counts);
    // Works on a clone and leaves counts as it is, since counts is both the panel's control matrix
    // and the source of the second preparation.
    auto prepared = [&]() {
        auto m = counts.clone();
        m->prepareLogNormals(maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile,
                             truncatePercentile);
        checkPanelInput(*m);
        return m;
    };
    // The counts are laid on the log-normal matrix's own rows, as callCopyNumber does for a
    // sample, because the preparation may have dropped targets.
    auto tangentNormals = [&](const cnv::TargetWeightMatrix& logNormals, const cnv::PanelOfNormals& panel) {
        auto laid = counts.clone();
        laid->reorderRows(logNormals.targets);
        return laid->tangentNormalize(panel, pool);
    };
    // The two matrices are attached by address, so they must outlive the panel's last use: both
    // log-normal matrices are declared before their panel, and done releases countMatrix only
    // after this method returns.
    auto attach = [&](cnv::PanelOfNormals& panel, cnv::TargetWeightMatrix& logNormals) {
        panel.targetFactors = factors;
        panel.targets = targetList;
        panel.controlMatrix = &counts;
        panel.logNormalMatrix = &logNormals;
    };

    // The screening affects the final panel only through the columns removed from counts; its own
    // panel and variances are dropped at the end of the block.
    if (!noQc) {
        auto qcMatrix = prepared();
        fprintf(stderr, "Starting QC with %d eigen-samples.\n", qcEigenSamples);
        auto panel = qcMatrix->svd(qcEigenSamples, pool);
        fputs("SVD is done. Starting to apply PoN to calculate tangent normals.\n", stderr);
        auto tangent = tangentNormals(*qcMatrix, *panel);
        panel->targetVariances = tangent->tangentNormalized->rowVariances(true);
        fputs("Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n",
              stderr);
        attach(*panel, *qcMatrix);
        const std::vector<std::string> suspicious = cnv::findSuspiciousSamples(*tangent);
        if (!suspicious.empty()) {
            fprintf(stderr, "%zu sample columns are removed.\n", suspicious.size());
            for (const std::string& s : suspicious) {
                counts.removeColumnByName(s);
                qcMatrix->removeColumnByName(s);
            }
        }
        if (cnv::cnvDebugLevel != 0 && sideFiles) {
            fprintf(stderr, "Saving QC results into %s.QC.*.\n", output.c_str());
            cnv::writeMatrix(*qcMatrix, output + ".QC.logNorm.txt");
            cnv::writeMatrix(counts, output + ".QC.norm.txt");
            tangent->write(output + ".QC");
            panel->dumpText(output + ".QC");
        }
        if (counts.nCols == 0)
            fputs("All samples are removed. No samples left to create Panel of Normals. Exiting...\n", stderr);
    }

    // Prepared afresh after the screening, so the percentile filters work without the removed
    // samples.
    auto logNormals = prepared();
    auto panel = logNormals->svd(numEigenSamples, pool);
    fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
            panel->numEigenSamples);
    auto tangent = tangentNormals(*logNormals, *panel);
    fputs("Calculating target variances.\n", stderr);
    panel->targetVariances = tangent->tangentNormalized->rowVariances(false);
    attach(*panel, *logNormals);
    fprintf(stderr, "Saving panel of normals to %s.\n", output.c_str());
    if (cnv::cnvDebugLevel != 0 && sideFiles) {
        panel->dumpText(output);
        tangent->write(output);
    }
    panel->save(staged);
}

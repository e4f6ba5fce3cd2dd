#pragma once
// The result of tangent normalisation (TargetWeightMatrix::tangentNormalize):
// a sample's centred log2 coverage minus its
// projection onto the panel of normals' eigen-samples, with the output files
// of the result and the screening of panel samples for contig-level
// anomalies.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/common/Matrix.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"

namespace cnv {

struct TangentNormalResult {
    std::unique_ptr<RowMajorMatrix> tangentNormalized;  // m x n
    std::unique_ptr<RowMajorMatrix> betaHats;           // k x n
    // The matrix given to the normalisation: its targets and sample names
    // label the outputs.
    std::unique_ptr<TargetWeightMatrix> input;
    // The centred log2 ratios before the projection was subtracted.
    std::unique_ptr<TargetWeightMatrix> preTangent;

    // "<prefix>.tn.tsv"; with the copy-number debug level also
    // "<prefix>.betaHats.txt" and "<prefix>.preTangent.txt".
    void write(const std::string& prefix) const;
};

// The samples whose tangent-normalised coverage departs from the others'
// over a quarter of a contig window, each named once, in the order found
// (each also printed to standard error). InvalidArgument when the result's
// sample names do not match its columns.
std::vector<std::string> findSuspiciousSamples(const TangentNormalResult& result);

}  // namespace cnv

#pragma once
// The panel of normals of copy-number calling: the pseudo-inverse and
// singular values of the normals' log-normal matrix, the reduced panel of its
// leading eigen-samples with their pseudo-inverse, per-target factors and
// variances, the target lists and the matrices it was built from; with its
// HDF5 file form and its text dumps.

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/cnv/common/Matrix.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "readdata/genome/IntervalList.h"

namespace cnv {

class PanelOfNormals {
public:
    using Target = IntervalList::Target;

    // From a decomposition of the m targets x n samples log-normal matrix,
    // keeping k eigen-samples: pinv n x m, reduced m x k and reducedPinv
    // k x m, all column-major. The target records are borrowed.
    PanelOfNormals(int m, int n, int nSingular, int k, std::vector<double> pinv, std::vector<double> singular,
                   std::vector<double> reduced, std::vector<double> reducedPinv,
                   std::vector<const Target*> targetList);
    // Loads the file; throws RuntimeError naming the file and the dataset
    // that is missing or does not fit the others.
    explicit PanelOfNormals(const std::string& path);
    virtual ~PanelOfNormals() = default;
    PanelOfNormals(const PanelOfNormals&) = delete;
    PanelOfNormals& operator=(const PanelOfNormals&) = delete;

    // Writes the HDF5 file at path, replacing any file there. The caller
    // attaches the control and log-normal matrices, the target factors and
    // variances first.
    void save(const std::string& path) const;
    // The nine text files "<prefix>_inverse.txt" and so on; target lists as
    // "contig, start + 1, end, name" lines, values one "%g" per line.
    void dumpText(const std::string& prefix) const;

    int numTargets;       // m
    int numSamples;       // n
    int numSingular;      // min(m, n); -1 when a loaded file holds none
    int numEigenSamples;  // k
    std::unique_ptr<ColumnMajorMatrix> pinv;         // n x m
    std::vector<double> singularValues;              // decreasing
    std::unique_ptr<ColumnMajorMatrix> reduced;      // m x k: U_k S_k
    std::unique_ptr<ColumnMajorMatrix> reducedPinv;  // k x m
    std::vector<double> targetVariances;             // m
    // The complete target list of the run.
    std::vector<const Target*> targets;
    // Per control-matrix target, its median count.
    std::vector<double> targetFactors;
    // Counts divided by the target factors, targets x samples, and the
    // log-normal matrix that was decomposed. Borrowed from the creator, or
    // owned by a loaded panel.
    TargetWeightMatrix* controlMatrix = nullptr;
    TargetWeightMatrix* logNormalMatrix = nullptr;
    double version = 6.0;

private:
    void load(const std::string& path);
    // Target records parsed from a triple list and its names.
    std::vector<const Target*> makeTargets(const std::vector<std::string>& triples,
                                           const std::vector<std::string>& names, const char* what);

    // What a loaded panel owns: the matrices, the target records and their
    // contig names (pointers into the set stay valid).
    std::unique_ptr<TargetWeightMatrix> ownedControl_;
    std::unique_ptr<TargetWeightMatrix> ownedLogNormal_;
    std::deque<Target> ownedTargets_;
    std::set<std::string> contigNames_;
    std::string path_;
};

}  // namespace cnv

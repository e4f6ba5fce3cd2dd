/*
 * Holds a finished panel of normals and moves it between memory, its HDF5 file and a set of text
 * dumps. A panel is either put together from the results of a decomposition or loaded from a file,
 * in which case it also owns the targets, contig names and matrices that its raw pointers refer
 * to. save() and load() mirror each other dataset by dataset, so a change of name, shape or
 * orientation in one needs the same change in the other. load() checks the sizes of the parts
 * against one another and throws at the first mismatch, while dumpText() only writes.
 */
#include "algo/cnv/pon/PanelOfNormals.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/cnv/pon/PonFile.h"
#include "base/OutputStaging.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

namespace cnv {

namespace {

// load() puts the file's path in front of these texts. Some cover more than a failed read: the
// factor and variance texts also report a count that does not match the targets, and the
// normalized count text serves both the control and the log-normal matrix.
const char kTargetNames[] = "Failed to load target names from Panel of Normals input file.\n";
const char kRawTargetNames[] = "Failed to load raw target names from Panel of Normals input file.\n";
const char kPanelTargetNames[] = "Failed to load panel target names from Panel of Normals input file.\n";
const char kTargetList[] = "Failed to load target list from Panel of Normals input file.\n";
const char kRawTargetList[] = "Failed to load raw target list from Panel of Normals input file.\n";
const char kPanelTargetList[] = "Failed to load panel target list from Panel of Normals input file.\n";
const char kSampleNames[] = "Failed to load sample names from Panel of Normals input file.\n";
const char kPanelSampleNames[] = "Failed to load panel sample names from Panel of Normals input file.\n";
const char kTargetFactors[] =
    "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n";
const char kTargetVariances[] = "Failed to load target variances from Panel of Normals input file.\n";
const char kNormalizedCount[] = "Failed to load target normalized count from Panel of Normals input file.\n";
const char kInverse[] = "Failed to load target count inverse matrix from Panel of Normals input file.\n";
const char kReduced[] = "Failed to load reduced target count matrix from Panel of Normals input file.\n";
const char kReducedInverse[] =
    "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n";
const char kVersion[] = "Failed to load version from Panel of Normals input file.\n";
const char kSingular[] = "Failed to load singular values from Panel of Normals input file.\n";

// A whole unsigned decimal that fits 32 bits: the writer's form of a
// position (a start past 2^31 must load back too).
bool parsePosition(const std::string& s, uint32_t& out) {
    // Ten digits are enough for 4294967295, and this limit also keeps the 64-bit sum below from
    // overflowing. 4294967296 has ten digits too and is turned away by the comparison after the
    // loop. out is left alone on failure.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Every value finite (and not negative where nonNegative): a damaged value
// would flow into the sorts and medians of the calling as NaN.
bool allFinite(const std::vector<double>& values, bool nonNegative = false) {
    // An empty vector passes, so callers that need a certain length check it themselves.
    for (double v : values)
        if (!std::isfinite(v) || (nonNegative && v < 0)) return false;
    return true;
}

// The whole name: cutting it at a fixed length would let long prefixes write
// all nine dumps onto one file.
std::string dumpName(const std::string& prefix, const char* suffix) { return prefix + suffix; }

// A dump replaces an earlier file only when the whole run succeeds.
FILE* openText(const std::string& path) {
    // The file opened is the one stageOutput names, while the error message gives the path that
    // was asked for.
    FILE* fp = fopenRunFile(stageOutput(path).c_str());
    if (!fp)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s: %s\n"), "CNV", path.c_str(),
                                       strerror(errno)));
    return fp;
}

// Buffered text may reach the disk only at fclose, so a full disk can show up here first; both the
// earlier writes and the close are checked.
void closeText(FILE* fp, const std::string& path) {
    // The error flag must be read before fclose, after which fp is no longer usable, and errno is
    // kept because fclose may overwrite it. The file is closed even when an earlier write failed.
    const bool bad = ferror(fp) != 0;
    const int savedErrno = errno;
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), "CNV", path.c_str(),
                                       strerror(bad ? savedErrno : errno)));
}

void writeValues(const std::vector<double>& values, const std::string& path) {
    FILE* fp = openText(path);
    // %g keeps six significant digits, so 0.123456789 is written as 0.123457 and a dump does not
    // restore the exact values.
    for (double v : values) fprintf(fp, "%g\n", v);
    closeText(fp, path);
}

void writeTargetList(const std::vector<const IntervalList::Target*>& targets, const std::string& path) {
    FILE* fp = openText(path);
    // Targets are zero-based and half-open in memory, one-based and inclusive in the text: start
    // 99 and end 200 print as 100 and 200. The end needs no change, since the two conventions
    // cancel out.
    for (const IntervalList::Target* t : targets)
        fprintf(fp, "%s\t%u\t%u\t%s\n", t->contig, t->start + 1, t->end, t->name.c_str());
    closeText(fp, path);
}

// The empty list is static because a reference is returned; it lets save() and dumpText() treat a
// matrix that is not set like one without targets.
const std::vector<const IntervalList::Target*>& targetsOf(const TargetWeightMatrix* m) {
    static const std::vector<const IntervalList::Target*> none;
    return m ? m->targets : none;
}

}  // namespace

// Takes over the buffers as column-major data: pinv is n x m, reduced m x k and reducedPinv k x m,
// and each vector must have that layout already. The control and log-normal matrices, the factors
// and the variances are not arguments, so they have to be set separately before save() if the file
// is to hold them.
PanelOfNormals::PanelOfNormals(int m, int n, int nSingular, int k, std::vector<double> pinvData,
                               std::vector<double> singular, std::vector<double> reducedData,
                               std::vector<double> reducedPinvData, std::vector<const Target*> targetList)
    : numTargets(m),
      numSamples(n),
      numSingular(nSingular),
      numEigenSamples(k),
      pinv(std::make_unique<ColumnMajorMatrix>(n, m, std::move(pinvData))),
      singularValues(std::move(singular)),
      reduced(std::make_unique<ColumnMajorMatrix>(m, k, std::move(reducedData))),
      reducedPinv(std::make_unique<ColumnMajorMatrix>(k, m, std::move(reducedPinvData))),
      targets(std::move(targetList)) {}

// The counts are placeholders until load() fills them; -1 is also what load() leaves in
// numSingular when it gets no singular values. If load() throws, no panel comes into being.
PanelOfNormals::PanelOfNormals(const std::string& path)
    : numTargets(0), numSamples(0), numSingular(-1), numEigenSamples(0) {
    load(path);
}

// Matrices are stored row by row. The control, log-normal and reduced matrices go out transposed,
// with samples or eigen-samples as rows, while the two pseudo-inverses keep their own shape.
void PanelOfNormals::save(const std::string& path) const {
    PonFile file;
    file.open(path, true);
    // load() requires a finite number here and keeps it in version, but does not compare it with
    // 6.
    const double v = 6.0;
    writeVectorDataset(file, "/version/values", &v, 1);
    file.writeTargetTriples("/targets/block0_values", targetsOf(controlMatrix));
    file.writeTargetTriples("/raw_targets/block0_values", targets);
    file.writeTargetTriples("/log_normals_targets/block0_values", targetsOf(logNormalMatrix));
    writeVectorDataset(file, "/target_factors/values", targetFactors.data(), static_cast<int>(targetFactors.size()));
    writeVectorDataset(file, "/target_variances/block0_values", targetVariances.data(),
                       static_cast<int>(targetVariances.size()));
    // A matrix without elements gets no dataset.
    auto writeMatrix = [&file](const char* dataset, const std::vector<double>& data, int rows, int cols) {
        if (!data.empty()) writeMatrixDataset(file, dataset, data.data(), rows, cols);
    };
    // The column-major array of a targets x samples matrix is the row-major array of its
    // transpose, so swapping the two counts is all the transposing needed: 2 targets and 3 samples
    // are written as 3 rows of 2.
    if (controlMatrix)
        writeMatrix("/fnt_control_matrix/block0_values", controlMatrix->toColumnMajorArray(), controlMatrix->nCols,
                    controlMatrix->nRows);
    if (logNormalMatrix)
        writeMatrix("/log_normals/block0_values", logNormalMatrix->toColumnMajorArray(), logNormalMatrix->nCols,
                    logNormalMatrix->nRows);
    if (pinv) writeMatrix("/log_normals_pinv/block0_values", pinv->toRowMajorArray(), pinv->nRows, pinv->nCols);
    if (reduced)
        writeMatrix("/reduced_pon/block0_values", reduced->toColumnMajorArray(), reduced->nCols, reduced->nRows);
    if (reducedPinv)
        writeMatrix("/reduced_pon_pinv/block0_values", reducedPinv->toRowMajorArray(), reducedPinv->nRows,
                    reducedPinv->nCols);
    file.writeTargetNames("/target_factors/index", targetsOf(controlMatrix));
    file.writeTargetNames("/raw_targets/index", targets);
    file.writeTargetNames("/reduced_pon/axis1", targetsOf(logNormalMatrix));
    if (controlMatrix) writeStringDataset(file, "/fnt_control_matrix/axis0", controlMatrix->sampleNames);
    if (logNormalMatrix) writeStringDataset(file, "/log_normals/block0_items", logNormalMatrix->sampleNames);
    // The smaller of the two counts keeps the write within singularValues. With numSingular at 0
    // or -1 the dataset is left out, which load() accepts.
    if (numSingular > 0)
        writeVectorDataset(file, "/log_normals_singular_values/block0_values", singularValues.data(),
                           std::min(numSingular, static_cast<int>(singularValues.size())));
    file.close();
}

// Turns flat contig, start, end strings and the matching names into Targets owned by this panel.
// The returned pointers, and the contig pointers inside the Targets, are valid only as long as the
// panel's own containers.
std::vector<const IntervalList::Target*> PanelOfNormals::makeTargets(const std::vector<std::string>& triples,
                                                                     const std::vector<std::string>& names,
                                                                     const char* what) {
    auto bad = [&]() { return RuntimeError(path_ + ": " + what); };
    if (triples.size() % 3 != 0 || names.size() != triples.size() / 3) throw bad();
    std::vector<const Target*> out;
    out.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        // Both are set once the checks have passed, because a failed parse throws before either is
        // used. start < 1 is tested before start - 1 is formed, which would wrap around for 0. An
        // end equal to start - 1 is accepted as an empty interval: 101 and 100 become 100 to 100.
        uint32_t start, end;
        if (!parsePosition(triples[3 * i + 1], start) || !parsePosition(triples[3 * i + 2], end) || start < 1 ||
            end < start - 1 || triples[3 * i].empty())
            throw bad();
        Target t;
        // Inserting a name that is already there yields the existing entry, so targets on one
        // contig share one string.
        t.contig = contigNames_.insert(triples[3 * i]).first->c_str();
        // Back to zero-based and half-open: 101 and 200 become 100 and 200, the reverse of what
        // the writers do.
        t.start = static_cast<Locus>(start - 1);
        t.end = static_cast<Locus>(end);
        t.name = names[i];
        ownedTargets_.push_back(std::move(t));
        // Pointers to elements are handed out while the container still grows, so ownedTargets_
        // must be of a kind whose push_back leaves earlier elements where they are.
        out.push_back(&ownedTargets_.back());
    }
    return out;
}

void PanelOfNormals::load(const std::string& path) {
    // Has to be set before makeTargets is called, which takes the path for its messages from here.
    path_ = path;
    PonFile file;
    file.open(path, false);
    auto bad = [&path](const char* what) { return RuntimeError(path + ": " + what); };

    std::vector<double> versionValues;
    if (!file.readVector("/version/values", versionValues) || versionValues.empty() ||
        !std::isfinite(versionValues[0]))
        throw bad(kVersion);
    version = versionValues[0];

    std::vector<std::string> targetNames, rawNames, panelNames, targetTriples, rawTriples, panelTriples, sampleNames,
        panelSampleNames;
    if (!file.readNameList("/target_factors/index", targetNames)) throw bad(kTargetNames);
    if (!file.readNameList("/raw_targets/index", rawNames)) throw bad(kRawTargetNames);
    if (!file.readNameList("/reduced_pon/axis1", panelNames)) throw bad(kPanelTargetNames);
    if (!file.readNameList("/targets/block0_values", targetTriples)) throw bad(kTargetList);
    if (!file.readNameList("/raw_targets/block0_values", rawTriples)) throw bad(kRawTargetList);
    if (!file.readNameList("/log_normals_targets/block0_values", panelTriples)) throw bad(kPanelTargetList);
    if (!file.readNameList("/fnt_control_matrix/axis0", sampleNames)) throw bad(kSampleNames);
    if (!file.readNameList("/log_normals/block0_items", panelSampleNames)) throw bad(kPanelSampleNames);

    if (!file.readVector("/target_factors/values", targetFactors) || !allFinite(targetFactors, true))
        throw bad(kTargetFactors);
    if (!file.readVector("/target_variances/block0_values", targetVariances) || !allFinite(targetVariances, true))
        throw bad(kTargetVariances);
    // Provisional until the panel's targets are known; it is compared with their number below.
    numTargets = static_cast<int>(targetVariances.size());

    // Control matrix: [samples][targets] on file, targets x samples here.
    const std::vector<const Target*> controlTargets = makeTargets(targetTriples, targetNames, kTargetList);
    // There must be one factor per control target, in the same order.
    if (targetFactors.size() != controlTargets.size()) throw bad(kTargetFactors);
    int rows = 0, cols = 0;
    std::vector<double> data;
    if (!file.readMatrix("/fnt_control_matrix/block0_values", rows, cols, data) ||
        rows != static_cast<int>(sampleNames.size()) || cols != static_cast<int>(controlTargets.size()) ||
        !allFinite(data))
        throw bad(kNormalizedCount);
    // The temporary row-major matrix takes over data, and its transpose has targets as rows. data
    // is empty or unspecified afterwards, and the next readMatrix fills it again.
    ownedControl_ = std::make_unique<TargetWeightMatrix>(*RowMajorMatrix(rows, cols, std::move(data)).transpose());
    ownedControl_->sampleNames = std::move(sampleNames);
    ownedControl_->targets = controlTargets;
    controlMatrix = ownedControl_.get();

    const std::vector<const Target*> panelTargets = makeTargets(panelTriples, panelNames, kPanelTargetList);
    const int m = static_cast<int>(panelTargets.size());
    // n must be taken before panelSampleNames is moved into the matrix below.
    const int n = static_cast<int>(panelSampleNames.size());
    // The variances belong to the targets of the log-normal matrix, not to the control or raw
    // targets.
    if (numTargets != m) throw bad(kTargetVariances);
    if (!file.readMatrix("/log_normals/block0_values", rows, cols, data) || rows != n || cols != m ||
        !allFinite(data))
        throw bad(kNormalizedCount);
    ownedLogNormal_ = std::make_unique<TargetWeightMatrix>(*RowMajorMatrix(rows, cols, std::move(data)).transpose());
    ownedLogNormal_->sampleNames = std::move(panelSampleNames);
    ownedLogNormal_->targets = panelTargets;
    logNormalMatrix = ownedLogNormal_.get();

    // The raw list may differ in length from the other two, so it is checked only for being well
    // formed.
    targets = makeTargets(rawTriples, rawNames, kRawTargetList);

    if (!file.readMatrix("/log_normals_pinv/block0_values", rows, cols, data) || rows != n || cols != m ||
        !allFinite(data))
        throw bad(kInverse);
    // The file holds this matrix by rows, so here the elements are rearranged into column-major
    // order.
    pinv = std::make_unique<ColumnMajorMatrix>(RowMajorMatrix(rows, cols, std::move(data)));
    int k = 0;
    // At most as many eigen-samples as the decomposition has samples.
    if (!file.readMatrix("/reduced_pon/block0_values", k, cols, data) || cols != m || k > std::min(m, n) ||
        !allFinite(data))
        throw bad(kReduced);
    // [k][m] row-major is the m x k column-major layout: nothing moves.
    reduced = std::make_unique<ColumnMajorMatrix>(m, k, std::move(data));
    if (!file.readMatrix("/reduced_pon_pinv/block0_values", rows, cols, data) || rows != k || cols != m ||
        !allFinite(data))
        throw bad(kReducedInverse);
    reducedPinv = std::make_unique<ColumnMajorMatrix>(RowMajorMatrix(rows, cols, std::move(data)));

    numTargets = pinv->nCols;
    numSamples = pinv->nRows;
    numEigenSamples = reducedPinv->nRows;

    // The singular values are the one part a panel can do without: when readVector yields none,
    // loading goes on with -1. Those that are present must be finite, not negative and no more
    // than min(m, n).
    if (file.readVector("/log_normals_singular_values/block0_values", singularValues)) {
        if (!allFinite(singularValues, true) || singularValues.size() > size_t(std::min(m, n)))
            throw bad(kSingular);
        numSingular = static_cast<int>(singularValues.size());
    } else {
        numSingular = -1;
        singularValues.clear();
    }
    file.close();
}

// Each of the nine names goes to a writer even when its part is not set; an empty matrix, vector
// or list then stands in for it.
void PanelOfNormals::dumpText(const std::string& prefix) const {
    static const ColumnMajorMatrix kEmpty(0, 0);
    writeMatrix(pinv ? *pinv : kEmpty, dumpName(prefix, "_inverse.txt"));
    writeMatrix(reduced ? *reduced : kEmpty, dumpName(prefix, "_reduced_counts.txt"));
    writeMatrix(reducedPinv ? *reducedPinv : kEmpty, dumpName(prefix, "_reduced_counts_inverse.txt"));
    // numSingular decides, not the vector, so both -1 and 0 give an empty file.
    writeValues(numSingular > 0 ? singularValues : std::vector<double>(), dumpName(prefix, "_singular.txt"));
    writeValues(targetVariances, dumpName(prefix, "_targetVar.txt"));
    writeValues(targetFactors, dumpName(prefix, "_targetFactor.txt"));
    writeTargetList(targetsOf(logNormalMatrix), dumpName(prefix, "_logNormTargetList.txt"));
    writeTargetList(targets, dumpName(prefix, "_rawTargetList.txt"));
    writeTargetList(targetsOf(controlMatrix), dumpName(prefix, "_targetList.txt"));
}

}  // namespace cnv

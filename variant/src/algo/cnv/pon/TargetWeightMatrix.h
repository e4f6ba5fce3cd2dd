#pragma once
// The targets x samples matrix of copy-number calling: one row array per
// target, the target record of every row, the sample name of every column,
// and cached row and column medians.

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/cnv/common/Matrix.h"
#include "readdata/genome/IntervalList.h"

class thread_coop;

namespace cnv {

class PanelOfNormals;
struct TangentNormalResult;

// The first target of list that targets lacks (none of its name with the
// same contig, start and end), or null when each is there.
const IntervalList::Target* firstTargetNotIn(const std::vector<const IntervalList::Target*>& list,
                                             const std::vector<const IntervalList::Target*>& targets);

class TargetWeightMatrix : public Matrix {
public:
    using Target = IntervalList::Target;

    // rows x cols zeros; both median lists zero and current.
    TargetWeightMatrix(int rows, int cols);
    // Adopts the row arrays (each of cols values); medians stale.
    TargetWeightMatrix(int rows, int cols, std::vector<std::vector<double>> rowArrays);
    // A copy of m with its medians computed.
    explicit TargetWeightMatrix(const RowMajorMatrix& m);

    // Values and current median caches copied; names and target pointers
    // copied as they are.
    std::unique_ptr<TargetWeightMatrix> clone() const;

    // No index checks; set makes both median caches stale.
    double get(int i, int j) const override { return rows_[i][j]; }
    void set(int i, int j, double v) override;
    std::vector<std::vector<double>> toRowArrays() const override { return rows_; }
    std::vector<double> toRowMajorArray() const override;
    std::vector<double> toColumnMajorArray() const override;

    std::vector<double> getColumn(int j) const;
    std::vector<double> getRow(int i) const { return rows_[i]; }
    // Each column's sum over nRows.
    std::vector<double> columnMeans() const;
    // Copies of the medians, computed first when stale.
    std::vector<double> rowMedians();
    std::vector<double> columnMedians();
    // which: "row", "column" or "all"; current lists are kept.
    void computeMedians(const std::string& which);
    bool rowMediansValid() const { return rowMediansValid_; }
    bool columnMediansValid() const { return columnMediansValid_; }

    // Each returns the new count; the other dimension's medians go stale.
    int removeRow(int i);
    int removeColumn(int j);
    // The first column with exactly that sample name, if any.
    void removeColumnByName(const std::string& name);
    // Removes the listed rows at once.
    void removeRows(const std::vector<int>& indices);
    // Re-lays the rows to follow targets by name: a listed target takes the
    // first unused row of its name, else a row of zeros; unlisted rows go.
    void reorderRows(const std::vector<const Target*>& list);
    // Appends other's columns and sample names; both have the same rows in
    // the same target order.
    void appendColumns(const TargetWeightMatrix& other);
    // inOrder: row i's target equals list[i] (contig, start, end, name).
    // Otherwise every listed target has a row of its name with the same
    // contig, start and end. Both need as many targets as rows.
    bool matchTargets(const std::vector<const Target*>& list, bool inOrder) const;

    // The coverage file: two "##" lines, the header "contig\tstart\tstop\tname"
    // with a tab and each sample name, then per row contig, start, end and
    // name, each followed by a tab, and the values in "%g" joined by tabs.
    // Written through the run's output staging; RuntimeError "<algo>: Failed
    // to open file ..." or "... close file ..." with the system's reason.
    // Returns the path written (the staged file).
    std::string writeReadCounts(const std::string& path, const std::string& algo) const;

    // Panel-of-normals creation. Values are rounded (four significant
    // digits below 1, three decimals from 1 on), the targets whose median
    // lies below the percentile p of all target medians are removed and
    // every row is divided by its median; returns those medians, one per
    // remaining row. RuntimeError when no target is left.
    std::vector<double> removeLowMedianTargets(double p);
    // Removes samples and targets with too many zeros and samples with
    // extreme medians, imputes zeros with row medians, truncates outliers,
    // and turns the values into log2 ratios to the column medians, centred
    // on the median of the column medians. Percentages in percent; progress
    // on standard error. RuntimeError when no sample or target is left.
    void prepareLogNormals(double maxZeroSamplePercent, double maxZeroTargetPercent,
                           double outlierSampleMedianPercent, double truncatePercent);
    // The panel of this log-normal matrix, keeping k eigen-samples (k <= 0:
    // the decomposition decides). Its products run as row tasks on pool.
    // RuntimeError naming the matrix's size when it cannot be decomposed.
    std::unique_ptr<PanelOfNormals> svd(int k, thread_coop* pool = nullptr) const;
    // This matrix (rows: the panel's log-normal targets in its order;
    // values: counts divided by the target factors) tangent-normalised
    // against panel; products as row tasks on pool with the same bits for
    // any split. InvalidArgument when the row count is not the panel's.
    std::unique_ptr<TangentNormalResult> tangentNormalize(const PanelOfNormals& panel,
                                                          thread_coop* pool = nullptr) const;

    // One per column, or none.
    std::vector<std::string> sampleNames;
    // One per row, or none; borrowed: the records must outlive the matrix.
    std::vector<const Target*> targets;

private:
    std::vector<std::vector<double>> rows_;
    std::vector<double> rowMedians_;
    std::vector<double> columnMedians_;
    bool rowMediansValid_ = false;
    bool columnMediansValid_ = false;
};

// Owns target records and their contig names for matrices that borrow them.
class TargetStore {
public:
    // A record that stays put for the store's lifetime.
    const IntervalList::Target* add(const std::string& contig, Locus start, Locus end, const std::string& name);

private:
    std::deque<IntervalList::Target> targets_;
    std::set<std::string> contigs_;
};

// Reads a coverage file (the layout writeReadCounts writes): "#" lines are
// skipped, a first field "contig" starts the header (samples from field 5
// on). Starts and ends take base prefixes; oneBasedStart lowers each start
// by 1. The targets go into store. RuntimeError "Incomplete header in the
// input file.", "Ill-constructed input data file." or "Incorrect input
// target weights file." (no data line, or the file cannot be read); a field
// that is no finite number (or, with counts, a negative one), a data line
// with fewer than 4 + samples fields and a last line without its newline are
// refused naming the file and line.
std::unique_ptr<TargetWeightMatrix> readTargetWeights(const std::string& path, bool oneBasedStart,
                                                      TargetStore& store, bool counts = false);

}  // namespace cnv

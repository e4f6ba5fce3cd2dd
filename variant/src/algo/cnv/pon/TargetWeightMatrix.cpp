/*
 * Holds the targets x samples values as one array per row and computes row and column medians on
 * demand, keeping them until a change makes them stale. The row arrays, targets, sampleNames and
 * the two counts describe one table, so the methods that remove, reorder or append change them
 * together. Removing a row leaves the medians of the other rows true and only makes the column
 * medians stale; removing a column does the reverse. Code that writes the row arrays directly must
 * clear the two validity flags itself, or later median calls return old numbers. The matching
 * functions at the end compare target lists by position or by name.
 */
#include "algo/cnv/pon/TargetWeightMatrix.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/CnvStats.h"

namespace cnv {

// The median of zeros is zero, so both caches can start as valid without being computed.
TargetWeightMatrix::TargetWeightMatrix(int rows, int cols)
    : Matrix(rows, cols),
      rows_(rows, std::vector<double>(cols, 0.0)),
      rowMedians_(rows, 0.0),
      columnMedians_(cols, 0.0),
      rowMediansValid_(true),
      columnMediansValid_(true) {}

// The validity flags keep their default of false, so the zero medians set here are placeholders
// until computeMedians runs.
TargetWeightMatrix::TargetWeightMatrix(int rows, int cols, std::vector<std::vector<double>> rowArrays)
    : Matrix(rows, cols), rows_(std::move(rowArrays)), rowMedians_(rows, 0.0), columnMedians_(cols, 0.0) {
    assert(static_cast<int>(rows_.size()) == rows);
    for (const auto& r : rows_) {
        (void)r;
        // With NDEBUG the assert disappears, and the cast above keeps r from being an unused
        // variable.
        assert(static_cast<int>(r.size()) == cols);
    }
}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& m)
    : Matrix(m.nRows, m.nCols), rowMedians_(m.nRows, 0.0), columnMedians_(m.nCols, 0.0) {
    const std::vector<double>& d = m.data();
    rows_.reserve(nRows);
    // Row i is the slice from i * nCols up to (i + 1) * nCols. The product is formed in size_t
    // because an int would overflow on a large matrix, for example 50000 x 50000.
    for (int i = 0; i < nRows; ++i)
        rows_.emplace_back(d.begin() + static_cast<size_t>(i) * nCols, d.begin() + static_cast<size_t>(i + 1) * nCols);
    computeMedians("all");
}

// The new matrix starts with stale caches and only lists that are current are copied, so old
// medians are not passed off as valid. The target records are shared, not duplicated.
std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
    auto c = std::make_unique<TargetWeightMatrix>(nRows, nCols, rows_);
    if (rowMediansValid_) {
        c->rowMedians_ = rowMedians_;
        c->rowMediansValid_ = true;
    }
    if (columnMediansValid_) {
        c->columnMedians_ = columnMedians_;
        c->columnMediansValid_ = true;
    }
    c->sampleNames = sampleNames;
    c->targets = targets;
    return c;
}

// One value belongs to a row and a column, and each cache has a single flag, so the next median
// request recomputes the whole list. Setting many values before asking for medians avoids repeated
// work.
void TargetWeightMatrix::set(int i, int j, double v) {
    rows_[i][j] = v;
    rowMediansValid_ = false;
    columnMediansValid_ = false;
}

std::vector<double> TargetWeightMatrix::toRowMajorArray() const {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(nRows) * nCols);
    for (const auto& r : rows_) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Value (i, j) lands at i + j * nRows: in a 2 x 3 matrix, (1, 2) goes to 1 + 2 * 2 = 5.
std::vector<double> TargetWeightMatrix::toColumnMajorArray() const {
    std::vector<double> out(static_cast<size_t>(nRows) * nCols);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) out[i + static_cast<size_t>(j) * nRows] = rows_[i][j];
    return out;
}

std::vector<double> TargetWeightMatrix::getColumn(int j) const {
    std::vector<double> out(nRows);
    for (int i = 0; i < nRows; ++i) out[i] = rows_[i][j];
    return out;
}

// Zeros count like other values. Without rows each mean is 0 / 0, which is NaN.
std::vector<double> TargetWeightMatrix::columnMeans() const {
    std::vector<double> out(nCols);
    for (int j = 0; j < nCols; ++j) {
        double sum = 0;
        for (int i = 0; i < nRows; ++i) sum += get(i, j);
        out[j] = sum / nRows;
    }
    return out;
}

std::vector<double> TargetWeightMatrix::rowMedians() {
    computeMedians("row");
    return rowMedians_;
}

std::vector<double> TargetWeightMatrix::columnMedians() {
    computeMedians("column");
    return columnMedians_;
}

// Fills just the requested lists that are stale; a second call without a change in between does no
// work. Another word than the three known ones computes nothing.
void TargetWeightMatrix::computeMedians(const std::string& which) {
    const bool all = which == "all";
    if (!rowMediansValid_ && (all || which == "row")) {
        rowMedians_.resize(nRows);
        for (int i = 0; i < nRows; ++i) rowMedians_[i] = median(rows_[i], nCols);
        rowMediansValid_ = true;
    }
    if (!columnMediansValid_ && (all || which == "column")) {
        columnMedians_.resize(nCols);
        // Column values are spread over the row arrays, so they are gathered here first. The
        // buffer is refilled for each column, so nothing carries over from the one before.
        std::vector<double> scratch(nRows);
        for (int j = 0; j < nCols; ++j) {
            for (int i = 0; i < nRows; ++i) scratch[i] = rows_[i][j];
            columnMedians_[j] = median(scratch.data(), nRows, true);
        }
        columnMediansValid_ = true;
    }
}

// Later rows move up by one, so indices a caller holds go out of date: after removing row 2, the
// old row 5 is row 4. For several rows use removeRows, which takes indices from before the
// removal.
int TargetWeightMatrix::removeRow(int i) {
    assert(i >= 0 && i < nRows);
    rows_.erase(rows_.begin() + i);
    // The row flag is left alone: the other rows keep their values, and cutting out this entry
    // keeps the list aligned with them.
    if (static_cast<int>(rowMedians_.size()) > i) rowMedians_.erase(rowMedians_.begin() + i);
    if (!targets.empty()) targets.erase(targets.begin() + i);
    columnMediansValid_ = false;
    return --nRows;
}

// Mirror of removeRow: the column medians stay usable, while each row has lost a value and its
// median must be computed again.
int TargetWeightMatrix::removeColumn(int j) {
    assert(j >= 0 && j < nCols);
    for (auto& r : rows_) r.erase(r.begin() + j);
    if (static_cast<int>(columnMedians_.size()) > j) columnMedians_.erase(columnMedians_.begin() + j);
    if (!sampleNames.empty()) sampleNames.erase(sampleNames.begin() + j);
    rowMediansValid_ = false;
    return --nCols;
}

// When no sample has the name, the matrix and its caches stay as they are.
void TargetWeightMatrix::removeColumnByName(const std::string& name) {
    for (size_t j = 0; j < sampleNames.size(); ++j) {
        if (sampleNames[j] == name) {
            removeColumn(static_cast<int>(j));
            return;
        }
    }
}

// Marking first makes the order of the indices and repeats among them harmless. The kept rows then
// close up in one pass: of five rows without 3 and 1, rows 0, 2 and 4 become 0, 1 and 2.
void TargetWeightMatrix::removeRows(const std::vector<int>& indices) {
    std::vector<char> drop(nRows, 0);
    for (int i : indices) {
        assert(i >= 0 && i < nRows);
        drop[i] = 1;
    }
    size_t out = 0;
    const bool haveTargets = !targets.empty();
    rowMedians_.resize(nRows);
    for (int i = 0; i < nRows; ++i) {
        if (drop[i]) continue;
        // Skips rows already in place, since moving a vector onto itself may lose its contents.
        if (static_cast<int>(out) != i) {
            rows_[out] = std::move(rows_[i]);
            rowMedians_[out] = rowMedians_[i];
            if (haveTargets) targets[out] = targets[i];
        }
        ++out;
    }
    rows_.resize(out);
    rowMedians_.resize(out);
    if (haveTargets) targets.resize(out);
    nRows = static_cast<int>(out);
    columnMediansValid_ = false;
}

// Rows are found by name alone; contig and position are not compared. With rows A and B and the
// list B, C, B, the result is the values of B, then two rows of zeros.
void TargetWeightMatrix::reorderRows(const std::vector<const Target*>& list) {
    std::unordered_map<std::string, int> byName;
    for (int i = 0; i < nRows && i < static_cast<int>(targets.size()); ++i)
        byName.emplace(targets[i]->name, i);
    // A row's array is moved out when used, so a second listing of the name must not reach it
    // again.
    std::vector<char> taken(nRows, 0);
    std::vector<std::vector<double>> laid;
    laid.reserve(list.size());
    for (const Target* t : list) {
        auto it = byName.find(t->name);
        if (it != byName.end() && !taken[it->second]) {
            taken[it->second] = 1;
            laid.push_back(std::move(rows_[it->second]));
        } else {
            laid.emplace_back(nCols, 0.0);
        }
    }
    rows_ = std::move(laid);
    targets = list;
    nRows = static_cast<int>(list.size());
    rowMedians_.assign(nRows, 0.0);
    columnMedians_.assign(nCols, 0.0);
    rowMediansValid_ = false;
    columnMediansValid_ = false;
}

// Only the row count is asserted. Values are joined by row index, so rows in a different target
// order would be mixed without an error.
void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other) {
    assert(other.nRows == nRows);
    for (int i = 0; i < nRows; ++i) rows_[i].insert(rows_[i].end(), other.rows_[i].begin(), other.rows_[i].end());
    sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
    nCols += other.nCols;
    columnMedians_.resize(nCols, 0.0);
    rowMediansValid_ = false;
    columnMediansValid_ = false;
}

namespace {

// Contigs are compared as text, because equal names held by two stores have different addresses.
bool sameLocus(const IntervalList::Target& a, const IntervalList::Target& b) {
    return strcmp(a.contig, b.contig) == 0 && a.start == b.start && a.end == b.end;
}

}  // namespace

bool TargetWeightMatrix::matchTargets(const std::vector<const Target*>& list, bool inOrder) const {
    if (list.size() != static_cast<size_t>(nRows)) {
        if (cnvDebugLevel)
            fprintf(stderr, "Number of rows do not match: %zu vs. %zu.\n", list.size(), static_cast<size_t>(nRows));
        return false;
    }
    // Without one target record per row there is nothing to compare, so only an empty matrix
    // passes, against a list that is empty too.
    if (targets.size() != static_cast<size_t>(nRows)) return nRows == 0;
    if (inOrder) {
        for (int i = 0; i < nRows; ++i) {
            const Target& a = *list[i];
            const Target& b = *targets[i];
            if (!sameLocus(a, b) || a.name != b.name) {
                if (cnvDebugLevel)
                    fprintf(stderr, "mismatch row: %s:%u-%u vs. %s:%u-%u\n", a.contig, a.start, a.end, b.contig,
                            b.start, b.end);
                return false;
            }
        }
        return true;
    }
    // The counts are equal at this point, so it remains to find each listed target by name, in
    // whatever order the rows are.
    return firstTargetNotIn(list, targets) == nullptr;
}

// Indexes targets by name, so each listed target takes one lookup instead of a scan. The pointer
// returned comes from list, and an empty list gives null.
const IntervalList::Target* firstTargetNotIn(const std::vector<const IntervalList::Target*>& list,
                                             const std::vector<const IntervalList::Target*>& targets) {
    std::unordered_map<std::string, const IntervalList::Target*> byName;
    for (const IntervalList::Target* t : targets) byName.emplace(t->name, t);
    for (const IntervalList::Target* t : list) {
        auto it = byName.find(t->name);
        if (it == byName.end() || !sameLocus(*t, *it->second)) return t;
    }
    return nullptr;
}

}  // namespace cnv

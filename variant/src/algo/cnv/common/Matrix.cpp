/*
 * Implements dense matrices in two storage orders on top of virtual get and set. The base class
 * builds its exports, sums and text output from those two calls, so they work for either layout,
 * while the derived classes hold the flat vector and map (i, j) into it. Multiplication first
 * copies both operands into contiguous runs, computes into a private buffer through
 * forEachRowBlock and stores the result last. Sizes are checked by assert, so a build with NDEBUG
 * relies on the caller for them.
 */
#include "algo/cnv/common/Matrix.h"

#include <cassert>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/OutputStaging.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

namespace cnv {

// Cuts the rows into at most 64 nearly equal, gapless blocks. fn must tolerate being run for
// different blocks at the same time.
void forEachRowBlock(thread_coop* pool, int rows, const std::function<void(int, int)>& fn) {
    if (rows <= 0) return;
    if (!pool) {
        fn(0, rows);
        return;
    }
    // Blocks small enough to balance, large enough to amortise a task.
    const int blocks = std::min(rows, 64);
    std::vector<std::future<void>> tasks;
    tasks.reserve(size_t(blocks));
    for (int b = 0; b < blocks; ++b) {
        // The 64-bit product keeps rows * b from overflowing int. With 100 rows and 64 blocks,
        // block 0 is [0, 1) and block 1 is [1, 3); the last block ends exactly at rows.
        const int first = int(int64_t(rows) * b / blocks), last = int(int64_t(rows) * (b + 1) / blocks);
        tasks.push_back(coop_async(pool, [&fn, first, last] { fn(first, last); }));
    }
    // The tasks hold fn by reference, so the function must not return before they have finished.
    coop_wait_all(pool, tasks);
}

std::vector<std::vector<double>> Matrix::toRowArrays() const {
    std::vector<std::vector<double>> rows(nRows, std::vector<double>(nCols));
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) rows[i][j] = get(i, j);
    return rows;
}

std::vector<double> Matrix::toRowMajorArray() const {
    std::vector<double> out(static_cast<size_t>(nRows) * nCols);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) out[static_cast<size_t>(i) * nCols + j] = get(i, j);
    return out;
}

std::vector<double> Matrix::toColumnMajorArray() const {
    std::vector<double> out(static_cast<size_t>(nRows) * nCols);
    for (int j = 0; j < nCols; ++j)
        for (int i = 0; i < nRows; ++i) out[i + static_cast<size_t>(j) * nRows] = get(i, j);
    return out;
}

void Matrix::multiply(const Matrix& y, Matrix& r, thread_coop* pool) const {
    assert(nRows == r.nRows && nCols == y.nRows && y.nCols == r.nCols);
    assert(&r != this && &r != &y);
    // Rows of this and columns of y as contiguous runs of the k index.
    const std::vector<double> a = toRowMajorArray();
    // Both copies make the inner loop walk memory in steps of one and avoid a virtual get for each
    // factor.
    const std::vector<double> b = y.toColumnMajorArray();
    const size_t K = size_t(nCols), n = size_t(r.nCols);
    std::vector<double> out(size_t(nRows) * n);
    forEachRowBlock(pool, nRows, [&](int first, int last) {
        for (int i = first; i < last; ++i) {
            const double* ai = a.data() + i * K;
            double* oi = out.data() + i * n;
            for (size_t j = 0; j < n; ++j) {
                const double* bj = b.data() + j * K;
                double sum = 0;
                for (size_t k = 0; k < K; ++k) sum = std::fma(ai[k], bj[k], sum);
                oi[j] = sum;
            }
        }
    });
    for (int i = 0; i < nRows; ++i)
        for (size_t j = 0; j < n; ++j) r.set(i, int(j), out[i * n + j]);
}

// Both operands are read at (i, j) before r is written there, so r may also be this matrix.
void Matrix::subtract(const Matrix& y, Matrix& r) const {
    assert(nRows == y.nRows && y.nRows == r.nRows && nCols == y.nCols && y.nCols == r.nCols);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) r.set(i, j, get(i, j) - y.get(i, j));
}

void Matrix::add(const Matrix& y, Matrix& r) const {
    assert(nRows == y.nRows && y.nRows == r.nRows && nCols == y.nCols && y.nCols == r.nCols);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) r.set(i, j, get(i, j) + y.get(i, j));
}

std::unique_ptr<RowMajorMatrix> Matrix::transpose() const {
    // The column-major export of this matrix is already the row-major data of its transpose. In a
    // 2 x 3 matrix, element (1, 2) is exported at 1 + 2 * 2 = 5, where the 3 x 2 result looks for
    // (2, 1): 2 * 2 + 1 = 5.
    return std::make_unique<RowMajorMatrix>(nCols, nRows, toColumnMajorArray());
}

void Matrix::writeText(const std::string& path, const std::string& header, const std::vector<std::string>& rowLabels,
                       const std::string& shownAs) const {
    // A path not staged yet (a debug dump) is staged here: it replaces an
    // earlier file only when the whole run succeeds.
    const char* name = shownAs.empty() ? path.c_str() : shownAs.c_str();
    int err = 0;
    // A non-empty shownAs marks path as already staged, so it is opened as it is. An empty staged
    // name means staging failed, and then err, not errno, holds the reason.
    const std::string staged = shownAs.empty() ? stageOutput(path, &err) : path;
    FILE* fp = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!fp)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s: %s\n"), "CNV", name,
                                       strerror(staged.empty() ? err : errno)));
    if (!header.empty()) fprintf(fp, "%s\n", header.c_str());
    for (int i = 0; i < nRows; ++i) {
        // The label list must be empty or have an entry for each row, since it is indexed without
        // a length check.
        if (!rowLabels.empty() && !rowLabels[i].empty()) fprintf(fp, "%s\t", rowLabels[i].c_str());
        for (int j = 0; j < nCols; ++j) fprintf(fp, j ? "\t%g" : "%g", get(i, j));
        fputc('\n', fp);
    }
    // A write error (a full disk) shows as a failed close.
    const bool bad = ferror(fp) != 0;
    // Kept before fclose, which may change errno.
    const int savedErrno = errno;
    // fclose comes first in the condition so that the file is closed even when a write has already
    // failed.
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(
            formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), "CNV", name, strerror(bad ? savedErrno : errno)));
}

void writeMatrix(const Matrix& m, const std::string& path, const std::string& header) {
    m.writeText(path, header, {});
}

RowMajorMatrix::RowMajorMatrix(int rows, int cols)
    : Matrix(rows, cols), data_(static_cast<size_t>(rows) * cols) {}

RowMajorMatrix::RowMajorMatrix(int rows, int cols, std::vector<double> data)
    : Matrix(rows, cols), data_(std::move(data)) {
    assert(data_.size() == static_cast<size_t>(rows) * cols);
}

// Row i starts at i * nCols; the index is widened to size_t first, so large matrices do not
// overflow int. The assert tests upper bounds, and callers keep i and j from being negative.
double RowMajorMatrix::get(int i, int j) const {
    assert(i< nRows && j < nCols);
    return data_[static_cast<size_t>(i) * nCols + j];
}

void RowMajorMatrix::set(int i, int j, double v) {
    assert(i< nRows && j < nCols);
    data_[static_cast<size_t>(i) * nCols + j] = v;
}

// Takes two passes per row, the mean and then the squared deviations. The row 1, 2, 3 has mean 2
// and squares summing to 2, giving 2 / 2 = 1. A single finite column gives 0 / 0, which is NaN.
std::vector<double> RowMajorMatrix::rowVariances(bool stdDev) const {
    std::vector<double> out(nRows);
    for (int i = 0; i < nRows; ++i) {
        const double* row = data_.data() + static_cast<size_t>(i) * nCols;
        double sum = 0;
        for (int j = 0; j < nCols; ++j) sum += row[j];
        const double mean = sum / nCols;
        double ss = 0;
        for (int j = 0; j < nCols; ++j) {
            const double d = row[j] - mean;
            ss = std::fma(d, d, ss);
        }
        const double var = ss / (nCols - 1);
        out[i] = stdDev ? std::sqrt(var) : var;
    }
    return out;
}

ColumnMajorMatrix::ColumnMajorMatrix(int rows, int cols)
    : Matrix(rows, cols), data_(static_cast<size_t>(rows) * cols) {}

ColumnMajorMatrix::ColumnMajorMatrix(int rows, int cols, std::vector<double> data)
    : Matrix(rows, cols), data_(std::move(data)) {
    assert(data_.size() == static_cast<size_t>(rows) * cols);
}

// The qualified call selects the base version even when m overrides the export, so the values come
// from get whatever the layout of m.
ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& m)
    : Matrix(m.nRows, m.nCols), data_(m.Matrix::toColumnMajorArray()) {}

double ColumnMajorMatrix::get(int i, int j) const {
    assert(i< nRows && j < nCols);
    return data_[i + static_cast<size_t>(j) * nRows];
}

void ColumnMajorMatrix::set(int i, int j, double v) {
    assert(i< nRows && j < nCols);
    data_[i + static_cast<size_t>(j) * nRows] = v;
}

}  // namespace cnv

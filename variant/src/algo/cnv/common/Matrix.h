#pragma once
// Dense matrices of doubles of the copy-number code behind one small virtual
// interface, with the arithmetic tangent normalisation needs, the flat
// exports the panel-of-normals file uses and a plain-text writer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class thread_coop;

namespace cnv {

// Runs fn(first, last) over blocks of [0, rows) as tasks on pool and waits
// for all; a null pool runs one block on this thread.
void forEachRowBlock(thread_coop* pool, int rows, const std::function<void(int, int)>& fn);

class RowMajorMatrix;

class Matrix {
public:
    Matrix(int rows, int cols) : nRows(rows), nCols(cols) {}
    virtual ~Matrix() = default;

    virtual double get(int i, int j) const = 0;
    virtual void set(int i, int j, double v) = 0;
    // One vector per row.
    virtual std::vector<std::vector<double>> toRowArrays() const;
    // Element (i, j) at i * nCols + j.
    virtual std::vector<double> toRowMajorArray() const;
    // Element (i, j) at i + j * nRows.
    virtual std::vector<double> toColumnMajorArray() const;

    // r = this x y; each r(i, j) is the fused multiply-add sum over k in
    // order from 0, so any split of the rows gives the same bits. r must be
    // neither operand. Rows run as tasks on pool when one is given.
    void multiply(const Matrix& y, Matrix& r, thread_coop* pool = nullptr) const;
    // r = this - y and r = this + y element by element; r may be y.
    void subtract(const Matrix& y, Matrix& r) const;
    void add(const Matrix& y, Matrix& r) const;
    // A new nCols x nRows matrix.
    std::unique_ptr<RowMajorMatrix> transpose() const;

    // The header line (when not empty), then one line per row: its label and
    // a tab (when the label list is not empty and the label is not), then the
    // values with "%g" separated by tabs. Throws RuntimeError naming the file
    // (shownAs, when given: the name a staged path stands for) when it cannot
    // be written.
    void writeText(const std::string& path, const std::string& header, const std::vector<std::string>& rowLabels,
                   const std::string& shownAs = std::string()) const;

    int nRows;
    int nCols;
};

// writeText without labels.
void writeMatrix(const Matrix& m, const std::string& path, const std::string& header = "");

class RowMajorMatrix : public Matrix {
public:
    // rows x cols zeros.
    RowMajorMatrix(int rows, int cols);
    // Adopts data (rows x cols values, row after row).
    RowMajorMatrix(int rows, int cols, std::vector<double> data);

    double get(int i, int j) const override;
    void set(int i, int j, double v) override;
    std::vector<double> toRowMajorArray() const override { return data_; }

    // Per row, the sample variance (divisor nCols - 1) or with stdDev its
    // square root.
    std::vector<double> rowVariances(bool stdDev) const;

    const std::vector<double>& data() const { return data_; }

private:
    std::vector<double> data_;
};

class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int rows, int cols);
    // Adopts data (rows x cols values, column after column).
    ColumnMajorMatrix(int rows, int cols, std::vector<double> data);
    // A column-major copy of any matrix, read through its get.
    explicit ColumnMajorMatrix(const Matrix& m);

    double get(int i, int j) const override;
    void set(int i, int j, double v) override;
    std::vector<double> toColumnMajorArray() const override { return data_; }

    const std::vector<double>& data() const { return data_; }

private:
    std::vector<double> data_;
};

}  // namespace cnv

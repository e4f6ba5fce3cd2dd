#pragma once
// Thin singular value decomposition A = U S V^T of an m x n matrix through
// LAPACK, with the pseudo-inverse and the low-rank reduction U_k S_k of the
// panel of normals. Arrays are column-major; a caller that keeps one moves it
// out of the object.

#include <vector>

class thread_coop;

namespace cnv {

class svdMatrix {
public:
    svdMatrix(int rows, int cols) : m(rows), n(cols), nSingular(rows < cols ? rows : cols) {}
    virtual ~svdMatrix() = default;

    // Decomposes the column-major m x n array a. jobu / jobvt: 'S' computes
    // u / vt, 'N' leaves it empty. With copyInput the caller's array stays
    // intact, otherwise LAPACK overwrites it. False for another job letter,
    // an empty matrix or a LAPACK failure.
    // status holds LAPACK's (or -1000 when LAPACK was not called).
    bool decompose(double* a, char jobu, char jobvt, bool copyInput);
    // The pseudo-inverse V S^-1 U^T (n x m): element (c, j) at j * n + c is
    // the fused multiply-add sum over i in order of vt(i, c) / s(i) * u(j, i).
    // A zero singular value contributes nothing. Needs u and vt. Rows of the
    // inverse's transpose run as tasks on pool when one is given.
    void calcInverse(thread_coop* pool = nullptr);
    // Keeps k columns (k > 0: at most nSingular; k <= 0: the leading singular
    // values above 0.7 times their mean) and fills lowRank (m x k) with
    // u(j, i) * s(i). Needs u and s.
    void calcLowRank(int k);
    // Frees every array.
    void release();

    int m;
    int n;
    int nSingular;
    int k = 0;
    int status = 0;
    std::vector<double> s;        // nSingular, decreasing
    std::vector<double> u;        // m x nSingular
    std::vector<double> vt;       // nSingular x n
    std::vector<double> inverse;  // n x m
    std::vector<double> lowRank;  // m x k
};

}  // namespace cnv

#pragma once
// Thin wrappers over the reference LAPACK routines. Each returns LAPACK's
// status (0 on success).

namespace lapack {

// For a row-major n x n matrix stored contiguously (LAPACK, column-major,
// sees its transpose; for a symmetric matrix the factorisation is the same).
// Cholesky factor in place; the factor is in the row-major upper triangle.
int choleskyInPlace(double* a, int n);
// Inverse from the Cholesky factor in place; the inverse is in the row-major
// upper triangle.
int inverseFromCholesky(double* a, int n);
// LU factorisation in place with 1-based pivots.
int luInPlace(double* a, int n, int* ipiv);

// Thin singular value decomposition of the column-major m x n matrix a
// (overwritten): s gets min(m, n) values in decreasing order; with jobu 'S'
// u gets the m x min(m, n) left vectors, with jobvt 'S' vt the
// min(m, n) x n right vectors transposed, both column-major ('N': not
// computed, the pointer may be null). Queries the workspace size first.
// Returns -1000 for an empty matrix or a job letter other than 'S' or 'N',
// without calling LAPACK (whose error handler may stop the process).
int svdThin(char jobu, char jobvt, int m, int n, double* a, double* s, double* u, double* vt);

}  // namespace lapack

/*
 * Hands dense matrix problems to LAPACK's double-precision routines. The two Cholesky calls form a
 * pair, the factor left by the first being the input of the second, while LU and SVD stand alone.
 */
#include "algo/lapack/Lapack.h"

#include <lapack.h>

#include <vector>

namespace lapack {

// LAPACK is told 'L', which on row-major data is the upper triangle; n = 0 still passes a leading
// dimension of 1, the least LAPACK accepts.
int choleskyInPlace(double* a, int n) {
    const char uplo = 'L';
    lapack_int nn = n, lda = n > 0 ? n : 1, info = 0;
    LAPACK_dpotrf(&uplo, &nn, a, &lda, &info);
    return info;
}

int inverseFromCholesky(double* a, int n) {
    const char uplo = 'L';
    lapack_int nn = n, lda = n > 0 ? n : 1, info = 0;
    LAPACK_dpotri(&uplo, &nn, a, &lda, &info);
    return info;
}

int luInPlace(double* a, int n, int* ipiv) {
    lapack_int nn = n, lda = n > 0 ? n : 1, info = 0;
    static_assert(sizeof(lapack_int) == sizeof(int), "pivot array type");
    LAPACK_dgetrf(&nn, &nn, a, &lda, ipiv, &info);
    return info;
}

int svdThin(char jobu, char jobvt, int m, int n, double* a, double* s, double* u, double* vt) {
    if (m <= 0 || n <= 0) return -1000;
    if ((jobu != 'S' && jobu != 'N') || (jobvt != 'S' && jobvt != 'N')) return -1000;
    lapack_int mm = m, nn = n, lda = m, ldu = m, ldvt = m < n ? m : n, info = 0;
    lapack_int lwork = -1;
    double query = 0;
    // With lwork = -1 LAPACK only stores its preferred workspace size in query; the second call
    // does the work.
    LAPACK_dgesvd(&jobu, &jobvt, &mm, &nn, a, &lda, s, u, &ldu, vt, &ldvt, &query, &lwork, &info);
    if (info != 0) return info;
    lwork = static_cast<lapack_int>(query);
    std::vector<double> work(lwork > 0 ? lwork : 1);
    LAPACK_dgesvd(&jobu, &jobvt, &mm, &nn, a, &lda, s, u, &ldu, vt, &ldvt, work.data(), &lwork, &info);
    return info;
}

}  // namespace lapack

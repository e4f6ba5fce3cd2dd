/*
 * Checks dense matrices in row-major and column-major storage, their arithmetic and text output,
 * and the singular value decomposition built for them. Tests of the matrices compare flat arrays,
 * so a mix-up of the two orders shows as permuted values. The decomposition tests follow a fixed
 * order: decompose fills s, u and vt, and calcInverse and calcLowRank then derive their results
 * from those vectors. Where results must be reproducible to the bit, the expected sums are rebuilt
 * with std::fma in the same order.
 */
#include "algo/cnv/common/Matrix.h"
#include "algo/cnv/common/SvdMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "../../../support/TestUtil.h"

namespace {

using cnv::ColumnMajorMatrix;
using cnv::Matrix;
using cnv::RowMajorMatrix;

// The 2 x 3 matrix with (i, j) = 10 i + j in either storage.
template <class M>
std::unique_ptr<Matrix> twoByThree() {
    // Each value names its own cell, 12 being row 1, column 2, so a swapped index or a wrong
    // stride gives a recognisably wrong number.
    auto m = std::make_unique<M>(2, 3);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) m->set(i, j, 10 * i + j);
    return m;
}

TEST(CnvMatrixTest, ExportsAgreeWhateverTheStorage) {
    std::unique_ptr<Matrix> both[] = {twoByThree<RowMajorMatrix>(), twoByThree<ColumnMajorMatrix>()};
    for (const auto& m : both) {
        EXPECT_EQ(m->toRowMajorArray(), (std::vector<double>{0, 1, 2, 10, 11, 12}));
        EXPECT_EQ(m->toColumnMajorArray(), (std::vector<double>{0, 10, 1, 11, 2, 12}));
        EXPECT_EQ(m->toRowArrays(), (std::vector<std::vector<double>>{{0, 1, 2}, {10, 11, 12}}));
        auto t = m->transpose();
        EXPECT_EQ(t->nRows, 3);
        EXPECT_EQ(t->nCols, 2);
        EXPECT_EQ(t->get(2, 1), 12);
        // The source may use the other storage, so the copy has to reorder elements by index; a
        // raw copy of the row-major data would fail.
        ColumnMajorMatrix copy(*m);
        EXPECT_EQ(copy.data(), m->toColumnMajorArray());
    }
}

TEST(CnvMatrixTest, EmptyMatrixExportsNothing) {
    RowMajorMatrix m(0, 4);
    EXPECT_TRUE(m.toRowArrays().empty());
    EXPECT_TRUE(m.toRowMajorArray().empty());
    EXPECT_TRUE(m.toColumnMajorArray().empty());
}

TEST(CnvMatrixTest, MultiplyAddSubtract) {
    RowMajorMatrix a(2, 3, {1, 2, 3, 4, 5, 6});
    ColumnMajorMatrix b(3, 2, {7, 9, 11, 8, 10, 12});  // rows (7 8) (9 10) (11 12)
    RowMajorMatrix r(2, 2);
    // The operands and the result mix storage orders. The first element is 1 * 7 + 2 * 9 + 3 * 11
    // = 58.
    a.multiply(b, r);
    EXPECT_EQ(r.data(), (std::vector<double>{58, 64, 139, 154}));

    RowMajorMatrix c(2, 2, {1, 1, 1, 1});
    RowMajorMatrix sum(2, 2);
    r.add(c, sum);
    EXPECT_EQ(sum.data(), (std::vector<double>{59, 65, 140, 155}));
    // r may be y: this - r written into r.
    c.subtract(r, r);
    // The first element is 1 - 58 = -57: each old element of r must be read before its result
    // overwrites it.
    EXPECT_EQ(r.data(), (std::vector<double>{-57, -63, -138, -153}));
}

TEST(CnvMatrixTest, MultiplyIsTheFusedSumInOrder) {
    // 1e16 + 1 - 1e16 loses the 1 in plain sums but fma keeps each product
    // exact before one rounding per step.
    RowMajorMatrix a(1, 3, {1e16, 1, -1e16});
    RowMajorMatrix b(3, 1, {1, 1, 1});
    RowMajorMatrix r(1, 1);
    a.multiply(b, r);
    double expected = 0;
    for (double v : {1e16, 1.0, -1e16}) expected = std::fma(v, 1.0, expected);
    EXPECT_EQ(r.get(0, 0), expected);
    // These products are not exact in binary, so rounding 0.7 * 0.9 before adding it could change
    // the last bit. The exact comparison holds the code to one rounding per step, from the first
    // column to the last.
    RowMajorMatrix x(1, 2, {0.1, 0.7});
    RowMajorMatrix y(2, 1, {0.3, 0.9});
    x.multiply(y, r);
    EXPECT_EQ(r.get(0, 0), std::fma(0.7, 0.9, std::fma(0.1, 0.3, 0.0)));
}

TEST(CnvMatrixDeathTest, ShapeAndIndexViolationsAssert) {
    RowMajorMatrix a(2, 3), b(2, 3), r(2, 2);
    // The death tests match the text of the failed assertion, so rewording or respacing the
    // condition in the matrix code breaks them. Here the inner sizes differ: 3 columns against 2
    // rows.
    EXPECT_DEATH(a.multiply(b, r), "nRows == r.nRows && nCols == y.nRows && y.nCols == r.nCols");
    EXPECT_DEATH(a.add(r, b), "nRows == y.nRows");
    EXPECT_DEATH(a.get(2, 0), "i< nRows && j < nCols");
    ColumnMajorMatrix c(2, 3);
    EXPECT_DEATH(c.set(0, 3, 1), "i< nRows && j < nCols");
}

TEST(CnvMatrixTest, RowVariances) {
    RowMajorMatrix m(2, 4, {1, 2, 3, 4, 5, 5, 5, 5});
    // The flag selects the square root: 1, 2, 3, 4 has squared deviations summing to 5, so the
    // variance is 5 / 3 and the deviation about 1.291. The constant row must give exactly 0.
    const auto sd = m.rowVariances(true);
    EXPECT_NEAR(sd[0], 1.2909944487358056, 1e-15);
    EXPECT_EQ(sd[1], 0);
    const auto var = m.rowVariances(false);
    EXPECT_NEAR(var[0], 5.0 / 3, 1e-15);
}

TEST(CnvMatrixTest, WriteMatrixText) {
    testutil::TempDir dir;
    RowMajorMatrix m(2, 2, {1, 2, 3.5, 4});
    cnv::writeMatrix(m, dir.file("m.txt"));
    // The labels go one per row, and an empty label writes neither text nor a tab, so the second
    // row starts directly with 3.5.
    m.writeText(dir.file("l.txt"), "head", {"a", ""});
    cnv::writeMatrix(m, dir.file("h.txt"), "h");
    // Staged: the files are there once the run's outputs are committed.
    ASSERT_TRUE(commitRunOutputs());
    EXPECT_EQ(testutil::readFile(dir.file("m.txt")), "1\t2\n3.5\t4\n");
    EXPECT_EQ(testutil::readFile(dir.file("l.txt")), "head\na\t1\t2\n3.5\t4\n");
    EXPECT_EQ(testutil::readFile(dir.file("h.txt")), "h\n1\t2\n3.5\t4\n");
}

TEST(CnvMatrixTest, WriteFailuresNameTheFile) {
    RowMajorMatrix m(1, 1);
    try {
        cnv::writeMatrix(m, "/nonexistent-dir/m.txt");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file /nonexistent-dir/m.txt: No such file"),
                  std::string::npos)
            << e.what();
    }
    try {
        // On Linux /dev/full opens normally but refuses writes for lack of space. Such a short
        // text can sit in the buffer until the file is closed, so the error is expected from the
        // close.
        cnv::writeMatrix(m, "/dev/full");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to close file /dev/full"), std::string::npos) << e.what();
    }
}

TEST(CnvSvdTest, LowRankCounts) {
    // A request of 0 or less lets the count be chosen from the singular values, so 10, 5, 1 keeps
    // two. A positive request is honoured up to the number of values: 7 becomes 3.
    struct Case {
        std::vector<double> s;
        int request, kept;
    } cases[] = {
        {{10, 5, 1}, 0, 2}, {{10, 5, 1}, 7, 3}, {{10, 5, 1}, -1, 2}, {{10, 5, 1}, 1, 1},
        {{4, 4, 4}, 0, 3},  {{1, 0, 0}, 0, 1},
    };
    for (const Case& c : cases) {
        cnv::svdMatrix svd(3, 3);
        // Filling s and u by hand replaces decompose. With u all ones, column i of lowRank holds
        // s[i] in each row, and index i * 3 + 2 reads its last row.
        svd.s = c.s;
        svd.u.assign(9, 1.0);
        svd.calcLowRank(c.request);
        EXPECT_EQ(svd.k, c.kept) << c.request;
        ASSERT_EQ(svd.lowRank.size(), 3u * c.kept);
        for (int i = 0; i < c.kept; ++i) EXPECT_EQ(svd.lowRank[i * 3 + 2], c.s[i]);
    }
}

TEST(CnvSvdTest, InverseOfAFullRankSquareMatrix) {
    // Column-major [[4, 7], [2, 6]]; its inverse is [[0.6, -0.7], [-0.2, 0.4]].
    std::vector<double> a{4, 2, 7, 6};
    const std::vector<double> original = a;
    cnv::svdMatrix svd(2, 2);
    ASSERT_TRUE(svd.decompose(a.data(), 'S', 'S', true));
    EXPECT_EQ(a, original);
    EXPECT_GT(svd.s[0], svd.s[1]);
    svd.calcInverse();
    // The determinant is 4 * 6 - 7 * 2 = 10, which gives 6 / 10, -2 / 10, -7 / 10 and 4 / 10 down
    // the columns.
    const double expected[] = {0.6, -0.2, -0.7, 0.4};  // column-major
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(svd.inverse[i], expected[i], 1e-14) << i;
}

TEST(CnvSvdTest, InverseIsTheFusedSumInSingularValueOrder) {
    // The bits of each element are those of the sum over i in order, so any
    // split of the work over rows gives the same file.
    std::vector<double> a;
    // A 7 by 4 input makes m, n and ns distinguishable in most index formulas. The inverse is 4 by
    // 7 and column-major, so element (c, j) is at j * n + c.
    for (int i = 0; i < 7 * 4; ++i) a.push_back(std::sin(1.7 * i) + 0.1 * i);
    cnv::svdMatrix svd(7, 4);
    ASSERT_TRUE(svd.decompose(a.data(), 'S', 'S', true));
    svd.calcInverse();
    const int m = 7, n = 4, ns = 4;
    for (int j = 0; j < m; ++j)
        for (int c = 0; c < n; ++c) {
            double sum = 0;
            // The division by s[i] comes first and its rounded quotient enters the fused step.
            // Dividing the product instead, or summing in another order, can change the last bits.
            for (int i = 0; i < ns; ++i) sum = std::fma(svd.vt[i + c * ns] / svd.s[i], svd.u[j + i * m], sum);
            EXPECT_EQ(svd.inverse[j * n + c], sum) << j << "," << c;
        }
}

TEST(CnvSvdTest, DecomposeWithoutCopyLeavesScratchInTheInput) {
    std::vector<double> a{4, 2, 7, 6};
    cnv::svdMatrix svd(2, 2);
    ASSERT_TRUE(svd.decompose(a.data(), 'S', 'S', false));
    // With the copy flag false the decomposition works in the caller's array, so callers that
    // still need the matrix must pass true.
    EXPECT_NE(a, (std::vector<double>{4, 2, 7, 6}));
}

TEST(CnvSvdTest, DecomposeFailures) {
    std::vector<double> a{1, 2, 3, 4};
    cnv::svdMatrix svd(2, 2);
    // Unsupported job letters make decompose return false instead of throwing, and the same object
    // still works for the valid call further down.
    EXPECT_FALSE(svd.decompose(a.data(), 'A', 'S', true));
    EXPECT_FALSE(svd.decompose(a.data(), 'S', 'O', true));
    cnv::svdMatrix empty(0, 3);
    EXPECT_FALSE(empty.decompose(a.data(), 'S', 'S', true));
    // With 'N' for both jobs only the singular values are produced, so u and vt stay empty and
    // calcInverse would have nothing to work from.
    ASSERT_TRUE(svd.decompose(a.data(), 'N', 'N', true));
    EXPECT_TRUE(svd.u.empty());
    EXPECT_TRUE(svd.vt.empty());
    EXPECT_EQ(svd.s.size(), 2u);
}

TEST(CnvSvdTest, ZeroSingularValueAddsNothingToTheInverse) {
    // Rank one: [[1, 2], [2, 4]] has singular values 5 and 0.
    std::vector<double> a{1, 2, 2, 4};
    cnv::svdMatrix svd(2, 2);
    ASSERT_TRUE(svd.decompose(a.data(), 'S', 'S', true));
    svd.s[1] = 0;  // LAPACK may leave a rounding residue; force the exact zero
    svd.calcInverse();
    // The pseudo-inverse is A / 25.
    const double expected[] = {0.04, 0.08, 0.08, 0.16};
    // Dividing by the zero singular value would bring infinities or NaN into the sum, so its term
    // has to be skipped. The first element is then 1 / 25 = 0.04.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isfinite(svd.inverse[i]));
        EXPECT_NEAR(svd.inverse[i], expected[i], 1e-15);
    }
}

TEST(CnvSvdTest, ReleaseFreesEverything) {
    std::vector<double> a{1, 2, 3, 4, 5, 6};
    cnv::svdMatrix svd(3, 2);
    // The three calls fill all five vectors before release, so finding them empty afterwards shows
    // that release cleared them.
    ASSERT_TRUE(svd.decompose(a.data(), 'S', 'S', true));
    svd.calcInverse();
    svd.calcLowRank(0);
    svd.release();
    EXPECT_TRUE(svd.s.empty() && svd.u.empty() && svd.vt.empty() && svd.inverse.empty() && svd.lowRank.empty());
}

}  // namespace

// The steps of panel-of-normals creation on small hand-made matrices: the
// low-median target filter, the quality control and log normalisation, the
// decomposition's failure, tangent normalisation and the suspicious-sample
// screen.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/CnvStats.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/pon/TangentNormal.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/SameFile.h"

namespace {

using cnv::TargetWeightMatrix;
using Target = IntervalList::Target;

// What a zero input value becomes in preTangent, before the column is centred on its median.
// Compared with EXPECT_DOUBLE_EQ, so it has to match the value tangentNormalize uses to within
// rounding.
constexpr double kLogFloor = -29.897352853986263;

// Targets t0, t1, ... on the given contigs, one contig name per target.
struct Targets {
    // A deque, because push_back on it leaves references to earlier elements valid. With a vector,
    // growth would move the targets and leave the pointers in list dangling. A copied Targets
    // would still point into the store it was copied from, so pass it by reference and keep it
    // alive as long as any matrix that holds its list.
    std::deque<Target> store;
    std::vector<const Target*> list;
    explicit Targets(const std::vector<const char*>& contigs) {
        for (size_t i = 0; i < contigs.size(); ++i) {
            Target t;
            t.contig = contigs[i];
            // Target i covers 100 * i to 100 * i + 50 whatever its contig, so t2 is 200 to 250
            // even when it is the first target on chr2.
            t.start = static_cast<Locus>(100 * i);
            t.end = static_cast<Locus>(100 * i + 50);
            t.name = "t" + std::to_string(i);
            store.push_back(t);
            list.push_back(&store.back());
        }
    }
};

// Needs at least one row, since the column count comes from rows[0]. Samples are named s0, s1, ...
// by column. The targets list stays empty, so a test that depends on targets sets it itself.
TargetWeightMatrix matrix(const std::vector<std::vector<double>>& rows) {
    TargetWeightMatrix m(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), rows);
    for (size_t j = 0; j < rows[0].size(); ++j) m.sampleNames.push_back("s" + std::to_string(j));
    return m;
}

// Sets the global debug level for one scope, so that an early return from a failed assertion
// cannot leave it raised for later tests. The destructor sets 0 and does not restore the former
// level, so guards must not be nested.
struct DebugLevel {
    explicit DebugLevel(int level) { cnv::cnvDebugLevel = level; }
    ~DebugLevel() { cnv::cnvDebugLevel = 0; }
};

TEST(RemoveLowMedianTargets, RoundsValuesBeforeScaling) {
    // Percentile 0: no target goes; each row's median is 1.
    auto m = matrix({{123.45678, 1, 1, 1}, {0.0123456, 1, 1, 1}, {0, 1, 1, 1}, {-0.0004, 1, 1, 1}});
    // Three of the four values in each row are 1, so the median is 1 and dividing by it changes
    // nothing; what is left to see in column 0 is the rounding alone. The precision follows the
    // size of the value: 123.45678 keeps three decimals, 0.0123456 keeps five.
    const std::vector<double> factors = m.removeLowMedianTargets(0);
    EXPECT_EQ(factors, (std::vector<double>{1, 1, 1, 1}));
    EXPECT_DOUBLE_EQ(m.get(0, 0), 123.457);
    EXPECT_DOUBLE_EQ(m.get(1, 0), 0.01235);
    EXPECT_EQ(m.get(2, 0), 0.0);
    EXPECT_EQ(m.get(3, 0), 0.0);  // -0.4 thousandths round to 0
}

TEST(RemoveLowMedianTargets, ThresholdAtThePercentileOfRowMedians) {
    Targets t({"chr1", "chr1", "chr1", "chr1", "chr1"});
    auto m = matrix({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {100, 100}});
    m.targets = t.list;
    testing::internal::CaptureStderr();
    // The row medians are 1, 2, 3, 4 and 100. The threshold at 25 % is 1.5, halfway between the
    // two smallest, so only t0 falls below it.
    const std::vector<double> factors = m.removeLowMedianTargets(25);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Removed 1 out of 5 targets with low medians below threshold 1.5.\n");
    // Factors are returned for the surviving rows only, and they are the medians from before the
    // scaling.
    EXPECT_EQ(factors, (std::vector<double>{2, 3, 4, 100}));
    ASSERT_EQ(m.nRows, 4);
    // The target list has to shrink together with the rows, or each later row would carry its
    // neighbour's name.
    EXPECT_EQ(m.targets[0]->name, "t1");
    // Each surviving row was divided by its own factor, so {100, 100} became {1, 1}.
    EXPECT_EQ(m.rowMedians(), (std::vector<double>{1, 1, 1, 1}));
}

// The medians are 0, 0 and 4, which puts the 25 % threshold at 0. The comparison is strict, so a
// median equal to the threshold stays and all three rows survive.
TEST(RemoveLowMedianTargets, ZeroThresholdRemovesNothingAndZeroMedianRowsStayZero) {
    auto m = matrix({{0, 0, 1}, {0, 0, 0}, {2, 4, 6}});
    testing::internal::CaptureStderr();
    const std::vector<double> factors = m.removeLowMedianTargets(25);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(factors, (std::vector<double>{0, 0, 4}));
    // The row held a 1 but has median 0. It comes out as zeros, since dividing by its median would
    // give infinities and NaNs.
    EXPECT_EQ(m.getRow(0), (std::vector<double>{0, 0, 0}));
    // Divided by the median 4: 2, 4, 6 become 0.5, 1, 1.5.
    EXPECT_EQ(m.getRow(2), (std::vector<double>{0.5, 1, 1.5}));
}

TEST(RemoveLowMedianTargets, TopPercentileKeepsTheLargestMedian) {
    // Percentile 100 of medians {1, 2}: 2; the 1 goes, and (2 - 2) / 2 does not.
    auto all = matrix({{1}, {2}});
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(all.removeLowMedianTargets(100));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(all.nRows, 1);
}

// Positive values that no step but the one under test changes.
std::vector<std::vector<double>> plain(int rows, int cols) {
    // The remainder runs from 0 to 10, so values lie between 1 and 1.1 and none is zero; v[1][2],
    // for instance, is 1 + 0.01 * (13 % 11) = 1.02. Tests then plant the zeros or outliers they
    // need.
    std::vector<std::vector<double>> v(rows, std::vector<double>(cols));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) v[i][j] = 1 + 0.01 * ((i * 7 + j * 3) % 11);
    return v;
}

TEST(PrepareLogNormals, SampleZeroLimitIsTheCeilingOfThePercent) {
    // 100 targets at 2 %: two zeros stay, three go.
    auto v = plain(100, 4);
    v[0][0] = v[1][0] = 0;
    v[0][1] = v[1][1] = v[2][1] = 0;
    auto m = matrix(v);
    testing::internal::CaptureStderr();
    // The first argument is the percentage of zeros allowed in a sample, the second the percentage
    // allowed in a target. With 100 for targets, rows 0 and 1 stay although they contain zeros.
    m.prepareLogNormals(2, 100, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Removed 1 out of 4 samples with too many zeros (>2).\n"), std::string::npos) << err;
    // Sample names are dropped together with their columns, so s1 is missing and the others keep
    // their order.
    EXPECT_EQ(m.sampleNames, (std::vector<std::string>{"s0", "s2", "s3"}));
    EXPECT_EQ(m.nRows, 100);
}

TEST(PrepareLogNormals, ZerosTakeTheRowMedianOfNonZeroValues) {
    auto v = plain(3, 5);
    v[0] = {0, 4, 0, 6, 10};
    auto m = matrix(v);
    // The lines for single elements checked below are read at debug level 2.
    DebugLevel debug(2);
    testing::internal::CaptureStderr();
    m.prepareLogNormals(100, 100, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The median is taken over 4, 6 and 10 and is 6. Counting the two zeros as well would give 4.
    EXPECT_NE(err.find("Set element (0, 0) 0 -> 6.\nSet element (0, 2) 0 -> 6.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Imputed 2 elements with row medians.\n"), std::string::npos);
    // A zero left in place would show up here as minus infinity after the logarithm.
    for (double x : m.toRowMajorArray()) EXPECT_TRUE(std::isfinite(x));
}

TEST(PrepareLogNormals, ResultIsCentredLog2RatiosToColumnMedians) {
    auto v = plain(6, 4);
    v[2][1] = 50;  // an outlier, truncated at 10 %
    // An untouched copy: prepareLogNormals changes its matrix in place, and the expected ratios
    // below need the values and column medians from before.
    auto raw = matrix(v);
    auto m = matrix(v);
    testing::internal::CaptureStderr();
    m.prepareLogNormals(2, 5, 0, 10);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Truncated "), std::string::npos);
    EXPECT_LT(m.get(2, 1), std::log2(50.0));
    const std::vector<double> medians = m.columnMedians();
    // The last step shifts the whole matrix by one constant, so it is the median of the column
    // medians that becomes 0, not each column median.
    EXPECT_NEAR(cnv::median(medians, m.nCols), 0.0, 1e-15);
    // Away from the truncated tails the values are log2(x / median_j) - c.
    const double c = std::log2(raw.get(3, 0) / raw.columnMedians()[0]) - m.get(3, 0);
    // The shift c is worked out from cell (3, 0) and must also explain a cell in another row and
    // column. Here the raw value is 1.01 and its column median 1.055, the mean of 1.05 and 1.06.
    EXPECT_NEAR(m.get(4, 2), std::log2(raw.get(4, 2) / raw.columnMedians()[2]) - c, 1e-12);
}

TEST(PrepareLogNormals, NothingLeftIsAnError) {
    // Both samples are zero at two of the three targets, so a limit of 0 % removes both.
    auto noSamples = matrix({{0, 0}, {0, 0}, {1, 1}});
    // One capture spans all three cases and ends after the last call; googletest allows only one
    // stderr capture at a time.
    testing::internal::CaptureStderr();
    try {
        noSamples.prepareLogNormals(0, 100, 0, 0);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "All samples are removed. Cannot perform CNV PoN creation. Exiting.");
    }
    // Each target is zero in one of two samples. The 100 % sample limit keeps both columns, then
    // the 0 % target limit removes both rows.
    auto noTargets = matrix({{0, 1}, {1, 0}});
    try {
        noTargets.prepareLogNormals(100, 0, 0, 0);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "All target probes are removed. Cannot perform CNV PoN creation. Exiting.");
    }
    // All-zero rows survive a 100 % limit but cannot be log-scaled.
    auto zeroRow = matrix({{0, 0}, {1, 2}, {2, 3}});
    zeroRow.prepareLogNormals(100, 100, 0, 0);
    testing::internal::GetCapturedStderr();
    // Row 0 has no non-zero value from which a median could replace its zeros, so it goes and two
    // rows remain.
    EXPECT_EQ(zeroRow.nRows, 2);
    for (double x : zeroRow.toRowMajorArray()) EXPECT_TRUE(std::isfinite(x));
}

// All singular values of a zero matrix are 0, which leaves no direction to build a panel on. The
// error must give the shape, rows being targets and columns samples, and the first singular value,
// so a user can see why it failed.
TEST(Svd, ConstantMatrixCannotBeDecomposed) {
    auto m = matrix({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    try {
        m.svd(-1);
        FAIL();
    } catch (const RuntimeError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("cannot be decomposed"), std::string::npos) << what;
        EXPECT_NE(what.find("5 targets x 3 samples"), std::string::npos) << what;
        EXPECT_NE(what.find("first singular value is 0"), std::string::npos) << what;
    }
}

// A panel of one eigen-sample along the all-ones direction: the projection
// of a column is its mean, so the tangent normals are the centred values.
std::unique_ptr<cnv::PanelOfNormals> onesPanel(int m, const std::vector<const Target*>& targets) {
    // A column of m ones has a row of m values 1 / m as its pseudo-inverse. Multiplying a sample
    // by that row gives its mean, and multiplying the ones by the mean puts it in every row. For m
    // = 4, {0, 0, 0, 1} projects to 0.25 everywhere.
    return std::make_unique<cnv::PanelOfNormals>(m, 1, 1, 1, std::vector<double>(m, 1.0), std::vector<double>{1.0},
                                                 std::vector<double>(m, 1.0), std::vector<double>(m, 1.0 / m),
                                                 targets);
}

TEST(TangentNormalize, ColumnOfMeanZeroMapsToTheFloorBeforeCentring) {
    Targets t({"chr1", "chr1", "chr1", "chr1"});
    auto m = matrix({{0, 1}, {0, 2}, {0, 4}, {0, 1}});
    m.targets = t.list;
    auto panel = onesPanel(4, t.list);
    auto r = m.tangentNormalize(*panel);
    // Every value at the floor, centred by the floor: zero.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->preTangent->get(i, 0), 0.0);
    // Column 1 (mean 2): log2(x / 2), centred on its median.
    std::vector<double> logs{std::log2(0.5), std::log2(1.0), std::log2(2.0), std::log2(0.5)};
    // Column 1 is {1, 2, 4, 1} with mean 2, so the logs are -1, 0, 1, -1 and their median is -0.5.
    const double med = cnv::median(logs, 4);
    double mean = 0;
    // Centres each log in place and sums the centred values, so mean is that of the centred
    // column, which is what gets projected. The values become -0.5, 0.5, 1.5, -0.5 with mean 0.25,
    // and the first tangent normal is -0.75.
    for (double& l : logs) mean += (l -= med);
    mean /= 4;
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(r->preTangent->get(i, 1), logs[i]);
        EXPECT_NEAR(r->tangentNormalized->get(i, 1), logs[i] - mean, 1e-15);
    }
    EXPECT_NEAR(r->betaHats->get(0, 1), mean, 1e-15);
    EXPECT_EQ(r->input->getColumn(1), m.getColumn(1));
}

TEST(TangentNormalize, FloorValuesCountAsZeroOnlyForTheProjection) {
    Targets t({"chr1", "chr1", "chr1", "chr1"});
    // Column mean 1; the zero maps to the floor, the median is 0.
    auto m = matrix({{0, 1}, {1, 1}, {1, 1}, {2, 1}});
    m.targets = t.list;
    auto panel = onesPanel(4, t.list);
    auto r = m.tangentNormalize(*panel);
    EXPECT_DOUBLE_EQ(r->preTangent->get(0, 0), kLogFloor);
    // The floor counts as 0 in the mean the projection takes.
    const double beta = (0 + 0 + 0 + 1) / 4.0;
    // Were the floor itself averaged, the weight would be about -7.2 instead of 0.25, and one
    // empty target would shift the whole sample.
    EXPECT_DOUBLE_EQ(r->betaHats->get(0, 0), beta);
    // The output still starts from the floor value; the substitution by 0 does not reach it.
    EXPECT_DOUBLE_EQ(r->tangentNormalized->get(0, 0), kLogFloor - beta);
    EXPECT_DOUBLE_EQ(r->tangentNormalized->get(3, 0), 1 - beta);
}

TEST(TangentNormalize, RowsMustBeThePanelTargets) {
    Targets t({"chr1", "chr1", "chr1", "chr1"});
    auto m = matrix({{1, 1}, {1, 2}, {2, 1}});
    auto panel = onesPanel(4, t.list);
    // Three rows without a target list against a panel of four targets: the call must refuse them
    // and not pair rows with the wrong panel targets.
    EXPECT_THROW(m.tangentNormalize(*panel), InvalidArgument);
}

// A file that cannot be opened gives an empty string, which is how the absence of the debug files
// is checked below.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(TangentNormalize, TableReadsBackWithOneBasedStarts) {
    Targets t({"chr1", "chr1", "chr2", "chr2"});
    auto m = matrix({{1, 2}, {2, 2}, {3, 1}, {2, 4}});
    m.targets = t.list;
    // The panel is a temporary that is destroyed at the end of this statement, so the result used
    // from here on must not refer back to it.
    auto r = m.tangentNormalize(*onesPanel(4, t.list));
    // The process id keeps test processes that run side by side from writing the same files.
    const std::string prefix = ::testing::TempDir() + "tn_" + std::to_string(::getpid());
    r->write(prefix);
    // Outputs are staged, so the table can be read under its final name only after the commit.
    ASSERT_TRUE(commitRunOutputs());
    const std::string text = slurp(prefix + ".tn.tsv");
    // The matrix has two samples, yet the table carries only the first, s0.
    EXPECT_EQ(text.substr(0, text.find('\n')), "contig\tstart\tstop\tname\ts0");
    // Target t2 starts at 200 in memory and is written as 201, while its end stays 250. Reading
    // subtracts the one again.
    EXPECT_NE(text.find("\nchr2\t201\t250\tt2\t"), std::string::npos) << text;
    // Without the debug level only the table.
    EXPECT_TRUE(slurp(prefix + ".betaHats.txt").empty());
    cnv::TargetStore store;
    auto back = cnv::readTargetWeights(prefix + ".tn.tsv", true, store);
    ASSERT_EQ(back->nRows, 4);
    EXPECT_EQ(back->sampleNames, (std::vector<std::string>{"s0"}));
    EXPECT_EQ(back->targets[2]->start, 200u);
    EXPECT_EQ(back->targets[2]->end, 250u);
    EXPECT_EQ(back->targets[2]->name, "t2");
    // The tolerance allows for the digits lost when values are written as text.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(back->get(i, 0), r->tangentNormalized->get(i, 0), 1e-5);
    // A second run: the table this one read back is no input of it.
    clearRunInputs();
    {
        DebugLevel debug(1);
        // Replaces the table of the first run and, with the debug level set, adds the projection
        // weights and the pre-tangent values.
        r->write(prefix);
        ASSERT_TRUE(commitRunOutputs());
    }
    EXPECT_EQ(slurp(prefix + ".preTangent.txt").substr(0, text.find('\n')), "contig\tstart\tstop\tname\ts0");
    // First and last tab at the same position: the file contains no more than one.
    EXPECT_EQ(slurp(prefix + ".betaHats.txt").find('\t'), slurp(prefix + ".betaHats.txt").rfind('\t'));
    for (const char* s : {".tn.tsv", ".betaHats.txt", ".preTangent.txt"}) std::remove((prefix + s).c_str());
}

// A tangent result whose normalised values are log2 of the given ratios.
cnv::TangentNormalResult handMade(const Targets& t, const std::vector<std::vector<double>>& ratios) {
    // Fills only what the suspicious-sample screen is tested with: the normalised values, the
    // sample names and the targets. The targets are pointers into t, which must outlive the
    // result. Ratios must be positive for the logarithm to be finite.
    cnv::TangentNormalResult r;
    const int rows = static_cast<int>(ratios.size()), cols = static_cast<int>(ratios[0].size());
    std::vector<double> logs;
    for (const auto& row : ratios)
        for (double x : row) logs.push_back(std::log2(x));
    // The logs were pushed row by row, the order this matrix type takes.
    r.tangentNormalized = std::make_unique<cnv::RowMajorMatrix>(rows, cols, logs);
    r.input = std::make_unique<TargetWeightMatrix>(matrix(ratios));
    r.input->targets = t.list;
    return r;
}

// Returns the reported names in the order found. The captured messages replace what err held, so
// err must not be null.
std::vector<std::string> suspicious(const cnv::TangentNormalResult& r, std::string* err) {
    testing::internal::CaptureStderr();
    std::vector<std::string> out = cnv::findSuspiciousSamples(r);
    *err = testing::internal::GetCapturedStderr();
    return out;
}

TEST(FindSuspiciousSamples, SevenTargetWindowUsesQuartersOfOneValue) {
    // Quarters of one value at 0, 1, 3 and 5: a deviation at index 2 or 4
    // or 6 is not seen, one at 3 is.
    Targets t(std::vector<const char*>(7, "chr1"));
    for (int at = 0; at < 7; ++at) {
        std::vector<std::vector<double>> ratios(7, std::vector<double>(3, 1.0));
        // Only s1 deviates, by 1.0 from the others' ratio of 1, far above the 0.12 limit; whether
        // it is seen depends on its position alone.
        ratios[at][1] = 2.0;
        std::string err;
        const bool seen = !suspicious(handMade(t, ratios), &err).empty();
        EXPECT_EQ(seen, at == 0 || at == 1 || at == 3 || at == 5) << "deviation at " << at;
    }
}

TEST(FindSuspiciousSamples, SampleReportedOnceAtItsFirstContig) {
    Targets t({"chr1", "chr1", "chr1", "chr1", "chr2", "chr2", "chr2", "chr2"});
    std::vector<std::vector<double>> ratios(8, std::vector<double>(3, 1.0));
    ratios[0][2] = ratios[4][2] = 1.5;
    ratios[5][0] = 0.8;
    std::string err;
    // Order follows the contigs, not the columns: s2 is found on chr1, s0 only on chr2. The second
    // deviation of s2, on chr2, adds no entry. With four targets per contig, each quarter is a
    // single target.
    EXPECT_EQ(suspicious(handMade(t, ratios), &err), (std::vector<std::string>{"s2", "s0"}));
    // The partial median is the distance from 1: 1.5 gives 0.5 and 0.8 gives -0.2. The size
    // counts, not the sign, so a loss is reported as well.
    EXPECT_EQ(err,
              "Sample #2 s2 is suspicious at contig chr1 with partial median 0.5 larger than 0.12.\n"
              "Sample #0 s0 is suspicious at contig chr2 with partial median -0.2 larger than 0.12.\n");
}

TEST(FindSuspiciousSamples, ShortWindowsGrowIntoTheNextContig) {
    // chr1's two targets take chr2's first two; the window keeps chr1's
    // name. chr3's three targets at the end are never examined.
    Targets t({"chr1", "chr1", "chr2", "chr2", "chr2", "chr2", "chr2", "chr2", "chr3", "chr3", "chr3"});
    std::vector<std::vector<double>> ratios(11, std::vector<double>(3, 1.0));
    // Index 2 is the first target of chr2, but it lies in the window begun on chr1 and is reported
    // under that name.
    ratios[2][0] = 3.0;
    ratios[8][1] = ratios[9][1] = ratios[10][1] = 3.0;
    std::string err;
    EXPECT_EQ(suspicious(handMade(t, ratios), &err), (std::vector<std::string>{"s0"}));
    EXPECT_NE(err.find("at contig chr1 "), std::string::npos) << err;
    // Just below the limit is not suspicious.
    std::vector<std::vector<double>> quiet(8, std::vector<double>(3, 1.0));
    // A quarter of eight targets is two, so both are raised to make the first quarter's median
    // 1.119. Its distance of 0.119 stays under 0.12.
    quiet[0][1] = quiet[1][1] = 1.119;
    Targets t8(std::vector<const char*>(8, "chr1"));
    EXPECT_TRUE(suspicious(handMade(t8, quiet), &err).empty());
}

TEST(FindSuspiciousSamples, SampleNamesMustMatchColumns) {
    Targets t(std::vector<const char*>(4, "chr1"));
    auto r = handMade(t, std::vector<std::vector<double>>(4, std::vector<double>(2, 1.0)));
    // Leaves one name for two columns, so a column could be reported without a name; the call must
    // throw instead.
    r.input->sampleNames.pop_back();
    try {
        cnv::findSuspiciousSamples(r);
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(),
                     "The number of targets in the input tangent normalization result does not match the number of "
                     "samples");
    }
}

}  // namespace

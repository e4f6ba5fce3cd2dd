// Mirrowen's feature layout and the target table.
#include "algo/cnv/common/TargetRecord.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "base/Exception.h"
#include "base/OutputStaging.h"

namespace {

// Returns an empty string when the file can't be opened, so a missing table shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The layout has 15 positions but 9 names. OB fills 6 to 9 and OB0 10 to 13, and the index keeps
// the first position of each while count holds the width.
TEST(TargetRecord, FeatureMapsTakeFirstPositionsAndCounts) {
    std::map<std::string, int> index, count;
    cnv::buildFeatureMaps(index, count);
    EXPECT_EQ(cnv::featureNames().size(), 15u);
    EXPECT_EQ(index, (std::map<std::string, int>{{"DP", 0}, {"GC", 1}, {"MQ", 2}, {"DP0", 3}, {"ISIZE", 4},
                                                 {"SC", 5}, {"OB", 6}, {"OB0", 10}, {"nonMQ0_ratio", 14}}));
    EXPECT_EQ(count["OB"], 4);
    EXPECT_EQ(count["OB0"], 4);
    EXPECT_EQ(count["DP"], 1);
}

TEST(TargetRecord, TableNamesRepeatedPositionsNA) {
    std::map<std::string, int> index, count;
    cnv::buildFeatureMaps(index, count);
    cnv::TargetRecord a{"chr1", 0, 500, 'A', std::vector<double>(15, 0.0)};
    a.features[0] = 31;
    a.features[14] = 0.123456789;
    // Both positions exceed the largest signed 32-bit value, 2147483647, so a signed conversion on
    // the way to the table would show.
    cnv::TargetRecord b{"chr2", 4000000000u, 4000000500u, 'C', std::vector<double>(15, 1.0)};
    const std::string path = ::testing::TempDir() + "ttable_" + std::to_string(::getpid()) + ".tsv";
    cnv::writeTargetTable(path, {{a}, {}, {b}}, index);
    // The table is read back only after the commit has succeeded.
    ASSERT_TRUE(commitRunOutputs());
    const std::string text = slurp(path);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "contig\tstart\tend\tDP\tGC\tMQ\tDP0\tISIZE\tSC\tOB\tNA\tNA\tNA\tOB0\tNA\tNA\tNA\tnonMQ0_ratio\n");
    // Numbers are written with six significant digits: 0.123456789 becomes 0.123457 and 31 has no
    // decimals.
    EXPECT_NE(text.find("\nchr1\t0\t500\t31\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0.123457\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nchr2\t4000000000\t4000000500\t1\t"), std::string::npos) << text;
    std::remove(path.c_str());
    // A map whose positions leave a gap: the gap is "NA".
    cnv::writeTargetTable(path, {}, {{"x", 2}, {"y", 0}});
    ASSERT_TRUE(commitRunOutputs());
    // Columns follow the positions, not the map's key order, so y at 0 comes before x at 2.
    EXPECT_EQ(slurp(path), "contig\tstart\tend\ty\tNA\tx\n");
    std::remove(path.c_str());
}

TEST(TargetRecord, TableThatCannotBeCreatedNamesThePath) {
    const std::string path = "/nonexistent_dir_for_test/t.tsv";
    try {
        // No commit follows, so the error has to come from this call.
        cnv::writeTargetTable(path, {}, {{"DP", 0}});
        FAIL();
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

}  // namespace

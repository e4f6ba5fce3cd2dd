// PCR indel model files: loading, caps by repeat count, malformed lines and
// values out of range.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/Exception.h"
#include "algo/vcall/pairhmm/PcrIndelModel.h"
#include "readdata/io/IOHandle.h"
#include "../../../support/TestUtil.h"

namespace {

TEST(PcrIndelModel, LoadsAndCapsByRepeatCount) {
    testutil::TempDir dir("pcr_model");
    const std::string path = dir.write("pcr1.txt", "A 2 40 40\nA 5 30 32\nA 8 20 25\nAC 3 35 36 trailing text\n");
    IndelQualCalTable t(path.c_str());
    ASSERT_EQ(t.table["A"].size(), 8u);
    struct Case {
        const char* unit;
        int len, count, in, ins, del;
    } cases[] = {
        {"A", 1, 4, 35, 30, 32},   // 3..5 copies
        {"A", 1, 2, 45, 40, 40},
        {"A", 1, 10, 35, 20, 25},  // beyond the last length: last entry
        {"A", 1, 0, 35, 35, 35},   // no repeat
        {"C", 1, 4, 35, 35, 35},   // unknown unit
        {"A", 1, 4, 10, 10, 10},   // already lower
        {"ACGT", 2, 2, 45, 35, 36},
    };
    for (const auto& c : cases) {
        uint8_t i = uint8_t(c.in), d = uint8_t(c.in);
        t.capQuals(c.unit, c.len, c.count, &i, &d);
        EXPECT_EQ(i, c.ins) << c.unit << " " << c.count;
        EXPECT_EQ(d, c.del) << c.unit << " " << c.count;
    }
}

TEST(PcrIndelModel, ReportsAndSkipsMalformedLines) {
    testutil::TempDir dir("pcr_model");
    // Lines 6 and 7: numbers with a tail, never read as their prefix.
    const std::string path =
        dir.write("pcr2.txt", "unit length ins del\n\nA 2 40 40\nA 1 30 30\nA 0 20 20\nC 1x 20 20\nC 1 20 20.5\n");
    testing::internal::CaptureStderr();
    IndelQualCalTable t(path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid data format at line 1 of PCR indel model file " + path + "\n"), std::string::npos);
    EXPECT_NE(err.find("Invalid data format at line 2 of PCR indel model file " + path + "\n"), std::string::npos);
    // Lengths that do not grow cannot extend the unit; the table stays usable.
    EXPECT_NE(err.find("line 4"), std::string::npos) << err;
    EXPECT_NE(err.find("line 5"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid data format at line 6 of PCR indel model file " + path + "\n"), std::string::npos);
    EXPECT_NE(err.find("Invalid data format at line 7 of PCR indel model file " + path + "\n"), std::string::npos);
    EXPECT_FALSE(t.table.count("C"));
    ASSERT_EQ(t.table["A"].size(), 2u);
    uint8_t i = 45, d = 45;
    t.capQuals("A", 1, 3, &i, &d);
    EXPECT_EQ(i, 40);
}

TEST(PcrIndelModel, RefusesAUnitAndLengthGivenTwice) {
    testutil::TempDir dir("pcr_model");
    // The same unit and length with other qualities: one would be lost.
    const std::string path = dir.write("twice.txt", "A 1 40 40\nAC 1 30 30\nA 2 35 35\nA 1 20 20\n");
    try {
        IndelQualCalTable t(path.c_str());
        ADD_FAILURE() << "a repeated row was read";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "PCR indel model file " + path +
                                             " line 4: a second PCR indel model row for unit A and repeat length 1 "
                                             "(the first is at line 1)");
    }
    // The same length of another unit is no repeat.
    IndelQualCalTable ok(dir.write("ok.txt", "A 1 40 40\nAC 1 30 30\nA 2 35 35\n").c_str());
    EXPECT_EQ(ok.table["A"].size(), 2u);
}

TEST(PcrIndelModel, RejectsValuesOutOfRange) {
    const char* bad[] = {"A 2 300 40\n", "A 2 40 128\n", "A -1 40 40\n", "A 4294967295 40 40\n",
                         "A 99999999999999999999 40 40\n"};
    testutil::TempDir dir("pcr_model");
    int k = 0;
    for (const char* text : bad) {
        const std::string path = dir.write("pcr_bad" + std::to_string(k++) + ".txt", text);
        try {
            IndelQualCalTable t(path.c_str());
            FAIL() << text;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
        }
    }
}

// A file of no model line (another kind of file, an empty one) would run as
// no model: refused, naming the file and the first line that is no model line.
TEST(PcrIndelModel, RefusesAFileOfNoModelLine) {
    const struct {
        const char* text;
        const char* tail;
    } cases[] = {
        {"", "\n"},
        {"##fileformat=VCFv4.2\n#CHROM\tPOS\n", "; line 1 is not one\n"},
        {"\nA x 1 1\n", "; line 1 is not one\n"},
    };
    testutil::TempDir dir("pcr_model");
    int k = 0;
    for (const auto& c : cases) {
        const std::string path = dir.write("pcr_none" + std::to_string(k++) + ".txt", c.text);
        testing::internal::CaptureStderr();
        try {
            IndelQualCalTable t(path.c_str());
            ADD_FAILURE() << c.text;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("PCR indel model file " + path + " holds no model line (a unit, a "
                                                 "repeat length, an insertion and a deletion quality)" + c.tail),
                      std::string::npos)
                << e.what();
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST(PcrIndelModel, GzipReadsAsPlainAndLongLinesAreRefused) {
    testutil::TempDir dir("pcr_model");
    const std::string path = dir.write("pcr.txt", "A 2 40 40\nA 5 30 32\nAC 3 35 36\n");
    const std::string gz = testutil::gzipCopy(path);
    ASSERT_FALSE(gz.empty());
    IndelQualCalTable plain(path.c_str()), packed(gz.c_str());
    EXPECT_EQ(packed.table, plain.table);
    EXPECT_EQ(packed.table.size(), 2u);
    // One line longer than a line may be: refused naming the file and line,
    // never read in pieces as several lines.
    const std::string huge = dir.write("huge.txt", "A 2 40 40\nA " + std::string(IOHandle::kTextLineLimit, '5') + "\n");
    try {
        IndelQualCalTable t(huge.c_str());
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read " + huge + ": line 2 is longer than " +
                                             std::to_string(IOHandle::kTextLineLimit - 1) + " bytes");
    }
}

TEST(PcrIndelModel, MissingFile) {
    try {
        IndelQualCalTable t("/nonexistent/dir/pcr.txt");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PairHMM failed to load PCR indel model file /nonexistent/dir/pcr.txt: No such file or directory");
    }
}

}  // namespace

/*
 * Checks the tab-separated target weights file in both directions: what TargetWeightMatrix writes,
 * and what readTargetWeights accepts, rejects and reports. Files are placed at scratch paths,
 * either by the matrix itself, followed by a commit of the staged output, or as literal text
 * through writeText. The reader fills a TargetStore given by the caller, so each read here uses a
 * fresh one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "../../../support/TestUtil.h"

namespace {

using cnv::TargetStore;
using cnv::TargetWeightMatrix;

std::string scratch(const std::string& name) {
    return testutil::processScratch(name);
}

// Returns an empty string when the file cannot be opened, so a missing output shows up as a failed
// text comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the path is returned.
std::string writeText(const std::string& name, const std::string& text) {
    const std::string path = scratch(name);
    std::ofstream(path) << text;
    return path;
}

TEST(TargetWeightFile, WritesTheLayoutAndReadsItBack) {
    TargetStore store;
    TargetWeightMatrix m(3, 2);
    // The names hold a bar and a space to show that only tabs separate fields.
    m.targets = {store.add("chr1", 0, 100, "a"), store.add("chr1", 150, 400, "b|c"), store.add("chr2", 7, 9, "d_0")};
    m.sampleNames = {"S1", "S 2"};
    // Values are written with six significant digits: 999999 survives, while 1234567 becomes
    // 1.23457e+06 and reads back as 1234570.
    const double values[3][2] = {{0, 12}, {999999, 1234567}, {0.5, 3}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) m.set(i, j, values[i][j]);
    const std::string path = scratch("round.tsv");
    m.writeReadCounts(path, "CNV");
    ASSERT_TRUE(commitRunOutputs());
    EXPECT_EQ(slurp(path),
              "##fileFormat  = tsv\n##title= Read counts per target and sample\n"
              "contig\tstart\tstop\tname\tS1\tS 2\n"
              "chr1\t0\t100\ta\t0\t12\n"
              "chr1\t150\t400\tb|c\t999999\t1.23457e+06\n"
              "chr2\t7\t9\td_0\t0.5\t3\n");

    TargetStore back;
    auto r = cnv::readTargetWeights(path, false, back);
    ASSERT_EQ(r->nRows, 3);
    ASSERT_EQ(r->nCols, 2);
    EXPECT_EQ(r->sampleNames, m.sampleNames);
    for (int i = 0; i < 3; ++i) {
        // The two contigs are character pointers filled through different stores, so their text is
        // compared and not their addresses.
        EXPECT_STREQ(r->targets[i]->contig, m.targets[i]->contig);
        EXPECT_EQ(r->targets[i]->start, m.targets[i]->start);
        EXPECT_EQ(r->targets[i]->end, m.targets[i]->end);
        EXPECT_EQ(r->targets[i]->name, m.targets[i]->name);
        for (int j = 0; j < 2; ++j) EXPECT_EQ(r->get(i, j), i == 1 && j == 1 ? 1234570 : values[i][j]);
    }
    std::remove(path.c_str());
}

TEST(TargetWeightFile, ReaderRules) {
    const std::string head = "##fileFormat  = tsv\ncontig\tstart\tstop\tname\tS1\tS2\n";
    struct Case {
        const char* what;
        std::string text;
        // Only a part of the message, as the full text holds more than the case cares about.
        const char* error;  // null: reads
        size_t rows;
        // Turns on the stricter rule for counts: -1 is refused with it and accepted without it.
        // Infinite and nan values are refused even when it is off.
        bool counts = false;  // values are read counts
    } cases[] = {
        {"plain", head + "c\t1\t5\tt\t1\t2\n", nullptr, 1},
        {"extra fields ignored", head + "c\t9\t12\tu\t3\t4\textra\n", nullptr, 1},
        {"short line", head + "c\t1\t5\tt\t1\nc\t9\t12\tu\t3\t4\n", "Line 3 of target weights file", 0},
        {"last line cut short", head + "c\t1\t5\tt\t1\t2\nc\t9\t12\tu\t3\t4", "Line 4 of target weights file", 0},
        {"negative count", head + "c\t1\t5\tt\t-1\t2\n", "Invalid number -1 at line 3", 0, true},
        {"negative value", head + "c\t1\t5\tt\t-1\t2\n", nullptr, 1},
        {"blank and comment lines", head + "\n# note\n  c\t1\t5\tt\t1\t2  \r\n", nullptr, 1},
        {"header with the four columns only", "contig\tstart\tstop\tname\n", "Incomplete header in the input file.", 0},
        {"data before the header", "c\t1\t5\tt\t1\n" + head, "Ill-constructed input data file.", 0},
        {"no data line", head, "Incorrect input target weights file.", 0},
        {"value that is no number", head + "c\t1\t5\tt\t1\tx2\n", "Invalid number x2 at line 3", 0},
        {"negative start", head + "c\t-1\t5\tt\t1\t2\n", "Invalid number -1 at line 3", 0},
        {"infinite count", head + "c\t1\t5\tt\tinf\t2\n", "Invalid number inf at line 3", 0},
        {"nan value", head + "c\t1\t5\tt\t1\tnan\n", "Invalid number nan at line 3", 0},
        {"hexadecimal value", head + "c\t1\t5\tt\t1\t0x2\n", "Invalid number 0x2 at line 3", 0},
        {"hexadecimal start", head + "c\t0x128E\t5\tt\t1\t2\n", "Invalid number 0x128E at line 3", 0},
        {"start with trailing text", head + "c\t12x\t5\tt\t1\t2\n", "Invalid number 12x at line 3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeText("rules.tsv", c.text);
        TargetStore store;
        // Accepted cases also check the sample names, which shows that an extra field in a row
        // does not add a column.
        if (!c.error) {
            auto m = cnv::readTargetWeights(path, false, store, c.counts);
            EXPECT_EQ(size_t(m->nRows), c.rows);
            EXPECT_EQ(m->sampleNames, (std::vector<std::string>{"S1", "S2"}));
            continue;
        }
        try {
            cnv::readTargetWeights(path, false, store, c.counts);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(TargetWeightFile, DecimalPositionsAndOneBasedStarts) {
    // Read as octal, 04750 would be 2536, which is why the positions carry a leading zero.
    const std::string path =
        writeText("prefix.tsv", "contig\tstart\tstop\tname\tS\nc\t04750\t04760\tt\t7\nc\t30\t40\tu\t8\n");
    TargetStore a, b;
    auto asWritten = cnv::readTargetWeights(path, false, a);
    EXPECT_EQ(asWritten->targets[0]->start, 4750u);  // never octal
    EXPECT_EQ(asWritten->targets[0]->end, 4760u);
    EXPECT_EQ(asWritten->targets[1]->start, 30u);
    // With the flag set, only the start moves: 30 to 40 with both ends included becomes 29 to 40
    // with the end left out, the same 11 bases.
    auto oneBased = cnv::readTargetWeights(path, true, b);
    EXPECT_EQ(oneBased->targets[1]->start, 29u);
    EXPECT_EQ(oneBased->targets[1]->end, 40u);
}

TEST(TargetWeightFile, MissingFileSaysItCannotBeOpened) {
    // A file that is not there, and a folder (it opens, but reads as nothing).
    const std::string absent = scratch("absent.tsv");
    // The folder part of the scratch path. It has to exist, or the second row would get the
    // message of the first.
    const std::string folder = absent.substr(0, absent.rfind('/'));
    for (const auto& row : {std::make_pair(absent, "No such file or directory"),
                            std::make_pair(folder, "Is a directory")}) {
        SCOPED_TRACE(row.first);
        TargetStore store;
        try {
            cnv::readTargetWeights(row.first, false, store);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            // Compares the full message, path and system reason included, so the cause must be
            // taken from the failed open or read itself.
            EXPECT_EQ(std::string(e.what()),
                      "Error: Cannot open target weights file " + row.first + ": " + row.second);
        }
    }
}

}  // namespace

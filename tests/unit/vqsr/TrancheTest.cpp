/*
 * Covers the path of truth sensitivity tranches: built from scored data, written as text, read
 * back and checked. buildTranches picks a score cut for each target and counts what lies at or
 * above it; the writer gives the tranches their range names; the reader parses the rows and
 * returns the highest target first. Error cases compare whole messages, including line numbers, so
 * a change of wording or of line counting shows up here.
 */
#include "algo/vqsr/tranche.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Exception.h"
#include "readdata/io/IOHandle.h"

namespace {

const char* kHeader =
    "# Variant quality score tranches file\n# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
    "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";

// Owns the datums and offers them as raw pointers in the order added; a Data must outlive the use
// of ptrs.
struct Data {
    std::vector<std::unique_ptr<VariantDatum>> owned;
    std::vector<Datum*> ptrs;
    void add(double lod, bool known, bool truth, bool snp, bool ti) {
        auto d = std::make_unique<VariantDatum>();
        d->lod = lod;
        d->known = known;
        d->truth = truth;
        d->snp = snp;
        d->ti = ti;
        ptrs.push_back(d.get());
        owned.push_back(std::move(d));
    }
};

TEST(Tranche, ModeNames) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "NON_VARIANT"}, {1, "SNP"}, {2, "INDEL"}, {3, "BOTH"}, {4, "MNP"}, {5, ""}, {-1, ""}};
    // Numbers outside the known modes, on either side, give an empty name instead of an error.
    for (auto& c : cases) EXPECT_EQ(variantModeName(c.first), c.second);
}

TEST(Tranche, CountsWithTiesAndClasses) {
    Data d;
    d.add(-1, false, true, true, true);  // below the cut
    d.add(2, true, false, false, false);  // known indel: numKnown only
    d.add(2, false, true, false, false);  // novel indel: a novel transversion
    d.add(2, true, true, true, true);     // known transition
    d.add(5, false, true, true, true);    // novel transition
    d.add(7, true, false, true, true);    // known transition
    // Targets unsorted: tranches come back ascending.
    auto t = buildTranches(d.ptrs, {75, 10}, VM_SNP);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]->targetTruthSensitivity, 10);
    // The truth sites score -1, 2, 2 and 5. From 7 up there are none of the four (0%), and from 5
    // up one (25%), which already exceeds 10, so target 10 cuts at 7. From 2 up there are three,
    // exactly 75%.
    EXPECT_EQ(t[0]->minVQSLod, 7);
    EXPECT_EQ(t[1]->minVQSLod, 2);
    // All three data scored 2 are inside, not only the one at the cut index.
    EXPECT_EQ(t[1]->numKnown, 3);
    // The five data from 2 up split into three known (the indel, and the transitions at 2 and 7)
    // and two novel (the indel at 2, the transition at 5).
    EXPECT_EQ(t[1]->numNovel, 2);
    EXPECT_EQ(t[1]->knownTiTv, 0.0);  // transitions without transversions
    // One novel transition over one novel indel counted as a transversion.
    EXPECT_EQ(t[1]->novelTiTv, 1.0);
    // Accessible sites count all truth data whatever their score, including the one at -1; the
    // next count leaves that one out.
    EXPECT_EQ(t[1]->accessibleTruthSites, 4);
    EXPECT_EQ(t[1]->callsAtTruthSites, 3);
    // The range name is not set while building; it depends on the neighbouring target and first
    // appears in the written file.
    EXPECT_EQ(t[1]->name, "anonymous");
    // 100 takes everything from the lowest score.
    auto all = buildTranches(d.ptrs, {100}, VM_SNP);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->minVQSLod, -1);
    // No data or no targets is not an error and gives an empty list.
    EXPECT_TRUE(buildTranches({}, {90}, VM_SNP).empty());
    EXPECT_TRUE(buildTranches(d.ptrs, {}, VM_SNP).empty());
}

TEST(Tranche, WriteReadRoundTrip) {
    testutil::TempDir tmp;
    Data d;
    for (int i = 0; i < 50; ++i) d.add(i * 0.37 - 4, i % 3 == 0, i % 2 == 0, i % 5 != 0, i % 4 < 2);
    const std::string a = tmp.file("a.tranches"), b = tmp.file("b.tranches");
    writeTranchesFile(buildTranches(d.ptrs, {99, 90, 99.9, 100}, VM_INDEL), a);
    const std::string text = testutil::readFile(a);
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(text.rfind(kHeader, 0), 0u);
    EXPECT_NE(text.find("\n90.00,"), std::string::npos);
    // A name runs from the next lower target to its own, and the lowest one starts from 0.00. The
    // targets were passed unsorted, so the ranges show that sorting comes first.
    EXPECT_NE(text.find(",VQSRTrancheINDEL0.00to90.00,INDEL,"), std::string::npos);
    EXPECT_NE(text.find(",VQSRTrancheINDEL99.00to99.90,INDEL,"), std::string::npos);
    auto back = readTranchesFile(a);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0]->targetTruthSensitivity, 100);
    EXPECT_EQ(back[3]->targetTruthSensitivity, 90);
    EXPECT_EQ(back[3]->name, "VQSRTrancheINDEL0.00to90.00");
    EXPECT_EQ(back[3]->model, VM_INDEL);
    // back is in descending order while the first write got ascending tranches. Equal text shows
    // that the writer does not depend on input order, and that values rounded for printing print
    // the same again.
    writeTranchesFile(back, b);
    EXPECT_EQ(testutil::readFile(b), text);
}

TEST(Tranche, ReaderAcceptsModelInAnyCaseAndSkipsComments) {
    testutil::TempDir tmp;
    const std::string p = tmp.write("t.tranches", std::string(kHeader) +
                                                      "90.00,1,2,2.0000,1.5000,-1.0000,VQSRTrancheSNP0.00to90.00,snp,5,4,0.8000\n"
                                                      "# a comment\n"
                                                      "99.00,1,2,2.0000,1.5000,-3.0000,X,Both,5,5,1.0000\n");
    auto t = readTranchesFile(p);
    ASSERT_EQ(t.size(), 2u);
    // The file lists 90 before 99, but the result starts with the highest target, so t[0] is the
    // last row.
    EXPECT_EQ(t[0]->targetTruthSensitivity, 99);
    EXPECT_EQ(t[0]->model, VM_BOTH);
    EXPECT_EQ(t[1]->model, VM_SNP);
    EXPECT_EQ(t[1]->numNovel, 2);
    EXPECT_EQ(t[1]->novelTiTv, 1.5);
    EXPECT_EQ(t[1]->minVQSLod, -1.0);
    EXPECT_EQ(t[1]->accessibleTruthSites, 5);
    EXPECT_EQ(t[1]->callsAtTruthSites, 4);
}

TEST(Tranche, ReaderErrors) {
    testutil::TempDir tmp;
    const std::string row = "90.00,1,2,2.0000,1.5000,-1.0000,F,SNP,5,4,0.8000\n";
    const struct {
        const char* name;
        std::string body;
        std::string message;  // %s: the path
    } cases[] = {
        {"blank", row + "\n", "Unsupported tranche file %s: line 5 has 1 column, where a tranche line has 11"},
        {"short", "90.00,1,2,2.0,1.5,-1.0,F,SNP,5,4\n",
         "Unsupported tranche file %s: line 4 has 10 columns, where a tranche line has 11"},
        {"longname", "90.00,1,2,2.0,1.5,-1.0," + std::string(256, 'F') + ",SNP,5,4,0.8\n",
         "Unsupported tranche file %s: line 4: column 7 is longer than 255 characters"},
        {"mnp", "90.00,1,2,2.0,1.5,-1.0,F,MNP,5,4,0.8\n", "Unsupported model=MNP in tranche file %s"},
        {"nonvariant", "90.00,1,2,2.0,1.5,-1.0,F,non_variant,5,4,0.8\n",
         "Unsupported model=non_variant in tranche file %s"},
        {"high", "100.5,1,2,2.0,1.5,-1.0,F,SNP,5,4,0.8\n",
         "Invalid targetTruthSensitivity 100.500000: should be in range [0.0, 100.0] in tranch file %s"},
        {"low", "-0.01,1,2,2.0,1.5,-1.0,F,SNP,5,4,0.8\n",
         "Invalid targetTruthSensitivity -0.010000: should be in range [0.0, 100.0] in tranch file %s"},
        {"nanlod", row + "99.00,1,2,2.0,1.5,nan,F,SNP,5,4,0.8\n",
         "Invalid minVQSLod at line 5 of tranche file %s: not a finite number"},
        {"inflod", "99.00,1,2,2.0,1.5,-inf,F,SNP,5,4,0.8\n",
         "Invalid minVQSLod at line 4 of tranche file %s: not a finite number"},
        // every number read whole: no hexadecimal, no trailing text, no extra column
        {"hexlod", "99.00,1,2,2.0,1.5,0x1p1,F,SNP,5,4,0.8\n",
         "Invalid minVQSLod at line 4 of tranche file %s: not a finite number"},
        {"lodjunk", "99.00,1,2,2.0,1.5,2.0x,F,SNP,5,4,0.8\n",
         "Invalid minVQSLod at line 4 of tranche file %s: not a finite number"},
        {"extra", "99.00,1,2,2.0,1.5,2.0,F,SNP,5,4,0.8,7\n",
         "Unsupported tranche file %s: line 4 has 12 columns, where a tranche line has 11 (column 12 holds \"7\")"},
        {"countjunk", "99.00,1x,2,2.0,1.5,2.0,F,SNP,5,4,0.8\n",
         "Invalid numKnown value \"1x\" at line 4 of tranche file %s"},
        {"titvblank", "99.00,1,2, 2.0,1.5,2.0,F,SNP,5,4,0.8\n",
         "Invalid knownTiTv value \" 2.0\" at line 4 of tranche file %s"},
        {"targetjunk", "99.0.0,1,2,2.0,1.5,2.0,F,SNP,5,4,0.8\n",
         "Invalid targetTruthSensitivity value \"99.0.0\" at line 4 of tranche file %s"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = tmp.write(std::string(c.name) + ".tranches", std::string(kHeader) + c.body);
        char expect[512];
        // message serves as the format string, so a literal percent sign in it would need
        // doubling. A result longer than the buffer is cut and the comparison then fails.
        snprintf(expect, sizeof expect, c.message.c_str(), p.c_str());
        try {
            readTranchesFile(p);
            // Non-fatal, so the remaining cases still run when one of them does not throw.
            ADD_FAILURE() << "no exception";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), expect);
        }
    }
    // Without the column line (an empty file, say) it is no tranches file.
    for (const std::string& body : {std::string(), row}) {
        const std::string p = tmp.write("nocolumns.tranches", body);
        try {
            readTranchesFile(p);
            ADD_FAILURE() << "no exception";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported tranche file " + p + ": no targetTruthSensitivity column line");
        }
    }
    // A file that cannot be opened gives the same exception type as a malformed one, with the
    // system's own error text at the end.
    try {
        readTranchesFile(tmp.file("absent"));
        ADD_FAILURE() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open file " + tmp.file("absent") + ", No such file or directory");
    }
}

TEST(Tranche, ReaderTakesGzipAndBoundsLines) {
    testutil::TempDir tmp;
    const std::string p = tmp.write("t.tranches", std::string(kHeader) +
                                                      "90.00,1,2,2.0000,1.5000,-1.0000,F,SNP,5,4,0.8000\n"
                                                      "99.00,3,4,2.0000,1.5000,-3.0000,G,INDEL,5,5,1.0000\n");
    const std::string gz = testutil::gzipCopy(p);
    ASSERT_FALSE(gz.empty());
    // Both forms go through the same call; the caller does not say whether the file is compressed.
    const auto plain = readTranchesFile(p), packed = readTranchesFile(gz);
    ASSERT_EQ(packed.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(packed[i]->name, plain[i]->name);
        EXPECT_EQ(packed[i]->targetTruthSensitivity, plain[i]->targetTruthSensitivity);
        EXPECT_EQ(packed[i]->minVQSLod, plain[i]->minVQSLod);
        EXPECT_EQ(packed[i]->model, plain[i]->model);
    }
    // The line has kTextLineLimit characters before its newline, one more than the longest
    // accepted line. The failure comes from reading and not from parsing, hence RuntimeError where
    // the malformed rows above give InvalidArgument.
    const std::string huge =
        tmp.write("huge.tranches", std::string(kHeader) + std::string(IOHandle::kTextLineLimit, '9') + "\n");
    try {
        readTranchesFile(huge);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read " + huge + ": line 4 is longer than " +
                                             std::to_string(IOHandle::kTextLineLimit - 1) + " bytes");
    }
}

TEST(Tranche, WriterErrors) {
    testutil::TempDir tmp;
    // The path fails to open even though there is no tranche to write.
    EXPECT_THROW(writeTranchesFile({}, tmp.file("no/such/dir/t")), InvalidArgument);
    // A full device fails on the flush: reported, not lost.
    Data d;
    for (int i = 0; i < 10; ++i) d.add(i, false, true, true, true);
    try {
        // On Linux this device opens normally and refuses data with "no space left". Such a short
        // text stays in the stream's buffer until the close, so the error appears only there and
        // the result of closing has to be checked.
        writeTranchesFile(buildTranches(d.ptrs, {50, 90}, VM_SNP), "/dev/full");
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("VarCal: Failed to close file /dev/full: No space left on device"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace

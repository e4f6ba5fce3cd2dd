// The UMI error models in the score-info header and the set-up of the
// consensus callers: duplex rates, whole model files through the header,
// the class checks of loading, and the callers and barcode models made.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "base/Base64.h"
#include "base/Exception.h"
#include "readdata/vcf/VCFHeader.h"

using namespace UMI_MODEL;

namespace {

// A base model with one cell per (read class, family size), so the file grows
// with cols; three rates only, as a loaded rate costs a 32 MiB table.
std::unique_ptr<UMIErrorModel> tableBaseModel(int cols) {
    ErrorModelParam p;
    auto m = std::make_unique<UMIBaseErrorModel>(p);
    for (int r = 0; r < 3; r++) {
        std::vector<const ErrorModel*> row;
        for (int c = 0; c < cols; c++) {
            // The rates cycle through 1e-4, 2e-4 and 3e-4 by cell number. With 2 columns, row 1
            // starts at cell 2 and so at 3e-4.
            const double rate = 1e-4 * (1 + (r * cols + c) % 3);
            m->group.models.emplace_back(m->newModel(&rate, 1));
            // The table stores plain pointers into models that group.models owns. Growing that
            // vector moves the owning pointers but not the models, so the entries of earlier cells
            // stay valid.
            row.push_back(m->group.models.back().get());
        }
        m->group.modelTable.push_back(row);
    }
    // Kept equal to the row length, so that the largest family size matches the cells there are.
    m->maxGroupSize = cols;
    return m;
}

std::unique_ptr<UMIErrorModel> simpleIndelModel() {
    ErrorModelParam p;
    auto m = std::make_unique<UMIIndelErrorModel>(p);
    const double rates[4] = {1e-4, 0.3, 2e-4, 0.3};
    m->group.models.emplace_back(m->newModel(rates, 4));
    // A table of one cell, which points to the only model the group owns.
    m->group.modelTable = {{m->group.models[0].get()}};
    return m;
}

double duplexRate(const UMIErrorModel& m) {
    // Callers pass a base model, whose cells are of this class; an indel model would not survive
    // the cast.
    return dynamic_cast<const BaseErrorModel*>(m.getModel(2, 0))->err_rate;
}

std::string metaValue(const VCFHeader& h, int n) {
    size_t pos = 0;
    const char* v = h.getMeta(("consensus_mod_" + std::to_string(n)).c_str(), pos);
    // An absent line reads as an empty string, which is how the tests below recognize a model that
    // was not stored.
    return v ? v : "";
}

std::string decoded(const std::string& text) {
    std::vector<uint8_t> out;
    const int n = base64Decode(text, out);
    // The return value is the decoded length, and only that many bytes of the buffer are taken.
    return n > 0 ? std::string(out.begin(), out.begin() + n) : "";
}

}  // namespace

TEST(UmiModelHeader, HasConsensusModelNeedsModelOne) {
    struct Row {
        std::vector<int> lines;
        bool has;
    } rows[] = {{{}, false}, {{2, 3, 4}, false}, {{1}, true}, {{3, 1}, true}};
    for (const Row& r : rows) {
        VCFHeader h;
        for (int n : r.lines) h.addMeta(("consensus_mod_" + std::to_string(n)).c_str(), "AAAA");
        EXPECT_EQ(hasConsensusModel(h), r.has) << r.lines.size();
    }
}

// The uncorrected rate is half the share of differing bases: 10 / 1000 / 2 = 0.005. From it goes
// twice the share of families of a size times that size's rate. With 100 families in 1000
// observations and a rate of 0.01 that leaves 0.005 - 0.002 = 0.003. In the floor row 0.001 - 2 *
// 1 * 0.005 is negative, so 1e-9 is used.
TEST(UmiModelHeader, DuplexBaseRateAndItsCorrection) {
    struct Row {
        const char* what;
        int64_t nobs, nsub, fam0, fam15;
        std::vector<double> rates;
        double expect;
    } rows[] = {
        {"no rate list", 1000, 10, 500, 0, {}, 0.005},
        {"floor at 1e-9", 1000, 2, 1000, 0, {0, 0, 0, 0.005, 0.005}, 1e-9},
        // element 0 counts families of 3 reads: the rate of size 3, not 2
        {"size of element 0 is 3", 1000, 10, 100, 0, {0, 0, 0.5, 0.01}, 0.005 - 2 * 0.1 * 0.01},
        // sizes beyond the list take its last rate
        {"last element is size 18", 1000, 10, 0, 100, {0, 0, 0, 0, 0.001}, 0.005 - 2 * 0.1 * 0.001},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        UmiContext c(nullptr);
        c.param.model.err_model_mode = 1;
        DuplexCount d;
        d.nDuplex = r.nobs;
        d.nDiff = r.nsub;
        d.famHist[0] = r.fam0;
        d.famHist[15] = r.fam15;
        std::unique_ptr<UMIErrorModel> base, indel;
        testing::internal::CaptureStderr();
        // A row without rates passes a null list, which turns the correction off.
        c.buildDuplexModels(d, &base, &indel, r.rates.empty() ? nullptr : &r.rates, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(base);
        EXPECT_EQ(base->name, "UMIBaseErrorModel");
        // The tolerance is far below 1e-9, so a rate of 0 would not pass for the floor.
        EXPECT_NEAR(duplexRate(*base), r.expect, 1e-12);
        EXPECT_NE(err.find("duplex base cnt: nobs " + std::to_string(r.nobs)), std::string::npos) << err;
        EXPECT_FALSE(indel);
    }
}

// Bit 1 of the mode asks for the base model and bit 2 for the indel model. The indel model also
// needs the base model: mode 2 alone gives neither, nor does mode 3 without duplex observations,
// even with 10 indel observations.
TEST(UmiModelHeader, DuplexIndelModelNeedsItsBitAndObservations) {
    struct Row {
        int mode;
        int64_t nobs, nobsIndel;
        bool base, indel;
    } rows[] = {{1, 100, 10, true, false}, {3, 100, 0, true, false}, {3, 100, 10, true, true},
                {2, 100, 10, false, false}, {3, 0, 10, false, false}};
    for (const Row& r : rows) {
        UmiContext c(nullptr);
        c.param.model.err_model_mode = r.mode;
        DuplexCount d;
        d.nDuplex = r.nobs;
        d.nDiff = 1;
        d.nIndelAgree = r.nobsIndel;
        d.nAgreeIns = 1;
        d.nAgreeDel = 1;
        std::unique_ptr<UMIErrorModel> base, indel;
        testing::internal::CaptureStderr();
        c.buildDuplexModels(d, &base, &indel, nullptr, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bool(base), r.base) << r.mode;
        EXPECT_EQ(bool(indel), r.indel) << r.mode;
        if (!r.indel) continue;
        EXPECT_EQ(indel->name, "UMIIndelErrorModel");
        const auto* m = dynamic_cast<const IndelErrorModel*>(indel->getModel(2, 0));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->max_len, c.param.model.indel_err_cutoff);
        // One insertion and one deletion in 10 observations give 0.1 each; the printed err_rate is
        // half of that.
        EXPECT_NE(err.find("duplex indel cnt: nobs 10 nins 1 0.100000 ndel 1 0.100000 err_rate 0.050000"),
                  std::string::npos)
            << err;
    }
}

TEST(UmiModelHeader, ModelFilesAreStoredWholeAndRestoredUnchanged) {
    testutil::TempDir dir;
    // 3 rows of 600 cells make the file longer than the 16384 bytes asserted below, so a value cut
    // at that length would be noticed.
    std::unique_ptr<UMIErrorModel> m = tableBaseModel(600);
    const std::string direct = dir.file("direct");
    // Has to come before storing, which takes the model over; afterwards these bytes are the only
    // reference left.
    m->save(direct.c_str());
    const std::string bytes = testutil::readFile(direct);
    ASSERT_GT(bytes.size(), 16384u);

    VCFHeader h;
    ASSERT_TRUE(storeErrorModel(std::move(m), 1, dir.path(), h));
    const std::string value = metaValue(h, 1);
    // A header entry is a single line, so a line break inside the Base64 text would split it.
    EXPECT_EQ(value.find('\n'), std::string::npos);
    EXPECT_EQ(decoded(value), bytes);

    // save, header, load, save
    UmiContext c(nullptr);
    c.tempDir = dir.path();
    c.loadErrorModels(h);
    ASSERT_TRUE(c.baseModel);
    const std::string again = dir.file("again");
    c.baseModel->save(again.c_str());
    // Comparing the bytes of a second save covers everything the file format holds, without
    // looking at single fields.
    EXPECT_EQ(testutil::readFile(again), bytes);
    // the scratch files are gone
    EXPECT_EQ(testutil::runOutput("ls " + dir.path() + " | grep -c quorvane_dedup"), "0\n");
}

// A model that was never trained is refused with false, not with an exception, and leaves neither
// a header line nor a file in the directory.
TEST(UmiModelHeader, UntrainedModelIsNotStored) {
    testutil::TempDir dir;
    ErrorModelParam p;
    VCFHeader h;
    EXPECT_FALSE(storeErrorModel(std::make_unique<UMIBaseErrorModelByBigData>(p), 1, dir.path(), h));
    EXPECT_FALSE(hasConsensusModel(h));
    EXPECT_EQ(testutil::runOutput("ls " + dir.path() + " | wc -l"), "0\n");
}

TEST(UmiModelHeader, IndelOnlyModeStoresNothing) {
    testutil::TempDir dir;
    UmiContext c(nullptr);
    c.tempDir = dir.path();
    c.param.model.err_model_mode = 2;
    // One interval of a single base with nothing counted in it.
    c.alleleCounts = std::make_unique<LocusAlleleCount>(std::vector<TidInterval>{{0, 5, 6}});
    VCFHeader h;
    testing::internal::CaptureStderr();
    c.buildErrorModels(h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Not enough data. consensus mode is off!\n"), std::string::npos) << err;
    // Looks at all four lines, because hasConsensusModel would notice only the first.
    for (int n = 1; n <= 4; n++) EXPECT_EQ(metaValue(h, n), "") << n;
}

TEST(UmiModelHeader, LoadingChecksTheClassOfEachModel) {
    testutil::TempDir dir;
    VCFHeader h;
    // a base model where the indel model belongs, an indel model where the
    // base model belongs
    ASSERT_TRUE(storeErrorModel(simpleIndelModel(), 1, dir.path(), h));
    // Storing accepts any class under any number; the mismatch is found on loading, which then
    // leaves both models unset without throwing. Without a base model there is no consensus caller
    // either.
    ASSERT_TRUE(storeErrorModel(tableBaseModel(2), 2, dir.path(), h));
    UmiContext c(nullptr);
    c.tempDir = dir.path();
    c.loadErrorModels(h);
    EXPECT_FALSE(c.baseModel);
    EXPECT_FALSE(c.indelModel);
    EXPECT_FALSE(c.consensusCaller);

    VCFHeader bad;
    // Valid Base64 whose content is no model file. Unlike a model of the wrong class, this makes
    // loading throw, and the scratch files must be gone even then.
    bad.addMeta("consensus_mod_1", base64Encode("junk", 4, true).c_str());
    UmiContext b(nullptr);
    b.tempDir = dir.path();
    EXPECT_THROW(b.loadErrorModels(bad), InvalidArgument);
    EXPECT_EQ(testutil::runOutput("ls " + dir.path() + " | grep -c quorvane_dedup"), "0\n");
}

TEST(UmiModelHeader, LoadModelFilesSetsUpTheCallers) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("models");
    // The four files share one prefix and differ in their endings: .base, .indel, .duplex.base and
    // .duplex.indel.
    tableBaseModel(3)->save((prefix + ".base").c_str());
    simpleIndelModel()->save((prefix + ".indel").c_str());
    UmiContext maker(nullptr);
    maker.param.model.err_model_mode = 3;
    DuplexCount d;
    d.nDuplex = 1000;
    d.nDiff = 2;  // rate 0.001: phred 30
    d.nIndelAgree = 100;
    d.nAgreeIns = 4;
    d.nAgreeDel = 4;
    std::unique_ptr<UMIErrorModel> dBase, dIndel;
    testing::internal::CaptureStderr();
    maker.buildDuplexModels(d, &dBase, &dIndel, nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    dBase->save((prefix + ".duplex.base").c_str());
    dIndel->save((prefix + ".duplex.indel").c_str());
    const auto* im = dynamic_cast<const IndelErrorModel*>(dIndel->getModel(2, 0));
    // The expected phreds are worked out from the duplex model itself, as -10 times the log10
    // probability of a one-base insertion (1) or deletion (-1), rounded.
    const int insPhred = int(std::rint(-10 * im->stateLogProb(1, 1)));
    const int delPhred = int(std::rint(-10 * im->stateLogProb(-1, 1)));

    struct Row {
        const char* what;
        const char* tag;
        bool dropIndel;
        bool duplex;
    } rows[] = {{"with a tag", "XR", false, true},
                {"without a tag no duplex", "", false, false},
                {"without the indel model no duplex indel model", "XR", true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The file stays deleted for later rows, so the row that drops it has to be the last.
        if (r.dropIndel) std::remove((prefix + ".indel").c_str());
        UmiContext c(nullptr);
        c.param.umi_tag = r.tag;
        c.loadModelFiles(prefix);
        ASSERT_TRUE(c.baseModel);
        EXPECT_TRUE(c.consensusCaller);
        EXPECT_FALSE(c.rnaConsensusCaller);
        EXPECT_EQ(bool(c.indelModel), !r.dropIndel);
        EXPECT_EQ(bool(c.duplexConsensusCaller), r.duplex);
        EXPECT_EQ(bool(c.duplexBaseModel), r.duplex);
        // In the last row the duplex indel file still exists, but it is not used without the plain
        // indel model.
        EXPECT_EQ(bool(c.duplexIndelModel), r.duplex && !r.dropIndel);
        EXPECT_EQ(c.param.duplex, r.duplex ? 1 : 0);
        EXPECT_EQ(bool(c.eccModel), *r.tag != 0);
        if (!r.duplex) continue;
        EXPECT_EQ(c.param.pre_umi_error_rate, 30);
        // The duplex rate goes to the main block only; the nested duplex block is not itself in
        // duplex mode and keeps its own value.
        EXPECT_EQ(c.duplexParam.duplex, 0);
        EXPECT_EQ(c.duplexParam.pre_umi_error_rate, 255);
        if (r.dropIndel) continue;
        EXPECT_EQ(c.param.duplex_ins_phred, insPhred);
        EXPECT_EQ(c.param.duplex_del_phred, delPhred);
    }
}

// Distance 0 gives a model of another class than the matching one. Without RNA the matching mode
// is 0; with RNA it is 10 for distance 1 alone, and 90 once the distance is 2 or a Levenshtein
// distance is set.
TEST(UmiModelHeader, BarcodeModelOfTheSetUp) {
    struct Row {
        uint32_t rna, eccDist;
        int32_t lev;
        bool match;
        int mode;
    } rows[] = {{0, 0, 0, false, 0}, {0, 1, 0, true, 0}, {1, 1, 0, true, 10}, {1, 2, 0, true, 90},
                {1, 1, 1, true, 90}};
    for (const Row& r : rows) {
        UmiContext c(nullptr);
        c.param.umi_tag = "XR";
        c.rna = r.rna;
        c.eccDist = r.eccDist;
        c.eccLevDist = r.lev;
        c.initConsensusCallers();
        ASSERT_TRUE(c.eccModel);
        // No error model was loaded, so the set-up makes the barcode model but no consensus
        // caller.
        EXPECT_FALSE(c.consensusCaller);
        EXPECT_EQ(c.eccModel->tagName, "XR");
        EXPECT_EQ(c.eccModel->tagFormat.load(), -1);
        const auto* m = dynamic_cast<const BarcodeECCModelByMatch*>(c.eccModel);
        EXPECT_EQ(m != nullptr, r.match) << r.eccDist;
        if (!m) continue;
        EXPECT_EQ(m->mode, r.mode) << r.rna << " " << r.eccDist;
        EXPECT_EQ(m->eccDist, int(r.eccDist));
        EXPECT_EQ(m->levDist, std::abs(r.lev));
    }
}

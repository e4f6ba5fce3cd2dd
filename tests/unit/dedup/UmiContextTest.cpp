// The UMI context of the duplicate-marking algos: its defaults, the UMI
// options, borrowed copies, the report of an owner with a debug level and the
// reference window, judged by samtools faidx.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../../support/TestUtil.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/UmiContext.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"

// Checks the settings and side state that UmiContext carries for duplicate marking. The tests
// follow a context from its constructor defaults through setOptions, borrow, its destructor and
// fetchReference. A borrowed copy shares the owner's settings but starts with empty statistics and
// no reference window, and it stays silent when destroyed. Each options row and each window row
// runs on a new context, so no value carries over from the row before. Expected reference bases
// come from running samtools on a FASTA written by the test.
TEST(UmiContext, ConstructorChangesTheMainBlockOnly) {
    UmiContext c(nullptr);
    EXPECT_EQ(c.param.umi_tag, "");
    EXPECT_EQ(c.param.min_base_qual, 10);
    EXPECT_EQ(c.param.model.err_model_mode, 1);
    EXPECT_EQ(c.param.model.err_model_train_min_base_qual, 25);
    EXPECT_EQ(c.param.local_realign_nonoverlap, 0);
    // The two side blocks agree with each other and differ from the main block in all four values:
    // tag XR against an empty one, quality 0 against 10, mode 3 against 1, realignment 1 against
    // 0.
    for (const UMIParam* p : {&c.duplexParam, &c.rnaParam}) {
        EXPECT_EQ(p->umi_tag, "XR");
        EXPECT_EQ(p->min_base_qual, 0);
        EXPECT_EQ(p->model.err_model_mode, 3);
        EXPECT_EQ(p->local_realign_nonoverlap, 1);
    }
    EXPECT_EQ(c.borrowed, 0u);
    EXPECT_EQ(c.eccDist, 1u);
    EXPECT_EQ(c.polishSoftClips, 1u);
    EXPECT_EQ(c.tagCorrectedUmi, 1u);
    EXPECT_EQ(c.refMargin, 20);
    EXPECT_EQ(c.dedupSettings, nullptr);
}

TEST(UmiContext, SetOptions) {
    struct Row {
        const char* what;
        std::map<std::string, std::string> options;
        uint32_t eccDist;
        int32_t eccLevDist;
        uint32_t eccMode;
        int32_t minReads, minBaseQual;
        uint32_t polish;
        const char* umiTag;
        const char* groupSizeTag;
    };
    // In the Levenshtein row eccDist ends as 2 although umi_ecc_dist gives 5: a nonzero
    // umi_ecc_lev_dist replaces it with its absolute value, while eccLevDist keeps the sign. A
    // Levenshtein distance of 0, as in the row with all eight, leaves the 3 in place.
    const Row rows[] = {
        {"nothing given", {}, 1, 0, 0, 1, 10, 1, "", "XZ"},
        {"unknown keys are ignored", {{"umi_what", "7"}, {"min_reads", "9"}}, 1, 0, 0, 1, 10, 1, "", "XZ"},
        {"all eight",
         {{"umi_tag", "RX"},
          {"umi_ecc_mode", "2"},
          {"umi_ecc_dist", "3"},
          {"umi_min_reads", "4"},
          {"umi_min_base_qual", "15"},
          {"umi_polish_sc", "0"},
          {"umi_group_size_tag", "GS"},
          {"umi_ecc_lev_dist", "0"}},
         3, 0, 2, 4, 15, 0, "RX", "GS"},
        {"the Levenshtein distance overrides", {{"umi_ecc_lev_dist", "-2"}, {"umi_ecc_dist", "5"}}, 2, -2, 0, 1, 10, 1,
         "", "XZ"},
        {"a sign and the limits of 32 bits", {{"umi_min_reads", "+7"}, {"umi_min_base_qual", "-2147483648"}},
         1, 0, 0, 7, INT32_MIN, 1, "", "XZ"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        UmiContext c(nullptr);
        c.setOptions(r.options);
        EXPECT_EQ(c.eccDist, r.eccDist);
        EXPECT_EQ(c.eccLevDist, r.eccLevDist);
        EXPECT_EQ(c.eccMode, r.eccMode);
        EXPECT_EQ(c.param.min_reads, r.minReads);
        EXPECT_EQ(c.param.min_base_qual, r.minBaseQual);
        EXPECT_EQ(c.polishSoftClips, r.polish);
        EXPECT_EQ(c.param.umi_tag, r.umiTag);
        EXPECT_EQ(c.param.group_size_tag, r.groupSizeTag);
        // Stays 1 even in the rows that set umi_min_reads to 4 or 7, since the options reach the
        // main block and not the duplex one.
        EXPECT_EQ(c.duplexParam.min_reads, 1);
    }
    // A number that is not one whole 32-bit integer is refused naming its
    // source, never read as 0, its prefix or its low 32 bits.
    const std::pair<const char*, const char*> bad[] = {
        {"umi_min_reads", "x"}, {"umi_ecc_dist", "4294967299"}, {"umi_polish_sc", "12ab"}, {"umi_ecc_mode", ""},
        {"umi_ecc_lev_dist", " 1"}};
    // 4294967299 is 2^32 + 3, so cutting it to 32 bits would quietly give 3. The leading blank of
    // " 1" is refused, although the plus sign of "+7" is accepted above.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.first);
        UmiContext c(nullptr);
        c.algoName = "Dedup";
        try {
            c.setOptions({{b.first, b.second}}, "score-info file s.txt");
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Dedup: score-info file s.txt holds ") + b.first + "=" +
                                                 b.second + ", which is no whole number");
        }
    }
}

TEST(UmiContext, BorrowedCopies) {
    UmiContext owner(nullptr);
    // With no region set, the pointer comparison below could pass on two null pointers.
    ASSERT_TRUE(owner.param.setOption("training_region", "chr1:1-100"));
    owner.setOptions({{"umi_tag", "RX"}, {"umi_ecc_mode", "1"}});
    owner.algoName = "Dedup";
    owner.tempDir = "/tmp/x";
    owner.rmdup = 1;
    owner.rna = 1;
    owner.refMargin = 30;
    // The statistics and the window get nonzero values here, so that a copy which took them over
    // would show it below.
    owner.pairedStat.inputReads = 9;
    owner.refBases.assign(10, 'A');
    owner.refEnd = 10;
    const DedupParams settingsRecord;
    const DedupParams* settings = &settingsRecord;
    owner.dedupSettings = settings;
    std::unique_ptr<UmiContext> copy = owner.borrow();
    EXPECT_EQ(copy->borrowed, 1u);
    EXPECT_EQ(copy->param.umi_tag, "RX");
    // Equal addresses mean that owner and copy refer to one region object, not to two with the
    // same content.
    EXPECT_EQ(copy->param.training_region.get(), owner.param.training_region.get());
    EXPECT_EQ(copy->param.softclip_consensus_sw_param.get(), owner.param.softclip_consensus_sw_param.get());
    EXPECT_EQ(copy->eccMode, 1u);
    EXPECT_EQ(copy->algoName, "Dedup");
    EXPECT_EQ(copy->tempDir, "/tmp/x");
    EXPECT_EQ(copy->rmdup, 1u);
    EXPECT_EQ(copy->rna, 1u);
    EXPECT_EQ(copy->refMargin, 30);
    EXPECT_EQ(copy->dedupSettings, settings);
    // Statistics and the reference window are the copy's own.
    EXPECT_EQ(copy->pairedStat.inputReads, 0);
    EXPECT_TRUE(copy->refBases.empty());
    EXPECT_EQ(copy->refEnd, 0u);
    copy->unpairedStat.inputReads = 4;
    // The copy's 4 reads were counted as unpaired, so merging its paired statistics adds 0 and the
    // owner stays at 9.
    owner.pairedStat.merge(copy->pairedStat);
    EXPECT_EQ(owner.pairedStat.inputReads, 9);
}

TEST(UmiContext, OnlyAnOwnerWithDebugReports) {
    // Held by pointer because the report is written by the destructor: reset() runs it between the
    // start and the end of the stderr capture.
    std::unique_ptr<UmiContext> owner(new UmiContext(nullptr));
    owner->debug = 1;
    std::unique_ptr<UmiContext> copy = owner->borrow();
    EXPECT_EQ(copy->debug, 1);
    // The copy has both a debug level and a count to report, so its silence can only come from
    // being borrowed.
    copy->pairedStat.inputReads = 7;
    testing::internal::CaptureStderr();
    copy.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The unpaired groups are folded into the report.
    owner->pairedStat.inputReads = 2;
    // 2 paired and 3 unpaired reads give the 5 input reads of the report.
    owner->unpairedStat.inputReads = 3;
    testing::internal::CaptureStderr();
    owner.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "#UMI metrics\ninput reads: 5\noutput reads: 0\npair overlapped groups: 0\n"
              "pair non-overlapped groups: 0\n");
}

// Every window is what samtools faidx prints for the same region.
TEST(UmiContext, FetchReferenceAgainstFaidx) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir("umictx");
    std::mt19937 rng(119);
    std::string seq;
    for (int i = 0; i < 150; ++i) seq += "ACGT"[rng() % 4];
    std::string fasta = ">chr1\n";
    // Lines of 60, 60 and 30 bases make a window such as 30-80 cross a line break of the file.
    for (size_t i = 0; i < seq.size(); i += 60) fasta += seq.substr(i, 60) + "\n";
    const std::string fa = dir.write("ref.fa", fasta);
    ASSERT_EQ(system(("samtools faidx '" + fa + "'").c_str()), 0);
    FAHandle ref(fa.c_str());
    // The window reaches twice the margin on both sides, but at least 10 bases: 50-60 with margin
    // 5 gives 40-70, and 0-1 with margin 0 ends at 1 + 10 = 11. It is cut at the contig's ends, 0
    // and 150. The empty region 100-100 fetches nothing and leaves both bounds at 0.
    const struct {
        uint32_t start, end;
        int32_t margin;
        uint32_t wantStart, wantEnd;
    } rows[] = {
        {5, 100, 20, 0, 120}, {50, 60, 20, 30, 80}, {50, 60, 5, 40, 70},
        {140, 150, 20, 120, 150}, {100, 100, 20, 0, 0}, {0, 1, 0, 0, 11},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.start) + "-" + std::to_string(r.end) + " margin " + std::to_string(r.margin));
        UmiContext c(nullptr);
        c.refMargin = r.margin;
        c.fetchReference(ContigRef{"chr1", &ref}, r.start, r.end);
        EXPECT_EQ(c.refStart, r.wantStart);
        EXPECT_EQ(c.refEnd, r.wantEnd);
        if (r.wantEnd == 0) {
            EXPECT_TRUE(c.refBases.empty());
            continue;
        }
        // The window is 0-based and half-open while samtools counts from 1 and includes the end,
        // so only the start moves: 30-80 becomes chr1:31-80.
        const std::string region = "chr1:" + std::to_string(c.refStart + 1) + "-" + std::to_string(c.refEnd);
        std::string want;
        for (const std::string& l : testutil::lines(testutil::runOutput("samtools faidx '" + fa + "' " + region)))
            if (l[0] != '>') want += l;
        EXPECT_EQ(std::string(c.refBases.data(), c.refEnd - c.refStart), want);
    }
    UmiContext c(nullptr);
    c.algoName = "Dedup";
    // The FASTA holds chr1 only; an unknown contig must throw instead of leaving an empty window.
    EXPECT_THROW(c.fetchReference(ContigRef{"chrX", &ref}, 10, 20), RuntimeError);
}

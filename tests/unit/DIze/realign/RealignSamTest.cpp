// Reading the aligner's SAM text back into clip realignments and candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../ClipFixtures.h"
#include "algo/DIze/realign/RealignSam.h"

namespace {

using clipfix::clip;

// An alignment line with 11 fields (or `fields` fields).
std::string sam(const std::string& qname, int flag, const std::string& rname, int pos, int mapq = 60,
                int fields = 11) {
    // The first five fields come from the arguments, the rest from the array up to the number
    // asked for: 10 drops the base qualities, 12 adds an optional tag, and 13 is the most the
    // array can fill.
    std::string s = qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t" +
                    std::to_string(mapq);
    const char* rest[] = {"30M", "*", "0", "0", "ACGT", "IIII", "NM:i:0", "AS:i:30"};
    for (int i = 5; i < fields; ++i) s += std::string("\t") + rest[i - 5];
    return s + "\n";
}

const std::string kHeader = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chrUn_x_random\tLN:5000\n";

RealignCandidate candidate(const std::string& contig, int32_t pos1, int32_t pos2, int dir = 0,
                           int32_t shift1 = 0, int32_t shift2 = 0) {
    RealignCandidate c;
    c.contig = contig;
    c.pos1 = pos1;
    c.pos2 = pos2;
    c.dir = dir;
    c.shift1 = shift1;
    c.shift2 = shift2;
    // The two lengths differ, so an end computed from the wrong side's length would show in the
    // position.
    c.seq1 = std::string(40, 'A');
    c.seq2 = std::string(30, 'C');
    return c;
}

// One reader call over text with a clip at 1000 on chr1 and on
// chrUn_x_random, and the candidate lists given.
struct Reading {
    testutil::TempDir dir{"realign_sam"};
    BaseBlockPool pool;
    ClipLists clips;
    // These pointers lead into clips, so a clip list must not grow once its pointer has been
    // taken.
    ClipPointerLists chosen;
    ClipRealignments realigns;
    RealignCandidateLists lists;
    // While coverage and samples are empty, positions and spans decide alone; a test that fills
    // both gets the choice by depth ratio.
    std::vector<CoverageReader> coverage;
    std::vector<std::string> samples;
    std::string err;

    Reading() {
        for (const char* c : {"chr1", "chrUn_x_random"}) {
            clips[c].push_back(clip(pool, 'R', 1000, std::string(30, 'G'), "TTTT"));
            chosen[c].push_back(&clips[c][0]);
            // A hit is stored under the index in the read name, so each contig needs one entry per
            // clip.
            realigns[c].resize(1);
        }
    }
    int read(const std::string& text, bool lenient = true, int32_t maxSvLen = 3000) {
        const std::string path = dir.write("in.sam", text);
        testing::internal::CaptureStderr();
        const int rc = readRealignedSam(path, chosen, coverage, samples, realigns, lists, maxSvLen, lenient);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    const ClipRealignment& hit(const char* contig = "chr1") { return realigns[contig][0]; }
};

TEST(RealignSam, HeaderOnlyChangesNothing) {
    Reading r;
    r.lists.delDupSingle.push_back(candidate("chr1", 1000, 5000));
    EXPECT_EQ(r.read(kHeader), 0);
    EXPECT_EQ(r.hit().pos, ClipRealignment::kNoHit);
    EXPECT_EQ(r.lists.delDupSingle[0].pos2, 5000);
    EXPECT_EQ(r.err, "");
}

TEST(RealignSam, ClipHitsPreferTheirOwnContigAndTheNearer) {
    // Distances count from the clip at 1000. A hit on the clip's own contig wins over one
    // elsewhere however far it lies, 9000 over chr2:50. Among own hits a strictly nearer one
    // replaces, so 900 and 1100, both 100 away, keep the first. Among hits elsewhere the first
    // stays.
    const struct {
        const char* name;
        std::string lines;
        bool lenient;
        std::string contig;
        int32_t pos;
    } cases[] = {
        {"tie keeps the first", sam("RS_chr1_0", 0, "chr1", 900) + sam("RS_chr1_0", 0, "chr1", 1100), true, "chr1",
         900},
        {"nearer replaces", sam("RS_chr1_0", 0, "chr1", 5000) + sam("RS_chr1_0", 0, "chr1", 1200), true, "chr1",
         1200},
        {"farther stays out", sam("RS_chr1_0", 0, "chr1", 1200) + sam("RS_chr1_0", 0, "chr1", 5000), true, "chr1",
         1200},
        {"own beats other", sam("RS_chr1_0", 0, "chr2", 50) + sam("RS_chr1_0", 0, "chr1", 9000), true, "chr1", 9000},
        {"other never beats own", sam("RS_chr1_0", 0, "chr1", 9000) + sam("RS_chr1_0", 0, "chr2", 1000), true,
         "chr1", 9000},
        {"other stored first", sam("RS_chr1_0", 0, "chr2", 50) + sam("RS_chr1_0", 0, "chr2", 1000), true, "chr2",
         50},
        {"unmapped skipped", sam("RS_chr1_0", 4, "chr1", 1000) + sam("RS_chr1_0", 0, "chr1", 3000), true, "chr1",
         3000},
        {"reverse taken when lenient", sam("RS_chr1_0", 16, "chr1", 700), true, "chr1", 700},
        {"reverse skipped when strict", sam("RS_chr1_0", 16, "chr1", 700), false, "", ClipRealignment::kNoHit},
        {"other contig skipped when strict", sam("RS_chr1_0", 0, "chr2", 700), false, "", ClipRealignment::kNoHit},
        {"twelve fields", sam("RS_chr1_0", 0, "chr1", 1500, 60, 12), true, "chr1", 1500},
        {"FS and FD lines", sam("FS_chr1_0", 0, "chr1", 10) + sam("FD_L_0", 0, "chr1", 10), true, "",
         ClipRealignment::kNoHit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unmapped line lies at distance 0 and would win if flag 4 were ignored. Flag 16, the
        // reverse strand, is accepted when the reading is lenient and skipped when it is strict.
        // FS and FD lines pass without a message, unlike an unknown prefix.
        Reading r;
        EXPECT_EQ(r.read(kHeader + c.lines, c.lenient), 0);
        EXPECT_EQ(r.hit().contig, c.contig);
        EXPECT_EQ(r.hit().pos, c.pos);
        EXPECT_EQ(r.err, "");
    }
}

TEST(RealignSam, ContigNamesWithUnderscores) {
    // The name splits into five parts at the underscores. The first is the prefix, the last the
    // index, and those between make up the contig chrUn_x_random again.
    Reading r;
    EXPECT_EQ(r.read(sam("RS_chrUn_x_random_0", 0, "chrUn_x_random", 1010, 37)), 0);
    EXPECT_EQ(r.hit("chrUn_x_random").pos, 1010);
    EXPECT_EQ(r.hit("chrUn_x_random").mapq, 37);
    EXPECT_EQ(r.hit("chr1").pos, ClipRealignment::kNoHit);
}

TEST(RealignSam, LastLineWithoutNewlineIsReadWhole) {
    Reading r;
    // Dropping the unfinished line would leave the hit at 1500; read whole, it lies at 1001,
    // nearer to the clip, and takes over.
    EXPECT_EQ(r.read(sam("RS_chr1_0", 0, "chr1", 1500) + "RS_chr1_0\t0\tchr1\t1001\t60\t30M\t*\t0\t0\tACGT\tI"), 0);
    EXPECT_EQ(r.hit().pos, 1001);
}

TEST(RealignSam, OneSidedCandidates) {
    // DS: pos2 moves to an alignment nearer pos1 (1000) than pos2 (5000).
    // IS (pos1 5000, pos2 1000, dir 1, shift1 10): P = POS + 10 becomes pos1
    // when 0 <= P - pos2 <= maxSvLen (3000) and P - pos2 < 5010 - 1000.
    const struct {
        const char* name;
        std::string line;
        // The upper limit is inclusive: 3990 + 10 - 1000 = 3000 is taken, 3001 is not. 980 + 10 =
        // 990 lies 10 before pos2, so the difference is negative and the side wrong.
        int32_t ds2, is1;
    } cases[] = {
        {"DS nearer", sam("DS_chr1_0", 0, "chr1", 3000), 3000, 5000},
        {"DS farther", sam("DS_chr1_0", 0, "chr1", 8000), 5000, 5000},
        {"DS reverse", sam("DS_chr1_0", 16, "chr1", 3000), 5000, 5000},
        {"DS other contig", sam("DS_chr1_0", 0, "chr2", 3000), 5000, 5000},
        {"IS inside", sam("IS_chr1_0", 0, "chr1", 2990), 5000, 3000},
        {"IS at maxSvLen", sam("IS_chr1_0", 0, "chr1", 3990), 5000, 4000},
        {"IS past maxSvLen", sam("IS_chr1_0", 0, "chr1", 3991), 5000, 5000},
        {"IS wrong side", sam("IS_chr1_0", 0, "chr1", 980), 5000, 5000},
        {"IS reverse", sam("IS_chr1_0", 16, "chr1", 2990), 5000, 5000},
        {"IS other contig", sam("IS_chr1_0", 0, "chrUn_x_random", 2990), 5000, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r;
        // Both lists hold a candidate with index 0, so each line also shows that its prefix
        // reaches its own list and leaves the other alone.
        r.lists.delDupSingle.push_back(candidate("chr1", 1000, 5000));
        r.lists.invSingle.push_back(candidate("chr1", 5000, 1000, 1, 10));
        EXPECT_EQ(r.read(kHeader + c.line), 0);
        EXPECT_EQ(r.lists.delDupSingle[0].pos2, c.ds2);
        EXPECT_EQ(r.lists.invSingle[0].pos1, c.is1);
    }
}

TEST(RealignSam, TwoSidedCandidatesPairTheirSides) {
    // ID L forward: bp = POS + shift1 (5); R forward: POS + shift2 (7). The
    // narrowest pairing narrower than the present span wins.
    Reading r;
    // The span of 1000000 lets the first pairing in. Candidate 0 can join 1005 or 3005 to 5007,
    // spans of 4002 and 2002, and ends with the second.
    r.lists.invDouble.push_back(candidate("chr1", 0, 1000000, 0, 5, 7));
    r.lists.invDouble.push_back(candidate("chr1", 0, 1000000, 0, 5, 7));
    r.lists.delDupDouble.push_back(candidate("chr1", 0, 1000000));
    const std::string text = kHeader + sam("ID_L_0", 0, "chr1", 1000) + sam("ID_L_0", 0, "chr1", 3000) +
                             sam("ID_R_0", 0, "chr1", 5000) +
                             // R of candidate 1 before any L of it: pairs with candidate 0's L sides.
                             sam("ID_R_1", 0, "chr1", 4000) +
                             // DD L reverse: bp = POS; R reverse: POS + 30.
                             sam("DD_L_0", 16, "chr1", 9000) + sam("DD_R_0", 16, "chr1", 2000);
    EXPECT_EQ(r.read(text), 0);
    const RealignCandidate& a = r.lists.invDouble[0];
    EXPECT_EQ(a.contig, "chr1");
    EXPECT_EQ(a.pos1, 3005);
    EXPECT_EQ(a.pos2, 5007);
    // A line changes the candidate it names and no other: 3005 to 4007 spans 1002, narrower than
    // candidate 0's 2002, yet it goes to candidate 1.
    const RealignCandidate& b = r.lists.invDouble[1];
    EXPECT_EQ(b.pos1, 3005);
    EXPECT_EQ(b.pos2, 4007);
    const RealignCandidate& d = r.lists.delDupDouble[0];
    // On the reverse strand the sides change places: the R alignment at 2000 + 30 becomes pos1,
    // the lower end, and the L alignment at 9000 becomes pos2.
    EXPECT_EQ(d.pos1, 2030);
    EXPECT_EQ(d.pos2, 9000);
}

TEST(RealignSam, MalformedTextStopsTheReading) {
    // A line that cannot be parsed or whose name leads to no entry ends the reading with -1. An
    // unknown prefix is reported and skipped, and the result stays 0. Messages show the fields
    // parted by spaces, not tabs.
    const struct {
        const char* name;
        std::string text;
        int rc;
        std::string err;
    } cases[] = {
        {"ten fields", sam("RS_chr1_0", 0, "chr1", 10, 60, 10) + sam("RS_chr1_0", 0, "chr1", 1000), -1,
         "Wrong line from: @: RS_chr1_0 0 chr1 10 60 30M * 0 0 ACGT\n"},
        {"two name parts", sam("RS_0", 0, "chr1", 10), -1, "Wrong Qname: RS 0\n"},
        {"index not a number", sam("RS_chr1_x", 0, "chr1", 10), -1, "Wrong Qname: RS chr1 x\n"},
        {"position not a number", "RS_chr1_0\t0\tchr1\t1x\t60\t30M\t*\t0\t0\tA\tI\n", -1,
         "Wrong line from: @: RS_chr1_0 0 chr1 1x 60 30M * 0 0 A I\n"},
        {"index past the list", sam("DS_chr1_3", 0, "chr1", 10), -1,
         "Wrong line from: @: DS_chr1_3 0 chr1 10 60 30M * 0 0 ACGT IIII\n"},
        {"clip of an unknown contig", sam("RS_chr9_0", 0, "chr9", 10), -1,
         "Wrong line from: @: RS_chr9_0 0 chr9 10 60 30M * 0 0 ACGT IIII\n"},
        {"unknown prefix skipped", sam("XX_chr1_0", 0, "chr1", 1000) + sam("RS_chr1_0", 0, "chr1", 1000), 0,
         "Unrecognized SV prefix: XX\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r;
        // A list of one DS candidate makes index 3 run past the end.
        r.lists.delDupSingle.push_back(candidate("chr1", 1000, 5000));
        EXPECT_EQ(r.read(c.text), c.rc);
        std::string want = c.err;
        const size_t at = want.find('@');
        // The @ stands for the path of the SAM file, which is not known until the temporary folder
        // exists. Expected text without @ is compared as it is.
        if (at != std::string::npos) want.replace(at, 1, r.dir.file("in.sam"));
        EXPECT_EQ(r.err, want);
        // Nothing after the stop is applied.
        EXPECT_EQ(r.hit().pos, c.rc == 0 ? 1000 : ClipRealignment::kNoHit);
    }
}

TEST(RealignSam, MissingFileIsReported) {
    Reading r;
    std::vector<CoverageReader> cov;
    testing::internal::CaptureStderr();
    const std::string path = r.dir.file("none.sam");
    // Reading::read would create the file first, so the reader is called directly here.
    EXPECT_EQ(readRealignedSam(path, r.chosen, cov, r.samples, r.realigns, r.lists, 100, true), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open SAM file " + path), std::string::npos) << err;
}

// Two samples: the depth ratio (second / first) over [P - 50, P + 50)
// decides. The second sample has half the depth in [2000, 9000).
TEST(RealignSam, TwoSamplesFollowTheDepthRatio) {
    Reading r;
    for (const char* sample : {"t", "n"}) {
        // The first sample is the divisor: t stays at 20 and n falls to 10 at positions 2000 to
        // 8999, so the ratio is 0.5 there and 1 outside.
        std::vector<uint32_t> depth(20000, 20);
        if (sample[0] == 'n')
            for (size_t i = 2000; i < 9000; ++i) depth[i - 1] = 10;
        std::string bytes(reinterpret_cast<const char*>(depth.data()), depth.size() * 4);
        // The file name is the sample's prefix, the contig and .bpu. samples and coverage grow
        // together, one entry per sample, with t first.
        r.dir.write(std::string(sample) + "_chr1.bpu", bytes);
        r.samples.push_back(r.dir.file(sample));
        r.coverage.emplace_back();
    }
    RealignCandidate is = candidate("chr1", 5000, 1000, 1, 10);
    // 0.8 lies between the two ratios on offer, so 0.5 gets in and 1 does not.
    is.ratio1 = 0.8f;
    r.lists.invSingle.push_back(is);
    RealignCandidate id = candidate("chr1", 100, 15000, 0, 5, 7);
    // Both sides start with ratio 1. L at 4005 and R at 6007 come to 0.5 + 0.5 = 1, below the 1 +
    // 1 at the outset.
    id.ratio1 = id.ratio2 = 1;
    id.depth1 = {20, 20};
    r.lists.invDouble.push_back(id);
    const std::string text = kHeader +
                             // IS: ratio 1 at 9990 + 10 stays out; 0.5 at 2990 + 10 moves pos1.
                             sam("IS_chr1_0", 0, "chr1", 9990) + sam("IS_chr1_0", 0, "chr1", 2990) +
                             // ID: the L slot takes the lower ratio (0.5 at 4005), R at 6007 pairs with it.
                             sam("ID_L_0", 0, "chr1", 12000) + sam("ID_L_0", 0, "chr1", 4000) +
                             sam("ID_R_0", 0, "chr1", 6000);
    // With maxSvLen at 100000 the IS hit at 10000 is in range, 9000 from pos2, so its depth ratio
    // is what has to keep it out.
    EXPECT_EQ(r.read(text, true, 100000), 0) << r.err;
    const RealignCandidate& a = r.lists.invSingle[0];
    EXPECT_EQ(a.pos1, 3000);
    EXPECT_FLOAT_EQ(a.ratio1, 0.5f);
    EXPECT_EQ(a.depth2, (std::vector<float>{20, 10}));
    const RealignCandidate& b = r.lists.invDouble[0];
    EXPECT_EQ(b.pos1, 4005);
    EXPECT_EQ(b.pos2, 6007);
    EXPECT_EQ(b.depth1, (std::vector<float>{20, 10}));
    EXPECT_EQ(b.depth2, (std::vector<float>{20, 10}));
}

}  // namespace

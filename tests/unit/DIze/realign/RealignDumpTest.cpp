// FASTQ dumps for the external aligner, imprecise records from realigned
// clips, the two ways a candidate moves to its realigned sides, and the
// coverage files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../ClipFixtures.h"
#include "algo/DIze/realign/RealignDump.h"
#include "base/Exception.h"

namespace {

using clipfix::clip;
using clipfix::MemOut;

RealignCandidate candidate(const std::string& contig, const std::string& s1, const std::string& s2) {
    RealignCandidate c;
    c.contig = contig;
    c.seq1 = s1;
    c.seq2 = s2;
    return c;
}

// The index counts through the whole list, not per contig, so the second chr1 candidate has index
// 2. A paired name holds no contig; prefix, side and index lead back to the candidate. The bases
// fill the quality line too, and the single dump takes seq1 alone.
TEST(RealignDump, CandidateRecordNames) {
    const std::vector<RealignCandidate> list{candidate("chr1", "ACG", "TTA"), candidate("chr2", "GGC", "CAT"),
                                             candidate("chr1", "AAC", "GTT")};
    MemOut out;
    dumpPairedCandidates(list, out.f, "DD");
    dumpSingleCandidates(list, out.f, "IS");
    EXPECT_EQ(out.text(),
              "@DD_L_0\nACG\n+\nACG\n@DD_R_0\nTTA\n+\nTTA\n@DD_L_1\nGGC\n+\nGGC\n@DD_R_1\nCAT\n+\nCAT\n"
              "@DD_L_2\nAAC\n+\nAAC\n@DD_R_2\nGTT\n+\nGTT\n"
              "@IS_chr1_0\nACG\n+\nACG\n@IS_chr2_1\nGGC\n+\nGGC\n@IS_chr1_2\nAAC\n+\nAAC\n");
}

TEST(RealignDump, ClipsDumpedByMappingQualityLengthAndSupport) {
    BaseBlockPool pool;
    ClipLists lists;
    auto& l = lists["chr1"];
    // support, mapping-quality sum, clip length
    const struct {
        // The mean quality must reach 5. Then a clip over 20 bases needs support 5, while one over
        // 25 gets by with 4, so a longer text makes up for a missing read.
        uint32_t support, mapqSum;
        int clipLength;
        bool dumped;
    } cases[] = {
        {10, 49, 30, false},  // mean 4.9
        {10, 50, 30, true},   // mean 5.0; a < 30 and support >= b
        {10, 600, 20, false}, // clip at limit a (20) and under limit c (25)
        {3, 600, 26, false},  // c < 26 but support 3 < d
        {4, 600, 26, true},   // c < 26 and support >= d
        {0, 0, 40, false},    // no support: mean 0
    };
    for (const auto& c : cases)
        l.push_back(
            clip(pool, 'R', 100, std::string(size_t(c.clipLength - 1), 'C') + "A", "GGTT", c.support, c.mapqSum));
    l.push_back(clip(pool, 'L', 100, std::string(40, 'A'), "GGTT", 10, 600));
    l.back().available = 0;  // inactive
    std::vector<PMUGroup> groups;
    // Nine stale entries stand against seven clips: the dump must cut the list to one entry per
    // clip and reset each position, or old hits would pass for new ones.
    std::vector<ClipRealignment> realigns(9);
    for (ClipRealignment& r : realigns) r.pos = 5;
    MemOut out;
    std::vector<PointMtStruct*> chosen;
    for (PointMtStruct& r : l) chosen.push_back(&r);
    dumpClipsForRealignment(chosen, "chr1", groups, lists, realigns, out.f, 20, 25, 5, 4);
    ASSERT_EQ(realigns.size(), l.size());
    std::string expect;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(realigns[i].pos, ClipRealignment::kNoHit);
        if (!cases[i].dumped) {
            EXPECT_EQ(realigns[i].support, 0) << i;
            continue;
        }
        const std::string seq = std::string(size_t(cases[i].clipLength - 1), 'C') + "A";
        // The index in the name is the clip's place in the list, skipped clips included, so the
        // dumped ones are RS_chr1_1 and RS_chr1_4.
        expect += "@RS_chr1_" + std::to_string(i) + "\n" + seq + "\n+\n" + seq + "\n";
        EXPECT_EQ(realigns[i].support, int(cases[i].support));
        EXPECT_DOUBLE_EQ(realigns[i].ratio, double(cases[i].mapqSum) / cases[i].support);
    }
    EXPECT_EQ(out.text(), expect);
}

TEST(RealignDump, RealignedClipsBecomeImpreciseRecords) {
    BaseBlockPool pool;
    ClipLists lists;
    auto& l = lists["chr1"];
    // An R clip's deletion runs from the clip to the hit, 1000 to 5000. An L clip's starts behind
    // the realigned text, 900 + 30 = 930, and ends at the clip, so its length is 4070.
    l.push_back(clip(pool, 'R', 1000, std::string(30, 'G'), "TTTT"));  // hit 5000 on chr1
    l.push_back(clip(pool, 'L', 5000, "C" + std::string(29, 'A'), "TT"));  // hit 900 on chr1
    l.push_back(clip(pool, 'R', 2000, "ACGT", "TT"));  // hit on chr2
    l.push_back(clip(pool, 'R', 3000, "ACGT", "TT"));  // no hit
    l.push_back(clip(pool, 'R', 4000, "ACGT", "TT"));  // inactive
    l.back().available = 0;
    l.push_back(clip(pool, 'R', 7000, "ACGT", "TT"));  // hit 7100: 100 bases, under the minimum
    lists["chr3"].push_back(clip(pool, 'R', 10, "ACGT", "TT"));
    ClipRealignments realigns;
    auto& h = realigns["chr1"];
    h.resize(l.size());
    h[0].contig = "chr1", h[0].pos = 5000;
    h[1].contig = "chr1", h[1].pos = 900;
    h[2].contig = "chr2", h[2].pos = 800;
    h[4].contig = "chr1", h[4].pos = 9000;
    h[5].contig = "chr1", h[5].pos = 7100;
    for (bool reportOther : {false, true}) {
        SCOPED_TRACE(reportOther);
        // Reporting turns clips inactive, so each round works on its own copy; chosen points into
        // that copy and has to be filled after it is made.
        ClipLists work = lists;
        std::vector<PMUGroup> groups;
        std::vector<JunctionSeq> js;
        MemOut out;
        int counter = 0;
        testing::internal::CaptureStderr();
        ClipPointerLists chosen;
        for (auto& [contig, clips] : work)
            for (PointMtStruct& r : clips) chosen[contig].push_back(&r);
        reportClipRealignments(chosen, realigns, out.sink(), &counter, groups, js, reportOther, 150, 100000);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.text(),
                  "chr1\t1000\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=4000;SOMATIC;"
                  "CIEND=-100,100;END=5000\tGT\t./.\n"
                  "chr1\t930\t.\tC\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=4070;SOMATIC;"
                  "CIEND=-100,100;END=5000\tGT\t./.\n");
        std::string expectErr = "Unable to find hit record for chr3\n";
        if (reportOther)
            expectErr = "chr1\tchr2\t800\t.\tA\t<FUS>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=FUS;SVLEN=1204;"
                        "SOMATIC;CIEND=-100,100;END=2004\tGT\t./.\n" + expectErr;
        EXPECT_EQ(err, expectErr);
        // With reportOther clear, the hit on chr2 yields no text and no count, yet its clip is
        // used up like the others with a hit.
        EXPECT_EQ(counter, reportOther ? 3 : 2);
        // Every realigned active clip leaves its junction and goes inactive.
        ASSERT_EQ(js.size(), 4u);
        // The four junctions come from clips 0, 1, 2 and 5; clip 5 leaves one although its 100
        // bases are under the minimum of 150 and give no record.
        EXPECT_EQ(js[0], JunctionSeq("TTTT" + std::string(30, 'G'), 4));
        EXPECT_EQ(js[1], JunctionSeq("TT" + std::string("C") + std::string(29, 'A'), 2));
        // Clip 3 stays active because it has no hit; clip 4 was inactive from the start, and its
        // hit at 9000 is ignored.
        const std::vector<bool> active{false, false, false, true, false, false};
        for (size_t i = 0; i < active.size(); ++i) EXPECT_EQ(work["chr1"][i].isActive(groups), active[i]) << i;
    }
}

TEST(RealignPairing, BestScoreMovesToTheLowerRatioSum) {
    // Slot 1 holds the L side, slot 0 the R side. A ratio is the second sample's depth over the
    // first's, so the slots stand for 0.5 and 2. The score is the slot's ratio plus the new
    // side's, and it must be strictly below the best: 1 + 0.5 does not beat 1.5.
    DepthSlotMap slots;
    slots["chr1"][1] = DepthSlot{{10, 5}, 1000};  // ratio 0.5
    slots["chr1"][0] = DepthSlot{{10, 20}, 3000};
    const struct {
        int side;
        int32_t a;
        float best;
        std::vector<float> depth;
        bool moved;
    } cases[] = {
        {1, 2000, 10, {10, 10}, true},     // 1 + 0.5 < 10
        {1, 500, 10, {10, 10}, false},     // forward: the L slot must lie before a
        {1, 2000, 1.5f, {10, 10}, false},  // not below the best
        {0, 2000, 10, {10, 10}, true},     // reverse: the slot lies after a
        {1, 2000, 10, {10, 40}, false},    // ratio 4 not below ratio2
        {1, 2000, 10, {7}, true},          // one sample: -1 + 0.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side << " " << c.a << " " << c.best);
        RealignCandidate k;
        // ratio2 caps the new side's own ratio: with depths 10 and 40 the sum 4.5 beats 10, but 4
        // is not below 3 and nothing moves.
        k.ratio2 = 3;
        k.pos1 = 1, k.pos2 = 2;
        float best = c.best;
        pairBestScore(k, slots, best, c.depth, c.a, c.side, "chr1");
        EXPECT_EQ(k.pos1 != 1, c.moved);
        if (!c.moved) {
            EXPECT_EQ(best, c.best);
            continue;
        }
        const DepthSlot& s = slots["chr1"][size_t(c.side)];
        // The slot's position goes to pos1 and a to pos2 in either direction, so the reverse case
        // ends with 3000 and 2000.
        EXPECT_EQ(k.pos1, s.pos);
        EXPECT_EQ(k.pos2, c.a);
        EXPECT_EQ(k.dir, c.side);
        EXPECT_EQ(k.contig, "chr1");
        EXPECT_EQ(k.depth1, s.depth);
        EXPECT_EQ(k.depth2, c.depth);
        EXPECT_FLOAT_EQ(best, (c.depth.size() == 2 ? c.depth[1] / c.depth[0] : -1.0f) + s.depth[1] / s.depth[0]);
    }
    RealignCandidate k;
    float best = 10;
    pairBestScore(k, slots, best, {10, 10}, 2000, 1, "chr9");  // no slots for the contig
    EXPECT_EQ(k.pos1, 0);
}

// Gives each test a folder of its own for depth files. The readers take a prefix such as the
// folder plus /t and add the contig and the ending themselves.
class CoverageFiles : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_cov_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // values[k] is the depth at position k + 1.
    std::string write(const std::string& prefix, const std::string& contig, const std::vector<uint32_t>& values) {
        const std::string path = dir + "/" + prefix + "_" + contig + ".bpu";
        // The file is a bare array of 32-bit depths in the machine's byte order, so position p
        // sits at byte 4 * (p - 1). The stream closes on return, which flushes the data before a
        // reader opens the file.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
        return path;
    }

    std::string dir;
};

TEST_F(CoverageFiles, MeanOverAWindowTable) {
    std::vector<uint32_t> v(150);
    // Neighbouring values differ by 3, so a window off by one position shows in the mean: [10, 20)
    // covers the values 28 to 55 and gives 41.5, one position later 44.5.
    for (size_t k = 0; k < v.size(); ++k) v[k] = uint32_t(3 * k + 1);
    write("t", "chr1", v);
    auto sum = [&](int from, int to) {  // positions [from, to)
        double s = 0;
        for (int p = from; p < to; ++p) s += v[size_t(p - 1)];
        return s;
    };
    CoverageReader reader;
    const std::string prefix = dir + "/t";
    const struct {
        // A window past the end still divides by its full length, here 50 values by 100. A start
        // of 0 is moved to 1 instead, and the divisor shrinks with it from 10 to 9.
        int64_t a, b;
        double expect;
    } cases[] = {
        {100, 200, sum(100, 150) / 100},  // 50 values over 100
        {10, 20, sum(10, 20) / 10},
        {150, 160, 0},                    // start at the number of values
        {151, 160, 0},
        {20, 20, 0},
        {30, 20, 0},
        {0, 10, sum(1, 10) / 9},          // a start of 0 reads from the first value
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(reader.meanCoverage(prefix, c.a, c.b, "chr1"), float(c.expect)) << c.a << " " << c.b;
    EXPECT_EQ(reader.openCoverageFile(prefix, "chr1").count, 150u);
    // A missing file is no coverage; a contig name never leaves the folder.
    EXPECT_EQ(reader.meanCoverage(prefix, 10, 20, "chr2"), 0.0f);
    EXPECT_EQ(reader.openCoverageFile(prefix, "chr2").count, 0u);
    EXPECT_EQ(reader.openCoverageFile(prefix, "../t_chr1").count, 0u);
}

TEST_F(CoverageFiles, MeanCoveragesPerSample) {
    write("t", "chr1", std::vector<uint32_t>(100, 30));
    write("n", "chr1", std::vector<uint32_t>(100, 10));
    std::vector<CoverageReader> readers(2);
    const std::vector<std::string> prefixes{dir + "/t", dir + "/n"};
    // The ends may come in either order; without a swap, 50 to 40 would run backwards and have
    // mean 0. Two different contigs span no window, so each sample gets -1.
    EXPECT_EQ(meanCoverages(readers, prefixes, 50, 40, "chr1", "="), (std::vector<float>{30, 10}));
    EXPECT_EQ(meanCoverages(readers, prefixes, 40, 50, "chr1", "chr1"), (std::vector<float>{30, 10}));
    EXPECT_EQ(meanCoverages(readers, prefixes, 40, 50, "chr1", "chr2"), (std::vector<float>{-1, -1}));
}

TEST_F(CoverageFiles, FileCutAfterOpeningIsReportedWithItsOffset) {
    const std::string path = write("t", "chr1", std::vector<uint32_t>(150, 7));
    CoverageReader reader;
    // This read opens the file and fixes the count at 150. The same reader has to go on after the
    // cut: one that opened the short file would find 10 values and return 0 for position 20.
    EXPECT_FLOAT_EQ(reader.meanCoverage(dir + "/t", 1, 11, "chr1"), 7.0f);
    // 40 bytes keep positions 1 to 10. Position 20 starts at byte 19 * 4 = 76, the offset in the
    // message.
    ASSERT_EQ(truncate(path.c_str(), 40), 0);
    try {
        reader.meanCoverage(dir + "/t", 20, 30, "chr1");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to read coverage file " + path +
                                             ", corrupted/truncated file at offset 76"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(CoverageFiles, NarrowestPairingFollowsTheDepthRatio) {
    // Tumour depth doubles inside [1000, 3000) on chr1; normal stays flat.
    std::vector<uint32_t> t(5000, 20), n(5000, 20);
    for (size_t k = 999; k < 2999; ++k) t[k] = 40;
    write("t", "chr1", t);
    write("n", "chr1", n);
    std::vector<CoverageReader> readers(2);
    const std::vector<std::string> prefixes{dir + "/t", dir + "/n"};
    PositionListMap lists;
    lists["chr1"][1] = {500, 1000, 1500};
    lists["chr1"][0] = {3500, 3000};
    RealignCandidate k;
    // The starting span of 4800 is wider than each pair on offer: from 500, 1000 and 1500 up to
    // 3000 the spans are 2500, 2000 and 1500.
    k.pos1 = 100, k.pos2 = 4900;
    // Forward: pairs (g, 3000); every window has normal/tumour below 1, so
    // h < l with ratio > 1 never skips; the narrowest wins.
    pairNarrowest(k, lists, 3000, 1, readers, prefixes, "chr1");
    EXPECT_EQ(k.pos1, 1500);
    EXPECT_EQ(k.pos2, 3000);
    EXPECT_EQ(k.contig, "chr1");
    // Reverse: pairs (1000, g) with h < l; g = 3500 spans 2500 (not narrower
    // than 1500 from before); g = 3000 spans 2000: neither is taken.
    pairNarrowest(k, lists, 1000, 0, readers, prefixes, "chr1");
    EXPECT_EQ(k.pos1, 1500);
    // With the ratio above 1 (normal deeper) a forward window is skipped.
    std::vector<CoverageReader> swapped(2);
    const std::vector<std::string> swappedPrefixes{dir + "/n", dir + "/t"};
    RealignCandidate w;
    w.pos1 = 100, w.pos2 = 4900;
    // With the samples swapped the ratio is 1.8 for the window from 500 and 2 for the other two,
    // so all three are skipped though they are narrower than 4800.
    pairNarrowest(w, lists, 3000, 1, swapped, swappedPrefixes, "chr1");
    EXPECT_EQ(w.pos1, 100);
    pairNarrowest(w, lists, 3000, 1, swapped, swappedPrefixes, "chr9");  // no lists
    EXPECT_EQ(w.pos1, 100);
}

TEST(RealignText, SplitAtOverwritesSeparators) {
    char text[] = "RS_chr1_12";
    // The parts are pointers into text, each ended by the NUL that replaces its separator, so the
    // text must be writable and outlive them. An empty text still gives one part.
    const std::vector<char*> parts = splitAt(text, '_');
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_STREQ(parts[0], "RS");
    EXPECT_STREQ(parts[1], "chr1");
    EXPECT_STREQ(parts[2], "12");
    char empty[] = "";
    EXPECT_EQ(splitAt(empty, '_').size(), 1u);
}

}  // namespace

/*
 * Checks the per-sample medians of base quality, distance from the read end, fragment length and
 * mapping quality that one FORMAT annotator writes. Each add call stores a read with its row of
 * allele likelihoods; run turns the stored reads into clips in the same order, prepares the
 * context and annotates. The row decides which allele a read counts for, and the read group
 * decides the sample. An allele without usable reads gets 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/annotator/AnnotationContext.h"
#include "AnnotatorTestUtil.h"
#include "algo/annotator/Annotator.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

using annotest::joined;

std::unique_ptr<Annotator> medians(std::vector<std::string> fmt) { return annotest::make("MBQ", true, false, {}, fmt); }

struct Site : annotest::ScoredSite {
    ReadGroup g[2];
    std::vector<std::unique_ptr<BAMRead>> owned;

    Site() {
        names = {"S1", "S2"};
        rgIndex = {0, 1};
        g[0].sampleIndex = 0;
        g[1].sampleIndex = 1;
    }
    // rows is one flat array, so a row needs a value for the reference and one per entry of alts,
    // placeholders included. Any other length would shift the likelihoods of the reads after it.
    void add(int sample, const std::string& cigar, int pos, std::vector<double> row, uint8_t mapq = 60,
             int isize = 0, std::vector<uint8_t> quals = {}) {
        readtest::RecordSpec spec("r" + std::to_string(owned.size()), 0, 0, pos, cigar, -1, -1, isize, "", quals,
                                  "", mapq);
        owned.push_back(readtest::makeRead(spec));
        owned.back()->rg = &g[sample];
        rows.insert(rows.end(), row.begin(), row.end());
    }
    // prepare clears the record, so it has to come before initSite and annotate. The final lookup
    // creates a missing key, so asking for an unwritten one gives an empty string and adds an
    // entry.
    std::string run(const Annotator& a, const char* sample, const char* key) {
        clips.clear();
        for (auto& r : owned) clips.emplace_back(r.get());
        prepare(99, 1);
        ctx.initSite(vc);
        a.annotate(vc, ctx);
        return joined(vc.format[sample][key]);
    }
};

TEST(MedianMetrics, HeaderLines) {
    struct {
        const char *key, *number, *type, *description;
    } rows[] = {
        {"MBQ", "A", "Integer", "\"median base quality\""},
        {"MPOS", "A", "Integer", "\"median distance from end of read\""},
        {"MFRL", "R", "Integer", "\"median fragment length\""},
        {"MMQ", "A", "Integer", "\"median mapping quality\""},
    };
    auto a = medians({"MBQ", "MPOS", "MFRL", "MMQ"});
    VCFHeader h;
    a->addHeaderLines(h);
    // MFRL alone uses R, as it also has a value for the reference; the other keys cover alternates
    // only.
    for (const auto& r : rows) {
        const char *n, *t, *d;
        ASSERT_TRUE(h.getFormatDef(r.key, n, t, d)) << r.key;
        EXPECT_STREQ(n, r.number);
        EXPECT_STREQ(t, r.type);
        EXPECT_STREQ(d, r.description);
    }
}

// One alternate read with the site (locus 99) at a given place of its CIGAR:
// the base quality taken (each offset's quality is 10 + offset) and the
// distance from the nearer read end.
struct OffsetCase {
    const char* name;
    const char* cigar;
    int pos;
    int mbq;   // -1: the read gives no base quality (MBQ and MPOS stay 0)
    // Counted along the reference: for 4M2I6M at 95 the base offset is 4 + 2 = 6 (quality 16), but
    // the distance is 99 - 95 = 4.
    int mpos;
};

class Offsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(Offsets, BaseQualityAndEndDistance) {
    const OffsetCase& c = GetParam();
    Site s;
    std::vector<uint8_t> quals;
    for (int i = 0; i < 20; ++i) quals.push_back(uint8_t(10 + i));
    auto cig = readtest::parseCigar(c.cigar);
    // Cuts the list to the bases the CIGAR consumes: 3S10M takes 13, leaving qualities 10 to 22. A
    // CIGAR of more than 20 bases would be padded with zeros.
    quals.resize(size_t(cigar_query_length(cig.data(), int(cig.size()))));
    s.add(0, c.cigar, c.pos, {-5, 0}, 33, 0, quals);
    auto a = medians({"MBQ", "MPOS", "MMQ"});
    // run goes first because it fills the record read below. Mapping quality counts even when the
    // read gives no base quality.
    EXPECT_EQ(s.run(*a, "S1", "MMQ"), "33");
    EXPECT_EQ(joined(s.vc.format["S1"]["MBQ"]), std::to_string(c.mbq < 0 ? 0 : c.mbq));
    EXPECT_EQ(joined(s.vc.format["S1"]["MPOS"]), std::to_string(c.mbq < 0 ? 0 : c.mpos));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Offsets,
    ::testing::Values(OffsetCase{"aligned", "10M", 95, 14, 4},                 // offset 4 of 10
                      OffsetCase{"nearEnd", "10M", 92, 17, 2},                 // offset 7: 10 - 7 - 1
                      OffsetCase{"afterLeadingClip", "3S10M", 95, 17, 4},      // offset 7, 4 aligned bases before
                      OffsetCase{"inLeadingClip", "3S10M", 101, 11, 0},        // two bases before the alignment
                      OffsetCase{"beforeLeadingClip", "3S10M", 105, -1, 0},    // six before, clip of three
                      OffsetCase{"firstAlignedAfterClip", "3S10M", 99, 13, 0}, // the aligned base is used
                      OffsetCase{"inDeletion", "2M2D6M", 96, 12, 3},           // offset of the deletion
                      OffsetCase{"deletionBeforeOffset", "5M3D10M", 90, -1, 0},
                      OffsetCase{"afterInsertion", "4M2I6M", 95, 16, 4}),
    [](const ::testing::TestParamInfo<OffsetCase>& i) { return std::string(i.param.name); });

TEST(MedianMetrics, MediansPerAlleleAndSample) {
    Site s;
    s.alts = {Allele("C", 1), Allele("", 0), Allele("G", 1)};  // a placeholder between two alternates
    const std::vector<double> refRow{0, -3, -9, -3}, cRow{-3, 0, -9, -3};
    s.add(0, "10M", 95, refRow, 60, 300);
    s.add(0, "10M", 95, refRow, 60, -301);
    s.add(0, "10M", 95, cRow, 20, 250);
    s.add(0, "10M", 95, cRow, 40, 250);
    s.add(0, "10M", 95, cRow, 30, 250);
    s.add(0, "10M", 95, cRow, 0, 999);             // MAPQ 0: nowhere
    s.add(0, "10M", 95, cRow, 255, 999);           // MAPQ 255: nowhere
    s.add(0, "10M", 95, {-0.2, 0, -9, -3}, 50, 999);  // not informative
    s.add(0, "10M", 95, {NAN, 0, -9, -3}, 50, 999);   // no allele evidence
    s.add(1, "10M", 93, cRow, 15, 100);
    auto a = medians({"MBQ", "MPOS", "MFRL", "MMQ"});
    // Fragment lengths lose their sign: (300 + 301 + 1) / 2 = 301. The values are for reference, C
    // and G; the placeholder gets none.
    EXPECT_EQ(s.run(*a, "S1", "MFRL"), "301,250,0");
    // C has 20, 30 and 40. Letting in the uninformative read of MAPQ 50 would move the median to
    // (30 + 40 + 1) / 2 = 35.
    EXPECT_EQ(joined(s.vc.format["S1"]["MMQ"]), "30,0");
    EXPECT_EQ(joined(s.vc.format["S1"]["MBQ"]), "30,0");
    EXPECT_EQ(joined(s.vc.format["S1"]["MPOS"]), "4,0");
    EXPECT_EQ(joined(s.vc.format["S2"]["MFRL"]), "0,100,0");
    EXPECT_EQ(joined(s.vc.format["S2"]["MMQ"]), "15,0");
    // Locus 99 is 6 bases from the start at 93 and 10 - 6 - 1 = 3 from the end; the smaller
    // counts.
    EXPECT_EQ(joined(s.vc.format["S2"]["MPOS"]), "3,0");
}

TEST(MedianMetrics, OnlySelectedKeysAndOnlyWithReadClips) {
    Site s;
    s.add(0, "10M", 95, {-3, 0}, 20, 10);
    s.add(0, "10M", 95, {-3, 0}, 41, 10);
    auto a = medians({"MMQ"});
    EXPECT_EQ(s.run(*a, "S1", "MMQ"), "31");  // (20 + 41 + 1) / 2
    EXPECT_EQ(s.vc.format["S1"].size(), 1u);
    VariantContext vc;
    AnnotationContext bare;
    std::vector<Allele> alts{Allele("C", 1)};
    bare.alts = &alts;
    bare.sampleNames = &s.names;
    a->annotate(vc, bare);
    EXPECT_TRUE(vc.format.empty());
}

}  // namespace

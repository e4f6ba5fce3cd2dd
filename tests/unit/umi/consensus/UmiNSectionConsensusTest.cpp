// The consensus of spliced reads: reads cut to the exonic segments between
// their N sections, one consensus per segment, joined back into one record
// (checked with samtools).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "../UmiConsensusTestUtil.h"
#include "algo/umi/consensus/ConsensusStat.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/consensus/UmiNSectionConsensus.h"
#include "algo/umi/consensus/UmiRecordFixups.h"
#include "base/Exception.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamWriter.h"

using namespace readtest;

namespace {

// Builds spliced reads over a fixed random genome and checks how they are cut at their N sections,
// called segment by segment and joined into one record. Aligned bases are taken from genome(), so
// a joined record can be compared with it base by base. consensus_with_Nsections gets one caller
// for the outer segments and one for the inner ones; where it returns false here, it has added no
// records. The helpers that cut reads and compare sections are also tested alone. Positions are
// 0-based and ranges half-open.
const std::pair<long int, long int> kWhole = {LONG_MIN, LONG_MAX};

// Seed 16 gives the same 1000 bases on every run, since the standard fixes the output of
// std::mt19937. The static keeps one copy for all tests.
const std::string& genome() {
    static const std::string g = [] {
        std::mt19937 rng(16);
        std::string s(1000, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    }();
    return g;
}

// The read's bases: the genome under aligned bases, T for inserted and
// clipped ones.
std::string basesOf(int pos, const char* cigar) {
    std::string s;
    int64_t r = pos;
    for (uint32_t w : parseCigar(cigar)) {
        const int op = bam_cigar_op(w), len = int(bam_cigar_oplen(w));
        if (op == BAM_CMATCH) s += genome().substr(size_t(r), size_t(len));
        if (op == BAM_CINS || op == BAM_CSOFT_CLIP) s += std::string(size_t(len), 'T');
        // Deletions and N move along the reference without adding bases: 20M100N30M at 100 takes
        // the genome's bases 100 to 119 and 220 to 249.
        if (bam_cigar_consumes_ref(op)) r += len;
    }
    return s;
}

// owned keeps the records alive and reads holds plain pointers to them. A growing vector moves the
// unique_ptrs, not the records, so the pointers stay valid as long as owned keeps its elements.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray reads;
    void add(const char* name, uint16_t flag, int pos, const char* cigar, std::string seq = "", uint8_t q = 35) {
        if (seq.empty()) seq = basesOf(pos, cigar);
        owned.push_back(makeRead(
            RecordSpec(name, flag, 0, pos, cigar, -1, -1, 0, seq, std::vector<uint8_t>(seq.size(), q))));
        reads.push_back(owned.back().get());
    }
};

using umitest::Out;

UMIParam settings(int preRate = 255) {
    UMIParam p;
    p.pre_umi_error_rate = preRate;
    p.finalize();
    return p;
}

}  // namespace

TEST(UmiNSectionConsensus, CutReadToSegment) {
    const struct {
        const char* cigar;
        int pos;
        int64_t start, end;
        const char* want;
        // Query range of the kept part, with soft clips counted and hard clips not. In the second
        // row the 5-base clip would lie at 95 to 99; from 98 on only two bases fit, so 2S stays
        // and qStart is 3.
        int qStart, qEnd;
        // Reference range of the kept alignment. Clips are not part of it, so 20M1S still ends at
        // 240. A deletion is: cutting the 5D at 112 leaves 3D, and the range starts at 112, not at
        // 115.
        int64_t refStart, refEnd;
    } rows[] = {
        {"5S20M100N20M3S", 100, 0, 120, "5S20M", 0, 25, 100, 120},
        // A leading clip only as far as it fits after the segment start.
        {"5S20M100N20M3S", 100, 98, 120, "2S20M", 3, 25, 100, 120},
        {"5S20M100N20M3S", 100, 220, 300, "20M3S", 25, 48, 220, 240},
        {"5S20M100N20M3S", 100, 220, 241, "20M1S", 25, 46, 220, 240},
        // An insertion at the segment end stays with it.
        {"20M5I10M", 100, 110, 120, "10M5I", 10, 25, 110, 120},
        {"10M5D10M", 100, 112, 200, "3D10M", 10, 20, 112, 125},
        {"2H10M", 100, 105, 108, "3M", 5, 8, 105, 108},
        {"5S10M", 300, 290, 305, "5S5M", 0, 10, 300, 305},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.cigar) + " in [" + std::to_string(r.start) + ", " + std::to_string(r.end) + ")");
        Reads rs;
        rs.add("r", 0, r.pos, r.cigar);
        SegmentCut cut;
        cut_read_to_segment(*rs.reads[0], r.start, r.end, cut);
        EXPECT_EQ(cigarVectorToString(cut.cigar), r.want);
        EXPECT_EQ(cut.qStart, r.qStart);
        EXPECT_EQ(cut.qEnd, r.qEnd);
        EXPECT_EQ(cut.refStart, r.refStart);
        EXPECT_EQ(cut.refEnd, r.refEnd);
    }
    // A read outside the segment has nothing there.
    Reads rs;
    rs.add("r", 0, 300, "10M");
    SegmentCut cut;
    cut_read_to_segment(*rs.reads[0], 0, 200, cut);
    EXPECT_TRUE(cut.cigar.empty());
}

TEST(UmiNSectionConsensus, KnownSections) {
    const std::vector<std::pair<unsigned, unsigned>> s = {{120, 220}, {150, 250}, {300, 400}, {400, 450}};
    EXPECT_TRUE(n_section_is_known(s, 120, 220));
    // 120 begins one section and 250 ends another, and the two overlap, so together they cover the
    // range. Sections that only touch, as at 400 below, will do as well.
    EXPECT_TRUE(n_section_is_known(s, 120, 250));
    EXPECT_TRUE(n_section_is_known(s, 300, 450));
    EXPECT_FALSE(n_section_is_known(s, 118, 220));
    EXPECT_FALSE(n_section_is_known(s, 120, 240));
    // Both ends belong to sections, but none covers 250 to 300, so no chain leads from 120 to 400.
    EXPECT_FALSE(n_section_is_known(s, 120, 400));
    EXPECT_FALSE(n_section_is_known(s, 220, 220));
}

TEST(UmiNSectionConsensus, WithoutNSectionsNothingIsDone) {
    const UMIParam p = settings();
    UMIConsensusCaller caller(p, nullptr, nullptr);
    Reads rs;
    rs.add("a", 0, 100, "30M");
    rs.add("b", 0, 100, "30M");
    Out out;
    ConsensusStat stat;
    // False has to come with untouched output and statistics, so that the same reads can still be
    // called in another way.
    EXPECT_FALSE(consensus_with_Nsections(&caller, &caller, "n", kWhole, rs.reads, out.recs, stat));
    EXPECT_TRUE(out.recs.empty());
    EXPECT_EQ(stat.nobs, 0);
    EXPECT_FALSE(consensus_with_Nsections(&caller, &caller, "n", kWhole, ReadArray(), out.recs, stat));
    // Without an RNA-segment caller only reads without N pass.
    EXPECT_FALSE(consensus_with_Nsections(&caller, nullptr, "n", kWhole, rs.reads, out.recs, stat));
    rs.add("c", 0, 100, "20M100N10M");
    try {
        consensus_with_Nsections(&caller, nullptr, "n", kWhole, rs.reads, out.recs, stat);
        // FAIL records the failure and returns from the test, so the handler below does not see
        // it.
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Reads contains N cigars. Need run in rna mode\n"), std::string::npos);
    }
    EXPECT_TRUE(out.recs.empty());
}

TEST(UmiNSectionConsensus, JoinedRecords) {
    const struct {
        const char* what;
        std::vector<std::pair<int, const char*>> reads;
        const char* want;
        int wantPos;
    } rows[] = {
        {"one junction", {{100, "20M100N30M"}, {100, "20M100N30M"}, {105, "15M100N30M"}}, "20M100N30M", 100},
        {"two junctions", {{100, "20M100N20M50N20M"}, {100, "20M100N20M50N20M"}}, "20M100N20M50N20M", 100},
        // Sections [120, 220) and [150, 250), each read aligned inside the
        // other's: one layout cannot keep both, the first of the equally
        // large agreeing sets is called.
        {"alternative splicing",
         {{100, "20M100N50M"}, {100, "20M100N50M"}, {130, "20M100N20M"}, {130, "20M100N20M"}},
         "20M100N50M",
         100},
        {"alternative splicing, larger second set",
         {{100, "20M100N50M"}, {130, "20M100N20M"}, {130, "20M100N20M"}},
         "20M100N20M",
         130},
        // A read inside the exon agrees with every layout.
        {"unspliced copy inside an exon", {{100, "20M100N30M"}, {100, "20M100N30M"}, {225, "20M"}}, "20M100N30M",
         100},
        // Nothing after the last section: no trailing N.
        {"trailing N", {{100, "20M100N"}, {100, "20M100N"}, {100, "20M"}}, "20M", 100},
        // Reads clipped at the junction: the clip becomes aligned.
        {"interior clip", {{100, "20M100N20M"}, {100, "17M3S"}, {100, "17M3S"}}, "20M100N20M", 100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const UMIParam p = settings();
        UMIConsensusCaller caller(p, nullptr, nullptr);
        Reads rs;
        int k = 0;
        for (const auto& [pos, cigar] : r.reads) {
            const std::string name = "r" + std::to_string(k++);
            // The clipped reads get the genome's bases in their clip instead of the T run of
            // basesOf. The 3S then matches the exon at 117 to 119, and the segment can come out as
            // 20M.
            rs.add(name.c_str(), 0, pos, cigar, cigar == std::string("17M3S") ? basesOf(100, "20M") : "");
        }
        Out out;
        ConsensusStat stat;
        ASSERT_TRUE(consensus_with_Nsections(&caller, &caller, "UMI-n", kWhole, rs.reads, out.recs, stat));
        ASSERT_EQ(out.recs.size(), 1u);
        const bam1_t* b = out.recs[0];
        EXPECT_STREQ(bam1_qname(b), "UMI-n");
        EXPECT_EQ(bam_cigar_string(b), r.want);
        EXPECT_EQ(b->core.pos, r.wantPos);
        EXPECT_EQ(b->core.l_seq, cigar_query_length(b));
        EXPECT_EQ(bam1_ref_end(b, bam1_cigar(b)), b->core.pos + cigar_ref_length(b));
        // Every aligned base is the genome's.
        std::string want;
        // Walks the joined CIGAR and collects genome bases for M only. An inserted or clipped base
        // in the record would make its sequence longer than want, and a misplaced N would fetch
        // the wrong bases after it.
        int64_t at = b->core.pos;
        for (uint32_t w : std::vector<uint32_t>(bam1_cigar(b), bam1_cigar(b) + b->core.n_cigar_op)) {
            if (bam_cigar_op(w) == BAM_CMATCH) want += genome().substr(size_t(at), bam_cigar_oplen(w));
            if (bam_cigar_consumes_ref(bam_cigar_op(w))) at += bam_cigar_oplen(w);
        }
        EXPECT_EQ(out.seq(0), want);
        EXPECT_GT(stat.nobs, 0);
    }
}

TEST(UmiNSectionConsensus, InnerSegmentsUseTheSegmentCaller) {
    // The value 20 holds the inner caller's qualities at 20, which tells its bases apart from
    // those of the outer caller, where 255 sets no such bound.
    const UMIParam outer = settings(), inner = settings(20);
    UMIConsensusCaller caller(outer, nullptr, nullptr), segmentCaller(inner, nullptr, nullptr);
    Reads rs;
    rs.add("a", 0, 100, "20M100N20M50N20M");
    rs.add("b", 0, 100, "20M100N20M50N20M");
    Out out;
    ConsensusStat stat;
    ASSERT_TRUE(consensus_with_Nsections(&caller, &segmentCaller, "s", kWhole, rs.reads, out.recs, stat));
    const std::vector<uint8_t> q = out.quals(0);
    ASSERT_EQ(q.size(), 60u);
    for (int i = 0; i < 60; ++i) {
        // The exons are 100 to 119, 220 to 239 and 290 to 309. Query bases 20 to 39 are thus the
        // segment with an N section on both sides, and the two others go to the outer caller.
        if (i >= 20 && i < 40)
            EXPECT_EQ(q[size_t(i)], 20) << i;
        else
            EXPECT_GT(q[size_t(i)], 20) << i;
    }
}

TEST(UmiNSectionConsensus, MatePairs) {
    const struct {
        const char* what;
        int secondPos;
        const char* secondCigar;
        // Null means that the pair cannot be joined. Otherwise the record spans both mates: 30M at
        // 235 runs to 265, so the exon that starts at 230 becomes 35M.
        const char* want;
    } rows[] = {
        {"both mates spliced", 120, "10M100N40M", "30M100N40M"},
        // The second mates have nothing before the junction: they give
        // empty segment reads there.
        {"second mates after the junction", 235, "30M", "30M100N35M"},
        // The second mates lie inside the first mates' N section: no joined
        // record keeps both, the caller calls each mate apart.
        {"second mates inside the intron", 160, "30M", nullptr},
        {"second mates across the junction", 140, "30M", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const UMIParam p = settings();
        UMIConsensusCaller caller(p, nullptr, nullptr);
        Reads rs;
        for (const char* name : {"p0", "p1"}) {
            rs.add(name, 0x1 | 0x20 | 0x40, 100, "30M100N20M");
            rs.add(name, 0x1 | 0x10 | 0x80, r.secondPos, r.secondCigar);
        }
        Out out;
        ConsensusStat stat;
        if (!r.want) {
            EXPECT_FALSE(reads_agree_on_n_sections(rs.reads));
            EXPECT_FALSE(consensus_with_Nsections(&caller, &caller, "mp", kWhole, rs.reads, out.recs, stat));
            EXPECT_TRUE(out.recs.empty());
            EXPECT_EQ(stat.nobs, 0);
            continue;
        }
        EXPECT_TRUE(reads_agree_on_n_sections(rs.reads));
        ASSERT_TRUE(consensus_with_Nsections(&caller, &caller, "mp", kWhole, rs.reads, out.recs, stat));
        ASSERT_EQ(out.recs.size(), 1u);
        EXPECT_EQ(bam_cigar_string(out.recs[0]), r.want);
        EXPECT_EQ(out.recs[0]->core.pos, 100);
        // The record holds bases of both mates but keeps the first-in-pair flag.
        EXPECT_TRUE(out.recs[0]->core.flag & 0x40);
    }
}

TEST(UmiNSectionConsensus, UnknownJoinTakesTheMostCommonAlignment) {
    // Most reads stop short of the junction with a clip that does not reach
    // it: the joined N would not be a section of any read, so the reads of
    // the most common alignment give the record, with their CIGAR.
    const UMIParam p = settings();
    UMIConsensusCaller caller(p, nullptr, nullptr);
    Reads rs;
    rs.add("a", 0, 100, "20M100N20M");
    // The clips hold the genome's bases 115 to 117 and end at 118, two short of the junction at
    // 120. An N from there would start where no read has a section.
    for (const char* name : {"b", "c", "d"}) rs.add(name, 0, 100, "15M3S", basesOf(100, "18M"));
    Out out;
    ConsensusStat stat;
    ASSERT_TRUE(consensus_with_Nsections(&caller, &caller, "u", kWhole, rs.reads, out.recs, stat));
    ASSERT_EQ(out.recs.size(), 1u);
    EXPECT_EQ(bam_cigar_string(out.recs[0]), "15M3S");
    EXPECT_EQ(out.recs[0]->core.pos, 100);
    EXPECT_EQ(out.seq(0), basesOf(100, "18M"));
}

TEST(UmiNSectionConsensus, SectionAgreementAndAlignedCover) {
    const struct {
        const char* what;
        std::vector<std::pair<int, const char*>> reads;
        // Reads agree when none is aligned inside the N section of another. 25M95N30M has bases at
        // 120 to 124, which the other read skips, while a read at 230 to 249 lies in the shared
        // exon.
        bool agree;
    } rows[] = {
        {"same junction", {{100, "20M100N30M"}, {105, "15M100N30M"}}, true},
        {"read inside the intron", {{100, "20M100N30M"}, {150, "30M"}}, false},
        {"read across the junction", {{100, "20M100N30M"}, {110, "30M"}}, false},
        {"shifted junction", {{100, "20M100N30M"}, {100, "25M95N30M"}}, false},
        {"read in the second exon", {{100, "20M100N30M"}, {230, "20M"}}, true},
        {"no sections", {{100, "20M"}, {110, "20M"}}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Reads rs;
        for (const auto& [pos, cigar] : r.reads) rs.add("r", 0, pos, cigar);
        EXPECT_EQ(reads_agree_on_n_sections(rs.reads), r.agree);
    }
    Reads rs;
    rs.add("a", 0, 100, "20M100N30M");
    // Together the two reads align to [100, 120) and [220, 260); this one adds 250 to 259.
    rs.add("b", 0, 240, "5S20M");
    const struct {
        int pos;
        const char* cigar;
        // True when each aligned base of the record is also aligned in some read. 20M100N40M needs
        // both reads to reach 260. 21M99N30M fails by the one base at 120, and 5M20M at 95 by the
        // five bases before 100.
        bool within;
    } records[] = {
        {100, "20M100N30M", true}, {100, "20M100N40M", true}, {100, "21M99N30M", false},
        {100, "150M", false},      {235, "5M20M", true},      {95, "5M20M", false},
    };
    for (const auto& c : records) {
        SCOPED_TRACE(std::to_string(c.pos) + " " + c.cigar);
        Reads one;
        one.add("c", 0, c.pos, c.cigar);
        EXPECT_EQ(record_aligned_within_reads(&one.owned[0]->bam, rs.reads), c.within);
    }
}

TEST(UmiNSectionConsensus, IndelQualitiesSpanTheJoinedBases) {
    umitest::OneIndelModel table;
    const UMIParam p = settings();
    UMIConsensusCaller caller(p, nullptr, &table.table);
    Reads rs;
    rs.add("a", 0, 100, "20M100N30M");
    rs.add("b", 0, 100, "20M100N30M");
    Out out;
    ConsensusStat stat;
    ASSERT_TRUE(consensus_with_Nsections(&caller, &caller, "bi", kWhole, rs.reads, out.recs, stat));
    for (const char* tag : {"BI", "BD"}) {
        const uint8_t* t = bam1_aux_find(out.recs[0], tag);
        ASSERT_NE(t, nullptr) << tag;
        // One character per query base, 20 + 30; the N section between the segments adds none.
        EXPECT_EQ(strlen(aux_string_value(t)), 50u) << tag;
    }
}

TEST(UmiNSectionConsensus, SamtoolsReadsTheJoinedRecords) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir("umins");
    const std::string d = dir.path();
    // This text becomes a BAM file that only supplies the header for the output. It has a single
    // sequence, as long as genome(), so the reads' reference index 0 resolves to chr1.
    dir.write("h.sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n");
    ASSERT_EQ(system(("samtools view -b -o '" + d + "/h.bam' '" + d + "/h.sam'").c_str()), 0);
    std::unique_ptr<BAMHandle> h = openBamFile((d + "/h.bam").c_str(), nullptr, 0);
    ASSERT_NE(h->header(), nullptr);
    const UMIParam p = settings();
    UMIConsensusCaller caller(p, nullptr, nullptr);
    Reads rs;
    rs.add("a", 0, 100, "20M100N50M");
    rs.add("b", 0, 130, "20M100N20M");
    rs.add("c", 0, 130, "20M100N20M");
    Out out;
    ConsensusStat stat;
    ASSERT_TRUE(consensus_with_Nsections(&caller, &caller, "UMI-s", kWhole, rs.reads, out.recs, stat));
    const std::string path = d + "/joined.bam";
    umitest::writeBam(path, h->header(), out.recs);
    // quickcheck looks for a valid header and the end-of-file block, so it also notices a file
    // that was cut short. The view below prints 1-based positions, hence 131 for a record at 130.
    EXPECT_EQ(system(("samtools quickcheck '" + path + "'").c_str()), 0);
    // Read a aligns inside the section of b and c: the two agree.
    EXPECT_EQ(testutil::runOutput("samtools view '" + path + "' | cut -f 1,4,6"), "UMI-s\t131\t20M100N20M\n");
}

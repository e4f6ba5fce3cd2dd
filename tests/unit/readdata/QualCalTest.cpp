// Base-quality calibration below the algo: platforms and keys, covariates,
// the empirical-quality estimate, quantization, counting, the table files
// and the applier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ReadTestUtil.h"
#include "../../support/TestUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/QualCalFilter.h"
#include "readdata/qcal/AlignQualBase.h"
#include "readdata/qcal/QualCalPlatform.h"
#include "readdata/qcal/ReadQualCal.h"
#include "readdata/reads/ReadFilterRegistry.h"

using readtest::RecordSpec;

namespace {

// Opened as binary so that partial tables and text tables come back byte for byte. A file that is
// missing and a file that is empty both give "".
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A reference of 400 bases with every context.
std::string reference() {
    std::string s;
    // A linear congruential generator with a fixed seed, so the bases are the same in each run and
    // on each platform; unsigned arithmetic wraps modulo 2^32 by definition.
    uint32_t x = 12345;
    for (int i = 0; i < 400; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 and 17 choose the base because the low bits of such a generator repeat quickly:
        // bit 0 merely alternates.
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

// Ties a reference, one read group and the reads made from them together. The reads point at rg
// inside this object, so the fixture must outlive them and stay where it is; a test that changes
// rg.id changes it for all reads already made.
struct Fixture {
    ReadGroup rg;
    std::string ref = reference();
    Fixture() {
        rg.id = "rg1";
        rg.platform = "ILLUMINA";
        rg.index = 0;
    }
    // Builds one read at pos. With no seq given, the bases are taken from the reference along the
    // CIGAR, so the aligned part has no mismatch: 5M2I3M at 100 gives bases 100 to 104, then AA,
    // then bases 105 to 107. A seq that is given is used as it stands.
    std::unique_ptr<BAMRead> read(int pos, const std::string& cigar, std::string seq = "",
                                  std::vector<uint8_t> quals = {}, uint16_t flag = 0, const std::string& aux = "") {
        RecordSpec s("r", flag, 0, pos, cigar, -1, -1, 0, seq, quals, aux);
        if (s.seq.empty()) {
            std::vector<uint32_t> c = readtest::parseCigar(cigar);
            int r = pos;
            for (uint32_t w : c) {
                // BAM packs an operation in the low four bits and its length above them: 10M is
                // 160, so 160 & 15 is 0 (M) and 160 >> 4 is 10. Code 1 is I, 2 is D and 4 is S.
                int op = int(w & 0xf), len = int(w >> 4);
                // The comma keeps both steps under the one if: copy the reference bases, then move
                // r past them. Insertions and clips add bases without moving r, and a deletion
                // moves r without adding bases.
                if (op == 0) s.seq += ref.substr(size_t(r), size_t(len)), r += len;
                else if (op == 1 || op == 4) s.seq += std::string(size_t(len), 'A');
                else if (op == 2) r += len;
            }
        }
        auto read = readtest::makeRead(s, 64);
        // A plain pointer to the fixture's member; the read does not own its group.
        read->rg = &rg;
        return read;
    }
    // Counts the reads against the whole reference. The caller must have registered rg1 without a
    // platform unit in m, since getRGIdConst gives -1 for a group it does not know. The map has a
    // single entry because the fixture's group has index 0.
    void count(AlignQualBase& m, const std::vector<Read*>& reads, std::vector<int32_t> known = {}) {
        std::vector<int32_t> map = {m.getRGIdConst("rg1", nullptr, "ILLUMINA")};
        m.updateReads(0, Locus(ref.size()), 0, ref.c_str(), known, reads.data(), reads.data() + reads.size(), 16,
                      Locus(ref.size()), map);
    }
};

}  // namespace

// ------------------------------------------------------------ platforms and keys

TEST(QualCalPlatform, MatchesNamesInsidePl) {
    // The applier and the calibration are listed apart because they disagree on one name: SOLID is
    // platform 1 when a table is applied but unsupported, -1, when one is built. A name matches
    // anywhere in PL and in either case, so Illumina-NovaSeq is 0, while HiSeq contains no
    // platform name and gives -1.
    struct Case {
        const char* pl;
        int applier;
        int calibration;
    } cases[] = {{"illumina", 0, 0}, {"Illumina-NovaSeq", 0, 0}, {"ONT", -1, -1}, {"LS454", 5, 5},
                 {"PACBIO", 2, 2},   {"SOLID", 1, -1},           {"HiSeq", -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pl);
        EXPECT_EQ(matchPlatform(c.pl), c.applier);
        AlignQualBase m;
        // Started after the model is built, so the text compared below comes from getPlatformId
        // alone. GoogleTest allows one stderr capture at a time, so it must be fetched before the
        // next round starts another.
        testing::internal::CaptureStderr();
        EXPECT_EQ(m.getPlatformId(c.pl), c.calibration);
        std::string err = testing::internal::GetCapturedStderr();
        // Both directions matter: an unsupported platform must warn with its own name, and a
        // supported one must print nothing.
        if (c.calibration < 0)
            EXPECT_EQ(err, std::string("Warning: Unsupported platform: ") + c.pl +
                               ", no recalibration will be performed. \n");
        else
            EXPECT_EQ(err, "");
    }
    // A read group without PL passes null here, which must count as no match.
    EXPECT_EQ(matchPlatform(nullptr), -1);
}

// Follows how a read group becomes a key. a and b share PU1 and so share key 0, named PU plus the
// unit; c has no unit and gets RG plus its id. p is PACBIO and is keyed by its bare id although it
// has the same unit. d brings the count to four.
TEST(QualCalPlatform, KeysPoolReadGroupsByPlatformUnit) {
    AlignQualBase m;
    m.getRGId("a", "PU1", "ILLUMINA");
    m.getRGId("b", "PU1", "ILLUMINA");
    m.getRGId("c", nullptr, "ILLUMINA");
    m.getRGId("p", "PU1", "PACBIO");
    m.getRGId("d", nullptr, "LS454");  // a second registration of no key: new key
    // An assertion and not an expectation, because the lines below index the key records.
    ASSERT_EQ(m.keyCount(), 4u);
    EXPECT_EQ(m.keyRecord(0).key, "PUPU1");
    EXPECT_EQ(m.keyRecord(1).key, "RGc");
    EXPECT_EQ(m.keyRecord(2).key, "p");
    EXPECT_EQ(m.keyRecord(2).platform, 2);
    EXPECT_EQ(m.nameLists().at("PUPU1"), (std::vector<std::string>{"a", "b"}));
    // A PACBIO key is not pooled, so it has no entry among the name lists; at() on it would throw.
    EXPECT_EQ(m.nameLists().count("p"), 0u);
    EXPECT_EQ(m.getRGIdConst("a", "PU1", "ILLUMINA"), 0);
    // The lookup needs no platform to find a group by its unit: b still resolves to the key it
    // shares with a.
    EXPECT_EQ(m.getRGIdConst("b", "PU1", nullptr), 0);
    EXPECT_EQ(m.getRGIdConst("p", "PU1", "PACBIO"), 2);
    EXPECT_EQ(m.getRGIdConst("x", nullptr, "ILLUMINA"), -1);
    // The first platform of a key stays.
    m.getRGId("e", "PU1", "LS454");
    EXPECT_EQ(m.keyRecord(0).platform, 0);
}

// ------------------------------------------------------------ covariates

TEST(QualCalCovariates, ContextsFollowSequencingOrder) {
    // Base codes are A 0, C 1, G 2 and T 3. The older base of a pair goes into the low digit, and
    // results land at the index of the newer base.
    const uint8_t* b = reinterpret_cast<const uint8_t*>("ACGTNCA");
    int32_t out[7];
    // For two bases there are 4 * 4 = 16 contexts, numbered 0 to 15, so 16 is free to mark a base
    // without a usable context. Index 0 gets it for want of a preceding base, indexes 4 and 5
    // because their windows include the N.
    AlignQualBase::contextCovariates(7, 2, out, 16, b, 0, 7, false);
    // AC = 0 + 1*4, CG = 1 + 2*4, GT = 2 + 3*4; windows with N invalid.
    EXPECT_EQ(std::vector<int32_t>(out, out + 7), (std::vector<int32_t>{16, 4, 9, 14, 16, 16, 1 + 0 * 4}));
    AlignQualBase::contextCovariates(7, 2, out, 16, b, 0, 7, true);
    // Reverse: base i and i+1 complemented, read right to left: (comp b[i+1], comp b[i]).
    EXPECT_EQ(out[0], 2 + 4 * 3);   // comp C = G (oldest), comp A = T
    // On the reverse strand the last stored base was sequenced first, so here it is the one
    // without a predecessor.
    EXPECT_EQ(out[6], 16);          // no base after the last
    // The last two numbers are a start and a length: the span is bases 2 and 3. Base 2 has no
    // context, since base 1 lies outside the span, and base 3 gets GT, 14. Everything outside is
    // marked invalid.
    AlignQualBase::contextCovariates(7, 2, out, 16, b, 2, 2, false);
    EXPECT_EQ(std::vector<int32_t>(out, out + 7), (std::vector<int32_t>{16, 16, 16, 14, 16, 16, 16}));
}

// Cycles run from -max to max and are stored shifted by max, which makes them usable as array
// indexes: with max 500, cycle 1 is stored as 501 and cycle -8 as 492. The value 2 * max + 1, 1001
// here, marks a base without a cycle.
TEST(QualCalCovariates, DiscreteAndFlowCycles) {
    std::vector<int32_t> table;
    const int max = 500;
    AlignQualBase::buildCycleTable(max, table);
    const uint8_t* b = reinterpret_cast<const uint8_t*>("TTAACGTA");
    int32_t m[8], id[8];
    // Undoes the shift so that the expected lists read as plain cycles. The invalid mark becomes
    // 9999, which no cycle within 500 can equal.
    auto unshift = [&](const int32_t* v) {
        std::vector<int> out;
        for (int i = 0; i < 8; ++i) out.push_back(v[i] == 2 * max + 1 ? 9999 : v[i] - max);
        return out;
    };
    // The first flag makes the cycles negative and the second counts them from the right end of
    // the stored bases; the four calls try each combination.
    AlignQualBase::cycleCovariates(b, 8, 0, false, false, table.data(), max, m, id);
    EXPECT_EQ(unshift(m), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(unshift(id), std::vector<int>(8, 9999));  // 8 bases: all inside the cushions
    AlignQualBase::cycleCovariates(b, 8, 0, false, true, table.data(), max, m, id);
    EXPECT_EQ(unshift(m), (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1}));
    AlignQualBase::cycleCovariates(b, 8, 0, true, false, table.data(), max, m, id);
    EXPECT_EQ(unshift(m), (std::vector<int>{-1, -2, -3, -4, -5, -6, -7, -8}));
    AlignQualBase::cycleCovariates(b, 8, 0, true, true, table.data(), max, m, id);
    EXPECT_EQ(unshift(m), (std::vector<int>{-8, -7, -6, -5, -4, -3, -2, -1}));
    // Platform 5 counts flows in the order T, A, C, G, and a run of equal bases shares one flow.
    // TT, AA, C and G all fit in the first round; the next T has to wait for a new one, so TA gets
    // cycle 2.
    AlignQualBase::cycleCovariates(b, 8, 5, false, false, table.data(), max, m, id);
    EXPECT_EQ(unshift(m), (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2}));
    // The cushions that void the insertion and deletion cycles of a short read on platform 0 do
    // not apply to flow cycles: both lists are equal.
    EXPECT_EQ(unshift(id), unshift(m));
    try {
        std::vector<int32_t> t2;
        // A table for 4 cycles cannot hold a read of 8 bases. The call must throw before it
        // indexes past the table, and the message names the cycle and the option that raises the
        // limit.
        AlignQualBase::buildCycleTable(4, t2);
        AlignQualBase::cycleCovariates(b, 8, 0, false, false, t2.data(), 4, m, id);
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(),
                     "Error: cycle 8 exceeding the maximum allowed: 4, please use the --cycle_val_max argument to "
                     "increase the maximum allowed value, which will increase the memory consumption");
    }
    // Platform 4 has no cycle rule here and is refused instead of being counted with a default
    // one.
    EXPECT_THROW(AlignQualBase::cycleCovariates(b, 8, 4, false, false, table.data(), max, m, id), InvalidArgument);
    // A longer read: I and D cycles are invalid only in the 4-base cushions.
    const uint8_t* b10 = reinterpret_cast<const uint8_t*>("ACGTACGTAC");
    int32_t m10[10], id10[10];
    AlignQualBase::cycleCovariates(b10, 10, 0, false, false, table.data(), max, m10, id10);
    // Ten bases less four at each end leave indexes 4 and 5, whose cycles 5 and 6 are stored as
    // 505 and 506. The checks at 3 and 6 pin both edges of the gap.
    EXPECT_EQ(id10[3], 2 * max + 1);
    EXPECT_EQ(id10[4], 5 + max);
    EXPECT_EQ(id10[5], 6 + max);
    EXPECT_EQ(id10[6], 2 * max + 1);
}

// A part holds one group cell, 94 quality cells, then 94 rows of contexts and 94 rows of cycles,
// each row with one extra cell for the invalid mark. Mismatches use 2-base contexts, 94 * 17 =
// 1598; insertions use 3-base ones, 94 * 65 = 6110. Cycles take 94 * 1002 = 94188.
TEST(QualCalModel, GeometryFollowsTheCycleRange) {
    AlignQualBase m;
    EXPECT_EQ(m.partSize(0), size_t(1 + 94 + 1598 + 94188));
    EXPECT_EQ(m.partSize(1), size_t(1 + 94 + 6110 + 94188));
    m.setMaxCycleValue(1000);
    // Cycles -1000 to 1000 are 2001 values. The invalid mark makes the row 2002 wide, while the
    // other sections keep their size.
    EXPECT_EQ(m.cycleCount(), 2001);
    EXPECT_EQ(m.partSize(0), size_t(1 + 94 + 1598 + 94 * 2002));
}

// The arguments are observations, the cap, the prior quality and the error sum times
// kQCalErrorScale. Without observations the prior comes back, unless the cap is lower.
TEST(QualCalModel, EmpiricalQuality) {
    EXPECT_EQ(empiricalQuality(0, 93, 30, 0), 30);
    EXPECT_EQ(empiricalQuality(0, 20, 30, 0), 20);  // never above the cap
    // 10000 bases with 100 errors: about Q20 whatever the prior nearby.
    EXPECT_EQ(empiricalQuality(10000, 93, 20, int64_t(100 * kQCalErrorScale)), 20);
    // Huge counts are scaled into the binomial's range.
    EXPECT_EQ(empiricalQuality(int64_t(1) << 40, 93, 30, int64_t(double(int64_t(1) << 40) * 1e-3 * kQCalErrorScale)), 30);
}

// ------------------------------------------------------------ quantization

TEST(QualCalQuantization, GreedyMergesCheapestPairs) {
    // One count for each quality from 0 to 93. Putting all the data at 30 makes merging the other
    // qualities free, so the merges must not pull 30 away from its own value.
    std::vector<uint64_t> h(94, 0);
    h[30] = 1000;
    std::vector<uint8_t> out;
    quantizeQualities(h, 16, 6, 93, out);
    ASSERT_EQ(out.size(), 94u);
    EXPECT_EQ(out[30], 30);  // the only quality with data keeps its value
    int distinct = 0;
    // Counts the places where the output changes, which is the number of levels while equal values
    // lie side by side. The test for q == 0 comes first so that index -1 is never read.
    for (int q = 0; q < 94; ++q) distinct += (q == 0 || out[size_t(q)] != out[size_t(q) - 1]);
    EXPECT_LE(distinct, 16);
    // Enough levels: every quality maps to itself.
    quantizeQualities(h, 94, 6, 93, out);
    for (int q = 0; q < 94; ++q) EXPECT_EQ(out[size_t(q)], q);
    // Deep data: leaf errors stay 64-bit.
    std::vector<uint64_t> deep(94, uint64_t(1) << 40);
    // By phred, about 63% of the bases at quality 2 are errors; of 2^40 bases that is some 6.9e11,
    // far more than 32 bits can hold.
    quantizeQualities(deep, 4, 6, 93, out);
    EXPECT_GE(out[2], 1);
}

// Qualities below 6 keep their value in every case. With several levels, 6 acts as the lowest one:
// 7 goes down to 6, while 8 goes up to 10, or stays at the level below when rounding down.
// Anything above the top level takes the top level, and a single level takes everything from 6 up.
TEST(QualCalQuantization, StaticLevels) {
    struct Case {
        std::vector<int32_t> levels;
        bool down;
        std::vector<std::pair<int, int>> expect;
    } cases[] = {
        {{10, 20, 30}, false, {{0, 0}, {5, 5}, {6, 6}, {7, 6}, {8, 10}, {9, 10}, {10, 10}, {30, 30}, {40, 30}, {93, 30}}},
        {{30, 10, 20}, true, {{5, 5}, {6, 6}, {9, 6}, {10, 10}, {19, 10}, {20, 20}, {29, 20}, {30, 30}, {60, 30}}},
        {{20}, false, {{5, 5}, {6, 20}, {40, 20}}},
        {{}, false, {{7, 7}, {40, 40}}},
    };
    for (auto& c : cases) {
        QuantizationMap m;
        // Must come first: applyStaticLevels changes the map in place, so qualities it leaves
        // alone, and the whole map when the list is empty, keep the values set here.
        m.setIdentity(94);
        m.applyStaticLevels(c.levels, c.down);
        for (auto& e : c.expect) EXPECT_EQ(m.quantized[size_t(e.first)], e.second) << "quality " << e.first;
    }
}

// ------------------------------------------------------------ counting and tables

TEST(QualCalCounting, CountsCleanReadsWithoutErrors) {
    // Of 20 bases one is below the counted quality and one is N, which leaves 18. The N is neither
    // an observation nor an error.
    Fixture f;
    AlignQualBase m;
    m.getRGId("rg1", nullptr, "ILLUMINA");
    std::vector<uint8_t> quals(20, 30);
    quals[3] = 5;  // below the counted minimum
    std::string seq = f.ref.substr(100, 20);
    seq[7] = 'N';
    auto r = f.read(100, "20M", seq, quals);
    f.count(m, {r.get()});
    const QCalDataUnit* t = m.table(0);
    // The table of a key is null until a read has been counted into it, so it is checked before it
    // is indexed.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[m.partOffset(0)].observations, 18);
    EXPECT_EQ(t[m.partOffset(0)].errors, 0);
    // Inside a part the group's cell comes first and the quality cells follow it. All counted
    // bases have quality 30, so that cell must hold the same 18.
    EXPECT_EQ(t[m.partOffset(0) + AlignQualBase::qualityCell(30)].observations, 18);
    // No BI/BD: insertions and deletions count at index 78 (phred 45).
    EXPECT_EQ(t[m.partOffset(1) + AlignQualBase::qualityCell(78)].observations, 18);
    EXPECT_EQ(t[m.partOffset(2) + AlignQualBase::qualityCell(78)].observations, 18);
}

TEST(QualCalCounting, MismatchesAndKnownSites) {
    Fixture f;
    AlignQualBase m;
    m.getRGId("rg1", nullptr, "ILLUMINA");
    std::string seq = f.ref.substr(100, 40);
    // Picks a base that differs from the reference whatever stands there, so the mismatch at
    // position 120 does not depend on the generated sequence.
    seq[20] = seq[20] == 'A' ? 'C' : 'A';
    auto r = f.read(100, "40M", seq, std::vector<uint8_t>(40, 30));
    f.count(m, {r.get()});
    const QCalDataUnit& g = m.table(0)[m.partOffset(0)];
    EXPECT_EQ(g.observations, 40);
    // BAQ may spread the error, but the sum stays about one.
    EXPECT_NEAR(double(g.errors) / kQCalErrorScale, 1.0, 0.05);
    // A second model, because counts add up: using m again would mix the 40 observations above
    // into the result.
    AlignQualBase k;
    k.getRGId("rg1", nullptr, "ILLUMINA");
    // The known site is a start and an end, the end not included: {120, 121} masks position 120
    // alone. That removes the mismatch, so 39 observations and no error remain.
    f.count(k, {r.get()}, {120, 121});
    EXPECT_EQ(k.table(0)[k.partOffset(0)].observations, 39);
    EXPECT_EQ(k.table(0)[k.partOffset(0)].errors, 0);
}

TEST(QualCalCounting, SkipsReadsThatCannotBeCounted) {
    Fixture f;
    AlignQualBase m;
    m.getRGId("rg1", nullptr, "ILLUMINA");
    // A skipped stretch (N) in the CIGAR makes the whole read unusable, even though both 10M
    // blocks match the reference.
    auto spliced = f.read(100, "10M50N10M");
    std::string seq = f.ref.substr(394, 6) + "AC";
    auto pastEnd = f.read(394, "6M2S", seq);  // errors? none: clip is not counted
    // Bases 393 to 399 reach the last base of the contig exactly. The mismatch at 395 is what
    // calls for a BAQ window, and that window does not fit.
    seq = f.ref.substr(393, 7);
    seq[2] = seq[2] == 'A' ? 'C' : 'A';
    auto nearEnd = f.read(393, "7M", seq);  // a mismatch whose BAQ window passes the contig end
    f.count(m, {spliced.get(), nearEnd.get()});
    // Still null: a read that is skipped must not even allocate a table.
    EXPECT_EQ(m.table(0), nullptr);
    f.count(m, {pastEnd.get()});
    ASSERT_NE(m.table(0), nullptr);
    // The read from 394 also ends at the contig's end, but without a mismatch it needs no window
    // and is counted. Its two clipped bases are not, hence 6 and not 8.
    EXPECT_EQ(m.table(0)[m.partOffset(0)].observations, 6);
}

TEST(QualCalTables, PartialRoundTripAndMerge) {
    testutil::TempDir dir;
    Fixture f;
    AlignQualBase m;
    // Both groups have unit PU7, so they share one key and one table. The reads are counted under
    // rg1, and the output must still name both.
    m.getRGId("rg1", "PU7", "ILLUMINA");
    m.getRGId("rg2", "PU7", "ILLUMINA");
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<Read*> ptrs;
    // Thirty reads, each shifted by 10 bases, with one mismatch that moves along the read and
    // qualities from 10 to 39, fill many different cells. The last read covers 300 to 349, well
    // inside the 400 bases.
    for (int i = 0; i < 30; ++i) {
        std::string seq = f.ref.substr(size_t(10 + i * 10), 50);
        seq[size_t(i % 50)] = seq[size_t(i % 50)] == 'G' ? 'T' : 'G';
        reads.push_back(f.read(10 + i * 10, "50M", seq, std::vector<uint8_t>(50, uint8_t(10 + i))));
        // The model takes plain pointers. They stay valid while reads grows, since growing moves
        // the owning pointers and not the reads they point to.
        ptrs.push_back(reads.back().get());
    }
    std::vector<int32_t> map = {m.getRGIdConst("rg1", "PU7", "ILLUMINA")};
    m.updateReads(0, 400, 0, f.ref.c_str(), {}, ptrs.data(), ptrs.data() + ptrs.size(), 4, 400, map);
    const std::string part = dir.file("a.part"), text = dir.file("a.table"), merged = dir.file("m.table");
    // The same counts are written twice: as a partial table that another model can read back, and
    // as the final text that serves as the expected result.
    m.writeTable(part, true);
    m.writeTable(text, false);
    // Starts without read groups: the keys and the names that share them must come out of the
    // partial file.
    AlignQualBase back;
    std::vector<std::unique_ptr<QCalDataUnit[]>> tables;
    ASSERT_TRUE(back.readPartialTable(part.c_str(), tables));
    back.mergeTables(tables);
    back.writeTable(merged, false);
    const std::string a = readAll(text), b = readAll(merged);
    // Equal bytes mean that nothing was lost on the way through the partial file, neither counts
    // nor names nor the fixed-point part of the errors that the text shows.
    EXPECT_EQ(a, b);
    // Both names of the shared key carry the same rows.
    EXPECT_NE(a.find("rg1\tM\t"), std::string::npos);
    EXPECT_NE(a.find("rg2\tM\t"), std::string::npos);

    // A partial table of another cycle range is refused, naming the file.
    AlignQualBase other;
    // Set before anything is counted, because the cycle range determines the size of the tables.
    other.setMaxCycleValue(100);
    other.getRGId("rg1", "PU7", "ILLUMINA");
    std::vector<int32_t> omap = {other.getRGIdConst("rg1", "PU7", "ILLUMINA")};
    other.updateReads(0, 400, 0, f.ref.c_str(), {}, ptrs.data(), ptrs.data() + 1, 4, 400, omap);
    const std::string otherPart = dir.file("b.part");
    other.writeTable(otherPart, true);
    testing::internal::CaptureStderr();
    // Refused because cells of a 100-cycle table lie at other offsets than those of a 500-cycle
    // one, and adding them cell by cell would mix cycles.
    EXPECT_FALSE(back.readPartialTable(otherPart.c_str(), tables));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(otherPart), std::string::npos) << err;
    EXPECT_NE(err.find("maximum_cycle_value 100"), std::string::npos) << err;
    // A cut file is a short read.
    const std::string cut = dir.write("cut.part", readAll(part).substr(0, 5000));
    AlignQualBase fresh;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fresh.readPartialTable(cut.c_str(), tables));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "File " + cut + " terminated unexpectedly\n");
}

TEST(QualCalTables, EmptyModelWritesEveryNoRowSection) {
    testutil::TempDir dir;
    AlignQualBase m;
    m.writeTable(dir.file("e.table"), false);
    const std::string t = readAll(dir.file("e.table"));
    // rfind with position 0 can match at the very start alone, so this asks whether the text
    // begins with the header.
    EXPECT_EQ(t.rfind("#:QUORVANE_QCAL_TABLE.V1:5\n", 0), 0u);
    EXPECT_NE(t.find("#:QUORVANE_QCAL_TABLE:3:94\n"), std::string::npos);
    EXPECT_NE(t.find("#:QUORVANE_QCAL_TABLE:6:0\n#:QUORVANE_QCAL_TABLE:RecalTable0:\n"), std::string::npos);
    EXPECT_NE(t.find("#:QUORVANE_QCAL_TABLE:8:0\n"), std::string::npos);
    // The reader must accept what the writer produces without data: sections with 0 rows load and
    // simply yield no read groups.
    ReadQualCal r(dir.file("e.table"), false);
    r.init(false);
    EXPECT_EQ(r.readGroupCount(), 0);
}

// ------------------------------------------------------------ the text reader

namespace {

// The header declares 17 rows whatever rows says, so a smaller number gives a section that breaks
// off early. With 16, the reader takes the blank closing line for the 17th row and complains that
// it lacks 2 tokens. The list has 17 entries, so rows must not exceed that.
std::string argumentsSection(int rows = 17) {
    std::string s = "#:QUORVANE_QCAL_TABLE:2:17;\n#:QUORVANE_QCAL_TABLE:Arguments:x\nArgument\tValue\n";
    const char* r[] = {"binary_tag_name\tnull", "covariate\tA,B", "default_platform\tnull",
                       "deletions_default_quality\t45", "force_platform\tnull", "indels_context_size\t3",
                       "insertions_default_quality\t45", "low_quality_tail\t2", "maximum_cycle_value\t500",
                       "mismatches_context_size\t2", "mismatches_default_quality\t-1", "no_standard_covs\tfalse",
                       "quantizing_levels\t16", "recalibration_report\tnull", "run_without_dbsnp\tfalse",
                       "solid_nocall_strategy\tTHROW_EXCEPTION", "solid_recal_mode\tSET_Q_ZERO"};
    for (int i = 0; i < rows; ++i) s += std::string(r[i]) + "\n";
    return s + "\n";
}

// Here the header does follow rows, so 93 or 95 gives a well-formed section whose size alone is
// unusual. Each quality maps to itself.
std::string quantizedSection(int rows = 94) {
    std::string s = "#:QUORVANE_QCAL_TABLE:3:" + std::to_string(rows) +
                    "\n#:QUORVANE_QCAL_TABLE:Quantized:y\nQualityScore\tCount\tQuantizedScore\n";
    for (int q = 0; q < rows; ++q) s += std::to_string(q) + "\t0\t" + std::to_string(q) + "\n";
    return s + "\n";
}

// The row count comes from the list, so these sections agree with their own headers. The line of
// column names is passed over by the reader, which is why any word will do.
std::string section(const char* name, int cols, const std::vector<std::string>& rows) {
    std::string s = "#:QUORVANE_QCAL_TABLE:" + std::to_string(cols) + ":" + std::to_string(rows.size()) +
                    "\n#:QUORVANE_QCAL_TABLE:" + name + ":\nheader\n";
    for (const auto& r : rows) s += r + "\n";
    return s + "\n";
}

// A whole table in the order the reader insists on. RecalTable0 rows hold read group, event,
// empirical and reported quality, observations and errors; RecalTable1 rows put the quality after
// the group, and RecalTable2 rows add a covariate value and its name after that.
std::string table(const std::vector<std::string>& rt0, const std::vector<std::string>& rt1,
                  const std::vector<std::string>& rt2) {
    return "#:QUORVANE_QCAL_TABLE.V1:5\n" + argumentsSection() + quantizedSection() + section("RecalTable0", 6, rt0) +
           section("RecalTable1", 6, rt1) + section("RecalTable2", 8, rt2);
}

// Loads text; returns what the reader printed ("" on success).
std::string loadMessage(const testutil::TempDir& dir, const std::string& text, bool* ok = nullptr) {
    const std::string path = dir.write("t.table", text);
    ReadQualCal r(path, true);
    testing::internal::CaptureStderr();
    bool loaded = r.loadTable(path, ":", true);
    std::string err = testing::internal::GetCapturedStderr();
    if (ok) *ok = loaded;
    return err;
}

}  // namespace

TEST(QualCalReader, OneRowPerMessage) {
    testutil::TempDir dir;
    // The smallest complete table: one group row, one quality row and no covariate rows.
    const std::string good = table({"rg\tM\t30.0\t30.0\t100\t1.00"}, {"rg\t30\tM\t30.0\t100\t1.00"}, {});
    // A case passes when ok matches and the output starts with message. Rows just beyond a limit
    // are skipped with a warning and the table still loads: quality 61 for an insertion where 60
    // is kept, or cycle 501 where 500 is kept. A broken structure, an unknown event or a context
    // of the wrong length refuses the whole file.
    struct Case {
        std::string text;
        bool ok;
        std::string message;
    } cases[] = {
        {good, true, ""},
        {"", false, "Error: failed to read table file "},
        {"#:only\n", false, "Error: wrong format for quality table\n"},
        {"#:QUORVANE_QCAL_TABLE.V1:2\n" + argumentsSection() + quantizedSection(), true, ""},
        {"#:QUORVANE_QCAL_TABLE.V1:5\n" + argumentsSection(16) + quantizedSection(), false,
         "Error: there should be 2 tokens in this line: \n"},
        {"#:QUORVANE_QCAL_TABLE.V1:5\n" + quantizedSection(), false,
         "Error: expecting 0-th table Arguments but got Quantized\n"},
        {"#:QUORVANE_QCAL_TABLE.V1:2\n#:QUORVANE_QCAL_TABLE:3:17;\n#:QUORVANE_QCAL_TABLE:Arguments:x\nh\n", false,
         "Error: there should be 2 columns but got 3 in this table: Arguments\n"},
        {"#:QUORVANE_QCAL_TABLE.V1:6\n" + argumentsSection() + quantizedSection() + section("RecalTable0", 6, {}) +
             section("RecalTable1", 6, {}) + section("RecalTable2", 8, {}) + section("Extra", 2, {}),
         false, "Error: unsupported table Extra\n"},
        {"#:QUORVANE_QCAL_TABLE.V1:2\n" + argumentsSection() + "#:QUORVANE_QCAL_TABLE:3:94\n#:QUORVANE_QCAL_TABLE:Quantized:y\nh\n0\t0\t0\n",
         false, "Error: table file terminates prematurely: "},
        {table({"rg\tX\t30.0\t30.0\t100\t1.00"}, {}, {}), false, "Error: invalid operation X\n"},
        {table({"rg\tM\t30.0\t30.0\t100\t1.00", "rg\tM\t31.0\t31.0\t90\t1.00"}, {}, {}), false,
         "Error: table file "},
        {table({"rg\tI\t30.0\t30.0\t100\t1.00"}, {"rg\t60\tI\t30.0\t100\t1.00", "rg\t61\tI\t30.0\t100\t1.00"}, {}), true,
         "Warning: skip this large score 61 in this line: rg\t61\tI\t30.0\t100\t1.00\n"},
        {table({"rg\tM\t30.0\t30.0\t100\t1.00"}, {}, {"rg\t30\t501\tCycle\tM\t30.0\t10\t0.00", "rg\t30\t500\tCycle\tM\t30.0\t10\t0.00"}),
         true, "Warning: skip this large cycle 501 in this line: rg\t30\t501\tCycle\tM\t30.0\t10\t0.00\n"},
        {table({"rg\tI\t30.0\t30.0\t100\t1.00"}, {}, {"rg\t30\tAC\tContext\tI\t30.0\t10\t0.00"}), false,
         "Error: length of context AC does not meet the requirement in this line: rg\t30\tAC\tContext\tI\t30.0\t10\t0.00\n"},
        {table({"rg\tM\t30.0\t30.0\t100\t1.00\t"}, {}, {}), true, ""},
        {"#:QUORVANE_QCAL_TABLE.V1:2\n" + argumentsSection() + quantizedSection(93), false,
         "Error: the table Quantized has 93 rows, fewer than the 94 qualities 0..93\n"},
        {"#:QUORVANE_QCAL_TABLE.V1:2\n" + argumentsSection() + "#:QUORVANE_QCAL_TABLE:3:-2\n#:QUORVANE_QCAL_TABLE:Quantized:y\nh\n\n",
         false, "Error: negative row count -2 in this table: Quantized\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        bool ok = false;
        std::string err = loadMessage(dir, c.text, &ok);
        EXPECT_EQ(ok, c.ok);
        // Compared over the length of the expected text, because a refusal goes on with the file
        // name and the line number.
        EXPECT_EQ(err.substr(0, c.message.size()), c.message) << err;
        // A refused table names its file and the line it stopped at last.
        if (!c.ok && !c.text.empty()) EXPECT_NE(err.find(".table is refused at line "), std::string::npos) << err;
    }
    {
        bool ok = true;
        const std::string err = loadMessage(dir, "#:only\n", &ok);
        EXPECT_NE(err.find("is refused at line 1\n"), std::string::npos) << err;
    }
    bool ok = false;
    // More than 94 quality rows are accepted and fewer are not, since each quality from 0 to 93
    // needs an entry. The header announces two sections, so the missing RecalTables are no fault.
    loadMessage(dir, "#:QUORVANE_QCAL_TABLE.V1:2\n" + argumentsSection() + quantizedSection(95), &ok);
    EXPECT_TRUE(ok);
}

TEST(QualCalReader, LineLimit) {
    testutil::TempDir dir;
    // A Arguments row padded to n characters (ignored name).
    auto withLine = [&](size_t n) {
        std::string row = "padding\t" + std::string(n - 8, 'x');
        std::string args = argumentsSection();
        // Takes the place of an existing row, so the section keeps its 17 rows and length is all
        // that is tested.
        args.replace(args.find("recalibration_report\tnull"), strlen("recalibration_report\tnull"), row);
        return "#:QUORVANE_QCAL_TABLE.V1:1\n" + args;
    };
    bool ok = false;
    // 4093 characters are the most a line may have; one more has to throw.
    EXPECT_EQ(loadMessage(dir, withLine(4093), &ok), "");
    EXPECT_TRUE(ok);
    const std::string longText = withLine(4094);
    try {
        loadMessage(dir, longText, &ok);
        // The exception normally leaves loadMessage before it fetches the output. On this path it
        // did not throw and has fetched it already.
        testing::internal::GetCapturedStderr();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        // The file is named with the line that is too long.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(e.what(), lookupErrorFormat("Recal table line is too long\n"));
        const size_t at = longText.find("padding\t");
        // Newlines before the row, plus one, give its line number counted from 1.
        const long lineNo = 1 + long(std::count(longText.begin(), longText.begin() + long(at), '\n'));
        EXPECT_NE(err.find("t.table is refused at line " + std::to_string(lineNo) + "\n"), std::string::npos) << err;
    }
}

// A row given twice in any section would replace (or merge into) the first
// unseen: refused naming the file, both lines and the row's key.
TEST(QualCalReader, RowGivenTwiceIsRefused) {
    testutil::TempDir dir;
    const std::string rt0 = "rg\tM\t30.0\t30.0\t100\t1.00";
    const std::string rt1 = "rg\t30\tM\t30.0\t100\t1.00";
    const std::string cyc = "rg\t30\t7\tCycle\tM\t30.0\t10\t0.00";
    const std::string ctx = "rg\t30\tAC\tContext\tM\t30.0\t10\t0.00";
    // The line (from 1) of the n-th copy of row in text.
    const auto lineOf = [](const std::string& text, const std::string& row, int n) {
        size_t at = 0;
        for (int k = 0; k <= n; ++k) at = text.find("\n" + row + "\n", k ? at + 1 : 0);
        return 2 + long(std::count(text.begin(), text.begin() + long(at), '\n'));
    };
    std::string quantTwice = table({rt0}, {}, {});
    // Row 5 becomes a second row for quality 4. The section still has 94 rows, so the repeat is
    // the one thing wrong with it.
    quantTwice.replace(quantTwice.find("\n5\t0\t5\n"), 7, "\n4\t9\t4\n");
    std::string argTwice = table({rt0}, {}, {});
    // The same idea for the Arguments: 17 rows remain, and one name now occurs twice.
    argTwice.replace(argTwice.find("recalibration_report\tnull"), strlen("recalibration_report\tnull"),
                     "low_quality_tail\t3");
    // The second rows carry different values from the first, so they are refused for their key and
    // not for being identical. The key is compared after parsing: quality 030 repeats quality 30,
    // and the message prints it as 30.
    const struct {
        std::string text, first, second, message;
    } cases[] = {
        {table({rt0, "rg\tM\t31.0\t31.0\t90\t2.00"}, {rt1}, {}), rt0, "rg\tM\t31.0\t31.0\t90\t2.00",
         "a second RecalTable0 row for read group rg and event M"},
        {table({rt0}, {rt1, "rg\t030\tM\t31.0\t90\t2.00"}, {}), rt1, "rg\t030\tM\t31.0\t90\t2.00",
         "a second RecalTable1 row for read group rg, quality score 30 and event M"},
        {table({rt0}, {rt1}, {cyc, ctx, "rg\t30\t7\tCycle\tM\t31.0\t20\t1.00"}), cyc,
         "rg\t30\t7\tCycle\tM\t31.0\t20\t1.00",
         "a second RecalTable2 row for read group rg, quality score 30, Cycle 7 and event M"},
        {table({rt0}, {rt1}, {ctx, "rg\t30\tAC\tContext\tM\t31.0\t20\t1.00"}), ctx,
         "rg\t30\tAC\tContext\tM\t31.0\t20\t1.00",
         "a second RecalTable2 row for read group rg, quality score 30, Context AC and event M"},
        {quantTwice, "4\t0\t4", "4\t9\t4", "a second Quantized row for quality score 4"},
        {argTwice, "low_quality_tail\t2", "low_quality_tail\t3",
         "a second Arguments row for argument low_quality_tail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        bool ok = true;
        const std::string err = loadMessage(dir, c.text, &ok);
        EXPECT_FALSE(ok);
        // The message must give both lines: the second, where loading stopped, and the first, so
        // that the two rows can be compared.
        const long first = lineOf(c.text, c.first, 0), second = lineOf(c.text, c.second, 0);
        EXPECT_NE(err.find("Error: table file " + dir.file("t.table") + " line " + std::to_string(second) + ": " +
                           c.message + " (the first is at line " + std::to_string(first) + ")\n"),
                  std::string::npos)
            << err;
    }
    // The same values under another key (event, covariate, read group) load.
    bool ok = false;
    // Each added row differs from an earlier one in a single part of its key: the event, the read
    // group, the quality or the sign of the cycle.
    const std::string err = loadMessage(
        dir,
        table({rt0, "rg\tI\t30.0\t30.0\t100\t1.00", "rh\tM\t30.0\t30.0\t100\t1.00"},
              {rt1, "rg\t30\tI\t30.0\t100\t1.00", "rg\t31\tM\t30.0\t100\t1.00"},
              {cyc, ctx, "rg\t30\t-7\tCycle\tM\t30.0\t10\t0.00", "rg\t30\t7\tCycle\tI\t30.0\t10\t0.00"}),
        &ok);
    EXPECT_TRUE(ok) << err;
}

// A gzip table loads as the plain one, whatever its name.
TEST(QualCalReader, GzipTable) {
    testutil::TempDir dir;
    const std::string text = table({"rg\tM\t30.0\t30.0\t100\t1.00"}, {"rg\t30\tM\t30.0\t100\t1.00"}, {});
    const std::string gz = testutil::gzipCopy(dir.write("g.table", text));
    ASSERT_FALSE(gz.empty());
    const std::string named = dir.file("packed.table");
    // The compressed file gets a plain .table name, so the reader has to recognise gzip by its
    // content.
    ASSERT_EQ(std::rename(gz.c_str(), named.c_str()), 0);
    ReadQualCal r(named, true);
    testing::internal::CaptureStderr();
    const bool loaded = r.loadTable(named, ":", true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(loaded);
}

// ------------------------------------------------------------ applying

namespace {

// Writes a table and keeps a reader with it loaded. dir is declared before qc and therefore
// destroyed after it, so the file exists as long as the reader does.
struct Applier {
    testutil::TempDir dir;
    std::unique_ptr<ReadQualCal> qc;
    explicit Applier(const std::string& text, bool mOnly = false) {
        (void)mOnly;
        const std::string path = dir.write("a.table", text);
        qc.reset(new ReadQualCal(path, false));
        // Has to run before a read group is looked up; every test below does its lookup after
        // this.
        qc->init(false);
    }
};

}  // namespace

TEST(QualCalApply, RecalibratesBasesByTheirCells) {
    // M: group 30 -> heavy errors at quality 30 (estimate about 20); no
    // cycle or context rows.
    const std::string text = table({"rg\tM\t20.0\t30.0\t100000\t1000.00"}, {"rg\t30\tM\t20.0\t100000\t1000.00"}, {});
    Applier a(text);
    // The lookup takes the platform as well as the name and gives the group's index in the table,
    // which the binding then uses.
    ASSERT_EQ(a.qc->lookupReadGroup("rg", "ILLUMINA"), 0);
    Fixture f;
    f.rg.id = "rg";
    auto r = f.read(100, "10M");
    // Qualities on both sides of every boundary: 5 is below the recalibrated minimum, 6 and 40 lie
    // outside the range for which the table has quality rows, and 30 has a row.
    std::vector<uint8_t> q = {5, 6, 30, 30, 40, 30, 30, 30, 30, 30};
    QualCalBinding b{0, 0};
    // Null for both indel strings: only the base qualities are recalibrated.
    EXPECT_TRUE(a.qc->recalibrateRead(*r, q.data(), nullptr, nullptr, b));
    const double group = empiricalQuality(100000, 93, 30, int64_t(1000 * kQCalErrorScale));
    // The estimates are chained: the group starts from the reported 30, and the quality cell takes
    // the group's result as its prior. 1000 errors in 100000 bases is 1%, so both end near 20.
    const double quality = empiricalQuality(100000, 93, group, int64_t(1000 * kQCalErrorScale));
    EXPECT_EQ(q[0], 5);                 // below min_recal_quality
    EXPECT_EQ(q[1], int(group));        // outside [30, 30]: the group's cell
    EXPECT_EQ(q[4], int(group));
    EXPECT_EQ(q[2], int(quality));      // the quality's block
    // An absolute bound besides the computed one: the expected value above comes from the same
    // estimator, and this shows that the quality really dropped from 30.
    EXPECT_LT(q[2], 25);
    // An unbound read group is left alone.
    QualCalBinding none;
    EXPECT_FALSE(a.qc->recalibrateRead(*r, q.data(), nullptr, nullptr, none));
    // A platform that matches nothing does not bind.
    EXPECT_EQ(a.qc->lookupReadGroup("rg", "HiSeq"), -1);
}

TEST(QualCalApply, MOnlyGroupLeavesIndelQualities) {
    Applier a(table({"rg\tM\t20.0\t30.0\t100000\t1000.00"}, {}, {}));
    ASSERT_EQ(a.qc->lookupReadGroup("rg", "ILLUMINA"), 0);
    Fixture f;
    f.rg.id = "rg";
    auto r = f.read(100, "10M");
    std::vector<uint8_t> q(10, 2);  // all low: empty context span
    std::string bi(10, 'N'), bd(10, 'N');
    EXPECT_TRUE(a.qc->recalibrateRead(*r, q.data(), &bi[0], &bd[0], QualCalBinding{0, 0}));
    EXPECT_EQ(bi, std::string(10, 'N'));
    EXPECT_EQ(bd, std::string(10, 'N'));
    EXPECT_EQ(q, std::vector<uint8_t>(10, 2));  // below min_recal_quality
}

TEST(QualCalApply, ContextAndCycleDeltasCombine) {
    // I events at BI 'N' (78): group, quality, one context and one cycle.
    const std::string text = table({"rg\tI\t45.0\t45.0\t1000000\t10.00"}, {"rg\t45\tI\t45.0\t1000000\t10.00"},
                                   {"rg\t45\tAAA\tContext\tI\t40.0\t100000\t10.00",
                                    "rg\t45\t5\tCycle\tI\t40.0\t100000\t10.00"});
    Applier a(text);
    ASSERT_EQ(a.qc->lookupReadGroup("rg", "ILLUMINA"), 0);
    Fixture f;
    f.rg.id = "rg";
    // All bases are A, so from index 2 on every 3-base insertion context is AAA. Cycle 5, the
    // other row, is index 4.
    auto r = f.read(100, "12M", "AAAAAAAAAAAA");
    std::vector<uint8_t> q(12, 30);
    std::string bi(12, 'N');
    a.qc->recalibrateRead(*r, q.data(), &bi[0], nullptr, QualCalBinding{0, 0});
    const double F = empiricalQuality(1000000, 93, empiricalQuality(1000000, 93, 45, int64_t(10 * kQCalErrorScale)),
                                      int64_t(10 * kQCalErrorScale));
    const double qc = empiricalQuality(100000, 93, F, int64_t(10 * kQCalErrorScale));
    // Base 4 (cycle 5, context AAA): both deltas around the quality estimate.
    EXPECT_EQ(int(bi[4]), 33 + int(std::lround(F + (qc - F) + (qc - F))));
    // Base 2 (cycle 3 unseen, context AAA): the context level.
    EXPECT_EQ(int(bi[2]), 33 + int(std::lround(qc)));
    // Base 0 (invalid context): cycle 1 unseen -> the quality level.
    EXPECT_EQ(int(bi[0]), 33 + int(std::lround(F)));
}

// ------------------------------------------------------------ the filter

TEST(QualCalFilterOptions, Messages) {
    testutil::TempDir dir;
    const std::string path = dir.write("t.table", table({"rg\tM\t20.0\t30.0\t100\t1.00"}, {}, {}));
    // Here the whole output is compared, so an accepted case must also be silent unless it lists a
    // warning. The limits belong to the ranges: prior 100, min_qual 255 and levels 0 and 93 pass,
    // while 256 does not.
    struct Case {
        std::string args;
        bool ok;
        std::string message;
    } cases[] = {
        {"", false, "QualCalFilter: missing param table\n"},
        {"table=", false, "QualCalFilter: missing param table\n"},
        {"table=" + path, true, ""},
        {"table=" + path + ",indel=maybe", false,
         "Error: read filter QualCalFilter parameter indel value maybe is not one of true, false\n"},
        {"table=" + path + ",colour=red", false,
         "Error: read filter QualCalFilter parameter colour is unknown, expected one of table, prior, min_qual, levels, "
         "rounding_down, indel, keep_oq, use_oq, remove_bi_bd, remove_oq\n"},
        {"table=" + path + ",prior=-1", false,
         "Error: read filter QualCalFilter parameter prior value -1 is not in [0, 100]\n"},
        {"table=" + path + ",min_qual=256", false,
         "Error: read filter QualCalFilter parameter min_qual value 256 is not in [0, 255]\n"},
        {"table=" + path + ",prior=100,min_qual=255", true, ""},
        {"remove_oq=true,table=" + path, false, "QualCalFilter: remove_oq should be used with use_oq=true\n"},
        {"use_oq=true,table=" + path, false, "QualCalFilter: table and use_oq cannot be used together\n"},
        {"table=" + path + ",levels=30/-5", false,
         "Error: read filter QualCalFilter parameter levels value 30/-5 is not a list of at most 94 values joined by "
         "'/' each in [0, 93]\n"},
        {"table=" + path + ",levels=0/93", true, ""},
        {"table=" + path + ",levels=", true, "Warning: the static quantization level is 0!\n"},
        {"table=" + path + ",rounding_down=yes", false,
         "Error: read filter QualCalFilter parameter rounding_down value yes is not one of true, false\n"},
        {"use_oq=true", true, ""},
        {"use_oq=true,remove_oq=false", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The list of tables is shared by the whole process, so a table left by one case would
        // still be there for the next.
        QualCalTableList::instance().clear();
        bool made = false;
        const std::string err =
            readtest::filterFaults([&] { return makeReadFilter(("QualCalFilter," + c.args).c_str()); }, &made);
        EXPECT_EQ(made, c.ok);
        EXPECT_EQ(err, c.message);
    }
    QualCalTableList::instance().clear();
    // The bare name makes a filter without a table, while the name followed by a comma and nothing
    // else is refused for its missing table.
    EXPECT_TRUE(makeReadFilter("QualCalFilter") != nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(makeReadFilter(("QualCalFilter,table=" + path + ",prior=abc").c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QualCalFilter: Invalid prior value abc\n");
    // Bad parameters give null and a message; a table file that cannot be loaded throws instead,
    // so callers meet two kinds of failure.
    try {
        makeReadFilter(("QualCalFilter,table=" + dir.file("missing.table")).c_str());
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: QualCal failed to load table file " + dir.file("missing.table"));
    }
    QualCalTableList::instance().clear();
}

TEST(QualCalFilterBinding, OneTablePerReadGroup) {
    testutil::TempDir dir;
    // A row without its read group, so the two files can hold the same numbers for different
    // groups: a has x, b has x and y.
    const std::string rows = "\tM\t20.0\t30.0\t100000\t1000.00";
    const std::string a = dir.write("a.table", table({"x" + rows}, {}, {}));
    const std::string b = dir.write("b.table", table({"x" + rows, "y" + rows}, {}, {}));
    // Fills in x, y and z, each with its position as index. z has no platform, which is what the
    // last check of this test relies on.
    auto header = [](ReadFileHeader& h) {
        const char* ids[] = {"x", "y", "z"};
        for (int i = 0; i < 3; ++i) {
            ReadGroup rg;
            rg.id = ids[i];
            rg.platform = i == 2 ? nullptr : "ILLUMINA";
            rg.index = i;
            h.readGroups.push_back(rg);
        }
    };
    {
        QualCalTableList::instance().clear();
        // Both filters must exist before init: making one puts its table into the shared list, and
        // init on either then sees that x occurs in both tables.
        std::unique_ptr<ReadFilter> fa = makeReadFilter(("QualCalFilter,table=" + a).c_str());
        std::unique_ptr<ReadFilter> fb = makeReadFilter(("QualCalFilter,table=" + b).c_str());
        ASSERT_TRUE(fa && fb);
        ReadFileHeader h({}, nullptr, 1);
        header(h);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(fa->init(&h, nullptr, nullptr));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Error: read group x is in more than one QualCal tables\n"), std::string::npos) << err;
        EXPECT_NE(err.find("Conflicting QualCal tables"), std::string::npos) << err;
    }
    // The first pair of filters ended with the block above, so the list is emptied when nothing
    // made from it is left.
    QualCalTableList::instance().clear();
    std::unique_ptr<ReadFilter> fa = makeReadFilter(("QualCalFilter,table=" + a).c_str());
    std::unique_ptr<ReadFilter> fb = makeReadFilter(("QualCalFilter,table=" + b + ",indel=false").c_str());
    ReadFileHeader h({}, nullptr, 1);
    header(h);
    h.readGroups[0].id = "w";  // x is gone: no conflict
    testing::internal::CaptureStderr();
    // Called on fa alone. The bindings are kept in the shared list, so they serve the transform
    // cloned from fb as well.
    ASSERT_TRUE(fa->init(&h, nullptr, nullptr));
    testing::internal::GetCapturedStderr();
    Fixture f;
    auto read = f.read(100, "10M", "", std::vector<uint8_t>(10, 30));
    read->rg = &h.readGroups[1];  // y: only in b
    std::unique_ptr<ReadTransform> ca = fa->clone(nullptr), cb = fb->clone(nullptr);
    // y is bound to the table of b, so the transform of a must pass the read on with its qualities
    // as they were.
    EXPECT_EQ(ca->apply(read.get()), read.get());
    EXPECT_EQ(std::vector<uint8_t>(read->quals, read->quals + 10), std::vector<uint8_t>(10, 30));
    EXPECT_EQ(fb->extraSize(read->rg, &read->bam), 0);  // indel=false, no keep_oq
    Read* out = cb->apply(read.get());
    EXPECT_EQ(out, read.get());  // a read no cache holds is changed in place
    // The table has a group row and no quality rows, so quality 30 falls back to the group's
    // estimate and all ten bases get the same value.
    const int group = int(empiricalQuality(100000, 93, 30, int64_t(1000 * kQCalErrorScale)));
    EXPECT_EQ(std::vector<uint8_t>(out->quals, out->quals + 10), std::vector<uint8_t>(10, uint8_t(group)));
    EXPECT_EQ(bam1_aux_find(&read->bam, "BI"), nullptr);
    // A read group without a platform is never bound.
    EXPECT_EQ(QualCalTableList::instance().bindings[2].table, -1);
    QualCalTableList::instance().clear();
}

TEST(QualCalFilterApply, AddsIndelTagsAndKeepsOq) {
    testutil::TempDir dir;
    const std::string t = dir.write(
        "a.table", table({"y\tM\t20.0\t30.0\t100000\t1000.00", "y\tI\t40.0\t45.0\t100000\t0.00"}, {}, {}));
    QualCalTableList::instance().clear();
    std::unique_ptr<ReadFilter> f = makeReadFilter(("QualCalFilter,table=" + t + ",keep_oq=true").c_str());
    ASSERT_TRUE(f);
    ReadFileHeader h({}, nullptr, 1);
    ReadGroup rg;
    rg.id = "y";
    rg.platform = "ILLUMINA";
    rg.index = 0;
    h.readGroups.push_back(rg);
    ASSERT_TRUE(f->init(&h, nullptr, nullptr));
    Fixture fx;
    auto read = fx.read(100, "10M", "", std::vector<uint8_t>(10, 30));
    read->rg = &h.readGroups[0];
    // Each of OQ, BI and BD takes 14 bytes: two for the name, one for the type, ten values and a
    // closing zero byte. That is 42 in all.
    EXPECT_EQ(f->extraSize(read->rg, &read->bam), 3 * 14);
    Read* out = f->apply(read.get());
    BAMRead* br = static_cast<BAMRead*>(out);
    const uint8_t* oq = bam1_aux_find(&br->bam, "OQ");
    ASSERT_NE(oq, nullptr);
    // The character ? is 63, that is 33 + 30, the quality before recalibration. The pointer starts
    // at the type byte, hence the + 1.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(oq + 1)), std::string(10, '?'));
    const uint8_t* bi = bam1_aux_find(&br->bam, "BI");
    const uint8_t* bd = bam1_aux_find(&br->bam, "BD");
    ASSERT_TRUE(bi && bd);
    // BI recalibrated through the I table (group cell: index 78 is outside
    // the empty range), BD untouched: no D rows.
    const int ins = 33 + int(empiricalQuality(100000, 93, 45, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bi + 1)), std::string(10, char(ins)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bd + 1)), std::string(10, 'N'));
    // An OQ already there stays; a BI of the wrong length is refused.
    Read* again = f->apply(out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bam1_aux_find(&static_cast<BAMRead*>(again)->bam, "OQ") + 1)),
              std::string(10, '?'));
    // Three values for ten bases cannot be matched to positions, so the read must throw instead of
    // being recalibrated in part.
    auto bad = fx.read(100, "10M", "", std::vector<uint8_t>(10, 30), 0, readtest::zTag("BI", "NNN"));
    bad->rg = &h.readGroups[0];
    try {
        f->apply(bad.get());
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Read r has BI length not consistent with seq length"), std::string::npos);
    }
    // Leaves the shared list empty for whichever test runs next.
    QualCalTableList::instance().clear();
}

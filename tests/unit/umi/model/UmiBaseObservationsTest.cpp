// The base observation walk of a family against its consensus, on tiny
// families whose readings are worked out by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiObservations.h"

using namespace UMI_MODEL;
using namespace readtest;

namespace {

// One input read of a test family. The position is that of the first aligned base, so a soft clip
// lies before it: "2S2M" at 102 has its clipped bases over 100 and 101.
struct Spec {
    const char* name;
    int pos;
    const char* cigar;
    const char* seq;
    std::vector<uint8_t> quals;  // empty: 30 each
};

// The base code must be 0 to 3; an N has no letter here.
std::string letter(int b) { return std::string(1, "ACGT"[b]); }

// Singles as "col:Bq", pairs as "col:Bq+Bq", in column then reading order.
std::string readings(const ObservationAccumulator& acc) {
    // Singles of all columns come before the pairs, so column numbers can step back within one
    // string: in the row with overlapping mates "5:C30" is followed by "2:G30+G20".
    std::string out;
    for (size_t c = 0; c < acc.singles.size(); ++c)
        for (const bq_t& r : acc.singles[c]) out += " " + std::to_string(c) + ":" + letter(r.base) + std::to_string(r.qual);
    for (size_t c = 0; c < acc.pairs.size(); ++c)
        for (const bq_pair_t& r : acc.pairs[c])
            out += " " + std::to_string(c) + ":" + letter(r.first.base) + std::to_string(r.first.qual) + "+" +
                   letter(r.second.base) + std::to_string(r.second.qual);
    // Each entry starts with a space, so the first character is dropped. The empty check is needed
    // because substr(1) on an empty string throws.
    return out.empty() ? "" : out.substr(1);
}

// Owns the reads and offers them in the form the walk takes: raw pointers, with the soft clips of
// reads[i] at clips[i]. The raw pointers stay valid when the owning vector grows, since that moves
// the unique_ptrs and not the reads. They must not outlive the Family.
struct Family {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    std::vector<std::pair<int, int>> clips;
    explicit Family(const std::vector<Spec>& specs) {
        for (const Spec& s : specs) {
            owned.push_back(makeRead(RecordSpec(s.name, 0, 0, s.pos, s.cigar, -1, -1, 0, s.seq, s.quals)));
            reads.push_back(owned.back().get());
            int l, t;
            owned.back()->getSoftClips(l, t);
            clips.emplace_back(l, t);
        }
    }
};

std::vector<uint32_t> cigarOf(const char* text) { return parseCigar(text); }

}  // namespace

TEST(UmiBaseObservations, Table) {
    // Only the fifth base falls below the minimum quality of 10 that the calls pass. With the N in
    // the third place, the row using it loses columns 2 and 4.
    const std::vector<uint8_t> q10 = {30, 30, 30, 30, 5, 30};
    const struct {
        const char* what;
        std::vector<Spec> reads;
        // Half-open reference range of the consensus. It takes in the clipped columns too: a
        // consensus of "2S2M" over 100 to 104 has its first aligned base at 102.
        int64_t start, end;
        const char* consCigar;
        std::vector<uint8_t> mask;  // empty: 0 everywhere
        bool training;
        const char* want;
        // Bases counted over all columns. A pair adds two: the overlapping mates give four singles
        // and two pairs, so 8.
        int counted;
    } rows[] = {
        {"aligned bases", {{"a", 100, "4M", "ACGT", {}}}, 100, 104, "4M", {}, true, "0:A30 1:C30 2:G30 3:T30", 4},
        {"a read starting before the consensus",
         {{"a", 98, "6M", "TTACGT", {}}}, 100, 104, "4M", {}, true, "0:A30 1:C30 2:G30 3:T30", 4},
        {"a read past the end", {{"a", 102, "4M", "GTAA", {}}}, 100, 104, "4M", {}, true, "2:G30 3:T30", 2},
        {"N and low quality are no readings",
         {{"a", 100, "6M", "ACNTAC", q10}}, 100, 106, "6M", {}, true, "0:A30 1:C30 3:T30 5:C30", 4},
        {"masked deletions are skipped",
         {{"a", 100, "4M", "ACGT", {}}}, 100, 104, "1M2D1M", {0, 2, 2, 0}, true, "0:A30 1:T30", 2},
        {"insertion of 3 against 3",
         {{"a", 100, "2M3I2M", "ACGGGTA", {}}}, 100, 104, "2M3I2M", {}, true,
         "0:A30 1:C30 2:G30 3:G30 4:G30 5:T30 6:A30", 7},
        {"insertion of 2 against 3: the inserted columns get nothing",
         {{"a", 100, "2M2I2M", "ACGGTA", {}}}, 100, 104, "2M3I2M", {}, true, "0:A30 1:C30 5:T30 6:A30", 4},
        {"no insertion against 3", {{"a", 100, "4M", "ACTA", {}}}, 100, 104, "2M3I2M", {}, true,
         "0:A30 1:C30 5:T30 6:A30", 4},
        {"clipped bases count in consensus calling",
         {{"a", 102, "2S2M", "GGAC", {}}}, 100, 104, "2S2M", {4, 4, 0, 0}, false, "0:G30 1:G30 2:A30 3:C30", 4},
        {"clipped bases never count in training",
         {{"a", 102, "2S2M", "GGAC", {}}}, 100, 104, "2S2M", {4, 4, 0, 0}, true, "2:A30 3:C30", 2},
        {"a right clip on a clipped consensus column",
         {{"a", 100, "2M1S", "ACT", {}}}, 100, 103, "2M1S", {0, 0, 4}, false, "0:A30 1:C30 2:T30", 3},
        {"a clip where the consensus aligns counts nothing",
         {{"a", 101, "1S2M", "GCG", {}}}, 100, 103, "3M", {}, false, "1:C30 2:G30", 2},
        {"mates overlapping: paired where both read, quality filter off",
         {{"p", 100, "4M", "ACGT", {30, 30, 30, 5}}, {"p", 102, "4M", "GTAC", {20, 30, 30, 30}}}, 100, 106, "6M", {},
         true, "0:A30 1:C30 4:A30 5:C30 2:G30+G20 3:T5+T30", 8},
        {"a trailing unpaired read is never applied",
         {{"p", 100, "2M", "AC", {}}, {"p", 100, "2M", "AC", {}}, {"q", 100, "2M", "AC", {}}}, 100, 102, "2M", {},
         true, "0:A30+A30 1:C30+C30", 4},
        {"two names: single reads",
         {{"p", 100, "2M", "AC", {}}, {"q", 100, "2M", "AG", {}}}, 100, 102, "2M", {}, true,
         "0:A30 0:A30 1:C30 1:G30", 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Family f(r.reads);
        const std::vector<uint32_t> cigar = cigarOf(r.consCigar);
        // Consensus columns are the operations that consume query bases, so insertions and soft
        // clips add columns and deletions add none: "2M3I2M" has 7 columns over 4 reference
        // positions, "1M2D1M" has 2 columns over 4.
        int length = 0;
        for (uint32_t w : cigar)
            if (bam_cigar_type(bam_cigar_op(w)) & 1) length += int(bam_cigar_oplen(w));
        std::vector<uint8_t> mask = r.mask;
        // The mask goes by reference position, not by consensus column, so its size is the range
        // and not the length.
        if (mask.empty()) mask.assign(size_t(r.end - r.start), 0);
        std::vector<int> counts(size_t(length) * 4, 0);
        RepAwareErrorModel ctx;
        ctx.initContext(0, length, nullptr);
        // Emissions and likelihoods are null, so this call just collects and counts readings. They
        // are fetched through baseAccumulator(), which takes no argument, so it must be read
        // before the next row's call; readings left over from an earlier row would show up in the
        // comparison.
        accumBaseObservations(ctx, 10, f.reads, nullptr, f.clips, r.start, r.end, length, mask, cigar, nullptr,
                              counts.data(), nullptr, r.training);
        EXPECT_EQ(readings(baseAccumulator()), r.want);
        int total = 0;
        for (int c : counts) total += c;
        EXPECT_EQ(total, r.counted);
        // The length covers columns without readings as well, such as the inserted ones a read
        // does not match.
        EXPECT_EQ(baseAccumulator().length, length);
    }
}

TEST(UmiBaseObservations, EmissionsAndModels) {
    // The last base of b has quality 5, under the minimum of 10, so column 2 gets nothing from b.
    Family f({{"a", 100, "3M", "ACG", {}}, {"b", 100, "3M", "ACT", {30, 30, 5}}});
    const std::vector<uint32_t> cigar = cigarOf("3M");
    const std::vector<uint8_t> mask(3, 0);
    // Read a has emission values: multiplied in, counted, never collected.
    std::vector<double> e(12);
    // Twelve different values, so a mixed-up column or base would change the result. Column 2,
    // base C is entry 2 * 4 + 1 = 9, which is 0.59.
    for (size_t i = 0; i < e.size(); ++i) e[i] = 0.5 + 0.01 * double(i);
    // One pointer per read, in the order of the reads. Null means the read has no emission values
    // and goes in through its bases and qualities.
    const std::vector<const double*> emis = {e.data(), nullptr};
    SimpleBaseErrorModelWithLookupTable m;
    m.initLookupTable(0, true, 1e-3);
    RepAwareErrorModel ctx;
    ctx.model = &m;
    ctx.initContext(0, 3, nullptr);
    std::vector<double> lik(12, 1.0);
    std::vector<int> counts(12, 0);
    accumBaseObservations(ctx, 10, f.reads, &emis, f.clips, 100, 103, 3, mask, cigar, lik.data(), counts.data(),
                          nullptr, true);
    EXPECT_EQ(readings(baseAccumulator()), "0:A30 1:C30");
    const int bases[3] = {0, 1, 2};
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 4; ++k) {
            double want = e[size_t(c * 4 + k)];
            // Columns 0 and 1 also hold b's reading, scored by the model; column 2 keeps a's
            // emission value alone.
            if (c < 2) want *= m.lookupOne(bases[c], 30)[k];
            EXPECT_DOUBLE_EQ(lik[size_t(c * 4 + k)], want) << c << " " << k;
        }
    }
    // Four counters per column in the order A, C, G, T. Both reads count in columns 0 and 1. In
    // column 2 the G of a counts, though it was not collected, and the weak T of b does not.
    EXPECT_EQ(counts, (std::vector<int>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0}));
}

TEST(UmiBaseObservations, CalcOverlapOffMakesSingles) {
    // The threadsafe style runs the child by starting the test program again, so nothing that
    // earlier tests cached in this process reaches it. The changed environment variable ends with
    // the child and cannot affect other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("calc_overlap", "0", 1);
            Family f({{"p", 100, "2M", "AC", {}}, {"p", 100, "2M", "AC", {}}});
            RepAwareErrorModel ctx;
            ctx.initContext(0, 2, nullptr);
            accumBaseObservations(ctx, 10, f.reads, nullptr, f.clips, 100, 102, 2, std::vector<uint8_t>(2, 0),
                                  cigarOf("2M"), nullptr, nullptr, nullptr, true);
            exit(readings(baseAccumulator()) == "0:A30 0:A30 1:C30 1:C30" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The duplex walk takes no consensus cigar: columns run along the reads from their unclipped
// start. The clipped G is therefore column 0 and is counted. The second base of b is dropped for
// quality 5 and its last one for being N, which leaves one reading each in columns 1 and 3.
TEST(UmiBaseObservations, DuplexGroup) {
    Family f({{"a", 100, "1S3M", "GACG", {30, 30, 30, 30}}, {"b", 100, "1S3M", "GATN", {30, 5, 30, 30}}});
    std::vector<int> counts(16, 0);
    RepAwareErrorModel ctx;
    ctx.initContext(0, 4, nullptr);
    accumDuplexGroup(ctx, 10, f.reads, nullptr, counts.data(), nullptr);
    const ObservationAccumulator& acc = duplexAccumulator();
    EXPECT_EQ(readings(acc), "0:G30 0:G30 1:A30 2:C30 2:T30 3:G30");
    EXPECT_EQ(counts, (std::vector<int>{0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0}));
    // Asserted, since the next line dereferences it. Column 0 is a clipped base without a
    // reference position and maps to -1; the aligned columns follow from 100.
    ASSERT_TRUE(acc.colToRef);
    EXPECT_EQ(*acc.colToRef, (std::vector<int32_t>{-1, 100, 101, 102}));

    // A reverse first read maps its columns from its unclipped start too,
    // not from its 5' end.
    auto rev = makeRead(RecordSpec("r", 0x10, 0, 100, "1S3M", -1, -1, 0, "GACG"));
    std::vector<Read*> reads = {rev.get()};
    accumDuplexGroup(ctx, 10, reads, nullptr, nullptr, nullptr);
    EXPECT_EQ(*duplexAccumulator().colToRef, (std::vector<int32_t>{-1, 100, 101, 102}));
}

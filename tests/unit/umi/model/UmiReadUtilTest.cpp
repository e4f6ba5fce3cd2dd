// Predicates of UMI group reads: overlap, 5' positions, tag digits and the GC
// fraction.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiReadUtil.h"

using namespace readtest;

TEST(UmiReadUtil, ReadsOverlap) {
    // Covers positions 100 to 149, so the read starting at 149 shares one base and the one
    // starting at 150 none.
    auto a = makeRead(RecordSpec("a", 0, 0, 100, "50M"));
    auto rev = makeRead(RecordSpec("b", 0x10, 0, 149, "10M"));
    auto touching = makeRead(RecordSpec("c", 0x10, 0, 150, "10M"));
    // The position would overlap on the same contig, so only the contig decides; for the next read
    // only the unmapped bit 0x4 in 0x14 does.
    auto otherContig = makeRead(RecordSpec("d", 0x10, 1, 120, "10M"));
    auto unmapped = makeRead(RecordSpec("e", 0x14, 0, 120, "10M"));
    const struct {
        const char* what;
        const Read* x;
        const Read* y;
        bool strands, want;
    } rows[] = {
        {"itself", a.get(), a.get(), false, true},
        {"itself, opposite strands required", a.get(), a.get(), true, false},
        {"one base shared, opposite strands", a.get(), rev.get(), true, true},
        {"one base shared", rev.get(), a.get(), false, true},
        {"touching ends", a.get(), touching.get(), false, false},
        {"other contig", a.get(), otherContig.get(), false, false},
        {"unmapped", a.get(), unmapped.get(), false, false},
    };
    for (const auto& r : rows) EXPECT_EQ(reads_overlap(r.x, r.y, r.strands), r.want) << r.what;
}

TEST(UmiReadUtil, UnclippedFivePrime) {
    // The 5' end of a forward read is its first base: 100 - 3 = 97 with the clip. For a reverse
    // read (0x10) it is the last one: 100 + 10 - 1 = 109, plus 2 clipped bases gives 111. Hard
    // clips don't count, so 10M4S3H gives 109 + 4 = 113.
    const struct {
        uint16_t flag;
        const char* cigar;
        bool withClips;
        int64_t want;
    } rows[] = {
        {0, "3S10M2S", true, 97},   {0, "3S10M2S", false, 100}, {0x10, "3S10M2S", true, 111},
        {0x10, "3S10M2S", false, 109}, {0, "2H3S10M", true, 97},  {0x10, "10M4S3H", true, 113},
    };
    for (const auto& r : rows) {
        auto read = makeRead(RecordSpec("r", r.flag, 0, 100, r.cigar));
        EXPECT_EQ(unclipped_5prime_pos(read.get(), r.withClips), r.want) << r.cigar << " flag " << r.flag;
    }
}

TEST(UmiReadUtil, TagLastDigit) {
    // Only the final character is used, so 12/0 gives 0. An empty value and a missing tag both
    // give -1, which no digit can be mistaken for.
    const struct {
        std::string aux;
        int want;
    } rows[] = {
        {"", -1}, {zTag("MI", "AB7"), 7}, {zTag("MI", "12/0"), 0}, {zTag("MI", ""), -1}, {zTag("RX", "9"), -1},
    };
    for (const auto& r : rows) {
        auto read = makeRead(RecordSpec("r", 0, 0, 100, "4M", -1, -1, 0, "", {}, r.aux));
        EXPECT_EQ(get_tag_last_digit(read.get(), "MI"), r.want);
    }
}

TEST(UmiReadUtil, GcFraction) {
    auto a = makeRead(RecordSpec("a", 0, 0, 100, "4M", -1, -1, 0, "GCAT"));
    auto b = makeRead(RecordSpec("b", 0, 0, 100, "4M", -1, -1, 0, "ggnC"));
    EXPECT_DOUBLE_EQ(reads_gc_fraction({a.get()}), 0.5);
    // GCAT has 2 of 4 and ggnC 3 of 4; lower case counts, and the n stays in the denominator.
    EXPECT_DOUBLE_EQ(reads_gc_fraction({a.get(), b.get()}), 5.0 / 8.0);
    // No reads means no bases, and the result is 0 rather than a division by zero.
    EXPECT_DOUBLE_EQ(reads_gc_fraction({}), 0.0);
}

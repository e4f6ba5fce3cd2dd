// The BAI bin of a span, and the bins the record writers store with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamTrim.h"

namespace {

TEST(BamBinTest, Table) {
    struct Case {
        int64_t beg, end;
        int bin;
    } cases[] = {
        // Level 5: 16 kb windows from 4681.
        {0, 1, 4681},
        {0, 16384, 4681},
        {16383, 16384, 4681},
        {16384, 16385, 4682},
        {(1 << 26), (1 << 26) + 1, 4681 + (1 << 12)},
        {(1 << 29) - 1, 1 << 29, 37448},
        // Crossing a window lifts the span one level per boundary kind.
        {16383, 16385, 585},
        {0, 16385, 585},
        {0, 1 << 17, 585},
        {(1 << 17) - 1, (1 << 17) + 1, 73},
        {0, (1 << 20) + 1, 9},
        {0, 1 << 23, 9},
        {0, (1 << 23) + 1, 1},
        {0, 1 << 26, 1},
        {(1 << 26) - 1, (1 << 26) + 1, 0},
        {0, 1 << 29, 0},
        // Past the index's range: above 37449, which the index refuses.
        {1 << 29, (1 << 29) + 1, 37449},
        {int64_t(1) << 30, (int64_t(1) << 30) + 1, 4681 + (1 << 16)},
        // No position: (-1, 0) is 4680 with signed shifts.
        {-1, 0, 4680},
        // An empty span is taken at its start's window when it has one.
        {5, 5, 4681},
        {16384, 16384, 585},
        {0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bin, bam_reg2bin(c.beg, c.end)) << c.beg << "-" << c.end;
}

struct RecordDeleter {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};

// The writers of the bin agree with the one formula, an unplaced record
// included.
TEST(BamBinTest, RecordsStoreTheFormulasBin) {
    struct Case {
        int32_t pos, end;
        uint16_t bin;
    } cases[] = {
        {-1, 0, 4680},
        {0, 4, 4681},
        {16380, 16390, 585},
        {20000, 20004, 4682},
    };
    char n0[] = "chr1";
    char* names[] = {n0};
    for (const Case& c : cases) {
        std::unique_ptr<bam1_t, RecordDeleter> b(bam1_init());
        const uint32_t cigar = uint32_t(c.end - c.pos) << 4 | BAM_CMATCH;
        const int n = c.pos < 0 ? 0 : 1;
        const uint16_t flag = c.pos < 0 ? uint16_t(BAM_FUNMAP) : uint16_t(0);
        ASSERT_GE(bam1_fill(b.get(), "r", 1, flag, c.pos < 0 ? -1 : 0, c.pos, c.end, 60, n, &cigar, -1,
                            -1, 0, 4, "ACGT", nullptr, 0, nullptr),
                  0);
        EXPECT_EQ(c.bin, b->core.bin) << c.pos;
        // The dump marks a stored bin that disagrees; these all agree.
        char buf[512];
        bam1_print(b.get(), buf, sizeof buf, 2, names, 1);
        EXPECT_EQ(std::string::npos, std::string(buf).find("bin=")) << buf;
        // Made unmapped in place, it keeps one base at its position.
        bam1_make_unmapped(b.get());
        EXPECT_EQ(uint16_t(bam_reg2bin(c.pos, int64_t(c.pos) + 1)), b->core.bin) << c.pos;
    }
}

}  // namespace

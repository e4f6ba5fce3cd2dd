// The raw filter of the large-span read cache.
#include <gtest/gtest.h>

#include "algo/dedup/LargeSpanFilter.h"
#include "readdata/bam/BamRecord.h"

namespace {

// tlen carries its sign, because the filter weighs the insert size together with the strand of the
// end.
struct Case {
    const char* what;
    uint16_t flag;
    int32_t tlen;
    bool kept;
};

}  // namespace

TEST(LargeSpanRawReadFilter, KeepsOnlyPrimaryMappedEndsOfWidePairs) {
    // Strand and sign go together: 0x10 with -25000 is kept, 0x10 with 25000 is dropped, and so is
    // a forward end with -25000.
    const Case cases[] = {
        {"insert 20000", 0x1 | 0x20 | 0x40, 20000, true},
        {"insert 19999", 0x1 | 0x20 | 0x40, 19999, false},
        {"reverse end, negative insert", 0x1 | 0x10 | 0x80, -25000, true},
        {"reverse end, positive insert", 0x1 | 0x10 | 0x80, 25000, false},
        {"forward end, negative insert", 0x1 | 0x40, -25000, false},
        {"mate unmapped", 0x1 | 0x8 | 0x40, 50000, false},
        {"unmapped", 0x1 | 0x4 | 0x40, 50000, false},
        {"secondary", 0x1 | 0x100 | 0x40, 50000, false},
        {"supplementary", 0x1 | 0x800 | 0x40, 50000, false},
        {"not paired", 0x40, 50000, false},
        {"duplicate and QC-failed pass", 0x1 | 0x400 | 0x200 | 0x40, 50000, true},
    };
    LargeSpanRawReadFilter f;
    EXPECT_EQ(f.name, "LargeSpanRawReadFilter");
    EXPECT_EQ(f.threshold, 20000);
    // The clone has to carry the same threshold, so it answers the same rows as the original.
    std::unique_ptr<RawReadFilter> copy = f.clone();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is zeroed and gets just a flag and an insert size, so the verdict can rest on
        // nothing else.
        bam1_t b{};
        b.core.flag = c.flag;
        b.core.tlen = c.tlen;
        // A kept read comes back as the very pointer passed in, so comparing addresses gives the
        // verdict.
        EXPECT_EQ(f.apply(&b, 0) == &b, c.kept);
        EXPECT_EQ(copy->apply(&b, 0) == &b, c.kept);
    }
}

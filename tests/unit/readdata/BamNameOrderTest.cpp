// The name order of records (first of pair first) and the record order, and
// the stream comparators that are built on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/bam/BamOrder.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadStream.h"
#include "ReadTestUtil.h"

using namespace readtest;

TEST(BamNameOrder, NameThenFirstOfPair) {
    RecordPtr a1, a2, b1, a1again;
    fillRecord(a1.get(), RecordSpec("a", 0x41));
    fillRecord(a2.get(), RecordSpec("a", 0x81));
    fillRecord(b1.get(), RecordSpec("b", 0x41));
    fillRecord(a1again.get(), RecordSpec("a", 0x41, 0, 500));
    EXPECT_TRUE(bam_qname_less(a1.get(), a2.get()));
    EXPECT_FALSE(bam_qname_less(a2.get(), a1.get()));
    EXPECT_TRUE(bam_qname_less(a2.get(), b1.get()));
    EXPECT_FALSE(bam_qname_less(b1.get(), a1.get()));
    // A strict order: equal records are not less than each other.
    EXPECT_FALSE(bam_qname_less(a1.get(), a1again.get()));
    EXPECT_FALSE(bam_qname_less(a1.get(), a1.get()));
    // Under equal tag values the tag order is this name order.
    RecordPtr t1, t2;
    fillRecord(t1.get(), RecordSpec("a", 0x41, 0, 100, "10M", -1, -1, 0, "", {}, zTag("MI", "x")));
    fillRecord(t2.get(), RecordSpec("a", 0x81, 0, 100, "10M", -1, -1, 0, "", {}, zTag("MI", "x")));
    const std::string old = BamTagLess::tag();
    BamTagLess::setTag("MI");
    EXPECT_TRUE(BamTagLess()(t1.get(), t2.get()));
    EXPECT_FALSE(BamTagLess()(t2.get(), t1.get()));
    EXPECT_FALSE(BamTagLess()(t1.get(), t1.get()));
    BamTagLess::setTag(old.c_str());
}

TEST(BamNameOrder, RecordOrder) {
    RecordPtr early, late;
    fillRecord(early.get(), RecordSpec("z", 0, 0, 100));
    fillRecord(late.get(), RecordSpec("a", 0, 0, 200));
    EXPECT_TRUE(bam_order_less(early.get(), late.get()));
    EXPECT_FALSE(bam_order_less(late.get(), early.get()));
    EXPECT_FALSE(bam_order_less(early.get(), early.get()));
    EXPECT_EQ(BamCoordLess()(early.get(), late.get()), bam_order_less(early.get(), late.get()));
}

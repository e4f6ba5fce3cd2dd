// Tags written into a BAM-backed read's own record, and the copy that keeps a
// cached read unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "ReadTestUtil.h"

using namespace readtest;

namespace {

std::string zValue(const BAMRead& r, const char* tag) {
    const uint8_t* t = bam1_aux_find(&r.bam, tag);
    return t && aux_string_value(t) ? aux_string_value(t) : std::string("<none>");
}

std::string basesOf(const Read& r) { return std::string(reinterpret_cast<const char*>(r.getBases()), size_t(r.len)); }

}  // namespace

// Each row: spare room, tag value length; the decoded bases must survive the
// tag whether it fits the spare room or the buffer has to grow.
TEST(ReadSetTagTest, DecodedBasesSurviveEveryRoomSize) {
    const int spare[] = {0, 3, 10, 64, 200};
    const int lengths[] = {1, 7, 40, 150};
    for (int extra : spare) {
        for (int n : lengths) {
            RecordSpec s{"q", 0, 0, 10, "2S6M", -1, -1, 0, "NACGTTGA", {1, 2, 3, 4, 5, 6, 7, 8}};
            s.aux = zTag("BI", "ABCDEFGH");
            auto r = makeRead(s, extra);
            ASSERT_EQ(basesOf(*r), "NACGTTGA");
            EXPECT_STREQ(r->getBIQuals(), "ABCDEFGH");
            const std::string v(size_t(n - 1), 'x');
            ASSERT_EQ(r->setTag("GN", 'Z', n, v.c_str()), 0);
            SCOPED_TRACE(testing::Message() << "extra " << extra << " length " << n);
            EXPECT_EQ(basesOf(*r), "NACGTTGA");
            EXPECT_EQ(zValue(*r, "GN"), v);
            EXPECT_STREQ(r->qname, "q");
            EXPECT_EQ(r->getCigarString(), "2S6M");
            EXPECT_EQ(r->getQuals()[7], 8);
            EXPECT_STREQ(r->getBIQuals(), "ABCDEFGH");
            EXPECT_LE(r->bam.data_len + r->len, r->bam.data_cap);
        }
    }
}

TEST(ReadSetTagTest, ReplacesAndTakesValuesFromItsOwnRecord) {
    RecordSpec s{"q", 0, 0, 10, "4M"};
    s.aux = zTag("CR", "ACGTACGT") + zTag("CB", "TTTT");
    auto r = makeRead(s, 0);
    // The value lives in the record that the tag block rewrites.
    const char* raw = aux_string_value(bam1_aux_find(&r->bam, "CR"));
    ASSERT_EQ(r->setTag("CB", 'Z', 9, raw), 0);
    EXPECT_EQ(zValue(*r, "CB"), "ACGTACGT");
    EXPECT_EQ(zValue(*r, "CR"), "ACGTACGT");
    raw = aux_string_value(bam1_aux_find(&r->bam, "CR"));
    ASSERT_EQ(r->setTag("UB", 'Z', 5, raw + 4), 0);
    EXPECT_EQ(zValue(*r, "UB"), "ACGT");
    std::vector<const uint8_t*> tags;
    bam1_aux_list(&r->bam, tags);
    EXPECT_EQ(tags.size(), 3u);
    const char* why = nullptr;
    EXPECT_TRUE(bam1_aux_check(bam1_aux(&r->bam), r->bam.data + r->bam.data_len, &why));
}

TEST(ReadSetTagTest, WritableCopyOnlyForCachedOrForeignReads) {
    RecordSpec s{"q", 0, 0, 10, "4M"};
    auto fresh = makeRead(s, 8);
    EXPECT_EQ(writableBAMRead(fresh.get(), 16), fresh.get());

    auto cached = makeRead(s, 8);
    cached->serial = 7;
    cached->tid = 3;  // translated contig index kept by the copy
    cached->input = 2;
    std::unique_ptr<BAMRead> copy(writableBAMRead(cached.get(), 16));
    ASSERT_NE(copy.get(), cached.get());
    EXPECT_EQ(copy->serial, 0u);
    EXPECT_EQ(copy->tid, 3);
    EXPECT_EQ(copy->input, 2);
    EXPECT_GE(copy->bam.data_cap - copy->bam.data_len - copy->len, 16);
    ASSERT_EQ(copy->setTag("GN", 'Z', 4, "abc"), 0);
    EXPECT_EQ(zValue(*copy, "GN"), "abc");
    EXPECT_EQ(zValue(*cached, "GN"), "<none>");
    EXPECT_EQ(basesOf(*copy), basesOf(*cached));
}

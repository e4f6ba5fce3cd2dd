// The SAM header model of the CRAM library: parse, indexes, @PG chains,
// updates and rebuild; the corpus headers round-trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CramTestUtil.h"
#include "readdata/bam/BamRecord.h"

using namespace cramtest;

namespace {

// Checks the SAM header model by parsing short header texts with sam_header_parse and looking at
// the vectors, lookup results and text that come out. Edits change the model, and
// sam_header_rebuild then brings the text in step, so a test that compares text after a parse or
// an update calls it first. Malformed input must yield a null header and a message, and a dump and
// a conversion to and from the BAM header are compared with fixed results. The corpus test repeats
// the round trip on headers printed by samtools.
TEST(SamHeaderModel, ParseIndexAndRebuild) {
    std::string text = "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:100\n";
    sam_header_ptr h = sam_header_parse(text.c_str(), 0);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->sq.size(), 1u);
    EXPECT_EQ(h->sq[0].name, "chr1");
    EXPECT_EQ(h->sq[0].length, 100);
    EXPECT_EQ(sam_header_find_sq_index(h.get(), "chr1"), 0);
    EXPECT_EQ(sam_header_find_sq_index(h.get(), "chr2"), -1);
    // A rebuild with no edits must give back the input byte for byte, and the length is that of
    // the text without its terminating zero.
    ASSERT_EQ(sam_header_rebuild(h.get()), 0);
    EXPECT_EQ(std::string(sam_header_text(h.get())), text);
    EXPECT_EQ(sam_header_length(h.get()), text.size());
}

TEST(SamHeaderModel, ParseErrors) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"@HD\tVN:1.5\n@SQ SN:chr1\tLN:5\n", "Missing tab at line 2: \"@SQ SN:chr1\tLN:5\"\n"},
        {"@SQ\tSN\n", "Malformed key:value pair at line 1: \"@SQ\tSN\"\n"},
        {"HD\tVN:1\n", "Header line does not start with '@' at line 1: \"HD\tVN:1\"\n"},
        {"@H\tVN:1\n", "Header line does not have a two character key at line 1: \"@H\tVN:1\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        sam_header_ptr h = sam_header_parse(c.text, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(h);
    }
}

TEST(SamHeaderModel, EdgeLines) {
    // An empty value is accepted; a CO line keeps tabs and colons; "@XY" alone is no line.
    std::string text = "@RG\tID:\n@CO\ta:b\tc\n@PG\n";
    sam_header_ptr h = sam_header_parse(text.c_str(), 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->rg.size(), 1u);
    // With a null key and value the lookup goes by line type alone.
    sam_header_line* co = sam_header_find_line(h.get(), "CO", nullptr, nullptr);
    ASSERT_TRUE(co);
    ASSERT_EQ(co->tags.size(), 1u);
    EXPECT_EQ(co->tags[0], "a:b\tc");
    EXPECT_FALSE(sam_header_find_line(h.get(), "PG", nullptr, nullptr));
}

TEST(SamHeaderModel, PgChainsAndUniqueIds) {
    std::string text = "@PG\tID:A\tPN:a\n@PG\tID:B\tPN:b\tPP:A\n";
    sam_header_ptr h = sam_header_parse(text.c_str(), 0);
    ASSERT_TRUE(h);
    // pg_end holds indexes into pg of the programs that end a chain. B names A as its PP, so A at
    // 0 is no longer an end and B at 1 is the only one.
    ASSERT_EQ(h->pg_end.size(), 1u);
    EXPECT_EQ(h->pg[(size_t)h->pg_end[0]].id, "B");
    EXPECT_EQ(h->pg[1].prev, 0);
    // The ID A is taken, so the new line gets A.1 while PN keeps the name as passed. PP is filled
    // in with the current chain end B, and the caller's VN comes last. The chain end then moves
    // from 1 to 2.
    ASSERT_EQ(sam_header_add_pg(h.get(), "A", {{"VN", "1"}}), 0);
    ASSERT_EQ(h->pg.size(), 3u);
    EXPECT_EQ(h->pg[2].id, "A.1");
    bool found = false;
    EXPECT_EQ(sam_header_line_text(h.get(), "PG", "ID", "A.1", &found), "@PG\tID:A.1\tPN:A\tPP:B\tVN:1");
    EXPECT_TRUE(found);
    ASSERT_EQ(h->pg_end.size(), 1u);
    EXPECT_EQ(h->pg_end[0], 2);
}

TEST(SamHeaderModel, UpdateThenRebuild) {
    std::string text = "@HD\tVN:1.6\n@SQ\tSN:a\tLN:5\n@SQ\tSN:b\tLN:7\n@RG\tID:x\n";
    sam_header_ptr h = sam_header_parse(text.c_str(), 0);
    sam_header_line* l = sam_header_find_line(h.get(), "SQ", "SN", "b");
    ASSERT_TRUE(l);
    EXPECT_EQ(sam_header_find_tag(l, "M5"), -1);
    // An existing tag is replaced where it stands and a new one is appended, so the result reads
    // LN:8 then M5:00ff although the call names M5 first.
    ASSERT_EQ(sam_header_update_line(h.get(), l, {{"M5", "00ff"}, {"LN", "8"}}), 0);
    ASSERT_EQ(sam_header_rebuild(h.get()), 0);
    EXPECT_EQ(std::string(sam_header_text(h.get())),
              "@HD\tVN:1.6\n@SQ\tSN:a\tLN:5\n@SQ\tSN:b\tLN:8\tM5:00ff\n@RG\tID:x\n");
    EXPECT_TRUE(sam_header_find_rg(h.get(), "x"));
    // The return value is the zero-based index of the new line among those of its type: after a
    // and b, c is 2.
    EXPECT_EQ(sam_header_add_line(h.get(), "SQ", {{"SN", "c"}, {"LN", "9"}}), 2);
    sam_header_ptr copy = sam_header_copy(h.get());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->sq.size(), 3u);
    bam_header_t* b = sam_header_to_bam_header(copy.get());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->n_ref, 3);
    EXPECT_STREQ(b->ref_name[2], "c");
    // Reference b had length 7 when parsed, so 8 shows that the update reaches the BAM header too.
    EXPECT_EQ(b->ref_len[1], 8u);
    sam_header_ptr back = sam_header_from_bam_header(b);
    EXPECT_EQ(std::string(sam_header_text(back.get())), std::string(sam_header_text(copy.get())));
    // bam_header_free leaves the struct itself allocated, so free(b) must follow it and not come
    // before.
    bam_header_free(b);
    free(b);
}

TEST(SamHeaderModel, CorpusHeadersRoundTrip) {
    QV_NEED(haveSamtools(), "samtools");
    QV_NEED(haveCorpus(), "htslib-test");
    testutil::TempDir d;
    for (const char* f : {"ce#1000.sam", "xx#rg.sam", "auxf#values.sam", "c1#pad1.sam", "xx#large_aux.sam",
                          "ce#tag_padded.sam", "realn01.sam", "index.sam"}) {
        SCOPED_TRACE(f);
        // Without --no-PG samtools would add a @PG line of its own to the header.
        std::string text = testutil::runOutput(samtools(d) + " view --no-PG -H " + q(kCorpus + f));
        ASSERT_FALSE(text.empty());
        sam_header_ptr h = sam_header_parse(text.c_str(), text.size());
        ASSERT_TRUE(h);
        ASSERT_EQ(sam_header_rebuild(h.get()), 0);
        EXPECT_EQ(std::string(sam_header_text(h.get())), text);
        int sq = 0;
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test worth 0 or 1.
        for (const std::string& l : testutil::lines(text)) sq += l.rfind("@SQ\t", 0) == 0;
        EXPECT_EQ((int)h->sq.size(), sq);
    }
}

// The dump treats a tag as two key characters, one separator and a value, even on a CO line. So
// "free text" prints as key "fr" and value "e text", the first e being skipped as the separator.
// Chains are printed from their end back to their start as index(ID).
TEST(SamHeaderModel, DumpText) {
    struct Case {
        const char* text;
        const char* dump;
    } cases[] = {
        {"", "===DUMP===\n\n@PG chains:\n===END DUMP===\n"},
        {"@HD\tVN:1.6\n@SQ\tSN:c1\tLN:5\n@SQ\tSN:c2\tLN:7\n@CO\tfree text\n",
         "===DUMP===\n"
         "Type HD, count 1\n>>>0 \"VN\":\"1.6\"\t\n"
         "Type SQ, count 2\n>>>0 \"SN\":\"c1\"\t\"LN\":\"5\"\t\n>>>1 \"SN\":\"c2\"\t\"LN\":\"7\"\t\n"
         "Type CO, count 1\n>>>0 \"fr\":\"e text\"\t\n"
         "\n@PG chains:\n===END DUMP===\n"},
        // Two chains: b follows a, c stands alone; an unknown PP starts a chain.
        {"@PG\tID:a\n@PG\tID:b\tPP:a\n@PG\tID:c\tPP:zz\n",
         "===DUMP===\n"
         "Type PG, count 3\n>>>0 \"ID\":\"a\"\t\n>>>1 \"ID\":\"b\"\t\"PP\":\"a\"\t\n"
         ">>>2 \"ID\":\"c\"\t\"PP\":\"zz\"\t\n"
         "\n@PG chains:\n  0: 1(b)->0(a)\n  1: 2(c)\n===END DUMP===\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sam_header_ptr h = sam_header_parse(c.text, 0);
        ASSERT_TRUE(h);
        testing::internal::CaptureStdout();
        sam_header_dump(h.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.dump);
    }
}

TEST(SamHeaderModel, JoinArguments) {
    struct Case {
        std::vector<const char*> args;
        const char* joined;
    } cases[] = {
        {{}, ""},
        {{"driver"}, "driver "},
        {{"driver", "-r", "ref.fa"}, "driver -r ref.fa "},
        {{"a\tb", "", "\t"}, "a b    "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joined);
        // One blank follows each argument, the last included, and tabs turn into blanks. For
        // {"a\tb", "", "\t"} that gives "a b" and then four blanks: one after each of the three
        // arguments and one for the lone tab.
        EXPECT_EQ(join_arguments((int)c.args.size(), c.args.data()), c.joined);
    }
}

}  // namespace

// Parsing of a VCF data line in place and its INFO / FORMAT iterator.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/VCFCache.h"

namespace {

// A vector rather than a map, so the comparisons also check the order of the fields and would show
// a key that came twice.
typedef std::vector<std::pair<std::string, std::string>> Entries;

// Walks the iterator over one source of fields: sample -1 stands for INFO, 0 and up for the sample
// columns paired with the FORMAT keys. A null value becomes "<null>", which keeps a key without a
// value (DB) apart from a key whose value is empty.
Entries entries(const VCFCache::Event& ev, int sample) {
    Entries out;
    for (EventFieldIterator it(&ev, sample); it.valid(); it.next())
        out.emplace_back(std::string(it.key, it.keyLength),
                         it.value ? std::string(it.value, it.valueLength) : std::string("<null>"));
    return out;
}

TEST(VCFRecordTest, ParsesColumnsInPlace) {
    // Held in a mutable string that outlives ev, because the parse works in the caller's buffer
    // and takes a non-const pointer.
    std::string text = "chr1\t100\trs1\tAC\tA\t50\tPASS\tDP=10;END=200\tGT:DP\t0/1:7\t1/1:3";
    VCFCache::Event ev;
    ASSERT_EQ(0, ev.parse(&text[0]));
    EXPECT_STREQ("chr1", ev.chrom());
    // POS is 1-based in the text and 0-based in pos, so 100 reads as 99. The end is exclusive,
    // which makes it the same number as the 1-based inclusive END=200.
    EXPECT_EQ(99u, ev.pos);
    EXPECT_EQ(200u, ev.end);
    EXPECT_TRUE(ev.hasSamples());
    EXPECT_STREQ("rs1", ev.column(VCFCache::Event::ID));
    EXPECT_STREQ("AC", ev.column(VCFCache::Event::REF));
    EXPECT_STREQ("GT:DP", ev.formatColumn());
    // All samples come back as one string with the tab between them kept; splitting them is left
    // to the iterator.
    EXPECT_STREQ("0/1:7\t1/1:3", ev.samplesColumn());
    // One past the terminating NUL, counted from the start of the line, not the length of the
    // text.
    EXPECT_EQ(text.size() + 1, ev.lineEnd());
    EXPECT_STREQ("A", ev.altColumn());
    EXPECT_STREQ("50", ev.column(VCFCache::Event::QUAL));
    std::string shortLine = "chr1\t100\t.\tACGT";
    VCFCache::Event sh;
    ASSERT_EQ(0, sh.parse(&shortLine[0]));
    // Columns that the line lacks read as empty strings, not as null, so callers may use them as C
    // strings.
    EXPECT_STREQ("", sh.infoColumn());
    EXPECT_STREQ("", sh.samplesColumn());
    EXPECT_EQ((Entries{{"DP", "10"}, {"END", "200"}}), entries(ev, -1));
    EXPECT_EQ((Entries{{"GT", "0/1"}, {"DP", "7"}}), entries(ev, 0));
    EXPECT_EQ((Entries{{"GT", "1/1"}, {"DP", "3"}}), entries(ev, 1));
    // Sample 2 is one past the last sample: the iterator is invalid from the start and yields
    // nothing.
    EXPECT_EQ(Entries{}, entries(ev, 2));
}

// The ALT column is read through the allele model only: no Column value,
// however made, reaches its text.
TEST(VCFRecordTest, NoColumnReachesAlt) {
    std::string text = "chr1\t100\trs1\tAC\tALTTEXT\t50\tPASS\tDP=10\tGT\t0/1";
    VCFCache::Event ev;
    ASSERT_EQ(0, ev.parse(&text[0]));
    EXPECT_STREQ("ALTTEXT", ev.altColumn());
    // Every text slot of the column table: ID..FILTER, INFO, FORMAT and the
    // samples (the last slot is one past the line's end, no text to read).
    for (int c = 0; c < 7; ++c) EXPECT_STRNE("ALTTEXT", ev.column(VCFCache::Event::Column(c))) << c;
    EXPECT_EQ(text.size() + 1, ev.lineEnd());
}

// The end comes from INFO END when it holds a number, otherwise from the length of REF: POS 100
// with REF ACGT gives 99 + 4 = 103. END=. falls back to REF as well (99 + 2 = 101), XEND is not
// taken for END, and a line without REF ends at its own pos, 99.
TEST(VCFRecordTest, EndAndInfoCases) {
    struct Case {
        const char* line;
        uint32_t pos, end, columns;
        Entries info;
    } cases[] = {
        {"chr1\t100\trs1\tAC\tA\t50\tPASS\tDP=10", 99, 101, 6, {{"DP", "10"}}},
        {"chr1\t100\t.\tA\tC\t.\t.\tXEND=5;DP=3", 99, 100, 6, {{"XEND", "5"}, {"DP", "3"}}},
        {"chr1\t100\t.\tA\tC\t.\t.\t.", 99, 100, 6, {{".", "<null>"}}},
        {"chr1\t100\t.\tA\tC\t.\t.\tDB;AF=0.5", 99, 100, 6, {{"DB", "<null>"}, {"AF", "0.5"}}},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=100", 99, 100, 6, {{"SVTYPE", "DEL"}, {"END", "100"}}},
        {"chr1\t100\t.\tACGT", 99, 103, 2, {}},
        {"chr1\t100\t.", 99, 99, 1, {}},
        {"chr1\t100\t.\tA\tC\t.\t.\t;DP=2", 99, 100, 6, {{"DP", "2"}}},
        {"chr1\t100\t.\tAT\tA\t.\t.\tEND=.;DP=2", 99, 101, 6, {{"END", "."}, {"DP", "2"}}},
    };
    for (const Case& c : cases) {
        std::string text = c.line;
        VCFCache::Event ev;
        ASSERT_EQ(0, ev.parse(&text[0])) << c.line;
        EXPECT_EQ(c.pos, ev.pos) << c.line;
        EXPECT_EQ(c.end, ev.end) << c.line;
        // c.columns counts the line's columns from ID on, ALT among them.
        typedef VCFCache::Event E;
        const bool has[] = {ev.has(E::ID),   ev.has(E::REF),   ev.has(E::QUAL),  ev.has(E::FILTER),
                            ev.hasInfo(),    ev.hasFormat(),   ev.hasSamples()};
        // Index k skips ALT, which has no entry in has, so from QUAL on the column number is k +
        // 1. With 6 columns INFO (k = 4) gives 5 < 6 and is present, while FORMAT (k = 5) gives 6
        // < 6 and is not.
        for (uint32_t k = 0; k < 7; ++k)
            EXPECT_EQ(has[k], (k < 2 ? k : k + 1) < c.columns) << c.line << " column " << k;
        EXPECT_EQ(c.info, entries(ev, -1)) << c.line;
        EXPECT_EQ(Entries{}, entries(ev, 0)) << c.line;
    }
}

// The FORMAT keys drive the iteration, so each key is reported even when the sample has run out of
// values; the missing ones are empty strings, not null.
TEST(VCFRecordTest, SampleWithFewerValues) {
    std::string text = "c\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1\t:5";
    VCFCache::Event ev;
    ASSERT_EQ(0, ev.parse(&text[0]));
    EXPECT_EQ((Entries{{"GT", "0/1"}, {"AD", ""}, {"DP", ""}}), entries(ev, 0));
    // A separator at the start of a column is skipped like one between values.
    EXPECT_EQ((Entries{{"GT", "5"}, {"AD", ""}, {"DP", ""}}), entries(ev, 1));
}

// Bases are case-insensitive: REF and ALT bases read upper-case, while
// symbolic alleles and breakend mate loci are names and keep their case.
TEST(VCFRecordTest, AllelesReadUpperCase) {
    struct Case {
        const char* line;
        const char* ref;
        const char* alt;
    } cases[] = {
        {"chr1\t301\t.\tt\tc\t.\tPASS\t.\tGT\t1/1", "T", "C"},
        {"chr1\t4260\t.\ttgC\tgGa,tC\t.\t.\t.", "TGC", "GGA,TC"},
        {"chr1\t5\t.\ta\t<del>,<NON_REF>,*,n", "A", "<del>,<NON_REF>,*,N"},
        {"chr1\t5\t.\tg\tg]chrUn_x:10],[chr2_y:7[ac,t.,.t", "G", "G]chrUn_x:10],[chr2_y:7[AC,T.,.T"},
        {"chr1\t5\t.\tc\tc[<ctg1>:7[", "C", "C[<ctg1>:7["},
        {"chr1\t5\t.\tACGT\t.", "ACGT", "."},
    };
    for (const Case& c : cases) {
        std::string text = c.line;
        VCFCache::Event ev;
        ASSERT_EQ(0, ev.parse(&text[0])) << c.line;
        EXPECT_STREQ(c.ref, ev.column(VCFCache::Event::REF)) << c.line;
        EXPECT_STREQ(c.alt, ev.altColumn()) << c.line;
        EXPECT_STREQ("chr1", ev.chrom());
    }
    // Case folding must stop at REF and ALT: the lower-case letters in INFO and in the sample
    // values have to survive.
    std::string sample = "chr1\t301\t.\tt\tc\t.\tPASS\tAC=a\tGT:XS\t1/1:acgt";
    VCFCache::Event ev;
    ASSERT_EQ(0, ev.parse(&sample[0]));
    EXPECT_STREQ("AC=a", ev.infoColumn());
    EXPECT_STREQ("1/1:acgt", ev.samplesColumn());
}

// A refused line gives a non-zero code, and faultText turns that code into a message. An empty
// END= is refused here, although END=. is accepted as a missing value. 99999999999 is all digits
// but does not fit into 32 bits.
TEST(VCFRecordTest, MalformedLines) {
    typedef VCFCache::Event E;
    const struct {
        const char* line;
        int code;
        const char* fault;  // what the refusal says
    } bad[] = {
        {"chr1", E::kNoColumns, "a line without columns"},                                // no tab after CHROM
        {"chr1\t1x0\t.\tA\tC", E::kBadPos, "the record on chr1 has a POS that is no position"},  // non-digit in POS
        {"chr1\t\t.\tA\tC", E::kBadPos, "the record on chr1 has a POS that is no position"},     // no digits
        {"chr1\t100", E::kBadPos, "the record on chr1 has a POS that is no position"},         // no tab after POS
        {"chr1\t0\t.\tA\tC", E::kBadPos, "the record on chr1 has a POS that is no position"},    // POS 0
        {"chr1\t99999999999\t.\tA\tC", E::kBadPos, "the record on chr1 has a POS that is no position"},
        {"chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=;DP=1", E::kBadEnd,
         "the record at chr1:100 has the INFO END \"\", which is no position"},
    };
    for (const auto& b : bad) {
        std::string text = b.line;
        VCFCache::Event ev;
        const int code = ev.parse(&text[0]);
        EXPECT_EQ(b.code, code) << b.line;
        // faultText is asked on the same Event after the failed parse, so the contig name must
        // still be readable for the message.
        EXPECT_EQ(b.fault, ev.faultText(code)) << b.line;
    }
}

}  // namespace

// The one INFO END rule, and how the readers that use it fall back to the
// record's own end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "readdata/genome/Locus.h"
#include "readdata/genome/VcfInfoEnd.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfRecordStream.h"

namespace {

const char* name(InfoEnd r) {
    switch (r) {
    case InfoEnd::Absent: return "Absent";
    case InfoEnd::Malformed: return "Malformed";
    case InfoEnd::Found: return "Found";
    }
    return "?";
}

TEST(VcfInfoEndTest, Table) {
    const uint32_t kUntouched = 777;
    struct Case {
        std::string_view info;
        InfoEnd result;
        uint32_t end;  // kUntouched unless Found
    } cases[] = {
        {"", InfoEnd::Absent, kUntouched},
        {".", InfoEnd::Absent, kUntouched},
        {"DP=3", InfoEnd::Absent, kUntouched},
        {"END=200", InfoEnd::Found, 200},
        {"END=200;DP=3", InfoEnd::Found, 200},
        {"DP=3;END=200", InfoEnd::Found, 200},  // a later key
        {";END=7", InfoEnd::Found, 7},
        {"END=007", InfoEnd::Found, 7},
        {"END=1", InfoEnd::Found, 1},
        // Keys that merely end in END, or start with it, are other keys.
        {"XEND=5", InfoEnd::Absent, kUntouched},
        {"XEND=5;DP=3", InfoEnd::Absent, kUntouched},
        {"SVEND=150;END=220", InfoEnd::Found, 220},
        {"AEND=5;END=1200", InfoEnd::Found, 1200},
        {"ENDX=5", InfoEnd::Absent, kUntouched},
        {"end=5", InfoEnd::Absent, kUntouched},
        // The flag and the missing value carry no position.
        {"END", InfoEnd::Absent, kUntouched},
        {"END;DP=2", InfoEnd::Absent, kUntouched},
        {"DP=2;END", InfoEnd::Absent, kUntouched},
        {"END=.", InfoEnd::Absent, kUntouched},
        {"END=.;DP=2", InfoEnd::Absent, kUntouched},
        // Anything else is not a position.
        {"END=", InfoEnd::Malformed, kUntouched},
        {"END=;DP=1", InfoEnd::Malformed, kUntouched},
        {"END=0", InfoEnd::Malformed, kUntouched},
        {"END=00", InfoEnd::Malformed, kUntouched},
        {"END=-3", InfoEnd::Malformed, kUntouched},
        {"END=+3", InfoEnd::Malformed, kUntouched},
        {"END= 12", InfoEnd::Malformed, kUntouched},
        {"END=12x", InfoEnd::Malformed, kUntouched},
        {"END=12 ", InfoEnd::Malformed, kUntouched},
        {"END=1.5", InfoEnd::Malformed, kUntouched},
        {"END=..", InfoEnd::Malformed, kUntouched},
        {"END==5", InfoEnd::Malformed, kUntouched},
        // The first END entry decides.
        {"END=5;END=9", InfoEnd::Found, 5},
        {"END=x;END=9", InfoEnd::Malformed, kUntouched},
        {"END;END=9", InfoEnd::Absent, kUntouched},
        // Past 32 bits: the end of any contig, never a wrapped small number.
        {"END=4294967294", InfoEnd::Found, 4294967294u},
        {"END=4294967295", InfoEnd::Found, LOCUS_MAX},
        {"END=4294967297", InfoEnd::Found, LOCUS_MAX},
        {"END=99999999999999999999999999", InfoEnd::Found, LOCUS_MAX},
        // The INFO text ends at a tab or a line end.
        {"END=120\tGT:DP\t0/1:3", InfoEnd::Found, 120},
        {"DP=1\tEND=5", InfoEnd::Absent, kUntouched},
        {"END=120\n", InfoEnd::Found, 120},
        {"END=120\r\n", InfoEnd::Found, 120},
        // Nothing past the view is read.
        {std::string_view("END=123", 6), InfoEnd::Found, 12},
        {std::string_view("DP=1;END=5", 7), InfoEnd::Absent, kUntouched},
    };
    for (const Case& c : cases) {
        uint32_t end = kUntouched;
        const InfoEnd r = vcfInfoEnd(c.info, end);
        EXPECT_STREQ(name(c.result), name(r)) << '"' << c.info << '"';
        EXPECT_EQ(c.end, end) << '"' << c.info << '"';
    }
}

// Absent or malformed, the record keeps its own end (POS plus the REF length),
// in the span of the sorter and in the cache's records.
TEST(VcfInfoEndTest, ReadersFallBackToTheRecordsOwnEnd) {
    struct Case {
        const char* info;
        int span;          // vcfRecordSpan at POS 100
        int cacheParse;    // VCFCache::Event::parse: 0, or the code of a rejected line
        uint32_t cacheEnd;
    } cases[] = {
        {"DP=3", 3, 0, 102},
        {"END=150", 51, 0, 150},
        {"DP=1;END=150", 51, 0, 150},
        {"XEND=150", 3, 0, 102},
        {"END", 3, 0, 102},
        {"END=.", 3, 0, 102},
        {"END=", 3, VCFCache::Event::kBadEnd, 0},
        {"END=0", 3, VCFCache::Event::kBadEnd, 0},
        {"END=-3", 3, VCFCache::Event::kBadEnd, 0},
        {"END=150x", 3, VCFCache::Event::kBadEnd, 0},
        // Before POS (a translocation's END on its partner contig) or on the
        // contig CHR2 names: no span, the record's own end.
        {"END=50", 3, 0, 102},
        {"END=99", 3, 0, 102},
        {"END=100", 1, 0, 100},
        {"SVTYPE=TRA;CHR2=chr2;END=150", 3, 0, 102},
        {"CHR2=chr1;END=150", 51, 0, 150},
        {"END=150;CHR2=.", 51, 0, 150},
        {"CHR2=chr2;END=x", 3, VCFCache::Event::kBadEnd, 0},
    };
    for (const Case& c : cases) {
        const std::string line = std::string("chr1\t100\t.\tACG\tA\t.\t.\t") + c.info + "\tGT\t0/1\n";
        EXPECT_EQ(c.span, vcfRecordSpan(line.c_str(), 100)) << c.info;
        std::string text = line.substr(0, line.size() - 1);
        VCFCache::Event ev;
        EXPECT_EQ(c.cacheParse, ev.parse(&text[0])) << c.info;
        if (c.cacheParse == 0) {
            EXPECT_EQ(c.cacheEnd, ev.end) << c.info;
        }
    }
}

}  // namespace

// Repeat masking: which repeats are found and which qualities become 3.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"
#include "readdata/filters/TrimRepeat.h"

using readtest::RecordSpec;

namespace {

// Positions whose quality became 3, as a string of '3' and '.'.
std::string masked(ReadFilter& f, const std::string& seq, ReadGroup* rg = nullptr) {
    RecordSpec s("r", 0, 0, 100, std::to_string(seq.size()) + "M");
    s.seq = seq;
    auto r = readtest::makeRead(s);
    r->rg = rg;
    Read* got = f.apply(r.get());
    EXPECT_EQ(got, r.get());
    std::string out;
    for (int i = 0; i < r->len; ++i) out += r->quals[i] == 3 ? '3' : '.';
    return out;
}

}  // namespace

TEST(TrimRepeat, MasksTheInnerPartOfRepeats) {
    struct {
        const char* opts;
        const char* seq;
        const char* want;
    } cases[] = {
        {"", "GCAAAAAAAAGT", ".....33....."},
        {"", "GCTGTGTGTGAA", ".....33....."},
        {"", "AAAAAAAAGT", ".........."},    // starts at the first base
        {"", "GCAAAAAAAAA", "..........."},   // runs to the end
        {"", "GCAAAAAAAG", ".........."},    // ends at the last base
        {"", "GCAAAAAAGT", ".........."},    // span 6: nothing inside the margins
        {"", "GTAAAAAAAGT", ".....3....."},
        {"", "GCNNNNNNNNGT", ".....33....."},  // N counts like any base
        {",max_repeat_unit=1", "GCTGTGTGTGAA", "............"},
        {",max_repeat_unit=3", "GAACAACAACAACTT", "....333333....."},
        {",max_repeat_unit=0", "GCAAAAAAAAGT", "............"},
        {",max_repeat_unit=", "GCAAAAAAAAGT", "............"},  // empty reads as 0
        {",min_repeat_span=", "GCAAAGT", ".3333.."},
        {",min_repeat_span=4", "GCAAAAAAAAGT", "....3333...."},
        {",min_repeat_span=4", "GCAAAAAGTCCCCAT", "....3.........."},
        // A unit far longer than any read is bounded by the read.
        {",max_repeat_unit=2147483647", "GCAAAAAAAAGT", ".....33....."},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ReadFilter> f(makeReadFilter((std::string("TrimRepeat") + c.opts).c_str()));
        ASSERT_TRUE(f) << c.opts;
        EXPECT_EQ(masked(*f, c.seq), c.want) << c.opts << " " << c.seq;
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        EXPECT_EQ(masked(*copy, c.seq), c.want) << c.opts << " " << c.seq;
    }
}

TEST(TrimRepeat, ReadGroupsSharedReadsAndMissingQualities) {
    std::unique_ptr<ReadFilter> f(makeReadFilter("TrimRepeat,rgid=g1"));
    ASSERT_TRUE(f);
    ReadGroup g1, g2;
    g1.id = "g1";
    g2.id = "g2";
    EXPECT_EQ(masked(*f, "GCAAAAAAAAGT", &g1), ".....33.....");
    EXPECT_EQ(masked(*f, "GCAAAAAAAAGT", &g2), "............");
    EXPECT_EQ(masked(*f, "GCAAAAAAAAGT", nullptr), "............");

    // A read a cache holds is masked on a copy.
    std::unique_ptr<ReadFilter> all(makeReadFilter("TrimRepeat"));
    RecordSpec s("r", 0, 0, 100, "12M");
    s.seq = "GCAAAAAAAAGT";
    auto r = readtest::makeRead(s);
    r->serial = 5;
    Read* got = all->apply(r.get());
    ASSERT_NE(got, r.get());
    std::unique_ptr<Read> owned(got);
    EXPECT_EQ(r->quals[5], 30);
    EXPECT_EQ(got->quals[5], 3);
    EXPECT_EQ(got->quals[4], 30);

    // Without qualities (all 0xff) the read is left alone.
    s.quals.assign(12, 0xff);
    auto noQual = readtest::makeRead(s);
    EXPECT_EQ(all->apply(noQual.get()), noQual.get());
    // Its absent qualities read as 0 and stay absent.
    EXPECT_FALSE(noQual->hasQualities());
    EXPECT_EQ(noQual->quals[5], 0);
}

TEST(TrimRepeat, OptionFaults) {
    struct {
        const char* filterText;
        const char* message;
    } cases[] = {
        {"TrimRepeat,max_repeat_unit=-1",
         "Error: read filter TrimRepeat parameter max_repeat_unit value -1 is not in [0, 2147483647]\n"},
        {"TrimRepeat,max_repeat_unit=2x", "TrimRepeat: option max_repeat_unit invalid value 2x\n"},
        {"TrimRepeat,min_repeat_span= ", "TrimRepeat: option min_repeat_span invalid value  \n"},
        {"TrimRepeat,min_repeat_span=4294967296",
         "Error: read filter TrimRepeat parameter min_repeat_span value 4294967296 is not in [0, 2147483647]\n"},
        {"TrimRepeat,unit=2",
         "Error: read filter TrimRepeat parameter unit is unknown, expected one of max_repeat_unit, min_repeat_span, rgid\n"},
    };
    for (const auto& c : cases) {
        bool made = true;
        EXPECT_EQ(readtest::filterFaults([&] { return makeReadFilter(c.filterText); }, &made), c.message);
        EXPECT_FALSE(made) << c.filterText;
    }
    // The first of a repeated key wins.
    std::unique_ptr<ReadFilter> made = makeReadFilter("TrimRepeat,min_repeat_span=8,min_repeat_span=3");
    auto* f = dynamic_cast<TrimRepeat*>(made.get());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->minRepeatSpan, 8);
    testing::internal::CaptureStderr();
    readFilterRegistry().at("TrimRepeat")->printHelp("TrimRepeat");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TrimRepeat option:\n\n  --read_filter TrimRepeat,max_repeat_unit=INT,min_repeat_span=INT,rgid=RG\n\n");
}

// Flag-word filters: value lists under a mask, the presets, drop/pass rules
// and the algo read_flag_mask option.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"
#include "readdata/filters/ReadFlagFilter.h"

namespace {

std::unique_ptr<ReadFilter> make(const char* spec) { return std::unique_ptr<ReadFilter>(makeReadFilter(spec)); }

// Splits a test word the way a read stores it: the low 16 bits go to flag and the rest to
// extFlags, so 0x220000 becomes flag 0 and extFlags 0x22. Comparing addresses also requires the
// filter to return the very read it was given, not a copy.
bool passes(ReadFilter& f, uint32_t flagWord) {
    Read r;
    r.flag = uint16_t(flagWord & 0xFFFF);
    r.extFlags = uint8_t(flagWord >> 16);
    return f.apply(&r) == &r;
}

// The flag words the filters are checked over: every SAM bit alone and in
// pairs, plus the extended bits.
std::vector<uint32_t> sampleWords() {
    std::vector<uint32_t> w = {0, 0x10000, 0x20000, 0x100000, 0x200000, 0x220000, 0x100400};
    // Starting b at a makes the first pair of each round a single bit. Twelve bits give 78 words,
    // on top of the seven listed above.
    for (uint32_t a = 0; a < 12; ++a)
        for (uint32_t b = a; b < 12; ++b) w.push_back((1u << a) | (1u << b));
    return w;
}

// For specifications that must be refused. The flag starts as true, so the helper has to clear it
// for the expectation to hold; the fault text is returned for the caller to compare.
std::string failMessage(const char* spec) {
    bool made = true;
    const std::string err = readtest::filterFaults([&] { return make(spec); }, &made);
    EXPECT_FALSE(made) << spec;
    return err;
}

}  // namespace

// Names match in any case and are joined to numbers with a plus: 0x10+Dup is 0x10 with 0x400,
// giving 0x410. Numbers are decimal or 0x hexadecimal, so 061 is refused rather than read as
// octal.
TEST(FlagExpression, NamesNumbersAndFaults) {
    struct Case {
        const char* text;
        int rc;
        uint32_t value;
    } cases[] = {
        {"proper_pair+read1", 0, 0x42}, {"", 0, 0},          {"0x10+Dup", 0, 0x410},
        {"12", 0, 12},                  {"0x100000", 0, 0x100000}, {"bogus", -1, 0},
        {"0x80000000", -1, 0},          {"paired+xx", -1, 1},
        // read whole; bits no flag word carries are refused, not ignored
        {"4x", -1, 0},                  {"128x", -1, 0},           {"061", -1, 0},
        {"4096", -1, 0},                {"0x1000", -1, 0},         {"0x400000", 0, 0x400000},
        {"0x800000", -1, 0},            {"1e2", -1, 0},
    };
    for (const Case& c : cases) {
        // A start value that no row expects shows that the output is written on failure too. It
        // then holds the parts read before the fault: paired+xx leaves 1.
        uint32_t v = 99;
        EXPECT_EQ(c.rc, parseFlagExpression(c.text, &v)) << c.text;
        EXPECT_EQ(c.value, v) << c.text;
    }
}

// A read passes when its word under the mask equals one of the values. With no values nothing
// passes, not even word 0. An empty item in a longer list counts as 0, so 0x2:,0x2 accepts both
// states of the bit. Options on a preset replace its mask but add to its values, as the last row
// shows.
TEST(ReadFlagFilter, MaskAgainstValues) {
    struct Case {
        const char* spec;
        uint32_t mask;
        std::vector<uint32_t> values;
    } cases[] = {
        {"ReadFlagFilter", 0, {}},
        {"ReadFlagFilter,0x2:0x2", 2, {2}},
        {"ReadFlagFilter,12:0", 12, {0}},
        {"ReadFlagFilter,0x2:,0x2", 2, {0, 2}},
        {"ReadFlagFilter,0x100000:0", 0x100000, {0}},
        {"GoodCigarReadFilter", 0x100000, {0}},
        {"BadCigarReadFilter", 0x100000, {0x100000}},
        {"WellformedReadFilter", 0x220000, {0}},
        {"MalformedReadFilter", 0x220000, {0x20000, 0x200000, 0x220000}},
        {"MalformedReadFilter,0x20000:0", 0x20000, {0, 0x20000, 0x200000, 0x220000}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadFilter> f = make(c.spec);
        ASSERT_TRUE(f) << c.spec;
        // The clone goes through the same words, so a mask or value lost in copying would be
        // noticed.
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        for (uint32_t w : sampleWords()) {
            bool expect = false;
            for (uint32_t v : c.values) expect |= (w & c.mask) == v;
            EXPECT_EQ(expect, passes(*f, w)) << c.spec << " word " << std::hex << w;
            EXPECT_EQ(expect, passes(*copy, w)) << c.spec << " clone, word " << std::hex << w;
        }
    }
}

TEST(ReadFlagFilter, RejectedOptions) {
    for (const char* opt : {"0x2", "0x2:", "1:2:3", "foo:0", "0x2:bar", "4x:0", "4:0x", " 4:0"}) {
        std::string spec = std::string("ReadFlagFilter,") + opt;
        EXPECT_EQ("Error: ReadFlagFilter: Invalid value " + std::string(opt) + ". Should be \"mask:v1[,v2,v3]\"\n",
                  failMessage(spec.c_str()));
    }
    // The value 5 has bit 1 set outside the mask 4. A word under that mask could never equal it,
    // so the option is refused.
    EXPECT_EQ("Error: ReadFlagFilter: Invalid value 5, having bits not included mask\n", failMessage("ReadFlagFilter,4:5"));
}

TEST(AlgoFlagFilterModifier, DropAndPassRules) {
    // These must remain constants known at compile time. The lambdas below use them without
    // capturing, and only a lambda without captures converts to the function pointer in the table.
    const uint32_t dup = 0x400, qcfail = 0x200, paired = 1;
    struct Case {
        const char* opts;
        bool (*expect)(uint32_t);
    } cases[] = {
        {"drop=DUP+QCFAIL", [](uint32_t w) { return (w & (dup | qcfail)) == 0; }},
        {"drop=all,pass=PAIRED", [](uint32_t w) { return (w & paired) != 0; }},
        {"pass=PAIRED", [](uint32_t) { return true; }},
        {"drop=0xfff", [](uint32_t) { return false; }},
        {"drop=all", [](uint32_t) { return false; }},
        {"drop=all,pass=all", [](uint32_t) { return true; }},
        {"drop=all,pass=paired+dup,drop=dup", [](uint32_t w) { return (w & paired) != 0; }},
        {"", [](uint32_t) { return true; }},
    };
    for (const Case& c : cases) {
        std::string spec = std::string("AlgoFlagFilterModifier,") + c.opts;
        std::unique_ptr<ReadFilter> f = make(spec.c_str());
        ASSERT_TRUE(f) << spec;
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        for (uint32_t w : sampleWords()) {
            EXPECT_EQ(c.expect(w), passes(*f, w)) << spec << " word " << std::hex << w;
            EXPECT_EQ(c.expect(w), passes(*copy, w)) << spec << " clone";
        }
    }
}

// The word all is matched in lower case only, unlike the flag names. An unknown key such as keep
// is refused by the parameter table, hence the different wording; the other faults come from the
// filter itself.
TEST(AlgoFlagFilterModifier, RejectedOptions) {
    const char* name = "AlgoFlagFilterModifier";
    struct Case {
        const char* opts;
        std::string err;
    } cases[] = {
        {"drop=", "Error: " + std::string(name) + ": Empty drop\n"},
        {"drop=ALL", "Error: " + std::string(name) + ": Unknown bam flag value ALL\n"},
        {"drop=all+DUP", "Error: " + std::string(name) + ": \"all\" cannot be combined with other flags with \"+\"\n"},
        {"keep=DUP", "Error: read filter " + std::string(name) + " parameter keep is unknown, expected one of drop, pass\n"},
        {"drop=0x80000000", "Error: " + std::string(name) + ": Unknown bam flag value 0x80000000\n"},
        {"drop=0x1000", "Error: " + std::string(name) + ": Unknown bam flag value 0x1000\n"},
        {"drop=4096", "Error: " + std::string(name) + ": Unknown bam flag value 4096\n"},
        {"drop=128x", "Error: " + std::string(name) + ": Unknown bam flag value 128x\n"},
        // An extended bit of the flag word is no SAM flag the steps fold.
        {"drop=0x10000", "Error: " + std::string(name) + ": drop value 0x10000 is no SAM flag bit: drop takes the bits of 0xfff\n"},
        {"pass=DUP+0x200000", "Error: " + std::string(name) + ": pass value 0x200000 is no SAM flag bit: pass takes the bits of 0xfff\n"},
    };
    for (const Case& c : cases) {
        std::string spec = std::string(name) + "," + c.opts;
        EXPECT_EQ(c.err, failMessage(spec.c_str())) << spec;
    }
}

TEST(ParseReadFlagMask, FoldsOverDefaultMask) {
    // Clears the variable so that the results do not depend on the environment the tests are
    // started in.
    unsetenv("PRINT_READ_FLAG_MASK");
    struct Case {
        int mask;
        const char* value;
        int fixed;
        unsigned result;
    } cases[] = {
        {0x704, "pass=DUP", 0, 0x304},
        {0x704, "drop=all", 0, 0xFFF},
        {0x704, "pass=all", 0, 0},
        {0x704, nullptr, 0, 0x704},
        {0x704, "pass=all", 0x400, 0x400},
        {0x704, "drop=all", 0x800, 0x7FF},
        {0x300704, "pass=DUP", 0x300000, 0x300304},
        {0x300704, "drop=all,pass=PAIRED", 0, 0xFFE},
    };
    // Bits in the fixed argument keep their state from the starting mask, set or clear. With 0x400
    // fixed, pass=all turns 0x704 into 0x400; with 0x800 fixed, drop=all gives 0x7FF because that
    // bit was clear. Extended bits that are not fixed are lost, so 0x300704 ends as 0xFFE in the
    // last row.
    for (const Case& c : cases)
        EXPECT_EQ(c.result, parseReadFlagMask(c.mask, c.value, c.fixed)) << (c.value ? c.value : "null");
}

TEST(ParseReadFlagMask, BadValueThrowsAfterItsMessage) {
    // The fault text is printed before the throw, so it is read from stderr and not from the
    // exception.
    testing::internal::CaptureStderr();
    EXPECT_THROW(parseReadFlagMask(0x704, "foo=1", 0), InvalidArgument);
    EXPECT_EQ("Error: read_flag_mask: Unknown option foo\n", testing::internal::GetCapturedStderr());
}

TEST(ReadFlagBits, TablePrinted) {
    testing::internal::CaptureStderr();
    printReadFlagBits();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, out.find("          abbr\tflag\tdescr\n  ----"));
    EXPECT_NE(std::string::npos, out.find("   PROPER_PAIR\t0x2\teach segment properly aligned according to the aligner\n"));
    EXPECT_NE(std::string::npos, out.find(" SUPPLEMENTARY\t0x800\tsupplementary alignment\n\n"));
    int rows = 0;
    // The table ends at a null name and its rows must stay in bit order: row 0 is 0x1 and row 11
    // is 0x800.
    for (const BamFlagInfo* f = bamFlagTable; f->name; ++f, ++rows) EXPECT_EQ(1u << rows, f->bit);
    EXPECT_EQ(12, rows);
}

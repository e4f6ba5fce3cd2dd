// The k-mer size list reader every assembling caller shares: decimal entries
// read whole, the append mark, the trailing comma of the callers that take
// it, the C notation of the callers that take it, and a refusal that names
// the entry and the cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/KmerSizes.h"
#include "base/Exception.h"

namespace {

// Checks the k-mer size list reader at two levels. A table of values drives parseKmerSizes, which
// reports success and a cause, and every row starts from the same two-entry list, so replacing,
// appending and leaving the list alone can be told apart. The refusal helper drives readKmerSizes,
// which throws instead, and turns the outcome into text that is compared whole. The last test
// takes the smallest size of a list, with and without entries.
struct ListCase {
    const char* value;
    unsigned form;
    bool ok;
    std::vector<int32_t> list;  // the list after the value, starting from 10, 25
    const char* why;            // the refusal's cause
};

// Entries are counted from 1 after one leading "+" is taken off, so "++25" is refused because
// entry 1 is "+25". The notation decides the value: "025" read as decimal is 25, while "010" in C
// notation is octal and gives 8. A number too wide for int32_t, such as 99999999999, gets the same
// range cause as 1001 and is not wrapped into a usable size.
const ListCase kListCases[] = {
    {"31", KMER_LIST_DECIMAL, true, {31}, ""},
    {"+31", KMER_LIST_DECIMAL, true, {10, 25, 31}, ""},
    {"21,41", KMER_LIST_DECIMAL, true, {21, 41}, ""},
    {"1000", KMER_LIST_DECIMAL, true, {1000}, ""},
    {"1001", KMER_LIST_DECIMAL, false, {}, "entry 1 \"1001\" is not a k-mer size from 1 to 1000"},
    {"10,2147483647", KMER_LIST_DECIMAL, false, {}, "entry 2 \"2147483647\" is not a k-mer size from 1 to 1000"},
    {"025", KMER_LIST_DECIMAL, true, {25}, ""},
    {"31,41,", KMER_LIST_TRAILING_COMMA, true, {31, 41}, ""},
    {"+35,", KMER_LIST_TRAILING_COMMA, true, {10, 25, 35}, ""},
    {"0x1f,010", KMER_LIST_C_NOTATION, true, {31, 8}, ""},
    {" 25", KMER_LIST_DECIMAL, false, {}, "entry 1 \" 25\" is not a decimal number (digits only, no blank or sign)"},
    {"25 ", KMER_LIST_DECIMAL, false, {}, "entry 1 \"25 \" is not a decimal number (digits only, no blank or sign)"},
    {"0x19", KMER_LIST_DECIMAL, false, {}, "entry 1 \"0x19\" is not a decimal number (digits only, no blank or sign)"},
    {"++25", KMER_LIST_DECIMAL, false, {}, "entry 1 \"+25\" is not a decimal number (digits only, no blank or sign)"},
    {"10,+25", KMER_LIST_DECIMAL, false, {}, "entry 2 \"+25\" is not a decimal number (digits only, no blank or sign)"},
    {"10, 25", KMER_LIST_DECIMAL, false, {}, "entry 2 \" 25\" is not a decimal number (digits only, no blank or sign)"},
    {"10,-5", KMER_LIST_DECIMAL, false, {}, "entry 2 \"-5\" is not a decimal number (digits only, no blank or sign)"},
    {"10,8x", KMER_LIST_DECIMAL, false, {}, "entry 2 \"8x\" is not a decimal number (digits only, no blank or sign)"},
    {"10,25,", KMER_LIST_DECIMAL, false, {}, "entry 3 is empty"},
    {"10,,25", KMER_LIST_TRAILING_COMMA, false, {}, "entry 2 is empty"},
    {",", KMER_LIST_TRAILING_COMMA, false, {}, "entry 1 is empty"},
    {"", KMER_LIST_DECIMAL, false, {}, "the list is empty"},
    {"+", KMER_LIST_TRAILING_COMMA, false, {}, "the list is empty"},
    {"0", KMER_LIST_DECIMAL, false, {}, "entry 1 \"0\" is not a k-mer size from 1 to 1000"},
    {"10,99999999999", KMER_LIST_DECIMAL, false, {}, "entry 2 \"99999999999\" is not a k-mer size from 1 to 1000"},
    {"0x0", KMER_LIST_C_NOTATION, false, {}, "entry 1 \"0x0\" is not a k-mer size from 1 to 1000"},
    {" 0x1f", KMER_LIST_C_NOTATION, false, {}, "entry 1 \" 0x1f\" is not a number (no blank or sign)"},
    {"12a", KMER_LIST_C_NOTATION, false, {}, "entry 1 \"12a\" is not a number (no blank or sign)"},
};

TEST(KmerSizes, ListsReadWholeOrRefusedNamingTheEntry) {
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        // Built anew for each row, because an accepted value changes the list and the next row
        // counts on 10, 25.
        std::vector<int32_t> list{10, 25};
        std::string why;
        EXPECT_EQ(parseKmerSizes(c.value, list, c.form, &why), c.ok);
        // A refused value leaves the list as it was.
        EXPECT_EQ(list, c.ok ? c.list : std::vector<int32_t>({10, 25}));
        // Accepted rows expect an empty cause, so a success that writes a message fails here.
        EXPECT_EQ(why, c.why);
    }
}

std::string refusal(const char* value, unsigned form, double readLen) {
    std::vector<int32_t> list{10, 25};
    try {
        readKmerSizes("Algo", value, list, form, readLen);
    } catch (const InvalidArgument& e) {
        // Only InvalidArgument becomes text; an exception of another type leaves the helper and
        // fails the test.
        return e.what();
    }
    // Empty text stands for an accepted value.
    return "";
}

TEST(KmerSizes, RefusalsNameTheListTheEntryAndTheReadLength) {
    EXPECT_EQ(refusal("10, 25", KMER_LIST_DECIMAL, 0),
              "Error: Algo: --kmer_sizes value 10, 25: entry 2 \" 25\" is not a decimal number (digits only, no blank or sign)\n");
    // Quoted as given, its "+" too.
    EXPECT_EQ(refusal("+x", KMER_LIST_DECIMAL, 0),
              "Error: Algo: --kmer_sizes value +x: entry 1 \"x\" is not a decimal number (digits only, no blank or sign)\n");
    EXPECT_EQ(refusal("+", KMER_LIST_DECIMAL, 0), "Error: Algo: --kmer_sizes value +: the list is empty\n");
    // The smallest size decides: a list that still has a usable size passes.
    EXPECT_EQ(refusal("1000", KMER_LIST_DECIMAL, 100),
              "Error: Algo: --kmer_sizes value 1000: k-mer size 1000 must be at least 0 and below the read length 100\n");
    // The limit is exclusive: 100 is not below a read length of 100, while 99 in the next check
    // is.
    EXPECT_EQ(refusal("100", KMER_LIST_DECIMAL, 100),
              "Error: Algo: --kmer_sizes value 100: k-mer size 100 must be at least 0 and below the read length 100\n");
    EXPECT_EQ(refusal("99", KMER_LIST_DECIMAL, 100), "");
    // The append mark keeps 10 and 25, so the smallest size is 10 and the 1000 does no harm.
    EXPECT_EQ(refusal("+1000", KMER_LIST_DECIMAL, 100), "");
    // A read length of 0 switches the length check off; the same value is refused above with 100.
    EXPECT_EQ(refusal("1000", KMER_LIST_DECIMAL, 0), "");
    // No graph is built of k-mers past the largest size.
    EXPECT_EQ(refusal("4096", KMER_LIST_DECIMAL, 100),
              "Error: Algo: --kmer_sizes value 4096: entry 1 \"4096\" is not a k-mer size from 1 to 1000\n");
    // The range of each entry is checked even when appending: the list would still hold 10, which
    // is below 100, yet 4096 is refused.
    EXPECT_EQ(refusal("+4096", KMER_LIST_DECIMAL, 100),
              "Error: Algo: --kmer_sizes value +4096: entry 1 \"4096\" is not a k-mer size from 1 to 1000\n");
}

TEST(KmerSizes, SmallestSize) {
    EXPECT_EQ(smallestKmer({25, 10, 31}), 10);
    // With no entries the result is the largest int32_t, the neutral start of a minimum.
    EXPECT_EQ(smallestKmer({}), INT32_MAX);
}

}  // namespace

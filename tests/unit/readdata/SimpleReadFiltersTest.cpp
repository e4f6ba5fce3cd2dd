// Mapping-quality, length, overclipping, tag and down-sampling filters.
#include <gtest/gtest.h>

#include "base/Exception.h"
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"
#include "readdata/filters/SimpleReadFilters.h"

using readtest::makeRead;
using readtest::RecordSpec;

namespace {

// Builds read filters from specification strings, a name followed by comma-separated options, and
// runs them on reads made from a RecordSpec. Bad specifications come first, with their exact
// messages, and then the keep or drop decision of each filter at its limits. Several tests also
// run a clone, which must decide as its original does. The down-sampling tests recompute the name
// hash with zlib to predict the result.
std::unique_ptr<ReadFilter> make(const std::string& spec) {
    return std::unique_ptr<ReadFilter>(makeReadFilter(spec.c_str()));
}

// A filter keeps a read by returning the very pointer it was given, so any other result counts as
// dropped.
bool passes(ReadFilter& f, Read& r) { return f.apply(&r) == &r; }

// A refusal arrives in one of two ways: an InvalidArgument whose text is returned, or a null
// filter with the message on stderr. The capture has to be ended on both paths, because googletest
// allows only one stderr capture at a time and the next call would fail.
std::string failMessage(const std::string& spec) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f;
    try {
        f = make(spec);
    } catch (const InvalidArgument& e) {
        // A parameter outside the filter's table: refused before the filter reads it.
        testing::internal::GetCapturedStderr();
        return e.what();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, f.get()) << spec;
    return err;
}

// Builds a raw BAM tag: two letters, the type character and the value's bytes, one for c or C, two
// for s or S, otherwise four. The bytes are the first n of v in memory, which on a little-endian
// host are the low ones, so NM with type s and value 3 becomes N M s 03 00.
std::string intTag(const char* tag, char type, int32_t v) {
    std::string a(tag, 2);
    a += type;
    size_t n = type == 'c' || type == 'C' ? 1 : type == 's' || type == 'S' ? 2 : 4;
    a.append(reinterpret_cast<const char*>(&v), n);
    return a;
}

}  // namespace

// Two layers refuse options. Messages starting with "read filter" come from the parameter table,
// which checks ranges, choices and the fields of a ratio; those starting with the filter's name
// come from the filter, which reports text that is not a number and limits in the wrong order. A
// ratio's fields are held to their ranges before they are compared, so 0/1 fails on M being 0
// while 2-1/1 passes the ranges and fails on L above M. One specification may give several lines.
TEST(SimpleReadFilters, OptionFaults) {
    struct Case {
        std::string spec;
        std::string err;
    } cases[] = {
        {"MapQualFilter,min_map_qual=256", "read filter MapQualFilter parameter min_map_qual value 256 is not in [0, 255]\n"},
        {"MapQualFilter,min_map_qual=30,max_map_qual=20",
         "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
        {"MapQualFilter,min_map_qual=x,max_map_qual=y",
         "MapQualFilter: Invalid max_map_qual value y\nMapQualFilter: Invalid min_map_qual value x\n"},
        {"MapQualFilter,min_map_qual=20,,max_map_qual=40", "MapQualFilter: Unknown option \n"},
        {"ReadLengthFilter,max_read_len=-1",
         "read filter ReadLengthFilter parameter max_read_len value -1 is not in [0, 4294967295]\n"},
        {"ReadLengthFilter,min_read_len=60,max_read_len=50",
         "ReadLengthFilter: min_read_len 60 is larger than max_read_len 50\n"},
        {"OverclippingFilter,min_align_len=-3",
         "read filter OverclippingFilter parameter min_align_len value -3 is not in [0, 2147483647]\n"},
        {"OverclippingFilter,min_align_len=abc", "OverclippingFilter: Invalid min_align_len value abc\n"},
        {"OverclippingFilter,min_align_len=12x", "OverclippingFilter: Invalid min_align_len value 12x\n"},
        {"OverclippingFilter,count_both_ends=yes",
         "read filter OverclippingFilter parameter count_both_ends value yes is not one of true, false\n"},
        {"ReadTagFilter", "ReadTagFilter: tag missing\n"},
        {"ReadTagFilter,RG:Z", "ReadTagFilter: invalid tag RG:Z\n"},
        {"ReadTagFilter,-RGZ:x", "ReadTagFilter: invalid tag RGZ:x\n"},
        // no record holds such a tag: every read would be dropped
        {"ReadTagFilter,1X:Z:x",
         "ReadTagFilter: invalid tag 1X:Z:x: 1X is not a SAM tag: two characters, a letter then a letter or digit\n"},
        {"ReadTagFilter,-R_:Z:x", "ReadTagFilter: invalid tag R_:Z:x: R_ is not a SAM tag: two characters, a letter "
                                  "then a letter or digit\n"},
        {"DownSampleFilter", "DownSampleFilter: Missing option ratio\n"},
        {"DownSampleFilter,seed=3", "DownSampleFilter: Missing option ratio\n"},
        {"DownSampleFilter,ratio=3/2",
         "read filter DownSampleFilter parameter ratio field M value 3 is above field N value 2\n"},
        {"DownSampleFilter,ratio=3-2/4",
         "read filter DownSampleFilter parameter ratio field L value 3 is above field M value 2\n"},
        {"DownSampleFilter,ratio=0-1/2",
         "read filter DownSampleFilter parameter ratio field L value 0 is not in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=a/b",
         "read filter DownSampleFilter parameter ratio field M value a is not an integer in [1, 2147483647]\n"},
        // The fields of the table's form, each held to its values, then to the field it may not exceed.
        {"DownSampleFilter,ratio=0/1",
         "read filter DownSampleFilter parameter ratio field M value 0 is not in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=1/0",
         "read filter DownSampleFilter parameter ratio field N value 0 is not in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=-1/2",
         "read filter DownSampleFilter parameter ratio field M value -1 is not in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=-1-1/2",
         "read filter DownSampleFilter parameter ratio field L value -1 is not in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=2147483648/2147483648",
         "read filter DownSampleFilter parameter ratio field M value 2147483648 is not in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=1/99999999999999999999",
         "read filter DownSampleFilter parameter ratio field N value 99999999999999999999 is not in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=2-1/1",
         "read filter DownSampleFilter parameter ratio field L value 2 is above field M value 1\n"},
        {"DownSampleFilter,ratio=1",
         "read filter DownSampleFilter parameter ratio value 1 is not [L-]M/N: no field N\n"},
        {"DownSampleFilter,ratio=", "read filter DownSampleFilter parameter ratio value  is not [L-]M/N: no field N\n"},
        {"DownSampleFilter,ratio=1-2",
         "read filter DownSampleFilter parameter ratio value 1-2 is not [L-]M/N: no field N\n"},
        {"DownSampleFilter,ratio=/2",
         "read filter DownSampleFilter parameter ratio field M value  is not an integer in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=-/2",
         "read filter DownSampleFilter parameter ratio field M value - is not an integer in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=1/2/3",
         "read filter DownSampleFilter parameter ratio field N value 2/3 is not an integer in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=1/2-3",
         "read filter DownSampleFilter parameter ratio field N value 2-3 is not an integer in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=0x1/2",
         "read filter DownSampleFilter parameter ratio field M value 0x1 is not an integer in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=1/2,seed=k", "DownSampleFilter: Invalid seed value k\n"},
        {"DownSampleFilter,ratio=1/2,foo=1",
         "read filter DownSampleFilter parameter foo is unknown, expected one of ratio, seed, rgid\n"},
        {"DownSampleFilter,ratio=1/2,seed=2147483648",
         "read filter DownSampleFilter parameter seed value 2147483648 is not in [-2147483648, 2147483647]\n"},
        // numbers are read whole, decimal or 0x hexadecimal, never by a prefix or in octal
        {"MapQualFilter,min_map_qual=061", "MapQualFilter: Invalid min_map_qual value 061\n"},
        {"MapQualFilter,min_map_qual=1e2", "MapQualFilter: Invalid min_map_qual value 1e2\n"},
        {"MapQualFilter,min_map_qual=60junk", "MapQualFilter: Invalid min_map_qual value 60junk\n"},
        {"MapQualFilter,max_map_qual= 40", "MapQualFilter: Invalid max_map_qual value  40\n"},
        {"ReadLengthFilter,min_read_len=1e3", "ReadLengthFilter: Invalid min_read_len value 1e3\n"},
        {"DownSampleFilter,ratio=1/2x",
         "read filter DownSampleFilter parameter ratio field N value 2x is not an integer in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=1-1/2.5",
         "read filter DownSampleFilter parameter ratio field N value 2.5 is not an integer in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio= 1/2",
         "read filter DownSampleFilter parameter ratio field M value  1 is not an integer in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=1/-2",
         "read filter DownSampleFilter parameter ratio field N value -2 is not in [1, 2147483647]\n"},
        {"DownSampleFilter,ratio=1/2,seed=7x", "DownSampleFilter: Invalid seed value 7x\n"},
    };
    // Each line a refusal, as the run's others print it.
    for (const Case& c : cases) {
        // Puts "Error: " before each line of the expected text, so the case with both x and y
        // invalid gets it twice. Every err in the table must end with a newline: without one, find
        // returns npos, end + 1 wraps to 0 and the loop starts over without end.
        std::string want;
        for (size_t at = 0; at < c.err.size();) {
            const size_t end = c.err.find('\n', at);
            want += "Error: " + c.err.substr(at, end - at + 1);
            at = end + 1;
        }
        EXPECT_EQ(want, failMessage(c.spec)) << c.spec;
    }
}

// Both limits belong to the kept range: for 20 to 40, qualities 20 and 40 pass while 19 and 41 do
// not. Missing options, or just a trailing comma, leave the full range 0 to 255, and 0x14 is read
// as 20.
TEST(MapQualFilter, InclusiveBounds) {
    struct Case {
        std::string opts;
        int lo, hi;
    } cases[] = {{"", 0, 255}, {",", 0, 255}, {",min_map_qual=0x14", 20, 255}, {",min_map_qual=20,max_map_qual=40", 20, 40}};
    for (const Case& c : cases) {
        std::unique_ptr<ReadFilter> f = make("MapQualFilter" + c.opts);
        ASSERT_TRUE(f) << c.opts;
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        for (int q : {0, 19, 20, 40, 41, 254, 255}) {
            Read r;
            r.mapq = uint8_t(q);
            EXPECT_EQ(q >= c.lo && q <= c.hi, passes(*f, r)) << c.opts << " q " << q;
            EXPECT_EQ(q >= c.lo && q <= c.hi, passes(*copy, r)) << c.opts << " clone q " << q;
        }
    }
}

// Hard-clipped bases are not stored in the read, so 20H50M counts as 50 and passes. With both
// limits at 50, the 49 and 51 base reads test each side by a single base.
TEST(ReadLengthFilter, CountsBasesNotHardClips) {
    std::unique_ptr<ReadFilter> f = make("ReadLengthFilter,min_read_len=50,max_read_len=50");
    ASSERT_TRUE(f);
    EXPECT_TRUE(passes(*f, *makeRead(RecordSpec("a", 0, 0, 100, "20H50M"))));
    EXPECT_FALSE(passes(*f, *makeRead(RecordSpec("b", 0, 0, 100, "49M"))));
    EXPECT_FALSE(passes(*f, *makeRead(RecordSpec("c", 0, 0, 100, "51M"))));
}

// A read is dropped when it is soft-clipped and its aligned length is under the minimum. By
// default both ends must be clipped, so 75S25M stays, but with count_both_ends=false one end is
// enough and it goes. Under the default minimum 30 aligned bases pass and 20 do not. 10M passes
// even with a minimum of 50 because nothing is clipped, and the 5H outside a soft clip does not
// hide that clip. The value FALSE is taken in upper case too.
TEST(OverclippingFilter, AlignedLengthUnderSoftClips) {
    struct Case {
        std::string opts;
        std::string cigar;
        bool pass;
    } cases[] = {
        {"", "40S20M40S", false},
        {"", "75S25M", true},
        {",count_both_ends=FALSE", "75S25M", false},
        {",count_both_ends=false", "25M75S", false},
        {"", "5H40S20M40S", false},
        {"", "35S30M35S", true},
        {",min_align_len=0", "40S20M40S", true},
        {",min_align_len=50", "10M", true},
        {",min_align_len=50,count_both_ends=false", "10M", true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadFilter> f = make("OverclippingFilter" + c.opts);
        ASSERT_TRUE(f) << c.opts;
        EXPECT_EQ(c.pass, passes(*f, *makeRead(RecordSpec("r", 0, 0, 100, c.cigar)))) << c.opts << " " << c.cigar;
    }
}

// The tag is compared in its SAM text form, where every integer type is written as i. NM:i:0
// therefore matches the value 0 stored in one byte or in four, and NM:C:0 matches neither. A value
// must match whole, so grp1 does not match grp10, but an empty value as in RG:Z: accepts any value
// of that tag and type. A leading minus inverts the result, which lets reads without the tag pass,
// and a plus changes nothing. Commas and colons inside the value belong to it.
TEST(ReadTagFilter, FormattedTagAgainstSpecification) {
    const std::string rg1 = readtest::zTag("RG", "grp1"), rg10 = readtest::zTag("RG", "grp10");
    const std::string nm0c = intTag("NM", 'C', 0), nm0i = intTag("NM", 'i', 0), nm3 = intTag("NM", 's', 3);
    const std::string co = readtest::zTag("CO", "a,b:c");
    struct Case {
        std::string opts;
        std::string aux;
        bool pass;
    } cases[] = {
        {"RG:Z:grp1", rg1, true},      {"RG:Z:grp1", rg10, false},    {"RG:Z:grp1", "", false},
        {"-RG:Z:grp1", rg1, false},    {"-RG:Z:grp1", rg10, true},    {"-RG:Z:grp1", "", true},
        {"+RG:Z:grp1", rg1, true},     {"NM:i:0", nm0c, true},        {"NM:i:0", nm0i, true},
        {"NM:i:0", nm3, false},        {"NM:C:0", nm0c, false},       {"RG:Z:", rg10, true},
        {"RG:Z:", nm0c, false},        {"CO:Z:a,b:c", co, true},      {"CO:Z:a,b", co, false},
        {"RG:Z:grp1", nm0i + rg1, true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadFilter> f = make("ReadTagFilter," + c.opts);
        ASSERT_TRUE(f) << c.opts;
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        RecordSpec s;
        s.aux = c.aux;
        EXPECT_EQ(c.pass, passes(*f, *makeRead(s))) << c.opts;
        EXPECT_EQ(c.pass, passes(*copy, *makeRead(s))) << c.opts << " clone";
    }
    // Reads that are not BAM-backed never match.
    std::unique_ptr<ReadFilter> inc = make("ReadTagFilter,RG:Z:"), exc = make("ReadTagFilter,-RG:Z:");
    Read plain;
    // No match means drop for the including filter and keep for the excluding one.
    EXPECT_FALSE(passes(*inc, plain));
    EXPECT_TRUE(passes(*exc, plain));
}

TEST(DownSampleFilter, FieldsAtTheirEndsAreTaken) {
    // Each field at an end of its values, the others chosen to keep the order L <= M <= N.
    for (const char* ratio : {"1/1", "1-1/1", "1/2147483647", "2147483647/2147483647", "1-2147483647/2147483647",
                              "2147483647-2147483647/2147483647"})
        EXPECT_TRUE(make(std::string("DownSampleFilter,ratio=") + ratio)) << ratio;
    // The array is passed without a length, so the empty last entry marks its end. An optional
    // field is put in brackets together with the separator after it, which turns L and '-' into
    // [L-].
    const ReadFilterField fields[] = {{"L", '-', "[1,9]", true, "M"}, {"M", '/', "[1,9]", false, nullptr}, {}};
    EXPECT_EQ("[L-]M/", readFilterFieldsForm(fields));
}

// A read falls into bucket crc32(name) modulo N, and the ratio says which buckets are kept,
// counted from 1. So 2-2/2 keeps remainder 1, 1-1/3 keeps remainder 0 of 3, and 1/2 keeps
// remainder 0, the same as 1-1/2 would.
TEST(DownSampleFilter, BucketsOfNameHash) {
    std::vector<std::string> names;
    // The names are distinct and fixed, so the counts below are the same on each run.
    for (int i = 0; i < 400; ++i) names.push_back("read" + std::to_string(i * 7919));
    // Predicts the bucket without using the filter: the seed is the starting value of the CRC, and
    // the name goes in without its terminating zero.
    auto bucketOf = [](const std::string& n, uLong seed, uint32_t mod) {
        return uint32_t(crc32(seed, reinterpret_cast<const Bytef*>(n.data()), uInt(n.size()))) % mod;
    };
    std::unique_ptr<ReadFilter> lo = make("DownSampleFilter,ratio=1/2"), hi = make("DownSampleFilter,ratio=2-2/2");
    std::unique_ptr<ReadFilter> seeded = make("DownSampleFilter,ratio=1-1/3,seed=7");
    std::unique_ptr<ReadFilter> seededCopy(seeded->clone(nullptr));
    ASSERT_TRUE(lo && hi && seeded);
    int kept = 0, seedDiff = 0;
    // Flags 0x41 and 0x81 mark the first and the last read of a pair. The decision must depend on
    // the name alone, or pairs would be torn apart.
    for (const std::string& n : names) {
        // Both mates of a template decide alike.
        auto r1 = makeRead(RecordSpec(n, 0x41)), r2 = makeRead(RecordSpec(n, 0x81));
        const bool a = passes(*lo, *r1), b = passes(*hi, *r1);
        EXPECT_NE(a, b) << n;  // complementary ratios partition the reads
        EXPECT_EQ(a, passes(*lo, *r2)) << n;
        EXPECT_EQ(bucketOf(n, 0, 2) == 0, a) << n;
        const bool s = passes(*seeded, *r1);
        EXPECT_EQ(bucketOf(n, 7, 3) == 0, s) << n;
        EXPECT_EQ(s, passes(*seededCopy, *r2)) << n;
        kept += a;
        seedDiff += s != a;
    }
    // About 200 of the 400 names are expected in either half, so these bounds catch only a badly
    // skewed split. The last check wants at least one name on which the seeded filter and the
    // plain one disagree.
    EXPECT_GT(kept, 100);
    EXPECT_LT(kept, 300);
    EXPECT_GT(seedDiff, 0);
}

// With rgid set, down-sampling applies to that read group only. The same read is tried with no
// group, with another group and with rg1, so only the group can explain the different results.
TEST(DownSampleFilter, OtherReadGroupsPassUntouched) {
    std::unique_ptr<ReadFilter> f = make("DownSampleFilter,ratio=1/2,rgid=rg1");
    ASSERT_TRUE(f);
    // A name in the dropped bucket.
    std::string name;
    // Looks for a name with remainder 1, which ratio 1/2 drops when no seed is given. A name from
    // the kept bucket would pass in every group and the test would show nothing. The loop has no
    // upper limit and ends at the first such name.
    for (int i = 0; name.empty(); ++i) {
        std::string n = "q" + std::to_string(i);
        if (crc32(0, reinterpret_cast<const Bytef*>(n.data()), uInt(n.size())) % 2 == 1) name = n;
    }
    // The read holds plain pointers to these groups, so they must outlive its use by the filter.
    ReadGroup rg1, rg2;
    rg1.id = "rg1";
    rg2.id = "rg2";
    auto r = makeRead(RecordSpec(name));
    EXPECT_TRUE(passes(*f, *r));  // no read group
    r->rg = &rg2;
    EXPECT_TRUE(passes(*f, *r));
    r->rg = &rg1;
    EXPECT_FALSE(passes(*f, *r));
}

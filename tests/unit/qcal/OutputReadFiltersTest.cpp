// Output filters: flag masks with value lists and mapping-quality bounds,
// their option syntax and messages.
#include <gtest/gtest.h>

#include "base/Exception.h"

#include <memory>
#include <string>

#include "algo/qcal/OutputReadFilters.h"
#include "readdata/reads/Read.h"

namespace {

// Outcome of one build attempt. A null filter means the options were refused, and messages then
// holds the refusal text; on success it holds whatever the builder wrote to stderr.
struct Made {
    std::unique_ptr<ReadFilter> filter;
    std::string messages;
};

// Brings the two ways of refusing options into one form: a builder that prints to stderr and
// returns null, and one that throws InvalidArgument. Tests can then check a null filter and
// compare messages without knowing which way was taken.
Made make(const char* kind, const char* name, const char* args) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f;
    Made m;
    try {
        f = createOutputReadFilter(kind, name, args);
    } catch (const InvalidArgument& e) {
        // A parameter outside the kind's table, refused by the builder.
        testing::internal::GetCapturedStderr();
        // The capture has already been ended and its text dropped, since gtest allows one stderr
        // capture at a time and the next call would abort on an open one. The exception text alone
        // becomes the message.
        m.messages = e.what();
        return m;
    }
    m.messages = testing::internal::GetCapturedStderr();
    m.filter = std::move(f);
    return m;
}

// Runs the filter on a bare read that has just the flag, mapping quality and extended flags set. A
// filter answers with the same read to keep it or null to drop it; any other pointer fails the
// expectation.
bool passes(ReadFilter* f, uint16_t flag, uint8_t mapq, uint8_t extFlags = 0) {
    Read r;
    r.flag = flag;
    r.mapq = mapq;
    r.extFlags = extFlags;
    Read* out = f->apply(&r);
    EXPECT_TRUE(out == nullptr || out == &r);
    return out == &r;
}

TEST(OutputFlagFilter, MaskAndValues) {
    struct Case {
        const char* args;
        uint16_t flag;
        uint8_t extFlags;
        bool pass;
    };
    // A read passes when flag AND mask equals one of the listed values. With "12:0", flag 0x8
    // leaves 8, which is not 0, so it is dropped. With "0xC0:0x40,0x80", flag 0xC0 leaves 0xC0,
    // which equals neither value. In the extended cases 0x10 is bit 4 of extFlags, and 16 + 4
    // gives mask bit 20, 0x100000.
    const Case cases[] = {
        {"0x2:0x2", 0x3, 0, true},          {"0x2:0x2", 0x1, 0, false},
        {"12:0", 0x1, 0, true},             {"12:0", 0x8, 0, false},
        {"12:0", 0x4, 0, false},            {"0x10:0x10,0", 0x10, 0, true},
        {"0x10:0x10,0", 0x0, 0, true},      {"0xC0:0x40,0x80", 0xC0, 0, false},
        {"READ1+read2:READ1", 0x41, 0, true}, {"READ1+read2:READ1", 0x81, 0, false},
        // Extended bits count above the 16 SAM bits.
        {"0x100000:0", 0x0, 0x10, false},   {"0x100000:0", 0x0, 0x0, true},
    };
    for (const Case& c : cases) {
        Made m = make("ReadFlagFilter", "output_flag_filter", c.args);
        ASSERT_TRUE(m.filter) << c.args << ": " << m.messages;
        EXPECT_EQ(passes(m.filter.get(), c.flag, 60, c.extFlags), c.pass) << c.args << " flag " << c.flag;
        // The clone must give the same answer as its source, so a copy that lost its mask or value
        // list would show up here.
        std::unique_ptr<ReadFilter> copy(m.filter->clone(nullptr));
        EXPECT_EQ(passes(copy.get(), c.flag, 60, c.extFlags), c.pass) << "clone of " << c.args;
    }
}

TEST(OutputFlagFilter, RejectedOptions) {
    struct Case {
        const char* args;
        const char* message;
    };
    // Malformed text is quoted whole, while a value outside the mask is quoted alone: 5 has bit 0
    // set, which mask 4 lacks.
    const Case cases[] = {
        {"0x2", "Error: output_flag_filter: Invalid value 0x2. Should be \"mask:v1[,v2,v3]\"\n"},
        {"0x2:", "Error: output_flag_filter: Invalid value 0x2:. Should be \"mask:v1[,v2,v3]\"\n"},
        {"1:2:3", "Error: output_flag_filter: Invalid value 1:2:3. Should be \"mask:v1[,v2,v3]\"\n"},
        {"bogus:0", "Error: output_flag_filter: Invalid value bogus:0. Should be \"mask:v1[,v2,v3]\"\n"},
        {"4:x", "Error: output_flag_filter: Invalid value 4:x. Should be \"mask:v1[,v2,v3]\"\n"},
        {"4:5", "Error: output_flag_filter: Invalid value 5, having bits not included mask\n"},
        {"0x80000000:0", "Error: output_flag_filter: Invalid value 0x80000000:0. Should be \"mask:v1[,v2,v3]\"\n"},
    };
    for (const Case& c : cases) {
        Made m = make("ReadFlagFilter", "output_flag_filter", c.args);
        EXPECT_FALSE(m.filter) << c.args;
        EXPECT_EQ(m.messages, c.message);
    }
}

TEST(OutputMapQualFilter, Bounds) {
    struct Case {
        const char* args;
        uint8_t mapq;
        bool pass;
    };
    // Both bounds are inclusive: a minimum of 20 keeps 20 and drops 19, a maximum of 40 keeps 40
    // and drops 41. Hexadecimal is accepted, 0x14 being 20.
    const Case cases[] = {
        {"min_map_qual=20", 19, false}, {"min_map_qual=20", 20, true},  {"min_map_qual=0x14", 19, false},
        {"min_map_qual=0x14", 20, true}, {"max_map_qual=40", 40, true}, {"max_map_qual=40", 41, false},
        {"min_map_qual=10,max_map_qual=10", 10, true}, {"min_map_qual=10,max_map_qual=10", 11, false},
        {"", 255, true},                 {"", 0, true},
    };
    for (const Case& c : cases) {
        Made m = make("MapQualFilter", "output_mapq_filter", c.args);
        ASSERT_TRUE(m.filter) << c.args << ": " << m.messages;
        // The cast makes the failure text show a number, as a uint8_t would print as a character.
        EXPECT_EQ(passes(m.filter.get(), 0, c.mapq), c.pass) << c.args << " mapq " << int(c.mapq);
        std::unique_ptr<ReadFilter> copy(m.filter->clone(nullptr));
        EXPECT_EQ(passes(copy.get(), 0, c.mapq), c.pass) << "clone of " << c.args;
    }
}

TEST(OutputMapQualFilter, RejectedOptions) {
    struct Case {
        const char* args;
        const char* message;
    };
    // Range and unknown-key messages name the filter kind, whereas unreadable values and crossed
    // bounds are reported under the option name. When two values are unreadable, both lines are
    // expected.
    const Case cases[] = {
        {"min_map_qual=256", "Error: read filter MapQualFilter parameter min_map_qual value 256 is not in [0, 255]\n"},
        {"min_map_qual=30,max_map_qual=20",
         "Error: output_mapq_filter: min_map_qual 30 is larger than max_map_qual 20\n"},
        {"min_map_qual=x", "Error: output_mapq_filter: Invalid min_map_qual value x\n"},
        {"mapq=3",
         "Error: read filter MapQualFilter parameter mapq is unknown, expected one of min_map_qual, max_map_qual\n"},
        // Keys are reported in byte order.
        {"min_map_qual=x,max_map_qual=y",
         "Error: output_mapq_filter: Invalid max_map_qual value y\n"
         "Error: output_mapq_filter: Invalid min_map_qual value x\n"},
    };
    for (const Case& c : cases) {
        Made m = make("MapQualFilter", "output_mapq_filter", c.args);
        EXPECT_FALSE(m.filter) << c.args;
        EXPECT_EQ(m.messages, c.message);
    }
}

// A kind the builder does not know yields a null filter and a message, not a crash or a default
// filter.
TEST(OutputReadFilters, UnknownKind) {
    Made m = make("NoSuchFilter", "x", "1");
    EXPECT_FALSE(m.filter);
    EXPECT_EQ(m.messages, "Unknown ReadFilter NoSuchFilter\n");
}

}  // namespace

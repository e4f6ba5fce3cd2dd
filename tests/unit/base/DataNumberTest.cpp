/*
 * Feeds tables of texts to the number readers and checks the verdict together with the output
 * variable. The integer tables share one case type and differ in the notation passed to the
 * reader, so one text can have several outcomes: "010" is ten by default, eight in C notation and
 * refused as an option value. The integer loops start the output at -12345, so a refused text that
 * still wrote something would show. Text that is no number is kept apart from a number that
 * doesn't fit. The tests for doubles add the rules for infinity, nan and values too small to hold
 * normally.
 */
#include "base/DataNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// lo and hi are both inclusive: "100" passes for 0 to 100 and "101" does not. value counts just
// for Ok; beside the other verdicts its 0 is a filler.
struct IntCase {
    const char* text;
    int64_t lo, hi;
    NumberText want;
    int64_t value;
};

TEST(DataNumber, IntegersFillTheTextAndStayInRange) {
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    // The twenty nines exceed int64_t while hi is its maximum. A reader that clamped to the
    // maximum and then compared with hi would accept them, so overflow has to be noticed
    // separately. The form is judged as well as the range: "12x" is no number although 12 would
    // fit.
    const IntCase cases[] = {
        {"12", 0, 100, NumberText::Ok, 12},
        {"-7", -10, 10, NumberText::Ok, -7},
        {"100", 0, 100, NumberText::Ok, 100},
        {"101", 0, 100, NumberText::OutOfRange, 0},
        {"-1", 0, 100, NumberText::OutOfRange, 0},
        {"99999999999999999999", 0, kMax, NumberText::OutOfRange, 0},
        {"12x", 0, 100, NumberText::NotANumber, 0},
        {"0x10", 0, 100, NumberText::NotANumber, 0},  // decimal only
        {"1.5", 0, 100, NumberText::NotANumber, 0},
        {"", 0, 100, NumberText::NotANumber, 0},
        {" ", 0, 100, NumberText::NotANumber, 0},
        {nullptr, 0, 100, NumberText::NotANumber, 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        int64_t out = -12345;
        EXPECT_EQ(readWholeInt64(c.text, c.lo, c.hi, &out), c.want);
        EXPECT_EQ(out, c.want == NumberText::Ok ? c.value : -12345);  // untouched unless Ok
    }
}

TEST(DataNumber, CNotationIsWholeToo) {
    // The prefix picks the base: "0x10" is 16, "010" is 8, and "0x65" is 101, just over 100. In
    // "09" the leading 0 selects octal, where 9 is no digit, so text is left over. "0x0a" and
    // "0xb" sit at and just past the limit of 10. Unlike the other notations here, this one
    // accepts blanks in front, as in "  7".
    const IntCase cases[] = {
        {"0x10", 0, 100, NumberText::Ok, 16},       {"010", 0, 100, NumberText::Ok, 8},
        {"12", 0, 100, NumberText::Ok, 12},         {"0x10g", 0, 100, NumberText::NotANumber, 0},
        {"12x", 0, 100, NumberText::NotANumber, 0}, {"0x65", 0, 100, NumberText::OutOfRange, 0},
        {"09", 0, 100, NumberText::NotANumber, 0},  // not octal, and not read as 0
        {"0x0a", 1, 10, NumberText::Ok, 10},        {"0xb", 1, 10, NumberText::OutOfRange, 0},
        {"  7", 1, 10, NumberText::Ok, 7},          {"7abc", 1, 10, NumberText::NotANumber, 0},
        {"0", 1, 10, NumberText::OutOfRange, 0},    {"abc", 1, 10, NumberText::NotANumber, 0},
        {"12345678901234567890", 1, 10, NumberText::OutOfRange, 0},
        {"-12345678901234567890", 1, 10, NumberText::OutOfRange, 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t out = -12345;
        // The last argument, 0, selects the C notation, like base 0 in strtoll.
        EXPECT_EQ(readWholeInt64(c.text, c.lo, c.hi, &out, 0), c.want);
        EXPECT_EQ(out, c.want == NumberText::Ok ? c.value : -12345);
    }
}

// Option values once read in the C notation are decimal only: a hexadecimal
// or once-octal form is refused rather than read with another value, and so
// is a blank before the number.
TEST(DataNumber, OptionValuesAreDecimalOnly) {
    // A leading zero is refused when more digits follow, while "0" and "-0" remain valid. Most
    // refused texts would fit their range if read in C notation, such as "0X0a" as 10 within 1 to
    // 10, so the refusal must come from the form. A sign is fine before decimal digits but doesn't
    // make "-0x1" acceptable.
    const IntCase cases[] = {
        {"0x10", 0, 100, NumberText::NotANumber, 0}, {"010", 0, 100, NumberText::NotANumber, 0},
        {"12", 0, 100, NumberText::Ok, 12},          {"0x10g", 0, 100, NumberText::NotANumber, 0},
        {"12x", 0, 100, NumberText::NotANumber, 0},  {"0x65", 0, 100, NumberText::NotANumber, 0},
        {"09", 0, 100, NumberText::NotANumber, 0},   // not octal, and not read as 9 either
        {"0X0a", 1, 10, NumberText::NotANumber, 0},  {"-0x1", -10, 10, NumberText::NotANumber, 0},
        {"  7", 1, 10, NumberText::NotANumber, 0},   {"7abc", 1, 10, NumberText::NotANumber, 0},
        {"\t7", 1, 10, NumberText::NotANumber, 0},   {"7 ", 1, 10, NumberText::NotANumber, 0},
        {"0", 0, 10, NumberText::Ok, 0},             {"-0", -1, 10, NumberText::Ok, 0},
        {"10", 1, 10, NumberText::Ok, 10},           {"+7", 1, 10, NumberText::Ok, 7},
        {"-7", -10, 10, NumberText::Ok, -7},
        {"0", 1, 10, NumberText::OutOfRange, 0},     {"abc", 1, 10, NumberText::NotANumber, 0},
        {"", 1, 10, NumberText::NotANumber, 0},
        {"12345678901234567890", 1, 10, NumberText::OutOfRange, 0},
        {"-12345678901234567890", 1, 10, NumberText::OutOfRange, 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t out = -12345;
        EXPECT_EQ(readWholeInt64(c.text, c.lo, c.hi, &out, kDecimalOnly), c.want);
        EXPECT_EQ(out, c.want == NumberText::Ok ? c.value : -12345);
    }
}

// The read filters' numbers: decimal or "0x" hexadecimal, whole; the once-octal
// "061" is refused rather than read as 49 or 61.
TEST(DataNumber, DecimalOrHexIsWholeToo) {
    // "0x14" is 16 + 4 = 20 and "0X3c" is 48 + 12 = 60. "-0x1" is well formed here and fails by
    // range alone, whereas "0x" has no digits and is no number. The last case has a limit above
    // INT32_MAX, so the bounds must be held in 64 bits.
    const IntCase cases[] = {
        {"0x14", 0, 255, NumberText::Ok, 20},        {"0X3c", 0, 255, NumberText::Ok, 60},
        {"20", 0, 255, NumberText::Ok, 20},          {"0", 0, 255, NumberText::Ok, 0},
        {"061", 0, 255, NumberText::NotANumber, 0},  {"1e2", 0, 255, NumberText::NotANumber, 0},
        {"60junk", 0, 255, NumberText::NotANumber, 0}, {"0x3cz", 0, 255, NumberText::NotANumber, 0},
        {" 5", 0, 255, NumberText::NotANumber, 0},   {"5 ", 0, 255, NumberText::NotANumber, 0},
        {"0x", 0, 255, NumberText::NotANumber, 0},   {"256", 0, 255, NumberText::OutOfRange, 0},
        {"-1", 0, 255, NumberText::OutOfRange, 0},   {"-0x1", 0, 255, NumberText::OutOfRange, 0},
        {"0x100000", 0, 4294967295, NumberText::Ok, 0x100000},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t out = -12345;
        EXPECT_EQ(readWholeInt64(c.text, c.lo, c.hi, &out, kDecimalOrHex), c.want);
        EXPECT_EQ(out, c.want == NumberText::Ok ? c.value : -12345);
    }
}

// A blank before a number is refused as one after it is; "010" stays ten for
// the decimal readers.
TEST(DataNumber, DecimalReadersRefuseLeadingBlanks) {
    // These go through the default notation, which takes "010" as ten where kDecimalOnly refuses
    // it. For "-0x1" the range holds both 0 and -1, so neither partial nor hexadecimal reading
    // could explain a refusal by range.
    const IntCase cases[] = {
        {" 5", 0, 100, NumberText::NotANumber, 0}, {"\n5", 0, 100, NumberText::NotANumber, 0},
        {"5 ", 0, 100, NumberText::NotANumber, 0}, {"010", 0, 100, NumberText::Ok, 10},
        {"-0x1", -5, 5, NumberText::NotANumber, 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t out = -12345;
        EXPECT_EQ(readWholeInt64(c.text, c.lo, c.hi, &out), c.want);
        EXPECT_EQ(out, c.want == NumberText::Ok ? c.value : -12345);
    }
}

TEST(DataNumber, NarrowIntegersKeepTheirBounds) {
    int32_t v = -1;
    // One above INT32_MAX. The bounds must be checked on the wide value: narrowed first, it would
    // become INT32_MIN on the usual platforms and pass.
    EXPECT_EQ(readWholeInt<int32_t>("2147483648", INT32_MIN, INT32_MAX, &v), NumberText::OutOfRange);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(readWholeInt<int32_t>("255", 0, 255, &v), NumberText::Ok);
    EXPECT_EQ(v, 255);
    // Beyond int: refused, never truncated to 1.
    EXPECT_EQ(readWholeInt<int32_t>("4294967297", 1, 10, &v), NumberText::OutOfRange);
    // The lower limit itself is valid, though its magnitude, 2147483648, does not fit int32_t
    // without the sign.
    EXPECT_EQ(readWholeInt<int32_t>("-2147483648", INT32_MIN, INT32_MAX, &v), NumberText::Ok);
    EXPECT_EQ(v, INT32_MIN);
    uint8_t b = 7;
    // Cut to eight bits, 256 would be 0 and lie within the bounds, so this too must be refused
    // before narrowing.
    EXPECT_EQ(readWholeInt<uint8_t>("256", 0, 255, &b), NumberText::OutOfRange);
    EXPECT_EQ(b, 7);
}

TEST(DataNumber, RealsAreFiniteAndFillTheText) {
    // Infinity, written out or reached through 1e999, is a number out of range; nan is no number
    // at all. This table holds verdicts alone, and a few of the values are checked after the loop.
    const struct {
        const char* text;
        NumberText want;
    } cases[] = {
        {"0.25", NumberText::Ok},      {"-3e2", NumberText::Ok},         {"nan", NumberText::NotANumber},
        {"inf", NumberText::OutOfRange}, {"-inf", NumberText::OutOfRange}, {"1e999", NumberText::OutOfRange},
        {"0.5x", NumberText::NotANumber}, {"", NumberText::NotANumber},
        {nullptr, NumberText::NotANumber},
        // decimal only, no blanks: strtod alone would read 16, 8 and 5
        {"0x10", NumberText::NotANumber}, {"0x1p3", NumberText::NotANumber}, {"-0X1", NumberText::NotANumber},
        {" 5", NumberText::NotANumber},   {"\t5", NumberText::NotANumber},   {"5 ", NumberText::NotANumber},
        {"+5", NumberText::Ok},           {"1e+5", NumberText::Ok},         {"0.5e-1", NumberText::Ok},
        // too small for a normal double is still a number, unlike too large
        {"1e-320", NumberText::Ok},       {"-1e-999", NumberText::Ok},      {"-1e999", NumberText::OutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        double out = -1.5;
        EXPECT_EQ(readFiniteDouble(c.text, &out), c.want);
        // Refused texts must leave the starting value; accepted ones overwrite it with values this
        // table doesn't list.
        if (c.want != NumberText::Ok) {
            EXPECT_EQ(out, -1.5);
        }
    }
    double out = 0;
    ASSERT_EQ(readFiniteDouble("-3e2", &out), NumberText::Ok);
    EXPECT_EQ(out, -300.0);
    // The smallest normal double is about 2.2e-308, so 1e-320 is kept as a subnormal, above zero
    // but tiny. strtod may set ERANGE here just as for 1e999, so that alone can't decide the
    // verdict.
    ASSERT_EQ(readFiniteDouble("1e-320", &out), NumberText::Ok);
    EXPECT_GT(out, 0.0);
    EXPECT_LT(out, 1e-300);
    // Too small even for a subnormal: accepted, and rounded to zero.
    ASSERT_EQ(readFiniteDouble("1e-999", &out), NumberText::Ok);
    EXPECT_EQ(out, 0.0);
}

TEST(DataNumber, RealsInABoundedRange) {
    // Both ends of 0 to 1 belong to the range, and 1.0000001 is already outside. nan needs its own
    // check, since its comparisons with either bound are false and a plain "below or above" test
    // would let it through.
    const struct {
        const char* text;
        NumberText want;
    } cases[] = {
        {"0", NumberText::Ok},         {"1", NumberText::Ok},           {"0.5", NumberText::Ok},
        {"-1", NumberText::OutOfRange}, {"2", NumberText::OutOfRange},   {"1.0000001", NumberText::OutOfRange},
        {"nan", NumberText::NotANumber}, {"inf", NumberText::OutOfRange}, {"0.1x", NumberText::NotANumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double out = -1.5;
        // The two extra arguments are the inclusive bounds; the calls without them, in the test
        // before, accept finite values such as -300.
        EXPECT_EQ(readFiniteDouble(c.text, &out, 0.0, 1.0), c.want);
    }
}

}  // namespace

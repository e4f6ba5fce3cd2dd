// Option-value errors in the texts that say "value" and end in a period,
// and the range texts that complete them.
#pragma once

#include <string>

class ReadFileHeader;

// "%s: Invalid %s value %s.\n" (algo, option, value).
[[noreturn]] void throwInvalidOptionValue(const std::string& algo, const char* option, const char* value);
// "%s: %s value %s is %s.\n" with a requirement such as intRangeText gives.
[[noreturn]] void throwOptionValueIs(const std::string& algo, const char* option, const char* value,
                                     const std::string& requirement);
// "%s: %s value %s is out of range.\n" for a value without a stated range.
[[noreturn]] void throwOptionValueOutOfRange(const std::string& algo, const char* option, const char* value);

// An integer option's value in [lo, hi], whole in the C notation: a text
// that is not one integer is "Invalid", a value outside or overflowing
// "is <intRangeText>".
int parseIntValue(const std::string& algo, const char* option, const char* value, int lo, int hi);

// How a rejected value's range reads; a bound at the type's limit counts as
// absent: "not an integer >= lo", "not an integer <= hi", "out of range [lo,
// hi]" ("%d"); for doubles "not a double >= lo" and so on ("%f").
std::string intRangeText(const int& lower, const int& upper);
std::string doubleRangeText(const double& lower, const double& upper);

// A tumor/normal run of one sample given as both would compare the sample
// with itself: refused when the two names are the same (an empty normal is
// none), in words that say so.
void checkTumorIsNotNormal(const std::string& algo, const std::string& tumor, const std::string& normal);

// A normal whose inputs lack a contig of the tumor's inputs would leave the
// tumor's reads there compared with no normal at all: refused naming the
// contig and both files (nothing without reads or a normal).
void checkNormalHasTumorContigs(const std::string& algo, const ReadFileHeader* reads, const std::string& tumor,
                                const std::string& normal);

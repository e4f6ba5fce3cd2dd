// Numbers read from option values and data files (tables, models, records),
// where a wrong value must be refused rather than read as 0 or as its prefix:
// the whole text must be one number, finite and in range. The one home of
// these rules; every option parser, table reader and parameter-file reader
// reads its numbers here and keeps only its own messages.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

// What a text holds, for callers whose messages tell "not a number" from
// "out of range".
enum class NumberText { Ok, NotANumber, OutOfRange };

// The whole text one integer (no trailing text) in base 10, or with base 0
// in the C notation ("0x" hexadecimal, a leading "0" octal) for the options
// that have always taken it. OutOfRange past int64 or outside [lo, hi]. *out
// is set only when Ok.
inline NumberText readWholeInt64(const char* s, int64_t lo, int64_t hi, int64_t* out, int base = 10) {
    if (!s || !*s) return NumberText::NotANumber;
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(s, &end, base);
    if (end == s || *end != '\0') return NumberText::NotANumber;
    if (errno == ERANGE || value < lo || value > hi) return NumberText::OutOfRange;
    *out = value;
    return NumberText::Ok;
}

// readWholeInt64 into a narrower integer type; [lo, hi] lies within it.
template <class Int>
inline NumberText readWholeInt(const char* s, Int lo, Int hi, Int* out, int base = 10) {
    int64_t v = 0;
    const NumberText t = readWholeInt64(s, int64_t(lo), int64_t(hi), &v, base);
    if (t == NumberText::Ok) *out = Int(v);
    return t;
}

// The whole text one number in [lo, hi]; "nan" is NotANumber, an infinity, a
// value past the double range (an underflow too) or outside [lo, hi]
// OutOfRange. *out is set
// only when Ok.
inline NumberText readFiniteDouble(const char* s, double* out, double lo = std::numeric_limits<double>::lowest(),
                                   double hi = std::numeric_limits<double>::max()) {
    if (!s || !*s) return NumberText::NotANumber;
    char* end = nullptr;
    errno = 0;
    const double value = strtod(s, &end);
    if (end == s || *end != '\0' || std::isnan(value)) return NumberText::NotANumber;
    if (errno == ERANGE || !std::isfinite(value) || value < lo || value > hi)
        return NumberText::OutOfRange;
    *out = value;
    return NumberText::Ok;
}

// Numbers read from option values and data files (tables, models, records),
// where a wrong value must be refused rather than read as 0: the whole text
// must be one number, finite and in range. The one home of these rules.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

// What a text holds, for callers whose messages tell "not a number" from
// "out of range".
enum class NumberText { Ok, NotANumber, OutOfRange };

// The whole text one base-10 integer (no trailing text); OutOfRange past
// int64 or outside [lo, hi]. *out is set only when Ok.
inline NumberText readDecimalInt64(const char* s, int64_t lo, int64_t hi, int64_t* out) {
    if (!s || !*s) return NumberText::NotANumber;
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(s, &end, 10);
    if (end == s || *end != '\0') return NumberText::NotANumber;
    if (errno == ERANGE || value < lo || value > hi) return NumberText::OutOfRange;
    *out = value;
    return NumberText::Ok;
}

// The whole text one number; "nan" is NotANumber, an infinity or a value past
// the double range OutOfRange. *out is set only when Ok.
inline NumberText readFiniteDouble(const char* s, double* out) {
    if (!s || !*s) return NumberText::NotANumber;
    char* end = nullptr;
    errno = 0;
    const double value = strtod(s, &end);
    if (end == s || *end != '\0' || std::isnan(value)) return NumberText::NotANumber;
    if (errno == ERANGE || !std::isfinite(value)) return NumberText::OutOfRange;
    *out = value;
    return NumberText::Ok;
}

// True when the whole text is one finite number (no "nan", "inf", overflow
// or trailing text); *out is set only then.
inline bool parseFiniteDouble(const char* s, double* out) {
    return readFiniteDouble(s, out) == NumberText::Ok;
}

// True when the whole text is one base-10 integer in [lo, hi]; *out is set
// only then.
inline bool parseDecimalInt64(const char* s, int64_t lo, int64_t hi, int64_t* out) {
    return readDecimalInt64(s, lo, hi, out) == NumberText::Ok;
}

// Numbers read from data files (tables, models, records), where a wrong
// value must be refused rather than read as 0: the whole text must be one
// number, finite and in range.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

// True when the whole text is one finite number (no "nan", "inf", overflow
// or trailing text); *out is set only then.
inline bool parseFiniteDouble(const char* s, double* out) {
    char* end = nullptr;
    errno = 0;
    const double value = strtod(s, &end);
    if (end == s || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

// True when the whole text is one base-10 integer in [lo, hi]; *out is set
// only then.
inline bool parseDecimalInt64(const char* s, int64_t lo, int64_t hi, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(s, &end, 10);
    if (end == s || *end != '\0' || errno == ERANGE || value < lo || value > hi) return false;
    *out = value;
    return true;
}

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

// Whether the text opens with a form that a C conversion would read but a
// decimal reader must not: a blank (the conversions skip it, while a blank
// after the number is refused) or a "0x" prefix, after an optional sign.
inline bool numberTextHasForeignForm(const char* s) {
    if (*s == ' ' || (*s >= '\t' && *s <= '\r')) return true;
    if (*s == '+' || *s == '-') ++s;
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// The base for option values once read in the C notation: decimal only,
// and a leading "0" before further digits (once octal, "010" was 8) is
// refused too, so no value changes its meaning without a word.
constexpr int kDecimalOnly = -10;

// Decimal or "0x" hexadecimal (the read filters' numbers and flags), with the
// leading "0" of the old octal form refused as for kDecimalOnly.
constexpr int kDecimalOrHex = -16;

// The whole text one integer (no trailing text). Base 10 (and kDecimalOnly):
// decimal, no blank before the number either. Base 0: the C notation ("0x"
// hexadecimal, a leading "0" octal) for the data files whose format gives
// it. kDecimalOrHex: decimal or "0x" hexadecimal. OutOfRange past int64 or outside [lo, hi]. *out is set only when Ok.
inline NumberText readWholeInt64(const char* s, int64_t lo, int64_t hi, int64_t* out, int base = 10) {
    if (!s || !*s) return NumberText::NotANumber;
    if (base == kDecimalOrHex) {
        if (*s == ' ' || (*s >= '\t' && *s <= '\r')) return NumberText::NotANumber;
    } else if (base != 0 && numberTextHasForeignForm(s)) {
        return NumberText::NotANumber;
    }
    if (base == kDecimalOnly || base == kDecimalOrHex) {
        const char* d = (*s == '+' || *s == '-') ? s + 1 : s;
        if (d[0] == '0' && d[1] >= '0' && d[1] <= '9') return NumberText::NotANumber;
        base = base == kDecimalOnly ? 10 : 0;
    }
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

// The whole text one decimal number in [lo, hi]; "nan" is NotANumber, an
// infinity, a value past the double range or outside [lo, hi] OutOfRange. A
// value too small for a normal double ("1e-320") is still a number: it reads
// as the nearest double (subnormal or 0). *out is set only when Ok.
inline NumberText readFiniteDouble(const char* s, double* out, double lo = std::numeric_limits<double>::lowest(),
                                   double hi = std::numeric_limits<double>::max()) {
    // strtod would also take a hexadecimal number ("0x10" is 16) and skip
    // leading blanks.
    if (!s || !*s || numberTextHasForeignForm(s)) return NumberText::NotANumber;
    char* end = nullptr;
    errno = 0;
    const double value = strtod(s, &end);
    if (end == s || *end != '\0' || std::isnan(value)) return NumberText::NotANumber;
    const bool overflow = errno == ERANGE && std::fabs(value) > 1.0;
    if (overflow || !std::isfinite(value) || value < lo || value > hi)
        return NumberText::OutOfRange;
    *out = value;
    return NumberText::Ok;
}

// `count` decimal numbers in [lo, hi] after s, each after blanks (spaces or
// tabs) and read whole up to the next blank, end of line or end of text (the
// head of a model line "ACGT 3 20 20\t...", a .crai line). The position just
// past the last one, or null when one is missing or no such number.
inline const char* readBlankSeparatedNumbers(const char* s, int count, int64_t lo, int64_t hi, int64_t* out) {
    for (int i = 0; i < count; ++i) {
        const char* b = s;
        while (*b == ' ' || *b == '\t') ++b;
        const char* e = b;
        while (*e && *e != ' ' && *e != '\t' && *e != '\n' && *e != '\r') ++e;
        char piece[24];
        if (e == b || size_t(e - b) >= sizeof piece) return nullptr;
        for (size_t k = 0; k < size_t(e - b); ++k) piece[k] = b[k];
        piece[e - b] = '\0';
        if (readWholeInt64(piece, lo, hi, &out[i]) != NumberText::Ok) return nullptr;
        s = e;
    }
    return s;
}

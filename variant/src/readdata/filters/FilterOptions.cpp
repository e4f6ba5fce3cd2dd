#include "readdata/filters/FilterOptions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "readdata/reads/ReadFilter.h"

namespace {

// The value without the blanks after it, which the filters' texts may carry.
std::string withoutTrailingBlanks(const std::string& value) {
    size_t n = value.size();
    while (n > 0 && isspace(static_cast<unsigned char>(value[n - 1]))) --n;
    return value.substr(0, n);
}

bool negativeText(const std::string& value) {
    size_t i = 0;
    while (i < value.size() && isspace(static_cast<unsigned char>(value[i]))) ++i;
    return i < value.size() && value[i] == '-';
}

void printInvalid(const std::string& filter, const std::string& key, const std::string& value) {
    fprintf(stderr, "%s: Invalid %s value %s\n", filter.c_str(), key.c_str(), value.c_str());
}

void printOutOfRange(const std::string& filter, const std::string& key, const std::string& value, uint32_t lo,
                     uint32_t hi) {
    fprintf(stderr, "%s: %s val %s is %s\n", filter.c_str(), key.c_str(), value.c_str(),
            outOfRangeText(lo, hi).c_str());
}

}  // namespace

bool parseIntOption(const std::string& filter, const std::string& key, const std::string& value, int32_t lo,
                    int32_t hi, int32_t* field, int base) {
    const std::string text = withoutTrailingBlanks(value);
    int64_t v = 0;
    // The C notation less its octal: "061" would read as 49 without a word.
    const NumberText t = readWholeInt64(text.c_str(), INT64_MIN, INT64_MAX, &v, base == 0 ? kDecimalOrHex : base);
    if (t == NumberText::NotANumber) {
        printInvalid(filter, key, value);
        return false;
    }
    if (t == NumberText::OutOfRange) v = negativeText(text) ? INT64_MIN : INT64_MAX;
    if (v < lo || v > hi) {
        *field = v < lo ? lo : hi;
        printOutOfRange(filter, key, value, uint32_t(lo), uint32_t(hi));
        return false;
    }
    *field = int32_t(v);
    return true;
}

bool parseDoubleOption(const std::string& filter, const std::string& key, const std::string& value, double lo,
                       double hi, double* field) {
    const std::string text = withoutTrailingBlanks(value);
    double v = 0;
    const NumberText t = readFiniteDouble(text.c_str(), &v);
    if (t == NumberText::NotANumber) {
        printInvalid(filter, key, value);
        return false;
    }
    if (t == NumberText::OutOfRange) v = negativeText(text) ? -HUGE_VAL : HUGE_VAL;
    if (v < lo || v > hi) {
        *field = v < lo ? lo : hi;
        printOutOfRange(filter, key, value, uint32_t(lo), uint32_t(hi));
        return false;
    }
    *field = v;
    return true;
}

void printUnknownOption(const std::string& filter, const std::string& key) {
    REPORT_ERROR("%s: Unknown option %s\n", filter.c_str(), key.c_str());
}

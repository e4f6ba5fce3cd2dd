#include "readdata/filters/FilterOptions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "readdata/reads/ReadFilter.h"

namespace {

bool onlyBlanksAfter(const char* end) {
    while (isspace(static_cast<unsigned char>(*end))) ++end;
    return *end == 0;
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
    const char* s = value.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(s, &end, base);
    if (end == s || !onlyBlanksAfter(end)) {
        printInvalid(filter, key, value);
        return false;
    }
    if (errno == ERANGE || v < lo || v > hi) {
        *field = v < lo ? lo : hi;
        printOutOfRange(filter, key, value, uint32_t(lo), uint32_t(hi));
        return false;
    }
    *field = int32_t(v);
    return true;
}

bool parseDoubleOption(const std::string& filter, const std::string& key, const std::string& value, double lo,
                       double hi, double* field) {
    const char* s = value.c_str();
    char* end = nullptr;
    const double v = strtod(s, &end);
    if (end == s || !onlyBlanksAfter(end) || std::isnan(v)) {
        printInvalid(filter, key, value);
        return false;
    }
    if (v < lo || v > hi) {
        *field = v < lo ? lo : hi;
        printOutOfRange(filter, key, value, uint32_t(lo), uint32_t(hi));
        return false;
    }
    *field = v;
    return true;
}

void printUnknownOption(const std::string& filter, const std::string& key) {
    fprintf(stderr, "%s: Unknown option %s\n", filter.c_str(), key.c_str());
}

// The structural-variant type names a user selects, as a bit mask.
#pragma once

#include <cstddef>
#include <string>

enum SvTypeBits : unsigned {
    kSvDel = 1,
    kSvInv = 2,
    kSvDup = 4,
    kSvFus = 8,
    kSvAll = ~0u,
};

// The bit of one name (compared upper-cased; "ALL" gives every bit). Any
// other name is reported on standard error and gives 0.
unsigned parseSVType(const char* text, size_t len);
// A comma-separated list: names add their bits; "ALL" (with or without "-")
// starts from every bit, from which "-NAME" entries are removed. Without
// "ALL" the removals change nothing.
unsigned parseSVTypeList(const std::string& text);

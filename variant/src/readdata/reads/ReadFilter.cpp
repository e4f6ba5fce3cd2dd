/*
 * Parses unsigned option values against a range, words the matching message, and runs one read
 * through a chain of filters, freeing replacements once a later filter supersedes them.
 */
#include "readdata/reads/ReadFilter.h"

#include <cstdio>

#include "base/DataNumber.h"

#include "readdata/reads/Read.h"

bool ReadFilter::setOptions(const char* args) { return args == nullptr || *args == 0; }

int parseUIntInRange(const char* text, uint32_t lo, uint32_t hi, uint32_t* out) {
    // Read whole, decimal or "0x" hexadecimal: "60junk", "1e2" or the
    // once-octal "061" would otherwise read as another number.
    int64_t v = 0;
    switch (readWholeInt64(text, INT64_MIN, INT64_MAX, &v, kDecimalOrHex)) {
    case NumberText::NotANumber:
        return 22;
    // Beyond int64 the sign alone tells which bound is nearer.
    case NumberText::OutOfRange:
        *out = text[0] == '-' ? lo : hi;
        return 34;
    case NumberText::Ok:
        break;
    }
    if (v < int64_t(lo) || v > int64_t(hi)) {
        *out = v < int64_t(lo) ? lo : hi;
        return 34;
    }
    *out = uint32_t(v);
    return 0;
}

std::string outOfRangeText(uint32_t lo, uint32_t hi) {
    char buf[64];
    snprintf(buf, sizeof buf, "out of range [%u, %u]", lo, hi);
    return buf;
}

template <class FilterPtr>
Read* applyFilterChain(const FilterPtr* filters, size_t count, Read* read, bool ownsInput) {
    Read* source = read;
    for (size_t i = 0; i < count && read; ++i) {
        Read* next = filters[i]->apply(read);
        // The input index is copied before the old read is freed. If A becomes B and B is then
        // dropped, B is deleted, A survives unless ownsInput is set, and null ends the loop.
        if (next != read) {
            if (next) next->input = read->input;
            if (read != source || ownsInput) delete read;
        }
        read = next;
    }
    return read;
}

// The template body lives here, so other files can link only these two pointer forms.
template Read* applyFilterChain(ReadFilter* const* filters, size_t count, Read* read, bool ownsInput);
template Read* applyFilterChain(const std::unique_ptr<ReadFilter>* filters, size_t count, Read* read,
                                bool ownsInput);

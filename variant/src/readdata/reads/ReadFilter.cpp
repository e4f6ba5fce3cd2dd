#include "readdata/reads/ReadFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "readdata/reads/Read.h"

bool ReadFilter::setOptions(const char* args) { return args == nullptr || *args == 0; }

int parseUIntInRange(const char* text, uint32_t lo, uint32_t hi, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (end == text) return 22;
    // strtoull takes "-5" as a huge value; a minus sign is never in range.
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    if (*p == '-') {
        *out = lo;
        return 34;
    }
    if (errno == ERANGE || v > hi) {
        *out = hi;
        return 34;
    }
    if (v < lo) {
        *out = lo;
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
        if (next != read) {
            if (next) next->input = read->input;
            if (read != source || ownsInput) delete read;
        }
        read = next;
    }
    return read;
}

template Read* applyFilterChain(ReadFilter* const* filters, size_t count, Read* read, bool ownsInput);
template Read* applyFilterChain(const std::unique_ptr<ReadFilter>* filters, size_t count, Read* read,
                                bool ownsInput);

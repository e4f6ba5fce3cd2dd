// gVCF reference blocks: a run of reference-confidence positions in one GQ
// band, while it is collected, and its "#FGQB" text line, which carries a
// block cut at a part border from one partial output to the merge of the
// parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IOHandle;

struct GQBlock {
    int32_t bandLow = -1;   // inclusive; -1 in an emptied block
    int32_t bandHigh = -1;  // exclusive; -1 in an emptied block
    uint32_t start = 0;
    uint32_t end = 0;
    std::vector<int32_t> minPL;
    std::vector<int32_t> GQs;
    std::vector<int32_t> DPs;
    std::vector<char> bases;

    bool empty() const { return start >= end; }
    bool reversed() const { return start > end; }
    // Band -1, start moved to end, vectors emptied.
    void clear();

    // One "#FGQB" line; true when the stream reports no error.
    bool write(IOHandle* out, const char* contig) const;
    // Reads one line: true for a block line and also for any other line (the
    // block is then emptied with band -1 and the stream left where it was);
    // false for a malformed block line.
    bool read(IOHandle* in, char* name, size_t size);
};

void writeIntRuns(IOHandle* out, const std::vector<int32_t>& values);
// Fills exactly values.size() values; false on anything else.
bool readIntRuns(IOHandle* in, std::vector<int32_t>& values);
// pending: the byte read after the previous number (0: none; -1: end).
int32_t readDecimal(IOHandle* in, int& pending);

// One connected pair of clip records: a matched breakend pair, or the two
// sides of an insertion.
#pragma once

#include <cstdint>
#include <string>

struct PointMtStruct;

struct BNDIndex {
    // Bases written between a breakend and its mate, as seen from each
    // record (empty for insertion pairs).
    std::string seq1;
    std::string seq2;
    // The two records, borrowed from the run's record lists. Insertion pairs
    // of the window tasks: first is the 'R' and second the 'L' record.
    PointMtStruct* first = nullptr;
    PointMtStruct* second = nullptr;
    uint32_t contig1 = 0;  // indices into the run's contig table
    uint32_t contig2 = 0;
    uint32_t pos1 = 0;     // positions written in the breakend lines
    uint32_t pos2 = 0;
    int32_t shift = 0;     // accepted junction shift; 0 for insertion pairs
    // matched 1 and 2: the matched lengths of a breakend pair; tumour reads
    // of first and second for an insertion pair.
    uint32_t support1 = 0;
    uint32_t support2 = 0;
    // use count 1 and 2: normal reads of an insertion pair; tumour and
    // normal read pairs of a window-task breakend pair. Zero at creation.
    uint32_t count1 = 0;
    uint32_t count2 = 0;
};

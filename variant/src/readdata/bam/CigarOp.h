// CIGAR operators in the BAM packing (length << 4 | code): the codes, their
// letters and what each consumes. Every CIGAR user reads these tables.
#pragma once

#include <cstdint>

enum : int {
    BAM_CMATCH = 0,
    BAM_CINS = 1,
    BAM_CDEL = 2,
    BAM_CREF_SKIP = 3,
    BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5,
    BAM_CPAD = 6,
    BAM_CEQUAL = 7,
    BAM_CDIFF = 8,
    BAM_CBACK = 9,
};

// Letters of the codes 0-15; a code without an operator prints as '?'.
inline constexpr char kBamCigarLetters[17] = "MIDNSHP=XB??????";
// Two bits per code: bit 0 consumes the query, bit 1 the reference.
constexpr uint32_t kBamCigarConsume = 0x3C1A7;

inline int bam_cigar_op(uint32_t c) { return int(c & 0xf); }
inline uint32_t bam_cigar_oplen(uint32_t c) { return c >> 4; }
// Bit 0: consumes query; bit 1: consumes reference (op 0-15).
inline int bam_cigar_type(int op) { return int(kBamCigarConsume >> (op << 1)) & 3; }
inline bool bam_cigar_consumes_query(int op) { return (bam_cigar_type(op) & 1) != 0; }
inline bool bam_cigar_consumes_ref(int op) { return (bam_cigar_type(op) & 2) != 0; }
inline uint32_t bam_cigar_word(int op, uint32_t len) { return (len << 4) | uint32_t(op & 0xf); }
inline char bam_cigar_letter(int op) { return kBamCigarLetters[op & 0xf]; }
// The code of an operator letter; -1 for any other character.
inline int bam_cigar_code(char letter) {
    for (int op = 0; op <= BAM_CBACK; ++op)
        if (kBamCigarLetters[op] == letter) return op;
    return -1;
}

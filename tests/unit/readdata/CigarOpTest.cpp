// The CIGAR operator tables: letter, consumption and the letter's code.
#include <gtest/gtest.h>

#include <string>

#include "readdata/bam/CigarOp.h"

namespace {

TEST(CigarOpTest, Table) {
    struct Case {
        int op;
        char letter;
        bool query, ref;
    } cases[] = {
        {BAM_CMATCH, 'M', true, true},     {BAM_CINS, 'I', true, false},
        {BAM_CDEL, 'D', false, true},      {BAM_CREF_SKIP, 'N', false, true},
        {BAM_CSOFT_CLIP, 'S', true, false}, {BAM_CHARD_CLIP, 'H', false, false},
        {BAM_CPAD, 'P', false, false},     {BAM_CEQUAL, '=', true, true},
        {BAM_CDIFF, 'X', true, true},      {BAM_CBACK, 'B', false, false},
        // Codes without an operator consume nothing and print as '?'.
        {10, '?', false, false}, {11, '?', false, false}, {12, '?', false, false},
        {13, '?', false, false}, {14, '?', false, false}, {15, '?', false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.letter, bam_cigar_letter(c.op)) << c.op;
        EXPECT_EQ(c.query, bam_cigar_consumes_query(c.op)) << c.op;
        EXPECT_EQ(c.ref, bam_cigar_consumes_ref(c.op)) << c.op;
        EXPECT_EQ((c.query ? 1 : 0) | (c.ref ? 2 : 0), bam_cigar_type(c.op)) << c.op;
        // The letter of a real operator leads back to its code.
        EXPECT_EQ(c.letter == '?' ? -1 : c.op, bam_cigar_code(c.letter)) << c.op;
        // A packed word's code is its low four bits.
        const uint32_t word = 5u << 4 | uint32_t(c.op);
        EXPECT_EQ(c.op, bam_cigar_op(word));
        EXPECT_EQ(5u, bam_cigar_oplen(word));
    }
    // Only the ten operator letters have a code.
    const std::string letters = "MIDNSHP=XB";
    for (int ch = 0; ch < 256; ++ch) {
        const size_t at = letters.find(char(ch));
        const int want = ch != 0 && at != std::string::npos ? int(at) : -1;
        EXPECT_EQ(want, bam_cigar_code(char(ch))) << ch;
    }
}

}  // namespace

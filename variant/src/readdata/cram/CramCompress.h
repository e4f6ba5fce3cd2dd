// Block compression methods: 32 internal method numbers over zlib, libbz2,
// liblzma and the CRAM 3.1 codec library, each stored as one standard method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/cram/CramRecords.h"

// Internal method numbers.
enum cram_method {
    CRAM_RAW = 0, CRAM_GZIP = 1, CRAM_BZIP2 = 2, CRAM_LZMA = 3, CRAM_RANS0 = 4,
    CRAM_RANS_PR0 = 5, CRAM_ARITH_PR0 = 6, CRAM_FQZ = 7, CRAM_TOK3_R = 8,
    CRAM_GZIP_RLE = 11, CRAM_GZIP_1 = 12, CRAM_FQZ_B = 13, CRAM_FQZ_C = 14, CRAM_FQZ_D = 15,
    CRAM_RANS1 = 16, CRAM_RANS_PR1 = 17, CRAM_RANS_PR64 = 18, CRAM_RANS_PR9 = 19,
    CRAM_RANS_PR128 = 20, CRAM_RANS_PR129 = 21, CRAM_RANS_PR192 = 22, CRAM_RANS_PR193 = 23,
    CRAM_TOK3_A = 24, CRAM_ARITH_PR1 = 25, CRAM_ARITH_PR64 = 26, CRAM_ARITH_PR9 = 27,
    CRAM_ARITH_PR128 = 28, CRAM_ARITH_PR129 = 29, CRAM_ARITH_PR192 = 30, CRAM_ARITH_PR193 = 31,
    CRAM_METHOD_COUNT = 32
};

// The standard method number stored for an internal one (0 for 9, 10 and
// numbers out of range).
int cram_method_standard(int method);
// The strategy argument a method compresses with at a file's major version.
int cram_method_strategy(int method, int major);

// Compresses size bytes with an internal method into out: 0, or -1 when the
// method failed or produces nothing. slice (may be null) gives fqzcomp its
// per-record quality layout.
int cram_method_compress(const cram_slice* slice, const uint8_t* in, size_t size,
                         std::vector<uint8_t>& out, int method, int level, int strategy);
int cram_gzip_compress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, int level,
                       int strategy);
// Inflates into out; expected 0 means unknown (the buffer grows), otherwise
// the output may not exceed it. 0, or -1.
int cram_gzip_uncompress(const uint8_t* in, size_t size, std::vector<uint8_t>& out,
                         size_t expected);
// Decompresses a block in place: 0 (the block is RAW), or -1 leaving it as read.
int cram_block_uncompress(cram_block* b);

// Decoders of the CRAM data-series encodings: integers and bytes from the
// slice's core bits or its external blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/cram/CramRecords.h"

// Encoding ids.
enum cram_encoding : int32_t {
    E_NULL = 0, E_EXTERNAL = 1, E_GOLOMB = 2, E_HUFFMAN = 3, E_BYTE_ARRAY_LEN = 4,
    E_BYTE_ARRAY_STOP = 5, E_BETA = 6, E_SUBEXP = 7, E_GOLOMB_RICE = 8, E_GAMMA = 9,
};

// Data types asked of a codec.
enum cram_data_type : int32_t {
    E_INT = 1, E_LONG = 2, E_BYTE = 3, E_BYTE_ARRAY = 4, E_BYTE_ARRAY_BLOCK = 5,
};

struct cram_codec;
using cram_codec_ptr = std::unique_ptr<cram_codec>;

struct cram_huffman_code {
    int32_t symbol = 0;
    int32_t len = 0;
    uint32_t code = 0;
    int32_t offset = 0;
};

struct cram_codec {
    int32_t codec = E_NULL;
    int32_t type = E_INT;
    int32_t content_id = 0;  // EXTERNAL, BYTE_ARRAY_STOP
    uint8_t stop = 0;        // BYTE_ARRAY_STOP
    std::vector<cram_huffman_code> codes;  // HUFFMAN, sorted by (length, symbol)
    int32_t offset = 0;      // BETA, SUBEXP, GAMMA
    int32_t nbits = 0;       // BETA
    int32_t k = 0;           // SUBEXP
    cram_codec_ptr len_codec, val_codec;  // BYTE_ARRAY_LEN
};

const char* cram_encoding_name(int id);
// Builds a decoder from its parameter bytes; null (with a message) when the
// encoding is not readable, its parameters are malformed or out of bounds,
// or it cannot give the data type.
cram_codec_ptr cram_decoder_init(int32_t id, const uint8_t* data, int32_t size, int32_t type, int version);

// Decode n values: 0, or -1 when the data runs out or is invalid. The core
// block's bit cursor is (idx, bit); external blocks advance idx.
int cram_decode_ints(const cram_codec* c, const cram_slice* s, cram_block* core, int32_t* out, int n);
int cram_decode_bytes(const cram_codec* c, const cram_slice* s, cram_block* core, char* out, int n);
// Appends one byte array to dst: bytes appended, or -1.
int cram_decode_array(const cram_codec* c, const cram_slice* s, cram_block* core, cram_block* dst);
// The EXTERNAL integer decoder, called directly by the slice decoder.
int cram_external_decode_int(const cram_codec* c, const cram_slice* s, int32_t* out, int n);

// Decoders of the CRAM data-series encodings: integers and bytes from the
// slice's core bits or its external blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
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
    // Encoders: where the values go (borrowed, set per slice by the caller),
    // and the HUFFMAN code position of the symbols -1 to 127 (-1: absent).
    cram_block* out = nullptr;
    std::vector<int16_t> sym_index;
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

// ---------------------------------------------------------------- encoding

// How often each value of a data series occurs in a container.
struct cram_stats {
    int32_t freqs[1024] = {};
    std::unordered_map<int32_t, int32_t> other;  // values outside 0..1023
    int32_t nsamp = 0;
    int32_t nvals = 0;  // set by cram_stats_encoding
};

int32_t cram_stats_put(cram_stats* st, int32_t value);
// Removes one occurrence; a value never counted is reported and ignored.
int32_t cram_stats_del(cram_stats* st, int32_t value);
// EXTERNAL, BETA or HUFFMAN by the number of samples and distinct values.
int32_t cram_stats_encoding(const cram_file* fd, cram_stats* st);

// Parameters of encoders not built from statistics.
struct cram_encoder_params {
    int32_t content_id = 0;            // EXTERNAL; BYTE_ARRAY_STOP
    uint8_t stop = 0;                  // BYTE_ARRAY_STOP
    int32_t beta_min = 0, beta_max = 0;  // BETA without statistics
    // BYTE_ARRAY_LEN: the two parts' encodings, statistics (or null) and
    // parameters.
    int32_t len_id = 0, val_id = 0;
    const cram_stats* len_stats = nullptr;
    const cram_encoder_params* len_params = nullptr;
    const cram_encoder_params* val_params = nullptr;
};

// Builds an encoder; null when statistics hold no value or the encoding has
// no encoder here.
cram_codec_ptr cram_encoder_init(int32_t id, const cram_stats* st, int32_t type, const cram_encoder_params* p,
                                 int version);
// Encode n values into the codec's output block(s): 0, or -1 for a value the
// code does not hold or a missing output block.
int cram_encode_ints(const cram_codec* c, const int32_t* in, int n);
int cram_encode_bytes(const cram_codec* c, const uint8_t* in, int n);
// One byte array (BYTE_ARRAY_LEN or BYTE_ARRAY_STOP).
int cram_encode_array(const cram_codec* c, const uint8_t* in, int n);
// Appends the codec's map entry (prefix, ITF8 id, ITF8 size, parameters):
// bytes appended, or -1.
int cram_codec_store(const cram_codec* c, cram_block* dst, const char* prefix, int version);
// Content id of the external block the codec writes to (-1 core bits, -2 no
// data at all); second: the value part of BYTE_ARRAY_LEN, else -2.
int32_t cram_codec_to_id(const cram_codec* c, int32_t* second);
// Appends the nbits low bits of value to the block's bit stream, most
// significant first: 0, or -1.
int cram_block_put_bits(cram_block* b, uint32_t value, int nbits);

// CRAM integers (ITF8, LTF8, little-endian int32) and blocks on a stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readdata/cram/CramRecords.h"

class Crc32Accumulator;

// Encodings into a buffer of at least 5 (ITF8) or 9 (LTF8) bytes: bytes written.
int itf8_pack(uint8_t* dst, int32_t value);
int ltf8_pack(uint8_t* dst, uint64_t value);
// Bytes the encoding of value takes.
int itf8_size(int32_t value);
// Decodings from a buffer of avail bytes: bytes consumed, or -1 when the
// value runs past avail.
int itf8_unpack(const uint8_t* src, size_t avail, int32_t* value);
int ltf8_unpack(const uint8_t* src, size_t avail, uint64_t* value);
// Reads one value from the file's stream, feeding the bytes to crc (may be
// null): bytes consumed, or -1 at the end of the stream.
int itf8_read_crc(cram_file* fd, int32_t* value, Crc32Accumulator* crc);
int ltf8_read_crc(cram_file* fd, int64_t* value, Crc32Accumulator* crc);

cram_block_ptr cram_block_create(int32_t content_type, int32_t content_id);
// Makes room for n more bytes at the write position: 0, or -1.
int cram_block_reserve(cram_block* b, size_t n);
int cram_block_append(cram_block* b, const void* data, size_t n);
int cram_block_append_itf8(cram_block* b, int32_t value);
int cram_block_append_int32(cram_block* b, int32_t value);
// Reads and checks one block; null with error bits set on failure.
cram_block_ptr cram_read_block(cram_file* fd);
cram_block* cram_block_header_encode(cram_block* b);
int cram_block_seal(cram_file* fd, cram_block* b);
int cram_write_block(cram_file* fd, cram_block* b);
// Bytes the block takes in the file: header, stored data and (3.x) CRC32.
int64_t cram_block_file_size(const cram_file* fd, cram_block* b);

const char* cram_method_name(int method);
const char* cram_content_type_name(int content_type);

int cram_copy_bytes(IOHandle* src, IOHandle* dst, int64_t count);
int cram_skip_bytes(cram_file* fd, int64_t count);

// Little-endian 32-bit value of 4 bytes.
inline uint32_t cram_le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void cram_put_le32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}

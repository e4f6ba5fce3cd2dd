/*
 * Converts CRAM's variable-length integers and blocks to bytes and back, in memory and on a file's
 * stream. cram_read_block parses a header while summing its bytes, bounds the stored size, loads
 * the data, compares the checksum and leaves the cursors at the start. For writing, the append
 * functions grow the data at the byte cursor, cram_block_seal then encodes the header and computes
 * the checksum, and cram_write_block sends all three. Block reads and writes that fail also set
 * bits in the file's error_flags.
 */
#include "readdata/cram/CramBlock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/hash/Crc32.h"
#include "readdata/cram/CramStream.h"
#include "readdata/io/IOHandle.h"

// Tested as unsigned, so a negative value has its top bit set and takes five bytes: 127 takes 1,
// 128 takes 2, -1 takes 5.
int itf8_size(int32_t value) {
    uint32_t v = (uint32_t)value;
    if (!(v & ~0x7fu)) return 1;
    if (!(v & ~0x3fffu)) return 2;
    if (!(v & ~0x1fffffu)) return 3;
    if (!(v & ~0x0fffffffu)) return 4;
    return 5;
}

// The leading one bits of the first byte count the bytes that follow, and the value comes high
// byte first. 300 is 0x12c, so it becomes 0x81 0x2c. itf8_size picks a length at which the value
// cannot reach into those marker bits.
int itf8_pack(uint8_t* dst, int32_t value) {
    uint32_t v = (uint32_t)value;
    switch (itf8_size(value)) {
    case 1: dst[0] = (uint8_t)v; return 1;
    case 2: dst[0] = (uint8_t)((v >> 8) | 0x80); dst[1] = (uint8_t)v; return 2;
    case 3:
        dst[0] = (uint8_t)((v >> 16) | 0xc0); dst[1] = (uint8_t)(v >> 8); dst[2] = (uint8_t)v;
        return 3;
    case 4:
        dst[0] = (uint8_t)((v >> 24) | 0xe0); dst[1] = (uint8_t)(v >> 16);
        dst[2] = (uint8_t)(v >> 8); dst[3] = (uint8_t)v;
        return 4;
    default:
        // The long form splits 32 bits as 4 + 8 + 8 + 8 + 4, so the last byte carries only the low
        // four bits: -1 becomes ff ff ff ff 0f.
        dst[0] = (uint8_t)(0xf0 | (v >> 28)); dst[1] = (uint8_t)(v >> 20);
        dst[2] = (uint8_t)(v >> 12); dst[3] = (uint8_t)(v >> 4); dst[4] = (uint8_t)(v & 0x0f);
        return 5;
    }
}

// Number of bytes after the first one, from the leading one bits.
static int itf8_extra(uint8_t first) {
    if (first < 0x80) return 0;
    if (first < 0xc0) return 1;
    if (first < 0xe0) return 2;
    if (first < 0xf0) return 3;
    // From 0xf0 up the low four bits belong to the value, so no longer marker exists.
    return 4;
}

// p must hold extra + 1 bytes; both callers make sure of that first. The masks strip the marker
// bits from the first byte.
static int32_t itf8_value(const uint8_t* p, int extra) {
    switch (extra) {
    case 0: return p[0];
    case 1: return (int32_t)(((uint32_t)(p[0] & 0x3f) << 8) | p[1]);
    case 2: return (int32_t)(((uint32_t)(p[0] & 0x1f) << 16) | ((uint32_t)p[1] << 8) | p[2]);
    case 3:
        return (int32_t)(((uint32_t)(p[0] & 0x0f) << 24) | ((uint32_t)p[1] << 16) |
                         ((uint32_t)p[2] << 8) | p[3]);
    default:
        return (int32_t)(((uint32_t)(p[0] & 0x0f) << 28) | ((uint32_t)p[1] << 20) |
                         ((uint32_t)p[2] << 12) | ((uint32_t)p[3] << 4) | (p[4] & 0x0f));
    }
}

int itf8_unpack(const uint8_t* src, size_t avail, int32_t* value) {
    if (avail < 1) return -1;
    int extra = itf8_extra(src[0]);
    // The first byte alone gives the length, so the bound is tested before any later byte is read,
    // and *value stays untouched on failure.
    if ((size_t)extra + 1 > avail) return -1;
    *value = itf8_value(src, extra);
    return extra + 1;
}

static int ltf8_extra(uint8_t first) {
    // Counts leading ones: 0x7f gives 0, 0xfe gives 7 and 0xff gives 8.
    int n = 0;
    while (n < 8 && (first & (0x80 >> n))) ++n;
    return n;
}

static uint64_t ltf8_value(const uint8_t* p, int extra) {
    if (extra == 8) {
        uint64_t v = 0;
        for (int i = 1; i <= 8; ++i) v = (v << 8) | p[i];
        return v;
    }
    // Keeps the bits below the marker and its closing zero: extra 1 masks with 0x3f, extra 7 with
    // 0, when the first byte holds no value bits at all.
    uint64_t v = p[0] & (0xffu >> (extra + 1));
    for (int i = 1; i <= extra; ++i) v = (v << 8) | p[i];
    return v;
}

int ltf8_unpack(const uint8_t* src, size_t avail, uint64_t* value) {
    if (avail < 1) return -1;
    int extra = ltf8_extra(src[0]);
    if ((size_t)extra + 1 > avail) return -1;
    *value = ltf8_value(src, extra);
    return extra + 1;
}

int ltf8_pack(uint8_t* dst, uint64_t v) {
    // With 300, one byte is too short (limit 128) and two are enough (limit 16384), so extra is 1
    // and the bytes are 0x81 0x2c. Values from 2^56 up take the nine-byte form.
    int extra = 0;
    // 7 value bits per byte of length while the leading ones leave room.
    while (extra < 8 && v >= (1ull << (7 * (extra + 1)))) ++extra;
    if (extra == 8) {
        dst[0] = 0xff;
        for (int i = 0; i < 8; ++i) dst[1 + i] = (uint8_t)(v >> (56 - 8 * i));
        return 9;
    }
    // The cast keeps the low byte of the shifted mask: for extra 2, 0xff00 >> 2 is 0x3fc0, which
    // leaves 0xc0.
    uint8_t lead = (uint8_t)(0xff00u >> extra);  // extra one bits
    dst[0] = (uint8_t)(lead | (uint8_t)(v >> (8 * extra)));
    for (int i = 1; i <= extra; ++i) dst[i] = (uint8_t)(v >> (8 * (extra - i)));
    return extra + 1;
}

// Reads the first byte and the rest of a variable-length integer.
static int read_varint(cram_file* fd, uint8_t* buf, Crc32Accumulator* crc, bool ltf8) {
    IOHandle* s = fd->stream.get();
    // The cast is made once per integer, so a buffered stream then gives its bytes by direct
    // calls.
    auto* buffered = dynamic_cast<BufferIOHandle*>(s);
    auto next = [&] { return buffered ? buffered->getc() : cram_stream_getc(s); };
    int c = next();
    if (c < 0) return -1;
    buf[0] = (uint8_t)c;
    int extra = ltf8 ? ltf8_extra(buf[0]) : itf8_extra(buf[0]);
    for (int i = 1; i <= extra; ++i) {
        c = next();
        if (c < 0) return -1;
        buf[i] = (uint8_t)c;
    }
    // The checksum takes the integer whole, after its last byte arrived; one cut short by the end
    // of the stream adds nothing.
    if (crc) crc->update(buf, (size_t)extra + 1);
    return extra + 1;
}

int itf8_read_crc(cram_file* fd, int32_t* value, Crc32Accumulator* crc) {
    uint8_t buf[9];
    int n = read_varint(fd, buf, crc, false);
    if (n < 0) return -1;
    *value = itf8_value(buf, n - 1);
    return n;
}

int ltf8_read_crc(cram_file* fd, int64_t* value, Crc32Accumulator* crc) {
    // Nine bytes is the longest LTF8 form, which read_varint may fill completely.
    uint8_t buf[9];
    int n = read_varint(fd, buf, crc, true);
    if (n < 0) return -1;
    *value = (int64_t)ltf8_value(buf, n - 1);
    return n;
}

cram_block_ptr cram_block_create(int32_t content_type, int32_t content_id) {
    auto b = std::make_unique<cram_block>();
    b->content_type = content_type;
    b->content_id = content_id;
    return b;
}

int cram_block_reserve(cram_block* b, size_t n) {
    // data.size() is the room and byte the part in use. With 131072 bytes of room and 131000 used,
    // 100 more need 131100, and the room grows to 262144. Growing may move the data, so callers
    // take data.data() again afterwards.
    size_t need = b->byte + n;
    if (need < b->data.size()) return 0;
    size_t cap;
    if (b->data.empty() && need <= 131072) {
        cap = 131072;
    } else {
        // need is at least data.size() here, so rounding up to a power of two never shrinks the
        // buffer.
        cap = 1;
        while (cap < need) cap <<= 1;
    }
    try {
        b->data.resize(cap);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int cram_block_append(cram_block* b, const void* data, size_t n) {
    // An empty append allocates nothing and may come with a null data pointer. Otherwise data must
    // not point into this same block, whose buffer may move in the reserve.
    if (n == 0) return 0;
    if (cram_block_reserve(b, n) < 0) return -1;
    memcpy(b->data.data() + b->byte, data, n);
    b->byte += n;
    return 0;
}

int cram_block_append_itf8(cram_block* b, int32_t value) {
    // Reserves the longest encoding, since the real length is known only after packing. Success
    // returns that length rather than 0, so callers test for a negative result.
    if (cram_block_reserve(b, 5) < 0) return -1;
    int n = itf8_pack(b->data.data() + b->byte, value);
    b->byte += (size_t)n;
    return n;
}

int cram_block_append_int32(cram_block* b, int32_t value) {
    if (cram_block_reserve(b, 4) < 0) return -1;
    cram_put_le32(b->data.data() + b->byte, (uint32_t)value);
    b->byte += 4;
    return 0;
}

cram_block_ptr cram_read_block(cram_file* fd) {
    Crc32Accumulator crc;
    IOHandle* s = fd->stream.get();
    int method = cram_stream_getc(s);
    int type = method < 0 ? -1 : cram_stream_getc(s);
    if (method < 0 || type < 0) {
        fd->error_flags |= CRAM_ERR_IO;
        return nullptr;
    }
    uint8_t mt[2] = {(uint8_t)method, (uint8_t)type};
    // The checksum covers the header too, so each header byte must be fed in the order it is read.
    crc.update(mt, 2);
    auto b = cram_block_create(type, 0);
    b->method = method;
    if (itf8_read_crc(fd, &b->content_id, &crc) < 0 || itf8_read_crc(fd, &b->comp_size, &crc) < 0 ||
        itf8_read_crc(fd, &b->uncomp_size, &crc) < 0) {
        fd->error_flags |= CRAM_ERR_IO;
        return nullptr;
    }
    // A raw block (method 0) is read by its uncompressed size, another by its compressed one:
    // sizes 40 and 100 with a compressing method mean 40 bytes to read.
    int32_t stored = method == 0 ? b->uncomp_size : b->comp_size;
    // Sizes come from the file: refuse negative ones and ones the stream
    // cannot hold before allocating.
    if (stored < 0 || b->comp_size < 0 || b->uncomp_size < 0) {
        fprintf(stderr, "Invalid block size %d\n", stored);
        fd->error_flags |= CRAM_ERR_IO;
        return nullptr;
    }
    off_t total = s->fileSize();
    off_t here = cram_stream_tell(s);
    // A total of zero or less, or a negative position, counts as unknown and skips the test.
    if (total > 0 && here >= 0 && (int64_t)stored > (int64_t)(total - here)) {
        fprintf(stderr, "Block size %d runs past the end of the file\n", stored);
        fd->error_flags |= CRAM_ERR_IO;
        return nullptr;
    }
    // Applies only when a container end is set and the stream has not passed it; a block may then
    // not reach into what follows the container.
    if (fd->container_end > 0 && here >= 0 && here <= fd->container_end &&
        (int64_t)stored > fd->container_end - (int64_t)here) {
        fprintf(stderr, "Block size %d runs past the end of its container\n", stored);
        fd->error_flags |= CRAM_ERR_IO;
        return nullptr;
    }
    if (stored > 0) {
        try {
            b->data.resize((size_t)stored);
        } catch (const std::bad_alloc&) {
            fd->error_flags |= CRAM_ERR_MEMORY;
            return nullptr;
        }
        if (cram_stream_read(b->data.data(), 1, (size_t)stored, s) != (size_t)stored) {
            fd->error_flags |= CRAM_ERR_IO;
            return nullptr;
        }
    }
    if (fd->major() >= 3) {
        uint8_t c4[4];
        if (cram_stream_read(c4, 1, 4, s) != 4) {
            fd->error_flags |= CRAM_ERR_IO;
            return nullptr;
        }
        // The four bytes are read even when checksums are ignored, because the next block starts
        // after them.
        b->crc32 = cram_le32(c4);
        if (!fd->ignore_crc32) {
            if (stored > 0) crc.update(b->data.data(), (size_t)stored);
            if (crc.finish() != b->crc32) {
                fprintf(stderr, "Block CRC32 failure\n");
                fd->error_flags |= CRAM_ERR_IO;
                return nullptr;
            }
        }
    }
    b->orig_method = b->method;
    b->idx = 0;
    b->byte = 0;
    // Bits are taken from the top of a byte down, so a fresh cursor stands at bit 7.
    b->bit = 7;
    return b;
}

// The field order must match what cram_read_block parses. cram_write_block reuses a header whose
// length is not 0, so encode again after changing the method, type, id or a size.
cram_block* cram_block_header_encode(cram_block* b) {
    uint8_t* h = b->header;
    h[0] = (uint8_t)b->method;
    h[1] = (uint8_t)b->content_type;
    int n = 2;
    n += itf8_pack(h + n, b->content_id);
    n += itf8_pack(h + n, b->stored_size());
    n += itf8_pack(h + n, b->uncomp_size);
    b->header_len = n;
    return b;
}

// Call it after the last change to the block: cram_write_block sends crc32 as it stands. The sum
// runs over header, then data, as on reading.
int cram_block_seal(cram_file* fd, cram_block* b) {
    (void)fd;
    cram_block_header_encode(b);
    unsigned c = crc32Calc(0, b->header, (size_t)b->header_len);
    int32_t stored = b->stored_size();
    if (stored > 0) c = crc32Calc(c, b->data.data(), (size_t)stored);
    b->crc32 = c;
    return 0;
}

static int write_fail(cram_file* fd) {
    fd->error_flags |= CRAM_ERR_IO;
    // errno is copied at once, before another library call can change it.
    fd->sys_errno = errno;
    return -1;
}

int cram_write_block(cram_file* fd, cram_block* b) {
    // A raw block has a single size, so both fields are made equal before a header is encoded from
    // them.
    if (b->method == 0 && b->comp_size != b->uncomp_size) b->comp_size = b->uncomp_size;
    if (b->header_len == 0) cram_block_header_encode(b);
    IOHandle* s = fd->stream.get();
    if (cram_stream_write(b->header, 1, (size_t)b->header_len, s) != (size_t)b->header_len)
        return write_fail(fd);
    size_t stored = (size_t)b->stored_size();
    if (stored && cram_stream_write(b->data.data(), 1, stored, s) != stored) return write_fail(fd);
    if (fd->major() >= 3) {
        uint8_t c4[4];
        cram_put_le32(c4, b->crc32);
        if (cram_stream_write(c4, 1, 4, s) != 4) return write_fail(fd);
    }
    return 0;
}

// May encode the header as a side effect, which a later write then reuses. A 5-byte header with
// 100 stored bytes makes 109 bytes in version 3 and 105 before it.
int64_t cram_block_file_size(const cram_file* fd, cram_block* b) {
    if (b->header_len == 0) cram_block_header_encode(b);
    return b->header_len + b->stored_size() + (fd->major() >= 3 ? 4 : 0);
}

// The position is the method number; the two "?" entries hold places 9 and 10 so that GZIP_RLE
// stays at 11.
static const char* const kMethodNames[32] = {
    "RAW", "GZIP", "BZIP2", "LZMA", "RANS0", "RANS_PR0", "ARITH_PR0", "FQZ", "TOK3_R", "?", "?",
    "GZIP_RLE", "GZIP_1", "FQZ_b", "FQZ_c", "FQZ_d", "RANS1", "RANS_PR1", "RANS_PR64",
    "RANS_PR9", "RANS_PR128", "RANS_PR129", "RANS_PR192", "RANS_PR193", "TOK3_A",
    "ARITH_PR1", "ARITH_PR64", "ARITH_PR9", "ARITH_PR128", "ARITH_PR129", "ARITH_PR192",
    "ARITH_PR193"};

const char* cram_method_name(int method) {
    return method >= 0 && method < 32 ? kMethodNames[method] : "?";
}

const char* cram_content_type_name(int content_type) {
    static const char* const names[] = {"FILE_HEADER", "COMPRESSION_HEADER", "MAPPED_SLICE",
                                        "UNMAPPED_SLICE", "EXTERNAL", "CORE"};
    return content_type >= 0 && content_type < 6 ? names[content_type] : "?";
}

int cram_copy_bytes(IOHandle* src, IOHandle* dst, int64_t count) {
    char buf[16384];
    while (count > 0) {
        size_t n = count < (int64_t)sizeof buf ? (size_t)count : sizeof buf;
        // A short read fails, but the pieces already copied stay in dst.
        if (cram_stream_read(buf, 1, n, src) != n) return -1;
        if (cram_stream_write(buf, 1, n, dst) != n) return -1;
        count -= (int64_t)n;
    }
    return 0;
}

int cram_skip_bytes(cram_file* fd, int64_t count) {
    // Skips by reading, so the stream needs no seeking. The buffer has at least one byte even for
    // a count of 0, and 100000 bytes go as 65536 and 34464.
    std::vector<char> buf((size_t)(count < 65536 ? (count > 0 ? count : 1) : 65536));
    while (count > 0) {
        size_t n = count < (int64_t)buf.size() ? (size_t)count : buf.size();
        if (cram_stream_read(buf.data(), 1, n, fd->stream.get()) != n) {
            fd->error_flags |= CRAM_ERR_IO;
            return -1;
        }
        count -= (int64_t)n;
    }
    return 0;
}

/*
 * Compresses and expands CRAM block payloads through zlib, bzip2, liblzma and htscodecs. On the
 * way out, cram_method_compress takes an internal method number, looks up its row in a constant
 * table for the order byte, and hands the bytes to the matching codec, which fills the caller's
 * vector. The number written to the file is the coarser one from cram_method_standard, so several
 * internal methods share one stored id. On the way back, cram_block_uncompress switches on that
 * stored id and replaces the block's data in place. Failures come back as -1, and no mutable state
 * is kept between calls.
 */
#include "readdata/cram/CramCompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <htscodecs/arith_dynamic.h>
#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/rANS_static.h>
#include <htscodecs/rANS_static4x16.h>
#include <htscodecs/tokenise_name3.h>

namespace {

// What each internal method is stored as and the order byte it passes.
struct MethodInfo {
    // Stored method id, in the numbering that cram_block_uncompress switches on.
    int standard;
    int order;  // rANS / arithmetic order byte, fqz parameter set, tokeniser back end
};

// Indexed directly by the internal method number, so the order of the rows must follow those
// numbers. Rows 9 and 10 only fill gaps: cram_method_compress refuses both. Row 23, {5, 193}, is
// stored as method 5 and passes order byte 193 (128 + 64 + 1).
const MethodInfo kMethods[CRAM_METHOD_COUNT] = {
    {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {0, 0}, {0, 0},
    {1, 0}, {1, 0}, {7, 1}, {7, 2}, {7, 3}, {4, 1}, {5, 1}, {5, 64}, {5, 9}, {5, 128},
    {5, 129}, {5, 192}, {5, 193}, {8, 1}, {6, 1}, {6, 64}, {6, 9}, {6, 128}, {6, 129},
    {6, 192}, {6, 193}};

// Takes over a malloc'd codec result.
int adopt(void* buf, size_t n, std::vector<uint8_t>& out) {
    // A null buffer is how the codecs report failure; out is then left untouched.
    if (!buf) return -1;
    out.assign((uint8_t*)buf, (uint8_t*)buf + n);
    free(buf);
    return 0;
}

// A decoded block of any size but the stored one is refused before it is
// copied: a damaged stream can claim (and decode) a far larger size.
int adopt_exact(void* buf, size_t n, size_t raw, std::vector<uint8_t>& out) {
    // A null buffer skips the size test and fails in adopt. On a mismatch the buffer has to be
    // freed here, since adopt never sees it.
    if (buf && n != raw) {
        free(buf);
        return -1;
    }
    return adopt(buf, n, out);
}

// Compresses in one call, so the buffer is sized up front for data that does not shrink: 1000
// input bytes get 1610. n goes in as the capacity and comes back as the length written.
int bzip2_compress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, int level) {
    unsigned int n = (unsigned int)(size * 1.01 + 600);
    out.resize(n);
    // bzip2 accepts block sizes 1 to 9 only, so level 0 becomes 1.
    int block = std::clamp(level, 1, 9);
    if (BZ2_bzBuffToBuffCompress((char*)out.data(), &n, (char*)in, (unsigned int)size, block, 0,
                                 30) != BZ_OK)
        return -1;
    out.resize(n);
    return 0;
}

int lzma_compress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, int level) {
    out.resize(lzma_stream_buffer_bound(size));
    size_t pos = 0;
    // Unlike bzip2, 0 is a valid preset here.
    uint32_t preset = (uint32_t)std::clamp(level, 0, 9);
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC32, nullptr, in, size, out.data(), &pos,
                                out.size()) != LZMA_OK)
        return -1;
    out.resize(pos);
    return 0;
}

int fqz_compress_block(const cram_slice* slice, const uint8_t* in, size_t size,
                       std::vector<uint8_t>& out, int strategy) {
    // The layout only borrows pointers, so the vectors and the two single-record variables must
    // stay alive until fqz_compress returns.
    fqz_slice layout;
    uint32_t one_len = (uint32_t)size, one_flag = 0;
    std::vector<uint32_t> lens, flags;
    if (slice && !slice->qual_len.empty()) {
        lens = slice->qual_len;
        flags = slice->qual_flags;
        // The encoder is told of one record per length, so the flags must be as many; missing ones
        // become 0.
        flags.resize(lens.size());
        layout.num_records = (int)lens.size();
        layout.len = lens.data();
        layout.flags = flags.data();
    } else {
        // Without record lengths the whole block is treated as one record of size bytes with flag
        // 0.
        layout.num_records = 1;
        layout.len = &one_len;
        layout.flags = &one_flag;
    }
    size_t n = 0;
    // The strategy carries the format version and 256 x the parameter set.
    char* r = fqz_compress(strategy & 0xff, &layout, (char*)in, size, &n, strategy >> 8, nullptr);
    return adopt(r, n, out);
}

}  // namespace

// An unknown method gives 0, the same answer as for raw storage, so the result cannot be used to
// test validity.
int cram_method_standard(int method) {
    return method >= 0 && method < CRAM_METHOD_COUNT ? kMethods[method].standard : 0;
}

int cram_method_strategy(int method, int major) {
    switch (method) {
    case CRAM_GZIP: return Z_FILTERED;
    case CRAM_GZIP_RLE: return Z_RLE;
    case CRAM_FQZ: case CRAM_FQZ_B: case CRAM_FQZ_C: case CRAM_FQZ_D:
        // Packs two values that fqz_compress_block splits again: major 3 with parameter set 1
        // gives 259, and 259 & 0xff is 3 while 259 >> 8 is 1.
        return major + 256 * kMethods[method].order;
    case CRAM_TOK3_A: return 1;
    // For deflate, 0 is zlib's default strategy.
    default: return 0;
    }
}

int cram_gzip_compress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, int level,
                       int strategy) {
    z_stream s;
    memset(&s, 0, sizeof s);
    // 31 is the full 15-bit window plus 16, which asks for a gzip header and trailer; 9 is the
    // highest memory level.
    int err = deflateInit2(&s, level, Z_DEFLATED, 31, 9, strategy);
    if (err != Z_OK) {
        fprintf(stderr, "zlib deflateInit2 error: %s\n", s.msg ? s.msg : zError(err));
        return -1;
    }
    // deflate is called only once, so all output must fit: 10000 input bytes get 13000, and small
    // inputs get at least 4096 to cover the fixed overhead.
    out.resize(std::max<size_t>((size_t)(size * 1.3), 4096));
    s.next_in = (Bytef*)in;
    s.avail_in = (uInt)size;
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    err = deflate(&s, Z_FINISH);
    if (err != Z_STREAM_END) {
        // Z_OK after Z_FINISH means the output buffer filled before the stream ended.
        if (err == Z_OK || err == Z_BUF_ERROR)
            fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
        else
            fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(err));
        deflateEnd(&s);
        return -1;
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    return 0;
}

int cram_gzip_uncompress(const uint8_t* in, size_t size, std::vector<uint8_t>& out,
                         size_t expected) {
    z_stream s;
    memset(&s, 0, sizeof s);
    // 47 is the 15-bit window plus 32, which makes zlib detect a zlib or gzip header by itself.
    int err = inflateInit2(&s, 47);
    if (err != Z_OK) {
        fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : zError(err));
        return -1;
    }
    // With a known size the output never grows past it: more is an error.
    out.resize(expected ? expected : (size_t)(size * 1.2 + 100));
    s.next_in = (Bytef*)in;
    s.avail_in = (uInt)size;
    int rc = 0;
    for (;;) {
        // Recomputed on each pass because growing the vector can move its storage; total_out marks
        // where writing resumes.
        s.next_out = out.data() + s.total_out;
        s.avail_out = (uInt)(out.size() - s.total_out);
        err = inflate(&s, Z_NO_FLUSH);
        if (err == Z_STREAM_END) break;
        // Z_BUF_ERROR with a full output buffer only means that more room is needed, so it is not
        // a failure.
        if (err != Z_OK && !(err == Z_BUF_ERROR && s.avail_out == 0)) {
            fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : zError(err));
            rc = -1;
            break;
        }
        if (s.avail_in == 0 && s.avail_out != 0) {  // truncated stream
            fprintf(stderr, "zlib inflate error: %s\n", "unexpected end of data");
            rc = -1;
            break;
        }
        if (s.avail_out == 0) {
            if (expected) {
                // Input left but the expected size is reached.
                unsigned char probe;
                // The output can be full while the stream's trailer is still unread. A one-byte
                // probe settles it: reaching the end with the probe unwritten means the size was
                // exact.
                s.next_out = &probe;
                s.avail_out = 1;
                err = inflate(&s, Z_NO_FLUSH);
                if (err == Z_STREAM_END && s.avail_out == 1) break;
                fprintf(stderr, "zlib inflate error: %s\n", "output larger than expected");
                rc = -1;
                break;
            }
            // Avoids a division by zero when no input has been consumed yet.
            size_t consumed = s.total_in ? s.total_in : 1;
            // Extrapolates from the ratio so far, capped at ten times the remaining input plus
            // 100. With 400 bytes consumed, 600 left and 1300 produced, it adds 2050. The constant
            // 100 guarantees progress even when no input is left.
            size_t grow = std::min((size_t)((double)s.avail_in / consumed * s.total_out + 100),
                                   (size_t)s.avail_in * 10 + 100);
            out.resize(out.size() + grow);
        }
    }
    size_t produced = s.total_out;
    inflateEnd(&s);
    // After an error out keeps its working size and partial contents, so callers must check the
    // result first.
    if (rc == 0) out.resize(produced);
    return rc;
}

int cram_method_compress(const cram_slice* slice, const uint8_t* in, size_t size,
                         std::vector<uint8_t>& out, int method, int level, int strategy) {
    if (method < 0 || method >= CRAM_METHOD_COUNT) return -1;
    const MethodInfo& m = kMethods[method];
    unsigned int n = 0;
    unsigned char* src = const_cast<unsigned char*>(in);
    switch (method) {
    case CRAM_RAW: out.assign(in, in + size); return 0;
    case 9: case 10: return -1;
    case CRAM_GZIP: case CRAM_GZIP_RLE: case CRAM_GZIP_1:
        return cram_gzip_compress(in, size, out, level, strategy);
    case CRAM_BZIP2: return bzip2_compress(in, size, out, level);
    case CRAM_LZMA: return lzma_compress(in, size, out, level);
    case CRAM_RANS0: case CRAM_RANS1: {
        unsigned char* r = rans_compress(src, (unsigned)size, &n, m.order);
        return adopt(r, n, out);
    }
    case CRAM_FQZ: case CRAM_FQZ_B: case CRAM_FQZ_C: case CRAM_FQZ_D:
        return fqz_compress_block(slice, in, size, out, strategy);
    case CRAM_TOK3_R: case CRAM_TOK3_A: {
        // The tokeniser reads names up to their terminator: anything else
        // would run it past the input.
        if (size == 0 || (in[size - 1] != '\0' && in[size - 1] != '\n')) return -1;
        int len = 0;
        // The level is capped at 3 for this back end: 9 becomes 3, while CRAM_TOK3_A passes it
        // unchanged.
        int lvl = method == CRAM_TOK3_R ? std::min(level, 3) : level;
        uint8_t* r = tok3_encode_names((char*)src, (int)size, lvl, method == CRAM_TOK3_A, &len,
                                       nullptr);
        size_t got = r ? (size_t)len : 0;
        return adopt(r, got, out);
    }
    default:
        break;
    }
    // Only the rows stored as 5 or 6 get this far; they differ just in the order byte from the
    // table.
    unsigned char* r = m.standard == 5
                           ? rans_compress_4x16(src, (unsigned)size, &n, m.order | RANS_ORDER_SIMD_AUTO)
                           : arith_compress(src, (unsigned)size, &n, m.order);
    return adopt(r, n, out);
}

namespace {

int bzip2_uncompress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, size_t raw) {
    out.resize(raw);
    unsigned int n = (unsigned int)raw;
    int err = BZ2_bzBuffToBuffDecompress((char*)out.data(), &n, (char*)in, (unsigned int)size, 0, 0);
    // Output beyond raw already fails in the library for lack of room; the length test catches
    // output that is too short.
    if (err != BZ_OK || n != raw) return -1;
    return 0;
}

int lzma_uncompress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, size_t raw) {
    lzma_stream s = LZMA_STREAM_INIT;
    // The memory limit is what a preset 9 decoder needs, so a stream demanding more ends in an
    // error.
    if (lzma_stream_decoder(&s, lzma_easy_decoder_memusage(9), 0) != LZMA_OK) return -1;
    // One byte of room beyond the raw size tells an overlong stream apart.
    out.resize(raw + 1);
    s.next_in = in;
    s.avail_in = size;
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, LZMA_RUN);
    // The first call may stop before the end marker; LZMA_FINISH then states that no more input
    // follows.
    if (r == LZMA_OK) r = lzma_code(&s, LZMA_FINISH);
    size_t produced = s.total_out;
    lzma_end(&s);
    if (r != LZMA_STREAM_END) {
        fprintf(stderr, "Lzma decode error %d\n", (int)r);
        return -1;
    }
    // This may be raw + 1 bytes; the caller's size comparison rejects that.
    out.resize(produced);
    return 0;
}

}  // namespace

// On success the block holds raw bytes, has method 0 and equal sizes. On failure its fields keep
// their values, because they are changed only after the checks pass.
int cram_block_uncompress(cram_block* b) {
    // Handled before any codec runs, also because cram_gzip_uncompress takes an expected size of 0
    // as unknown.
    if (b->uncomp_size == 0) {
        b->data.clear();
        b->method = 0;
        b->comp_size = 0;
        return 0;
    }
    // Makes a repeated call harmless and keeps the orig_method set by the first one.
    if (b->method == 0) return 0;
    size_t raw = (size_t)b->uncomp_size;
    uint8_t* in = b->data.data();
    size_t size = (size_t)b->comp_size;
    if (size > b->data.size()) return -1;
    std::vector<uint8_t> out;
    int rc = -1;
    unsigned int n = 0;
    switch (b->method) {
    case 1: rc = cram_gzip_uncompress(in, size, out, raw); break;
    case 2: rc = bzip2_uncompress(in, size, out, raw); break;
    case 3: rc = lzma_uncompress(in, size, out, raw); break;
    case 4: case 5: case 6: {
        unsigned char* r = b->method == 4   ? rans_uncompress(in, (unsigned)size, &n)
                           : b->method == 5 ? rans_uncompress_4x16(in, (unsigned)size, &n)
                                            : arith_uncompress(in, (unsigned)size, &n);
        rc = adopt_exact(r, n, raw, out);
        break;
    }
    case 7: {
        size_t len = 0;
        char* r = fqz_decompress((char*)in, size, &len, nullptr, 0);
        rc = adopt_exact(r, len, raw, out);
        break;
    }
    case 8: {
        uint32_t len = 0;
        uint8_t* r = tok3_decode_names(in, (uint32_t)size, &len);
        rc = adopt_exact(r, len, raw, out);
        break;
    }
    default: return -1;
    }
    // Every method must give exactly the stored raw size.
    if (rc != 0 || out.size() != raw) return -1;
    // Must be read before the swap below, after which in no longer points to the block's data.
    int first = size ? in[0] : 0;
    if (b->method == 5 || b->method == 6)
        b->orig_method = b->method + ((first & 0x80) ? 4 : 0) + ((first & 0x40) ? 2 : 0) +
                         ((first & 0x01) ? 1 : 0);
    else
        b->orig_method = b->method;
    b->data.swap(out);
    b->method = 0;
    b->comp_size = b->uncomp_size;
    // Rewinds the byte position to the start of the new data.
    b->byte = 0;
    return 0;
}

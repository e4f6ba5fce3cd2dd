/*
 * Opens, configures, checks and closes CRAM files around a byte stream, and reads or writes what
 * precedes their data containers: the 26-byte file definition and the SAM header container.
 * Reading goes from definition to header to reference table, because container parsing needs the
 * version and the table needs the @SQ lines. Opening for writing puts no bytes in the stream, so
 * the version can still change until cram_write_header stores it. State lives in cram_file, where
 * first_container marks the start of the data and error_flags collects the failures that
 * cram_file_error_text words. A small item pool and a BAM record builder complete the code.
 */
#include "readdata/cram/CramFile.h"
#include "base/DataNumber.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "base/Settings.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramChecks.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramReader.h"
#include "readdata/cram/CramStream.h"
#include "readdata/cram/SamHeader.h"
#include "readdata/io/IOHandle.h"

// Written whole by cram_close and compared byte for byte by cram_check_eof, so both must keep
// using this one copy.
const uint8_t kCramEofContainer[38] = {
    0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
    0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};

// CRAM 2.1 ends with a 30-byte container, written with either ITF8 form of
// the reference id -1 (byte 8), which is not compared.
const uint8_t kCram21EofContainer[30] = {
    0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe0, 0x45, 0x4f, 0x46, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

cram_file::cram_file() = default;
cram_file::~cram_file() = default;

namespace {

// Fills the lookup tables that depend on no file content, for reading and writing alike. Bases get
// the codes A 0, C 1, G 2, T 3 in either case; N is 4 in the second table, and a code one past the
// last valid one marks other characters (4 in the first table, 5 in the second).
void fill_tables(cram_file* fd) {
    memset(fd->base_code_acgt, 4, sizeof fd->base_code_acgt);
    memset(fd->base_code_acgtn, 5, sizeof fd->base_code_acgtn);
    const char* acgtn = "ACGTN";
    for (int i = 0; i < 5; ++i) {
        unsigned char u = (unsigned char)acgtn[i], l = (unsigned char)tolower(u);
        if (i < 4) fd->base_code_acgt[u] = fd->base_code_acgt[l] = (uint8_t)i;
        fd->base_code_acgtn[u] = fd->base_code_acgtn[l] = (uint8_t)i;
    }
    for (uint32_t i = 0; i < 4096; ++i) fd->bf_to_sam_flags[i] = fd->sam_to_bf_flags[i] = i;
    // Rows of other reference letters: A 0, C 1, G 2, T 3, N 4, else 4.
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) fd->sub_matrix[r][c] = 4;
    // Masking with 31 folds letter case: 'A' (65) and 'a' (97) both give index 1.
    for (int r = 0; r < 32; ++r)
        for (int i = 0; i < 5; ++i) fd->sub_matrix[r][acgtn[i] & 31] = (uint8_t)i;
    // Rows of A, C, G, T, N: other columns 3 below 21, 4 from 21; then the
    // default substitution matrix.
    const char* sub = "CGTNAGTNACTNACGNACGT";
    // The row is reset before its four codes go in, so the order of the two inner loops matters.
    // Row A takes "CGTN": C 0, G 1, T 2, N 3, while column A itself keeps the filler 3. Row C
    // takes "AGTN", and so on, four letters per row.
    for (int r = 0; r < 5; ++r) {
        int row = acgtn[r] & 31;
        for (int c = 0; c < 32; ++c) fd->sub_matrix[row][c] = c < 21 ? 3 : 4;
        for (int k = 0; k < 4; ++k) fd->sub_matrix[row][sub[4 * r + k] & 31] = (uint8_t)k;
    }
}

// One digit is read, so the result is 0 to 9: "wc7" gives 7, "w12" gives 1, and "wc" falls back to
// 5.
int first_digit_level(const char* mode) {
    for (const char* p = mode; *p; ++p)
        if (isdigit((unsigned char)*p)) return *p - '0';
    return 5;
}

}  // namespace

// The stream gets a plain mode, "rc" becoming "rb" and "wc7" becoming "wb"; the full mode goes on
// to cram_open_handle, which takes the level digit from it.
cram_file_ptr cram_open(const char* path, const char* mode) {
    char m[3] = {mode[0], 0, 0};
    if (mode[0] && (mode[1] == 'c' || mode[1] == 'b')) m[1] = 'b';
    std::unique_ptr<IOHandle> s = cram_stream_open(path, m);
    if (!s) return nullptr;
    return cram_open_handle(std::move(s), path, mode);
}

// Takes ownership of the stream. When reading fails at the definition, the header or the reference
// names, the half-built cram_file is destroyed together with the stream, and the caller gets null.
cram_file_ptr cram_open_handle(std::unique_ptr<IOHandle> stream, const char* path,
                               const char* mode) {
    auto fd = std::make_unique<cram_file>();
    fd->stream = std::move(stream);
    fd->mode = mode[0];
    fd->level = first_digit_level(mode);
    fd->file_name = path ? path : "";
    const char* slash = path ? strrchr(path, '/') : nullptr;
    fd->prefix = slash ? slash + 1 : fd->file_name;
    fill_tables(fd.get());
    if (!fd->is_write()) {
        if (cram_read_file_definition(fd.get()) < 0) return nullptr;
        fd->header = cram_read_header(fd.get());
        if (!fd->header) return nullptr;
        // The stored version decides the codec flags: 3.0 (0x300) turns on rANS alone, 3.1 (0x301)
        // the name tokeniser too.
        fd->use_rans = fd->version >= 0x300;
        fd->use_tok = fd->version > 0x300;
        if (cram_refs_bind_header(fd.get(), fd->header.get()) < 0) return nullptr;
    } else {
        fd->version = 0x300;
        fd->use_tok = 0;
        // The file id is 20 raw bytes, so a longer name is cut there with no terminating NUL.
        size_t n = fd->file_name.size() < 20 ? fd->file_name.size() : 20;
        memcpy(fd->file_def.file_id, fd->file_name.data(), n);
    }
    return fd;
}

int cram_read_file_definition(cram_file* fd) {
    uint8_t d[26];
    if (cram_stream_read(d, 1, 26, fd->stream.get()) != 26) {
        fd->error_flags |= CRAM_ERR_IO;
        return -1;
    }
    if (memcmp(d, "CRAM", 4) != 0) {
        fprintf(stderr, "%s is not a CRAM file\n", fd->file_name.c_str());
        fd->error_flags |= CRAM_ERR_HEADER;
        return -1;
    }
    // Major and minor share one number, 3.1 being 3 * 256 + 1 = 0x301, so versions compare as
    // plain integers.
    int version = d[4] * 256 + d[5];
    if (checkCramVersion(version, 0) < 0) {
        fd->error_flags |= CRAM_ERR_HEADER;
        return -1;
    }
    fd->file_def.major = d[4];
    fd->file_def.minor = d[5];
    memcpy(fd->file_def.file_id, d + 6, 20);
    fd->version = version;
    // Provisional: cram_read_header moves this past the header container.
    fd->first_container = 26;
    return 0;
}

// Returns 1 when the file ends with its version's EOF container, 0 when it does not, and -1 when
// that can't be told: a file being written, a stream that is not local, an unknown size or a lost
// position.
int cram_check_eof(cram_file* fd) {
    IOHandle* s = fd->stream.get();
    if (fd->is_write() || !isLocalInput(s)) return -1;
    const bool v3 = fd->version >= 0x300;
    const off_t n = v3 ? off_t(sizeof kCramEofContainer) : off_t(sizeof kCram21EofContainer);
    const off_t size = s->fileSize();
    if (size < 0) return -1;
    // Too short to hold an EOF container after the header, so header bytes can't be compared as a
    // tail.
    if (size < fd->first_container + n) return 0;
    const off_t pos = cram_stream_tell(s);
    uint8_t tail[sizeof kCramEofContainer];
    const bool got = cram_stream_seek(s, size - n, SEEK_SET) == 0 && cram_stream_read(tail, 1, size_t(n), s) == size_t(n);
    // The position is restored before the outcome of the tail read is looked at, since later
    // container reads go on from it; failing here is an I/O error, not a missing EOF.
    if (pos < 0 || cram_stream_seek(s, pos, SEEK_SET) != 0) {
        fd->error_flags |= CRAM_ERR_IO;
        return -1;
    }
    if (!got) return 0;
    if (v3) return memcmp(tail, kCramEofContainer, size_t(n)) == 0 ? 1 : 0;
    return memcmp(tail, kCram21EofContainer, 8) == 0 && memcmp(tail + 9, kCram21EofContainer + 9, size_t(n) - 9) == 0 ? 1 : 0;
}

sam_header_ptr cram_read_header(cram_file* fd) {
    IOHandle* s = fd->stream.get();
    cram_container_ptr c = cram_read_container(fd);
    if (!c || c->num_blocks < 1) {
        fprintf(stderr, "%s: missing SAM header container\n", fd->file_name.c_str());
        fd->error_flags |= CRAM_ERR_HEADER;
        return nullptr;
    }
    off_t body = cram_stream_tell(s);
    cram_block_ptr b = cram_read_block(fd);
    if (!b || cram_block_uncompress(b.get()) < 0) {
        fprintf(stderr, "%s: unreadable SAM header block\n", fd->file_name.c_str());
        fd->error_flags |= CRAM_ERR_HEADER;
        return nullptr;
    }
    // A block under 4 bytes has no room for the length and counts as -1, so it is refused by the
    // same test as a negative stored length. A block of 100 bytes can hold at most 96 bytes of
    // text.
    int64_t raw = b->uncomp_size;
    int64_t len = raw >= 4 ? (int32_t)cram_le32(b->bytes()) : -1;
    // The text must fit the block after its 4-byte length.
    if (len < 0 || len > raw - 4) {
        fprintf(stderr, "%s: SAM header length %lld does not fit its block of %lld bytes\n",
                fd->file_name.c_str(), (long long)len, (long long)raw);
        fd->error_flags |= CRAM_ERR_HEADER;
        return nullptr;
    }
    // Further blocks, such as the padding that cram_write_header adds, are read just to move the
    // stream past them.
    for (int32_t i = 1; i < c->num_blocks; ++i)
        if (!cram_read_block(fd)) return nullptr;
    int64_t used = cram_stream_tell(s) - body;
    // The container may declare more bytes than its blocks take; the rest is skipped so that the
    // next read starts at a container header.
    if (c->length > used && cram_skip_bytes(fd, c->length - used) < 0) return nullptr;
    // With a 20-byte container header, length 1000 and 900 bytes of blocks, data starts at 26 + 20
    // + 1000 = 1046. If the blocks ran past the declared length, their real size counts.
    fd->first_container = 26 + c->header_size + std::max<int64_t>(c->length, used);
    // Length 0 would mean "up to the NUL" to the parser.
    sam_header_ptr h = len == 0 ? sam_header_new()
                                : sam_header_parse(reinterpret_cast<const char*>(b->bytes()) + 4, (size_t)len);
    if (!h) fd->error_flags |= CRAM_ERR_HEADER;
    return h;
}

// Rebuilds the table in @SQ order, so an entry's index is the position of its @SQ line. A table
// set through CRAM_OPT_SHARED_REF is left as it is.
int cram_refs_bind_header(cram_file* fd, sam_header* h) {
    if (fd->shared_ref) return 0;
    fd->ref_table.entries.clear();
    for (const auto& sq : h->sq) {
        if (sq.name.empty()) return -1;
        fd->ref_table.entries.push_back({sq.name, sq.length});
    }
    return 0;
}

int cram_write_header(cram_file* fd, sam_header* h) {
    IOHandle* s = fd->stream.get();
    // A caller's header is copied, so the changes made below don't reach it; passing the file's
    // own header skips the copy.
    if (fd->header.get() != h) {
        fd->header = sam_header_copy(h);
        if (!fd->header) return -1;
    }
    sam_header* hdr = fd->header.get();
    if (cram_refs_bind_header(fd, hdr) < 0) return -1;
    // The definition goes out once, even if the header is written again. The version is fixed in
    // the stream from here on.
    if (!fd->file_def_written) {
        fd->file_def.major = (uint8_t)(fd->version >> 8);
        fd->file_def.minor = (uint8_t)(fd->version & 0xff);
        uint8_t d[26];
        memcpy(d, "CRAM", 4);
        d[4] = fd->file_def.major;
        d[5] = fd->file_def.minor;
        memcpy(d + 6, fd->file_def.file_id, 20);
        if (cram_stream_write(d, 1, 26, s) != 26) {
            fd->error_flags |= CRAM_ERR_IO;
            fd->sys_errno = errno;
            return -1;
        }
        fd->file_def_written = true;
    }
    // Must come before the rebuild, so that what it adds to the header is part of the text
    // measured and written below.
    if (!fd->no_ref && completeSqMd5(fd, hdr) < 0) return -1;
    if (sam_header_rebuild(hdr) < 0) return -1;
    uint32_t L = (uint32_t)sam_header_length(hdr);
    cram_block_ptr b = cram_block_create(FILE_HEADER, 0);
    if (cram_block_append_int32(b.get(), (int32_t)L) < 0 ||
        cram_block_append(b.get(), sam_header_text(hdr), L) < 0)
        return -1;
    b->uncomp_size = b->comp_size = (int32_t)b->byte;
    if (fd->level > 0) {
        std::vector<uint8_t> z;
        // A failed or larger compression leaves the block raw.
        if (cram_gzip_compress(b->data.data(), b->byte, z, fd->level, 1) == 0 && z.size() < b->byte) {
            b->data.swap(z);
            b->comp_size = (int32_t)b->data.size();
            b->method = 1;
        }
    }
    int32_t stored = b->stored_size();
    // C is the header block's full size in the stream: method and content type bytes (2), content
    // id, two sizes, data and CRC32 (4). With 1000 bytes stored as 400, C is 400 + 4 + 1 + 2 + 2 +
    // 2 = 411.
    int32_t C = stored + 4 + itf8_size(0) + itf8_size(b->uncomp_size) + itf8_size(stored) + 2;
    // The zero-filled second block is half as large as the first, at most 10000 bytes. For C =
    // 411, P is 205 and the container length 411 + 205 + 2 + 4 + 1 + 4 = 627.
    int32_t P = std::min(C / 2, 10000);
    auto c = cram_container_create(0, 0);
    c->length = C + P + 2 + 4 + itf8_size(0) + 2 * itf8_size(P);
    c->num_blocks = 2;
    // Landmarks count from the end of the container header: the text block at 0, the padding at C.
    c->landmark = {0, C};
    c->ref_seq_id = c->ref_seq_start = c->ref_seq_span = 0;
    if (cram_write_container_header(fd, c.get()) < 0) return -1;
    // Sealing has to follow the last change to method, sizes and data, because the CRC32 covers
    // them.
    cram_block_seal(fd, b.get());
    if (cram_write_block(fd, b.get()) < 0) return -1;
    cram_block_ptr pad = cram_block_create(FILE_HEADER, 0);
    pad->data.assign((size_t)P, 0);
    pad->byte = (size_t)P;
    pad->uncomp_size = pad->comp_size = P;
    cram_block_seal(fd, pad.get());
    if (cram_write_block(fd, pad.get()) < 0) return -1;
    fd->first_container = cram_stream_tell(s);
    return cram_stream_flush(s) == 0 ? 0 : -1;
}

int cram_option_apply(cram_file* fd, int code, const cram_opt_arg& arg) {
    switch (code) {
    case CRAM_OPT_DECODE_MD: fd->decode_md = arg.i; return 0;
    case CRAM_OPT_PREFIX:
        if (!arg.s) return -1;
        fd->prefix = arg.s;
        return 0;
    case CRAM_OPT_VERBOSE: fd->verbose = arg.i; return 0;
    case CRAM_OPT_READS_PER_SLICE:
        fd->reads_per_slice = arg.i;
        // While the base limit still holds 5000000, it follows the read count at 500 bases per
        // read, so 20000 reads give 10000000. Any other limit is kept.
        if (fd->bases_per_slice == 5000000) fd->bases_per_slice = 500 * arg.i;
        return 0;
    case CRAM_OPT_SLICES_PER_CONTAINER: fd->slices_per_container = arg.i; return 0;
    case CRAM_OPT_BASES_PER_SLICE: fd->bases_per_slice = arg.i; return 0;
    case CRAM_OPT_VERSION: {
        int major = 0, minor = 0;
        // "MAJOR.MINOR", each part read whole.
        const char* dot = arg.s ? strchr(arg.s, '.') : nullptr;
        if (!dot || readWholeInt<int>(std::string(arg.s, dot).c_str(), 0, 255, &major) != NumberText::Ok ||
            readWholeInt<int>(dot + 1, 0, 255, &minor) != NumberText::Ok) {
            fprintf(stderr, "Malformed version string %s\n", arg.s ? arg.s : "(null)");
            return -1;
        }
        int v = major * 256 + minor;
        if (checkCramVersion(v, 1) < 0) return -1;
        fd->version = v;
        // Choosing a version resets both codec flags, so CRAM_OPT_USE_RANS and CRAM_OPT_USE_TOK
        // have to be applied after it to last.
        fd->use_rans = v >= 0x300;
        fd->use_tok = major == 3 && minor > 0;
        return 0;
    }
    case CRAM_OPT_EMBED_REF: fd->embed_ref = arg.i; return 0;
    case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = arg.i; return 0;
    case CRAM_OPT_MULTI_SEQ_PER_SLICE: fd->multi_seq_per_slice = arg.i; return 0;
    case CRAM_OPT_NO_REF: fd->no_ref = arg.i; return 0;
    case CRAM_OPT_USE_BZIP2: fd->use_bzip2 = arg.i; return 0;
    case CRAM_OPT_SHARED_REF:
        if (!arg.refs) return -1;
        fd->ref_table = *arg.refs;
        // From now on cram_refs_bind_header returns early and can't replace this table with the
        // header's names.
        fd->shared_ref = 1;
        return 0;
    case CRAM_OPT_USE_LZMA: fd->use_lzma = arg.i; return 0;
    case CRAM_OPT_USE_RANS: fd->use_rans = arg.i; return 0;
    case CRAM_OPT_REQUIRED_FIELDS: fd->required_fields = arg.i; return 0;
    case CRAM_OPT_STORE_MD: fd->store_md = arg.i; return 0;
    case CRAM_OPT_STORE_NM: fd->store_nm = arg.i; return 0;
    case CRAM_OPT_USE_TOK: fd->use_tok = arg.i; return 0;
    case CRAM_OPT_USE_FQZ: fd->use_fqz = arg.i; return 0;
    case CRAM_OPT_USE_ARITH: fd->use_arith = arg.i; return 0;
    case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = arg.i; return 0;
    case CRAM_OPT_COMPRESSION_LEVEL:
        fd->level = arg.i;
        // High levels switch codecs on, 7 adding three and 8 LZMA as well; a lower level set later
        // switches none of them off.
        if (arg.i >= 7) fd->use_bzip2 = fd->use_fqz = fd->use_arith = 1;
        if (arg.i >= 8) fd->use_lzma = 1;
        return 0;
    case CRAM_OPT_RANGE:
        fd->range_refid = arg.range[0];
        fd->range_start = arg.range[1];
        fd->range_end = arg.range[2];
        // A reader that had already stopped or reached the end must be able to start again in the
        // new range.
        fd->stop = 0;
        fd->eof = 0;
        return cram_file_reader(fd)->seek_to_range();
    default:
        fprintf(stderr, "Unknown CRAM option code %d", code);
        errno = EINVAL;
        return -1;
    }
}

// Clears the end marks, then seeks. Where the stream refuses, a forward move relative to the
// current position (whence 1) is still done by skipping bytes.
int cram_seek(cram_file* fd, int64_t offset, int whence) {
    fd->stop = 0;
    fd->eof = 0;
    if (cram_stream_seek(fd->stream.get(), (off_t)offset, whence) == 0) return 0;
    if (whence == 1 && offset >= 0) return cram_skip_bytes(fd, offset);
    return -1;
}

int cram_flush(cram_file* fd) {
    if (!fd->is_write()) return 0;
    return cram_flush_container(fd);
}

// Consumes the file. A failing step sets rc but doesn't end the function, so the stream gets
// closed either way.
int cram_close(cram_file_ptr fd) {
    if (!fd) return -1;
    int rc = 0;
    // An unfinished file gets neither its last container nor the EOF container, so cram_check_eof
    // won't find one that was never written.
    if (fd->is_write() && !fd->unfinished) {
        if (cram_flush(fd.get()) < 0) rc = -1;
        if (cram_stream_write(kCramEofContainer, 1, 38, fd->stream.get()) != 38) {
            fd->error_flags |= CRAM_ERR_IO;
            fd->sys_errno = errno;
            rc = -1;
        }
    }
    if (fd->stream && cram_stream_close(std::move(fd->stream)) != 0) rc = -1;
    if (!fd->is_write()) {
        if (fd->parent_counters) {
            // Clones of one parent close on different threads.
            for (int i = 0; i < CRAM_CNT_COUNT; ++i)
                __atomic_add_fetch(&fd->parent_counters[i], fd->counters[i], __ATOMIC_RELAXED);
        } else if (settingNumber(Setting::CramDumpstat) != 0) {
            const int64_t* k = fd->counters;
            fprintf(stderr,
                    "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld "
                    "reads/skipped/dropped %s\n",
                    (long)k[CRAM_CNT_CONTAINERS], (long)k[CRAM_CNT_SLICES], (long)k[CRAM_CNT_REWINDS],
                    (long)k[CRAM_CNT_READS], (long)k[CRAM_CNT_SKIPPED], (long)k[CRAM_CNT_DROPPED],
                    fd->file_name.c_str());
        }
    }
    return rc;
}

void cram_count(cram_file* fd, int counter, int64_t n) {
    if (counter >= 0 && counter < CRAM_CNT_COUNT) fd->counters[counter] += n;
}

// The tests run in order of precedence, so with several flags set the first match gives the text.
// An I/O flag without an errno, as a short read of the file definition leaves it, reads as
// truncation.
const char* cram_file_error_text(const cram_file* fd) {
    int f = fd->error_flags;
    if (f & CRAM_ERR_IO) return fd->sys_errno ? strerror(fd->sys_errno) : "corrupted or truncated file";
    if (f & CRAM_ERR_HEADER) return "corrupted or invalid header";
    if (f & CRAM_ERR_LIB) return "lib error";
    if (f & CRAM_ERR_MEMORY) return "out of memory";
    if (f & CRAM_ERR_USAGE) return "usage error";
    if (f & CRAM_ERR_REFERENCE) return "missing reference";
    if (f & CRAM_ERR_OTHER) return "cram error";
    if (fd->sys_errno) return strerror(fd->sys_errno);
    return fd->is_write() ? "cram write error" : "cram read error";
}

// Positions come in 1-based and go to bam1_fill 0-based, so 0 turns into -1, BAM's value for no
// position. A read at 101 with 50 matched bases has end1 150 and covers [100, 150); without a
// CIGAR it counts as one base, [100, 101).
int cram_bam_construct(bam1_t* b, int name_len, const char* name, uint16_t flag, int32_t tid,
                       int32_t pos1, int32_t end1, uint8_t mapq, int n_cigar,
                       const uint32_t* cigar, int32_t mtid, int32_t mpos1, int32_t tlen,
                       int len, const char* seq, const uint8_t* qual, int extra) {
    // 1-based inclusive end = 0-based exclusive end: the bin covers [pos1 - 1, end1).
    int32_t end0 = n_cigar ? end1 : pos1;
    if (bam1_fill(b, name, name_len, flag, tid, pos1 - 1, end0, mapq, n_cigar, cigar, mtid,
                  mpos1 - 1, tlen, len, seq, qual, 0, nullptr) < 0)
        return -1;
    // Asks for room for extra bytes beyond the data filled in so far; data_len itself isn't
    // changed here.
    if (extra > 0 && bam1_realloc_data(b, (size_t)b->data_len + (size_t)extra) < 0) return -1;
    b->cached_end = n_cigar ? end1 : pos1;
    return 0;
}

// Sizes are rounded up to a multiple of 8, 20 becoming 24 and 0 becoming 8, because a released
// item must hold the free list's pointer.
cram_pool::cram_pool(size_t item_size) : size_(item_size ? (item_size + 7) & ~size_t(7) : 8) {}

// Released items are reused first, the latest one first; otherwise the next piece of the newest
// chunk is cut off. Fresh chunks are zeroed but reused items keep old bytes, so callers must set
// the contents themselves.
void* cram_pool::alloc() {
    if (free_) {
        void* p = free_;
        free_ = *static_cast<void**>(p);
        return p;
    }
    const size_t chunk = 1048576;
    // An item larger than a chunk gets an allocation of its own, and used_ then exceeds the limit,
    // which forces a new chunk next time.
    if (chunks_.empty() || used_ + size_ >= chunk) {
        size_t items = chunk / size_;
        if (items == 0) items = 1;
        chunks_.push_back(std::make_unique<uint8_t[]>(items * size_));
        used_ = 0;
    }
    void* p = chunks_.back().get() + used_;
    used_ += size_;
    return p;
}

void cram_pool::release(void* item) {
    *static_cast<void**>(item) = free_;
    // The item's first bytes now link to the previous head, so it must come from this pool, not be
    // null, and not be released twice, which would make the list loop. No destructor runs, and the
    // memory is freed with the pool.
    free_ = item;
}

std::unique_ptr<cram_pool> cram_pool_create(size_t item_size) {
    return std::make_unique<cram_pool>(item_size);
}

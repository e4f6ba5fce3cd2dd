/*
 * Reads and writes BAM records through a BGZF stream and walks the records of a genomic region.
 * openBamFile chooses between the registered CRAM hook and BAMImpl, whose readHeader and bam_read1
 * check what they decode before later steps rely on it. FetchState turns a region into index
 * chunks, seeks to them and calls bam_read1 until a record lies past the region. Duplicates borrow
 * the origin's header, index and counters, so they must be destroyed before it. Record-level calls
 * return -1 and store the error, while opening and region reading throw.
 */
#include "readdata/bam/BamHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "readdata/io/BGZFHandle.h"
#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "base/Exception.h"
#include "base/Settings.h"

// Records and headers are moved between file and memory without byte
// swapping, which is only right on little-endian hosts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BAM reading assumes a little-endian host");

namespace {

// The setting is looked up once per process; call_once makes the first lookup sound when several
// threads open files together.
long dumpStatLevel() {
    static std::once_flag once;
    static long value = 0;
    std::call_once(once, [] {
        value = settingNumber(Setting::BamcacheDumpstat);
    });
    return value;
}

std::mutex g_statMutex;

// memcpy is used because the bytes need not be aligned for an int32_t.
inline int32_t rd32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint32_t rdu32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Header limits: far above any real file, low enough that a corrupt count
// or length cannot make us allocate gigabytes.
constexpr int32_t kMaxHeaderText = 0x40000000;
constexpr int32_t kMaxContigs = 0x10000000;
constexpr int32_t kMaxContigName = 0x100000;

}  // namespace

// ------------------------------------------------------------------ BAMHandle

BAMHandle::BAMHandle(const char* path, const char* format)
    : path_(path ? path : ""), format_(format ? format : "") {
    dumpStatLevel();
}

BAMHandle::BAMHandle(std::unique_ptr<IOHandle> stream, const char* path, const char* format)
    : path_(path ? path : ""), format_(format ? format : ""), stream_(std::move(stream)) {
    dumpStatLevel();
}

BAMHandle::~BAMHandle() {
    if (ownIndex_) delete index_;
    if (dumpStatLevel() == 0) return;
    // A duplicate adds its counts to its origin, which must still exist, and prints nothing; the
    // origin then reports the sum when it is destroyed itself. The mutex is there because
    // duplicates may end on different threads.
    if (statTarget_) {
        std::lock_guard<std::mutex> lock(g_statMutex);
        for (int i = 0; i < kCounters; ++i) statTarget_[i] += counters[i];
    } else if (counters[kFills] > 0) {
        fprintf(stderr,
                "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld "
                "records/skipped/dropped/fetched %s\n",
                long(counters[kFills]), long(counters[kSeeks]), long(counters[kFseeks]),
                long(counters[kRecords]), long(counters[kSkipped]), long(counters[kDropped]),
                long(counters[kFetched]), path_.c_str());
    }
}

int BAMHandle::setOptions(const std::map<std::string, std::string>&) { return 1; }

// The handle owns the index from here on. Setting the same pointer again must not delete it, and a
// borrowed index is merely let go.
void BAMHandle::setIndex(BamIndexBase* index) {
    if (ownIndex_ && index_ != index) delete index_;
    index_ = index;
    ownIndex_ = true;
}

bam_header_t* BAMHandle::header() {
    // The first call may have to read the header, which moves the stream to the first record. Call
    // it before seeking anywhere else.
    if (!header_ && readHeader() < 0) return nullptr;
    return header_;
}

// ------------------------------------------------------------------ BAMImpl

BAMImpl::BAMImpl(const char* path) : BAMHandle(path, "BAM") {}

BAMImpl::BAMImpl(std::unique_ptr<IOHandle> stream, const char* path) : BAMHandle(std::move(stream), path, "BAM") {}

BAMImpl::~BAMImpl() {
    // A header borrowed from another handle is left alone; only its owner frees it.
    if (ownHeader_ && header_) {
        bam_header_free(header_);
        free(header_);
        header_ = nullptr;
    }
    if (bgzf_) {
        // A destructor cannot return the failure of this close. A writer that must know whether
        // its data arrived calls close() first and checks the result.
        if (bgzf_->close() < 0) streamError();
        bgzf_.reset();
    }
}

// Copies the stream's error to the handle and always returns -1, so callers can return it
// directly. A stream that reports no code is recorded as EIO, so the handle's error code never
// stays 0 after a failure.
int BAMImpl::streamError() {
    int code = bgzf_ ? bgzf_->error() : EBADF;
    setError(code ? code : EIO, bgzf_ ? bgzf_->strerror() : "not open");
    return -1;
}

// A stream handed to the constructor is used as it is, and mode then matters only for the
// compression level. Otherwise the path is opened with mode.
void BAMImpl::open(const char* mode) {
    std::unique_ptr<IOHandle> h = std::move(stream_);  // the BGZF stream owns it from here
    if (!h) {
        h = openIOHandle(path_.c_str(), mode);
        if (!h)
            throw RuntimeError(
                formatError(ERR_FMT("Failed to open %s: %s\n"), maskURLPassword(path_).c_str(), strerror(errno)));
    }
    bgzf_.reset(new BGZFHandle(std::move(h), compressionLevelFromMode(mode)));
}

// Closing twice is harmless: once bgzf_ is gone the call returns 0. After a failed close the
// stream is kept, so its error can still be asked for.
int BAMImpl::close() {
    if (!bgzf_) return 0;
    if (bgzf_->close() < 0) return streamError();
    bgzf_.reset();
    return 0;
}

std::unique_ptr<BAMHandle> BAMImpl::dup() {
    if (!bgzf_) return nullptr;
    std::unique_ptr<IOHandle> d = bgzf_->dup();
    if (!d || d->error()) {
        // The reason is copied out before d is destroyed, as the text may live in d.
        std::string why = d ? d->strerror() : (bgzf_->error() ? bgzf_->strerror() : strerror(errno));
        d.reset();
        throw RuntimeError(
            formatError(ERR_FMT("Failed to re-open %s: %s\n"), path_.c_str(), why.c_str()));
    }
    std::unique_ptr<BAMImpl> h(new BAMImpl(path_.c_str()));
    // The duplicate of a BGZF stream is a BGZF stream.
    h->bgzf_.reset(static_cast<BGZFHandle*>(d.release()));
    h->index_ = index_;
    h->ownIndex_ = false;
    h->reference_ = reference_;
    // The duplicate's destructor writes into this array, which is one more reason why it must go
    // before this handle.
    h->statTarget_ = counters;
    // Shared, not owned, like the index: records are checked against it.
    h->header_ = header_;
    return h;
}

int BAMImpl::enableAsync(thread_coop* pool, IOHandle::BlockCallback callback, void* user,
                         IOHandle::BudgetCallback budget) {
    if (!bgzf_) return 0;
    return bgzf_->enableAsync(pool, callback, user, budget);
}

std::unique_ptr<BAMHandle::FetchState> BAMImpl::newFetchState() { return std::make_unique<FetchState>(this); }

// Called both by readHeader and by setIndex, so the comparison happens whichever of the two comes
// second. It returns 0 when there is nothing to compare yet.
int BAMImpl::checkIndexAgainstHeader() {
    const BamIndex* bi = dynamic_cast<const BamIndex*>(index_);
    if (!bi || !header_) return 0;
    char text[600];
    if (bi->n_ref != header_->n_ref) {
        snprintf(text, sizeof(text), "index does not match the header: %d contigs in the index, %d in the header",
                 bi->n_ref, header_->n_ref);
        setError(kInvalidHeader, text);
        return -1;
    }
    // An offset past the end would read as the end of the file, quietly
    // ending every region that reaches it.
    const off_t size = bgzf_ ? bgzf_->fileSize() : -1;
    int tid = 0;
    uint64_t at = 0;
    // A size that is unknown or zero skips the offset test, as no offset could be judged against
    // it. The test of whether the index belongs to this file still runs, provided the index came
    // from a file.
    if (size <= 0 || bi->offsetsFit(uint64_t(size), &tid, &at)) {
        if (bi->loadedFrom.empty()) return 0;
        const std::string why = bi->notOfFile(path_);
        if (why.empty()) return 0;
        snprintf(text, sizeof(text), "%s", why.c_str());
        setError(kInvalidHeader, text);
        return -1;
    }
    // A virtual offset holds the byte position of the compressed block in its upper bits and the
    // place inside the unpacked block in the lower 16. For 655365, which is 10 * 65536 + 5, the
    // message names byte 10.
    snprintf(text, sizeof(text),
             "the index %.200s does not match the file: it points to byte %llu for contig %.100s, "
             "past the end of the file (%lld bytes)",
             bi->loadedFrom.c_str(), (unsigned long long)(at >> 16), header_->ref_name[tid], (long long)size);
    setError(kInvalidHeader, text);
    return -1;
}

// Rewinds, parses the whole header into a new structure and installs it only once it is complete,
// so a malformed file leaves the previous header in place. On success the stream stands at the
// first record.
int BAMImpl::readHeader() {
    if (!bgzf_) {
        setError(EBADF, "not open");
        return -1;
    }
    if (bgzf_->seek(0, 0) < 0) return streamError();
    uint8_t buf[4];
    ssize_t n = bgzf_->read(buf, 4);
    if (n < 0) return streamError();
    if (n < 4 || memcmp(buf, "BAM\1", 4) != 0) {
        setError(kInvalidHeader, "Invalid BAM header");
        return -1;
    }
    bam_header_t* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
    if (!h) {
        setError(ENOMEM, strerror(ENOMEM));
        return -1;
    }
    // Frees the partial header and returns -1. An error of the stream itself wins over the given
    // text, because a failed read is the real cause of what looks like a truncated header.
    auto fail = [&](const char* what) {
        bam_header_free(h);
        free(h);
        if (bgzf_->error()) return streamError();
        setError(kInvalidHeader, what);
        return -1;
    };
    auto readAll = [&](void* p, size_t len) { return bgzf_->read(p, len) == ssize_t(len); };
    if (!readAll(buf, 4)) return fail("Invalid BAM header: truncated");
    const int32_t lText = rd32(buf);
    if (lText < 0 || lText > kMaxHeaderText) return fail("Invalid BAM header: text length out of range");
    // The text grows as it arrives, so a corrupt length fails on the short
    // read instead of on a huge allocation.
    size_t cap = std::min<size_t>(size_t(lText), 1 << 20) + 1;
    h->text = static_cast<char*>(calloc(cap, 1));
    size_t got = 0;
    while (h->text && got < size_t(lText)) {
        size_t want = std::min(size_t(lText) - got, size_t(1) << 20);
        if (got + want + 1 > cap) {
            size_t ncap = std::min(size_t(lText) + 1, std::max(cap * 2, got + want + 1));
            char* t = static_cast<char*>(realloc(h->text, ncap));
            if (!t) break;
            h->text = t;
            cap = ncap;
        }
        if (!readAll(h->text + got, want)) return fail("Invalid BAM header: truncated");
        got += want;
    }
    if (!h->text) return fail("Invalid BAM header: out of memory");
    h->text[lText] = 0;
    h->l_text = uint32_t(lText);
    if (!readAll(buf, 4)) return fail("Invalid BAM header: truncated");
    const int32_t nRef = rd32(buf);
    if (nRef < 0 || nRef > kMaxContigs) return fail("Invalid BAM header: contig count out of range");
    // Starts with at most 1024 entries for the same reason as the text, and with at least one so
    // that a header without contigs still gets real arrays.
    size_t arr = std::max<size_t>(std::min<size_t>(size_t(nRef), 1024), 1);
    h->ref_name = static_cast<char**>(calloc(arr, sizeof(char*)));
    h->ref_len = static_cast<uint32_t*>(calloc(arr, sizeof(uint32_t)));
    h->n_ref = 0;
    if (!h->ref_name || !h->ref_len) return fail("Invalid BAM header: out of memory");
    for (int32_t i = 0; i < nRef; ++i) {
        if (size_t(i) == arr) {
            // Doubles up to the announced count: 1500 contigs go from 1024 entries straight to
            // 1500.
            size_t na = std::min(arr * 2, size_t(nRef));
            char** nn = static_cast<char**>(realloc(h->ref_name, na * sizeof(char*)));
            // Each pointer is stored as soon as its realloc succeeds. If the other one fails, the
            // cleanup then frees the live block and not the one realloc has released.
            if (nn) h->ref_name = nn;
            uint32_t* nl = static_cast<uint32_t*>(realloc(h->ref_len, na * sizeof(uint32_t)));
            if (nl) h->ref_len = nl;
            if (!nn || !nl) return fail("Invalid BAM header: out of memory");
            arr = na;
        }
        if (!readAll(buf, 4)) return fail("Invalid BAM header: truncated");
        const int32_t lName = rd32(buf);
        // The stored length counts the terminating NUL, so 1 is the smallest possible value.
        if (lName < 1 || lName > kMaxContigName)
            return fail("Invalid BAM header: contig name length out of range");
        // One spare byte keeps an unterminated name terminated.
        char* name = static_cast<char*>(calloc(size_t(lName) + 1, 1));
        if (!name) return fail("Invalid BAM header: out of memory");
        h->ref_name[i] = name;
        h->ref_len[i] = 0;
        // The entry is counted before the reads that may fail, so the cleanup reaches the name
        // just allocated.
        h->n_ref = i + 1;
        if (!readAll(name, size_t(lName))) return fail("Invalid BAM header: truncated");
        if (!readAll(buf, 4)) return fail("Invalid BAM header: truncated");
        h->ref_len[i] = rdu32(buf);
    }
    // The empty text is never shown: with a stream error set, fail takes the stream's own message.
    if (bgzf_->error()) return fail("");
    // A borrowed header is simply replaced, since its owner may still be using it.
    if (ownHeader_ && header_) {
        bam_header_free(header_);
        free(header_);
    }
    header_ = h;
    ownHeader_ = true;
    // Runs after header_ is set because it compares the index with header_.
    return checkIndexAgainstHeader();
}

int BAMImpl::writeHeader() {
    const bam_header_t* h = header_;
    if (!bgzf_ || !h) {
        setError(EINVAL, strerror(EINVAL));
        return -1;
    }
    std::string s("BAM\1", 4);
    // Appends the four bytes as they lie in memory, which is the file's byte order only on the
    // little-endian hosts asserted above.
    auto put = [&](int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
    put(int32_t(h->l_text));
    if (h->l_text) s.append(h->text, h->l_text);
    put(h->n_ref);
    for (int i = 0; i < h->n_ref; ++i) {
        // The length includes the NUL: "chr1" is written as 5 followed by five bytes.
        const size_t l = strlen(h->ref_name[i]) + 1;
        put(int32_t(l));
        s.append(h->ref_name[i], l);
        put(int32_t(h->ref_len[i]));
    }
    if (bgzf_->write(s.data(), s.size()) < 0) return streamError();
    if (bgzf_->flush() < 0) return streamError();
    return 0;
}

// Moves the stream to the first record without changing the handle's header. readHeader does the
// work, and the header it parses is thrown away.
int BAMImpl::skipHeader() {
    bam_header_t* saved = header_;
    bool savedOwn = ownHeader_;
    // With both fields cleared, readHeader sees no owned header and so cannot free the saved one.
    header_ = nullptr;
    ownHeader_ = false;
    int r = readHeader();
    if (header_ && ownHeader_) {
        bam_header_free(header_);
        free(header_);
    }
    header_ = saved;
    ownHeader_ = savedOwn;
    return r;
}

// Places the stream at the first record without a contig, using the index to avoid reading the
// placed ones.
int BAMImpl::seekNoCoor() {
    const BamIndex* bi = dynamic_cast<const BamIndex*>(index_);
    if (!bi) {
        setError(EINVAL, "index not loaded");
        return -1;
    }
    std::pair<int64_t, bool> at = bi->noCoorOffset(false);
    // An exact answer with a negative offset means no record precedes the unplaced ones, so they
    // begin right after the header.
    if (at.second && at.first < 0) return skipHeader();
    if (seek(uint64_t(at.first)) < 0) return -1;
    if (at.second) return 0;
    // Not exact: the last indexed records end there; step over any that
    // still carry a contig.
    bam1_t* rec = nullptr;
    int64_t keep = tell();
    int r;
    while ((r = bam_read1(rec)) > 0) {
        if (rec->core.refID < 0) break;
        // Always the start of the next unread record. When the loop meets a record without a
        // contig, keep still points at that record's beginning, and the final seek goes back to
        // it. At the end of the file it is the end.
        keep = tell();
    }
    bam1_destroy(rec);
    if (r < 0) return -1;
    return seek(uint64_t(keep));
}

// nameOk tells whether the read name has passed its checks. Before that it may lack a terminator
// or hold control bytes, so it is left out of the message.
int BAMImpl::corrupt(int64_t offset, const bam1_t* b, bool nameOk, const char* what) {
    char text[512];
    if (nameOk)
        snprintf(text, sizeof(text), "corrupted record at offset %lld (read %.200s): %s",
                 (long long)offset, bam1_qname(b), what);
    else
        snprintf(text, sizeof(text), "corrupted record at offset %lld: %s", (long long)offset, what);
    setError(kCorrupted, text);
    return -1;
}

// Returns the bytes taken from the file including the length word, 0 at the end of the file and -1
// on an error. The record is allocated when b is null and reused otherwise, so a caller that wants
// to keep its contents must copy them before the next call.
int BAMImpl::bam_read1(bam1_t*& b) {
    if (!bgzf_) {
        setError(EBADF, "not open");
        return -1;
    }
    if (!b) {
        b = bam1_init();
        if (!b) {
            setError(ENOMEM, strerror(ENOMEM));
            return -1;
        }
    }
    // Remembered first, so that messages can name the place where the record starts.
    const int64_t offset = bgzf_->seek(0, 1);
    uint8_t raw[36];
    ssize_t n = bgzf_->read(raw, 4);
    // No byte at all is a regular end of file; one to three bytes are a record that has been cut
    // off.
    if (n == 0) return 0;
    if (n < 0) return streamError();
    if (n != 4) {
        setError(kCorrupted, "corrupted or truncated");
        return -1;
    }
    const int32_t blockLen = rd32(raw);
    // The fixed fields take 32 bytes and a name must follow them, so a block of exactly 32 is
    // already invalid.
    if (blockLen <= 32 || blockLen > kMaxRecordBytes) {
        char what[64];
        snprintf(what, sizeof(what), "block length %d out of range", blockLen);
        return corrupt(offset, b, false, what);
    }
    n = bgzf_->read(raw + 4, 32);
    if (n < 0) return streamError();
    if (n != 32) {
        setError(kCorrupted, "corrupted or truncated");
        return -1;
    }
    bam1_core_t& c = b->core;
    c.refID = rd32(raw + 4);
    c.pos = rd32(raw + 8);
    // Several fields share a word. A w3 of 0x12483c05 holds bin 0x1248, mapping quality 0x3c (60)
    // and name length 5.
    const uint32_t w3 = rdu32(raw + 12), w4 = rdu32(raw + 16);
    c.bin = uint16_t(w3 >> 16);
    c.mapq = uint8_t(w3 >> 8);
    c.l_read_name = uint8_t(w3);
    c.flag = uint16_t(w4 >> 16);
    c.n_cigar_op = uint16_t(w4);
    c.l_seq = rd32(raw + 20);
    c.next_refID = rd32(raw + 24);
    c.next_pos = rd32(raw + 28);
    c.tlen = rd32(raw + 32);
    // The length counts the terminating NUL, so 1 would be an empty name.
    if (c.l_read_name < 2) {
        setError(kEmptyName, "empty query name");
        return -1;
    }
    const int32_t dataLen = blockLen - 32;
    // In memory NULs pad the name so the CIGAR words are 4-byte aligned: the
    // block goes in after the padding and only the name moves down.
    const int nameLen = c.l_read_name, pad = bam_name_span(nameLen) - nameLen;
    c.l_extranul = uint8_t(pad);
    if (bam1_realloc_data(b, size_t(dataLen) + size_t(pad)) < 0) {
        setError(ENOMEM, strerror(ENOMEM));
        return -1;
    }
    // With a name of 6 bytes and a pad of 2, the block lands at byte 2 and the CIGAR at byte 8.
    // The name then moves to bytes 0 to 5 and bytes 6 and 7 become zero.
    n = bgzf_->read(b->data + pad, size_t(dataLen));
    if (n < 0) return streamError();
    if (pad && n >= nameLen) {
        memmove(b->data, b->data + pad, size_t(nameLen));
        memset(b->data + nameLen, 0, size_t(pad));
    }
    b->data_len = int32_t(n) + pad;
    // Cleared because the record is reused: values from the previous read must not survive if a
    // check below fails. A cached_end of 0 means that the end is not known.
    b->aux_len = 0;
    b->cached_end = 0;
    if (n != dataLen) {
        setError(kCorrupted, "corrupted or truncated");
        return -1;
    }
    // Everything below is checked before any field is used, so a corrupt
    // record is an error, never a read past the block.
    char what[160];
    if (c.l_seq < 0) return corrupt(offset, b, false, "negative sequence length");
    // Summed in 64 bits, as a corrupt sequence length could overflow 32. A name of 6, two CIGAR
    // operations and 5 bases need 6 + 8 + 3 + 5 = 22 bytes; what is left of dataLen is the tags.
    const int64_t fixed = int64_t(c.l_read_name) + 4 * int64_t(c.n_cigar_op) +
                          (int64_t(c.l_seq) + 1) / 2 + int64_t(c.l_seq);
    if (fixed > dataLen)
        return corrupt(offset, b, false, "name, CIGAR, bases and qualities run past the record");
    if (b->data[c.l_read_name - 1] != 0) return corrupt(offset, b, false, "read name not terminated");
    // A name goes into FASTA, FASTQ, BED and SAM lines as it is: a line end
    // or blank in it would forge lines there. SAM names are [!-?A-~]+.
    for (int k = 0; k + 1 < c.l_read_name; ++k) {
        const uint8_t ch = b->data[k];
        if (ch >= '!' && ch <= '~' && ch != '@') continue;
        snprintf(what, sizeof(what), "the read name holds byte 0x%02x at %d, which no read name may hold ([!-?A-~])",
                 ch, k + 1);
        return corrupt(offset, b, false, what);
    }
    // -1 is the regular value for no contig; anything lower is corrupt.
    if (c.refID < -1 || c.next_refID < -1) return corrupt(offset, b, true, "negative contig id");
    if (c.pos < -1 || c.next_pos < -1) return corrupt(offset, b, true, "negative position");
    // 0-based positions end at 2^31 - 2 (1-based 2^31 - 1), and so does the
    // aligned range: ends are 32-bit signed everywhere.
    if (c.pos == INT32_MAX || c.next_pos == INT32_MAX) return corrupt(offset, b, true, "position out of range");
    // Must be set before the tag check and the CG lookup, both of which work on the tag area.
    b->aux_len = int32_t(dataLen - fixed);
    const char* why = nullptr;
    if (!bam1_aux_check(bam1_aux(b), b->data + b->data_len, &why)) return corrupt(offset, b, true, why);
    // A CIGAR too long for the record's count is in the CG tag.
    if (bam1_cigar_from_cg(b, &why) < 0) {
        // With why set the CG tag itself is bad; without it the failure was one of memory.
        if (why) return corrupt(offset, b, true, why);
        setError(ENOMEM, strerror(ENOMEM));
        return -1;
    }
    if (c.n_cigar_op && int64_t(c.pos) + cigar_ref_length(bam1_cigar(b), int(c.n_cigar_op)) > INT32_MAX)
        return corrupt(offset, b, true, "alignment end out of range");
    // Without a header there is nothing to check the ids against, and these tests are left out.
    if (header_) {
        const int32_t nRef = header_->n_ref;
        if (c.refID >= nRef || c.next_refID >= nRef) {
            snprintf(what, sizeof(what), "%scontig id %d is not in the header (%d contigs)",
                     c.refID >= nRef ? "" : "mate ", c.refID >= nRef ? c.refID : c.next_refID, nRef);
            return corrupt(offset, b, true, what);
        }
        // A length of 0 says the header does not know the contig's length.
        if (c.refID >= 0 && header_->ref_len[c.refID] && uint32_t(c.pos) >= header_->ref_len[c.refID] &&
            c.pos >= 0) {
            snprintf(what, sizeof(what), "position %lld is past the end of contig %.60s (%u bases)",
                     (long long)c.pos + 1, header_->ref_name[c.refID], header_->ref_len[c.refID]);
            return corrupt(offset, b, true, what);
        }
    }
    // Checked here, once per record, so no later step meets a CIGAR it
    // cannot walk or one that disagrees with the bases.
    const uint32_t* cigar = bam1_cigar(b);
    int64_t queryLen = 0;
    for (uint32_t k = 0; k < c.n_cigar_op; ++k) {
        const int op = bam_cigar_op(cigar[k]);
        if (op > BAM_CBACK) {
            snprintf(what, sizeof(what), "unknown CIGAR operator %d", op);
            return corrupt(offset, b, true, what);
        }
        // Bit 0 marks operators that consume bases of the read. 5S90M2D5M covers 5 + 90 + 5 = 100
        // bases, as the deletion adds none.
        if (bam_cigar_type(op) & 1) queryLen += bam_cigar_oplen(cigar[k]);
    }
    // Unmapped reads, and records that leave out the CIGAR or the bases, have nothing to compare.
    if (c.n_cigar_op && c.l_seq > 0 && !(c.flag & BAM_FUNMAP) && queryLen != c.l_seq) {
        snprintf(what, sizeof(what), "the CIGAR covers %lld bases but the sequence has %d",
                 (long long)queryLen, c.l_seq);
        return corrupt(offset, b, true, what);
    }
    // The end is exclusive; a record without a CIGAR is given one base. classify uses this value
    // instead of walking the CIGAR again.
    b->cached_end = c.n_cigar_op ? bam1_ref_end(b, cigar) : c.pos + 1;
    return blockLen + 4;
}

// Writes the record in file form and returns its size in bytes, or -1. dataLen is the length in
// memory, name padding included.
int BAMImpl::writeRaw(const bam1_t* b, int dataLen, const uint8_t* data) {
    if (b->core.n_cigar_op > kBamMaxCigarOps) {
        // The record's count has 16 bits: the file form keeps the CIGAR in CG.
        BamRecordPtr copy(bam1_clone(b));
        if (!copy || bam1_cigar_to_cg(copy.get()) < 0) {
            setError(ENOMEM, strerror(ENOMEM));
            return -1;
        }
        return writeRaw(copy.get(), copy->data_len, copy->data);
    }
    const bam1_core_t& c = b->core;
    if (c.l_read_name < 2) {
        setError(kEmptyName, "output empty query name");
        return -1;
    }
    if (!bgzf_) {
        setError(EBADF, "not open");
        return -1;
    }
    // The file has the name without the padding that follows it in memory.
    const int span = bam1_name_span(b);
    dataLen -= c.l_extranul;
    // A 6-byte name with 2 bytes of padding and a data length of 50 leaves 48 bytes for the file:
    // 6 from the start, then 42 from byte 8. The length word holds 80 and the call returns 84.
    const int head = std::min(dataLen, int(c.l_read_name));
    uint32_t hdr[9];
    hdr[0] = uint32_t(dataLen + 32);
    hdr[1] = uint32_t(c.refID);
    hdr[2] = uint32_t(c.pos);
    hdr[3] = uint32_t(c.bin) << 16 | uint32_t(c.mapq) << 8 | c.l_read_name;
    hdr[4] = uint32_t(c.flag) << 16 | c.n_cigar_op;
    hdr[5] = uint32_t(c.l_seq);
    hdr[6] = uint32_t(c.next_refID);
    hdr[7] = uint32_t(c.next_pos);
    hdr[8] = uint32_t(c.tlen);
    // Asked for the whole record before its first byte goes out, so a failure here leaves no
    // partial record behind.
    if (bgzf_->ensureRoom(size_t(dataLen) + 36) < 0) return -1;
    bgzf_->write(hdr, 36);
    if (head > 0) bgzf_->write(data, size_t(head));
    if (dataLen > head) bgzf_->write(data + span, size_t(dataLen - head));
    // The writes above are not checked one by one; an error in them shows up here.
    return bgzf_->error() ? -1 : dataLen + 36;
}

int BAMImpl::write(const bam1_t* b) {
    int r = writeRaw(b, b->data_len, b->data);
    // An empty name is a fault of the record and not of the stream, so its own message is kept.
    if (r < 0 && error_ != kEmptyName) streamError();
    return r;
}

int64_t BAMImpl::tell() { return bgzf_ ? int64_t(bgzf_->seek(0, 1)) : 0; }

int BAMImpl::seek(uint64_t v) {
    if (!bgzf_ || bgzf_->seek(off_t(v), 0) < 0) return streamError();
    return 0;
}

int BAMImpl::flush() {
    if (!bgzf_ || bgzf_->flush() < 0) return streamError();
    return 0;
}

void BAMImpl::setIndex(BamIndexBase* index) {
    // Ownership passes first, so the index is freed with the handle even when a check below
    // throws.
    BAMHandle::setIndex(index);
    if (header_ && !BamIndex::checkContigLengths(header_))
        throw RuntimeError(formatError(
            ERR_FMT("Failed to create bam index for BAM file %s, contig length out of range\n"),
            path_.c_str()));
    if (checkIndexAgainstHeader() < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path_.c_str(), errorText()));
}

// 0 also stands for a handle without an index or with one of another kind.
uint64_t BAMImpl::indexRecordCount() {
    const BamIndex* bi = dynamic_cast<const BamIndex*>(index_);
    return bi ? bi->indexRecordCount() : 0;
}

void BAMImpl::ensureRoom(size_t n) {
    if (!bgzf_ || bgzf_->ensureRoom(n) < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), path_.c_str(),
                                       bgzf_ ? bgzf_->strerror() : "not open"));
}

// ------------------------------------------------------------------ FetchState

BAMHandle::FetchState::FetchState(BAMHandle* handle) : handle_(handle) { parked_ = bam1_init(); }

BAMHandle::FetchState::~FetchState() {
    bam1_destroy(cur_);
    bam1_destroy(parked_);
}

void BAMHandle::FetchState::throwRead(const char* text) const {
    throw RuntimeError(
        formatError(ERR_FMT("Failed to read %s: %s\n"), handle_->getPath().c_str(), text));
}

// Ends the iteration but keeps the record, because the one that ended this region may be the first
// of the next. fetch looks at it again.
void BAMHandle::FetchState::clear() {
    if (cur_) {
        bam1_destroy(parked_);
        parked_ = cur_;
        cur_ = nullptr;
    }
}

// Says where a record lies: -1 before the region, to be skipped; 0 inside; 1 past it, which ends
// the reading because the file is sorted. Records without a contig come last and so count as past
// any placed region.
int BAMHandle::FetchState::classify(const bam1_t* b) const {
    const int t = b->core.refID;
    if (t < 0) return tid_ >= 0 ? 1 : 0;
    if (tid_ < 0) return -1;
    if (t != tid_) return t > tid_ ? 1 : -1;
    if (b->core.pos >= end_) return 1;
    const int64_t rend = b->cached_end ? b->cached_end : bam1_record_end(b);
    if (rend < begin_) return -1;
    // Keeps a scan over adjoining regions from delivering a read twice. After region 0 to 100, a
    // read from 95 to 105 overlaps region 100 to 200 too, but with from_ at 100 it is skipped.
    if (b->core.pos < from_) return -1;
    return 0;
}

void BAMHandle::FetchState::seek(uint64_t v) {
    const uint64_t at = uint64_t(handle_->tell());
    // Already there: no counter moves, and a later read error is not blamed on the index.
    if (at == v) return;
    ++handle_->counters[kSeeks];
    indexSeek_ = v;
    if (handle_->seek(v) < 0) throwRead(handle_->errorText());
    // Only a change of compressed block counts here; a move within one block counts as a seek
    // alone.
    if ((at >> 16) != (v >> 16)) ++handle_->counters[kFseeks];
}

int BAMHandle::FetchState::readRecord() {
    const int r = handle_->bam_read1(cur_);
    if (r >= 0) {
        // One good record shows that the index pointed at a real record, so later errors belong to
        // the file.
        if (r > 0) indexSeek_ = UINT64_MAX;
        return r;
    }
    // Only the first read after an index seek may be the index's fault, and running out of memory
    // never is.
    if (indexSeek_ == UINT64_MAX || handle_->errorCode() == ENOMEM) throwRead(handle_->errorText());
    const BamIndex* bi = dynamic_cast<const BamIndex*>(handle_->index());
    const std::string index = bi && !bi->loadedFrom.empty() ? bi->loadedFrom : "index";
    char text[800];
    // Codes below the handle's own are the BGZF layer's: no block, or no
    // such byte in it, where the index points.
    if (handle_->errorCode() < kInvalidHeader)
        snprintf(text, sizeof(text),
                 "the index %.300s does not match the file: reading where it points (byte %llu, offset %u) "
                 "fails: %.200s",
                 index.c_str(), (unsigned long long)(indexSeek_ >> 16), unsigned(indexSeek_ & 0xffff),
                 handle_->errorText());
    else
        snprintf(text, sizeof(text),
                 "%.300s (at byte %llu offset %u, where the index %.200s points: the index may not match "
                 "the file)",
                 handle_->errorText(), (unsigned long long)(indexSeek_ >> 16), unsigned(indexSeek_ & 0xffff),
                 index.c_str());
    throwRead(text);
}

// Starts a region and leaves its first record in cur_, or cur_ null when there is none. A negative
// tid asks for the records without a contig. from drops records that start earlier.
void BAMHandle::FetchState::fetch(int tid, int64_t begin, int64_t end, int64_t from) {
    if (!handle_) return;
    ++handle_->counters[kFills];
    if (tid < 0) {
        if (noCoorActive_) return;  // reading goes on where it is
        if (!cur_) {
            cur_ = parked_ ? parked_ : bam1_init();
            parked_ = nullptr;
        }
        if (handle_->seekNoCoor() < 0) throwRead(handle_->errorText());
        int r = readRecord();
        if (r == 0) clear();
        else ++handle_->counters[kRecords];
        tid_ = tid;
        begin_ = end_ = from_ = 0;
        chunk_ = -1;
        noCoorActive_ = true;
        return;
    }
    noCoorActive_ = false;
    // The new region begins exactly where the last one ended and reading has already become
    // sequential, so the stream stands at the right place and no index query is needed.
    const bool continuation = tid == tid_ && from == end_ && from == begin && sequential_;
    chunks_.clear();
    if (continuation) {
        chunks_.push_back({uint64_t(handle_->tell()), UINT64_MAX});
    } else {
        sequential_ = false;
        const BamIndexBase* bi = handle_->index();
        if (!bi)
            throw RuntimeError(formatError(ERR_FMT("Index not loaded for BAM file %s\n"),
                                           handle_->getPath().c_str()));
        // The index takes 32-bit positions, so the bounds are clamped for the query alone; begin_
        // and end_ keep the caller's values.
        uint32_t b = uint32_t(std::max<int64_t>(begin, 0));
        uint32_t e = uint32_t(std::min<int64_t>(std::max<int64_t>(end, 0), INT32_MAX));
        bi->query(tid, b, e, chunks_);
    }
    tid_ = tid;
    begin_ = begin;
    end_ = end;
    from_ = from;
    chunk_ = -1;
    // Noted before parked_ is taken over. A freshly allocated record holds no read and must not be
    // classified.
    const bool hadParked = parked_ != nullptr;
    if (!cur_) {
        cur_ = parked_ ? parked_ : bam1_init();
        parked_ = nullptr;
    }
    if (hadParked && sequential_) {
        // The record that ended the previous region may open this one.
        int c = classify(cur_);
        // The kept record opens this region, so nothing is read. If it lies past the region it is
        // parked again below, and if it lies before the region, reading goes on from the current
        // place.
        if (c == 0) {
            chunk_ = 0;
            return;
        }
        if (c > 0) {
            clear();
            return;
        }
    }
    chunk_ = 0;
    if (chunks_.empty()) {
        clear();
        return;
    }
    seek(chunks_[0].begin);
    readInRegion();
}

void BAMHandle::FetchState::readInRegion() {
    // Wipes the old position, or the test behind the inner loop could take the previous record for
    // one just read when a chunk yields nothing.
    cur_->core.refID = -1;
    cur_->core.pos = -1;
    for (;;) {
        if (chunk_ < 0 || size_t(chunk_) >= chunks_.size()) {
            clear();
            return;
        }
        const uint64_t chunkEnd = chunks_[size_t(chunk_)].end;
        bool outside = false;
        while (uint64_t(handle_->tell()) < chunkEnd) {
            int r = readRecord();
            if (r == 0) {
                // At the end of the file no record is kept, so a following fetch has nothing to
                // look at again.
                bam1_destroy(cur_);
                cur_ = nullptr;
                return;
            }
            if (uint64_t(handle_->tell()) > chunkEnd) {
                outside = true;
                break;
            }
            ++handle_->counters[kRecords];
            int c = classify(cur_);
            if (c < 0) {
                ++handle_->counters[kSkipped];
                continue;
            }
            if (c > 0) {
                ++handle_->counters[kDropped];
                clear();
                return;
            }
            // From the first record that starts at or after begin_, everything else in the region
            // follows it directly in the file. The remaining chunks are dropped and the current
            // one is left open-ended, so reading goes straight on. For region 1000 to 2000, an
            // overlapping read at 990 does not switch this on, but one at 1005 does.
            if (!sequential_ && cur_->core.pos >= begin_) {
                chunks_.resize(size_t(chunk_) + 1);
                chunks_[size_t(chunk_)].end = UINT64_MAX;
                sequential_ = true;
            }
            return;
        }
        (void)outside;
        // In a sorted file, a record of this contig at or past end_ means that later chunks hold
        // nothing for the region.
        if (cur_->core.refID == tid_ && cur_->core.pos >= end_) {
            ++handle_->counters[kDropped];
            clear();
            return;
        }
        ++chunk_;
        if (size_t(chunk_) >= chunks_.size()) {
            clear();
            return;
        }
        seek(chunks_[size_t(chunk_)].begin);
    }
}

// Reads the next record into the same buffer, so data of the current one must be copied before the
// call if it is still needed. A null cur_ afterwards marks the end.
void BAMHandle::FetchState::next() {
    if (!cur_) return;  // the iteration has ended
    if (tid_ >= 0) {
        readInRegion();
        return;
    }
    int r = readRecord();
    if (r == 0) {
        bam1_destroy(cur_);
        cur_ = nullptr;
        return;
    }
    ++handle_->counters[kRecords];
}

// Abandons the current chunk for the next one. True says only that there was a further chunk; cur_
// may still be null. Once reading is sequential the list has been cut, and the answer is false.
bool BAMHandle::FetchState::nextChunk() {
    if (chunk_ < 0 || size_t(chunk_ + 1) >= chunks_.size()) return false;
    ++chunk_;
    seek(chunks_[size_t(chunk_)].begin);
    if (!cur_) {
        cur_ = parked_ ? parked_ : bam1_init();
        parked_ = nullptr;
    }
    readInRegion();
    return true;
}

// ------------------------------------------------------------------ opening

bool is_cram_file(const char* path) {
    std::unique_ptr<IOHandle> h = openIOHandle(path, "r");
    // A file that cannot be opened is treated as not CRAM, so the BAM path meets the same failure
    // and reports it.
    if (!h) return false;
    char magic[4];
    ssize_t n = h->read(magic, 4);
    return n == 4 && memcmp(magic, "CRAM", 4) == 0;
}

// True unless the header's @HD line gives a sort order other than
// coordinate (or none); a header without an @HD line says nothing.
static bool headerSaysCoordinateSorted(const bam_header_t* header) {
    if (!header || !header->text || header->l_text < 3) return true;
    const std::string text(header->text, header->l_text);
    if (text.compare(0, 4, "@HD\t") != 0) return true;
    const std::string line = text.substr(0, text.find('\n'));
    const size_t so = line.find("\tSO:");
    if (so == std::string::npos) return false;
    // For "@HD\tVN:1.6\tSO:queryname" the value starts four characters behind the tab that
    // precedes SO and runs to the next tab or the end of the line, giving "queryname" and so
    // false.
    const size_t end = line.find('\t', so + 4);
    return line.substr(so + 4, end == std::string::npos ? std::string::npos : end - so - 4) == "coordinate";
}

// Whether the file starts as SAM text does: a plain line of tab-separated
// printable fields, a header line or an alignment.
static bool looksLikeSamText(const char* path) {
    std::unique_ptr<IOHandle> f = openIOHandle(path, "r");
    if (!f) return false;
    char buf[512];
    ssize_t n = f->read(buf, sizeof buf);
    f->close();
    if (n < 4) return false;
    bool tab = false;
    for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(buf[i]);
        // The first line settles it: text without a tab is not SAM. A line longer than the buffer
        // is judged by its first 512 bytes.
        if (c == '\n') return tab;
        if (c == '\t') tab = true;
        else if (c < 32 || c > 126) return false;
    }
    return tab;
}

// The text check comes before the BGZF reader is opened, so that a SAM file gets advice on
// converting it and not an error about its compression.
static std::unique_ptr<BAMHandle> finishOpen(std::unique_ptr<BAMImpl> h, const char* path, int loadIndex) {
    if (looksLikeSamText(path))
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: it is SAM text, which is not read: convert it "
                                               "with samtools view -b -o out.bam %s and index it with samtools index "
                                               "out.bam\n"),
                                       path, path));
    h->open("r");
    if (const char* cut = bgzfCutAtOpen(h->stream()))
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path, cut));
    if (loadIndex) {
        std::unique_ptr<BamIndex> idx(new BamIndex(path, "0"));
        try {
            idx->load(path);
        } catch (const InvalidArgument&) {
            // A file in another order has no index to find: that is the fault
            // to name, as the header check would once past the index.
            if (!headerSaysCoordinateSorted(h->header()))
                throw InvalidArgument(formatError(ERR_FMT("BAM file %s is not sorted by coordinate\n"), path));
            throw;
        }
        idx->print(stderr);
        // release hands the index over before setIndex runs its checks; setIndex owns it even if
        // it throws.
        h->setIndex(idx.release());
    }
    return h;
}

// Held in a function so that the hooks exist on first use, even when they are registered during
// another source file's static initialization.
static CramHooks& cramHooksStore() {
    static CramHooks hooks;
    return hooks;
}

const CramHooks& cramHooks() { return cramHooksStore(); }

// There is no lock, so hooks must be registered before other threads open files.
void setCramHooks(const CramHooks& hooks) { cramHooksStore() = hooks; }

// stream is null when the file is opened by path, and the hook must then open it itself. A
// reference is demanded here only when the index is wanted.
static std::unique_ptr<BAMHandle> openCram(std::unique_ptr<IOHandle> stream, const char* path,
                                           FAHandle* reference, int loadIndex) {
    if (loadIndex && !reference)
        throw InvalidArgument(formatError(ERR_FMT("cram input needs reference")));
    if (!cramHooks().open)
        throw InvalidArgument(formatError(
            ERR_FMT("Failed to open %s: no CRAM reader is registered (the CRAM library is not linked in)\n"), path));
    return cramHooks().open(std::move(stream), path, reference, loadIndex);
}

void forEachBamRecord(const std::string& path, FAHandle* reference, const std::function<void(bam1_t*)>& each) {
    forEachBamRecord(path, reference, nullptr, each);
}

// head, if given, runs once before the first record. each receives the same record buffer every
// time, so it must copy whatever it wants to keep.
void forEachBamRecord(const std::string& path, FAHandle* reference,
                      const std::function<void(const bam_header_t*)>& head, const std::function<void(bam1_t*)>& each) {
    std::unique_ptr<BAMHandle> in = openBamFile(path.c_str(), reference, 0);
    if (!in || in->errorCode() != 0 || in->readHeader() < 0 || (head && !in->header()))
        throw RuntimeError(
            formatError(ERR_FMT("Failed to read %s: %s\n"), path.c_str(), in ? in->errorText() : "open failed"));
    if (head) head(in->header());
    bam1_t* raw = bam1_init();
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> rec(raw, bam1_destroy);
    int got;
    for (;;) {
        // bam_read1 takes the pointer by reference and may set it, so the owner lets go for the
        // call and takes back whatever pointer comes out.
        raw = rec.release();
        got = in->bam_read1(raw);  // may grow the record
        rec.reset(raw);
        if (got <= 0) break;
        each(raw);
    }
    const bool bad = got < 0 || in->errorCode() != 0;
    // Copied before close, which may record an error of its own.
    const std::string why = bad ? in->errorText() : "";
    in->close();
    if (bad) throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path.c_str(), why.c_str()));
}

std::unique_ptr<BAMHandle> openBamFile(const char* path, FAHandle* reference, int loadIndex) {
    // Its first bytes are read twice (the CRAM check, then the reader).
    refusePipeInput(path, "BAM or CRAM");
    // The content decides here, not the file name.
    if (is_cram_file(path)) return openCram(nullptr, path, reference, loadIndex);
    return finishOpen(std::make_unique<BAMImpl>(path), path, loadIndex);
}

// With a ready stream only format chooses the reader: "CRAM" in any case goes to the hook, and
// anything else, null included, is read as BAM.
std::unique_ptr<BAMHandle> openBamFile(std::unique_ptr<IOHandle> stream, const char* path, const char* format,
                                       FAHandle* reference, int loadIndex) {
    if (format && strcasecmp(format, "CRAM") == 0) return openCram(std::move(stream), path, reference, loadIndex);
    return finishOpen(std::make_unique<BAMImpl>(std::move(stream), path), path, loadIndex);
}

// Does nothing when no release hook is registered.
void releaseCramRef(FAHandle* reference) {
    if (cramHooks().releaseRef) cramHooks().releaseRef(reference);
}

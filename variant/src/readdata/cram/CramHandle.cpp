/*
 * Adapts an open cram_file to the calls a BAMHandle user makes. open() fills fd_, and nearly all
 * later work goes through it, with an error value or exception when it is null. For input the
 * order is open, setReference, then setIndex, since the last two pass their argument on to the
 * library only once fd_ exists. Region reads run through CramFetchState, which narrows the
 * library's range and leaves the iteration to the base class. A static initializer registers the
 * factories through which other code opens CRAM files without naming these classes.
 */
#include "readdata/cram/CramHandle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/cram/CramCrai.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramIndex.h"
#include "base/DataNumber.h"
#include "readdata/cram/CramReader.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/cram/SamHeader.h"

namespace {

// setOptions checks keys against these two lists and then walks the chosen one to apply the
// values, so options reach the library in this order and not in the map's sorted one.
const char* const kReadKeys[] = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
const char* const kWriteKeys[] = {"verbose", "reads_per_slice", "slices_per_container", "bases_per_container",
                                  "embed_ref", "no_ref", "compressor", "version", "multi_ref_per_slice",
                                  "compression_level", "store_nm", "store_md"};

// Gives -1 for a key without a code, which setOptions turns into InvalidArgument. "compressor" is
// not looked up here, as its value can switch on several options at once.
int optionCode(const std::string& key) {
    static const std::map<std::string, int> codes = {
        {"verbose", CRAM_OPT_VERBOSE},
        {"decode_md", CRAM_OPT_DECODE_MD},
        {"ignore_md5", CRAM_OPT_IGNORE_MD5},
        {"ignore_crc32", CRAM_OPT_IGNORE_CRC32},
        {"reads_per_slice", CRAM_OPT_READS_PER_SLICE},
        {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
        {"embed_ref", CRAM_OPT_EMBED_REF},
        {"no_ref", CRAM_OPT_NO_REF},
        {"version", CRAM_OPT_VERSION},
        {"multi_ref_per_slice", CRAM_OPT_MULTI_SEQ_PER_SLICE},
        {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
        {"store_nm", CRAM_OPT_STORE_NM},
        {"store_md", CRAM_OPT_STORE_MD},
    };
    auto it = codes.find(key);
    return it == codes.end() ? -1 : it->second;
}

// The values a key can take; outside them a run would fail late (level 99),
// spin (0 reads per slice) or flip a switch by a typo (store_nm=5).
bool inKeyRange(const std::string& key, long v) {
    static const std::map<std::string, std::pair<long, long>> ranges = {
        {"verbose", {0, 10}},
        {"decode_md", {0, 1}},
        {"ignore_md5", {0, 1}},
        {"ignore_crc32", {0, 1}},
        {"reads_per_slice", {1, 10000000}},
        {"slices_per_container", {1, 10000}},
        {"bases_per_container", {1, INT_MAX}},
        {"embed_ref", {0, 1}},
        {"no_ref", {0, 1}},
        {"multi_ref_per_slice", {-1, 1}},  // -1: the library decides
        {"compression_level", {0, 9}},
        {"store_nm", {0, 1}},
        {"store_md", {0, 1}},
    };
    auto it = ranges.find(key);
    // Both bounds are inclusive, so compression_level takes 9 but not 10. A key without a row
    // passes with any value.
    return it == ranges.end() || (v >= it->second.first && v <= it->second.second);
}

// Accepts null. The struct itself goes to free() after bam_header_free, so h has to be a malloc'd
// block.
void freeHeader(bam_header_t* h) {
    if (!h) return;
    bam_header_free(h);
    free(h);
}

}  // namespace

void printCramOptionsHelp(bool forWriting) {
    fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n",
            forWriting ? "write" : "read");
    if (!forWriting) {
        fputs("  decode_md:   1/0 (default: 1)\n", stderr);
    } else {
        fputs("  version:              3.0, 3.1 (default: 3.0)\n"
              "  compressor:           gzip, bzip2, lzma, rans, tok, fqz, arith, sep by '+' (default: gzip+rans)\n"
              "  compression_level:    1-9 (default 5)\n"
              "  embed_ref:            0/1 (default 0)\n"
              "  no_ref:               0/1 (default 0)\n"
              "  store_nm:             0/1 (default 0)\n"
              "  store_md:             0/1 (default 0)\n"
              "  reads_per_slice:      INT (default 10000)\n"
              "  slices_per_container: INT (default 1)\n"
              "  multi_ref_per_slice:  0/1 (default 0)\n",
              stderr);
    }
    // The other keys setOptions accepts, so the list is complete.
    static const char* const kMore[][3] = {
        {"r", "verbose", "INT, the CRAM library's log level (default 0)"},
        {"r", "ignore_md5", "0/1, skip the reference MD5 check (default 0)"},
        {"r", "ignore_crc32", "0/1, skip the block CRC32 checks (default 0)"},
        {"w", "verbose", "INT, the CRAM library's log level (default 0)"},
        {"w", "bases_per_container", "INT, also end a container after this many bases (default: no limit)"},
        {"w", "output_index_file", "FILE, where the .crai index goes (default: output + \".crai\")"},
        {"rw", "bam_compression", "accepted for BAM compatibility; no effect on CRAM"},
        {"rw", "async_pool_mem", "accepted for BAM compatibility; no effect on CRAM"},
    };
    // The padding starts each description in the column the write table above uses: "verbose" (7
    // letters) gets 14 spaces, "bases_per_container" (19) gets 2. A key marked "rw" is printed in
    // both helps.
    for (const auto& m : kMore)
        if (strchr(m[0], forWriting ? 'w' : 'r')) fprintf(stderr, "  %s:%*s%s\n", m[1], int(21 - strlen(m[1])), "", m[2]);
}

// Region iteration: the library's range narrows what is decoded; every seek
// repositions, as a seek to the current slice rewinds it.
class CRAMImpl::CramFetchState : public BAMHandle::FetchState {
public:
    explicit CramFetchState(CRAMImpl* h) : FetchState(h), cram_(h) {}
    void fetch(int tid, int64_t begin, int64_t end, int64_t from) override {
        // The range goes to the library first, so that whatever the base class reads for this
        // region is already decoded under it.
        if (cram_->fd_) cram_file_set_range(cram_->fd_.get(), tid, begin, end);
        FetchState::fetch(tid, begin, end, from);
    }
    // Counts every call as a seek, but as a file seek only when the container changes. A virtual
    // offset is the container's file offset shifted left by 16 plus the slice number: going from
    // slice 0 to slice 2 of the container at 5000 moves from 327680000 to 327680002, both of which
    // shift back to 5000, so kFseeks stays. The old position must be taken before the seek for
    // this comparison.
    void seek(uint64_t v) override {
        const uint64_t at = uint64_t(handle_->tell());
        ++handle_->counters[kSeeks];
        indexSeek_ = v;
        if (handle_->seek(v) < 0) throwRead("corrupted or truncated");
        if ((at >> 16) != (uint64_t(handle_->tell()) >> 16)) ++handle_->counters[kFseeks];
    }

private:
    // The same object as handle_, kept under its own type to reach fd_.
    CRAMImpl* cram_;
};

CRAMImpl::CRAMImpl(const char* path) : BAMHandle(path, "CRAM") {}

CRAMImpl::CRAMImpl(std::unique_ptr<IOHandle> stream, const char* path) : BAMHandle(std::move(stream), path, "CRAM") {}

// The result of close() is dropped here, so a writer that must know whether its output is complete
// calls close() itself first. The header is freed only if readHeader() made it; one that was set
// from outside or shared by dup() belongs to someone else.
CRAMImpl::~CRAMImpl() {
    close();
    if (ownsHeader_) {
        freeHeader(header_);
        header_ = nullptr;
    }
}

// Refuses an input only when cram_check_eof gives a definite 0; the -1 of a stream that cannot be
// checked is let through. mode_ becomes 0 for a mode starting with 'r' and 1 for any other, and
// later selects the option list and guards the write calls.
void CRAMImpl::open(const char* mode) {
    mode_ = mode[0] == 'r' ? 0 : 1;
    // Cleared so that a failure without a system error is reported as a corrupted file and not
    // with a stale errno text.
    errno = 0;
    // The stream is moved into the library, so stream_ is null from here on.
    fd_ = stream_ ? cram_open_handle(std::move(stream_), path_.c_str(), mode) : cram_open(path_.c_str(), mode);
    if (!fd_)
        throw RuntimeError(formatError(ERR_FMT("Failed to open cram file %s: %s\n"), path_.c_str(),
                                       errno ? strerror(errno) : "corrupted or truncated file"));
    // A file cut between containers decodes cleanly up to the cut, and a
    // region read past it finds nothing: only the missing end tells.
    if (mode_ == 0 && cram_check_eof(fd_.get()) == 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path_.c_str(),
                                       "missing end-of-file container (truncated file)"));
    // Each open starts with one slice per container; a slices_per_container given to setOptions
    // afterwards replaces it.
    cram_opt_arg one;
    one.i = 1;
    if (cram_option_apply(fd_.get(), CRAM_OPT_SLICES_PER_CONTAINER, one) < 0)
        throw RuntimeError(
            formatError(ERR_FMT("Failed to set cram option %s = %d\n"), "slices_per_container", 1));
}

// May be called again: the first call moves fd_ away even when closing fails, so later calls, the
// destructor's included, return 0 at once. The provider behind refHandle_ is forgotten, not freed.
int CRAMImpl::close() {
    refHandle_ = nullptr;
    if (!fd_) return 0;
    errno = 0;
    if (cram_close(std::move(fd_)) < 0) {
        setError(errno ? errno : 32, errno ? strerror(errno) : "cram write error");
        return -1;
    }
    return 0;
}

void CRAMImpl::setReference(FAHandle* ref) {
    reference_ = ref;
    if (!ref) return;
    refHandle_ = getRefHandle(ref);
    if (fd_) fd_->ref_table.handle = refHandle_;
}

// Call it after open(), which sets mode_ and provides the fd_ that values are applied to. Unknown
// keys are all collected before anything is applied, so a misspelt key leaves the file unchanged;
// a bad value throws midway and leaves the earlier options in force.
int CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
    const std::string listName = std::string("cram_") + (mode_ ? "write" : "read") + "_options";
    const char* const* keys = mode_ ? kWriteKeys : kReadKeys;
    const size_t nKeys = mode_ ? sizeof kWriteKeys / sizeof *kWriteKeys : sizeof kReadKeys / sizeof *kReadKeys;
    std::string unknown;
    for (const auto& kv : options) {
        // These two keys pass the check and are then ignored, as the loop that applies values
        // visits only the listed keys.
        bool ok = kv.first == "bam_compression" || kv.first == "async_pool_mem";
        for (size_t i = 0; i < nKeys && !ok; ++i) ok = kv.first == keys[i];
        if (!ok) unknown += (unknown.empty() ? "" : ", ") + kv.first;
    }
    if (!unknown.empty()) {
        printCramOptionsHelp(mode_ != 0);
        throw InvalidArgument(
            formatError(ERR_FMT("%s: Unknown option keys: %s\n"), listName.c_str(), unknown.c_str()));
    }
    for (size_t i = 0; i < nKeys; ++i) {
        auto it = options.find(keys[i]);
        if (it == options.end()) continue;
        if (!strcmp(keys[i], "compressor")) {
            applyCompressors(listName, it->second);
            continue;
        }
        if (!strcmp(keys[i], "version")) {
            // The version stays text, as "3.1" is no whole number and would be refused by the
            // parsing below.
            cram_opt_arg arg;
            arg.s = it->second.c_str();
            if (!fd_ || cram_option_apply(fd_.get(), CRAM_OPT_VERSION, arg) < 0)
                throw InvalidArgument(
                    formatError(ERR_FMT("%s: Invalid %s value %s\n"), listName.c_str(), keys[i], it->second.c_str()));
            continue;
        }
        // A key given without a value counts as 1, which switches a 0/1 option on.
        const std::string text = it->second.empty() ? "1" : it->second;
        int64_t v = 0;
        // The int limits make the cast to int below lossless. A parsed number must still pass
        // inKeyRange: reads_per_slice=0 is a whole number but is refused there.
        const bool whole = readWholeInt64(text.c_str(), INT_MIN, INT_MAX, &v) == NumberText::Ok;
        cram_opt_arg arg;
        arg.i = int(v);
        const int code = optionCode(keys[i]);
        // A value that is not a whole number is refused, not read as 0.
        if (!whole || !inKeyRange(keys[i], long(v)) || code < 0 || !fd_ ||
            cram_option_apply(fd_.get(), code, arg) < 0)
            throw InvalidArgument(
                formatError(ERR_FMT("%s: Invalid %s value %s\n"), listName.c_str(), keys[i], text.c_str()));
    }
    return 1;
}

// Cuts the list at each '+': for "gzip+rans" the first '+' is at 4, giving "gzip", and the search
// resumes at 5 and finds none, so "rans" is the last part. Methods before a bad name are already
// switched on when it throws.
void CRAMImpl::applyCompressors(const std::string& listName, const std::string& value) {
    size_t at = 0;
    for (;;) {
        size_t plus = value.find('+', at);
        const std::string part = value.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
        static const std::map<std::string, int> codes = {
            {"bzip2", CRAM_OPT_USE_BZIP2}, {"lzma", CRAM_OPT_USE_LZMA}, {"rans", CRAM_OPT_USE_RANS},
            {"tok", CRAM_OPT_USE_TOK},     {"fqz", CRAM_OPT_USE_FQZ},   {"arith", CRAM_OPT_USE_ARITH},
        };
        // gzip is accepted but has no switch to set, and leaving it out of the list turns nothing
        // off.
        if (part != "gzip") {
            auto it = codes.find(part);
            cram_opt_arg one;
            one.i = 1;
            // An empty part, as after the '+' in "rans+", is not in the table and is refused like
            // an unknown name.
            if (it == codes.end() || !fd_ || cram_option_apply(fd_.get(), it->second, one) < 0)
                throw InvalidArgument(
                    formatError(ERR_FMT("%s: Invalid %s value %s\n"), listName.c_str(), "compressor", part.c_str()));
        }
        if (plus == std::string::npos) break;
        at = plus + 1;
    }
}

// Makes a second handle on the same path with its own cram_file, so the two can read at different
// positions. This handle must be open, or it throws.
std::unique_ptr<BAMHandle> CRAMImpl::dup() {
    std::unique_ptr<CRAMImpl> h(new CRAMImpl(path_.c_str()));
    h->fd_ = fd_ ? cram_file_clone(fd_.get(), path_.c_str()) : nullptr;
    if (!h->fd_)
        throw RuntimeError(formatError(ERR_FMT("Failed to clone cram file %s: %s\n"), path_.c_str(),
                                       fd_ ? cram_file_error_text(fd_.get()) : "not open"));
    // Counters, index and header are borrowed: ownIndex_ is cleared and ownsHeader_ keeps its
    // default of false, so the clone frees neither. This handle therefore has to outlive its
    // clones.
    h->statTarget_ = counters;
    h->index_ = index_;
    h->ownIndex_ = false;
    h->mode_ = mode_;
    h->cloned_ = true;
    h->reference_ = reference_;
    // Shared, not owned, like the index.
    h->header_ = header_;
    // The provider is cloned, not shared, so each file works with its own. The cast relies on
    // getRefHandle handing out CramRef objects.
    if (refHandle_) h->fd_->ref_table.handle = static_cast<CramRef*>(refHandle_)->clone();
    return h;
}

std::unique_ptr<BAMHandle::FetchState> CRAMImpl::newFetchState() {
    return std::unique_ptr<FetchState>(new CramFetchState(this));
}

// Reads nothing from the file: it converts the header the library already holds into a new
// bam_header_t. The old header is replaced only after the conversion succeeds, so a failure leaves
// it in place.
int CRAMImpl::readHeader() {
    if (!fd_ || !fd_->header) {
        setError(fd_ ? fd_->error_flags.load() : CRAM_ERR_USAGE, fd_ ? cram_file_error_text(fd_.get()) : "not open");
        return -1;
    }
    bam_header_t* h = sam_header_to_bam_header(fd_->header.get());
    if (!h) {
        setError(ENOMEM, strerror(ENOMEM));
        return -1;
    }
    // Clones from dup() point at this same header, so do not read it again while they are in use.
    if (ownsHeader_) freeHeader(header_);
    header_ = h;
    ownsHeader_ = true;
    return 0;
}

int CRAMImpl::skipHeader() {
    // The header was read when the file opened; the reader stands after it.
    if (!fd_ || !fd_->header) return -1;
    return 0;
}

// Relies on the caller having set errno to 0 before the library call; otherwise an older,
// unrelated error would be reported.
void CRAMImpl::writeError() {
    setError(errno ? errno : 32, errno ? strerror(errno) : "cram write error");
}

int CRAMImpl::writeHeader() {
    if (!fd_ || !mode_ || !header_) {
        setError(EINVAL, "cram write error");
        return -1;
    }
    // A temporary is enough here, because cram_write_header gives the file its own copy.
    sam_header_ptr model = sam_header_from_bam_header(header_);
    errno = 0;
    int rc = model ? cram_write_header(fd_.get(), model.get()) : -1;
    if (rc < 0) writeError();
    return rc;
}

int CRAMImpl::write(const bam1_t* record) {
    // l_read_name counts the terminating NUL, so a read named "r1" has 3 and an empty name has 1.
    if (record->core.l_read_name <= 1) {
        setError(64, "output empty query name");
        return -1;
    }
    if (!fd_ || !mode_) {
        setError(EINVAL, "cram write error");
        return -1;
    }
    errno = 0;
    int rc = cram_put_bam(fd_.get(), record);
    if (rc < 0) writeError();
    return rc;
}

int CRAMImpl::bindHeader() {
    if (!fd_ || !header_) return -1;
    sam_header_ptr model = sam_header_from_bam_header(header_);
    if (!model) return -1;
    // Unlike in writeHeader(), the file takes over the model itself, so the pointer passed on the
    // next line stays valid after this call returns.
    fd_->header = std::move(model);
    return cram_refs_bind_header(fd_.get(), fd_->header.get());
}

// The serialized BAM bytes are ignored, since CRAM encodes the record's fields anew.
int CRAMImpl::writeRaw(const bam1_t* record, int, const uint8_t*) { return write(record); }

// Positions the handle at the unplaced reads, which the index is asked for with contig -1. Gives 0
// on success, also when there are none, and passes a negative query result on.
int CRAMImpl::seekNoCoor() {
    if (!index_) return -1;
    BamChunkList chunks;
    const int r = index_->query(-1, uint32_t(-1), uint32_t(-1), chunks);
    if (chunks.empty()) {
        // Nothing to read: bam_read1() now reports the end without touching the file, until a
        // seek() clears the flag.
        atEnd_ = 1;
        return r < 1 ? r : 0;
    }
    // Counted by hand, as this seek does not pass through CramFetchState::seek().
    ++counters[kSeeks];
    ++counters[kFseeks];
    // A virtual offset is only exact to a slice, and that slice may begin with placed reads, so
    // the reader must then skip forward to the first unmapped one.
    if (seek(chunks[0].begin) < 0 || cram_file_skip_to_unmapped(fd_.get()) < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path_.c_str(), "corrupted or truncated"));
    return r < 1 ? r : 0;
}

// Gives a positive value for a record, 0 at the end and -1 on an error. The positive value is the
// fixed size of bam1_t, not the length of the record. A null record is allocated before reading,
// so the caller may hold a new one even when the result is 0.
int CRAMImpl::bam_read1(bam1_t*& record) {
    if (atEnd_ || !fd_) return 0;
    if (!record) record = bam1_init();
    if (cram_file_get_bam(fd_.get(), record) < 0) {
        // The library's negative result covers both the end of the data and a failure; only the
        // error bits tell them apart.
        if (!fd_->error_flags) return 0;
        setError(fd_->error_flags, cram_file_error_text(fd_.get()));
        return -1;
    }
    return int(sizeof(bam1_t));
}

int64_t CRAMImpl::tell() { return fd_ ? cram_file_virtual_tell(fd_.get()) : 0; }

int CRAMImpl::seek(uint64_t voffset) {
    // Cleared before anything can fail, so a handle that seekNoCoor() left at the end can read
    // regions again.
    atEnd_ = 0;
    if (!fd_) return -1;
    int r = cram_file_seek_virtual(fd_.get(), voffset);
    if (r < 0) setError(fd_->error_flags ? fd_->error_flags.load() : CRAM_ERR_IO, cram_file_error_text(fd_.get()));
    return r;
}

void CRAMImpl::setIndex(BamIndexBase* index) {
    BAMHandle::setIndex(index);
    // A null index, or one that is not a CramIndex, yields null here, and the file is then told it
    // has no index.
    const CramIndex* ci = dynamic_cast<const CramIndex*>(index);
    if (fd_) cram_file_set_index(fd_.get(), ci ? ci->crai() : nullptr);
}

int CRAMImpl::buildIndex() {
    if (!fd_) return -1;
    if (cram_index_build(fd_.get(), path_.c_str()) < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to build index for cram %s: %s\n"), path_.c_str(),
                                       fd_->error_flags ? cram_file_error_text(fd_.get()) : "see the messages above"));
    return 1;
}

namespace {

// Opens before setting reference and index, as both need fd_. With loadIndex, a missing or
// unusable index throws from the CramIndex constructor, and the unique_ptr closes the file on the
// way out.
std::unique_ptr<BAMHandle> openCramInput(std::unique_ptr<IOHandle> stream, const char* path, FAHandle* reference,
                                         int loadIndex) {
    std::unique_ptr<CRAMImpl> h(stream ? new CRAMImpl(std::move(stream), path) : new CRAMImpl(path));
    h->open("r");
    h->setReference(reference);
    if (loadIndex) h->setIndex(new CramIndex(path, nullptr, "0"));
    return h;
}

// The constant exists only so that its initializer runs during static initialization and registers
// the hooks. If this object is linked from a static library, something must refer to it, or the
// linker leaves it out and the hooks are not set.
const bool kHooksInstalled = [] {
    CramHooks hooks;
    hooks.open = openCramInput;
    hooks.releaseRef = eraseRefHandle;
    hooks.newWriter = [](const std::string& path, FAHandle* reference,
                         const WriterOptions& options) -> std::unique_ptr<ReadWriter> {
        return std::make_unique<CramWriter>(path, reference, options);
    };
    hooks.newParallelWriter = [](const std::string& path, FAHandle* reference,
                                 const WriterOptions& options) -> std::unique_ptr<ParallelReadWriter> {
        return std::make_unique<ParallelCramWriter>(path, reference, options);
    };
    // A null pool is the signal to end preloading, not a pool to use.
    hooks.setRefPreload = [](thread_coop* pool) {
        if (pool)
            setCramRefPreload(pool);
        else
            resetCramRefPreload();
    };
    setCramHooks(hooks);
    return true;
}();

}  // namespace

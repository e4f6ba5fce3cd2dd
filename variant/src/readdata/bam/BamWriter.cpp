/*
 * Writes BAM files, either from one thread or by joining shard fragments into one output. The
 * single-file writer notes an index entry for each record it writes, in batches, and at the end
 * either completes an index or packs the data for its fragment. The parallel writer stages the
 * header in a scratch file, copies it to the output and appends each fragment's bytes without its
 * end block, while a dedicated thread does the file writes. Its running byte offset turns
 * fragment-relative index offsets into final ones, so fragments must be merged in output order.
 * One end block and the index are written on close, and only if nothing failed.
 */
#include "readdata/bam/BamWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamHandle.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"
#include "base/ThreadCoop.h"
#include "base/Settings.h"

namespace {

// Entries collected before they are fed to the builder, which bounds the memory they hold.
constexpr size_t kIndexBatch = 1024;
constexpr size_t kCopyPiece = 16384;

}  // namespace

int writerCompressionLevel(const WriterOptions& options) {
    auto it = options.find("bam_compression");
    if (it == options.end()) return -1;
    int level = 0;
    if (readWholeInt<int>(it->second.c_str(), 0, 9, &level) != NumberText::Ok)
        throw InvalidArgument(
            formatError(ERR_FMT("Invalid bam_compression value %s, expected 0 to 9\n"), it->second.c_str()));
    return level;
}

// ------------------------------------------------------------ index data

BamIndexData::~BamIndexData() = default;

// When a builder is present the loose entries are not looked at, so they must have been fed to it
// first, as flushIndex does. The shift is a virtual offset with the byte distance above the low 16
// bits, so the position inside a block survives. A fragment placed at byte 100 turns 0x50003 into
// 0x690003: block 5 becomes 105 and the 3 stays.
void addIndexData(BamIndexHelper* target, BamIndexData* data, uint64_t shift) {
    if (!data || !target) return;
    if (data->builder) {
        target->mergeContig(data->builder.get(), data->builderContig, shift, true);
        return;
    }
    for (const IndexEntry& e : data->entries) {
        if (target->add(e.tid, e.begin, e.end, uint32_t(e.flags), uint64_t(e.offset) + shift, nullptr) == -2)
            throw RuntimeError(formatError(ERR_FMT("Failed to add read to bam index\n")));
    }
}

// ------------------------------------------------------------ ReadWriter

ReadWriter::ReadWriter(const std::string& path, const WriterOptions& options)
    : path(path), level(writerCompressionLevel(options)), options(options) {}

// Fragment data that nobody fetched with takeData is still owned here.
ReadWriter::~ReadWriter() { delete data; }

void ReadWriter::open(const char*, const bam_header_t*, int, int buildIndex) { this->buildIndex = buildIndex; }

// ------------------------------------------------------------ opening

std::unique_ptr<BAMImpl> openBamOutput(const std::string& path, const bam_header_t* header, int writeHeader,
                                       int level, const std::string& indexPath, int buildIndex,
                                       std::unique_ptr<BamIndex>* index, std::unique_ptr<BamIndexHelper>* builder) {
    std::unique_ptr<BAMImpl> bam;
    if (path == "-")
        bam.reset(new BAMImpl(std::make_unique<POSIXIOHandle>(1, true), "-"));
    else
        bam.reset(new BAMImpl(path.c_str()));
    char mode[16];
    if (level < 0)
        strcpy(mode, "w");
    else
        snprintf(mode, sizeof mode, "w%d", level);
    bam->open(mode);
    if (!writeHeader || !header) return bam;

    // The handle borrows the header only for this call. Clearing it at once, before the error
    // check, leaves no pointer to the caller's header in the handle on either path.
    bam->setHeader(const_cast<bam_header_t*>(header));
    const int rc = bam->writeHeader();
    bam->setHeader(nullptr);
    if (rc < 0)
        throw RuntimeError(
            formatError(ERR_FMT("Failed to write to %s: %s\n"), path.c_str(), bam->errorText()));
    if (!buildIndex) return bam;

    if (!BamIndex::checkContigLengths(header))
        throw RuntimeError(formatError(ERR_FMT("Failed to create bam index, contig length out of range\n")));
    std::unique_ptr<BamIndex> idx(new BamIndex(indexPath.c_str(), "0", 1, header->n_ref));
    // The builder starts at the offset just behind the header and holds a pointer to the counter
    // inside the index. The index must therefore outlive it; moving the unique_ptr below does not
    // move the index itself.
    builder->reset(new BamIndexHelper(idx.get(), uint64_t(bam->tell()), &idx->n_no_coor));
    *index = std::move(idx);
    return bam;
}

// ------------------------------------------------------------ BamWriter

BamWriter::BamWriter(const std::string& path, const WriterOptions& options) : ReadWriter(path, options) {}

// Normally released by doneBam; a writer abandoned after a failure releases
// its handle and index here.
BamWriter::~BamWriter() = default;

// Drops entries and a fragment builder left from an earlier file, so that they cannot mix with the
// offsets of the next one.
void BamWriter::discardIndexState() {
    pending.entries.clear();
    asyncBIData.clear();
    pending.builder.reset();
    pending.builderContig = -1;
}

void BamWriter::open(const char* p, const bam_header_t* h, int writeHeader, int buildIndex) {
    // The handle is released by a successful doneBam. If flushing or closing failed it is still
    // held, and this writer cannot be opened again.
    if (bam)
        throw RuntimeError(formatError(ERR_FMT("Writer for %s is still open\n"), openedPath.c_str()));
    this->writeHeader = writeHeader;
    this->buildIndex = buildIndex;
    header = h;
    openedPath = p ? p : path;
    if (writeHeader && buildIndex && !h)
        throw InvalidArgument(formatError(ERR_FMT("No header to index %s\n"), openedPath.c_str()));
    std::string indexPath = openedPath + ".bai";
    // Only a whole file has an index path to settle. A fragment keeps buildIndex as given, because
    // its entries are collected for the merge.
    if (writeHeader && buildIndex) {
        auto it = options.find("output_index_file");
        if (it != options.end()) indexPath = it->second;
        // A stream (standard output, a FIFO) has an index only where one is
        // named: "-.bai" or "FIFO.bai" would be a file no reader finds.
        else if (outputWrittenInPlace(openedPath))
            this->buildIndex = buildIndex = 0;
    }
    discardIndexState();
    pool = nullptr;
    bam = openBamOutput(openedPath, h, writeHeader, level, indexPath, buildIndex, &index, &indexBuilder);
}

int BamWriter::write(const bam1_t* b) {
    // Room is requested before the offset is read below, so that the offset is taken at the place
    // where the record will start.
    bam->ensureRoom(size_t(bam1_encoded_len(b)) + 36);
    if (buildIndex) {
        IndexEntry e;
        e.tid = b->core.refID;
        e.begin = b->core.pos;
        // A cached end of 0 means not known. The CIGAR is used next, and without one the record
        // covers a single base: position 100 gives [100, 101).
        if (b->cached_end)
            e.end = b->cached_end;
        else if (b->core.n_cigar_op)
            e.end = bam1_ref_end(b, bam1_cigar(b));
        else
            e.end = b->core.pos + 1;
        e.flags = b->core.flag;
        // With a pool the final file position is not known yet. The entry waits with a provisional
        // offset until onBlockWritten corrects it; without a pool the offset is already final.
        if (pool) {
            e.offset = bam->stream()->sequenceOffset();
            asyncBIData.push_back(e);
        } else {
            e.offset = bam->tell();
            pending.entries.push_back(e);
        }
    }
    if (bam->write(b) < 0) {
        errorCode_ = bam->errorCode();
        errorText_ = bam->errorText();
        return -1;
    }
    // Entries resolved by block notifications during the write are fed to
    // the builder here, outside the stream's callback.
    if (pending.entries.size() >= kIndexBatch) flushIndex(-1);
    return 0;
}

// Replaces provisional offsets by real ones once a block's place in the file is known. Entries are
// queued in write order, so the loop can stop at the first one beyond the block. With provisional
// 900 and real 700, an entry at 860 becomes 660 and one at 950 keeps waiting.
void BamWriter::onBlockWritten(void* user, uint64_t provisional, uint64_t real) {
    BamWriter* w = static_cast<BamWriter*>(user);
    if (!w->buildIndex) return;
    // The difference can be negative; the unsigned subtraction wraps and the cast recovers the
    // sign.
    const int64_t shift = int64_t(real - provisional);
    while (!w->asyncBIData.empty() && w->asyncBIData.front().offset <= int64_t(provisional)) {
        IndexEntry e = w->asyncBIData.front();
        w->asyncBIData.pop_front();
        e.offset += shift;
        w->pending.entries.push_back(e);
    }
}

int64_t BamWriter::asyncPoolMemory(void* user, int flag) {
    if (flag) return 0;
    return static_cast<BamWriter*>(user)->poolMemory_;
}

// Needs an open handle, and belongs before the first write, because the pool decides which kind of
// offset write records. The option is parsed before the pool is looked at, so a malformed value
// throws even when there are no workers.
void BamWriter::enableAsync(thread_coop* p) {
    poolMemory_ = 0;
    auto it = options.find("async_pool_mem");
    if (it != options.end()) {
        const char* text = it->second.c_str();
        int64_t v = 0;
        if (readWholeInt64(text, INT64_MIN, INT64_MAX, &v) != NumberText::Ok)
            throw InvalidArgument(formatError(ERR_FMT("Invalid async_pool_mem value %s for %s\n"), text,
                                              openedPath.c_str()));
        poolMemory_ = v;
    }
    // Without workers the writer simply stays synchronous.
    if (!p || p->workerCount() == 0) return;
    if (bam->enableAsync(p, &BamWriter::onBlockWritten, this, &BamWriter::asyncPoolMemory) < 0)
        throw RuntimeError(
            formatError(ERR_FMT("Failed to write to %s: %s\n"), openedPath.c_str(), bam->errorText()));
    // Set only after the stream has accepted the callbacks; from here on write queues entries for
    // onBlockWritten.
    pool = p;
}

// Feeds the collected entries to the builder of the whole file or, for a fragment, to a one-contig
// builder. That one is created late, because its contig and base position come from the first
// entry. A fragment without entries gets no builder. An endOffset below 1 means that more records
// may follow.
void BamWriter::flushIndex(int64_t endOffset) {
    if (!buildIndex) return;
    BamIndexHelper* b = indexBuilder ? indexBuilder.get() : pending.builder.get();
    if (!b) {
        if (pending.entries.empty()) return;
        const IndexEntry& f = pending.entries.front();
        // Rounds down to a 16384-base window, so 20000 gives 16384; a negative start gives 0.
        const int posBase = f.begin < 0 ? 0 : (f.begin & ~0x3FFF);
        pending.builder.reset(new BamIndexHelper(1, f.tid, posBase, 0));
        pending.builderContig = f.tid;
        b = pending.builder.get();
    }
    for (const IndexEntry& e : pending.entries) {
        if (b->add(e.tid, e.begin, e.end, uint32_t(e.flags), uint64_t(e.offset), nullptr) == -2)
            throw RuntimeError(formatError(ERR_FMT("Failed to add read to bam index\n")));
    }
    pending.entries.clear();
    // Only the fragment's builder is finished here. The whole-file builder is finished by doneBam,
    // with a different end offset.
    if (endOffset >= 1 && b == pending.builder.get()) b->finish(uint64_t(endOffset), true);
}

// The order matters: flush first, so that the position read next lies behind all records, and read
// it before close, while the handle is still open. The index is completed only after both have
// succeeded. A second call after success finds no handle and returns 0.
int BamWriter::doneBam() {
    if (!bam) return 0;
    if (bam->flush() < 0) {
        errorCode_ = bam->errorCode();
        errorText_ = bam->errorText();
        return -1;
    }
    const int64_t end = bam->tell();
    if (bam->close() < 0) {
        errorCode_ = bam->errorCode();
        errorText_ = bam->errorText();
        return -1;
    }
    bam.reset();
    pool = nullptr;
    flushIndex(end);
    if (!buildIndex) return 0;
    if (!indexBuilder) {
        // A fragment: its entries and builder travel with the shard result.
        BamIndexData* d = new BamIndexData;
        d->entries.swap(pending.entries);
        d->builder = std::move(pending.builder);
        d->builderContig = pending.builderContig;
        pending.builderContig = -1;
        // Data of an earlier fragment that was never taken is replaced, not leaked.
        delete data;
        data = d;
        return 0;
    }
    addIndexData(indexBuilder.get(), &pending, 0);
    // Clears the in-block part of the end offset and adds the 28 bytes of the BGZF end block. If
    // the records end at byte 1000, the value is 1028 << 16.
    indexBuilder->finish((uint64_t(end) & ~uint64_t(0xFFFF)) + (uint64_t(28) << 16), false);
    indexBuilder.reset();  // counts the unplaced reads into the index
    // Has to follow the builder's destruction, otherwise the index would be finished without the
    // unplaced reads.
    index->finish();
    index.reset();
    return 0;
}

void checkWritableFormat(const std::string& path, const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return;
    if (strcasecmp(format.c_str(), "cram") == 0 && cramHooks().newWriter) return;
    throw InvalidArgument(formatError(ERR_FMT("Unsupported output format %s for %s: only BAM and CRAM can be written\n"),
                                      format.c_str(), path.c_str()));
}

std::unique_ptr<ReadWriter> createReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                                             const std::string& format) {
    // Passing this check means the CRAM hook is set when the format is cram, so the call below
    // does not go through a null hook. Everything else that passes is BAM.
    checkWritableFormat(path, format);
    if (strcasecmp(format.c_str(), "cram") == 0) return cramHooks().newWriter(path, reference, options);
    return std::make_unique<BamWriter>(path, options);
}

// ------------------------------------------------------------ AsyncFileWriter

AsyncFileWriter::AsyncFileWriter(FILE* output, const std::string& path)
    : output(output),
      path(path),
      emptyBuffers(new Queue<Buffer>(2147483647u)),
      fullBuffers(new Queue<Buffer>(2147483647u)),
      threads(new thread_coop()) {
    // Fresh buffers have length and written both 0, so the check in acquire passes on their first
    // use. The list all_ keeps ownership while the queues only pass pointers around. The thread is
    // started last, when both queues are ready.
    for (int i = 0; i < kBuffers; ++i) {
        Buffer* b = new Buffer;
        b->data = static_cast<char*>(malloc(kBufferSize));
        b->capacity = kBufferSize;
        all_.push_back(b);
        emptyBuffers->push(b);
    }
    threads->startWorker([this]() { run(); });
}

// The thread must have stopped before the buffers are freed, since it may still be writing from
// one. If finish already ran, even if it threw, it is not repeated.
AsyncFileWriter::~AsyncFileWriter() {
    if (!finished_) {
        try {
            finish();
        } catch (const Exception&) {
        }
    }
    for (Buffer* b : all_) {
        free(b->data);
        delete b;
    }
}

void AsyncFileWriter::run() {
    // After a short write nothing more is written: later bytes would land at
    // the wrong offsets. Every later buffer carries the same error back.
    int broken = 0;
    for (;;) {
        Buffer* b = fullBuffers->pop();
        // The null pushed by finish is the end mark.
        if (!b) return;
        if (broken) {
            b->written = 0;
            b->error = broken;
            if (b->length == 0) b->length = -1;  // still reported as short
        } else {
            const size_t n = b->length > 0 ? fwrite(b->data, 1, size_t(b->length), output) : 0;
            b->written = int(n);
            // The fallback to EIO keeps broken nonzero when errno is 0, so that the failure is
            // still noticed for later buffers.
            if (b->written != b->length) broken = b->error = errno ? errno : EIO;
        }
        // Failed buffers go back as well; otherwise the producer could wait forever in acquire.
        emptyBuffers->push(b);
    }
}

void AsyncFileWriter::check(const Buffer* b) const {
    if (b->written != b->length)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s, %s\n"), path.c_str(),
                                       strerror(b->error)));
}

AsyncFileWriter::Buffer* AsyncFileWriter::acquire() {
    Buffer* b = emptyBuffers->pop();
    if (!b)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s, %s\n"), path.c_str(),
                                       "writer already finished"));
    // Reports the buffer's previous write, so an error shows up only when that buffer comes round
    // again. If this throws, the buffer stays out of the queue but all_ still frees it.
    check(b);
    return b;
}

// The caller sets length beforehand and must not touch the buffer afterwards, because the thread
// may already be writing it. Clearing the old result keeps an earlier error from being reported
// for the new contents.
void AsyncFileWriter::submit(Buffer* b) {
    b->written = 0;
    b->error = 0;
    fullBuffers->push(b);
}

void AsyncFileWriter::finish() {
    if (finished_) return;
    // Set before anything can throw, so that the destructor does not run this a second time.
    finished_ = true;
    // The end mark queues up behind all submitted buffers, so the thread writes those before it
    // stops.
    fullBuffers->push(nullptr);
    threads->stopPool();
    // Ends the loop below, which would otherwise wait on an empty queue.
    emptyBuffers->push(nullptr);
    // Every buffer the producer handed back is in the empty queue now; report
    // the first short write among them.
    const Buffer* bad = nullptr;
    while (Buffer* b = emptyBuffers->pop())
        if (!bad && b->written != b->length) bad = b;
    if (bad) check(bad);
}

// ------------------------------------------------------------ ParallelBamWriter

namespace {

std::string stagingDir(const std::string& tempDir) {
    if (!tempDir.empty()) return tempDir;
    return settingText(Setting::Tmpdir);
}

// The last path component, used as a scratch file prefix: "out/a.bam" gives "a.bam", from which
// the header file gets "a.bam_hdr".
std::string baseName(const std::string& path) {
    if (path == "-") return "stdout";
    const size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// Ignores the result of fclose, which is acceptable for the files it is used on: they are only
// read.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

}  // namespace

ParallelBamWriter::ParallelBamWriter(const std::string& path, const WriterOptions& options,
                                     const std::string& tempDir)
    : path(path), level(writerCompressionLevel(options)), options(options), tempDir(tempDir) {}

// Errors cannot leave a destructor, so a caller that needs to know whether the output is complete
// has to call close itself. After that this call finds nothing left to do.
ParallelBamWriter::~ParallelBamWriter() {
    try {
        close();
    } catch (const Exception&) {
    }
}

void ParallelBamWriter::open(const bam_header_t* header) {
    try {
        openImpl(header);
    } catch (...) {
        // The output may already be open at this point. The flag makes the later close write
        // neither an end block nor an index.
        failed = true;
        throw;
    }
}

void ParallelBamWriter::openImpl(const bam_header_t* header) {
    // The header is staged in a unique file of the temporary directory, so
    // concurrent runs writing the same output name never share it.
    const std::string hdrPath = createScratchFile(stagingDir(tempDir), baseName(path) + "_hdr", 0);
    // Removes the staged header however the function is left, including by an exception.
    struct Unlinker {
        const std::string& p;
        ~Unlinker() { removeScratchFile(p); }
    } unlinker{hdrPath};

    std::string indexPath = path + ".bai";
    auto it = options.find("output_index_file");
    if (it != options.end()) indexPath = it->second;
    // A stream (standard output, a FIFO) has an index only where one is named.
    writeIndex = it != options.end() || !outputWrittenInPlace(path);

    // The index is built even when it will not be written, because close finishes the builder in
    // either case; writeIndex only decides whether the index itself is finished.
    std::unique_ptr<BAMImpl> bam = openBamOutput(hdrPath, header, 1, level, indexPath, 1, &index, &indexBuilder);
    if (bam->close() < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), hdrPath.c_str(), bam->errorText()));
    bam.reset();

    // source-check: the run's own header part, binary BGZF
    FilePtr hf(fopen(hdrPath.c_str(), "rb"));
    if (!hf)
        throw InvalidArgument(formatError(ERR_FMT("Failed to open file %s, %s\n"), hdrPath.c_str(), strerror(errno)));
    // The closed header file ends with a 28-byte end block. Where that block starts is the length
    // of the header part, and its bytes are kept for close to write once behind the last fragment.
    // A 500-byte file gives an offset of 472.
    if (fseek(hf.get(), -28, SEEK_END) != 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to seek in file %s: %s\n"), hdrPath.c_str(), strerror(errno)));
    offset = ftell(hf.get());
    if (fread(eofBlock, 1, 28, hf.get()) != 28)
        throw RuntimeError(formatError(ERR_FMT("Failed to read file %s, corrupted/truncated file at offset %ld\n"),
                                       hdrPath.c_str(), long(ftell(hf.get()))));
    if (fseek(hf.get(), 0, SEEK_SET) != 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to seek in file %s: %s\n"), hdrPath.c_str(), strerror(errno)));

    FILE* o = path == "-" ? stdout : fopenRunFile(path.c_str());
    if (!o) throw InvalidArgument(formatError(ERR_FMT("Failed to open file %s, %s\n"), path.c_str(), strerror(errno)));
    // Stored as soon as it is open, so that close releases the file if a later step throws.
    out = o;
    char buf[kCopyPiece];
    int64_t left = offset;
    // Copies the header part without the end block. For 40000 bytes the pieces are 16384, 16384
    // and 7232.
    while (left > 0) {
        const size_t want = size_t(std::min<int64_t>(left, int64_t(kCopyPiece)));
        const size_t got = fread(buf, 1, want, hf.get());
        if (got != want) {
            failed = true;
            throw RuntimeError(formatError(ERR_FMT("Failed to read file %s, corrupted/truncated file at offset %ld\n"),
                                           hdrPath.c_str(), long(ftell(hf.get()))));
        }
        if (fwrite(buf, 1, got, out) != got) {
            failed = true;
            throw InvalidArgument(
                formatError(ERR_FMT("Failed to write to file %s, %s\n"), path.c_str(), strerror(errno)));
        }
        left -= int64_t(got);
    }
    // Created only after the header is written, so this thread and the writer thread do not write
    // to the file at the same time. Until then merge refuses fragments.
    writer.reset(new AsyncFileWriter(out, path));
}

void ParallelBamWriter::merge(Result* result) {
    if (!result) return;  // a shard that produced no fragment appends nothing
    // Takes ownership before the first check that can throw, so the result is freed on each path.
    std::unique_ptr<Result> r(result);
    if (!writer || failed)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s, %s\n"), path.c_str(),
                                       "output is not open"));
    try {
        // Must come before offset is raised: at this point it is the byte at which the fragment
        // will start. Absent data, or data of another type, adds no entries.
        if (BamIndexData* d = dynamic_cast<BamIndexData*>(r->data))
            addIndexData(indexBuilder.get(), d, uint64_t(offset) << 16);
        // source-check: the run's own shard part, binary BGZF
        FilePtr f(fopen(r->path.c_str(), "rb"));
        if (!f)
            throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s\n"), r->path.c_str(), strerror(errno)));
        struct stat st;
        if (fstat(fileno(f.get()), &st) != 0)
            throw RuntimeError(
                formatError(ERR_FMT("Failed to get stat for file %s: %s\n"), r->path.c_str(), strerror(errno)));
        if (st.st_size < 28) throw RuntimeError(formatError(ERR_FMT("Corrupted file %s\n"), r->path.c_str()));
        // BGZF blocks are self-contained, so fragments can be joined byte for byte. The end block
        // is left off, since it would mark the end in the middle of the output.
        int64_t left = int64_t(st.st_size) - 28;
        offset += left;
        while (left > 0) {
            AsyncFileWriter::Buffer* b = writer->acquire();
            const size_t want = size_t(std::min<int64_t>(left, b->capacity));
            const size_t got = fread(b->data, 1, want, f.get());
            b->length = int(got);
            // Submitted before the short read is reported, so the buffer returns to the queue
            // instead of being lost.
            writer->submit(b);
            if (got != want)
                throw RuntimeError(
                    formatError(ERR_FMT("Failed to read file %s, corrupted/truncated file at offset %ld\n"),
                                r->path.c_str(), long(ftell(f.get()))));
            left -= int64_t(got);
        }
        f.reset();
        // Reached only when the whole fragment was read and handed over; after a failure the
        // fragment file is left in place.
        removeScratchFile(r->path);
    } catch (...) {
        failed = true;
        throw;
    }
}

// Each resource is detached from its member before a step that can fail. The nested close calls
// therefore skip it, release what remains and return, and the original error is then thrown. For
// the same reason a repeated call does nothing.
void ParallelBamWriter::close() {
    if (writer) {
        std::unique_ptr<AsyncFileWriter> w = std::move(writer);
        try {
            w->finish();
        } catch (...) {
            failed = true;
            close();
            throw;
        }
    }
    if (out) {
        FILE* o = out;
        out = nullptr;
        if (failed) {
            // Never finish a broken output with an end block: readers must see
            // it as truncated.
            if (o != stdout) fclose(o);
        } else {
            indexBuilder->finish(uint64_t(offset) << 16, false);
            if (fwrite(eofBlock, 1, 28, o) != 28) {
                // Saved first because fclose and the nested close can change errno.
                const int e = errno;
                if (o != stdout) fclose(o);
                failed = true;
                close();
                throw InvalidArgument(formatError(ERR_FMT("Failed to write to file %s, %s\n"), path.c_str(), strerror(e)));
            }
            // Buffered bytes may fail to reach the file only now, so the result counts. Standard
            // output is flushed and checked but left open, as it belongs to the process.
            const int rc = o == stdout ? (fflush(o) != 0 || ferror(o) ? EOF : 0) : fclose(o);
            if (rc != 0) {
                const int e = errno;
                failed = true;
                close();
                throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(), strerror(e)));
            }
        }
    }
    indexBuilder.reset();  // counts the unplaced reads into the index
    if (index) {
        // Comes after the builder's destruction, which adds its last counts. After a failure the
        // index is dropped unfinished.
        if (!failed && writeIndex) index->finish();
        index.reset();
    }
}

std::unique_ptr<ParallelReadWriter> createParallelReadWriter(const std::string& path, FAHandle* reference,
                                                             const WriterOptions& options, const std::string& format,
                                                             const std::string& tempDir) {
    checkWritableFormat(path, format);
    if (strcasecmp(format.c_str(), "cram") == 0) return cramHooks().newParallelWriter(path, reference, options);
    return std::make_unique<ParallelBamWriter>(path, options, tempDir);
}

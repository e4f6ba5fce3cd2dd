#include "readdata/cram/CramWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramHandle.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramStream.h"
#include "readdata/io/IOHandle.h"

namespace {

// Takes "output_index_file" out of the options.
void takeIndexName(WriterOptions& options, std::string* name, bool* has) {
    auto it = options.find("output_index_file");
    if (it == options.end()) return;
    *name = it->second;
    *has = true;
    options.erase(it);
}

const char* indexNameFor(const std::string& path, const std::string& name, bool has) {
    if (has && !name.empty()) return name.c_str();
    // A stream (standard output, a FIFO, a link to one) has an index only
    // where one is named, as a BAM has.
    if (path == "-" || outputWrittenInPlace(path)) return "";
    return nullptr;
}

}  // namespace

std::unique_ptr<CRAMImpl> openCramOutput(const std::string& path, FAHandle* reference, const WriterOptions& options,
                                         const bam_header_t* header, bool writeHeader) {
    std::unique_ptr<CRAMImpl> h;
    if (path == "-")
        h.reset(new CRAMImpl(std::make_unique<POSIXIOHandle>(1, true), "-"));
    else
        h.reset(new CRAMImpl(path.c_str()));
    h->open("w");
    h->setReference(reference);
    h->setOptions(options);
    if (header) {
        h->setHeader(const_cast<bam_header_t*>(header));
        int rc = writeHeader ? h->writeHeader() : h->bindHeader();
        h->setHeader(nullptr);
        if (rc < 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), path.c_str(), h->errorText()));
    }
    return h;
}

// ---------------------------------------------------------------- CramWriter

CramWriter::CramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options)
    : ReadWriter(path, options), reference_(reference) {
    auto it = this->options.find("bases_per_container");
    if (it != this->options.end()) {
        int64_t v = 0;
        if (readWholeInt64(it->second.c_str(), 1, INT64_MAX, &v) != NumberText::Ok)
            throw InvalidArgument(formatError(ERR_FMT("%s: Invalid %s value %s\n"), "cram_write_options",
                                              "bases_per_container", it->second.c_str()));
        basesPerContainer_ = v;
        this->options.erase(it);
    }
    takeIndexName(this->options, &outputIndexFile_, &hasIndexName_);
    it = this->options.find("multi_ref_per_slice");
    if (it != this->options.end()) {
        // A bare key switches the mode on, as for the handle's own options.
        const std::string text = it->second.empty() ? "1" : it->second;
        if (readWholeInt<int32_t>(text.c_str(), -1, 1, &multiRefPerSlice_) != NumberText::Ok)
            throw InvalidArgument(formatError(ERR_FMT("%s: Invalid %s value %s\n"), "cram_write_options",
                                              "multi_ref_per_slice", text.c_str()));
    }
}

// One container in the ring.
struct CramWriter::Block {
    std::future<void> done;  // the encoding task; waiting rethrows its exception
    cram_file* fd = nullptr;
    cram_container_ptr container;
    // 0 after hand-over, the encoder's result once encoded, -2 when writing
    // failed. Set by the thread that encoded or wrote the block.
    std::atomic<int32_t> status{0};
    int64_t bidx = 0;  // write order number
    WriteError error;  // of a failed write (status -2)
};

// The ordered write ring: at most `size` containers in flight; block bidx
// waits in slot bidx % size until every earlier block was written.
struct CramWriter::thread_coop_data {
    thread_coop* pool = nullptr;
    CramWriter* writer = nullptr;
    int32_t size = 0;
    std::unique_ptr<Block[]> blocks;
    std::deque<Block*> pending;  // handed to the pool, oldest first
    std::deque<Block*> free;
    std::unique_ptr<std::atomic<Block*>[]> slots;
    std::atomic<int64_t> oidx{0};  // next block to write
    std::atomic<bool> abandoned{false};  // the writer is being destroyed: write nothing more

    thread_coop_data(thread_coop* p, CramWriter* w, int32_t n)
        : pool(p), writer(w), size(n), blocks(new Block[(size_t)n]), slots(new std::atomic<Block*>[(size_t)n]) {
        for (int32_t i = 0; i < n; ++i) {
            slots[(size_t)i].store(nullptr);
            free.push_back(&blocks[(size_t)i]);
        }
    }

    // Writes the next block when it is ready: true when one was written.
    bool writeNext() {
        if (abandoned.load()) return false;
        const int64_t o = oidx.load();
        const size_t slot = (size_t)(o % size);
        Block* b = slots[slot].exchange(nullptr);
        if (!b) return false;
        if (b->bidx != o) {
            // A block of a later turn of the ring.
            assert(b->bidx > o && "b->bidx > bidx");
            assert((size_t)(b->bidx % size) == slot && "b->bidx % size == slot");
            slots[slot].store(b);
            return false;
        }
        if (b->status.load() < 0) return false;
        if (writer->writeContainer(std::move(b->container), &b->error) < 0) {
            b->status.store(-2);
            return false;
        }
        // From here on the writer may reuse the block.
        const int64_t before = oidx.fetch_add(1);
        assert(before == o && "oidx == bidx");
        (void)before;
        return true;
    }

    // Writes every ready block in order; any thread may run it.
    void write() {
        while (writeNext()) {
        }
    }

    bool written(const Block* b) const { return oidx.load() > b->bidx; }

    // Waits for a block's encoding task, running queued pool work meanwhile.
    void wait(Block* b) {
        pool->work(0);
        std::future<void> f = std::move(b->done);
        f.get();
    }

    // A block whose task is done but that is not written yet: writes it if
    // it is its turn, and waits while another thread writes it.
    void finish(Block* b) {
        if (b->status.load() < 0 || written(b)) return;
        if (oidx.load() == b->bidx) writeNext();
        while (b->status.load() >= 0 && oidx.load() == b->bidx) pool->work(0);
    }
};

CramWriter::~CramWriter() {
    // Close is explicit (doneBam): here queued encodings are only waited
    // for, and records still pending are dropped, not encoded and written.
    abandonRing();
    if (cram_ && cram_->file()) cram_->file()->unfinished = 1;
}

void CramWriter::setError(int code, const char* text) {
    errorCode_ = code;
    errorText_ = text;
}

int CramWriter::fail(int code, const char* text) {
    failed_ = true;
    setError(code, text);
    return -1;
}

int CramWriter::failFromBlock(const Block* b) {
    if (b->status.load() == -2) return fail(b->error.code, b->error.text.c_str());
    return fail(512, "Failed to encode container");
}

void CramWriter::open(const char* p, const bam_header_t* header, int writeHeader, int buildIndex) {
    // Block numbers restart with the file; blocks of an unfinished earlier
    // file are only waited for.
    thread_coop* pool = ring_ ? ring_->pool : nullptr;
    abandonRing();
    // An earlier file that was never closed stays unfinished (no end-of-file
    // container), and nothing of it reaches the new file or its shard data.
    if (cram_ && cram_->file()) cram_->file()->unfinished = 1;
    cram_.reset();
    indexBuilder_.reset();
    pending_.clear();
    ReadWriter::open(p, header, writeHeader, buildIndex);
    this->writeHeader = writeHeader;
    header_ = header;
    openedPath = p ? p : path;
    if (!reference_)
        throw InvalidArgument(formatError(ERR_FMT("CramWriter: cram output requires reference\n")));
    if (writeHeader && buildIndex)
        indexBuilder_.reset(new CramIndexHelper(openedPath, header ? header->n_ref : 0,
                                                indexNameFor(openedPath, outputIndexFile_, hasIndexName_)));
    cram_ = openCramOutput(openedPath, reference_, options, header, writeHeader != 0);
    // Containers the library itself ends come back here, to be encoded and
    // written in order with the others and indexed.
    cram_->file()->caller_flushes = 1;
    lastTid_ = -2;
    pendingBases_ = 0;
    nextBlockIndex_ = 0;
    // A new file learns its own compression choices: serial again until
    // one of its containers is adopted.
    adoptedContainers_ = 0;
    failed_ = false;
    if (pool) enableAsync(pool);
}

int CramWriter::write(const bam1_t* b) {
    if (failed_ || !cram_) return -1;
    if (b->core.refID != lastTid_) {
        if (!multiRefPerSlice_ && flush() < 0) return -1;
        lastTid_ = b->core.refID;
    }
    int rc = cram_->write(b);
    pendingBases_ += b->core.l_seq;
    cram_file* fd = cram_->file();
    if (fd->ended_ctr) {
        // The record started a new container; the one it ended goes first.
        cram_container_ptr ended = std::move(fd->ended_ctr);
        pendingBases_ = 0;
        if (flushContainer(std::move(ended)) < 0) return -1;
        if (rc >= 0) pendingBases_ = b->core.l_seq;
    }
    if (rc < 0) {
        setError(cram_->errorCode(), cram_->errorText());
        return rc;
    }
    cram_container* c = fd->ctr.get();
    if (pendingBases_ >= basesPerContainer_ || (c && cram_container_records(c) >= cram_container_capacity(c)))
        return flush();
    return rc;
}

int CramWriter::flush() {
    static ProfileCounter* timer = getProfileCounter("CramWriter::flush");
    ProfileTimer t(timer);
    cram_file* fd = cram_->file();
    if (!fd->ctr) return 0;
    return flushContainer(std::move(fd->ctr));
}

int CramWriter::flushContainer(cram_container_ptr c) {
    static ProfileCounter* timer = getProfileCounter("cram::encode_container");
    if (failed_) return -1;
    if (cram_container_records(c.get()) == 0) return 0;
    if (ring_ && adoptedContainers_ > 0) return handOver(std::move(c));
    cram_file* fd = cram_->file();
    // Once a container's choices were adopted every container starts from
    // them and none flows back, with a ring or without: the bytes do not
    // depend on the thread count.
    if (adoptedContainers_ > 0) cram_container_save_metrics(fd, c.get());
    int rc;
    {
        ProfileTimer t(timer);
        rc = cram_container_encode(fd, c.get());
    }
    if (rc < 0) return fail(512, "Failed to encode container");
    if (adoptedContainers_ == 0 && cram_container_restore_metrics(fd, c.get(), pendingBases_ >= basesPerContainer_) >= 0)
        ++adoptedContainers_;
    WriteError err;
    rc = writeContainer(std::move(c), &err);
    if (rc < 0) return fail(err.code, err.text.c_str());
    pendingBases_ = 0;
    return rc;
}

int CramWriter::handOver(cram_container_ptr c) {
    static ProfileCounter* timer = getProfileCounter("cram::encode_container");
    static ProfileCounter* poolTimer = getProfileCounter("CramWriter::encode_on_pool");
    thread_coop_data* ring = ring_.get();
    Block* b = nullptr;
    if (!ring->free.empty()) {
        b = ring->free.back();
        ring->free.pop_back();
    } else {
        // Every block is in flight: the oldest must be written before its
        // block takes the next container.
        assert(!ring->pending.empty() && "a block in flight");
        b = ring->pending.front();
        ring->pending.pop_front();
        try {
            ring->wait(b);
        } catch (...) {
            fail(512, "Failed to encode container");
            throw;
        }
        ring->finish(b);
        if (b->status.load() < 0) return failFromBlock(b);  // this block stays out of the ring
    }
    b->fd = cram_->file();
    b->container = std::move(c);
    b->status.store(0);
    b->error = WriteError();
    b->bidx = nextBlockIndex_++;
    cram_container_save_metrics(b->fd, b->container.get());
    b->done = coop_async(ring->pool, [ring, b] {
        int rc;
        {
            ProfileTimer t(timer);
            ProfileTimer p(poolTimer);
            rc = cram_container_encode(b->fd, b->container.get());
        }
        ring->writer->poolEncoded_++;
        b->status.store(rc);
        if (rc < 0) return;
        ring->slots[(size_t)(b->bidx % ring->size)].store(b);
        ring->write();
    });
    ring->pending.push_back(b);
    pendingBases_ = 0;
    return 0;
}

int CramWriter::drainRing() {
    if (!ring_) return 0;
    std::exception_ptr thrown;
    int rc = failed_ ? -1 : 0;  // after a failure nothing more is written
    thread_coop_data* ring = ring_.get();
    while (!ring->pending.empty()) {
        Block* b = ring->pending.front();
        ring->pending.pop_front();
        try {
            ring->wait(b);
        } catch (...) {
            if (!thrown) thrown = std::current_exception();
            continue;
        }
        if (thrown || rc < 0) continue;  // later blocks are not written after a failure
        ring->finish(b);
        if (b->status.load() < 0)
            rc = failFromBlock(b);
        else if (!ring->written(b))
            rc = fail(512, "Failed to encode container");
    }
    ring_.reset();
    if (thrown) {
        fail(512, "Failed to encode container");
        std::rethrow_exception(thrown);
    }
    return rc;
}

void CramWriter::abandonRing() {
    if (!ring_) return;
    ring_->abandoned.store(true);
    for (Block* b : ring_->pending) {
        try {
            ring_->wait(b);
        } catch (...) {
            // Cleaning up: the failure was or will not be reported.
        }
    }
    ring_.reset();
}

void CramWriter::enableAsync(thread_coop* pool) {
    if (ring_ && drainRing() < 0)
        throw RuntimeError(
            formatError(ERR_FMT("Failed to write to %s: %s\n"), openedPath.c_str(), errorText()));
    // A pool without workers would never run the encodings: stay serial.
    if (!pool || pool->workerCount() == 0) return;
    const int32_t size = (int32_t)std::min<size_t>(pool->workerCount(), 32);
    ring_.reset(new thread_coop_data(pool, this, size));
}

int CramWriter::writeContainer(cram_container_ptr c, WriteError* err) {
    cram_file* fd = cram_->file();
    const int64_t offset = cram_stream_tell(fd->stream.get());
    std::vector<CramIndexEntry> entries;
    if (buildIndex) cram_container_index_entries(c.get(), offset, &entries);
    c->enc.reset();  // the encoder's state is not needed any more
    errno = 0;
    int rc = writeHeader ? cram_write_container(fd, c.get()) : cram_write_container_body(fd, c.get());
    if (rc < 0) {
        if (errno) {
            err->code = errno;
            err->text = strerror(errno);
        } else {
            err->code = 256;
            err->text = "Failed to flush container";
        }
        return -1;
    }
    pending_.entries.insert(pending_.entries.end(), entries.begin(), entries.end());
    if (writeHeader) {
        if (indexBuilder_) {
            for (const CramIndexEntry& e : pending_.entries) indexBuilder_->addEntry(e);
            pending_.entries.clear();
        }
    } else {
        pending_.containers.push_back(std::move(c));
    }
    return rc;
}

int CramWriter::doneBam() {
    // A failure stays latched: closing again fails too.
    int rc = failed_ ? -1 : 0;
    if (cram_) {
        if (failed_ || flush() < 0) rc = -1;
        if (drainRing() < 0) rc = -1;
        // After a failure nothing more is encoded, and the output does not
        // get the end-of-file container of a complete file.
        if (rc < 0) cram_->file()->unfinished = 1;
        if (rc == 0 && cram_->close() < 0) {
            setError(cram_->errorCode(), cram_->errorText());
            rc = -1;
        }
        cram_.reset();
    }
    if (indexBuilder_) {
        if (rc == 0) indexBuilder_->close();
        indexBuilder_.reset();
    }
    if (rc < 0) return rc;
    if (!writeHeader) {
        auto* d = new CramData();
        d->entries.swap(pending_.entries);
        d->containers.swap(pending_.containers);
        delete data;
        data = d;
    }
    return 0;
}

// ---------------------------------------------------------------- ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options)
    : path_(path), reference_(reference), options_(options) {
    options_.erase("bases_per_container");
    takeIndexName(options_, &outputIndexFile_, &hasIndexName_);
}

ParallelCramWriter::~ParallelCramWriter() {
    try {
        if (!closed_ && out_) {
            // An unfinished output is not completed: no index for it, no
            // end-of-file container.
            indexBuilder_.reset();
            if (out_->file()) out_->file()->unfinished = 1;
            out_->close();
        }
    } catch (const Exception&) {
    }
}

void ParallelCramWriter::open(const bam_header_t* header) {
    if (!reference_) throw InvalidArgument(formatError(ERR_FMT("CramWriter: cram output requires reference\n")));
    out_ = openCramOutput(path_, reference_, options_, header, true);
    indexBuilder_.reset(
        new CramIndexHelper(path_, header ? header->n_ref : 0, indexNameFor(path_, outputIndexFile_, hasIndexName_)));
}

void ParallelCramWriter::merge(Result* result) {
    std::unique_ptr<Result> owned(result);
    std::unique_ptr<IOHandle> tmp = cram_stream_open(result->path.c_str(), "r");
    if (!tmp)
        throw InvalidArgument(
            formatError(ERR_FMT("Failed to open file %s, %s\n"), result->path.c_str(), strerror(errno)));
    CramData* d = dynamic_cast<CramData*>(result->data);
    cram_file* fd = out_->file();
    if (d) {
        size_t cursor = 0;
        for (cram_container_ptr& c : d->containers) {
            const int64_t source = cursor < d->entries.size() ? d->entries[cursor].container_offset : -1;
            const int64_t offset = cram_stream_tell(fd->stream.get());
            errno = 0;
            if (cram_container_restamp(fd, c.get()) < 0 || cram_write_container_from(fd, c.get(), nullptr, tmp.get()) < 0)
                throw InvalidArgument(formatError(ERR_FMT("Failed to merge tmp file %s, %s\n"), result->path.c_str(),
                                                  strerror(errno ? errno : EIO)));
            int32_t sliceNumber = -1, lastOffset = INT32_MIN;
            for (; cursor < d->entries.size() && d->entries[cursor].container_offset == source; ++cursor) {
                CramIndexEntry& e = d->entries[cursor];
                if (e.slice_offset != lastOffset) {
                    lastOffset = e.slice_offset;
                    ++sliceNumber;
                }
                const cram_slice* sl = c->slices[(size_t)sliceNumber].get();
                e.slice_offset = c->landmark[(size_t)sliceNumber];
                e.slice_size = (int32_t)(sl->hdr_size + sl->data_size);
                e.container_offset = offset;
            }
            c.reset();
        }
        for (const CramIndexEntry& e : d->entries) indexBuilder_->addEntry(e);
    }
    cram_stream_close(std::move(tmp));
    removeScratchFile(result->path);
}

void ParallelCramWriter::close() {
    if (closed_) return;
    closed_ = true;
    if (indexBuilder_) {
        indexBuilder_->close();
        indexBuilder_.reset();
    }
    if (out_ && out_->close() < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), path_.c_str(), out_->errorText()));
    out_.reset();
}

#include "readdata/cram/CramWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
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
    if (path == "-") return "";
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
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(it->second.c_str(), &end, 10);
        if (it->second.empty() || *end || errno || v <= 0)
            throw InvalidArgument(formatError(ERR_FMT("%s: Invalid %s value %s\n"), "cram_write_options",
                                              "bases_per_container", it->second.c_str()));
        basesPerContainer_ = v;
        this->options.erase(it);
    }
    takeIndexName(this->options, &outputIndexFile_, &hasIndexName_);
    it = this->options.find("multi_ref_per_slice");
    if (it != this->options.end()) multiRefPerSlice_ = it->second.empty() ? 1 : atoi(it->second.c_str());
}

CramWriter::~CramWriter() {
    // Close is explicit (doneBam): records still pending are dropped, not
    // encoded and written from here.
    if (cram_ && cram_->file()) cram_->file()->ctr.reset();
}

void CramWriter::setError(int code, const char* text) {
    errorCode_ = code;
    errorText_ = text;
}

void CramWriter::open(const char* p, const bam_header_t* header, int writeHeader, int buildIndex) {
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
    lastTid_ = -2;
    pendingBases_ = 0;
    failed_ = false;
}

int CramWriter::write(const bam1_t* b) {
    if (failed_ || !cram_) return -1;
    if (b->core.refID != lastTid_) {
        if (!multiRefPerSlice_ && flush() < 0) return -1;
        lastTid_ = b->core.refID;
    }
    int rc = cram_->write(b);
    pendingBases_ += b->core.l_seq;
    if (rc < 0) {
        setError(cram_->errorCode(), cram_->errorText());
        return rc;
    }
    cram_container* c = cram_->file()->ctr.get();
    if (pendingBases_ >= basesPerContainer_ || (c && cram_container_records(c) >= cram_container_capacity(c)))
        return flush();
    return rc;
}

int CramWriter::flush() {
    cram_file* fd = cram_->file();
    if (!fd->ctr) return 0;
    cram_container_ptr c = std::move(fd->ctr);
    if (cram_container_encode(fd, c.get()) < 0) {
        failed_ = true;
        setError(512, "Failed to encode container");
        return -1;
    }
    int rc = writeContainer(std::move(c));
    if (rc >= 0) pendingBases_ = 0;
    return rc;
}

int CramWriter::writeContainer(cram_container_ptr c) {
    cram_file* fd = cram_->file();
    const int64_t offset = cram_stream_tell(fd->stream.get());
    std::vector<CramIndexEntry> entries;
    if (buildIndex) cram_container_index_entries(c.get(), offset, &entries);
    c->enc.reset();  // the encoder's state is not needed any more
    errno = 0;
    int rc = writeHeader ? cram_write_container(fd, c.get()) : cram_write_container_body(fd, c.get());
    if (rc < 0) {
        failed_ = true;
        if (errno)
            setError(errno, strerror(errno));
        else
            setError(256, "Failed to flush container");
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
    int rc = 0;
    if (cram_) {
        if (failed_ || flush() < 0) {
            rc = -1;
            cram_->file()->ctr.reset();  // nothing more is encoded after a failure
        }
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
            // An unfinished output is not completed: no index for it.
            indexBuilder_.reset();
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
    unlink(result->path.c_str());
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

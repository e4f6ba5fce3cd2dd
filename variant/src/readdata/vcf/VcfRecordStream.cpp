#include "readdata/vcf/VcfRecordStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/genome/VcfInfoEnd.h"
#include "readdata/io/IOHandle.h"
#include "base/Settings.h"

bool vcfLineLess(const VcfLineRecord& a, const VcfLineRecord& b) {
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.pos != b.pos) return a.pos < b.pos;
    return std::strcmp(a.text, b.text) < 0;
}

int64_t parseByteSize(const char* text) {
    const int64_t def = 1048576;
    if (!text || !*text) return def;
    char* e;
    const long v = std::strtol(text, &e, 10);
    if (v <= 0) return def;
    switch (*e) {
    case 0: return v;
    case 'K': case 'k': return int64_t(v) << 10;
    case 'M': case 'm': return int64_t(v) << 20;
    case 'G': case 'g': return int64_t(v) << 30;
    default: return def;
    }
}

int vcfMaxLen() {
    static const int len = [] {
        const int64_t v = parseByteSize(settingValue(Setting::VcfMaxLen));
        // Sizes of 2 GiB and more do not fit the record lengths.
        return v > 0x7fffffff ? 1048576 : int(v);
    }();
    return len;
}

int vcfRecordSpan(const char* line, int pos) {
    // Tabs 3 and 4 bound REF; INFO follows tab 7.
    const char* tab[8] = {};
    int n = 0;
    for (const char* p = line; *p && *p != '\n' && n < 8; ++p)
        if (*p == '\t') tab[n++] = p;
    int span = n >= 4 ? int(tab[3] - tab[2] - 1) : 1;
    if (n >= 7) {
        const char* info = tab[6] + 1;
        const char* stop = n >= 8 ? tab[7] : info + std::strcspn(info, "\t\n");
        uint32_t end;
        if (vcfInfoEnd(std::string_view(info, size_t(stop - info)), end) == InfoEnd::Found) {
            const int64_t s = int64_t(end) - (pos - 1);
            span = s > INT_MAX ? INT_MAX : int(s);
        }
    }
    // A record must cover at least its own position to be found by a query.
    return span < 1 ? 1 : span;
}

int vcfLinePos(const char* p) {
    int64_t v = 0;
    const char* d = p;
    for (; *d >= '0' && *d <= '9'; ++d) {
        v = v * 10 + (*d - '0');
        if (v > INT32_MAX) return -1;
    }
    return d == p || *d != '\t' || v == 0 ? -1 : int(v);
}

// ---------------------------------------------------------------- VcfHandle

VcfHandle::VcfHandle(const std::string& n, const std::vector<Contig>* c, const std::string& p)
    : name(n), contigs(c), path(p) {
    for (size_t i = 0; i < contigs->size(); ++i) contigIndex[(*contigs)[i].name] = int(i);
    io = openIOHandleGz(path.c_str(), "r");
    if (!io)
        throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"), name.c_str(),
                                       path.c_str(), std::strerror(errno)));
}

VcfHandle::VcfHandle(const VcfHandle& o)
    : name(o.name), contigs(o.contigs), contigIndex(o.contigIndex), path(o.path) {
    io = o.io->dup();
    if (!io)
        throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"), name.c_str(),
                                       path.c_str(), std::strerror(errno)));
}

VcfHandle::~VcfHandle() = default;

void VcfHandle::setRange(int64_t b, int64_t e) {
    begin = b;
    end = e;
    if (io->seek(off_t(b), 0) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: %s"), name.c_str(), io->strerror()));
}

bool VcfHandle::atEnd() { return end >= 1 && io->seek(0, 1) >= end; }

VcfHandle::FetchState::~FetchState() { release(); }

void VcfHandle::FetchState::release() {
    std::free(line);
    std::free(block);
    line = block = nullptr;
    pending = nullptr;
    records.clear();
    handle = nullptr;
    current = nullptr;
}

bool VcfHandle::FetchState::next() {
    if (nextIndex < records.size()) {
        current = &records[nextIndex++];
        return true;
    }
    return fill();
}

bool VcfHandle::FetchState::parse(const char* text, int length) {
    char* copy = block + used;
    std::memcpy(copy, text, size_t(length));
    const char* tab = std::strchr(copy, '\t');
    if (!tab)
        throw RuntimeError(formatError(ERR_FMT("%s: %s is corrupted"), handle->name.c_str(),
                                       handle->path.c_str()));
    auto it = handle->contigIndex.find(std::string(copy, size_t(tab - copy)));
    if (it == handle->contigIndex.end()) return false;
    const char* t2 = std::strchr(tab + 1, '\t');
    const char* t3 = t2 ? std::strchr(t2 + 1, '\t') : nullptr;
    const char* t4 = t3 ? std::strchr(t3 + 1, '\t') : nullptr;
    if (!t4)
        throw RuntimeError(formatError(ERR_FMT("%s: %s is corrupted"), handle->name.c_str(),
                                       handle->path.c_str()));
    VcfLineRecord r;
    r.contig = it->second;
    r.pos = vcfLinePos(tab + 1);
    if (r.pos < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: %s is corrupted: a line of contig %.*s has a bad POS\n"),
                                       handle->name.c_str(), handle->path.c_str(), int(tab - copy), copy));
    r.length = length - 1;
    r.text = copy;
    r.span = vcfRecordSpan(copy, r.pos);
    records.push_back(r);
    used += length;
    return true;
}

bool VcfHandle::FetchState::fill() {
    if (!handle) return false;
    const int maxLen = vcfMaxLen();
    if (!block) {
        block = static_cast<char*>(std::malloc(size_t(maxLen)));
        line = static_cast<char*>(std::malloc(size_t(maxLen)));
        if (!block || !line) throw std::bad_alloc();
        lineCapacity = maxLen;
    }
    records.clear();
    used = 0;
    nextIndex = 0;
    if (pending) {
        pending = nullptr;
        parse(line, pendingLength);
    }
    IOHandle* io = handle->io.get();
    for (;;) {
        if (handle->atEnd()) break;
        const ssize_t n = io->read_until(line, size_t(lineCapacity - 1), '\n');
        if (n <= 0) break;
        if (n == lineCapacity - 1 && line[n - 1] != '\n')
            // Longer than any line the buffers can hold: not a record.
            throw RuntimeError(formatError(ERR_FMT("%s: %s is corrupted"), handle->name.c_str(),
                                           handle->path.c_str()));
        if (line[0] == '#') continue;
        line[n] = 0;
        const int len = int(n) + 1;
        if (used + len > maxLen) {
            pending = line;
            pendingLength = len;
            break;
        }
        parse(line, len);
    }
    if (io->error())
        throw RuntimeError(formatError(ERR_FMT("%s: %s"), handle->name.c_str(), io->strerror()));
    if (records.empty()) return false;
    return next();
}

// ---------------------------------------------------------------- streams

void freeVcfLineRecord(VcfLineRecord* r) {
    if (!r) return;
    std::free(r->text);
    delete r;
}

VcfRecordStream::~VcfRecordStream() {}

VcfRecordStream::FetchState::~FetchState() { clear(); }

void VcfRecordStream::FetchState::clear() {
    freeVcfLineRecord(current);
    current = nullptr;
    stream = nullptr;
}

bool VcfRecordStream::FetchState::fetch() { return stream && stream->fetch(&current) > 0; }

bool VcfRecordStream::FetchState::next() {
    if (!stream) return false;
    if (fetch()) return true;
    clear();
    return false;
}

bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a,
                                    const VcfRecordStream::iterator& b) {
    const VcfLineRecord* ra = a.state ? a.state->current : nullptr;
    const VcfLineRecord* rb = b.state ? b.state->current : nullptr;
    if (!ra) return rb != nullptr;
    if (!rb) return false;
    return vcfLineLess(*rb, *ra);
}

AggregateVcfRecordStream::~AggregateVcfRecordStream() {}

void AggregateVcfRecordStream::addHandle(VcfHandle* h) {
    auto st = std::make_shared<VcfHandle::FetchState>(h);
    if (!st->fill()) {
        st->release();
        return;
    }
    queue_.push(VcfHandle::iterator{st});
}

int AggregateVcfRecordStream::fetch(VcfLineRecord** rec) {
    if (queue_.empty()) return 0;
    VcfHandle::iterator top = queue_.top();
    const VcfLineRecord* cur = top.state->current;
    VcfLineRecord* r = *rec;
    if (r)
        std::free(r->text);
    else
        *rec = r = new VcfLineRecord();
    r->contig = cur->contig;
    r->pos = cur->pos;
    r->length = cur->length;
    r->span = cur->span;
    r->text = static_cast<char*>(std::malloc(size_t(cur->length) + 1));
    if (!r->text) throw std::bad_alloc();
    std::memcpy(r->text, cur->text, size_t(cur->length) + 1);
    queue_.pop();
    if (!top.state->next())
        top.state->release();
    else
        queue_.push(top);
    return 1;
}

// ---------------------------------------------------------------- async

AsyncAggregateVcfRecordStream::RecordBuffer::RecordBuffer() : slots(size_t(capacity)) {}

AsyncAggregateVcfRecordStream::RecordBuffer::~RecordBuffer() {
    for (VcfLineRecord& r : slots) std::free(r.text);
}

void AsyncAggregateVcfRecordStream::RecordBufferQueue::push(RecordBuffer* b) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (closed_) {
        delete b;
        return;
    }
    if (b)
        items_.push_back(b);
    else
        closed_ = true;
    notEmpty_.notify_all();
}

AsyncAggregateVcfRecordStream::RecordBuffer* AsyncAggregateVcfRecordStream::RecordBufferQueue::pop() {
    std::unique_lock<std::mutex> lk(mutex_);
    notEmpty_.wait(lk, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return nullptr;
    RecordBuffer* b = items_.front();
    items_.pop_front();
    return b;
}

bool AsyncAggregateVcfRecordStream::RecordBufferQueue::closed() {
    std::lock_guard<std::mutex> lk(mutex_);
    return closed_;
}

std::deque<AsyncAggregateVcfRecordStream::RecordBuffer*>
AsyncAggregateVcfRecordStream::RecordBufferQueue::drain() {
    std::lock_guard<std::mutex> lk(mutex_);
    std::deque<RecordBuffer*> out;
    out.swap(items_);
    closed_ = true;
    notEmpty_.notify_all();
    return out;
}

void AsyncAggregateVcfRecordStream::start() {
    for (int i = 0; i < 3; ++i) freeBuffers_.push(new RecordBuffer());
    thread_ = std::thread([this] { fill(); });
}

void AsyncAggregateVcfRecordStream::fill() {
    try {
        for (;;) {
            // Owned here until handed on, so a failing fetch does not lose it.
            std::unique_ptr<RecordBuffer> b(freeBuffers_.pop());
            if (!b) break;
            b->count = 0;
            b->next = 0;
            b->bytes = 0;
            while (b->bytes < b->byteLimit && b->count < b->capacity) {
                VcfLineRecord* slot = &b->slots[size_t(b->count)];
                if (source->fetch(&slot) <= 0) {
                    filledBuffers_.push(b.release());
                    filledBuffers_.push(nullptr);
                    return;
                }
                b->bytes += slot->length + 24;
                ++b->count;
            }
            filledBuffers_.push(b.release());
        }
    } catch (...) {
        // The reader learns of it when it reaches this point of the stream.
        error_ = std::current_exception();
    }
    filledBuffers_.push(nullptr);
}

int AsyncAggregateVcfRecordStream::fetch(VcfLineRecord** rec) {
    for (;;) {
        if (current_ && current_->next < current_->count) break;
        if (current_) {
            freeBuffers_.push(current_);
            current_ = nullptr;
        }
        current_ = filledBuffers_.pop();
        if (!current_) {
            // Closed: either the source ended or the background read failed.
            if (error_) std::rethrow_exception(error_);
            return 0;
        }
        current_->next = 0;
    }
    if (!*rec) {
        *rec = new VcfLineRecord();
        (*rec)->span = 1;
    }
    std::swap(**rec, current_->slots[size_t(current_->next)]);
    ++current_->next;
    return 1;
}

AsyncAggregateVcfRecordStream::~AsyncAggregateVcfRecordStream() {
    // Closing the free queue stops the reader at its next batch, so an early
    // destruction does not wait for the whole source.
    for (RecordBuffer* b : freeBuffers_.drain()) delete b;
    if (thread_.joinable()) thread_.join();
    for (RecordBuffer* b : freeBuffers_.drain()) delete b;
    for (RecordBuffer* b : filledBuffers_.drain()) delete b;
    delete current_;
    if (ownsSource) delete source;
}

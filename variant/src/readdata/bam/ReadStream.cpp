/*
 * Reads records from one BAM handle, reads any stream ahead in the background, and supplies the
 * tag order and group sizes the merge templates use. In the read-ahead stream two buffers
 * circulate: fill takes them from free, loads them from the inner stream and queues them in data,
 * and read empties them through current and gives them back. The mutex guards both queues and the
 * two end flags, while current and pending belong to the reading thread. One fill runs at a time,
 * which keeps the records in order.
 */
#include "readdata/bam/ReadStream.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "readdata/bam/BamHandle.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/bam/ReadFileHeader.h"
#include "base/ThreadCoop.h"

// ------------------------------------------------------------ comparators

namespace {
// Two letters and a terminator that stays zero, so tag() is a C string. An empty first letter
// means no tag is set, and BamTagLess then treats all records as equal.
char g_sortTag[3] = {0, 0, 0};
}

void BamTagLess::setTag(const char* tag) {
    g_sortTag[0] = tag && tag[0] ? tag[0] : 0;
    g_sortTag[1] = tag && tag[0] ? tag[1] : 0;
}

const char* BamTagLess::tag() { return g_sortTag; }

bool BamTagLess::operator()(const bam1_t* a, const bam1_t* b) const {
    const uint8_t* p = g_sortTag[0] ? bam1_aux_find(a, g_sortTag) : nullptr;
    const uint8_t* q = g_sortTag[0] ? bam1_aux_find(b, g_sortTag) : nullptr;
    // True only when a lacks the tag and b has it. Two records without it are equivalent here;
    // their names are not compared.
    if (!p || !q) return !p && q;
    int r;
    const bool textP = *p == 'Z' || *p == 'H', textQ = *q == 'Z' || *q == 'H';
    if (textP && textQ) {
        r = strcmp(reinterpret_cast<const char*>(p + 1), reinterpret_cast<const char*>(q + 1));
    } else {
        // Anything but a pair of text values is compared by its stored bytes after the type byte;
        // when one value begins the other, the shorter comes first.
        const size_t lp = bam1_aux_value_size(p), lq = bam1_aux_value_size(q);
        r = memcmp(p + 1, q + 1, std::min(lp, lq));
        if (!r && lp != lq) r = lp < lq ? -1 : 1;
    }
    if (r) return r < 0;
    return bam_qname_less(a, b);
}

// ------------------------------------------------------------ BamStream

int BamStream::readHeader() { return handle->readHeader(); }

bam_header_t* BamStream::header() { return handle->header(); }

int BamStream::read(bam1_t*& record, int& streamIndex) {
    streamIndex = index;
    if (!record) record = bam1_init();
    const int r = handle->bam_read1(record);
    // A negative result is a failure and must not pass for the end of input, which is 0.
    if (r < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s off %ld\n"), handle->getPath().c_str(),
                                       handle->errorText(), long(handle->tell())));
    if (r == 0) return 0;
    bam1_aux_drop_pg(record);
    return 1;
}

// ------------------------------------------------------------ merges

void remapRecordContigs(ReadFileHeader* header, bam1_t* record, int input) { header->translateTids(record, input); }

int mergedContigCount(ReadFileHeader* header) { return int(header->contigs.size()); }

int poolThreadCount(thread_coop* pool) { return pool ? int(pool->workerCount()) : 1; }

void applyGroupSetting(const char* text, int* groups, int* upperGroups) {
    if (!text) return;
    // "n" or "n/m", each read whole; anything else leaves the defaults.
    const char* slash = strchr(text, '/');
    const std::string first(text, slash ? size_t(slash - text) : strlen(text));
    int64_t n = 0, m = 0;
    // Both numbers are checked before either is stored, so "4/x" changes neither setting.
    if (readWholeInt64(first.c_str(), INT64_MIN, INT64_MAX, &n) != NumberText::Ok ||
        (slash && readWholeInt64(slash + 1, INT64_MIN, INT64_MAX, &m) != NumberText::Ok)) {
        warnSettingIgnored(Setting::RsGrp, text, "a whole number or two as n/m");
        return;
    }
    *groups = n < 1 ? 1 : int(std::min<int64_t>(n, 1 << 20));
    // Clamped while still 64 bits wide, so the conversion to int cannot overflow. A value of 1 or
    // less turns the second level off in hierarchyLayout.
    if (slash) *upperGroups = int(std::max<int64_t>(std::min<int64_t>(m, 1 << 20), -1));
}

HierarchyLayout hierarchyLayout(int inputs, int groups, int upperGroups) {
    HierarchyLayout l;
    if (inputs <= 0) return l;
    if (groups < 1) groups = 1;
    // Rounded up so the groups cover all inputs: 10 inputs in 4 groups give t = 3 and sizes 3, 3,
    // 3, 1. With 5 inputs, t = 2 gives 2, 2, 1 and the fourth group is dropped as empty.
    const int t = (inputs - 1) / groups + 1;
    for (int g = 0; g < groups; ++g) {
        const int b = g * t, e = std::min(inputs, (g + 1) * t);
        if (e > b) l.firstLevel.push_back(e - b);
    }
    const int c = int(l.firstLevel.size());
    // A second level is built only if it reduces the number of streams: 4 first-level streams with
    // upperGroups 2 give s = 2 and sizes 2, 2.
    if (upperGroups > 1 && c > upperGroups) {
        const int s = (c - 1) / upperGroups + 1;
        for (int g = 0; g < upperGroups; ++g) {
            const int b = g * s, e = std::min(c, (g + 1) * s);
            if (e > b) l.secondLevel.push_back(e - b);
        }
    }
    return l;
}

// ------------------------------------------------------------ AsyncReadStream

AsyncReadStream::BamBuffer::BamBuffer(int cap)
    : capacity(cap), records(size_t(cap), bam1_t{}), indices(size_t(cap), 0) {}

AsyncReadStream::BamBuffer::~BamBuffer() {
    // The records are held by value, so only their data is freed. The :: is needed because the
    // enclosing class has a member named free.
    for (bam1_t& r : records) ::free(r.data);
}

// The inner stream is not owned and must outlive this one. A pool without workers counts as none,
// and the first fill then runs right here in the constructor.
AsyncReadStream::AsyncReadStream(ReadStream* inner, thread_coop* pool, int capacity, int64_t byteLimit)
    : pool(pool && pool->workerCount() > 0 ? pool : nullptr), inner(inner) {
    for (int i = 0; i < 2; ++i) {
        BamBuffer* b = new BamBuffer(capacity);
        b->byteLimit = byteLimit;
        free.push_back(b);
    }
    prefetch();
}

AsyncReadStream::~AsyncReadStream() {
    try {
        // The running fill uses this object and its buffers, so nothing may be deleted before it
        // is done. An exception must not leave the destructor, hence the exit.
        waitFill();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        discardRunOutputs(true);
        quick_exit(1);  // an input error, as on the main thread
    }
    delete current;
    for (BamBuffer* b : data) delete b;
    for (BamBuffer* b : free) delete b;
}

int AsyncReadStream::readHeader() { return inner->readHeader(); }

bam_header_t* AsyncReadStream::header() { return inner->header(); }

void AsyncReadStream::waitFill() {
    if (!pending.valid()) return;
    std::future<void> f = std::move(pending);
    f.get();
}

void AsyncReadStream::prefetch() {
    if (!pool) {
        fill();
        return;
    }
    // Two fills at once would read the inner stream concurrently and mix up the order of the
    // buffers.
    waitFill();
    pending = coop_async(pool, [this]() {
        try {
            fill();
        } catch (const Exception& e) {
            fprintf(stderr, "%s\n", e.what());
            discardRunOutputs(true);
            quick_exit(1);  // an input error, as on the main thread
        }
    });
}

void AsyncReadStream::fill() {
    std::vector<BamBuffer*> taken;
    {
        std::lock_guard<std::mutex> lk(mutex);
        // Taking the free buffers under the lock and loading them outside it lets read go on with
        // finished ones meanwhile.
        taken.assign(free.begin(), free.end());
        free.clear();
    }
    size_t t = 0;
    for (; t < taken.size(); ++t) {
        BamBuffer* b = taken[t];
        {
            std::lock_guard<std::mutex> lk(mutex);
            // Checked before each buffer; the ones not yet loaded are then deleted after the loop.
            if (closing || innerEnded) break;
        }
        b->count = 0;
        b->bytes = 0;
        b->position = 0;
        while (b->count < b->capacity) {
            bam1_t* slot = &b->records[size_t(b->count)];
            int index = 0;
            if (inner->read(slot, index) <= 0) break;
            // A buffer that grew far beyond its record goes back to the next
            // power of two, so one long record does not pin memory forever.
            if (slot->data_cap > 2 * slot->data_len && slot->data_cap > 1023) {
                // A record of 300 bytes in a 4096-byte buffer shrinks to 512.
                size_t cap = 1;
                while (cap < size_t(slot->data_len)) cap <<= 1;
                void* p = realloc(slot->data, cap);
                // A failed realloc leaves the old block valid, so the slot just keeps it.
                if (p) {
                    slot->data = static_cast<uint8_t*>(p);
                    slot->data_cap = int32_t(cap);
                }
            }
            b->indices[size_t(b->count)] = index;
            ++b->count;
            b->bytes += bam1_encoded_len(slot) + 32;
            // Tested after the record is stored, so a buffer may exceed the limit by its last
            // record, and a record larger than the limit still gets through.
            if (b->bytes >= b->byteLimit) break;
        }
        // After a short fill, slots behind the last record can still hold data from earlier use;
        // it is released up to the first empty slot.
        for (int k = b->count; k < b->capacity && b->records[size_t(k)].data; ++k) {
            bam1_t& r = b->records[size_t(k)];
            ::free(r.data);
            r.data = nullptr;
            r.data_cap = 0;
            r.data_len = 0;
        }
        // Stopping short of both limits means the inner stream ended. If the input ends exactly on
        // a full buffer, the next one comes out empty, is deleted and sets the flag.
        const bool ended = b->count < b->capacity && b->bytes < b->byteLimit;
        if (b->count == 0) {
            delete b;
        } else {
            std::lock_guard<std::mutex> lk(mutex);
            data.push_back(b);
        }
        taken[t] = nullptr;
        if (ended) {
            std::lock_guard<std::mutex> lk(mutex);
            innerEnded = true;
        }
    }
    // Buffers left over once the input ended or the stream closed.
    for (; t < taken.size(); ++t) delete taken[t];
}

int AsyncReadStream::read(bam1_t*& record, int& streamIndex) {
    for (;;) {
        if (current && current->position < current->count) {
            if (!record) record = bam1_init();
            // The caller's old data buffer lands in the slot, where a later fill reuses it.
            swapRecords(record, &current->records[size_t(current->position)]);
            streamIndex = current->indices[size_t(current->position)];
            ++current->position;
            return 1;
        }
        if (current) {
            std::lock_guard<std::mutex> lk(mutex);
            free.push_back(current);
            current = nullptr;
        }
        bool wait;
        {
            std::lock_guard<std::mutex> lk(mutex);
            wait = pending.valid() && data.empty();
        }
        if (wait) {
            if (pool) pool->work(0);
            waitFill();
        }
        bool refill;
        {
            std::lock_guard<std::mutex> lk(mutex);
            // After the wait above, an empty queue means the input is used up.
            if (data.empty() || closing) return 0;
            current = data.front();
            data.pop_front();
            current->position = 0;
            // Taking the last ready buffer starts the next fill, so the other one can load while
            // this one is read.
            refill = data.empty() && !innerEnded;
        }
        // Called after the lock is released: without a pool, fill runs on this thread and locks
        // the same mutex.
        if (refill) prefetch();
    }
}

void AsyncReadStream::close() {
    inner->close();
    {
        std::lock_guard<std::mutex> lk(mutex);
        // A running fill sees this before its next buffer and stops there. Records left in current
        // are still delivered by read; queued buffers are not.
        closing = true;
    }
    waitFill();
}

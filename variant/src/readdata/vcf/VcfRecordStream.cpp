/*
 * Reads VCF text into line records and supplies the helpers that order, measure, copy and free
 * them. A VcfHandle owns the open file, maps contig names to indexes and may be limited to a range
 * of offsets. Its FetchState hands out records through next(), which calls fill() when the batch
 * is used up; fill() reads lines and parse() copies them into one block that the records point
 * into. A record from next() is therefore good only until the next refill, and code that keeps one
 * needs its own copy through RecordTraits::assign. vcfMaxLen() fixes the size of both the line
 * buffer and the block.
 */
#include "readdata/vcf/VcfRecordStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/genome/VcfInfoEnd.h"
#include "readdata/io/IOHandle.h"
#include "base/DataNumber.h"
#include "base/Settings.h"

// Ties in contig and position are settled by the bytes of the line, so two records compare as
// equal only when their texts are the same. The texts must end in a zero.
bool vcfLineLess(const VcfLineRecord& a, const VcfLineRecord& b) {
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.pos != b.pos) return a.pos < b.pos;
    return std::strcmp(a.text, b.text) < 0;
}

// "4K" is read as 4 with a shift of 10, giving 4096. A null or empty text gives the default
// without a warning.
int64_t parseByteSize(const char* text) {
    const int64_t def = 1048576;
    if (!text || !*text) return def;
    // A whole positive number, with one K, M or G after it.
    std::string digits(text);
    int shift = 0;
    switch (digits.back()) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    default: break;
    }
    if (shift) digits.pop_back();
    int64_t v = 0;
    // The upper bound shrinks with the shift, so v << shift cannot overflow.
    if (readWholeInt64(digits.c_str(), 1, INT64_MAX >> shift, &v) != NumberText::Ok) {
        warnSettingIgnored(Setting::VcfMaxLen, text, "a whole positive number of bytes, with K, M or G after it");
        return def;
    }
    return v << shift;
}

int vcfMaxLen() {
    // The setting is read once, at the first call, and holds for the whole process. "2G" is
    // 2147483648, one more than an int holds, and so falls back to 1048576 rather than to the
    // largest int.
    static const int len = [] {
        const int64_t v = parseByteSize(settingValue(Setting::VcfMaxLen));
        // Sizes of 2 GiB and more do not fit the record lengths.
        return v > 0x7fffffff ? 1048576 : int(v);
    }();
    return len;
}

// Gives the number of positions a record covers: the length of REF, unless INFO gives an end,
// which then wins. A line with fewer than four tabs counts as 1.
int vcfRecordSpan(const char* line, int pos) {
    // Tabs 3 and 4 bound REF; INFO follows tab 7.
    const char* tab[8] = {};
    int n = 0;
    for (const char* p = line; *p && *p != '\n' && n < 8; ++p)
        if (*p == '\t') tab[n++] = p;
    int span = n >= 4 ? int(tab[3] - tab[2] - 1) : 1;
    if (n >= 7) {
        const char* info = tab[6] + 1;
        // Without an eighth tab INFO is the last column and stops at the line end.
        const char* stop = n >= 8 ? tab[7] : info + std::strcspn(info, "\t\n");
        uint32_t end;
        const std::string_view chrom(line, size_t(tab[0] - line));
        if (pos > 0 && vcfSpanEnd(std::string_view(info, size_t(stop - info)), chrom, uint32_t(pos), end) ==
                           InfoEnd::Found) {
            // Both ends count: pos 100 with end 150 covers 150 - 99 = 51 positions. The 64-bit sum
            // keeps a large end from wrapping before it is capped at INT_MAX.
            const int64_t s = int64_t(end) - (pos - 1);
            span = s > INT_MAX ? INT_MAX : int(s);
        }
    }
    // A record must cover at least its own position to be found by a query.
    return span < 1 ? 1 : span;
}

// Reads POS up to the tab that must follow it: "120\t" gives 120, while an empty field, "12a", 0
// or a value above INT32_MAX gives -1. The limit is tested at each digit, so v cannot overflow
// however long the field is.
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
    // The last of several contigs with one name wins. The handle keeps the pointer to the list,
    // and copies share it.
    for (size_t i = 0; i < contigs->size(); ++i) contigIndex[(*contigs)[i].name] = int(i);
    io = openIOHandleGz(path.c_str(), "r");
    if (!io)
        throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"), name.c_str(),
                                       path.c_str(), std::strerror(errno)));
}

// The copy gets its own handle through dup(). It takes no range from o, so call setRange on the
// copy if it is to read a part of the file.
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

// An end below 1 means no limit. The test comes before each line is read, so a line that starts
// before end is read whole even if it runs past it.
bool VcfHandle::atEnd() { return end >= 1 && io->seek(0, 1) >= end; }

VcfHandle::FetchState::~FetchState() { release(); }

// The records' texts lie inside block and pending points at line, so all of them are dropped
// together with the buffers and never freed one by one. With handle null, next() returns false
// from here on.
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
        // current points into records and is invalid after the next fill().
        current = &records[nextIndex++];
        return true;
    }
    return fill();
}

// length counts the closing zero. Returns false for a contig that the handle does not know; used
// is then not moved, so the next line overwrites this copy.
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
    // The fourth tab ends REF, which vcfRecordSpan needs for a true length.
    if (!t4)
        throw RuntimeError(formatError(ERR_FMT("%s: %s is corrupted"), handle->name.c_str(),
                                       handle->path.c_str()));
    VcfLineRecord r;
    r.contig = it->second;
    r.pos = vcfLinePos(tab + 1);
    if (r.pos < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: %s is corrupted: a line of contig %.*s has a bad POS\n"),
                                       handle->name.c_str(), handle->path.c_str(), int(tab - copy), copy));
    // Leaves out the zero but keeps the line end, so write() puts out the full line as it was
    // read.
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
    // Allocated at the first fill and reused by later ones. Both are members, so the destructor
    // frees the one that succeeded if the other fails.
    if (!block) {
        block = static_cast<char*>(std::malloc(size_t(maxLen)));
        line = static_cast<char*>(std::malloc(size_t(maxLen)));
        if (!block || !line) throw std::bad_alloc();
        lineCapacity = maxLen;
    }
    records.clear();
    used = 0;
    nextIndex = 0;
    // The line held over from the last batch still lies in line, so it must be copied into the
    // block before read_until overwrites it.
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
        // Counts the zero. As n is at most maxLen - 1, len is at most maxLen, so a held-over line
        // fits an empty block.
        const int len = int(n) + 1;
        // With maxLen 1000 and 900 bytes used, a line of 200 is held for the next batch. This
        // happens only when the block already has records, so an empty batch means the end of the
        // input.
        if (used + len > maxLen) {
            pending = line;
            pendingLength = len;
            break;
        }
        parse(line, len);
    }
    // The loop stops alike at the end and on a failed read; only this test tells them apart.
    if (io->error())
        throw RuntimeError(formatError(ERR_FMT("%s: %s"), handle->name.c_str(), io->strerror()));
    if (records.empty()) return false;
    return next();
}

// ---------------------------------------------------------------- streams

void RecordTraits<VcfLineRecord>::write(IOHandle* io, const VcfLineRecord& r) { io->write(r.text, size_t(r.length)); }

// Makes a deep copy, so dst outlives the block that src points into. dst.text must be null or come
// from malloc, and dst and src must be different records, since the old text is freed first. The
// extra byte carries the closing zero.
void RecordTraits<VcfLineRecord>::assign(VcfLineRecord& dst, const VcfLineRecord& src) {
    std::free(dst.text);
    dst.contig = src.contig;
    dst.pos = src.pos;
    dst.length = src.length;
    dst.span = src.span;
    dst.text = static_cast<char*>(std::malloc(size_t(src.length) + 1));
    if (!dst.text) throw std::bad_alloc();
    std::memcpy(dst.text, src.text, size_t(src.length) + 1);
}

void RecordTraits<VcfLineRecord>::destroy(VcfLineRecord* r) { freeVcfLineRecord(r); }

// Frees the text only and does not reset the pointer; the slot needs a new text before it is used
// again.
void RecordTraits<VcfLineRecord>::clearSlot(VcfLineRecord& r) { std::free(r.text); }

// For records made with new whose text came from malloc. Never pass one from a FetchState, whose
// text is part of its block.
void freeVcfLineRecord(VcfLineRecord* r) {
    if (!r) return;
    std::free(r->text);
    delete r;
}

/*
 * Reads BAM files as consecutive ranges of virtual offsets and writes or parses the text index
 * that lists those ranges. openChunkFile makes the origin handle and reads its header; openChunk
 * then derives handles that have their own stream but borrow the origin's header, index and
 * counters. Each handle's bam_read1 stops at its chunkEnd, so a range looks like a complete file
 * to its reader. Errors in opening or seeking throw, while the index functions print a message and
 * return false.
 */
#include "readdata/bam/BamChunkImpl.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/TextLines.h"
#include "base/OutputStaging.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

// The range is stored before the seek, so it stays set even when the seek throws.
long BamChunkImpl::seekChunk(uint64_t begin, uint64_t end) {
    chunkBegin = begin;
    chunkEnd = end;
    const off_t r = stream() ? stream()->seek(off_t(begin), 0) : -1;
    if (r < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path_.c_str(), "corrupted or truncated"));
    return long(r);
}

std::unique_ptr<BamChunkImpl> BamChunkImpl::openChunk(uint64_t begin, uint64_t end) {
    if (!stream()) return nullptr;
    std::unique_ptr<IOHandle> d = stream()->innerHandle() ? stream()->innerHandle()->dup() : nullptr;
    if (!d || d->error()) {
        // The text is copied before d is destroyed, since it may belong to d.
        const std::string why = d ? d->strerror() : strerror(errno ? errno : EBADF);
        d.reset();
        throw RuntimeError(formatError(ERR_FMT("Failed to re-open %s: %s\n"), path_.c_str(), why.c_str()));
    }
    std::unique_ptr<BamChunkImpl> c(new BamChunkImpl(std::move(d), path_.c_str()));
    // Wraps the duplicated stream in a BGZF reader; until then there is nothing for seekChunk to
    // seek in.
    c->open("r");
    // Assigned directly, because setIndex would make the clone an owner and the index would be
    // deleted twice.
    c->index_ = index_;
    c->ownIndex_ = false;
    c->reference_ = reference_;
    c->statTarget_ = counters;
    c->seekChunk(begin, end);
    // Shared, not owned: only the origin frees the header.
    c->header_ = header_;
    return c;
}

int BamChunkImpl::bam_read1(bam1_t*& record) {
    // Only the start of a record decides: one that begins before chunkEnd is read whole, and one
    // that begins at chunkEnd is left to the next range.
    const uint64_t at = uint64_t(tell());
    if (chunkEnd > at) return BAMImpl::bam_read1(record);
    return 0;
}

std::unique_ptr<BamChunkImpl> openChunkFile(const char* path) {
    std::unique_ptr<BamChunkImpl> h(new BamChunkImpl(path));
    h->open("r");
    if (h->readHeader() < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path, h->errorText()));
    return h;
}

// Offsets {100, 200, 300} of a.bam give the lines "a.bam[0] 100 200" and "a.bam[1] 200 300". An
// entry with fewer than two offsets has no range and gives no line.
bool writeChunkIndex(const std::vector<MultiChunkFileInfo>& chunks, const std::string& path) {
    FILE* f = fopenRunFile(path.c_str());
    if (!f) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to open %s: %s\n")), path.c_str(), strerror(errno));
        return false;
    }
    for (const MultiChunkFileInfo& c : chunks) {
        if (c.second.size() < 2) continue;
        for (size_t i = 0; i + 1 < c.second.size(); ++i)
            fprintf(f, "%s[%d] %ld %ld\n", c.first.c_str(), int(i), long(c.second[i]), long(c.second[i + 1]));
    }
    // Buffered text may reach the disk only here, so a full disk can show up as a failed close.
    if (fclose(f) != 0) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to write to %s: %s\n")), path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

namespace {

// A signed decimal number that fits in 63 bits and is not negative.
bool parseOffset(const char*& p, int64_t* out) {
    while (*p == ' ' || *p == '\t') ++p;
    // Refuses a sign, which strtoll would accept, as well as a missing number.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and leaves an old value in place on success.
    errno = 0;
    // A tokenizer: digits checked first, the caller checks what follows.
    const long long v = strtoll(p, &end, 10);
    if (errno == ERANGE || end == p) return false;
    // The cursor moves only on success, so the next call starts right behind this number.
    p = end;
    *out = int64_t(v);
    return true;
}

}  // namespace

// Consecutive lines of one path are gathered in pending and stored when another path, a whole-file
// line or the end of the input follows. "a.bam[0] 100 200" and "a.bam[1] 200 300" become one entry
// with offsets {100, 200, 300}.
bool readChunkIndex(std::vector<MultiChunkFileInfo>& chunks, const char* path) {
    chunks.clear();
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to open %s: %s\n")), path, strerror(errno));
        return false;
    }
    MultiChunkFileInfo pending;
    std::string line;
    std::string_view text;
    int lineNo = 0;
    bool ok = true;
    auto bad = [&](const char* why) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Invalid chunk index %s line %d: %s\n")), path, lineNo, why);
        ok = false;
    };
    // A read error and the end of the file both end the loop; ok tells them apart afterwards.
    auto nextLine = [&]() {
        try {
            return in->next(&text);
        } catch (const RuntimeError& e) {
            fprintf(stderr, "%s\n", e.what());
            ok = false;
            return false;
        }
    };
    while (ok && nextLine()) {
        ++lineNo;
        line.assign(text);
        const char* p = line.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        const char* w = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
        if (p == w) continue;  // blank line
        if (p - w > 1023) {
            bad("path longer than 1023 characters");
            break;
        }
        std::string name(w, size_t(p - w));
        const size_t br = name.find('[');
        // The bracketed number is dropped unchecked; the order of ranges rests on their offsets
        // alone.
        if (br != std::string::npos) name.resize(br);
        const char* rest = p;
        while (*rest == ' ' || *rest == '\t' || *rest == '\n' || *rest == '\r') ++rest;
        if (!*rest) {
            // A whole file after its header.
            if (!pending.first.empty()) chunks.push_back(pending);
            pending = MultiChunkFileInfo();
            std::unique_ptr<BAMHandle> h;
            try {
                h = openBamFile(name.c_str(), nullptr, 0);
            } catch (const Exception& e) {
                fprintf(stderr, "%s", e.what());
                ok = false;
                break;
            }
            if (h->readHeader() < 0) {
                bad("cannot read the header of the named file");
                break;
            }
            // After readHeader the handle stands at the first record, so tell gives the start of
            // the range. The end is the largest value parseOffset could return.
            chunks.emplace_back(name, std::vector<uint64_t>{uint64_t(h->tell()), uint64_t(INT64_MAX)});
            continue;
        }
        int64_t a = 0, b = 0;
        const char* q = p;
        if (!parseOffset(q, &a) || !parseOffset(q, &b)) {
            bad("expected two non-negative offsets");
            break;
        }
        while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r') ++q;
        if (*q) {
            bad("unexpected text after the offsets");
            break;
        }
        // Equal offsets pass and describe an empty range.
        if (b < a) {
            bad("range ends before it begins");
            break;
        }
        if (pending.first.empty()) {
            pending = MultiChunkFileInfo(name, {uint64_t(a), uint64_t(b)});
        } else if (pending.first != name) {
            chunks.push_back(pending);
            pending = MultiChunkFileInfo(name, {uint64_t(a), uint64_t(b)});
        } else {
            if (uint64_t(a) != pending.second.back()) {
                bad("range does not start where the previous range ended");
                break;
            }
            // The begin equals the stored last offset, so only the new end is added.
            pending.second.push_back(uint64_t(b));
        }
    }
    if (!ok) {
        // Entries gathered before the bad line are dropped too, so a caller never works on part of
        // a list.
        chunks.clear();
        return false;
    }
    if (!pending.first.empty()) chunks.push_back(pending);
    return true;
}

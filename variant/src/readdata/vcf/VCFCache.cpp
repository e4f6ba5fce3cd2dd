/*
 * Caches the VCF records of one contig for a window that mostly moves forward, so that overlapping
 * requests need no second read. setContig picks the contig, prefetch moves the window and calls
 * fill to read what is lacking, and fetchRecords hands out the cached events, in that order. Line
 * text lives in linked blocks and the events point into it, so blocks and events are dropped
 * together. A copy made from a parent has its own handle but uses the parent's index and adds its
 * statistics to the parent, so the parent must outlive it. Emptied standard-size blocks go to a
 * per-thread free list.
 */
#include "readdata/vcf/VCFCache.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/genome/BcfFile.h"
#include "readdata/genome/VcfInfoEnd.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "base/Settings.h"

namespace {

// The "MAJOR.MINOR" of a ##fileformat line, each part read whole up to the
// end of the line.
bool readFormatVersion(const char* s, int* major, int* minor) {
    // For "4.2" the part before the dot gives major 4 and the rest gives minor 2; "4" without a
    // dot is refused. Both parts must lie in 0 to 999.
    const char* dot = strchr(s, '.');
    if (!dot) return false;
    const char* end = dot + 1;
    while (*end && *end != '\n' && *end != '\r') ++end;
    return readWholeInt<int>(std::string(s, dot).c_str(), 0, 999, major) == NumberText::Ok &&
           readWholeInt<int>(std::string(dot + 1, end).c_str(), 0, 999, minor) == NumberText::Ok;
}

// Counts the standard blocks taken from malloc, not those reused from a free list, over all caches
// and threads.
std::atomic<uint64_t> g_standardBlocks{0};  // cbz
std::mutex g_statsMutex;

// Standard-size blocks recycled between the caches used on one thread.
struct FreeList {
    VCFCache::Block* head = nullptr;
    size_t count = 0;
    FreeList() = default;
    // The list owns its blocks; a copy would free them a second time.
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;
    ~FreeList() {
        while (head) {
            VCFCache::Block* n = head->next;
            free(head);
            head = n;
        }
    }
};
// One list per thread needs no lock. A block joins the list of the thread that releases it, which
// need not be the one that allocated it.
thread_local FreeList t_free;

}  // namespace

// Null, empty or unreadable text and a value out of range give def. "64K" drops the suffix, reads
// 64 and returns 64 << 10 = 65536.
uint32_t VCFCache::parseSize(const char* text, uint32_t def) {
    if (!text || !*text) return def;
    std::string digits(text);
    int shift = 0;
    switch (digits.back()) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: break;
    }
    if (shift) digits.pop_back();
    int64_t v = 0;
    // Shifting the limit down first keeps v << shift within 32 bits: with G the largest number is
    // 3, so "4G" gives def.
    if (readWholeInt64(digits.c_str(), 1, int64_t(0xFFFFFFFFu) >> shift, &v) != NumberText::Ok) return def;
    return static_cast<uint32_t>(v << shift);
}

namespace {

// A size setting; text parseSize cannot read is warned about.
uint32_t sizeSetting(Setting s, uint32_t def) {
    const char* v = settingValue(s);
    // parseSize accepts no number below 1, so 0 as the default can only mean that the text was
    // absent or not readable.
    const uint32_t size = VCFCache::parseSize(v, 0);
    if (v && size == 0) warnSettingIgnored(s, v, "a positive number below 2^32 (K, M or G suffix)");
    return size ? size : def;
}

}  // namespace

// Read once, at the first call, and fixed for the rest of the process. The block size is corrected
// before the record limit, because the limit is then raised to at least one block; fill relies on
// this when it doubles blocks.
const VCFCache::Settings& VCFCache::settings() {
    static const Settings s = [] {
        Settings r;
        r.maxRecordSize = sizeSetting(Setting::MaxVcfRecordSize, r.maxRecordSize);
        r.blockSize = sizeSetting(Setting::VcfcacheBlocksize, r.blockSize);
        // A block must hold its header and at least one byte of text.
        if (r.blockSize < 2 * sizeof(Block)) r.blockSize = 2 * sizeof(Block);
        if (r.maxRecordSize < r.blockSize) r.maxRecordSize = r.blockSize;
        r.minSkip = sizeSetting(Setting::VcfcacheMinskip, r.minSkip);
        r.dumpStat = settingIsSet(Setting::VcfcacheDumpstat);
        return r;
    }();
    return s;
}

// Checks the start of the file, then loads the index, then compares the two. The index is loaded
// only when the format check left no message, and each failure throws before the cache can be
// used.
VCFCache::VCFCache(const char* p, const GenomeIndex::Param& param) : path(p) {
    settings();
    refusePipeInput(p, "vcf");
    handle = openIOHandleGz(p, "r");
    if (!handle) throw RuntimeError(formatError(ERR_FMT("Failed to open vcf file %s: %s\n"), p, strerror(errno)));
    if (const char* cut = bgzfCutAtOpen(handle.get()))
        throw RuntimeError(formatError(ERR_FMT("Failed to read vcf file %s: %s\n"), p, cut));
    char buf[1024];
    size_t got = 0;
    // One read may return less than asked, so reading goes on until 1023 bytes or the end of
    // input; the last byte is kept for the terminator that the string functions below need.
    while (got < sizeof buf - 1) {
        ssize_t n = handle->read(buf + got, sizeof buf - 1 - got);
        if (n < 0) {
            std::string msg = formatError(ERR_FMT("Failed to read vcf file %s: %s\n"), p, handle->strerror());
            throw RuntimeError(msg);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buf[got] = 0;
    std::string msg;
    int major = 0, minor = 0;
    if (got == 0)
        msg = formatError(ERR_FMT("Empty vcf file %s\n"), p);
    else if (strncmp(buf, "##fileformat=VCFv", 17) != 0 || !readFormatVersion(buf + 17, &major, &minor)) {
        msg = formatError(ERR_FMT("Unrecognized format for vcf file %s\n"), p);
        if (isBcfStart(buf, got, p))
            msg += bcfAdvice(p) + "\n";
    } else if (major != 4)
        msg = formatError(ERR_FMT("Unsupported format v%d.%d for vcf file %s\n"), major, minor, p);
    if (msg.empty()) {
        ownIndex = createGenomeIndex(p, param);
        index = ownIndex.get();
        if (!index->load(p)) {
            msg = formatError(ERR_FMT("Failed to load index for %s\n"), p);
            if (!dynamic_cast<BGZFHandle*>(handle.get()))
                msg += std::string(p) + " is a plain-text vcf file: compress it with bgzip and index it with " +
                       "tabix (bgzip " + p + " && tabix -p vcf " + p + ".gz), then give " + p + ".gz\n";
        }
    }
    if (!msg.empty()) throw RuntimeError(msg);
    // Needs the loaded index, so it comes after the load check.
    refuseIndexOfOtherContigs();
    auto lengths = std::make_shared<std::unordered_map<std::string, Locus>>();
    try {
        // A length of 0 or LOCUS_MAX is taken as not known and left out, so fill makes no length
        // check on such a contig.
        for (const Contig& c : contigs())
            if (c.length != 0 && c.length != LOCUS_MAX) lengths->emplace(c.name, c.length);
    } catch (const std::exception&) {
        // A header that does not read fails where its reader reads it.
        lengths->clear();
    }
    lengths_ = std::move(lengths);
}

// Shares the index and the contig lengths but reads through its own duplicated handle, so its file
// position is separate. It starts with an empty cache; shared lets releaseBlock recycle its
// blocks.
VCFCache::VCFCache(const VCFCache& parent)
    : path(parent.path), index(parent.index), shared(true), statsParent(const_cast<Stats*>(&parent.stats_)),
      blockSize(parent.blockSize), lengths_(parent.lengths_) {
    handle = parent.handle->dup();
    if (!handle || handle->error()) {
        int code = handle ? handle->error() : errno;
        throw RuntimeError(formatError(ERR_FMT("Failed to open vcf file %s: %s\n"), path.c_str(), strerror(code)));
    }
}

VCFCache::~VCFCache() {
    if (contigIndex) {
        // Runs before the statistics are passed on, since reset still adds the dropped records and
        // the block peak to them.
        reset();
        inSequence = false;
        index->releaseContigIndex(contigIndex);
        contigIndex = nullptr;
    }
    handle.reset();
    if (settings().dumpStat) {
        // Copies of one parent may end on different threads and add to the same counters.
        std::lock_guard<std::mutex> lock(g_statsMutex);
        if (statsParent) {
            Stats& p = *statsParent;
            p.fills += stats_.fills;
            p.seeks += stats_.seeks;
            p.records += stats_.records;
            p.skipped += stats_.skipped;
            p.dropped += stats_.dropped;
            p.fetched += stats_.fetched;
            // Peaks are combined by maximum, the counts above by sum.
            p.cbn = std::max(p.cbn, stats_.cbn);
            p.cbs = std::max(p.cbs, stats_.cbs);
        } else {
            // newBlock records a size only for non-standard blocks, so the standard size is put in
            // here as the lower bound.
            stats_.cbs = std::max<uint64_t>(stats_.cbs, settings().blockSize);
            fprintf(stderr,
                    "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu "
                    "cbs/cbn/cbz %s\n",
                    (unsigned long)stats_.fills, (unsigned long)stats_.seeks, (unsigned long)stats_.records,
                    (unsigned long)stats_.skipped, (unsigned long)stats_.dropped, (unsigned long)stats_.fetched,
                    (unsigned long)stats_.cbs, (unsigned long)stats_.cbn, (unsigned long)g_standardBlocks.load(),
                    path.c_str());
        }
    }
    while (head) {
        Block* n = head->next;
        free(head);
        head = n;
    }
}

// ---------------------------------------------------------------- blocks

VCFCache::Block* VCFCache::newBlock() {
    // A blockSize of 0 means the standard size, which is the only size the free list holds. Header
    // and text share one allocation, so capacity is the size less the header.
    Block* b = nullptr;
    uint32_t size;
    if (blockSize) {
        size = blockSize;
        b = static_cast<Block*>(malloc(size));
        stats_.cbs = std::max<uint64_t>(stats_.cbs, size);
    } else {
        size = settings().blockSize;
        if (t_free.head) {
            b = t_free.head;
            t_free.head = b->next;
            --t_free.count;
        } else {
            b = static_cast<Block*>(malloc(size));
            ++g_standardBlocks;
        }
    }
    if (!b) throw RuntimeError(formatError(ERR_FMT("Out of memory reading vcf file %s\n"), path.c_str()));
    b->next = nullptr;
    b->used = 0;
    b->capacity = size - static_cast<uint32_t>(sizeof(Block));
    // Start values for the running minimum and maximum: the first record kept replaces both.
    b->minPos = 0xFFFFFFFFu;
    b->maxEnd = 0;
    return b;
}

void VCFCache::releaseBlock(Block* b) {
    // Only standard-size blocks may enter the free list, because newBlock takes its head without
    // looking at the size.
    if (shared && b->capacity + sizeof(Block) == settings().blockSize) {
        b->next = t_free.head;
        t_free.head = b;
        ++t_free.count;
    } else {
        free(b);
    }
}

void VCFCache::retireBlock(Block* b, bool inList) {
    // A block that fill went on filling from the tail is already linked; linking it again would
    // make the list point to itself.
    if (inList) return;
    // used counts kept records only, so a block where each line was skipped or dropped holds no
    // text an event points to and can be given back.
    if (b->used > 0) {
        if (tail)
            tail->next = b;
        else
            head = b;
        tail = b;
        ++blockCount;
    } else {
        releaseBlock(b);
    }
}

void VCFCache::noteBlockCount() { stats_.cbn = std::max<uint64_t>(stats_.cbn, blockCount); }

// Drops blocks and events together. Callers must run it before they change filledTo, which the
// count of dropped records below reads.
void VCFCache::reset() {
    noteBlockCount();
    if (head) {
        // With blockSize 0 each block in the list has the standard size: enlarging sets blockSize,
        // and setCacheBlockSize requires an empty list. The whole chain can therefore be joined to
        // the free list in one step.
        if (blockSize == 0) {
            tail->next = t_free.head;
            t_free.head = head;
            t_free.count += blockCount;
        } else {
            while (head) {
                Block* n = head->next;
                releaseBlock(head);
                head = n;
            }
        }
    }
    head = tail = nullptr;
    blockCount = 0;
    // Records at or past filledTo were read ahead of the requested range.
    for (size_t i = eventHead; i < events.size(); ++i)
        if (events[i].pos >= filledTo) ++stats_.dropped;
    events.clear();
    eventHead = 0;
}

void VCFCache::setCacheBlockSize(uint32_t size) {
    // reset depends on blockSize describing the blocks in the list, so the size may change only
    // while the list is empty.
    assert(head == nullptr);
    if (size == 0) {
        blockSize = 0;
        return;
    }
    // Gives the next power of two above size: 100000 has 15 leading zero bits, so 1 << 17 =
    // 131072. A result no larger than the standard size selects standard blocks.
    uint32_t s = static_cast<uint32_t>(1ull << (32 - __builtin_clz(size)));
    blockSize = s > settings().blockSize ? s : 0;
}

// A seek by 0 from the current place; fill compares the result with the chunk offsets of the
// index.
int64_t VCFCache::tell() { return handle->seek(0, 1); }

// ---------------------------------------------------------------- reading

void VCFCache::setContig(const char* contig) {
    GenomeIndex::ContigIndex* c = nullptr;
    if (contig) {
        c = index->getContigIndex(contig);
        // The same contig again keeps the cache. The reference just taken is handed back, since
        // the one already held stays.
        if (c && c == contigIndex) {
            index->releaseContigIndex(c);
            return;
        }
        if (!c && !contigIndex) return;
    } else if (!contigIndex) {
        return;
    }
    // Done while the old contig and filledTo are still in place. If the index does not know the
    // new contig, contigIndex becomes null and later fills read nothing.
    reset();
    GenomeIndex::ContigIndex* prev = contigIndex;
    contigIndex = c;
    contigLength_ = 0;
    if (c && lengths_) {
        auto it = lengths_->find(contig);
        if (it != lengths_->end()) contigLength_ = it->second;
    }
    windowBegin = filledTo = 0;
    inSequence = false;
    if (prev) index->releaseContigIndex(prev);
}

void VCFCache::prefetch(Locus begin, Locus end) {
    // Going back cannot use the cache: records ending at or before the old window start were
    // skipped or may have been dropped. Everything is read again from begin.
    if (begin < windowBegin) {
        reset();
        windowBegin = begin;
        filledTo = 0;
        inSequence = false;
        if (end == 0) return;
        fill(begin, end, 0);
        filledTo = end;
        // fill stops after the first record at or past end, so all that starts before that record
        // is loaded. With end 1000 and a last record at 1500, filledTo becomes 1500 and a later
        // request up to 1400 needs no read.
        if (eventHead < events.size() && events.back().pos > filledTo) filledTo = events.back().pos;
        return;
    }
    if (begin > windowBegin) {
        noteBlockCount();
        // Drop whole blocks whose records all end before the window, with
        // their records (found by where their text lies).
        while (head && head->maxEnd <= begin) {
            Block* b = head;
            const char* lo = b->text();
            const char* hi = lo + b->capacity;
            // Events stand in the same order as the blocks that hold their text, so those of the
            // dropped block are found at the front by address. This must happen before the block
            // is released.
            while (eventHead < events.size() && events[eventHead].line >= lo && events[eventHead].line < hi)
                ++eventHead;
            head = b->next;
            if (!head) tail = nullptr;
            --blockCount;
            releaseBlock(b);
        }
        if (!head) eventHead = events.size();
        if (eventHead == events.size()) {
            events.clear();
            eventHead = 0;
        } else if (eventHead > 1024 && eventHead * 2 > events.size()) {
            events.erase(events.begin(), events.begin() + static_cast<long>(eventHead));
            eventHead = 0;
        }
        windowBegin = begin;
    }
    // Everything that starts before end is already cached.
    if (filledTo >= end) return;
    Locus from = begin;
    // Reading over a small gap replaces a seek. With minSkip 1000 and filledTo 5000, a begin of
    // 5999 reads on from 5000, while 6000 goes through the index. The 64-bit sum cannot wrap near
    // the largest position.
    if (filledTo != 0 && static_cast<uint64_t>(begin) < static_cast<uint64_t>(filledTo) + settings().minSkip)
        from = filledTo;
    Locus previous = filledTo;
    fill(from, end, previous);
    filledTo = end;
    if (eventHead < events.size() && events.back().pos > filledTo) filledTo = events.back().pos;
}

void VCFCache::fill(Locus from, Locus to, Locus previous) {
    // Without a contig index there is nothing to read, and the window simply stays empty.
    if (!contigIndex) return;
    ++stats_.fills;
    int64_t offset = tell();
    std::vector<IndexChunk> ranges;
    // Reading continues at the handle's place only if the last fill found a record there and no
    // gap lies between. This is why other users of the handle must put its position back.
    if (inSequence && from == previous) {
        ranges.emplace_back(offset, contigIndex->end);
    } else {
        inSequence = false;
        // The index query returns what overlaps the new range, also records that start before it,
        // so cached ones must go or they would appear twice.
        reset();
        lastPos = 0;
        if (!contigIndex->query(from, to, ranges)) return;
        if (handle->seek(ranges[0].begin, 0) < 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to read vcf file %s, %s\n"), path.c_str(),
                                           handle->strerror()));
        offset = ranges[0].begin;
        ++stats_.seeks;
    }
    const Settings& cfg = settings();
    // The tail block is filled further while it has room; inList tells retireBlock that it is
    // already linked.
    bool inList = tail != nullptr;
    Block* blk = inList ? tail : newBlock();
    size_t ri = 0;
    Locus cur = from;
    uint32_t pending = 0;      // bytes of an incomplete line at the write point
    int64_t lineBegin = offset;  // file position where the pending line began
    // On an error the block being filled still goes back to the list or
    // the free list.
    try {
        for (;;) {
            if (pending == 0) {
                // The range is checked only between lines, so a line begun is always finished or
                // reported.
                if (cur >= to) break;
                while (ri < ranges.size() && ranges[ri].end <= offset) ++ri;
                if (ri == ranges.size()) break;
                if (offset < ranges[ri].begin) {
                    if (handle->seek(ranges[ri].begin, 0) < 0)
                        throw RuntimeError(formatError(ERR_FMT("Failed to read vcf file %s, %s\n"), path.c_str(),
                                                       handle->strerror()));
                    offset = ranges[ri].begin;
                    ++stats_.seeks;
                }
                lineBegin = offset;
            }
            // A line is read behind the kept text and any part already there. used moves only when
            // a record is kept, so the next line overwrites a skipped one.
            uint32_t room = blk->capacity - 1 - blk->used - pending;
            char* text = blk->text() + blk->used;
            // With no room left nothing is read, and n = 0 then means a full block, not the end of
            // input.
            ssize_t n = room ? handle->read_until(text + pending, room, '\n') : 0;
            if (n < 0)
                throw RuntimeError(formatError(ERR_FMT("Failed to read vcf file %s, %s\n"), path.c_str(),
                                               handle->strerror()));
            if (n == 0 && room) {
                if (pending == 0) break;
                // A last line without its newline may be a record cut
                // short, and a cut record can still parse.
                throw RuntimeError(formatError(ERR_FMT("Truncated vcf file %s\n"), path.c_str()));
            }
            if (n == 0 || text[pending + static_cast<size_t>(n) - 1] != '\n') {
                pending += static_cast<uint32_t>(n);
                if (static_cast<uint32_t>(n) < room) continue;  // end of input next
                // The line does not fit in what is left of this block.
                if (blk->used == 0) {
                    uint32_t s = blockSize ? blockSize : cfg.blockSize;
                    if (s >= cfg.maxRecordSize)
                        throw RuntimeError(formatError(ERR_FMT("Cannot handle vcf lines longer than %d in file %s\n"),
                                                       static_cast<int>(s - sizeof(Block) - 1), path.c_str()));
                    // An empty block was too small for the line, so the size doubles up to the
                    // limit: with 65536 and a limit of 100000 the next block has 100000, and a
                    // line that does not fit there throws. The larger size stays in use for later
                    // blocks.
                    blockSize = std::min<uint64_t>(2ull * s, cfg.maxRecordSize);
                }
                Block* nb = newBlock();
                if (nb->capacity - 1 < pending) {
                    // Only a fresh standard block can be smaller than the
                    // pending text; go through the enlargement again.
                    releaseBlock(nb);
                    uint32_t s = blockSize ? blockSize : cfg.blockSize;
                    if (s >= cfg.maxRecordSize)
                        throw RuntimeError(formatError(ERR_FMT("Cannot handle vcf lines longer than %d in file %s\n"),
                                                       static_cast<int>(s - sizeof(Block) - 1), path.c_str()));
                    blockSize = std::min<uint64_t>(2ull * s, cfg.maxRecordSize);
                    nb = newBlock();
                }
                // Move the partial line before the old block may be freed.
                memcpy(nb->text(), text, pending);
                retireBlock(blk, inList);
                blk = nb;
                inList = false;
                continue;
            }
            const size_t lineLen = pending + static_cast<size_t>(n) - 1;
            text[lineLen] = 0;
            if (endsInCarriageReturn(text, lineLen)) throwCrlf();
            pending = 0;
            offset = tell();
            if (text[0] == '#') continue;
            ++stats_.records;
            Event ev;
            if (const int fault = ev.parse(text); fault < 0)
                throw RuntimeError(formatError(ERR_FMT("Corrupted vcf file %s: %s\n"), path.c_str(),
                                               ev.faultText(fault).c_str()));
            // A record of another contig inside this contig's range means that the index does not
            // match the file.
            if (contigIndex->name != ev.line)
                throw RuntimeError(formatError(ERR_FMT("Corrupted index for %s\n"), path.c_str()));
            // pos counts from 0: on a contig of length 1000 the last valid pos is 999, and the
            // message adds 1.
            if (contigLength_ && ev.pos >= contigLength_)
                throw RuntimeError(formatError(
                    ERR_FMT("The record at %s:%u of vcf file %s lies past the end of contig %s (length %u)\n"),
                    ev.chrom(), unsigned(ev.pos) + 1, path.c_str(), ev.chrom(), unsigned(contigLength_)));
            if (!inSequence) {
                // The first record after a seek already lies past the range. It is not kept and
                // inSequence stays false, so the next fill seeks again.
                if (ev.pos >= to) {
                    ++stats_.dropped;
                    break;
                }
                // From the first record in range on, the file is read straight through to the
                // contig's end instead of by the query's chunks. Later fills can then continue
                // without a gap.
                ranges.assign(1, IndexChunk(lineBegin, contigIndex->end));
                ri = 0;
                inSequence = true;
            } else if (ev.pos < lastPos) {
                throw RuntimeError(formatError(ERR_FMT("Unsorted vcf file %s\n"), path.c_str()));
            }
            lastPos = ev.pos;
            cur = ev.pos;
            // Ends are exclusive: a record ending at 500 does not reach a window that begins at
            // 500.
            if (ev.end <= windowBegin) {
                ++stats_.skipped;
            } else {
                blk->minPos = std::min(blk->minPos, ev.pos);
                // Counts at least one base, so a record whose end is not past its pos still keeps
                // the block until the window has passed pos.
                blk->maxEnd = std::max(blk->maxEnd, std::max(ev.end, ev.pos + 1));
                events.push_back(ev);
                blk->used += static_cast<uint32_t>(lineLen) + 1;
            }
        }
    } catch (...) {
        // Records kept before the error have events pointing into this block, so it must be linked
        // and not lost.
        retireBlock(blk, inList);
        throw;
    }
    retireBlock(blk, inList);
}

// Appends to out without clearing it. The pointers go into the events vector, so they hold only
// until the next call that fills or resets the cache.
void VCFCache::fetchRecords(Locus begin, Locus end, std::vector<const Event*>& out) {
    for (size_t i = eventHead; i < events.size(); ++i) {
        const Event& e = events[i];
        // Events are sorted by pos, so none after this one can overlap. Ends are not sorted, which
        // is why each earlier record is tested on its own.
        if (e.pos >= end) break;
        if (e.end > begin) {
            out.push_back(&e);
            ++stats_.fetched;
        }
    }
}

void VCFCache::throwCrlf() const {
    // The last column would keep the carriage return: a GT or INFO value
    // that silently reads wrong.
    throw RuntimeError(formatError(ERR_FMT("%s\n"), crlfLineEndsMessage("VCF", path).c_str()));
}

void VCFCache::refuseIndexOfOtherContigs() {
    // Only a header with contig lines says which contigs are the file's.
    // A Contig's name points into its header's storage: the names are copied
    // while the header lives.
    std::set<std::string> listed;
    try {
        VCFHeader header;
        readHeader(header);
        for (const auto& g : header.getContigs())
            for (const Contig& c : g.second) listed.insert(c.name);
    } catch (const std::exception&) {
        // A header that does not read fails where its reader reads it.
        return;
    }
    if (listed.empty()) return;
    // Records may lie on contigs the header leaves out; an index naming
    // none of the header's is another file's.
    const std::vector<Contig>& indexed = index->contigs();
    for (const Contig& c : indexed)
        if (listed.count(c.name)) return;
    if (indexed.empty()) return;
    throw RuntimeError(indexNotOfFileMessage(
        index->loadedFrom.empty() ? path + ".tbi" : index->loadedFrom, path,
        "it names the contig " + std::string(indexed[0].name) + " and no contig the file's header lists"));
}

void VCFCache::readHeader(VCFHeader& header) {
    // The position is saved and put back because a later fill in sequence reads on from it.
    off_t p = handle->seek(0, 1);
    handle->seek(0, 0);
    header.read(handle.get());
    header.source = path;
    handle->seek(p, 0);
}

// Reads past the header to the first record without touching the cache. Returns null when there is
// none; otherwise the event lies at the start of buf with its text behind it, and is valid only
// until buf changes or ends.
const VCFCache::Event* VCFCache::readFirstEvent(VCFHeader& header, std::vector<char>& buf) {
    off_t p = handle->seek(0, 1);
    handle->seek(0, 0);
    header.read(handle.get());
    header.source = path;
    const Settings& cfg = settings();
    char* line = nullptr;
    size_t cap = 0;
    const Event* result = nullptr;
    // Errors are collected here so that the line is freed and the position restored before the
    // throw.
    std::string err;
    for (;;) {
        ssize_t n = IOHandle::getline(handle.get(), &line, &cap, '\n', cfg.maxRecordSize);
        if (n == IOHandle::kLineTooLong) {
            err = formatError(ERR_FMT("Cannot handle vcf lines longer than %d in file %s\n"),
                              static_cast<int>(cfg.maxRecordSize - 1), path.c_str());
            break;
        }
        if (n < 0) {
            err = formatError(ERR_FMT("Failed to read vcf file %s, %s\n"), path.c_str(), handle->strerror());
            break;
        }
        if (n == 0) break;
        size_t len = static_cast<size_t>(n);
        if (line[len - 1] != '\n') {
            err = formatError(ERR_FMT("Truncated vcf file %s\n"), path.c_str());
            break;
        }
        line[--len] = 0;
        if (endsInCarriageReturn(line, len)) {
            // throwCrlf does not return, so the clean-up at the end must be done here first.
            free(line);
            handle->seek(p, 0);
            throwCrlf();
        }
        // len + 1 counts the terminator: with a limit of 1000 the longest accepted line has 999
        // characters.
        if (len + 1 > cfg.maxRecordSize) {
            err = formatError(ERR_FMT("Cannot handle vcf lines longer than %d in file %s\n"),
                              static_cast<int>(cfg.maxRecordSize - 1), path.c_str());
            break;
        }
        if (line[0] == '#') continue;
        buf.resize(sizeof(Event) + len + 1);
        char* text = buf.data() + sizeof(Event);
        memcpy(text, line, len + 1);
        Event* ev = new (buf.data()) Event();
        // Parsed from the copy in buf, because the event points into its text and line is freed
        // below.
        if (const int fault = ev->parse(text); fault < 0) {
            err = formatError(ERR_FMT("Corrupted vcf file %s: %s\n"), path.c_str(), ev->faultText(fault).c_str());
            break;
        }
        result = ev;
        break;
    }
    free(line);
    handle->seek(p, 0);
    if (!err.empty()) throw RuntimeError(err);
    return result;
}

/*
 * Keeps a sliding window of reads on one contig and hands out those that overlap a requested
 * range. setContig picks the contig, advance moves the window and asks fill for the part not yet
 * covered, enterRead filters and appends reads, and fetch returns matches while deleting reads the
 * window has left behind. The cache owns the reads, so a fetched pointer is good only until the
 * cache drops that read. A clone has its own filters and file handles but shares the primary's
 * header.
 */
#include "ReadCache.h"

#include <cstdlib>

#include "BamHandle.h"
#include "Read.h"
#include "ReadFileHeader.h"
#include "ReadFilter.h"
#include "ReadGroupModifier.h"

namespace {

// An unset variable gives dflt, and text that is no number gives 0. Both settings below are read
// once, during static initialization.
uint32_t envNumber(const char* name, uint32_t dflt) {
    const char* v = getenv(name);
    return v ? uint32_t(strtoul(v, nullptr, 10)) : dflt;
}

}  // namespace

uint32_t g_readCacheMinFillSize = envNumber("MIN_FILL_SIZE", 0);
uint32_t g_readCacheMinSkipDist = envNumber("MIN_SKIP_DIST", 8192);

ReadCache::ReadCache(std::vector<BAMHandle*>& inputs, std::vector<ReadGroupModifier*>& modifiers) {
    modifiers_.swap(modifiers);
    std::vector<ReadHeaderModifier*> mods(modifiers_.begin(), modifiers_.end());
    header_ = new ReadFileHeader(inputs, &mods, 1);
    for (ReadGroupModifier* m : modifiers_)
        if (RawReadFilter* t = m->createTransform()) rawFilters_.push_back(t);
}

ReadCache::ReadCache(std::vector<BAMHandle*>& inputs) {
    header_ = new ReadFileHeader(inputs, nullptr, 1);
}

// The clone must not outlive its primary: the header is shared, and only the primary's destructor
// frees it.
ReadCache::ReadCache(const ReadCache& primary, FAHandle* reference, CloneTag)
    : header_(primary.header_), isClone_(true) {
    for (ReadFilter* f : primary.filters_) filters_.push_back(f->clone(reference));
    for (RawReadFilter* f : primary.rawFilters_) rawFilters_.push_back(f->clone());
    for (BAMHandle* h : primary.header_->inputs) ownHandles_.push_back(h->dup());
}

ReadCache::~ReadCache() {
    clear();
    for (BAMHandle* h : ownHandles_) delete h;
    for (ReadFilter* f : filters_) delete f;
    for (RawReadFilter* f : rawFilters_) delete f;
    for (ReadGroupModifier* m : modifiers_) delete m;
    if (!isClone_) delete header_;
}

ReadCache* ReadCache::clone(FAHandle* reference) { return new ReadCache(*this, reference, CloneTag()); }

// Takes ownership of the filters and leaves the caller's vector empty.
void ReadCache::setReadFilters(std::vector<ReadFilter*>& filters) {
    for (ReadFilter* f : filters_) delete f;
    filters_.clear();
    filters_.swap(filters);
}

const std::vector<Contig>& ReadCache::getContigs() const { return header_->contigs; }

void ReadCache::clear() {
    for (Read* r : reads_) delete r;
    reads_.clear();
    start_ = end_ = 0;
}

const Contig* ReadCache::setContig(const char* name) {
    if (name) {
        auto it = header_->contigIndex.find(name);
        if (it != header_->contigIndex.end() && it->second >= 0) {
            if (it->second != tid_) {
                clear();
                tid_ = it->second;
            }
            return &header_->contigs[it->second];
        }
    }
    tid_ = -1;
    clear();
    return nullptr;
}

// Moving backwards drops all reads and starts over. With end_ at 1000 and a minimum fill of 500, a
// request up to 1100 extends the window to 1500.
void ReadCache::advance(Locus start, Locus end) {
    if (start < start_) clear();
    start_ = start;
    if (end_ >= end) return;
    Locus newEnd = end;
    uint64_t ahead = uint64_t(end_) + g_readCacheMinFillSize;
    if (ahead > newEnd) newEnd = ahead > LOCUS_MAX ? LOCUS_MAX : Locus(ahead);
    // A small gap is read through, not jumped: with end_ at 1000 and a distance of 8192, a start
    // of 5000 continues from 1000, while a start of 20000 begins there.
    bool cont = end_ != 0 && uint64_t(start) < uint64_t(end_) + g_readCacheMinSkipDist;
    fill(cont ? end_ : start, newEnd, end_);
    end_ = newEnd;
}

// Interim form: records come from the inputs once BAM reading lands; with no
// inputs there is nothing to fill.
void ReadCache::fill(Locus begin, Locus end, Locus prevEnd) {}

uint32_t ReadCache::fetch(Locus start, Locus end, int mask, std::list<Read*>& out) {
    if (start_ >= end || end_ <= start) return 0;
    for (auto it = reads_.begin(); it != reads_.end();) {
        Read* r = *it;
        // A read without aligned length counts as one base, or one lying exactly at start would be
        // missed.
        Locus spanEnd = r->pos == r->end ? r->pos + 1 : r->end;
        if (spanEnd <= start_) {
            delete r;
            it = reads_.erase(it);
            continue;
        }
        // Relies on reads_ being ordered by position: the rest start past the range too.
        if (r->pos >= end) break;
        if (spanEnd > start && (r->combinedFlag() & uint32_t(mask)) == 0) out.push_back(r);
        ++it;
    }
    // Includes whatever out held before the call.
    return uint32_t(out.size());
}

uint32_t ReadCache::fetchAll(int mask, std::list<Read*>& out) {
    for (Read* r : reads_)
        if ((r->combinedFlag() & uint32_t(mask)) == 0) out.push_back(r);
    return uint32_t(out.size());
}

// Interim form: unplaced records come from the inputs once BAM reading lands.
int ReadCache::fillNoCoor(int count) {
    for (Read* r : reads_) delete r;
    reads_.clear();
    return 0;
}

uint64_t ReadCache::indexedRecordCount() const {
    uint64_t n = 0;
    for (BAMHandle* h : header_->inputs) n += h->indexRecordCount();
    return n;
}

Read* ReadCache::applyFilters(Read* read) {
    return applyFilterChain(filters_.data(), filters_.size(), read, true);
}

void ReadCache::enterRead(Read* read) {
    ++recordCount_;
    read = applyFilters(read);
    if (!read) return;
    // Rejected reads count in recordCount_ but use up no serial.
    read->serial = ++nextSerial_;
    reads_.push_back(read);
}

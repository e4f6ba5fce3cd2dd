/*
 * Keeps the reads of one contig that lie in a moving window, merged from several inputs. setContig
 * picks the contig, advance moves the window and fills it, and fetch hands out reads and deletes
 * those left behind. A fill queries one fetch state per input, merges them through a heap, and
 * passes each record through the raw filters, the renumbering of contigs and the read filters into
 * reads_. The cache owns those reads, so callers get borrowed pointers. A clone works on its own
 * handles and filters but reads the primary's header.
 */
#include "readdata/reads/ReadCache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "readdata/bam/BamHandle.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/bam/ReadGroupModifier.h"
#include "base/Settings.h"

namespace {

// The bounds are those of uint32_t, so a number within them survives the cast unchanged.
uint32_t envNumber(Setting setting) { return uint32_t(settingNumberWithin(setting, 0, UINT32_MAX)); }

}  // namespace

uint32_t g_readCacheMinFillSize = envNumber(Setting::MinFillSize);
uint32_t g_readCacheMinSkipDist = envNumber(Setting::MinSkipDist);

ReadCache::ReadCache(std::vector<BAMHandle*>& inputs, std::vector<std::unique_ptr<ReadGroupModifier>>& modifiers) {
    modifiers_.swap(modifiers);
    std::vector<ReadHeaderModifier*> mods;
    // The header gets plain pointers, while modifiers_ keeps the objects alive until the
    // destructor.
    for (const auto& m : modifiers_) mods.push_back(m.get());
    ownHeader_.reset(new ReadFileHeader(inputs, &mods, 1));
    header_ = ownHeader_.get();
    // The transforms enter the list first, so filters added later through addRawFilter see records
    // already transformed.
    for (const auto& m : modifiers_)
        if (std::unique_ptr<RawReadFilter> t = m->createTransform()) rawFilters_.push_back(std::move(t));
    makeFetchStates();
}

// header_ can be set from ownHeader_ here because ownHeader_ is declared, and so initialised,
// before it.
ReadCache::ReadCache(std::vector<BAMHandle*>& inputs)
    : ownHeader_(new ReadFileHeader(inputs, nullptr, 1)), header_(ownHeader_.get()) {
    makeFetchStates();
}

ReadCache::ReadCache(const ReadCache& primary, FAHandle* reference, CloneTag)
    : header_(primary.header_), isClone_(true), reference_(reference), qualityUser_(primary.qualityUser_) {
    for (const auto& f : primary.filters_) filters_.push_back(f->clone(reference));
    for (const auto& f : primary.rawFilters_) rawFilters_.push_back(f->clone());
    for (BAMHandle* h : primary.header_->inputs) ownHandles_.push_back(h->dup());
    // Must come after the handles are duplicated: for a clone, inputCount() and handle() look at
    // ownHandles_.
    makeFetchStates();
}

ReadCache::~ReadCache() {
    // Reads and fetch states use the handles; the filters may look at the
    // header.
    clear();
    fetchStates_.clear();
    ownHandles_.clear();
    filters_.clear();
    rawFilters_.clear();
    modifiers_.clear();
}

size_t ReadCache::inputCount() const { return isClone_ ? ownHandles_.size() : header_->inputs.size(); }

// Leaves the cache without a contig, so setContig has to run before advance can fill anything.
void ReadCache::makeFetchStates() {
    tid_ = -1;
    recordCount_ = 0;
    fetchStates_.clear();
    for (size_t i = 0; i < inputCount(); ++i) fetchStates_.emplace_back(handle(int(i))->newFetchState());
}

// Gives null for an input number out of range, which is why callers test the handle before
// touching its counters.
BAMHandle* ReadCache::handle(int input) const {
    if (input < 0 || size_t(input) >= inputCount()) return nullptr;
    return isClone_ ? ownHandles_[size_t(input)].get() : header_->inputs[size_t(input)];
}

std::unique_ptr<ReadCache> ReadCache::clone(FAHandle* reference) {
    return std::unique_ptr<ReadCache>(new ReadCache(*this, reference, CloneTag()));
}

void ReadCache::setReadFilters(std::vector<std::unique_ptr<ReadFilter>>& filters) {
    filters_.clear();
    filters_.swap(filters);
}

void ReadCache::addRawFilter(std::unique_ptr<RawReadFilter> filter) { rawFilters_.push_back(std::move(filter)); }

bool ReadCache::finishReadFilters() {
    bool ok = true;
    for (const auto& f : filters_)
        if (!f->finish()) ok = false;
    return ok;
}

const std::vector<Contig>& ReadCache::getContigs() const { return header_->contigs; }

void ReadCache::clear() {
    // Slots before head_ must not be touched: after fetch has closed gaps they can still hold
    // copies of pointers to live reads, and deleting those would free a read twice.
    for (size_t k = head_; k < reads_.size(); ++k) {
        Read* r = reads_[k];
        // A read starting at or past the filled end counts as dropped.
        if (r->pos >= end_)
            if (BAMHandle* h = handle(r->input)) ++h->counters[BAMHandle::kDropped];
        delete r;
    }
    reads_.clear();
    head_ = 0;
    // An end_ of 0 also tells advance that there is no earlier window to continue.
    start_ = end_ = 0;
}

const Contig* ReadCache::setContig(const char* name) {
    if (name) {
        auto it = header_->contigIndex.find(std::string_view(name));
        if (it != header_->contigIndex.end() && it->second >= 0) {
            // Naming the current contig again keeps the window and its reads.
            if (it->second != tid_) {
                clear();
                tid_ = it->second;
            }
            return &header_->contigs[size_t(it->second)];
        }
    }
    tid_ = -1;
    clear();
    return nullptr;
}

void ReadCache::advance(Locus start, Locus end) {
    // After a step backwards start_ and end_ are 0, so the reads are queried afresh from the new
    // start.
    if (start < start_) clear();
    start_ = start;
    if (end_ >= end) return;
    Locus newEnd = end;
    // The sum is taken in 64 bits so that it cannot wrap before being cut to LOCUS_MAX. With a
    // fill size of 1000 and end_ at 5000, advance(4900, 5100) fills up to 6000.
    const uint64_t ahead = uint64_t(end_) + g_readCacheMinFillSize;
    if (ahead > newEnd) newEnd = ahead > LOCUS_MAX ? LOCUS_MAX : Locus(ahead);
    // A near start continues from the old end, a far one jumps. With a skip distance of 8192 and
    // end_ at 200, a start of 500 reads on from 200, while a start of 20000 begins a new query at
    // 20000.
    const bool cont = end_ != 0 && uint64_t(start) < uint64_t(end_) + g_readCacheMinSkipDist;
    const Locus prevEnd = end_;
    // The window counts as filled before reading, so that a failure does not
    // leave it claiming less than the reads it holds.
    end_ = newEnd;
    fill(cont ? prevEnd : start, newEnd, prevEnd);
}

namespace {

// Heap order over the inputs' current records (a max-heap of the "later"
// relation): record order without the contig, ties to the lower input.
struct LaterRecord {
    const std::vector<std::shared_ptr<BAMHandle::FetchState>>* states;
    bool operator()(int a, int b) const {
        // Contig numbers are left out of the comparison because each input has its own numbering;
        // inputTids maps the merged one to it.
        int c = bam1_core_compare((*states)[size_t(a)]->current(), (*states)[size_t(b)]->current(), true, 0);
        return c != 0 ? c > 0 : a > b;
    }
};

}  // namespace

void ReadCache::fill(Locus begin, Locus end, Locus prevEnd) {
    if (tid_ < 0 || fetchStates_.empty() || begin >= end) return;
    heap_.clear();
    for (size_t i = 0; i < fetchStates_.size(); ++i) {
        // An input whose header lacks this contig takes no part in the fill.
        const int32_t t = header_->inputTids[i][size_t(tid_)];
        if (t < 0) continue;
        BAMHandle::FetchState& st = *fetchStates_[i];
        st.fetch(t, begin, end, prevEnd);
        // The heap may hold only states with a current record, because LaterRecord dereferences
        // it.
        if (st.current()) heap_.push_back(int(i));
    }
    mergeStates(UINT64_MAX, true, begin, prevEnd);
}

uint64_t ReadCache::mergeStates(uint64_t limit, bool skipBehind, Locus begin, Locus prevEnd) {
    LaterRecord later{&fetchStates_};
    std::make_heap(heap_.begin(), heap_.end(), later);
    uint64_t taken = 0;
    // p is the start of the last record entered. With start_ at 500, a record over [210, 310) is
    // skipped, one over [450, 550) enters, and one starting at 505 sets p to 505, which ends the
    // skipping test, since later records start no earlier.
    Locus p = begin;
    while (!heap_.empty() && taken < limit) {
        // The input leaves the heap before its state moves on; changing its record while it sat in
        // the heap would break the heap order.
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const int i = heap_.back();
        heap_.pop_back();
        BAMHandle::FetchState& st = *fetchStates_[size_t(i)];
        bam1_t* r = st.current();
        // Skipped and filtered records count towards the limit too.
        ++taken;
        const Locus rpos = Locus(r->core.pos);
        if (rpos < prevEnd) {
            // Entered by an earlier fill: a long or spliced read reaching
            // over a skipped gap.
            if (BAMHandle* h = handle(i)) ++h->counters[BAMHandle::kSkipped];
        } else if (skipBehind && p < start_ && Locus(bam1_record_end(r)) <= start_) {
            if (BAMHandle* h = handle(i)) ++h->counters[BAMHandle::kSkipped];
        } else {
            enterRecord(r, i);
            if (rpos > p) p = rpos;
        }
        // r is the state's current record, so it has to be entered before the state moves on.
        st.next();
        if (st.current()) {
            heap_.push_back(i);
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
    }
    return taken;
}

bam1_t* ReadCache::applyRawFilters(bam1_t* record, int input) {
    for (const auto& f : rawFilters_) {
        // A filter may hand back another record, and the next filter then sees that one.
        record = f->apply(record, input);
        if (!record) return nullptr;
    }
    return record;
}

void ReadCache::enterRecord(bam1_t* r, int i) {
    r = applyRawFilters(r, i);
    if (!r) return;
    // A first quality byte of 0xff is how BAM marks absent qualities. The length test comes first
    // because a read without bases has no quality byte to look at.
    if (!qualityUser_.empty() && r->core.l_seq > 0 && bam1_qual(r)[0] == 0xff)
        throw RuntimeError(formatError(
            ERR_FMT("Read %s in %s has no base qualities (QUAL is '*'), which %s weighs every base by: give it "
                    "reads with base qualities\n"),
            bam1_qname(r), header_->inputs[size_t(i)]->getPath().c_str(), qualityUser_.c_str()));
    // Looked up after the raw filters, so a read group they changed is the one found.
    ReadGroup* rg = header_->getReadGroup(r, i);
    int extra = 0;
    for (const auto& f : filters_) extra += f->extraSize(rg, r);
    BAMRead* read = new BAMRead(r, rg, extra);
    read->input = i;
    // Has to happen before enterRead, so that the read filters see real bases. Only a clone has a
    // reference.
    if (reference_ && bam1_has_ref_equal(&read->bam)) resolveRefEqual(&read->bam);
    if (read->tid >= 0 && tid_ >= 0) {
        // The record carries its input's contig numbers and the cache uses the merged ones. If the
        // input's contig 3 is 5 in the merged header, a mate on 3 also becomes 5, while a mate on
        // another contig is looked up by name.
        const int32_t own = read->tid;
        if (read->mtid == own) {
            read->mtid = tid_;
        } else if (read->mtid >= 0) {
            const std::vector<const char*>& names = header_->inputContigNames[size_t(i)];
            int32_t merged = -1;
            if (size_t(read->mtid) < names.size() && names[size_t(read->mtid)]) {
                auto it = header_->contigIndex.find(std::string_view(names[size_t(read->mtid)]));
                if (it != header_->contigIndex.end()) merged = it->second;
            }
            if (merged < 0) {
                // Saved for the message, because the read is deleted before the throw.
                const int32_t mate = read->mtid;
                delete read;
                throw RuntimeError(formatError(
                    ERR_FMT("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n"),
                    bam1_qname(r), header_->contigs[size_t(tid_)].name, r->core.pos + 1, mate,
                    header_->inputs[size_t(i)]->getPath().c_str()));
            }
            read->mtid = merged;
        }
        read->tid = tid_;
        // The contig-length check must use the merged numbering.
        if (own != tid_) read->extFlags = Read::extendedFlags(&read->bam, rg, tid_, read->end);
    }
    enterRead(read);
}

void ReadCache::resolveRefEqual(bam1_t* record) {
    if (tid_ < 0) return;
    const Locus begin = Locus(record->core.pos);
    const Locus stop = Locus(bam1_record_end(record));
    if (refTid_ != tid_ || begin < refStart_ || stop > refStart_ + Locus(refBases_.size())) {
        // One fetch serves the reads of the next stretch.
        const Locus until = stop > begin + 65536 ? stop : begin + 65536;
        refBases_.resize(size_t(until - begin));
        const int got = reference_->fetch(header_->contigs[size_t(tid_)].name, uint32_t(begin), uint32_t(until),
                                          &refBases_[0]);
        // Cut to what was really fetched, so the range test above never counts missing bases.
        // After a failed fetch nothing is held, and a later read that spans bases fetches again.
        refBases_.resize(got > 0 ? size_t(got) : 0);
        refStart_ = begin;
        refTid_ = tid_;
    }
    bam1_resolve_ref_equal(record, refBases_.data(), int64_t(refStart_), int64_t(refBases_.size()));
}

uint32_t ReadCache::fetch(Locus start, Locus end, int mask, std::list<Read*>& out) {
    if (start_ >= end || end_ <= start) return 0;
    const size_t n = reads_.size();
    size_t k = head_;
    bool dead = false;
    for (; k < n; ++k) {
        Read* r = reads_[k];
        // Taken in 64 bits so that adding one to the position cannot wrap.
        const uint64_t spanEnd = r->pos == r->end ? uint64_t(r->pos) + 1 : uint64_t(r->end);
        // Measured against the window start, not the requested start, so a later request inside
        // the window still finds the read. Pointers to it from an earlier fetch dangle from here
        // on.
        if (spanEnd <= start_) {
            delete r;
            reads_[k] = nullptr;
            dead = true;
            continue;
        }
        if (r->pos >= end) break;
        if (spanEnd > start && (r->combinedFlag() & uint32_t(mask)) == 0) {
            out.push_back(r);
            if (BAMHandle* h = handle(r->input)) ++h->counters[BAMHandle::kFetched];
        }
    }
    if (dead) {
        // Close the gaps toward the back, keeping the entry order.
        size_t w = k;
        // Walking from the back never overwrites a read not yet moved. With x for a deleted slot,
        // [x, A, x, B] becomes [x, A, A, B] with head_ = 2; the first A is a dead copy.
        for (size_t j = k; j-- > head_;)
            if (reads_[j]) reads_[--w] = reads_[j];
        head_ = w;
        // Erasing moves all live slots, so it waits until at least half the vector is dead and
        // there are 1024 dead slots.
        if (head_ >= 1024 && head_ * 2 >= reads_.size()) {
            reads_.erase(reads_.begin(), reads_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
    }
    return uint32_t(out.size());
}

uint32_t ReadCache::fetchAll(int mask, std::list<Read*>& out) {
    for (size_t k = head_; k < reads_.size(); ++k) {
        Read* r = reads_[k];
        if ((r->combinedFlag() & uint32_t(mask)) == 0) {
            out.push_back(r);
            if (BAMHandle* h = handle(r->input)) ++h->counters[BAMHandle::kFetched];
        }
    }
    return uint32_t(out.size());
}

int ReadCache::fillNoCoor(int count) {
    // Deletes the reads without clear(), so neither the window nor the dropped counters change.
    for (size_t k = head_; k < reads_.size(); ++k) delete reads_[k];
    reads_.clear();
    head_ = 0;
    if (count <= 0) return 0;
    heap_.clear();
    for (size_t i = 0; i < fetchStates_.size(); ++i) {
        BAMHandle::FetchState& st = *fetchStates_[i];
        st.fetch(-1, 0, 0, 0);
        if (st.current()) heap_.push_back(int(i));
    }
    // Returns the records taken, not the reads kept: filters may leave fewer reads cached than
    // this number, even none.
    return int(mergeStates(uint64_t(count), false, 0, 0));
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
    // A dropped read leaves nothing behind.
    if (!read) return;
    // Numbered after filtering, so dropped reads leave no gaps in the serials.
    read->serial = ++nextSerial_;
    // Clipping transforms move starts forward, so a later read may start
    // before earlier ones; fetch stops at the first read past its window and
    // relies on starts never decreasing along the list.
    if (tid_ >= 0 && reads_.size() > head_ && reads_.back()->pos > read->pos) {
        // The search starts at head_ because earlier slots may point to deleted reads. With starts
        // 100, 120 and 150, a read at 120 goes after the one already there, so equal starts keep
        // their entry order.
        auto at = std::upper_bound(reads_.begin() + std::ptrdiff_t(head_), reads_.end(), read->pos,
                                   [](Locus pos, const Read* r) { return pos < r->pos; });
        reads_.insert(at, read);
        return;
    }
    reads_.push_back(read);
}

// Stream mode of the joint genotyper: windows of all inputs read once on io
// threads, genotyped on compute threads, written in genome order by the
// merger thread.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "algo/vcall/convelder/Convelder.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VcfAlts.h"

namespace {

// Several io tasks mark the same window at once, so the OR is atomic. Relaxed order is enough
// because the marks are read only after finishLoading has waited for those tasks.
void markOr(uint8_t& byte, uint8_t flags) { __atomic_fetch_or(&byte, flags, __ATOMIC_RELAXED); }

// Atomic minimum: a failed exchange reloads cur, so the loop ends once x is stored or another
// thread has put in a value as low.
void lowerTo(std::atomic<unsigned>& v, unsigned x) {
    unsigned cur = v.load();
    while (x < cur && !v.compare_exchange_weak(cur, x)) {
    }
}

void raiseTo(std::atomic<unsigned>& v, unsigned x) {
    unsigned cur = v.load();
    while (x > cur && !v.compare_exchange_weak(cur, x)) {
    }
}

// A record whose only alternate is the any-other allele: a reference block.
bool isBlock(const VCFCache::Event& e) {
    // One list per thread, because the io threads call this concurrently from markInput.
    thread_local VcfAlts list;
    list.read(e);
    return list.listed() == 1 && list.kind(0) == VcfAlts::kAnyOther;
}

// Points the list at copies of its records.
void keepCopies(std::vector<const VCFCache::Event*>& list, std::vector<VCFCache::Event>& copies) {
    // All copies are made before any address is taken, since a growing vector moves its elements.
    // Afterwards the list depends only on storage held beside it.
    copies.clear();
    for (const VCFCache::Event* e : list) copies.push_back(*e);
    for (size_t k = 0; k < list.size(); ++k) list[k] = &copies[k];
}

}  // namespace

// ------------------------------------------------------------ stream engine

void Convelder::StreamEngine::exec(Locus begin, Locus end) {
    // The first call also records its begin, so consecutive windows 0-40, 40-80, 80-100 leave the
    // boundaries 0, 40, 80, 100. submit relies on the first entry being the shard's begin.
    if (steps.empty()) {
        if (end > begin) steps.reserve((context.shard.end - context.shard.begin + (end - begin) - 1) / (end - begin));
        steps.push_back(begin);
    }
    steps.push_back(end);
}

// Hands over only the boundaries, and leaves steps empty so that the next shard starts a new list.
Algo::Result* Convelder::StreamEngine::done() {
    auto* r = new StreamResult;
    r->steps.swap(steps);
    steps.clear();
    return r;
}

// ------------------------------------------------------------ stream handler

Convelder::StreamHandler::StreamHandler(const AlgoContext& ctx, Convelder& algo)
    : Engine(ctx, algo), cursors_(algo.caches.size()) {}

void Convelder::StreamHandler::exec(Locus, Locus) {
    assert(false && "a stream handler is never executed by a walker");
}

// Formats the record in a reused buffer and stores a copy of the text in the current task's
// outputs. Nothing reaches the file here; completeFront writes it when the window's turn comes.
void Convelder::StreamHandler::writeRecord(VariantContext& rec) {
    memory.resize(0);
    memory.seek(0, 0);
    rec.write(&memory, *sampleNames);
    currentOutputs->push_back({std::string(reinterpret_cast<const char*>(memory.bytes()), memory.length()),
                               rec.pos, rec.end});
}

// Replays the deletions that start before a run and reach into it, so that deletionSpans is what
// it would be had calling begun earlier. No dbSNP records are passed and the call is quiet.
void Convelder::StreamHandler::learnDeletions(const StreamTask& task, Locus at) {
    deletionSpans.clear();
    if (at == 0 || param->model_likelihoods) return;
    deletionStartsBefore(task.inputEvents, at, starts_);
    const std::vector<const VCFCache::Event*> noEvents;
    for (Locus k : starts_) {
        // The reading loaded the reference from the earliest such start.
        assert(k >= task.refStart && "deletion start inside the reference window");
        for (size_t i = 0; i < task.inputEvents.size(); ++i) {
            const VCFCache::Event *exact = nullptr, *first = nullptr;
            for (const VCFCache::Event* e : task.inputEvents[i]) {
                // The list is in order of position, so nothing after this record can cover k. A
                // record starting at k wins over one that merely covers it.
                if (e->pos > k) break;
                if (e->end <= k) continue;
                if (!first) first = e;
                if (e->pos == k) {
                    exact = e;
                    break;
                }
            }
            inputRecords[i].set(exact ? exact : first);
        }
        callSite(task.contig, k, inputRecords, task.refStart, task.refEnd, task.refBases, noEvents, true);
    }
    for (InputRecord& r : inputRecords) r.set(nullptr);
}

// Genotypes one window on a compute thread. Walks the marked positions in ascending order, picks
// one record per input and lets callSite append to the task's outputs. It alters the task's marks,
// so it runs once per task.
void Convelder::StreamHandler::process(StreamTask& task, const IntervalMap& intervals) {
    static ProfileCounter* counter = getProfileCounter("call");
    ProfileTimer timer(counter);
    const unsigned from = task.from.load(), to = task.to.load();
    std::vector<uint8_t> inside;
    auto insideAt = [&](unsigned p) { return inside[p - task.start] != 0; };
    if (!intervals.empty()) {
        auto it = intervals.find(task.contig);
        // A contig without intervals has no sites, so the task ends with empty outputs.
        if (it == intervals.end()) return;
        // Positions outside the contig's intervals are no sites.
        inside.assign(task.marks.size(), 0);
        for (const Interval& iv : it->second) {
            const unsigned lo = std::max<unsigned>(iv.start, task.start);
            const unsigned hi = std::min<unsigned>(iv.end, task.start + unsigned(task.marks.size()));
            for (unsigned p = lo; p < hi; ++p) inside[p - task.start] = 1;
        }
        for (size_t k = 0; k < task.marks.size(); ++k)
            if (!inside[k]) task.marks[k] = 0;
    }
    const size_t inputs = task.inputEvents.size();
    for (size_t i = 0; i < inputs; ++i) {
        inputRecords[i].set(nullptr);
        cursors_[i] = 0;
    }
    currentOutputs = &task.outputs;
    deletionSpans.clear();
    // With intervals, from the window start: an interval may start before
    // the first record of the window.
    for (unsigned p = intervals.empty() ? from : std::min(from, task.start); p < to; ++p) {
        // Each interval's first position starts a new run, as a shard would.
        if (!intervals.empty() && p - task.start < task.marks.size() && insideAt(p) &&
            (p == task.start || !insideAt(p - 1)))
            learnDeletions(task, p);
        // Mark bits: 1 a non-block record starts here, 2 the position is inside such a record, 4
        // it is covered by a block or by a record from before the window. Variant mode needs bit
        // 1; the other modes accept any mark.
        const uint8_t m = p - task.start < task.marks.size() ? task.marks[p - task.start] : 0;
        if (!((m & 1) || (m != 0 && emitMode != EMIT_VARIANT))) continue;
        int starting = 0, covering = 0;
        for (size_t i = 0; i < inputs; ++i) {
            const auto& list = task.inputEvents[i];
            // The cursor passes only leading records that have ended, so one long record holds it
            // back. With records 10-50, 12-13 and 30-31, at 30 it still rests on the first; the
            // scan below skips 12-13 and finds 30-31 as exact.
            size_t& c = cursors_[i];
            while (c < list.size() && list[c]->end <= p && list[c]->pos <= p) ++c;
            const VCFCache::Event *exact = nullptr, *first = nullptr;
            for (size_t j = c; j < list.size() && list[j]->pos <= p; ++j) {
                if (list[j]->end <= p) continue;
                if (!first) first = list[j];
                if (list[j]->pos == p) {
                    exact = list[j];
                    break;
                }
            }
            // Each input counts once: as starting when a record begins at p, otherwise as covering
            // when one spans it. Coverage alone makes a site only outside variant mode.
            inputRecords[i].set(exact ? exact : first);
            starting += exact != nullptr;
            covering += exact == nullptr && first != nullptr;
        }
        if ((starting > 0 || emitMode != EMIT_VARIANT) && starting + covering > 0)
            callSite(task.contig, p, inputRecords, task.refStart, task.refEnd, task.refBases, task.dbsnpEvents);
    }
    // The records belong to the task, which is destroyed after writing. A pointer left here could
    // equal the address of a later task's record, and set would then take it for the same record
    // and keep its old alleles.
    for (InputRecord& r : inputRecords) r.set(nullptr);
    deletionSpans.clear();
    currentOutputs = nullptr;
}

// ------------------------------------------------------------ streamer

Convelder::Streamer::Streamer(const AlgoContext& ctx, Convelder& a) : context(&ctx), algo(&a) {
    // Settings below 1 are replaced in the algorithm's own parameters, so later reads of them see
    // the chosen values.
    Param& p = a.param;
    const size_t threads = ctx.pool ? std::max<size_t>(1, ctx.pool->workerCount()) : 1;
    if (p.io_qdepth < 1) p.io_qdepth = int(threads);
    if (p.io_winsize < 1) p.io_winsize = 1000000;
    if (p.io_minskip < 1) p.io_minskip = 2000;
    if (ctx.intervals) ctx.intervals->getIntervalMap(intervals);
    // The writer and dbSNP cache are borrowed from the algorithm; finish or the destructor gives
    // them back.
    writer = std::move(a.writer);
    dbsnp = std::move(a.dbsnp);
    for (size_t i = 0; i < threads; ++i) {
        // One handler per compute worker: process keeps cursors and records in the handler, so two
        // windows must not share one at the same time.
        handlers.emplace_back(new StreamHandler(ctx, a));
        computePool.startWorker([] {});
    }
    // More io threads than inputs would have nothing to read: 8 threads for 3 inputs become 3.
    ioThreads = std::max<size_t>(1, std::min(size_t(p.io_threads), a.caches.size()));
    for (size_t i = 0; i < ioThreads; ++i) ioPool.startWorker([] {});
    writer->setAsync(&ioPool);
}

Convelder::Streamer::~Streamer() {
    // After a failure windows may still be in flight: let them end first.
    if (loading) waitAll(*loading, false);
    for (auto& t : queue) waitAll(*t, false);
    computePool.stopPool();
    // The writer must let go of the io pool before that pool stops. After finish both pointers are
    // already null and nothing is given back twice.
    if (writer) writer->setAsync(nullptr);
    ioPool.stopPool();
    if (writer) algo->writer = std::move(writer);
    if (dbsnp) algo->dbsnp = std::move(dbsnp);
}

// Waits for every future even after one has failed, because the tasks still hold a raw pointer to
// the StreamTask. Only the first failure is kept, and rethrown on request.
void Convelder::Streamer::waitAll(StreamTask& task, bool rethrow) {
    std::exception_ptr failure;
    for (auto& f : task.futures) {
        if (!f.valid()) continue;
        ioPool.work(0);
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    task.futures.clear();
    if (failure && rethrow) std::rethrow_exception(failure);
}

// Marks what one input contributes to the window and widens the range from-to. In window 100-200 a
// variant record 150-153 sets bit 1 at 150 and bit 2 at 151 and 152.
void Convelder::Streamer::markInput(StreamTask& task, size_t i) const {
    const unsigned c = task.start, end = task.end;
    unsigned lo = end, hi = c;
    const bool variantMode = algo->emitMode == EMIT_VARIANT;
    for (const VCFCache::Event* e : task.inputEvents[i]) {
        if (e->end <= c) continue;
        if (e->pos >= end) break;
        if (e->pos < c || isBlock(*e)) {
            // In variant mode these records neither mark nor widen the range, so a window holding
            // nothing else is never queued.
            if (variantMode) continue;
            for (unsigned p = std::max(e->pos, c); p < std::min(e->end, end); ++p) markOr(task.marks[p - c], 4);
        } else {
            markOr(task.marks[e->pos - c], 1);
            for (unsigned p = e->pos + 1; p < std::min(e->end, end); ++p) markOr(task.marks[p - c], 2);
        }
        lo = std::min(lo, e->pos);
        // The end is not clipped to the window: finishLoading recognises a record that runs past
        // it by to being larger than end.
        hi = std::max(hi, e->end);
    }
    lowerTo(task.from, lo);
    raiseTo(task.to, hi);
}

// Starts reading the window from loadedTo to upTo and returns while the io tasks run. The previous
// window must have gone through finishLoading, so that no input cache is used by two windows at
// once.
void Convelder::Streamer::load(unsigned upTo) {
    std::unique_ptr<StreamTask> t(new StreamTask);
    t->contig = curContig;
    t->start = loadedTo;
    t->end = upTo;
    // The range starts out inverted, so it stays empty unless a record widens it.
    t->from = upTo;
    t->to = loadedTo;
    Locus end = upTo;
    fetchReferenceWindow(*context->reference, algo->getName(), curContig, t->start, end, t->refStart, t->refEnd,
                         t->refBases);
    t->end = end;
    if (t->refBases.empty() || t->end <= t->start) {
        // Nothing of the contig here: the reading position moves on.
        loadedTo = std::max(loadedTo, upTo);
        target = std::max(target, loadedTo);
        return;
    }
    const Param& p = algo->param;
    // Finished windows are written first; an unfinished front is waited for when front and new
    // window together would span more than io_winsize. That bounds the stretch prefetched from
    // keepFrom.
    while (!queue.empty() && (!queue.front()->busy.load() || queue.front()->start + unsigned(p.io_winsize) < t->end))
        completeFront();
    const unsigned keepFrom = queue.empty() ? t->start : queue.front()->start;
    t->marks.assign(t->end - t->start, 0);
    t->inputEvents.resize(algo->caches.size());
    t->inputCopies.resize(algo->caches.size());
    StreamTask* task = t.get();
    if (dbsnp) {
        VCFCache* cache = dbsnp.get();
        task->futures.push_back(coop_async(&ioPool, [task, cache, keepFrom] {
            static ProfileCounter* counter = getProfileCounter("fetch_db");
            ProfileTimer timer(counter);
            cache->prefetch(keepFrom, task->end);
            cache->fetchSites(task->start, task->end, task->dbsnpEvents);
            keepCopies(task->dbsnpEvents, task->dbsnpCopies);
        }));
    }
    const size_t n = algo->caches.size();
    // Rounded up so that no input is left over: 10 inputs on 4 threads give groups of 3, 3, 3 and
    // 1. Each cache is used by one task only.
    const size_t per = (n + ioThreads - 1) / ioThreads;
    for (size_t first = 0; first < n; first += per) {
        const size_t last = std::min(n, first + per);
        task->futures.push_back(coop_async(&ioPool, [this, task, first, last, keepFrom] {
            static ProfileCounter* counter = getProfileCounter("fetch_vc");
            ProfileTimer timer(counter);
            for (size_t i = first; i < last; ++i) {
                VCFCache& cache = *algo->caches[i];
                cache.prefetch(keepFrom, task->end);
                // records: a gVCF's reference blocks are its sample's calls
                cache.fetchRecords(task->start, task->end, task->inputEvents[i]);
                keepCopies(task->inputEvents[i], task->inputCopies[i]);
                markInput(*task, i);
            }
        }));
    }
    loading = std::move(t);
    // Writes whatever is ready at the front, and waits for the front only when more than io_qdepth
    // windows are queued.
    while (!queue.empty()) {
        if (!queue.front()->busy.load() || queue.size() > size_t(p.io_qdepth)) completeFront();
        else break;
    }
}

// Waits for the reads, settles where the window ends and queues it for genotyping. It sets
// loadedTo, where the next window begins, and target, how far reading must go to complete the
// records seen.
void Convelder::Streamer::finishLoading() {
    std::unique_ptr<StreamTask> t = std::move(loading);
    waitAll(*t, true);
    if (!intervals.empty()) {
        // A deletion that starts before the window and reaches an interval
        // start in it is called quietly from its first base: load the
        // reference from there.
        std::vector<Locus> starts;
        Engine::deletionStartsBefore(t->inputEvents, t->start, starts);
        if (!starts.empty() && starts.front() < t->start) {
            Locus end = t->end;
            // Only the reference grows to the left; the window's own bounds and marks stay as they
            // were.
            fetchReferenceWindow(*context->reference, algo->getName(), curContig, starts.front(), end, t->refStart,
                                 t->refEnd, t->refBases);
        }
    }
    loadedTo = target = t->end;
    raiseTo(t->from, t->start);
    // When the loaded reference stops where the window does, the range is clipped there and a
    // record running on does not move the target.
    if (t->end == t->refEnd) lowerTo(t->to, t->end);
    if (t->to.load() > t->end) {
        // A variant record runs past the window: the window ends before it
        // and the next one reads all of it.
        target = t->to.load();
        // Searches backwards for the last position not inside a variant record. In window 100-200
        // with a record 198-205, 199 carries bit 2 and 198 does not, so this window ends at 198,
        // the next starts there, and target becomes 205.
        unsigned cut = t->end;
        bool found = false;
        // (Not at the window's start: that would make no progress.)
        for (unsigned p = t->end; p-- > t->start + 1;)
            if (!(t->marks[p - t->start] & 2)) {
                cut = p;
                found = true;
                break;
            }
        if (found) {
            loadedTo = cut;
            t->to = cut;
        } else {
            t->to = t->end;
        }
    }
    // Nothing to genotype: the task is dropped, but loadedTo has already moved past it.
    if (t->from.load() >= t->to.load()) return;
    // Set before the task is launched, so that the worker's store of 0 comes last. Done clears it
    // on an exception too; the failure itself surfaces in completeFront.
    t->busy = 1;
    StreamTask* task = t.get();
    task->futures.push_back(coop_async(&computePool, [this, task] {
        struct Done {
            StreamTask* t;
            ~Done() { t->busy.store(0); }
        } done{task};
        handlers[size_t(thread_coop::worker_id())]->process(*task, intervals);
    }));
    queue.push_back(std::move(t));
}

// Writes the oldest window, waiting for it if needed. Taking windows only from the front keeps the
// output in genome order however the workers finish.
void Convelder::Streamer::completeFront() {
    std::unique_ptr<StreamTask> t = std::move(queue.front());
    queue.pop_front();
    waitAll(*t, true);
    IOHandle* out = writer->output();
    for (const StreamTask::Output& o : t->outputs) {
        out->write(o.text.data(), o.text.size());
        if (out->error())
            throw RuntimeError(algo->getName() + ": failed to write to output file " + algo->outputPath + ", " +
                               out->strerror());
        if (writer->currentContig()) writer->cache().add(uint32_t(o.start), uint32_t(o.end));
    }
}

// A window may end before the limit when a record crosses it, hence the loop; it gives up when a
// load makes no progress.
void Convelder::Streamer::readUpTo(unsigned limit) {
    while (loadedTo < limit) {
        const unsigned before = loadedTo;
        load(limit);
        if (loading) finishLoading();
        if (loadedTo <= before) break;
    }
}

void Convelder::Streamer::completeAll() {
    while (!queue.empty()) completeFront();
}

void Convelder::Streamer::closeContig() {
    if (loading) finishLoading();
    // Records running past a window move the target on: follow them.
    for (unsigned before = loadedTo - 1; loadedTo < target && loadedTo != before;) {
        before = loadedTo;
        readUpTo(target);
    }
    completeAll();
    writer->finishContig();
    curContig = nullptr;
}

// Takes a shard's boundaries and reads its windows. Shards must come in genome order. The last
// window is left loading for the next submit or closeContig to finish, and the contig name is kept
// by pointer until then.
void Convelder::Streamer::submit(const Shard& shard, const std::vector<unsigned>& steps) {
    if (loading) finishLoading();
    if (!curContig || strcmp(curContig, shard.contig) != 0) {
        if (curContig) closeContig();
        curContig = shard.contig;
        loadedTo = target = shard.begin;
        for (auto& c : algo->caches) c->setContig(curContig);
        if (dbsnp) dbsnp->setContig(curContig);
        writer->startContig(curContig);
    }
    if (steps.empty()) return;
    if (target < steps[0]) {
        assert(shard.begin == steps[0] && "shard.start == steps[0]");
        // Only up to the gap: what lies in it belongs to no interval, and
        // reading on would genotype positions of this shard twice.
        readUpTo(target);
        // A long jump (a gap between intervals) writes what is queued.
        if (uint64_t(target) + unsigned(algo->param.io_minskip) < shard.begin) completeAll();
        loadedTo = target = shard.begin;
    }
    for (size_t k = 1; k < steps.size(); ++k) {
        if (loading) finishLoading();
        // An overrunning record may already have moved target past this boundary. With steps 0,
        // 100, 200, 300 and a record 98-205, step 200 is skipped and the next window reads 98-300.
        if (steps[k] <= target) continue;
        load(steps[k]);
    }
}

// Must follow the last submit: it writes all remaining windows before the writer leaves the io
// pool and returns to the algorithm.
void Convelder::Streamer::finish() {
    if (curContig) closeContig();
    writer->setAsync(nullptr);
    algo->writer = std::move(writer);
    algo->dbsnp = std::move(dbsnp);
}

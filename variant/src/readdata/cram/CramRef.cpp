/*
 * Answers requests for reference bases in one of two ways. get serves counted windows that the
 * caller hands back through release, while get_full waits until background loaders have filled
 * enough of a whole contig and returns text that stays until the provider is destroyed. The free
 * functions near the end adapt both to the library's callbacks, turning exceptions into null or -1
 * and 1-based starts into 0-based ones. lock_ guards a provider's cache, contigs and counters, and
 * is taken before queueLock_ or fetchLock_ where they nest. A provider's counters reach the
 * process-wide totals only when it is destroyed.
 */
#include "readdata/cram/CramRef.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"

namespace {

// Step in which a contig's progress is published. In a contig of 50,000,000 bases, loaded goes
// 16,777,216, 33,554,432, 50,000,000, so a request ending at 20,000,000 waits for the second step.
constexpr int32_t kLoadBlock = 1 << 24;

std::mutex registryLock;
// Keyed by address, so a provider has to be erased before its FASTA handle goes away; a new handle
// at the same address would otherwise be given the old provider.
std::map<FAHandle*, std::unique_ptr<CramRef>>& registry() {
    static std::map<FAHandle*, std::unique_ptr<CramRef>> r;
    return r;
}

std::mutex statsLock;
std::map<std::string, CramRef::Counters>& stats() {
    static std::map<std::string, CramRef::Counters> s;
    return s;
}

[[noreturn]] void missingReference() {
    throw RuntimeError(lookupErrorFormat(ERR_FMT("CramRef: Missing reference\n")));
}

[[noreturn]] void unknownReference(const char* name) {
    throw RuntimeError(formatError(ERR_FMT("CramRef: Unknow reference %s\n"), name));
}

long setting(Setting s) { return settingNumber(s); }

// The loader pool and whether full mode was switched by setCramRefPreload.
std::mutex preloadLock;
thread_coop* preloadPool = nullptr;
bool preloadSwitched = false;

thread_coop* loaderPool() {
    std::lock_guard<std::mutex> g(preloadLock);
    return preloadPool;
}

// Read anew for each request. After setCramRefPreload the pool alone decides, so a null pool means
// off even when the setting is positive.
bool fullModeEverywhere() {
    std::lock_guard<std::mutex> g(preloadLock);
    if (preloadSwitched) return preloadPool != nullptr;
    return setting(Setting::CramRefPreload) > 0;
}

}  // namespace

// A null reference is accepted here and leaves the name empty; the failure comes as an exception
// from the first request for bases or a length.
CramRef::CramRef(FAHandle* reference, std::unique_ptr<FAHandle> owned)
    : name_(reference ? reference->getPath() : std::string()),
      reference_(reference),
      owned_(std::move(owned)) {}

CramRef::~CramRef() {
    // Loaders write into contigs_ and use the locks and the queue, so they must have ended before
    // any member is torn down.
    stopLoaders();
    {
        std::lock_guard<std::mutex> g(statsLock);
        // Providers with the same path add into one entry, so the totals are per file name, not
        // per provider.
        Counters& t = stats()[name_];
        t.gets += counters_.gets;
        t.requested += counters_.requested;
        t.reads += counters_.reads;
        t.readBases += counters_.readBases;
        t.purges += counters_.purges;
    }
    for (auto& kv : cache_)
        if (kv.second->refCount > 0)
            fprintf(stderr, "ref %d:%d-%d refcnt %d\n", kv.second->contig, kv.second->start,
                    kv.second->end, kv.second->refCount);
    // Runs after the block above has released statsLock, because each child's destructor takes
    // that lock for its own totals.
    children_.clear();
}

CramRef* CramRef::clone() {
    auto copy = std::make_unique<FAHandle>(*reference_);
    // The raw pointer is taken before ownership moves into the child, which needs both.
    FAHandle* raw = copy.get();
    auto child = std::make_unique<CramRef>(raw, std::move(copy));
    child->parent_ = this;
    CramRef* c = child.get();
    // children_ is guarded by registryLock, not by lock_; releaseRefHandle removes children under
    // the same lock.
    std::lock_guard<std::mutex> g(registryLock);
    children_[c] = std::move(child);
    return c;
}

CramRef::Counters CramRef::counters() const {
    std::lock_guard<std::mutex> g(lock_);
    return counters_;
}

size_t CramRef::cachedWindows() const {
    std::lock_guard<std::mutex> g(lock_);
    return cache_.size();
}

int64_t CramRef::length(const char* name) {
    if (!reference_) missingReference();
    return reference_->contigLength(name);
}

// Expects lock_ to be held and no borrower left: erasing the entry frees the bases. cachedLength_
// is the sum of the window lengths in cache_ and has to change with it.
void CramRef::removeWindow(std::map<Key, std::unique_ptr<Window>>::iterator it) {
    cachedLength_ -= it->second->end - it->second->start;
    cache_.erase(it);
}

// Drops windows nobody holds, in key order (contig, then start), not by age. The length is tested
// only after a drop, so a call made because of the window count still removes one window if any is
// free. Borrowed windows stay, so the cache can remain above its limits.
void CramRef::purge() {
    int64_t maxLen = setting(Setting::CramRefCacheTotalLenMax);
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->second->refCount == 0) {
            auto next = std::next(it);
            removeWindow(it);
            counters_.purges++;
            it = next;
            if (cachedLength_ <= maxLen) break;
        } else {
            ++it;
        }
    }
}

char* CramRef::get(const char* name, int start0, int end, int whole, int* loaded) {
    if (!reference_) missingReference();
    // Only get_full sets *loaded; the window path below leaves it untouched.
    if (whole || fullMode_ || fullModeEverywhere()) return get_full(name, start0, end, loaded);
    static ProfileCounter* timer = getProfileCounter("CramRef::get");
    ProfileTimer t(timer);
    const FastaIndex& idx = reference_->getIndex();
    auto e = idx.entries.find(name);
    if (e == idx.entries.end()) unknownReference(name);
    int32_t contig = e->second.id;
    int32_t clen = (int32_t)e->second.length;
    // Refused before the counters change. An empty range (end equal to start0) is valid and still
    // gets a window.
    if (start0 < 0 || end < start0) return nullptr;
    std::lock_guard<std::mutex> g(lock_);
    counters_.gets++;
    counters_.requested += end - start0;
    Window* hit = nullptr;
    Window* partial = nullptr;
    // Keys sort by contig, start, end, so the scan begins at the contig's first window and can
    // stop at the first one starting after start0.
    for (auto it = cache_.lower_bound(Key(contig, INT32_MIN, INT32_MIN));
         it != cache_.end() && std::get<0>(it->first) == contig && it->second->start <= start0; ++it) {
        Window* w = it->second.get();
        // A window reaching the contig end holds all there is to give.
        if (w->end >= end || (w->end >= clen && start0 <= w->end)) {
            hit = w;
            break;
        }
        // Of the windows that cover start0 but end too early, the one reaching furthest saves the
        // most reading.
        if (w->end > start0 && (!partial || w->end > partial->end)) partial = w;
    }
    if (!hit) {
        if (partial) partial->refCount++;  // pinned through a purge
        // Tested before the new window is added, so the cache may exceed a limit by that window
        // until a later purge.
        if ((long)cache_.size() > setting(Setting::CramRefCacheSize) ||
            cachedLength_ > setting(Setting::CramRefCacheTotalLenMax))
            purge();
        // Length of the new window: at least the configured minimum, cut at the contig end. With a
        // minimum of 1000 and a contig of 5000, a request for [4500, 4600) gives min(max(1000,
        // 100), 500) = 500. A start at or past the contig end gives 0, and nothing is read.
        int32_t f = (int32_t)std::min<int64_t>(std::max<int64_t>(setting(Setting::CramRefCacheLenMin), end - start0),
                                               std::max<int64_t>(0, (int64_t)clen - start0));
        // The extra byte starts as zero and keeps a pointer to the window's end inside this
        // buffer.
        auto buf = std::make_unique<char[]>((size_t)f + 1);
        int32_t from = start0;
        if (partial) {
            // The copy always fits: a window reaching end or the contig end would have been a hit,
            // so partial ends before start0 + f. In the example above, a partial window [4000,
            // 4550) supplies 50 bases and the read covers [4550, 5000).
            memcpy(buf.get(), partial->bases.get() + (start0 - partial->start), (size_t)(partial->end - start0));
            from = partial->end;
            partial->refCount--;
        }
        if (from < start0 + f) {
            std::lock_guard<std::mutex> fg(fetchLock_);
            int n = reference_->fetch(name, (uint32_t)from, (uint32_t)(start0 + f), buf.get() + (from - start0));
            // Nothing has been cached and the pin on partial is already gone, so a failed read
            // leaves the cache consistent and a later request tries again.
            if (n <= 0) return nullptr;
            counters_.reads++;
            counters_.readBases += start0 + f - from;
        }
        auto w = std::make_unique<Window>();
        w->whole = f == clen;
        w->contig = contig;
        w->start = start0;
        w->end = start0 + f;
        w->bases = std::move(buf);
        hit = w.get();
        // Cannot replace a window: one with the same key would have been found as a hit.
        cache_[Key(contig, start0, start0 + f)] = std::move(w);
        cachedLength_ += f;
    }
    hit->refCount++;
    char* r = hit->bases.get() + (start0 - hit->start);
    // Lets release find the window from the text pointer alone. The same text handed out twice has
    // two entries, and each release removes one.
    outstanding_.emplace(r, hit);
    return r;
}

void CramRef::release(const char* bases) {
    if (!bases) return;
    std::lock_guard<std::mutex> g(lock_);
    auto it = outstanding_.find(bases);
    // Text from get_full is not recorded in outstanding_, so releasing it ends here without
    // effect.
    if (it == outstanding_.end()) return;
    Window* w = it->second;
    outstanding_.erase(it);
    w->refCount--;
    // A window holding a whole contig is dropped with its last borrower; smaller ones stay for
    // reuse until a purge.
    if (w->whole && w->refCount == 0) removeWindow(cache_.find(Key(w->contig, w->start, w->end)));
    if ((long)cache_.size() > setting(Setting::CramRefCacheSize)) purge();
}

// Called once, by the first get_full on a provider without a parent, with lock_ held. Sizing
// contigs_ is what marks the loaders as started.
void CramRef::startLoaders() {
    size_t n = reference_->getIndex().names.size();
    contigs_.resize(n);
    // Kept for the provider's life: a later setCramRefPreload does not move loaders that already
    // run.
    loaderPool_ = loaderPool();
    if (loaderPool_) {
        size_t workers = loaderPool_->workerCount();
        // Each task holds its worker until stopLoaders, so only half are taken: 8 workers give 4
        // loaders, a single worker gives 1.
        size_t tasks = workers > 1 ? workers / 2 : 1;
        for (size_t i = 0; i < tasks; ++i) {
            std::promise<void> done;
            // The future is taken before the promise moves into the task.
            loaderFutures_.push_back(done.get_future());
            loaderPool_->enqueue(thread_coop::task_type([this] { loaderBody(); }, std::move(done)));
        }
    } else {
        // Own loaders: as many as cram_ref_preload asks, but within the run's
        // threads (-t), the reading thread among them: at -t 1 none starts
        // and each request loads its contig itself.
        const long threads =
            std::min<long>(std::max<long>(1, setting(Setting::CramRefPreload)), long(runThreads()) - 1);
        // A setting of 4 with 3 run threads gives 2 loaders. A setting of 0 with 8 threads still
        // gives 1, as a request for a whole contig gets here without preloading.
        loadInCaller_ = threads <= 0;
        for (long i = 0; i < threads; ++i) {
            try {
                loaders_.push_back(startThread("a CRAM reference loader", [this] { loaderBody(); }));
            } catch (const ResourceError& e) {
                // The loaders that started serve; with none, each request
                // loads its contig itself. The input is not at fault.
                fprintf(stderr, "Warning: %s; %s\n", e.what() + (strncmp(e.what(), "Error: ", 7) ? 0 : 7),
                        loaders_.empty() ? "CRAM references are loaded by the reading threads instead"
                                         : "fewer loaders load the CRAM references");
                loadInCaller_ = loaders_.empty();
                break;
            }
        }
    }
    fullMode_ = true;
}

void CramRef::loaderBody(bool untilEmpty) {
    static ProfileCounter* timer = getProfileCounter("CramRef::get");
    ProfileTimer t(timer);
    // Each loader reads through its own handle on the file.
    FAHandle fa(*reference_);
    for (;;) {
        Contig* c;
        {
            std::unique_lock<std::mutex> q(queueLock_);
            if (!untilEmpty) work_.wait(q, [&] { return !queue_.empty() || noMoreWork_; });
            // Tested after the wait, so contigs still queued when the end mark is set are loaded
            // before the loader returns.
            if (queue_.empty()) return;
            c = queue_.front();
            queue_.pop_front();
        }
        // 64-bit on purpose: for a contig close to 2^31 bases the last step would overflow an
        // int32_t.
        for (int64_t b = 0; b < c->length; b += kLoadBlock) {
            int64_t e = std::min<int64_t>(b + kLoadBlock, c->length);
            // Runs without lock_, so other requests go on during the read. Waiters only use bases
            // below loaded, which moves up under the lock once the block is complete.
            int n = fa.fetch(c->name.c_str(), (uint32_t)b, (uint32_t)e, c->bases.get() + b);
            std::lock_guard<std::mutex> g(lock_);
            if (n <= 0) {
                // The waiting caller gets the failure; nothing ends the process here.
                fprintf(stderr, "Failed to fetch reference %s:%d-%d\n", c->name.c_str(), 1, c->length);
                c->failed = true;
                progress_.notify_all();
                break;
            }
            counters_.reads++;
            counters_.readBases += e - b;
            c->loaded = (int32_t)e;
            progress_.notify_all();
        }
    }
}

void CramRef::stopLoaders() {
    {
        std::lock_guard<std::mutex> q(queueLock_);
        // Set under queueLock_, so a loader cannot test the condition, miss the change and then
        // sleep through the notification. It is not reset, so the provider's loaders end for good.
        noMoreWork_ = true;
    }
    work_.notify_all();
    for (auto& t : loaders_) t.join();
    loaders_.clear();
    // Pool loaders end once they see the end mark; a waiting worker helps run them.
    for (auto& f : loaderFutures_) {
        // Polled because a loader task may still be waiting for a free worker; if the caller is
        // itself a worker, blocking here could keep that task from ever starting.
        while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            if (thread_coop::worker_id() >= 0)
                loaderPool_->work(0);
            else
                f.wait_for(std::chrono::milliseconds(1));
        }
        try {
            f.get();
        } catch (...) {
            // A loader's failure already reached its waiting callers.
        }
    }
    loaderFutures_.clear();
}

char* CramRef::get_full(const char* name, int start0, int end, int* loaded) {
    if (!reference_) missingReference();
    // Contigs are loaded once, in the parent. The child's own fullMode_ stays false, so its
    // partial requests still use its own windows.
    if (parent_) return parent_->get_full(name, start0, end, loaded);
    const FastaIndex& idx = reference_->getIndex();
    auto e = idx.entries.find(name);
    if (e == idx.entries.end()) unknownReference(name);
    static ProfileCounter* timer = getProfileCounter("CramRef::get_full");
    ProfileTimer t(timer);
    std::unique_lock<std::mutex> g(lock_);
    counters_.gets++;
    counters_.requested += end - start0;
    auto queueContig = [&](int32_t id, const std::string& cname, uint32_t clen) {
        auto& slot = contigs_[(size_t)id];
        // A filled slot means the contig was queued before, so each is loaded at most once; after
        // a failure it is not retried.
        if (slot) return;
        slot = std::make_unique<Contig>();
        slot->name = cname;
        slot->index = id;
        slot->length = (int32_t)clen;
        slot->bases = std::make_unique<char[]>((size_t)slot->length + 1);
        {
            std::lock_guard<std::mutex> q(queueLock_);
            queue_.push_back(slot.get());
        }
        work_.notify_one();
    };
    if (contigs_.empty()) {
        startLoaders();
        if (fullModeEverywhere()) {
            fprintf(stderr, "CramRef preloads all references\n");
            for (const std::string& n : idx.names) {
                const FastaIndex::Entry& en = idx.entries.find(n)->second;
                queueContig(en.id, n, en.length);
            }
        }
    }
    // Does nothing if the preload above queued the contig; it then keeps its place in name order.
    queueContig(e->second.id, name, e->second.length);
    Contig* c = contigs_[(size_t)e->second.id].get();
    if (loadInCaller_ && c->loaded < c->length && !c->failed) {
        // loaderBody takes lock_ to publish progress, so it must be free here. If another thread
        // already took this contig from the queue, the call may return early and the wait below
        // covers the rest.
        g.unlock();
        loaderBody(true);
        g.lock();
    }
    // A request past the contig end waits only for the contig's bases.
    int32_t need = std::min<int32_t>(std::max(end, 0), c->length);
    progress_.wait(g, [&] { return c->loaded >= need || c->failed; });
    // Checked before loaded is used: once a block has failed, even a request for bases loaded
    // earlier throws.
    if (c->failed) throw RuntimeError(formatError(ERR_FMT("Failed to fetch reference %s:%d-%d\n"), name, 1, c->length));
    if (loaded) *loaded = c->loaded;
    c->uses++;
    // Clamped to [0, length]; a start at or past the end points at the zero byte after the bases.
    start0 = std::min(std::max(start0, 0), c->length);
    return c->bases.get() + start0;
}

char* get_ref(RefHandle* h, const char* name, int start, int end, int whole, int* loaded) {
    // No exception may unwind through the library.
    try {
        auto* r = dynamic_cast<CramRef*>(h);
        if (!r) missingReference();
        // Only start shifts, since an inclusive 1-based end equals an exclusive 0-based one: 101
        // to 200 becomes [100, 200).
        return r->get(name, start - 1, end, whole, loaded);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s", e.what());
        return nullptr;
    }
}

void free_ref(RefHandle* h, char* bases) {
    if (auto* r = dynamic_cast<CramRef*>(h)) r->release(bases);
}

int get_ref_length(RefHandle* h, const char* name) {
    try {
        auto* r = dynamic_cast<CramRef*>(h);
        if (!r) missingReference();
        return (int)r->length(name);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s", e.what());
        return -1;
    }
}

RefHandle* cloneRefHandle(RefHandle* h) {
    auto* r = dynamic_cast<CramRef*>(h);
    return r ? r->clone() : nullptr;
}

void releaseRefHandle(RefHandle* h) {
    auto* r = dynamic_cast<CramRef*>(h);
    // Providers from the registry have no parent and are left alone; eraseRefHandle removes those.
    if (!r || !r->parent_) return;
    std::unique_ptr<CramRef> mine;
    {
        std::lock_guard<std::mutex> g(registryLock);
        auto it = r->parent_->children_.find(r);
        if (it == r->parent_->children_.end()) return;
        // Moved out so that the child is destroyed after registryLock is released, as its
        // destructor may wait.
        mine = std::move(it->second);
        r->parent_->children_.erase(it);
    }
}

CramRef* getRefHandle(FAHandle* reference) {
    // The totals are printed at exit; the map exists before the handler is
    // registered, so it outlives it.
    static std::once_flag atExit;
    std::call_once(atExit, [] {
        stats();
        std::atexit(printCramRefStats);
    });
    std::lock_guard<std::mutex> g(registryLock);
    // A registry first created here, after the exit handler was registered, is destroyed before
    // the handler runs, so the remaining providers have added their counters by the time of the
    // print.
    auto& slot = registry()[reference];
    if (!slot) slot = std::make_unique<CramRef>(reference, nullptr);
    return slot.get();
}

void eraseRefHandle(FAHandle* reference) {
    std::unique_ptr<CramRef> gone;
    {
        std::lock_guard<std::mutex> g(registryLock);
        auto it = registry().find(reference);
        if (it == registry().end()) return;
        // As with a child, destruction happens outside the lock, since stopping the loaders can
        // take as long as their queued contigs.
        gone = std::move(it->second);
        registry().erase(it);
    }
}

void setCramRefPreload(thread_coop* pool) {
    std::lock_guard<std::mutex> g(preloadLock);
    preloadPool = pool;
    preloadSwitched = true;
}

void resetCramRefPreload() {
    std::lock_guard<std::mutex> g(preloadLock);
    preloadPool = nullptr;
    preloadSwitched = false;
}

void printCramRefStats() {
    if (setting(Setting::CramDumpstat) == 0) return;
    std::lock_guard<std::mutex> g(statsLock);
    for (const auto& kv : stats())
        fprintf(stderr, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n",
                (long)kv.second.gets, (long)kv.second.requested, (long)kv.second.reads,
                (long)kv.second.readBases, (long)kv.second.purges, kv.first.c_str());
}

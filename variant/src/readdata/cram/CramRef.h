// The reference provider behind the CRAM library's reference callbacks: one
// per FASTA handle (a process-wide registry), serving windows of a contig
// from a small cache, or whole contigs loaded in the background in 2^24-base
// blocks. Parallel users take child providers with their own FASTA handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

class FAHandle;
class thread_coop;

// The opaque handle the library passes back to the callbacks.
struct RefHandle {
    virtual ~RefHandle() = default;
};

// Callbacks for the library; they never throw (a failure gives null / -1).
// start is 1-based, end inclusive.
char* get_ref(RefHandle* h, const char* name, int start, int end, int whole, int* loaded);
void free_ref(RefHandle* h, char* bases);
int get_ref_length(RefHandle* h, const char* name);
RefHandle* cloneRefHandle(RefHandle* h);
void releaseRefHandle(RefHandle* h);

class CramRef : public RefHandle {
public:
    // Reads through reference; owns it when owns is set (children).
    CramRef(FAHandle* reference, std::unique_ptr<FAHandle> owned);
    ~CramRef() override;
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;

    // A child with its own FASTA handle; it belongs to this provider.
    CramRef* clone();
    // Bases of [start0, end) of a contig, or null when the read fails; throws
    // RuntimeError for an unknown contig or a missing reference.
    char* get(const char* name, int start0, int end, int whole, int* loaded);
    char* get_full(const char* name, int start0, int end, int* loaded);
    void release(const char* bases);
    int64_t length(const char* name);

    struct Counters {
        int64_t gets = 0, requested = 0, reads = 0, readBases = 0, purges = 0;
    };
    Counters counters() const;
    size_t cachedWindows() const;

private:
    struct Window {
        int whole = 0;
        int32_t contig = 0, refCount = 0, start = 0, end = 0;
        std::unique_ptr<char[]> bases;
    };
    struct Contig {
        std::string name;
        int32_t index = 0, length = 0;
        int64_t uses = 0;
        int32_t loaded = 0;
        bool failed = false;
        std::unique_ptr<char[]> bases;
    };
    using Key = std::tuple<int32_t, int32_t, int32_t>;

    void purge();
    void removeWindow(std::map<Key, std::unique_ptr<Window>>::iterator it);
    void startLoaders();
    // untilEmpty: loads what is queued now and returns (the reading
    // thread's own load, when no loader thread could start); else waits for
    // work until stopLoaders.
    void loaderBody(bool untilEmpty = false);
    void stopLoaders();

    std::string name_;
    Counters counters_;
    FAHandle* reference_;
    std::unique_ptr<FAHandle> owned_;
    mutable std::mutex lock_;
    std::mutex fetchLock_;
    int64_t cachedLength_ = 0;
    std::map<CramRef*, std::unique_ptr<CramRef>> children_;
    CramRef* parent_ = nullptr;
    std::map<Key, std::unique_ptr<Window>> cache_;
    std::multimap<const char*, Window*> outstanding_;  // one entry per handed-out text
    bool fullMode_ = false;
    std::condition_variable progress_;
    std::vector<std::unique_ptr<Contig>> contigs_;
    std::mutex queueLock_;
    std::condition_variable work_;
    std::deque<Contig*> queue_;
    bool noMoreWork_ = false;
    std::vector<std::thread> loaders_;
    // No loader thread started (the system refused them): each request
    // loads what it queued itself.
    bool loadInCaller_ = false;
    thread_coop* loaderPool_ = nullptr;  // borrowed; the pool of the pool loaders
    std::vector<std::future<void>> loaderFutures_;

    friend void releaseRefHandle(RefHandle* h);
};

// The provider registered for a FASTA handle, created on first demand.
CramRef* getRefHandle(FAHandle* reference);
// Destroys the provider registered for the handle (with its children).
void eraseRefHandle(FAHandle* reference);
// A pool turns whole-contig loading on for every request, the loaders
// becoming tasks on half of its threads; null turns it off (whatever
// cram_ref_preload says). The pool must outlive the providers that use it.
void setCramRefPreload(thread_coop* pool);
// Forgets the pool and hands the choice back to cram_ref_preload: for a
// caller whose pool ends before the process does.
void resetCramRefPreload();
// Prints the per-reference statistics when cram_dumpstat is non-zero.
void printCramRefStats();

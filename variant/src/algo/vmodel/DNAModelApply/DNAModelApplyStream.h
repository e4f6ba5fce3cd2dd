// Scoring a whole VCF stream without an index or shards: one thread reads
// and parses the text in place in 1 MiB blocks, cuts each contig into
// windows of 10,000 bases, scores the windows as pool tasks and writes their
// records strictly in input order. Used by DNAModelApply without a reference
// and by the caller scoring its own output as it grows.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelApply/DNAModelApply.h"
#include "readdata/io/IOHandle.h"

class thread_coop;

class DNAModelApply::Streamer {
public:
    static constexpr uint32_t kWindow = 10000;
    static constexpr size_t kBlockBytes = 1u << 20;

    // input: "" reads standard input, "&N" descriptor N (owned from now
    // on), anything else a path; a name ending in ".gz" is read as BGZF.
    // Reads the header, loads the model and opens the output with the header
    // written. RuntimeError starting with algo on failure.
    Streamer(const std::string& input, const std::string& output, const std::string& modelPath,
             const std::string& algo, const std::string& commandLine);
    // Closes what close() did not, ignoring errors.
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Reads the whole input, scores it on pool (null: inline, one thread)
    // with at most `slots` windows in flight, and writes every record.
    void run(thread_coop* pool, int slots);
    // Completes the output and its index, then closes the input.
    void close();

    const VCFHeader& header() const { return header_; }
    const Model& model() const { return model_; }

private:
    // One 1 MiB allocation: this header, then the text.
    struct TextBlock {
        TextBlock* next;
        int used;
        int capacity;
        uint32_t minStart;
        uint32_t maxEnd;
        char* text() { return reinterpret_cast<char*>(this + 1); }
    };
    struct BlockRef {
        TextBlock* block;
        size_t events;  // records of the block at the front of the group's queue
    };
    enum : uint32_t { kStartPending = 1, kInputComplete = 2, kFinished = 4 };
    struct ContigGroup {
        std::string contig;
        uint32_t nextWindow = 0;
        uint32_t flags = kStartPending;
        std::deque<BlockRef> blocks;
        std::deque<VCFCache::Event> events;  // stable addresses at both ends
    };
    enum : int { kFree = 0, kQueued = 1, kDone = 2, kMarker = 3 };
    struct Slot {
        std::atomic<int> state{kFree};
        int group = 0;
        const char* contig = nullptr;
        uint32_t begin = 0, end = 0;
        std::vector<const VCFCache::Event*> events;
        std::vector<Prediction> predictions;
        std::future<void> task;
    };

    TextBlock* takeBlock();
    void releaseBlock(TextBlock* b);
    // Reads, scans and serves windows until the input ends.
    void stream();
    // Parses the complete lines of cur from *scanned on; true when one was.
    bool scan(TextBlock*& cur, size_t& scanned);
    // Ends cur's text at `at`: a block with records joins the current group
    // and the rest moves to a fresh block; otherwise the rest moves to the
    // start of cur.
    void cutBlock(TextBlock*& cur, size_t at);
    void openGroup(const char* contig, size_t length, const char* line);
    // Cuts the groups' windows as far as the input read so far allows.
    void serve();
    void queueSlot(int group, uint32_t begin, uint32_t end, int state);
    void completeSlot(Slot& s);
    Predictor& threadPredictor();
    [[noreturn]] void fail(const std::string& what) const;

    std::string algoName;
    VCFHeader header_;
    std::unique_ptr<IOHandle> input;
    std::unique_ptr<VCFWriter> writer;
    Model model_;
    // Index 0 serves any thread outside the pool (and writes); worker k
    // uses k + 1.
    std::vector<std::unique_ptr<Predictor>> predictors;

    thread_coop* pool_ = nullptr;
    std::vector<std::unique_ptr<Slot>> ring;
    size_t cursor = 0;
    std::deque<ContigGroup> groups;
    size_t firstOpen = 0;   // first group not finished
    std::set<std::string> seenContigs;
    TextBlock* freeList = nullptr;
    std::vector<TextBlock*> allBlocks;  // every allocation, freed at the end
    size_t curEvents = 0;               // records parsed in the block being read
};

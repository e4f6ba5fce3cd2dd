/*
 * Scores a VCF as a stream, without random access. The calling thread reads text into blocks, scan
 * parses whole lines into events grouped by contig, and serve cuts each contig into windows as
 * soon as enough input has arrived. queueSlot places a window in a ring and starts its prediction
 * on the pool, while completeSlot writes results in ring order and recycles text that later
 * windows cannot need. Contig starts and ends travel through the same ring as markers, which keeps
 * them in sequence with the records. Input has to be sorted, with the records of a contig
 * together.
 */
#include "algo/vmodel/DNAModelApply/DNAModelApplyStream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/vcf/VcfMerge.h"

namespace {

constexpr uint32_t kContext = DNAModelApply::Predictor::kContext;
constexpr uint32_t kNoEnd = UINT32_MAX;

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The descriptor named by "&N", or -1.
int descriptorOf(const std::string& path) {
    // "&3" and "&3.gz" give 3, while "&" and "&3x" give -1. The loop stops taking digits once fd
    // reaches INT_MAX / 10, so the product cannot overflow; a digit left over then fails the
    // suffix test.
    size_t i = 1;
    long fd = 0;
    while (i < path.size() && path[i] >= '0' && path[i] <= '9' && fd < INT_MAX / 10) fd = fd * 10 + (path[i++] - '0');
    if (i == 1 || (i < path.size() && path.compare(i, std::string::npos, ".gz") != 0)) return -1;
    return int(fd);
}

// Clamps at 0 because unsigned subtraction would wrap: 400 gives 0 and 1500 gives 500.
uint32_t lowBound(uint32_t at) { return at < kContext ? 0 : at - kContext; }

}  // namespace

DNAModelApply::Streamer::Streamer(const std::string& path, const std::string& output, const std::string& modelPath,
                                  const std::string& algo, const std::string& commandLine)
    : algoName(algo) {
    std::unique_ptr<IOHandle> h;
    if (path.empty()) {
        h.reset(new POSIXIOHandle(0, false));
    } else if (path[0] == '&') {
        const int fd = descriptorOf(path);
        if (fd < 0) fail(": Failed to open vcf file " + path + ": " + std::strerror(EBADF));
        h.reset(new POSIXIOHandle(fd, false));
    } else {
        // Cleared so that a failure which sets no errno is reported as EIO and not as a stale
        // error.
        errno = 0;
        h = openVcfFile(path);  // BGZF for a name ending in ".gz"
        if (!h) fail(": Failed to open vcf file " + path + ": " + std::strerror(errno ? errno : EIO));
    }
    if (h->error()) fail(": Failed to open vcf file " + path + ": " + h->strerror());
    // Named files get their BGZF layer from openVcfFile, so only descriptors are wrapped here.
    if ((path.empty() || path[0] == '&') && endsWith(path, ".gz")) h.reset(new BGZFHandle(std::move(h), -1));
    input = std::move(h);
    if (!header_.read(input.get()))
        fail(std::string(": Failed to load vcf header: ") + (input->error() ? input->strerror() : "incomplete"));
    header_.source = path;  // for the messages that name the file
    model_.load(modelPath, header_, algoName);
    // The header has to be complete before writeHeader below.
    addHeaderLines(header_, model_, algoName, commandLine);
    writer.reset(new VCFWriter(algoName));
    writer->param.preset = "vcf";
    writer->param.coarse = model_.gvcf != 0;
    int err = 0;
    const std::string staged = stageOutput(output, &err);
    if (staged.empty()) fail(": Failed to open output file " + output + ": " + std::strerror(err));
    writer->open(staged);
    writer->writeHeader(header_);
}

DNAModelApply::Streamer::~Streamer() {
    try {
        close();
    } catch (const std::exception&) {
        // A failed run: its outputs are discarded anyway.
    }
    for (TextBlock* b : allBlocks) std::free(b);
}

void DNAModelApply::Streamer::close() {
    if (writer) {
        // The writer is moved out first, so if its close throws, the destructor's second call
        // finds nothing left to close.
        std::unique_ptr<VCFWriter> w(std::move(writer));
        w->close();
    }
    input.reset();
}

void DNAModelApply::Streamer::fail(const std::string& what) const { throw RuntimeError(algoName + what); }

// Gives a thread a predictor of its own, since predictors hold scratch buffers and boosters that
// cannot be shared without locking. Worker 0 maps to index 1, worker 1 to index 2, and so on,
// which is why run creates one more predictor than there are workers.
DNAModelApply::Predictor& DNAModelApply::Streamer::threadPredictor() {
    // Threads outside the pool (-1) share index 0; only the streamer's own
    // thread is one of them, as tasks run inline only without a pool.
    const size_t i = pool_ ? size_t(thread_coop::worker_id() + 1) : 0;
    return *predictors[i < predictors.size() ? i : 0];
}

// Reuses a released block or allocates one whose header and text share a single allocation.
// allBlocks records each allocation whether it is in use or free, so cleanup does not depend on
// the free list. The starting minStart and maxEnd are the neutral values for the minimum and
// maximum that scan keeps.
DNAModelApply::Streamer::TextBlock* DNAModelApply::Streamer::takeBlock() {
    TextBlock* b = freeList;
    if (b) {
        freeList = b->next;
    } else {
        b = static_cast<TextBlock*>(std::malloc(kBlockBytes));
        if (!b) throw std::bad_alloc();
        allBlocks.push_back(b);
    }
    b->next = nullptr;
    b->used = 0;
    b->capacity = int(kBlockBytes - sizeof(TextBlock));
    b->minStart = UINT32_MAX;
    b->maxEnd = 0;
    return b;
}

// The text will be overwritten on reuse, so events parsed from it must be gone by now.
void DNAModelApply::Streamer::releaseBlock(TextBlock* b) {
    b->next = freeList;
    freeList = b;
}

void DNAModelApply::Streamer::run(thread_coop* pool, int slots) {
    pool_ = pool;
    const size_t threads = pool ? pool->workerCount() : 0;
    predictors.clear();
    for (size_t i = 0; i <= threads; ++i) predictors.emplace_back(new Predictor(algoName, header_, model_));
    ring.clear();
    for (int i = 0; i < (slots < 1 ? 1 : slots); ++i) ring.emplace_back(new Slot);
    cursor = 0;
    // Asynchronous writing is turned on only with more than one worker.
    if (pool && threads > 1) writer->setAsync(pool);
    try {
        stream();
        // The cursor stands at the oldest slot, so draining from there keeps the output order:
        // with 4 slots and the cursor at 2, the order is 2, 3, 0, 1.
        for (size_t k = 0; k < ring.size(); ++k) completeSlot(*ring[(cursor + k) % ring.size()]);
    } catch (...) {
        // Tasks still running use the slots, the model and the text.
        for (auto& s : ring)
            if (s->task.valid()) s->task.wait();
        throw;
    }
    predictors.clear();
    ring.clear();
    groups.clear();
    // The events are already gone with the groups, so nothing refers to the text any more.
    // Clearing the list afterwards keeps the destructor from freeing the blocks twice.
    for (TextBlock* b : allBlocks) std::free(b);
    allBlocks.clear();
    freeList = nullptr;
}

// Alternates between filling the current block and handing its whole lines on. Unfinished text
// sits at the start of the block, so scanning restarts at 0 after a read.
void DNAModelApply::Streamer::stream() {
    TextBlock* cur = takeBlock();
    for (;;) {
        const size_t room = size_t(cur->capacity - 1 - cur->used);
        ssize_t n = 0;
        if (room > 0) {
            n = input->read(cur->text() + cur->used, room);
            if (n < 0) fail(std::string(": Error reading vcf: ") + input->strerror());
            cur->used += int(n);
        }
        size_t scanned = 0;
        // No whole line was found. If the read brought data, reading goes on; a full block means
        // the line exceeds a block; and text left at the end of input means the last line lacks
        // its newline, which is an error.
        if (!scan(cur, scanned)) {
            if (room > 0 && n > 0) continue;
            if (room == 0) fail(": Very long line in vcf input");
            if (cur->used > 0) fail(": Truncated vcf input");
            // Lets serve cut the last contig's remaining windows without waiting for records
            // beyond them.
            if (!groups.empty()) groups.back().flags |= kInputComplete;
            serve();
            releaseBlock(cur);
            return;
        }
        cutBlock(cur, scanned);
        serve();
    }
}

// Ends the block at offset at and carries the rest over to the block that follows. With 100 bytes
// used and at = 80, the last 20 bytes move. The parsed part stays where it is because its events
// point into the text.
void DNAModelApply::Streamer::cutBlock(TextBlock*& cur, size_t at) {
    const size_t rest = size_t(cur->used) - at;
    if (curEvents == 0) {
        // Comment lines only: the block is reused.
        std::memmove(cur->text(), cur->text() + at, rest);
        cur->used = int(rest);
        return;
    }
    TextBlock* fresh = takeBlock();
    std::memcpy(fresh->text(), cur->text() + at, rest);
    fresh->used = int(rest);
    cur->used = int(at);
    // The event count lets completeSlot drop exactly this block's events from the front of the
    // queue.
    groups.back().blocks.push_back({cur, curEvents});
    curEvents = 0;
    cur = fresh;
}

// Parses the whole lines from scanned onwards and returns whether it consumed any. A change of
// contig replaces or compacts cur midway, so on return scanned is an offset into the current
// block, not the one passed in.
bool DNAModelApply::Streamer::scan(TextBlock*& cur, size_t& scanned) {
    bool consumed = false;
    for (;;) {
        char* text = cur->text();
        char* line = text + scanned;
        char* nl = static_cast<char*>(std::memchr(line, '\n', size_t(cur->used) - scanned));
        if (!nl) return consumed;
        if (line[0] == '#') {
            scanned = size_t(nl + 1 - text);
            consumed = true;
            continue;
        }
        const char* tab = static_cast<const char*>(std::memchr(line, '\t', size_t(nl - line)));
        const size_t chromLength = size_t((tab ? tab : nl) - line);
        if (groups.empty() || groups.back().contig.compare(0, std::string::npos, line, chromLength) != 0) {
            // Cutting here means a block holds events of a single contig, which the per-group
            // block list relies on. The line now starts at offset 0, so line and nl are found
            // again.
            if (!groups.empty()) {
                // The block ends before this line; the line opens the next one.
                cutBlock(cur, scanned);
                scanned = 0;
                groups.back().flags |= kInputComplete;
                line = cur->text();
                nl = static_cast<char*>(std::memchr(line, '\n', size_t(cur->used)));
            }
            openGroup(line, chromLength, line);
        }
        *nl = 0;
        ContigGroup& g = groups.back();
        g.events.emplace_back();
        VCFCache::Event& ev = g.events.back();
        if (ev.parse(line) != 0) {
            g.events.pop_back();
            fail(": Corrupted vcf input");
        }
        // Behind the previous record, or behind a window already cut: that
        // window would never write it.
        if ((g.events.size() > 1 && ev.pos < g.events[g.events.size() - 2].pos) || ev.pos < g.nextWindow) {
            // Positions are zero-based here and one-based in the message. The text is built before
            // pop_back because ev refers to the element being removed.
            const std::string where = g.contig + ":" + std::to_string(ev.pos + 1);
            g.events.pop_back();
            fail(": unsorted vcf input at " + where);
        }
        // Set from the first record, before a window can be queued, so no task sees the ploidy
        // change.
        if (model_.ploidy == 0) model_.ploidy = detectPloidy(&ev, header_, model_.data, algoName);
        if (ev.pos < cur->minStart) cur->minStart = ev.pos;
        // maxEnd later decides when the block can be recycled, so one long record holds back its
        // whole block.
        if (ev.end > cur->maxEnd) cur->maxEnd = ev.end;
        ++curEvents;
        scanned = size_t(nl + 1 - cur->text());
        consumed = true;
    }
}

// Starts a new contig. A name seen before means its records are not contiguous, and the position
// for the message is copied digit by digit from the second column.
void DNAModelApply::Streamer::openGroup(const char* contig, size_t length, const char* line) {
    std::string name(contig, length);
    if (!seenContigs.insert(name).second) {
        const char* tab = static_cast<const char*>(std::memchr(line + length, '\t', 1));
        std::string pos;
        if (tab)
            for (const char* p = tab + 1; *p >= '0' && *p <= '9'; ++p) pos += *p;
        fail(": unsorted vcf input at " + name + ":" + pos);
    }
    groups.emplace_back();
    groups.back().contig = std::move(name);
}

// Queues whatever is ready, contig by contig, and returns as soon as the first open contig needs
// more input. Later contigs wait for it, so windows enter the ring in input order.
void DNAModelApply::Streamer::serve() {
    while (firstOpen < groups.size()) {
        ContigGroup& g = groups[firstOpen];
        if (g.flags & kStartPending) {
            g.flags &= ~uint32_t(kStartPending);
            // A marker with end 0 stands for the start of a contig, and one with kNoEnd for its
            // end.
            queueSlot(int(firstOpen), 0, 0, kMarker);
        }
        for (;;) {
            const uint32_t w = g.nextWindow;
            const bool complete = (g.flags & kInputComplete) != 0;
            // Input is sorted, so once a record starts at or beyond the window's end plus the
            // context, no later one can belong to the window. The 64-bit sum avoids wrapping near
            // the top of the coordinate range.
            if (!g.events.empty() && uint64_t(g.events.back().pos) < uint64_t(w) + kWindow + kContext && !complete)
                return;
            if (g.events.empty() || g.events.back().end <= w) {
                if (!complete) return;
                queueSlot(int(firstOpen), kNoEnd, kNoEnd, kMarker);
                g.flags = (g.flags & ~uint32_t(kInputComplete)) | kFinished;
                ++firstOpen;
                break;
            }
            g.nextWindow = w + kWindow;
            const uint64_t limit = uint64_t(w) + kWindow + kContext;
            // A window without a record in reach takes no slot. For w = 2000 the lower bound is
            // 1000, so a record ending at 900 does not count.
            const uint32_t low = lowBound(w);
            bool any = false;
            for (const VCFCache::Event& ev : g.events) {
                if (ev.pos >= limit) break;
                if (ev.end > low) {
                    any = true;
                    break;
                }
            }
            if (!any) continue;
            queueSlot(int(firstOpen), w, w + kWindow, kQueued);
        }
    }
}

void DNAModelApply::Streamer::queueSlot(int group, uint32_t begin, uint32_t end, int state) {
    const size_t n = ring.size();
    // Frees the oldest slot, waiting for its task if necessary; this limits the windows in flight
    // to the size of the ring.
    completeSlot(*ring[cursor]);
    for (size_t k = 1; k < n; ++k) {
        Slot& s = *ring[(cursor + k) % n];
        const int st = s.state.load(std::memory_order_acquire);
        // Finished slots behind the oldest are written early, but the loop stops at the first one
        // still running, since skipping it would break the output order.
        if (st == kQueued || st == kFree) break;
        completeSlot(s);
    }
    Slot& s = *ring[cursor];
    cursor = (cursor + 1) % n;
    ContigGroup& g = groups[size_t(group)];
    s.group = group;
    s.contig = g.contig.c_str();
    s.begin = begin;
    s.end = end;
    if (state == kMarker) {
        s.state.store(kMarker, std::memory_order_release);
        return;
    }
    const uint64_t limit = uint64_t(begin) + kWindow + kContext;
    const uint32_t low = lowBound(begin);
    // The slot keeps pointers to events and to the contig name, so growing those containers must
    // not move their elements. Completing earlier windows cannot have removed an event wanted
    // here, because they release only what ends at or below their own lower bound.
    for (const VCFCache::Event& ev : g.events) {
        if (ev.pos >= limit) break;
        if (ev.end > low) s.events.push_back(&ev);
    }
    // Stored before the task starts; afterwards it could overwrite the kDone of a task that had
    // already finished.
    s.state.store(kQueued, std::memory_order_release);
    Slot* slot = &s;
    s.task = coop_async(pool_, [this, slot] {
        // If predict throws, the state stays kQueued and the error surfaces in completeSlot when
        // this slot's turn comes.
        threadPredictor().predict(slot->contig, slot->begin, slot->end, slot->events, slot->predictions);
        slot->state.store(kDone, std::memory_order_release);
    });
}

// Writes a slot's result or marker, empties the slot and releases text. It runs on the streaming
// thread, which also makes it the one place where records reach the writer.
void DNAModelApply::Streamer::completeSlot(Slot& s) {
    const int state = s.state.load(std::memory_order_acquire);
    if (state == kFree) return;
    if (state == kMarker) {
        if (s.end == 0) {
            writer->startContig(s.contig);
        } else {
            VCFWriter::Result r;
            writer->endContig(&r);
            writer->index()->addContigIndex(r.ci);
            r.ci = nullptr;
        }
    } else {
        // The future is taken out and the slot freed before get, which may throw. The cleanup in
        // run then finds no task to wait for in this slot.
        std::future<void> task = std::move(s.task);
        s.state.store(kFree, std::memory_order_relaxed);
        task.get();
        // Index 0 belongs to the streaming thread, so its scratch is not in use by a pool task.
        predictors[0]->writeVcf(*writer, s.events, s.predictions);
    }
    s.state.store(kFree, std::memory_order_release);
    s.events.clear();
    s.predictions.clear();
    ContigGroup& g = groups[size_t(s.group)];
    // Later windows start at s.end or beyond and look back 1000 bases at most, so blocks ending at
    // or before this bound are finished with. An end of 5000 releases blocks up to 4000, and the
    // end marker's bound releases the rest of the contig.
    const uint32_t bound = lowBound(s.end);
    while (!g.blocks.empty() && g.blocks.front().block->maxEnd <= bound) {
        BlockRef ref = g.blocks.front();
        g.blocks.pop_front();
        for (size_t i = 0; i < ref.events; ++i) g.events.pop_front();
        releaseBlock(ref.block);
    }
}

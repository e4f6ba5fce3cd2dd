/*
 * Carries chunks through two hand-offs: the input queue from readLoop to processLoop, and the
 * results heap from there to consumeLoop. handOn numbers the chunks and holds the reader back
 * while too many are waiting to be folded; consumeLoop frees a slot when it picks the next number.
 * A null in the queue ends processLoop, while the aborted flag and the two conditions release the
 * other loops after a failure. run gives the first two loops a thread each, runs the third itself
 * and then rethrows a recorded failure.
 */
#include "algo/umi/train/UmiTask.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "algo/umi/model/UMIParam.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadStream.h"
#include "readdata/reads/Read.h"

namespace {

struct SeqAfter {
    // The standard heap functions keep the greatest element in front, so the comparison is
    // reversed to put the smallest seq there: of 4, 2 and 3, chunk 2.
    bool operator()(const UmiChunk* a, const UmiChunk* b) const { return a->seq > b->seq; }
};

// The tag's text value inside the record, or null when the record lacks the
// tag, the tag holds no text, or the text is empty.
const char* tagText(const bam1_t* record, const char* tag) {
    const uint8_t* p = bam1_aux_find(record, tag);
    if (!p) return nullptr;
    const char* text = aux_string_value(p);
    return text && *text ? text : nullptr;
}

void checkUmiTag(const std::string& tag) {
    if (tag.size() != 2)
        throw InvalidArgument(
            formatError(ERR_FMT("UMI training: the UMI tag '%s' is not two characters\n"), tag.c_str()));
}

}  // namespace

std::unique_ptr<ReadStream> openUmiChunkStream(const UMIParam& param, const MultiChunkFileInfo& file,
                                               thread_coop* pool) {
    checkUmiTag(param.umi_tag);
    if (file.second.size() < 2)
        throw InvalidArgument(formatError(ERR_FMT("UMI training: chunk file %s has fewer than two chunk offsets\n"),
                                          file.first.c_str()));
    // Every merge below compares by this tag from its first record on. Files
    // opened at once share the tag: set it only when it changes.
    if (strncmp(BamTagLess::tag(), param.umi_tag.c_str(), 2)) BamTagLess::setTag(param.umi_tag.c_str());
    return std::unique_ptr<ReadStream>(new MultiChunkStream<BamTagLess>(file, pool));
}

void freeUmiReadGroups(UmiReadGroupList& groups) {
    for (UmiReadGroup& g : groups)
        for (BAMRead* r : g.second) delete r;
    groups.clear();
}

UmiChunk::~UmiChunk() {
    if (groups) freeUmiReadGroups(*groups);
}

// maxInFlight is raised to at least 1: with 0, the first chunk's 0 - (-1) = 1 would exceed the
// window and the reader would wait forever.
UmiTask::UmiTask(const UMIParam* param, std::unique_ptr<ReadStream> stream, int32_t chunkSize, int32_t maxInFlight)
    : param(param),
      stream(std::move(stream)),
      chunkSize(chunkSize),
      maxInFlight(std::max(1, maxInFlight)),
      input(INT32_MAX) {}

UmiTask::~UmiTask() {
    for (UmiChunk* c : results) delete c;
    // The pushed null gives the drain below something to stop at even when no chunk is queued.
    input.push(nullptr);
    while (UmiChunk* c = input.pop()) delete c;
    try {
        closeStream();
    } catch (...) {
        // A failure while reading has been reported by run already.
    }
}

void UmiTask::closeStream() {
    if (!stream || streamClosed) return;
    // Set before the close, so that a close that throws is not tried again by the destructor.
    streamClosed = true;
    stream->close();
}

void UmiTask::fail(std::exception_ptr e) {
    {
        std::lock_guard<std::mutex> lk(resultLock);
        // The first failure is kept. After stop the pointer is still null, so a real failure that
        // follows is recorded.
        if (!error) error = e;
        aborted = true;
        slotFree.notify_all();
        resultReady.notify_all();
    }
    input.push(nullptr);
}

void UmiTask::stop() { fail(nullptr); }

bool UmiTask::handOn(std::unique_ptr<UmiChunk> chunk) {
    chunk->seq = ++lastProduced;
    {
        std::unique_lock<std::mutex> lk(resultLock);
        // With maxInFlight 2, chunks 0 and 1 pass at once (differences 1 and 2); chunk 2 gives 3
        // and waits until consumeLoop has picked chunk 0.
        slotFree.wait(lk, [&] { return lastProduced - lastConsumed <= maxInFlight || aborted; });
        if (aborted) return false;
    }
    input.push(chunk.release());
    return true;
}

void UmiTask::readLoop() {
    static ProfileCounter* counter = getProfileCounter("sortAndDedupOne::read");
    ProfileTimer timer(counter);
    checkUmiTag(param->umi_tag);
    const char* tag = param->umi_tag.c_str();
    const bool duplex = param->duplex > 0;
    std::unique_ptr<UmiChunk> chunk;
    int64_t bytes = 0;
    const char* groupValue = nullptr;  // the current group's key
    size_t groupLength = 0;
    int compared = 0;
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> record(bam1_init(), bam1_destroy);
    bam1_t* rec = record.get();
    for (;;) {
        const int r = stream->read(rec);
        // read can leave rec pointing to another record; the guard then lets go of the old pointer
        // without destroying it and owns the new one.
        if (rec != record.get()) {
            record.release();
            record.reset(rec);
        }
        if (r <= 0) break;
        ++recordsRead;
        if (!tagText(rec, tag)) {
            ++recordsWithoutTag;
            continue;
        }
        std::unique_ptr<BAMRead> read(new BAMRead(rec, nullptr, 0));
        // Looked up again in the read's own record, because the group key must stay valid for as
        // long as the group holds this read.
        const char* value = tagText(&read->bam, tag);
        const size_t length = strlen(value);
        const int64_t share = int64_t((rec->data_len + 56) * 1.5);
        const bool same = groupValue && length == groupLength && !strncmp(value, groupValue, size_t(compared));
        if (!same) {
            // Chunks are cut only where the group changes, so a group is never split and a chunk
            // may outgrow chunkSize. groupValue points into the chunk handed on here and is
            // replaced below before the next comparison.
            if (chunk && bytes >= chunkSize) {
                if (!handOn(std::move(chunk))) return;
                bytes = 0;
            }
            if (!chunk) {
                chunk = newChunk();
                chunk->groups.reset(new UmiReadGroupList());
            }
            groupValue = value;
            groupLength = length;
            // In duplex mode the last two characters do not separate groups: of a 10-character
            // value the first 8 are compared, though the lengths must still match.
            compared = duplex ? std::max(0, int(length) - 2) : int(length);
            chunk->groups->emplace_back(std::make_pair(value, compared), std::vector<BAMRead*>());
        }
        chunk->groups->back().second.push_back(read.release());
        bytes += share;
    }
    // The last chunk goes out whatever its size. Without a single tagged record there is none, and
    // consumeLoop ends because both counters are still -1.
    if (chunk && !chunk->groups->empty() && !handOn(std::move(chunk))) return;
    closeStream();
    if (recordsWithoutTag)
        fprintf(stderr, "UMI training: skipped %lld of %lld records without a value of tag %s\n",
                (long long)recordsWithoutTag, (long long)recordsRead, tag);
    {
        std::lock_guard<std::mutex> lk(resultLock);
        inputDone = 1;
        resultReady.notify_all();
    }
    input.push(nullptr);
}

void UmiTask::processLoop() {
    while (UmiChunk* c = input.pop()) {
        std::unique_ptr<UmiChunk> chunk(c);
        {
            std::lock_guard<std::mutex> lk(resultLock);
            // Keeps popping instead of returning, so that chunks still queued are freed here until
            // the null arrives.
            if (aborted) continue;
        }
        processChunk(chunk.get());
        std::lock_guard<std::mutex> lk(resultLock);
        results.push_back(chunk.release());
        std::push_heap(results.begin(), results.end(), SeqAfter());
        resultReady.notify_all();
    }
}

void UmiTask::consumeLoop() {
    for (;;) {
        std::unique_ptr<UmiChunk> chunk;
        {
            std::unique_lock<std::mutex> lk(resultLock);
            for (;;) {
                if (aborted) return;
                // inputDone is tested first: the reader advances lastProduced without the lock,
                // and the number is final only once inputDone is set.
                if (inputDone && lastProduced == lastConsumed) return;
                if (!results.empty() && results.front()->seq == lastConsumed + 1) break;
                resultReady.wait(lk);
            }
            std::pop_heap(results.begin(), results.end(), SeqAfter());
            chunk.reset(results.back());
            results.pop_back();
            lastConsumed = chunk->seq;
            slotFree.notify_all();
        }
        // Folding runs without resultLock, so the processor can deliver meanwhile and consumeChunk
        // can call stop, which takes that lock itself.
        consumeChunk(chunk.get());
    }
}

void UmiTask::run() {
    auto guarded = [this](void (UmiTask::*fn)()) {
        return [this, fn]() {
            try {
                (this->*fn)();
            } catch (...) {
                fail(std::current_exception());
            }
        };
    };
    {
        // A private pool whose two threads run the processor and the reader;
        // nothing else is ever queued on it.
        thread_coop pipeline;
        pipeline.startWorker(guarded(&UmiTask::processLoop));
        pipeline.startWorker(guarded(&UmiTask::readLoop));
        guarded(&UmiTask::consumeLoop)();
        {
            std::lock_guard<std::mutex> lk(resultLock);
            resultReady.notify_all();
        }
        std::this_thread::yield();
        pipeline.stopPool();
    }
    if (error) rethrowAsProgramError(error, "UMI training task");
}

// The pipeline that trains UMI error models from one tag-sorted chunk file:
// a reader thread cuts the record stream into numbered chunks of whole UMI
// groups, a processor thread turns each chunk into training data, and the
// calling thread folds processed chunks strictly in reading order. A bound
// on the chunks between cutting and folding caps the memory of one file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/Queue.h"
#include "readdata/bam/BamChunkImpl.h"

class BAMRead;
class ReadStream;
class UMIParam;
class thread_coop;

// Makes param's umi_tag the tag BamTagLess compares (a process-wide
// setting), then opens every chunk of the file as one stream in that order.
// Throws InvalidArgument for a tag that is not two characters or a file
// described by fewer than two offsets.
std::unique_ptr<ReadStream> openUmiChunkStream(const UMIParam& param, const MultiChunkFileInfo& file,
                                               thread_coop* pool);

// One UMI group: (pointer to the tag value inside the first read's record,
// number of characters that identify the group) and the reads in stream
// order.
typedef std::pair<std::pair<const char*, int>, std::vector<BAMRead*>> UmiReadGroup;
typedef std::list<UmiReadGroup> UmiReadGroupList;

// Deletes every read of every group and empties the list.
void freeUmiReadGroups(UmiReadGroupList& groups);

// One numbered chunk. Its groups and reads belong to it until folding frees
// them; whatever is left when it is destroyed is freed then.
struct UmiChunk {
    UmiChunk() = default;
    virtual ~UmiChunk();
    UmiChunk(const UmiChunk&) = delete;
    UmiChunk& operator=(const UmiChunk&) = delete;

    int32_t seq = 0;
    std::unique_ptr<UmiReadGroupList> groups;
};

class UmiTask {
public:
    // param (borrowed) must outlive the task; the task owns stream, which is
    // closed once read to the end and deleted with the task.
    UmiTask(const UMIParam* param, std::unique_ptr<ReadStream> stream, int32_t chunkSize, int32_t maxInFlight);
    virtual ~UmiTask();
    UmiTask(const UmiTask&) = delete;
    UmiTask& operator=(const UmiTask&) = delete;

    // Runs the whole file through the pipeline once. The first failure of
    // any stage ends the others and is thrown here once both pipeline
    // threads have ended.
    void run();

    // Records read, and records skipped for lacking a non-empty tag value.
    int64_t recordsRead = 0;
    int64_t recordsWithoutTag = 0;

protected:
    virtual std::unique_ptr<UmiChunk> newChunk() = 0;
    // Fills the chunk's processed data from its groups.
    virtual void processChunk(UmiChunk* chunk) = 0;
    // Folds the chunk into the statistics; the chunk is destroyed afterwards.
    virtual void consumeChunk(UmiChunk* chunk) = 0;

    // Ends the run early without an error: the reader stops at its next
    // chunk and chunks not yet folded are dropped. For consumeChunk.
    void stop();

    void readLoop();
    void processLoop();
    void consumeLoop();

    const UMIParam* param;
    std::unique_ptr<ReadStream> stream;
    int32_t chunkSize;
    int32_t maxInFlight;
    int32_t lastProduced = -1;
    int32_t lastConsumed = -1;
    Queue<UmiChunk> input;
    std::vector<UmiChunk*> results;  // heap, smallest seq on top
    std::mutex resultLock;
    std::condition_variable slotFree;
    std::condition_variable resultReady;
    int32_t inputDone = 0;

private:
    // Numbers the chunk and hands it to the processor once the window
    // allows; false (chunk freed) when the pipeline failed meanwhile.
    bool handOn(std::unique_ptr<UmiChunk> chunk);
    // Ends the pipeline; e (may be null for stop) is thrown by run.
    void fail(std::exception_ptr e);
    // Closes the stream; it stays alive (its header may still be in use by
    // the processor) until the task is destroyed.
    void closeStream();

    bool aborted = false;
    bool streamClosed = false;
    std::exception_ptr error;
};

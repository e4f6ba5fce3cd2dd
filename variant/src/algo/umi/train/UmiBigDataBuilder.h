// Training of the big-data UMI error models from chunk files: processing a
// chunk clusters each UMI group into families and makes one training datum
// per usable family; folding a chunk adds the datums' observations to a
// shared pool of per-locus allele counts, in batches on the task pool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/train/UmiTask.h"
#include "base/Queue.h"

class ClusterUmiReads;
class PairedReadCluster;
class Read;
class ReadFileHeader;
class SingleReadCluster;
class UMIParam;
class thread_coop;

namespace UMI_MODEL {

// The datums of one chunk; every element is a DatumWithReads.
typedef std::deque<UMIErrorModel::Datum*> UmiDatumList;

// The pipeline task that turns chunks into datums (handle) and folds them
// (consume). Both steps are bound by the owner before run.
class UmiCollectLocusACTask : public UmiTask {
public:
    typedef std::function<void(UmiReadGroupList*, UmiDatumList*)> ChunkStep;

    // A chunk with its datums; datums left at destruction are freed then.
    struct Chunk : UmiChunk {
        ~Chunk() override;
        std::unique_ptr<UmiDatumList> data;
    };

    using UmiTask::UmiTask;

    ChunkStep handle;
    ChunkStep consume;
    // Whether the datums are prepared after handle (their consensus is
    // needed by the allele counts, not by the repeat counts).
    bool prepareData = true;

protected:
    std::unique_ptr<UmiChunk> newChunk() override;
    // handle, then prepares every datum once for both accumulations.
    void processChunk(UmiChunk* chunk) override;
    void consumeChunk(UmiChunk* chunk) override;
};

// Deletes every datum (null entries skipped) and empties the list.
void freeUmiDatums(UmiDatumList& data);

// Clusters one UMI group of a chunk into pairs and singles; false, and
// nothing clustered, for an empty group or, with duplex not 0, a group whose
// first read's tag value ends in strand 2.
bool clusterUmiGroup(const UMIParam& param, const ClusterUmiReads* clusterer, const ReadFileHeader& header,
                     UmiReadGroup& group, std::deque<PairedReadCluster>& pairs,
                     std::deque<SingleReadCluster>& singles);
// The first mates and the second mates of a pair cluster, in pair order.
void splitMates(const PairedReadCluster& cluster, std::vector<Read*>& firsts, std::vector<Read*>& seconds);
// Adds one chunk's counts to a training run's counters under one
// process-wide lock.
void addChunkReadCounts(unsigned long reads, unsigned long active, unsigned long& nReads, unsigned long& nActive);

class UMIErrorModelBigDataBuilder {
public:
    // Runs one model's accumulation over the datums of a chunk in batches of
    // at least 2000 reads, each batch on a borrowed accumulator.
    class BigDataAccumFunc {
    public:
        // model, pool (null: inline) and accumulators are borrowed.
        BigDataAccumFunc(const UMIErrorModel* model, thread_coop* pool, Queue<LocusAlleleCount>* accumulators)
            : model(model), pool(pool), accumulators(accumulators) {}
        virtual ~BigDataAccumFunc() {}

        void accumAll(const UmiDatumList* data);
        // Datums [begin, end) of data into one accumulator taken from the
        // pool and given back. The datums must be prepared.
        virtual void accumOne(const ErrorModel* em, int begin, int end);

        // Batch bounds over the datums by read count: [0, b1, b2, ..., n].
        static std::vector<int> batchBounds(const UmiDatumList& data);

        const UMIErrorModel* model;
        thread_coop* pool;
        const UmiDatumList* data = nullptr;
        Queue<LocusAlleleCount>* accumulators;
    };

    // param is borrowed and must outlive the builder.
    explicit UMIErrorModelBigDataBuilder(const UMIParam* param);
    virtual ~UMIErrorModelBigDataBuilder() {}

    // Appends one datum per usable family of groups to out and adds the
    // reads seen and the reads in datums to the counters (under one
    // process-wide lock). base and indel are not used.
    void handleOneChunk(const UMIParam& param, const ClusterUmiReads* clusterer, const ReadFileHeader& header,
                        UMIBaseErrorModelByBigData* base, UMIIndelErrorModelByBigData* indel,
                        UmiReadGroupList* groups, UmiDatumList* out, unsigned long& nReads,
                        unsigned long& nActive) const;
    // Runs one chunk file through the pipeline with its own base (mask bit 0)
    // and indel (bit 1) models, adding its counts to accumulators and to the
    // two counters. The file's reader compares whole tag values; with duplex
    // not 0, groups whose tag value ends in 2 are skipped.
    void processChunkFile(const ClusterUmiReads* clusterer, int mask, const MultiChunkFileInfo& file,
                          Queue<LocusAlleleCount>* accumulators, thread_coop* pool, int maxInFlight,
                          unsigned long& nReads, unsigned long& nActive);
    // Accumulates data through base, then indel (each when not null), then
    // frees the datums and every read of groups.
    void accumData(UMIBaseErrorModelByBigData* base, UMIIndelErrorModelByBigData* indel, UmiReadGroupList* groups,
                   UmiDatumList* data, thread_coop* pool) const;

    const UMIParam* param;
    // The shared accumulators of the file being processed; null otherwise.
    Queue<LocusAlleleCount>* accumulators = nullptr;
    // Overlapping mates make one datum (model_combine_overlap).
    bool combineOverlap;
    // Estimated bytes from which a chunk is closed (umi_read_chunk_size).
    int32_t chunkSize;
};

// The size from which a chunk file's reader closes a chunk: the
// umi_read_chunk_size setting, read once per process.
int32_t umiReadChunkSize();

// processChunkFile of a builder over param: one pool task per chunk file.
void collectChunkFileAlleleCounts(const UMIParam& param, const ClusterUmiReads* clusterer, int mask,
                                  const MultiChunkFileInfo& file, Queue<LocusAlleleCount>& accumulators,
                                  thread_coop* pool, int maxInFlight, unsigned long& nReads, unsigned long& nActive);

// How many chunks each of `files` chunk files may have between cutting and
// folding when they share a pool of `threads` threads: threads / files, at
// least 1.
int chunkFileWindow(int threads, int files);

// Runs one(file, pool, maxInFlight) for every chunk file: with pool as pool
// tasks at once, each with chunkFileWindow(threads, files) chunks in flight;
// without, one after the other here with one. The first failure in file
// order is rethrown once every file has ended.
void forEachChunkFile(const std::vector<MultiChunkFileInfo>& files, thread_coop* pool, int threads,
                      const std::function<void(const MultiChunkFileInfo&, thread_coop*, int)>& one);

class LocusDepthCount;

// The allele counts of trainBigDataErrorModels before its fits: every chunk
// file's counts added up, and the reads seen and used added to the counters.
std::unique_ptr<LocusAlleleCount> collectBigDataAlleleCounts(const UMIParam& param, const ClusterUmiReads* clusterer,
                                                             int mask, const std::vector<MultiChunkFileInfo>& files,
                                                             const LocusDepthCount* depth, thread_coop* pool,
                                                             unsigned long& nReads, unsigned long& nActive);

// Trains a base model (mask bit 0, into *outBase) and an indel model (bit 1,
// into *outIndel) from the chunk files: every file runs its pipeline (on
// pool, else one after the other here), all adding into one accumulator per
// pool thread over param's training intervals; with depth, only the sites
// selected from it are kept. The merged counts then fit each model's
// per-cycle rates. Prints "Training used %ld reads, active %ld reads".
void trainBigDataErrorModels(const UMIParam& param, const ClusterUmiReads* clusterer,
                             std::unique_ptr<UMIBaseErrorModelByBigData>* outBase,
                             std::unique_ptr<UMIIndelErrorModelByBigData>* outIndel, int mask,
                             const std::vector<MultiChunkFileInfo>& files, const LocusDepthCount* depth,
                             thread_coop* pool);

// The statistics dump of the training: one line per site of counts.
void dumpAlleleCounts(FILE* out, const LocusAlleleCount& counts);

}  // namespace UMI_MODEL

/*
 * Turns the reads of one chunk file into allele counts. processChunkFile opens the stream and runs
 * a UmiCollectLocusACTask: its handle step clusters read groups into datums, and its consume step
 * adds those datums to LocusAlleleCount objects borrowed from a shared queue. Datums are owned
 * through raw pointers, made in handleOneChunk and freed in accumData, or by the chunk's
 * destructor if they were not consumed. The accumulators pointer is set only while
 * processChunkFile runs, so accumData depends on being called within it.
 */
#include "algo/umi/UmiBigDataBuilder.h"

#include <cassert>
#include <climits>
#include <cstdlib>
#include <future>
#include <mutex>

#include "algo/umi/ClusterUmiReads.h"
#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamChunkImpl.h"
#include "readdata/bam/ReadStream.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

// Guards the read counters of every builder of the process.
std::mutex g_counterLock;

// The setting is read on the first call and kept for the life of the process; a later change has
// no effect.
bool combineOverlapSetting() {
    static const bool on = settingNumber(Setting::ModelCombineOverlap) != 0;
    return on;
}

// Number of reads after which batchBounds closes a batch. It is a threshold, not a maximum, since
// a datum is not split.
constexpr int kBatchReads = 2000;

}  // namespace

// Clearing the list after the deletes makes a second call harmless, so a chunk that accumData has
// already emptied can still be destroyed normally. Null entries are allowed.
void freeUmiDatums(UmiDatumList& data) {
    for (UMIErrorModel::Datum* d : data) delete d;
    data.clear();
}

// Covers chunks dropped before they were consumed. The list itself is missing when processChunk
// did not run.
UmiCollectLocusACTask::Chunk::~Chunk() {
    if (data) freeUmiDatums(*data);
}

std::unique_ptr<UmiChunk> UmiCollectLocusACTask::newChunk() { return std::unique_ptr<UmiChunk>(new Chunk()); }

void UmiCollectLocusACTask::processChunk(UmiChunk* c) {
    Chunk* chunk = static_cast<Chunk*>(c);
    chunk->data.reset(new UmiDatumList());
    handle(chunk->groups.get(), chunk->data.get());
    // Preparation is done here, in the processing step, so that consumeChunk finds the datums
    // ready for accumulation.
    for (UMIErrorModel::Datum* d : *chunk->data)
        if (d) d->prepare();
}

void UmiCollectLocusACTask::consumeChunk(UmiChunk* c) {
    Chunk* chunk = static_cast<Chunk*>(c);
    consume(chunk->groups.get(), chunk->data.get());
}

// The parameters are kept by pointer, not copied, so they must outlive the builder.
UMIErrorModelBigDataBuilder::UMIErrorModelBigDataBuilder(const UMIParam* param)
    : param(param), combineOverlap(combineOverlapSetting()), chunkSize(umiReadChunkSize()) {}

void UMIErrorModelBigDataBuilder::handleOneChunk(const UMIParam& p, const ClusterUmiReads* clusterer,
                                                 const ReadFileHeader& header, UMIBaseErrorModelByBigData*,
                                                 UMIIndelErrorModelByBigData*, UmiReadGroupList* groups,
                                                 UmiDatumList* out, unsigned long& nReads,
                                                 unsigned long& nActive) const {
    static ProfileCounter* counter = getProfileCounter("handleOneChunk");
    ProfileTimer timer(counter);
    unsigned long reads = 0, active = 0;
    const ErrorModelParam* modelParam = &p.model;
    // The unique_ptr owns the datum until the list has taken it. If push_back throws, the datum is
    // freed; releasing it earlier would leak it.
    auto addDatum = [&](const std::vector<Read*>& family) {
        std::unique_ptr<UMIErrorModel::Datum> d(new UMIErrorModel::DatumWithReads(modelParam, family));
        out->push_back(d.get());
        d.release();
    };
    PairedReadClusterArray pairs;
    SingleReadClusterArray singles;
    std::vector<Read*> family, seconds;
    for (UmiReadGroup& group : *groups) {
        if (group.second.empty()) continue;
        // In duplex mode a group is judged by its first read alone: if that read's tag ends in 2,
        // the whole group is left out and its reads are not counted. The empty check above must
        // come first, because front() needs a read.
        if (p.duplex != 0 && get_tag_last_digit(group.second.front(), p.umi_tag.c_str()) == 2) continue;
        clusterer->cluster(header, group.second, pairs, singles);
        for (const PairedReadCluster& pc : pairs) {
            const unsigned long n = pc.pairs.size();
            bool overlap = false;
            // One overlapping pair is enough to treat the whole cluster as overlapping; the
            // remaining pairs are then not tested.
            for (const auto& pr : pc.pairs) overlap = overlap || reads_overlap(pr.first, pr.second, true);
            if (overlap && combineOverlap) {
                family.clear();
                for (const auto& pr : pc.pairs) {
                    // Mates are placed side by side, the order in which accumBaseObservations
                    // expects them when it combines pairs.
                    family.push_back(pr.first);
                    family.push_back(pr.second);
                }
                reads += 2 * n;
                // Three overlapping pairs make one datum of six reads and count six reads as
                // active. A single pair still adds two to the read count but makes no datum.
                if (n >= 2) {
                    addDatum(family);
                    active += 2 * n;
                }
                continue;
            }
            family.clear();
            seconds.clear();
            for (const auto& pr : pc.pairs) {
                family.push_back(pr.first);
                seconds.push_back(pr.second);
            }
            // Without combining, the first and second mates form separate families: three pairs
            // give two datums of three reads each. A family whose front read is flagged unmapped
            // (0x4) is counted but not used.
            for (const std::vector<Read*>* mates : {&family, &seconds}) {
                reads += mates->size();
                if (mates->size() >= 2 && !(mates->front()->flag & 0x4)) {
                    addDatum(*mates);
                    active += mates->size();
                }
            }
        }
        for (const SingleReadCluster& sc : singles) {
            reads += sc.reads.size();
            if (sc.reads.size() >= 2) {
                addDatum(std::vector<Read*>(sc.reads.begin(), sc.reads.end()));
                active += sc.reads.size();
            }
        }
        pairs.clear();
        singles.clear();
    }
    // The tallies are kept locally and added once at the end, so the lock is held briefly even
    // though several threads may share the caller's counters.
    std::lock_guard<std::mutex> lk(g_counterLock);
    nReads += reads;
    nActive += active;
}

int32_t umiReadChunkSize() {
    static const int32_t size = int32_t(settingNumberInRange(Setting::UmiReadChunkSize, 1, INT32_MAX));
    return size;
}

void UMIErrorModelBigDataBuilder::processChunkFile(const ClusterUmiReads* clusterer, int mask,
                                                   const MultiChunkFileInfo& file,
                                                   Queue<LocusAlleleCount>* accumulatorPool, thread_coop* pool,
                                                   int maxInFlight, unsigned long& nReads, unsigned long& nActive) {
    // Clears the member on every way out, exceptions included, so that the builder does not keep a
    // pointer to the caller's queue.
    struct Reset {
        Queue<LocusAlleleCount>*& p;
        ~Reset() { p = nullptr; }
    } reset{accumulators};
    accumulators = accumulatorPool;
    // These models only lend their accumulation; they are never trained.
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    // Bit 1 of the mask asks for base counts and bit 2 for indel counts; 3 asks for both. A model
    // left null makes accumData skip that part.
    if (mask & 1) base.reset(new UMIBaseErrorModelByBigData(param->model));
    if (mask & 2) indel.reset(new UMIIndelErrorModelByBigData(param->model));
    // The reader compares whole values; the strand suffix is judged per group.
    UMIParam own(*param);
    // Both signs of the setting end up negative: 1 and -1 both give -1. The change is made on a
    // copy, so the caller's parameters stay as they were.
    if (own.duplex != 0) own.duplex = -std::abs(own.duplex);
    std::unique_ptr<ReadStream> stream = openUmiChunkStream(own, file, pool);
    // The cast relies on openUmiChunkStream returning this stream type. The header is fetched
    // before the stream is moved into the task; moving the unique_ptr leaves the stream object in
    // place, so the reference stays valid as long as the task holds it.
    const ReadFileHeader& header = *static_cast<MultiChunkStream<BamTagLess>*>(stream.get())->fileHeader();
    UmiCollectLocusACTask task(&own, std::move(stream), chunkSize, maxInFlight);
    UMIBaseErrorModelByBigData* b = base.get();
    UMIIndelErrorModelByBigData* i = indel.get();
    // The lambda refers to locals of this function and to the caller's counters, so it must not be
    // called after task.run() has returned.
    task.handle = [&, b, i](UmiReadGroupList* groups, UmiDatumList* data) {
        handleOneChunk(own, clusterer, header, b, i, groups, data, nReads, nActive);
    };
    task.consume = [this, b, i, pool](UmiReadGroupList* groups, UmiDatumList* data) {
        accumData(b, i, groups, data, pool);
    };
    task.run();
}

void collectChunkFileAlleleCounts(const UMIParam& param, const ClusterUmiReads* clusterer, int mask,
                                  const MultiChunkFileInfo& file, Queue<LocusAlleleCount>& accumulators,
                                  thread_coop* pool, int maxInFlight, unsigned long& nReads, unsigned long& nActive) {
    UMIErrorModelBigDataBuilder(&param).processChunkFile(clusterer, mask, file, &accumulators, pool, maxInFlight,
                                                          nReads, nActive);
}

void UMIErrorModelBigDataBuilder::accumData(UMIBaseErrorModelByBigData* base, UMIIndelErrorModelByBigData* indel,
                                            UmiReadGroupList* groups, UmiDatumList* data, thread_coop* pool) const {
    static ProfileCounter* counter = getProfileCounter("builder_accum_data");
    ProfileTimer timer(counter);
    // Each accumAll waits for its own batches, so the base and indel passes read the same datums
    // one after the other. The datums are freed before the read groups because they were built
    // from pointers to those reads.
    if (base) BigDataAccumFunc(base, pool, accumulators).accumAll(data);
    if (indel) BigDataAccumFunc(indel, pool, accumulators).accumAll(data);
    freeUmiDatums(*data);
    freeUmiReadGroups(*groups);
}

// Returns the edges of consecutive batches. Group sizes 1500, 600 and 100 give {0, 2, 3}: the
// second datum brings the sum to 2100 and closes a batch, and the third is left for the last one.
// Null datums take up a position but add no reads, and an empty list gives {0}, which means no
// batch.
std::vector<int> UMIErrorModelBigDataBuilder::BigDataAccumFunc::batchBounds(const UmiDatumList& data) {
    std::vector<int> bounds{0};
    int sum = 0, count = 0;
    for (const UMIErrorModel::Datum* d : data) {
        sum += d ? d->groupSize() : 0;
        ++count;
        if (sum >= kBatchReads) {
            bounds.push_back(count);
            sum = 0;
        }
    }
    if (sum != 0) bounds.push_back(count);
    return bounds;
}

void UMIErrorModelBigDataBuilder::BigDataAccumFunc::accumAll(const UmiDatumList* d) {
    data = d;
    // The batches read the list through the member, so it is reset only when this function leaves,
    // after the wait at the end.
    struct Reset {
        const UmiDatumList*& p;
        ~Reset() { p = nullptr; }
    } reset{data};
    const std::vector<int> bounds = batchBounds(*data);
    if (!pool) {
        for (size_t i = 0; i + 1 < bounds.size(); ++i) accumOne(nullptr, bounds[i], bounds[i + 1]);
        return;
    }
    std::vector<std::future<void>> tasks;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const int begin = bounds[i], end = bounds[i + 1];
        // The bounds are captured by value because the loop variables are gone by the time the
        // task runs.
        tasks.push_back(coop_async(pool, [this, begin, end] { accumOne(nullptr, begin, end); }));
    }
    coop_wait_all(pool, tasks);
}

void UMIErrorModelBigDataBuilder::BigDataAccumFunc::accumOne(const ErrorModel* em, int begin, int end) {
    assert(accumulators && "tmpLocusACQueue");
    // A batch has this object to itself between pop and push, so it can add counts without a lock.
    LocusAlleleCount* counts = accumulators->pop();
    // Given back whatever happens, so other batches never wait for it.
    struct GiveBack {
        Queue<LocusAlleleCount>* q;
        LocusAlleleCount* c;
        ~GiveBack() {
            if (c) q->push(c);
        }
    } giveBack{accumulators, counts};
    if (!counts) return;
    for (int i = begin; i < end; ++i) {
        // The cast holds because handleOneChunk creates no other kind of datum.
        const auto* d = static_cast<const UMIErrorModel::DatumWithReads*>((*data)[size_t(i)]);
        if (!d) continue;
        std::unique_ptr<RepAwareErrorModel> ctx(model->makeContext(em, *d));
        // No context means the model has nothing to add for this datum, and the batch goes on with
        // the next one.
        if (ctx) model->accumAlleleCounts(*ctx, *d, counts);
    }
}

}  // namespace UMI_MODEL

/*
 * Turns chunk files of UMI-grouped reads into allele counts per site and fits the base and indel
 * error models to them. trainBigDataErrorModels has collectBigDataAlleleCounts build one table,
 * and forEachChunkFile runs a pipeline per file that adds to it. In each pipeline handleOneChunk
 * makes datums from read families, and accumData folds them in batches and then frees datums and
 * reads. Batches reach the table through a queue of leases, which bounds how many fold at once.
 * The table must be switched to shared folds before the first lease is used, and the fits run only
 * after every file has ended.
 */
#include "algo/umi/train/UmiBigDataBuilder.h"

#include <cassert>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <future>
#include <mutex>

#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/train/UmiCycleRateFit.h"
#include "algo/umi/train/UmiLocusDepth.h"
#include "algo/umi/train/UmiTrainingStats.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/model/UmiReadUtil.h"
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

// The static is set on the first call, so a later change of the setting has no effect in this
// process.
bool combineOverlapSetting() {
    static const bool on = settingNumber(Setting::ModelCombineOverlap) != 0;
    return on;
}

constexpr int kBatchReads = 2000;

}  // namespace

// The list is left empty, so calling this again on it, as a chunk's destructor does after
// accumData, deletes nothing twice.
void freeUmiDatums(UmiDatumList& data) {
    for (UMIErrorModel::Datum* d : data) delete d;
    data.clear();
}

// Frees the datums of a chunk that was never folded, for example after an exception. data is null
// when the chunk was never processed.
UmiCollectLocusACTask::Chunk::~Chunk() {
    if (data) freeUmiDatums(*data);
}

// processChunk and consumeChunk cast their argument to Chunk without a check, so this has to
// return a Chunk.
std::unique_ptr<UmiChunk> UmiCollectLocusACTask::newChunk() { return std::unique_ptr<UmiChunk>(new Chunk()); }

void UmiCollectLocusACTask::processChunk(UmiChunk* c) {
    Chunk* chunk = static_cast<Chunk*>(c);
    // The list belongs to the chunk before handle fills it, so datums made before an exception are
    // still freed by the chunk's destructor.
    chunk->data.reset(new UmiDatumList());
    handle(chunk->groups.get(), chunk->data.get());
    if (prepareData)
        for (UMIErrorModel::Datum* d : *chunk->data)
        if (d) d->prepare();
}

void UmiCollectLocusACTask::consumeChunk(UmiChunk* c) {
    Chunk* chunk = static_cast<Chunk*>(c);
    consume(chunk->groups.get(), chunk->data.get());
}

UMIErrorModelBigDataBuilder::UMIErrorModelBigDataBuilder(const UMIParam* param)
    : param(param), combineOverlap(combineOverlapSetting()), chunkSize(umiReadChunkSize()) {}

// Clusters each group and makes a datum of every family with at least two reads; smaller families
// only add to the read count. Groups that clusterUmiGroup rejects are not counted at all. The
// totals are kept in locals and added to the shared counters once at the end, so the lock is taken
// once per chunk.
void UMIErrorModelBigDataBuilder::handleOneChunk(const UMIParam& p, const ClusterUmiReads* clusterer,
                                                 const ReadFileHeader& header, UMIBaseErrorModelByBigData*,
                                                 UMIIndelErrorModelByBigData*, UmiReadGroupList* groups,
                                                 UmiDatumList* out, unsigned long& nReads,
                                                 unsigned long& nActive) const {
    static ProfileCounter* counter = getProfileCounter("handleOneChunk");
    ProfileTimer timer(counter);
    unsigned long reads = 0, active = 0;
    const ErrorModelParam* modelParam = &p.model;
    auto addDatum = [&](const std::vector<Read*>& family) {
        // The unique_ptr owns the datum until the list holds it, so a push_back that throws does
        // not leak it.
        std::unique_ptr<UMIErrorModel::Datum> d(new UMIErrorModel::DatumWithReads(modelParam, family));
        out->push_back(d.get());
        d.release();
    };
    // These containers are reused from group to group; clusterUmiGroup and splitMates clear them
    // before filling.
    PairedReadClusterArray pairs;
    SingleReadClusterArray singles;
    std::vector<Read*> family, seconds;
    for (UmiReadGroup& group : *groups) {
        if (!clusterUmiGroup(p, clusterer, header, group, pairs, singles)) continue;
        for (const PairedReadCluster& pc : pairs) {
            const unsigned long n = pc.pairs.size();
            bool overlap = false;
            // One overlapping pair is enough to treat the whole cluster as overlapping.
            for (const auto& pr : pc.pairs) overlap = overlap || reads_overlap(pr.first, pr.second, true);
            // With combining on, both mates of all pairs form one family: 3 pairs make one datum
            // of 6 reads and add 6 to both counts, while a lone pair adds 2 to reads and makes no
            // datum.
            if (overlap && combineOverlap) {
                family.clear();
                for (const auto& pr : pc.pairs) {
                    family.push_back(pr.first);
                    family.push_back(pr.second);
                }
                reads += 2 * n;
                if (n >= 2) {
                    addDatum(family);
                    active += 2 * n;
                }
                continue;
            }
            // Otherwise each mate side is a family of its own, so 3 pairs make up to two datums of
            // 3 reads.
            splitMates(pc, family, seconds);
            for (const std::vector<Read*>* mates : {&family, &seconds}) {
                reads += mates->size();
                // Bit 0x4 is the SAM flag for an unmapped read. Only the side's first read is
                // tested and decides for the whole side; the size test comes first, so front() is
                // not called on an empty vector.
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
    }
    addChunkReadCounts(reads, active, nReads, nActive);
}

// Both outputs are cleared before any return, so a false result leaves them empty and not filled
// with the previous group's clusters.
bool clusterUmiGroup(const UMIParam& p, const ClusterUmiReads* clusterer, const ReadFileHeader& header,
                     UmiReadGroup& group, PairedReadClusterArray& pairs, SingleReadClusterArray& singles) {
    pairs.clear();
    singles.clear();
    if (group.second.empty()) return false;
    // The first read's tag speaks for the whole group, which is why the empty group is turned away
    // before front() is called.
    if (p.duplex != 0 && get_tag_last_digit(group.second.front(), p.umi_tag.c_str()) == 2) return false;
    clusterer->cluster(header, group.second, pairs, singles);
    return true;
}

void splitMates(const PairedReadCluster& cluster, std::vector<Read*>& firsts, std::vector<Read*>& seconds) {
    firsts.clear();
    seconds.clear();
    for (const auto& pr : cluster.pairs) {
        firsts.push_back(pr.first);
        seconds.push_back(pr.second);
    }
}

// The counters are shared by the pipelines of all chunk files of a run, so unlocked additions from
// two pool tasks could lose counts.
void addChunkReadCounts(unsigned long reads, unsigned long active, unsigned long& nReads, unsigned long& nActive) {
    std::lock_guard<std::mutex> lk(g_counterLock);
    nReads += reads;
    nActive += active;
}

int32_t umiReadChunkSize() {
    // The upper limit INT32_MAX makes the cast to int32_t exact.
    static const int32_t size = int32_t(settingNumberInRange(Setting::UmiReadChunkSize, 1, INT32_MAX));
    return size;
}

// Builds the pipeline of one file and runs it to its end. The pool of accumulators is passed to
// accumData through a member, so one builder can process only one file at a time.
void UMIErrorModelBigDataBuilder::processChunkFile(const ClusterUmiReads* clusterer, int mask,
                                                   const MultiChunkFileInfo& file,
                                                   Queue<LocusAlleleCount>* accumulatorPool, thread_coop* pool,
                                                   int maxInFlight, unsigned long& nReads, unsigned long& nActive) {
    // Clears the member on every way out, exceptions included, so that no pointer to the caller's
    // queue stays behind.
    struct Reset {
        Queue<LocusAlleleCount>*& p;
        ~Reset() { p = nullptr; }
    } reset{accumulators};
    accumulators = accumulatorPool;
    // These models only lend their accumulation; they are never trained.
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    // The model of an unset bit stays null, and accumData skips null models.
    if (mask & 1) base.reset(new UMIBaseErrorModelByBigData(param->model));
    if (mask & 2) indel.reset(new UMIIndelErrorModelByBigData(param->model));
    // The reader compares whole values; the strand suffix is judged per group.
    UMIParam own(*param);
    // Makes any non-zero duplex negative whatever its sign was (2 and -2 both give -2). It stays
    // non-zero, so clusterUmiGroup still applies its strand test.
    if (own.duplex != 0) own.duplex = -std::abs(own.duplex);
    std::unique_ptr<ReadStream> stream = openUmiChunkStream(own, file, pool);
    // Fetched before the stream is moved into the task, because the pointer here is null
    // afterwards. The cast relies on openUmiChunkStream returning this stream type.
    const ReadFileHeader& header = *static_cast<MultiChunkStream<BamTagLess>*>(stream.get())->fileHeader();
    UmiCollectLocusACTask task(&own, std::move(stream), chunkSize, maxInFlight);
    UMIBaseErrorModelByBigData* b = base.get();
    UMIIndelErrorModelByBigData* i = indel.get();
    // The step refers to own, header and the models by reference or raw pointer. own and the
    // models are declared before task and so are destroyed after it.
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
    // A fresh builder per call gives each file its own accumulators member, which lets files run
    // at the same time.
    UMIErrorModelBigDataBuilder(&param).processChunkFile(clusterer, mask, file, &accumulators, pool, maxInFlight,
                                                          nReads, nActive);
}

// Both models read the same datums, so nothing is freed until the two accumAll calls have
// returned, and each of them waits for its batches. The datums go before the reads they were built
// from.
void UMIErrorModelBigDataBuilder::accumData(UMIBaseErrorModelByBigData* base, UMIIndelErrorModelByBigData* indel,
                                            UmiReadGroupList* groups, UmiDatumList* data, thread_coop* pool) const {
    static ProfileCounter* counter = getProfileCounter("builder_accum_data");
    ProfileTimer timer(counter);
    if (base) BigDataAccumFunc(base, pool, accumulators).accumAll(data);
    if (indel) BigDataAccumFunc(indel, pool, accumulators).accumAll(data);
    freeUmiDatums(*data);
    freeUmiReadGroups(*groups);
}

// Closes a batch as soon as its reads reach kBatchReads: group sizes 1500, 700 and 300 give the
// bounds 0, 2, 3, which are batches of 2200 and 300 reads. A null datum adds no reads but still
// advances the index. A tail without reads gets no bound, and an empty list gives only 0, hence no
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

// Batches find their datums through the data member, so it must stay set until the last one has
// ended; the guard resets it on return.
void UMIErrorModelBigDataBuilder::BigDataAccumFunc::accumAll(const UmiDatumList* d) {
    data = d;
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
        tasks.push_back(coop_async(pool, [this, begin, end] { accumOne(nullptr, begin, end); }));
    }
    // The tasks hold this and index data, so the function may not return before they are done.
    coop_wait_all(pool, tasks);
}

// Folds one batch. Within a batch the datums are handled in order on one accumulator, and a null
// accumulator taken from the queue ends the batch without any counting.
void UMIErrorModelBigDataBuilder::BigDataAccumFunc::accumOne(const ErrorModel* em, int begin, int end) {
    assert(accumulators && "tmpLocusACQueue");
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
        // The unchecked cast holds because handleOneChunk puts only DatumWithReads into the list.
        const auto* d = static_cast<const UMIErrorModel::DatumWithReads*>((*data)[size_t(i)]);
        if (!d) continue;
        std::unique_ptr<RepAwareErrorModel> ctx(model->makeContext(em, *d));
        // A datum for which the model makes no context contributes nothing.
        if (ctx) model->accumAlleleCounts(*ctx, *d, counts);
    }
}

// 16 threads over 3 files give 5 chunks each; 2 threads over 8 files would give 0 and are raised
// to 1. The test on files avoids a division by zero.
int chunkFileWindow(int threads, int files) { return std::max(1, files > 0 ? threads / files : threads); }

// The pool tasks keep references to one and to the elements of files, so both must stay alive and
// unchanged until the wait at the end returns.
void forEachChunkFile(const std::vector<MultiChunkFileInfo>& files, thread_coop* pool, int threads,
                      const std::function<void(const MultiChunkFileInfo&, thread_coop*, int)>& one) {
    if (!pool) {
        for (const MultiChunkFileInfo& file : files) one(file, nullptr, 1);
        return;
    }
    const int window = chunkFileWindow(threads, int(files.size()));
    std::vector<std::future<void>> tasks;
    for (const MultiChunkFileInfo& file : files)
        tasks.push_back(coop_async(pool, [&one, &file, pool, window] { one(file, pool, window); }));
    coop_wait_all(pool, tasks);
}

namespace {

// The runs of sites whose bit is set in selected (stats order of depth) as
// intervals of their own, with their depth records.
void keepSelectedSites(const LocusDepthCount& depth, const std::vector<bool>& selected, LocusDepthCount& kept) {
    // g is the index in selected of the current interval's first site, because selected is one
    // flat list over all intervals. Sites beyond its end count as not selected.
    size_t g = 0;
    for (const auto& kv : depth.stats) {
        const std::vector<DepthCount>& v = kv.second;
        for (size_t k = 0; k < v.size();) {
            if (g + k >= selected.size() || !selected[g + k]) {
                ++k;
                continue;
            }
            size_t e = k;
            while (e < v.size() && g + e < selected.size() && selected[g + e]) ++e;
            // For an interval starting at 100 with the bits 0, 1, 1, 0, 1 this makes [101, 103)
            // and [104, 105).
            TidInterval iv;
            iv.tid = kv.first.tid;
            iv.start = kv.first.start + int32_t(k);
            iv.end = kv.first.start + int32_t(e);
            kept.stats[iv].assign(v.begin() + long(k), v.begin() + long(e));
            k = e;
        }
        // Advances by all sites of the interval, kept or not, to stay in step with selected.
        g += v.size();
    }
    kept.buildIndex();
}

// An estimate for the debug line: it counts the histogram entries in use, not the spare capacity
// of their vectors.
int64_t accumulatorBytes(const LocusAlleleCount& c) {
    int64_t bytes = 0;
    for (const auto& kv : c.stats) {
        bytes += 44 + 152 * int64_t(kv.second.size());
        for (const AlleleCount& a : kv.second)
            bytes += int64_t(a.base.hist.size() * sizeof(HistCell) + a.indel.hist.size() * sizeof(int32_t));
    }
    return bytes;
}

// Takes a quality in half-Phred units: 60 is Phred 30 and gives 0.001.
double phredProbability(double halfPhredPerObs) { return std::pow(10.0, -(0.5 * halfPhredPerObs) / 10.0); }

}  // namespace

void dumpAlleleCounts(FILE* out, const LocusAlleleCount& counts) {
    // Writes placeholders for a family size without data, with the same labels as a filled one, so
    // the A and B labels of each size are still printed.
    auto noFamilies = [out](int j) {
        fprintf(out, " N%d %d", j, 0);
        for (int i = 0; i <= j; ++i) fprintf(out, " A%dB%d - -", j - i, i);
    };
    for (const auto& kv : counts.stats) {
        for (size_t k = 0; k < kv.second.size(); ++k) {
            const AlleleCount& a = kv.second[k];
            // Positions are printed 1-based: site 0 of an interval starting at 99 appears as 100.
            fprintf(out, "%d:%u\t", kv.first.tid, unsigned(kv.first.start + int32_t(k) + 1));
            if (a.base.nObs == 0) {
                fputc('-', out);
            } else {
                fprintf(out, " depth %d seq_error %f", a.base.nObs, phredProbability(double(a.base.qObs) / a.base.nObs));
                for (int j = 2; j <= 8; ++j) {
                    const int n = a.base.nFamily[j - 1];
                    // Skipping empty histograms and zero family counts protects both the indexing
                    // and the division by n below.
                    if (a.base.hist.empty() || n == 0) {
                        noFamilies(j);
                        continue;
                    }
                    fprintf(out, " N%d %d", j, n);
                    // Cell i of size j belongs to the label with i under B, so size 3 prints A3B0,
                    // A2B1, A1B2 and A0B3. The first value is the cell's share of the n families:
                    // 10 of 200 gives 0.05.
                    for (int i = 0; i <= j; ++i) {
                        const HistCell& c = a.base.hist[size_t(histOffset(j) + i)];
                        // The quality sum is averaged over the cell's families and then over the j
                        // reads of each; a cell without families prints an error of 1.
                        const double err = c.n > 0 ? phredProbability((double(c.q) / c.n) / j) : 1.0;
                        fprintf(out, " A%dB%d %f %f", j - i, i, double(c.n) / n, err);
                    }
                }
            }
            if (a.indel.nObs == 0) {
                fputc('-', out);
            } else {
                fprintf(out, " depth %d ", a.indel.nObs);
                for (int j = 2; j <= 8; ++j) {
                    const int n = a.indel.nFamily[j - 1];
                    if (a.indel.hist.empty() || n == 0) {
                        noFamilies(j);
                        continue;
                    }
                    fprintf(out, " N%d %d", j, n);
                    for (int i = 0; i <= j; ++i)
                        fprintf(out, " A%dB%d %f", j - i, i, double(a.indel.hist[size_t(histOffset(j) + i)]) / n);
                }
            }
            fputc('\n', out);
        }
    }
}

// Builds the table of sites, lets every file add to it and returns it once all files have ended.
// Without training intervals and without depth the table is made from an empty interval list.
std::unique_ptr<LocusAlleleCount> collectBigDataAlleleCounts(const UMIParam& param, const ClusterUmiReads* clusterer,
                                                             int mask, const std::vector<MultiChunkFileInfo>& files,
                                                             const LocusDepthCount* depth, thread_coop* pool,
                                                             unsigned long& nReads, unsigned long& nActive) {
    const int threads = pool ? std::max(1, int(pool->workerCount())) : 1;
    const std::vector<TidInterval> none;
    const std::vector<TidInterval>& intervals = param.training_intervals ? *param.training_intervals : none;

    // One table of the sites, shared by every batch: its folds lock per site
    // (the counts are integer sums, so the order of the batches does not
    // matter), and its memory does not grow with the threads. With depth
    // counts only the selected sites are kept.
    std::unique_ptr<LocusAlleleCount> table;
    if (depth) {
        std::vector<bool> selected;
        depth->selectMajorSites(selected, param.model.locus_max_sites, param.model.locus_min_depth,
                                param.model.locus_max_delta);
        LocusDepthCount kept;
        // Each run of selected sites becomes an interval of its own, so the table holds no entry
        // for the sites between them.
        keepSelectedSites(*depth, selected, kept);
        std::vector<TidInterval> sites;
        size_t n = 0;
        for (const auto& kv : kept.stats) {
            sites.push_back(kv.first);
            n += kv.second.size();
        }
        table.reset(new LocusAlleleCount(sites));
        // kept holds selected sites only, so the flag vector marks all n of them true.
        initAlleleCountSites(kept, std::vector<bool>(n, true), *table);
    } else {
        table.reset(new LocusAlleleCount(intervals));
    }
    // Has to come before the leases are used: they all point to this one table, so two batches may
    // fold into it at once.
    table->shareFolds();
    // One lease of the table per thread: a batch borrows one while it runs.
    Queue<LocusAlleleCount> accumulators(INT32_MAX);
    // The same pointer is queued once per thread, so at most that many batches fold at the same
    // time.
    for (int i = 0; i < threads; ++i) accumulators.push(table.get());

    forEachChunkFile(files, pool, threads, [&](const MultiChunkFileInfo& file, thread_coop* p, int window) {
        collectChunkFileAlleleCounts(param, clusterer, mask, file, accumulators, p, window, nReads, nActive);
    });
    static ProfileCounter* accum = getProfileCounter("CollectLocusAlleleCount::accum");
    ProfileTimer accumTimer(accum);
    // The null marks the end: the loop takes out the leases until it meets it. Nothing is deleted
    // here, as table owns the memory.
    accumulators.push(nullptr);
    while (accumulators.pop()) {
    }
    if (param.debug > 0) fprintf(stderr, "total ac mem %ldMB\n", long(accumulatorBytes(*table) >> 20));
    return table;
}

// Each output is written only when its mask bit is set, and only after its fit has returned, so an
// exception in the fit leaves the caller's old model in place.
void trainBigDataErrorModels(const UMIParam& param, const ClusterUmiReads* clusterer,
                             std::unique_ptr<UMIBaseErrorModelByBigData>* outBase,
                             std::unique_ptr<UMIIndelErrorModelByBigData>* outIndel, int mask,
                             const std::vector<MultiChunkFileInfo>& files, const LocusDepthCount* depth,
                             thread_coop* pool) {
    static ProfileCounter* counter = getProfileCounter("CollectLocusAlleleCount");
    ProfileTimer timer(counter);
    unsigned long nReads = 0, nActive = 0;
    const std::unique_ptr<LocusAlleleCount> merged =
        collectBigDataAlleleCounts(param, clusterer, mask, files, depth, pool, nReads, nActive);
    fprintf(stderr, "Training used %ld reads, active %ld reads\n", long(nReads), long(nActive));
    if (mask & 1) {
        if (param.debug > 1) dumpAlleleCounts(stderr, *merged);
        // The fit uses a new model built from param.model, since the models of the file pipelines
        // end with their files; only the counts carry over.
        std::unique_ptr<UMIBaseErrorModelByBigData> m(new UMIBaseErrorModelByBigData(param.model));
        calc_mu_base(*m, *merged);
        *outBase = std::move(m);
    }
    if (mask & 2) {
        // With both mask bits set and debug above 1 the same counts are dumped twice, once before
        // each fit.
        if (param.debug > 1) dumpAlleleCounts(stderr, *merged);
        std::unique_ptr<UMIIndelErrorModelByBigData> m(new UMIIndelErrorModelByBigData(param.model));
        calc_mu_indel(*m, *merged);
        *outIndel = std::move(m);
    }
}

}  // namespace UMI_MODEL

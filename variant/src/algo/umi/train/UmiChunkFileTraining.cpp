/*
 * Collects UMI read families from chunk files as training data for the base and indel error
 * models, then fits the models. Each file gets a task whose consume step passes a chunk's groups
 * to a callback; the callback clusters a group, splits paired clusters into mates and offers each
 * family to the models still collecting. Reads the models point at are moved out of the chunk into
 * a list that lives until the function ends. One read count, shared by both models, decides when
 * feeding stops. Training comes after the last file, and the training data is cleared before the
 * reads are freed.
 */
#include "algo/umi/train/UmiChunkFileTraining.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/train/UmiBigDataBuilder.h"
#include "algo/umi/train/UmiTask.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadStream.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

// The chunk-file pipeline with the models fed while folding, so the data
// arrive in file order; the feed returns false once no model wants more.
class UmiFeedModelsTask : public UmiTask {
public:
    using UmiTask::UmiTask;
    std::function<bool(UmiReadGroupList*)> feed;

protected:
    std::unique_ptr<UmiChunk> newChunk() override { return std::unique_ptr<UmiChunk>(new UmiChunk()); }
    // Left empty because feeding changes the models and the shared cluster buffers, so it waits
    // for the ordered consumeChunk step.
    void processChunk(UmiChunk*) override {}
    void consumeChunk(UmiChunk* chunk) override {
        if (!feed(chunk->groups.get())) stop();
    }
};

void timedTraining(UMIErrorModel* m, const char* timerName, thread_coop* pool) {
    if (!m) return;
    ProfileTimer timer(getProfileCounter(timerName));
    m->trainRepModel(pool);
}

}  // namespace

void trainFromChunkFiles(const UMIParam& param, const ClusterUmiReads* clusterer,
                         std::unique_ptr<UMIBaseErrorModel>* base, std::unique_ptr<UMIIndelErrorModel>* indel,
                         int flags, const std::vector<MultiChunkFileInfo>& files, thread_coop* pool) {
    UMIBaseErrorModel* baseModel = nullptr;
    UMIIndelErrorModel* indelModel = nullptr;
    if ((flags & 1) && !*base) {
        base->reset(new UMIBaseErrorModel(param.model, "UMIBaseErrorModel"));
        baseModel = base->get();
    }
    if ((flags & 2) && !*indel) {
        indel->reset(new UMIIndelErrorModel(param.model, "UMIIndelErrorModel"));
        indelModel = indel->get();
    }
    bool baseDone = !baseModel, indelDone = !indelModel;
    unsigned long used = 0, active = 0;
    // Reads the models' data point at, taken out of their chunks.
    std::vector<std::unique_ptr<BAMRead>> kept;

    // The reader compares whole values; the strand suffix is judged per group.
    UMIParam own(param);
    // Either sign ends up negative, so 2 and -2 both give -2 and 0 stays 0; only the local copy
    // changes.
    if (own.duplex != 0) own.duplex = -std::abs(own.duplex);
    PairedReadClusterArray pairs;
    SingleReadClusterArray singles;
    std::vector<Read*> firsts, seconds, family;
    std::vector<const Read*> taken;
    const int window = pool ? std::max(1, int(pool->workerCount())) : 1;
    for (const MultiChunkFileInfo& file : files) {
        if (baseDone && indelDone) break;
        std::unique_ptr<ReadStream> stream = openUmiChunkStream(own, file, pool);
        // Taken before the move on the next line, which leaves stream null; the stream object
        // itself stays where it is, now owned by the task.
        const ReadFileHeader& header = *static_cast<MultiChunkStream<BamTagLess>*>(stream.get())->fileHeader();
        UmiFeedModelsTask task(&own, std::move(stream), umiReadChunkSize(), window);
        auto offer = [&](const std::vector<Read*>& f) {
            // Counted before the checks below, so single reads, unmapped families and refused
            // families also use up the read limits.
            used += f.size();
            if (f.size() < 2 || (f.front()->flag & 0x4)) return;
            bool accepted = false;
            if (!baseDone) accepted = baseModel->addDatum(f);
            // The call stands left of the || so that the indel model is offered the family even
            // when the base model has accepted it; the other order would short-circuit.
            if (!indelDone) accepted = indelModel->addDatum(f) || accepted;
            if (!accepted) return;
            active += f.size();
            taken.insert(taken.end(), f.begin(), f.end());
        };
        task.feed = [&](UmiReadGroupList* groups) {
            for (UmiReadGroup& group : *groups) {
                if (baseDone && indelDone) return false;
                if (!clusterUmiGroup(own, clusterer, header, group, pairs, singles)) continue;
                taken.clear();
                for (const PairedReadCluster& pc : pairs) {
                    splitMates(pc, firsts, seconds);
                    offer(firsts);
                    offer(seconds);
                }
                for (const SingleReadCluster& sc : singles) {
                    family.assign(sc.reads.begin(), sc.reads.end());
                    offer(family);
                }
                if (!taken.empty()) {
                    std::sort(taken.begin(), taken.end());
                    for (BAMRead*& r : group.second)
                        if (std::binary_search(taken.begin(), taken.end(), static_cast<const Read*>(r))) {
                            // Ownership moves to kept, and the slot is nulled so that the group no
                            // longer refers to the read.
                            kept.emplace_back(r);
                            r = nullptr;
                        }
                }
                // Limits are checked between groups, so used may overshoot: with a limit of 1000,
                // 998 reads used and a group of 10, feeding ends at 1008.
                baseDone = !baseModel || int64_t(used) >= param.model.err_model_train_data_size;
                indelDone = !indelModel || int64_t(used) >= param.model.indel_err_model_train_data_size;
            }
            return !(baseDone && indelDone);
        };
        task.run();
    }
    fprintf(stderr, "Training used %ld reads, active %ld reads\n", long(used), long(active));
    timedTraining(baseModel, "BaseErrorModel::train()", pool);
    timedTraining(indelModel, "IndelErrorModel::train()", pool);
    // The data borrow the reads released below.
    if (baseModel) baseModel->data.clear();
    if (indelModel) indelModel->data.clear();
}

}  // namespace UMI_MODEL

// The gradient-boosted tumor/normal model, registered as "TNModelGB": one
// binary classifier per sub-model ("SNP", "INDEL") over the sub-model's
// feature expressions; p is the probability that a record is a true call.
// Its model document is JSON: the header fields, and per sub-model the
// feature texts and the booster's model text with its terminating NUL.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/GbdtTraining.h"
#include "algo/vmodel/TNModel.h"

class TNModelGB : public TNModel {
public:
    static constexpr uint64_t kModelVersion = 20230201;

    explicit TNModelGB(ModelInputSet* inputs);
    // A clone with boosters of its own; throws RuntimeError when one of the
    // master's model texts does not load.
    TNModelGB(ModelInputSet* inputs, const TNModelGB& master);

    std::unique_ptr<VariantModel> clone(ModelInputSet* inputs) override;
    // Scores every input's records starting in [begin, end) and writes them
    // with ML_PROB (1 - p) and FILTER PASS (p > 0.5) or MLrejected.
    void apply(Locus begin, Locus end) override;
    // Enters training mode; a loaded model's boosters and texts are dropped.
    bool configure(const std::string& text) override;
    // Trains SNP, then INDEL, on the calling thread; the pool only sets the
    // booster's thread count.
    void calibrate(thread_coop* pool) override;
    bool serialize(std::string& text) const override;
    // False only when the document names another model type; JSON errors
    // throw RuntimeError with the library's message.
    bool deserialize(const std::string& text) override;
    std::string report() override { return trainLog.str(); }

protected:
    std::vector<HyperParamSet> hyperParams;  // one per sub-model
    std::vector<BoosterSlot> boosterSlots;
    std::ostringstream trainLog;
    GbdtTrainer trainer;

private:
    // Per-clone scratch of apply, reused across shards.
    struct Batch {
        std::vector<double> values;    // row-major feature values
        std::vector<size_t> ordinals;  // record ordinal of each row
        size_t featureCount = 0;
    };
    std::vector<Batch> batches;
    std::vector<double> probabilities, predicted, row;
};

// The copy-number-state model, registered as "CNVModel": a five-class
// booster over the segments of a copy-number call set (class c is c copies,
// class 4 four or more), whose features are expressions evaluated on the
// segment and on the segments that touch it on either side. Training rows
// come from records with an INFO LABEL class, weighted by class; scoring
// writes the class (CN), the class probabilities (PROBS), a genotype, a
// symbolic DEL or DUP allele, ML_PROB, QUAL and PASS or MLrejected, and
// leaves out confidently neutral segments.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/GbdtTraining.h"
#include "algo/vmodel/TrainingRows.h"
#include "algo/vmodel/VariantExpression.h"
#include "algo/vmodel/VariantModel.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfAlts.h"

class VariantContext;

class CNVModel : public VariantModel {
public:
    static constexpr uint64_t kModelVersion = 20240615;
    static constexpr int kClasses = 5;

    struct SubModel {
        std::string name;
        std::vector<std::string> features;      // on the segment itself
        int neutralCN = 2;                      // the normal state's class
        std::vector<std::string> featuresPrev;  // on the segment ending where it starts
        std::vector<std::string> featuresNext;  // on the segment starting where it ends
    };

    // A master with the one sub-model "diploid" and no features.
    explicit CNVModel(ModelInputSet* inputs);
    ~CNVModel() override;
    std::string stencilProblem() const override;

    // A clone for one walker with boosters of its own; throws RuntimeError
    // when one of the master's model texts does not load. The master must
    // outlive it (its compiled features are shared).
    std::unique_ptr<VariantModel> clone(ModelInputSet* inputs) override;
    void init() override;
    // Appends a row for every record starting in [begin, end) with an
    // integer INFO LABEL of 0 or more (above 4 trained as 4).
    void accumulate(Locus begin, Locus end) override;
    // Scores every input's records starting in [begin, end) and writes them,
    // but for segments predicted neutral with a neutral probability above
    // the emit threshold.
    void apply(Locus begin, Locus end) override;
    std::unique_ptr<VariantModel::Result> done() override;
    bool configure(const std::string& text) override;
    void calibrate(thread_coop* pool) override;
    void merge(VariantModel::Result* result) override;
    int getAmbit() override { return ambit; }
    bool serialize(std::string& text) const override;
    // False when the document names another model type, or names none and
    // has no "diploid" sub-model (so that another type's stencil without a
    // type name is left to that type).
    bool deserialize(const std::string& text) override;
    std::string report() override { return trainLog.str(); }

    void setVerbose(int v) override { verbose = v; }
    // Neutral records whose neutral probability exceeds it are not written.
    void setEmitThreshold(double t) { emitThreshold = t; }

    // The annotation of one scored record: false when it is to be left out
    // (class 2 with P[neutral] above the threshold); otherwise adds ML_PROB,
    // the filter, CN, PROBS, the genotype of `sample` (none when empty),
    // the symbolic allele, SVTYPE and QUAL.
    static bool annotate(VariantContext& record, const double* probs, int neutral, double emitThreshold,
                         const std::string& sample);

    // The feature row of records[j] with the compiled entries x[0..2]
    // (segment, previous, next): the previous and next values only for a
    // segment that touches it, else NaN.
    void featureRow(const std::vector<const VCFCache::Event*>& records, size_t j, const VariantExpression* const* x,
                    std::vector<double>& row);

protected:
    std::vector<HyperParamSet> hyperParams;
    std::vector<BoosterSlot> boosterSlots;
    std::ostringstream trainLog;
    GbdtTrainer trainer;
    std::vector<int> featureCounts;  // per sub-model: features, previous, next
    int ambit = 0;
    double emitThreshold = 0;
    // Per input and sub-model three entries (features, previous, next),
    // null for an empty list; owned by the master (ownedFeatures).
    std::vector<const VariantExpression*> featureExpressions;
    std::vector<SubModel> subModels;
    std::vector<TrainingRows> trainingRows;
    bool is_clone = false;
    bool is_train = false;
    int verbose = 0;

private:
    CNVModel(ModelInputSet* inputs, const CNVModel& master);

    std::vector<std::unique_ptr<VariantExpression>> ownedFeatures;
    // Per-clone scratch, reused across shards.
    bool isCall(const VCFCache::Event& record);
    void keepCalls(const std::vector<const VCFCache::Event*>& from, std::vector<const VCFCache::Event*>& to);
    std::vector<const VCFCache::Event*> records, calls;
    std::vector<double> matrix, probabilities, row, part;
    VcfAlts alts;
};

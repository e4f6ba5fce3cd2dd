// The part of the tumor/normal variant model that does not depend on the
// learning method: the "SNP" and "INDEL" sub-models with their feature
// expressions compiled against every input's header, and the training rows
// that clones collect per shard from labelled records and the master gathers
// in shard order. A learning method derives from it and adds the document,
// training, scoring and the report.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vmodel/TrainingRows.h"
#include "algo/vmodel/VariantExpression.h"
#include "algo/vmodel/VariantModel.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfAlts.h"

class VariantContext;

// Refuses (InvalidArgument naming algo, the file and its samples) a VCF
// whose columns are not the tumor and then the normal: those the options
// name (--tumor_sample, --normal_sample, the last of each among options,
// as (name, value) pairs), else those the caller's header names
// (tumor_sample lines, else its command line). One with several columns
// and no such names is refused too, never read by column order.
void requireTumorNormalColumns(const std::string& algo, const VCFHeader& header,
                               const std::vector<std::pair<std::string, std::string>>& options);

class TNModel : public VariantModel {
public:
    typedef TrainingRows RowStore;

    struct SubModel {
        std::string name;
        std::vector<std::string> features;  // expression texts
    };

    // One shard's rows, taken over from a clone.
    typedef TrainingRowsResult Result;

    // A master: sub-models "SNP" and "INDEL" without features.
    explicit TNModel(ModelInputSet* inputs);
    // A clone for one walker; the master must outlive it (its compiled
    // features are shared).
    TNModel(ModelInputSet* inputs, const TNModel& master);

    void init() override;
    bool configure(const std::string& text) override;
    // Compiles every sub-model's features against every input's header; an
    // expression error is rethrown with a hint about the expected input.
    bool deserialize(const std::string& text) override;
    std::string stencilProblem() const override;
    // Appends a row for every labelled record of each input that starts in
    // [begin, end) and whose class has features.
    void accumulate(Locus begin, Locus end) override;
    std::unique_ptr<VariantModel::Result> done() override;
    void merge(VariantModel::Result* result) override;
    int getAmbit() override { return 0; }

    // 1 (SNP) when REF is one base and the record's one allele too, else 2
    // (INDEL), so every multi-allelic record is an INDEL here. The
    // any-other allele and "*" are no alleles (alts read from event).
    static int variantClass(const VCFCache::Event& event, const VcfAlts& alts);
    // 1 (SNP) when REF and the first ALT allele are one base each, else 2.
    static int variantClass(const VariantContext& record);

    const std::vector<SubModel>& getSubModels() const { return subModels; }
    void setVerbose(int v) override { verbose = v; }
    const std::vector<RowStore>& getRows() const { return rows; }

protected:
    // Entry i x (sub-model count) + j: input i, sub-model j; null where the
    // sub-model has no features. Owned by the master (ownedFeatures).
    std::vector<const VariantExpression*> features;
    std::vector<SubModel> subModels;
    std::vector<RowStore> rows;
    bool is_clone = false;
    bool is_train = false;
    int verbose = 0;

private:
    std::vector<std::unique_ptr<VariantExpression>> ownedFeatures;
};

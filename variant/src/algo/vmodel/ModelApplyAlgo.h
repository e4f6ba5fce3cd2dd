// The model application algos (ModelApplyAlgo, CNVModelApply): score a call
// set with a trained model file and write the records the model annotates.
// Each walker's clone of the model writes its shard to a part file; the
// merger appends the parts in genome order. An algo differs from another by
// its kind, its header lines and what its clones are told.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionParser.h"
#include "algo/vmodel/ModelInputSet.h"
#include "algo/vmodel/VariantModel.h"
#include "algo/vmodel/VcfShardPart.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

// What sets one application algo apart.
struct ModelApplyKind {
    const OptionSpec* options;
    bool (*accepts)(const VariantModel& model);  // the model type it applies
    const char* missingId;  // the message ending for an input without model ID
    const char* modelKind;  // the modelKindOf value of the models it applies
    // Checks an algo option's value as the parse meets it, so a bad value is
    // refused before the inputs are (may be null); throws InvalidArgument.
    void (*checkValue)(const std::string& algo, const std::string& option, const char* value) = nullptr;
    // The help's word on which sample columns of the input are read.
    const char* sampleRule = "";
};

class ModelApplyAlgo : public Algo {
public:
    class Engine;
    class Result;

    // The kind must outlive the algo.
    ModelApplyAlgo(const AlgoContext& ctx, int argc, char** argv, const ModelApplyKind& kind);
    ~ModelApplyAlgo() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

protected:
    // The definitions of the model's annotations, added to the output header
    // before the command line.
    virtual void addHeaderLines(VCFHeader& header) = 0;
    // Settings of the algo's own handed to each engine's clone.
    virtual void prepareClone(VariantModel&) {}

    // The options without a letter that the algo did not act on, as
    // (name, value) in command-line order, for the derived algo.
    std::vector<std::pair<std::string, std::string>> namedOptions;

private:
    const ModelApplyKind& kind;
    std::string vcfPath;
    std::string outputPath;
    std::string modelPath;
    VCFHeader header;
    std::unique_ptr<VCFCache> reader;
    std::unique_ptr<VariantModel> model;
    std::unique_ptr<VCFWriter> writer;
    ModelInputSet inputs;
    std::string commandLine;
};

class ModelApplyAlgo::Result : public VcfShardPart::Result {};

class ModelApplyAlgo::Engine : public Algo::Engine {
public:
    // The algo must outlive the engine.
    Engine(const AlgoContext& ctx, ModelApplyAlgo& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    std::string outputPath;
    VcfShardPart part;
    ModelInputSet inputs;
    std::unique_ptr<VariantModel> model;
};

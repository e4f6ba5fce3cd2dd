// The model training algos (ModelTrainAlgo, CNVModelTrain): train a variant
// model from labelled call sets (INFO LABEL, or truth VCFs where the algo
// takes them) and write it as a model file. Each walker's clone of the
// stencil's model collects rows per shard; done trains, reports and writes.
// In non-traversal mode a plain model document (--param) is packed into a
// model file instead. An algo differs from another only by its kind.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vmodel/ModelInputSet.h"
#include "algo/algo/OptionParser.h"
#include "algo/vmodel/VariantModel.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

// What sets one training algo apart.
struct ModelTrainKind {
    const OptionSpec* options;  // a "truth" row makes the truth VCFs an option
    bool (*accepts)(const VariantModel& model);  // the model type it trains
    const char* missingId;  // the message ending for an input without model ID
    const char* modelKind;  // the modelKindOf value of the models it trains
    // Refuses an input whose samples the model cannot read (null: any),
    // given the options without a letter that the algo does not act on
    // itself, as (name, value) in command-line order.
    void (*checkInput)(const std::string& algo, const VCFHeader& header,
                       const std::vector<std::pair<std::string, std::string>>& options) = nullptr;
};

class ModelTrainAlgo : public Algo {
public:
    class Engine;
    class Result;

    // The kind must outlive the algo.
    ModelTrainAlgo(const AlgoContext& ctx, int argc, char** argv, const ModelTrainKind& kind);
    ~ModelTrainAlgo() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

private:
    // The model of payload, which must be a valid model of the kind's type
    // whose ID (if any) every input VCF carries; `what` names the file in a
    // refusal ("model stencil", "param file").
    std::unique_ptr<VariantModel> loadModelStencil(const std::string& payload, const std::string& path,
                                                   const char* what);
    void packageParamFile(const std::string& path);
    // Throws InvalidArgument naming the algo, the file, the option and where
    // the JSON text breaks.
    void requireJson(const std::string& text, const char* what, const std::string& path, const char* option) const;
    void writeModel(bool trained);

    const ModelTrainKind& kind;
    std::string outputPath;
    std::string holdout;
    std::vector<std::string> vcfPaths;
    std::vector<std::string> truthPaths;
    std::vector<double> weights;
    std::vector<VCFHeader> headers;
    std::vector<std::unique_ptr<VCFCache>> readers;
    std::vector<std::unique_ptr<VCFCache>> truthReaders;
    ModelInputSet inputs;
    std::unique_ptr<VariantModel> model;
};

class ModelTrainAlgo::Result : public Algo::Result {
public:
    std::unique_ptr<VariantModel::Result> rows;
};

class ModelTrainAlgo::Engine : public Algo::Engine {
public:
    // The algo must outlive the engine.
    Engine(const AlgoContext& ctx, ModelTrainAlgo& algo);

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    const ModelTrainAlgo& owner;
    std::vector<std::unique_ptr<VCFCache>> readers;
    std::vector<std::unique_ptr<VCFCache>> truthReaders;
    ModelInputSet inputs;
    std::unique_ptr<VariantModel> model;
};

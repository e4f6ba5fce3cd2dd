// TNModelTrain: trains a tumor/normal model from labelled call sets (truth
// VCFs or INFO LABEL) and writes it as a model file. Each walker's clone of
// the stencil's model collects rows per shard; done trains, reports and
// writes. In non-traversal mode it packs a plain model document (--param)
// into a model file instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vmodel/ModelInputSet.h"
#include "algo/vmodel/TNModel.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class TNModelTrain : public Algo {
public:
    class Engine;
    class Result;

    TNModelTrain(const AlgoContext& ctx, int argc, char** argv);
    ~TNModelTrain() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

private:
    // The model of payload, which must be a valid TNModel whose ID (if any)
    // every input VCF carries.
    std::unique_ptr<TNModel> loadModelStencil(const std::string& payload, const std::string& path);
    void packageParamFile(const std::string& path);
    void writeModel(bool trained);

    std::string outputPath;
    std::string holdout;
    std::vector<std::string> vcfPaths;
    std::vector<std::string> truthPaths;
    std::vector<double> weights;
    std::vector<VCFHeader> headers;
    std::vector<std::unique_ptr<VCFCache>> readers;
    std::vector<std::unique_ptr<VCFCache>> truthReaders;
    ModelInputSet inputs;
    std::unique_ptr<TNModel> model;
};

class TNModelTrain::Result : public Algo::Result {
public:
    std::unique_ptr<VariantModel::Result> rows;
};

class TNModelTrain::Engine : public Algo::Engine {
public:
    // The algo must outlive the engine.
    Engine(const AlgoContext& ctx, TNModelTrain& algo);

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    const TNModelTrain& owner;
    std::vector<std::unique_ptr<VCFCache>> readers;
    std::vector<std::unique_ptr<VCFCache>> truthReaders;
    ModelInputSet inputs;
    std::unique_ptr<TNModel> model;
};

// TNModelApply: scores a tumor/normal call set with a trained model file and
// writes it with INFO ML_PROB and FILTER MLrejected. Each walker's clone of
// the model writes its shard to a part file; the merger appends the parts in
// genome order.
#pragma once

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/vmodel/ModelInputSet.h"
#include "algo/vmodel/VariantModel.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

class TNModelApply : public Algo {
public:
    class Engine;
    class Result;

    TNModelApply(const AlgoContext& ctx, int argc, char** argv);
    ~TNModelApply() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

private:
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

class TNModelApply::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string tempPath;
};

class TNModelApply::Engine : public Algo::Engine {
public:
    // The algo must outlive the engine.
    Engine(const AlgoContext& ctx, TNModelApply& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    std::string outputPath;
    std::string tempPath;
    std::unique_ptr<VCFCache> reader;
    std::unique_ptr<VCFWriter> writer;
    ModelInputSet inputs;
    std::unique_ptr<VariantModel> model;
};

// DNAModelTrain: writes DNA model files. Only its passthru form is built: the
// constructor packs a parameter document and the booster texts it names into
// a model file. Training from labelled call sets is refused for now.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/algo/Algo.h"

class DNAModelTrain : public Algo {
public:
    DNAModelTrain(const AlgoContext& ctx, int argc, char** argv);

    void init() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // Writes `document` to the output path.
    void saveModel();
    // Reads a stencil model file into the document, the parameter map, the
    // version and the feature lists; returns its model ID.
    std::string loadStencil(const std::string& path);
    // Writes a model file from a parameter document (read from paramPath,
    // named in messages) whose "SNP_model" and "INDEL_model" name booster
    // text files.
    void packModel(const nlohmann::json& param, const std::string& paramPath);

    std::string outputPath;
    nlohmann::json document = nlohmann::json::object();
    std::map<std::string, std::string> modelParams;
    uint64_t modelVersion = 0;
    std::vector<std::string> snpFeatures, indelFeatures;
};

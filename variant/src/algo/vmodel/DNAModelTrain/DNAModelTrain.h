// DNAModelTrain: trains the DNA model's SNP and INDEL four-class boosters
// from labelled single-sample call sets and writes them into a model file.
// Each shard engine labels the records of its shard (from FORMAT LABEL or
// from comparison VCFs), computes their DNAModelData rows and writes them to
// twelve per-shard tables (SNP/INDEL x train/valid/test x rows/weights) that
// the merger appends in genome order; done trains on the merged tables. In
// passthru mode the constructor packs a parameter document into a model file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/algo/Algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class VariantGetter;

class DNAModelTrain : public Algo {
public:
    class Engine;
    class Result;

    // The tables, indexed [type][set][kind]: type 0 SNP, 1 INDEL; set 0
    // train, 1 valid, 2 test; kind 0 rows, 1 weights.
    static constexpr int kTables = 12;
    static int tableIndex(int type, int set, int kind) { return (type * 3 + set) * 2 + kind; }
    // ".SNP.valid.weight" and the like.
    static std::string tableSuffix(int index);

    DNAModelTrain(const AlgoContext& ctx, int argc, char** argv);
    ~DNAModelTrain() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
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

    // The hyper-parameter file into both maps: top-level members for both,
    // then the "SNP" and "INDEL" sections over them; values as JSON text.
    void readHyperParams(const std::string& path);
    // Prints one line per bad setting, then InvalidArgument once.
    void checkHyperParams(const std::unordered_map<std::string, std::string>& params) const;
    // The booster parameters of one model (type 0 SNP, 1 INDEL) and the
    // dataset parameters alone.
    std::map<std::string, std::string> modelParameters(int type) const;
    std::map<std::string, std::string> datasetParameters(int type) const;
    // Trains both models from the merged tables and writes the model file.
    void trainModels();

    std::string outputPath;
    nlohmann::json document = nlohmann::json::object();
    std::map<std::string, std::string> modelParams;
    uint64_t modelVersion = 20240331;
    std::vector<std::string> snpFeatures, indelFeatures;

    std::vector<std::string> vcfFiles, truthFiles;
    std::vector<float> weights;
    std::unordered_map<std::string, std::string> snpHyperParams, indelHyperParams;
    std::string holdout;
    int outMat = 0;
    int verbose = 0;
    // Null where a file failed its contig check; headers reserved up front,
    // since the compiled expressions keep their addresses.
    std::vector<std::unique_ptr<VCFCache>> truthCaches, vcfCaches;
    std::vector<VCFHeader> truthHeaders, vcfHeaders;
    std::vector<int> dbDefined;
    DNAModelData modelData;
    std::string dataFiles[kTables];

private:
    void checkInputs(const std::string& modelId, const std::string& modelPath);
    void closeTables();

    FILE* dataStreams[kTables] = {};
    // The paths the tables are written to (staged beside the output when
    // kept, else scratch files).
    std::string dataTargets[kTables];
};

class DNAModelTrain::Result : public Algo::Result {
public:
    std::string shardFiles[kTables];
};

// Labels and writes the rows of one shard; one per walker.
class DNAModelTrain::Engine : public Algo::Engine {
public:
    // The algo must outlive the engine.
    Engine(const AlgoContext& ctx, DNAModelTrain& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Counts the alleles of a genotype text ("0/1", "./.", "1") into counts;
    // the number of slots read, 0 when an allele is out of range (counts so
    // far stay), -1 when an allele is neither "." nor a decimal integer.
    static int countAlleles(const char* text, std::vector<int>& counts);
    // Whether a truth allele (ref1 -> alt1) and a call allele (ref2 -> alt2)
    // at one position describe the same change, reference padding aside.
    static bool sameAllele(const std::string& ref1, const std::string& alt1, const std::string& ref2,
                           const std::string& alt2);
    // Label mode: the class of the selected alleles from the LABEL counts
    // (n slots read), or -1.
    static int labelFromCounts(int n, const std::vector<int>& counts, int allele1, int allele2, int ploidy);
    // "label,v1,v2,..." of an encoded record, values like %g.
    static void formatRow(const DNAModelData& data, const DNAModelData::Record& record, std::vector<double>& scratch,
                          std::string& out);

private:
    void labelMode(size_t file, Locus from, Locus to);
    void truthMode(size_t file, Locus from, Locus to);
    void writeRows(Locus begin, Locus end, float weight);
    // The record extracted into the list's end; null (nothing added) when
    // it is not extracted.
    DNAModelData::Record* extract(const VariantGetter& getter, const VCFHeader& header);
    int genotypeCounts(const std::string& text, std::vector<int>& counts, const VCFCache::Event* event,
                       const std::string& path, const char* key) const;

    DNAModelTrain& owner;
    std::string shardFiles[kTables];
    FILE* shardStreams[kTables] = {};
    std::vector<std::unique_ptr<VCFCache>> truthReaders, vcfReaders;
    // Per-shard scratch, kept for its storage.
    std::vector<DNAModelData::Record> records;
    std::vector<const VCFCache::Event*> events, truthEvents;
    std::vector<double> rowValues;
    std::string line;
};

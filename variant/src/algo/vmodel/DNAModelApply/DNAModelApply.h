// DNAModelApply: re-genotypes a single-sample germline call set with a DNA
// model file (an SNP and an INDEL four-class booster over DNAModelData
// features). Each shard engine is the predictor of its walker: it extracts
// the records of its shard and 1000 bases either side, scores the records of
// the shard and its mirror copies and writes them with their verdict (INFO
// ML_PROB, FILTER MLrejected and GT; FORMAT ML for gVCF input) to a part
// file that the merger appends in genome order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/GbdtTraining.h"
#include "algo/vmodel/VcfShardPart.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"

class DNAModelApply : public Algo {
public:
    class Engine;
    class Result;
    class Predictor;
    struct Prediction;
    class Streamer;

    // A loaded model file, read-only once the ploidy is set.
    struct Model {
        std::string modelId;
        DNAModelData data;
        int dbPresent = 0;
        std::string snpModel, indelModel;  // booster texts; empty when absent
        std::map<std::string, std::string> params;
        uint64_t version = 0;
        int ploidy = 0;  // 0 until the first record is seen
        int gvcf = 0;
        DebugLocations debug;  // level 0 without dbgloc
        std::string path;      // the model file

        // Reads path for the input header (which must outlive the model);
        // RuntimeError (or InvalidArgument for an unknown feature) starting
        // with the algo name on every failure.
        void load(const std::string& path, const VCFHeader& header, const std::string& algo);
        // Loads the SNP (isIndel 0) or INDEL booster for algo's rows into
        // slot (nothing without one); RuntimeError naming the file and the
        // booster when it does not load.
        void loadBooster(int isIndel, const std::string& algo, BoosterSlot& slot) const;
    };

    DNAModelApply(const AlgoContext& ctx, int argc, char** argv);
    ~DNAModelApply() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The ploidy of an event's record: 1 or 2, else InvalidArgument.
    static int detectPloidy(const VCFCache::Event* event, const VCFHeader& header, const DNAModelData& data,
                            const std::string& algo);
    // The definitions of the verdict and the command line (when not empty).
    static void addHeaderLines(VCFHeader& header, const Model& model, const std::string& algo,
                               const std::string& commandLine);

private:
    std::string vcfPath, outputPath, modelPath;
    VCFHeader header;
    std::unique_ptr<VCFCache> reader;
    std::unique_ptr<VCFWriter> writer;
    std::string commandLine;
    Model model;
    std::unique_ptr<Streamer> streamer;  // without a reference: the whole run in init
};

// One written record's verdict.
struct DNAModelApply::Prediction {
    int eventIndex = 0;
    // While collecting: 2 x record index (+1 with a mirror copy), -1 when not
    // scored; after encoding: allele1 << 16 | allele2.
    int code = -1;
    int flags = 0;  // hasNonRef; bit 31 on a debug location
    int16_t merged = 0;
    int16_t best = 0;
    double slots[6] = {0, 0, 0, 0, 0, 0};
};

// Scores windows of one VCF; one per thread, owning its boosters.
class DNAModelApply::Predictor {
public:
    static constexpr unsigned kContext = 1000;
    static constexpr int kDebugFlag = int(1u << 31);

    // algo, header and model must outlive the predictor. RuntimeError when
    // a booster does not load.
    Predictor(const std::string& algo, const VCFHeader& header, const Model& model);

    // The verdicts of the events starting in [begin, end); events starting
    // up to kContext before begin count as neighbours only.
    void predict(const char* contig, Locus begin, Locus end, const std::vector<const VCFCache::Event*>& events,
                 std::vector<Prediction>& out);
    // Folds rows of four class probabilities into their predictions.
    void mergePredictions(const std::vector<double>& rows, const std::vector<int>& rowPrediction,
                          std::vector<Prediction>& predictions) const;
    // One line per prediction; RuntimeError when the output fails.
    void writeVcf(VCFWriter& writer, const std::vector<const VCFCache::Event*>& events,
                  const std::vector<Prediction>& predictions);

private:
    void predictKind(const BoosterSlot& slot, const char* kind, const std::vector<double>& matrix,
                     const std::vector<int>& rowPrediction, std::vector<Prediction>& predictions);

    const std::string& algoName;
    const VCFHeader& header;
    const Model& model;
    BoosterSlot snpBooster, indelBooster;
    // Per-window scratch, kept for its storage.
    std::vector<DNAModelData::Record> records;
    std::vector<double> snpRows, indelRows, scores;
    std::vector<int> snpRowPrediction, indelRowPrediction;
    VariantContext record;
};

class DNAModelApply::Result : public VcfShardPart::Result {};

class DNAModelApply::Engine : public Algo::Engine, public DNAModelApply::Predictor {
public:
    // The algo must outlive the engine.
    Engine(const AlgoContext& ctx, DNAModelApply& algo);

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    const std::string& outputPath;
    VcfShardPart part;
    std::vector<const VCFCache::Event*> events;
    std::vector<Prediction> predictions;
};

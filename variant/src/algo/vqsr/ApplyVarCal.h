// ApplyVarCal: writes a call set again with the VQSLOD, culprit and training
// flags of VarCal's recalibration VCF and a FILTER from the tranche (or the
// VQSLOD cut-off) each record falls into. One model per variant type.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vqsr/VqsrModel.h"
#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFWriter.h"

class ApplyVarCal : public Algo {
public:
    class Engine;
    class Result;

    ApplyVarCal(const AlgoContext& ctx, int argc, char** argv);
    ~ApplyVarCal() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void reportStats(StatsTable& stats) override;

    const std::vector<std::unique_ptr<VqsrModel>>& models() const { return models_; }
    const std::set<std::string>& ignoredFilters() const { return ignored_; }

private:
    // Takes the recalibration files' INFO and command lines; refuses a file
    // that is no recalibration VCF or holds no record.
    void readRecalHeaders();
    void writeHeader();

    std::string vcfPath_;
    std::string outputPath_;
    std::string stagedPath_;
    std::string commandLine_;
    std::vector<std::unique_ptr<VqsrModel>> models_;
    std::set<std::string> ignored_;
    std::vector<Contig> contigs_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> input_;
    std::map<std::string, std::string> recalInfo_;
    std::vector<std::string> recalCommands_;
};

class ApplyVarCal::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string tempPath;
};

class ApplyVarCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ApplyVarCal& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    static std::string siteText(const VCFCache::Event& r);
    // Applies the model to the current edit; false when the call ends up
    // without a VQSLOD.
    bool applyModel(VqsrModel& model, const VCFCache::Event& r);

    ApplyVarCal& owner_;
    std::string tempPath_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> input_;
    std::vector<std::unique_ptr<VqsrModel>> models_;
    // Per-shard scratch.
    std::vector<const VCFCache::Event*> records_;
    RecordEdit edit_;
    std::string line_;
};

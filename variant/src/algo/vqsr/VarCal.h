// "VarCal": the training half of variant quality recalibration. The engines
// turn each shard's VCF records into training datums labelled by the resource
// VCFs; the merger collects them; done() normalises the annotations, trains a
// Gaussian mixture on good training sites and another on the worst-scoring
// variants, and writes the recalibration VCF (VQSLOD and culprit per
// variant), the tranches file and, on request, plot data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vqsr/Datum.h"
#include "algo/vqsr/DatumCollect.h"
#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/TrainingSource.h"
#include "base/math/JavaRandom.h"
#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFCache.h"

class VarCal : public Algo {
public:
    class Engine;
    class Result;

    // Throws InvalidArgument for option errors; opens no file.
    VarCal(const AlgoContext& ctx, int argc, char** argv);
    ~VarCal() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The training flow over the collected datums; writes every output.
    void recalibrate();
    void normalizeData(JavaUtil::Random& gen);
    void createTranches(std::vector<Datum*>& data);
    void writeRecalVcf(const std::vector<Datum*>& data);
    // The sample is in normalised units on entry, raw units on return.
    void writePlotData(std::vector<Datum*>& sample, GaussianMixtureModel& positive, GaussianMixtureModel& negative);
    // Jitter of near-zero values and the MQ logit, in datum order.
    void transformAnnotations();

    std::string varTypeText = "SNP";
    int varType = 1;
    std::string vcfPath;
    std::string outputPath;
    std::string tranchesPath;
    std::string plotPath;
    std::vector<std::string> annotations;
    std::vector<double> tranches;
    std::vector<std::string> aggregatePaths;
    std::vector<std::pair<std::string, std::string>> resources;
    std::set<std::string> ignoredFilters;
    bool allPoly = false;
    double targetTitv = 2.15;
    int plotSampleSize = 1000;
    int plotSimuSteps = 60;
    MixtureParams params;
    int64_t seed = 47382911;

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::string commandLine;  // quoted

    std::unique_ptr<VCFCache> input;
    std::vector<std::unique_ptr<VCFCache>> aggregates;
    std::vector<std::unique_ptr<TrainingSource>> sources;

    // Datums of the input VCF in genome order, then those of each aggregate
    // file in turn (kept apart while merging, so the order never depends on
    // the shard layout).
    std::vector<VariantDatum> datums;
    std::vector<std::vector<VariantDatum>> collected;  // per source, while merging
    std::vector<double> mean;
    std::vector<double> sigma;

private:
    std::unique_ptr<JavaUtil::Random> rng_;
    DatumExtractParams extract_;
    // Per source as datums: each annotation's INFO Number and Type in that
    // file's header.
    std::vector<std::vector<AnnotationDecl>> annotationDecls_;
    std::string stagedOutput_;
    std::string stagedTranches_;
    std::string stagedPlot_;

    friend class Engine;
};

class VarCal::Result : public Algo::Result {
public:
    // Per source: the input VCF first, then each aggregate file.
    std::vector<std::vector<VariantDatum>> datums;
    size_t bytes = 0;
    size_t size() const override { return bytes; }
};

class VarCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VarCal& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    VarCal& vc_;
    std::unique_ptr<VCFCache> input_;
    std::vector<std::unique_ptr<VCFCache>> aggregates_;
    std::vector<std::unique_ptr<TrainingSource>> sources_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<std::vector<VariantDatum>> datums_;
};

// Fisher-Yates over [first, last) drawing nextDouble from gen; fewer than
// two elements draw nothing.
void shuffleDatums(std::vector<Datum*>::iterator first, std::vector<Datum*>::iterator last, JavaUtil::Random& gen);

// Four bytes of the kernel's random source (/dev/urandom's) as a signed
// 32-bit seed.
int64_t readUrandomSeed();

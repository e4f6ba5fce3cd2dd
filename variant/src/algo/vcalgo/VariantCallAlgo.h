// The base of every algo that writes called variants to a VCF or gVCF: the
// shared caller options, the output header, the annotation selection, the
// genotype priors, site emission with QUAL and the LowQual filter, GQ-banded
// gVCF reference blocks, per-shard temporary files merged in shard order,
// splitting by sample, and the merge of partial outputs.
#pragma once

#include <atomic>
#include <climits>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vcall/genotype/AlleleCount.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/index/GenomeIndex.h"
#include "algo/algo/OptionParser.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

class Annotator;
class Read;
class ReadClip;

enum { EMIT_VARIANT = 0, EMIT_CONFIDENT = 1, EMIT_ALL = 2, EMIT_GVCF = 3 };
enum { GENOTYPE_COALESCENT = 0, GENOTYPE_MULTINOMIAL = 1 };

struct GenotypePriors {
    double snpHeterozygosity = 0.001;
    double indelHeterozygosity = 1.25e-4;
    double heterozygosityStdDev = 0.01;
    double refPseudoCount = 0;
    double snpPseudoCount = 0;
    double indelPseudoCount = 0;
    std::map<int, std::vector<double>> snpCache;
    std::map<int, std::vector<double>> indelCache;

    // log10 priors of alternate counts 0..totalPloidy; throws RuntimeError
    // "Invalid sum of priors" when the heterozygosity is too high for it.
    const std::vector<double>& get(int totalPloidy, bool snp);
};

// Every number of a GQ band spec is at most this: each band is a block kept
// in memory and a header line of a gVCF, and no GQ reaches it.
constexpr int kMaxGQBand = 1000;

// Genotyping a site weighs every genotype of its alleles: more alternate
// alleles than this would not fit a machine at any ploidy above 1.
constexpr int kMaxAltAlleles = 1000;

// false on a bad spec (with *tooLarge set when a number of it is above
// kMaxGQBand); a null spec gives just INT_MAX.
bool parseGQBands(std::vector<int>& bands, const char* spec, bool* tooLarge = nullptr);

class VariantCallAlgo : public Algo {
public:
    class Engine;
    class Result;

    // The option rows every caller may offer (it picks the ones it shows).
    static const OptionSpec kCallerOptions[];

    VariantCallAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~VariantCallAlgo() override;
    bool needsBaseQualities() const override { return true; }

    void addCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& commandLine);
    bool addInfoAnnotation(const char* key);
    bool addFormatAnnotation(const char* key);
    bool removeInfoAnnotation(const char* key);
    bool removeFormatAnnotation(const char* key);
    void setAnnotations(const std::vector<std::string>& list);
    void loadSplitGroups(const std::string& path);
    // The file of a split group: the group name (a file name, never a path)
    // in the folder of the output.
    static std::string splitGroupPath(const std::string& output, const std::string& group);

    // Applies one row of kCallerOptions; false when opt is not one of them.
    // withGvcf: "gvcf" is an accepted emit mode.
    bool parseCallerOption(const char* opt, const char* arg, bool withGvcf);
    // Sets the VCF output (listed among the run's outputs); init refuses a
    // name whose ending promises another format.
    void takeVcfOutput(const std::string& path);
    // After the option loop: the output path (and, with --merge, the partial
    // files after it), the given-alleles reader, the sample selection and
    // the annotation list.
    void finishCallerOptions(int argc, char** argv);
    // With --merge only the output and the partial files after it apply:
    // finishes the options for the merge and answers true.
    bool finishMergeOptions(int argc, char** argv);
    void selectSamples(const std::vector<std::string>& names);

    void init() override;
    void done() override;
    // Merging partial outputs (non-traversal) takes no reads.
    bool readsReads() const override { return !mergeMode_; }
    void merge(const Shard& shard, Algo::Result* result) override;
    void reportStats(StatsTable& stats) override;
    bool loadModel(const std::string& payload) override;

    // The start of init shared by callers with their own set-up: the mode
    // check, the output name check and, in non-traversal mode, the merge of
    // partial outputs; false when nothing else is to be done.
    bool beginInit();
    // Opens the output writer and writes the header to it.
    void openOutputWithHeader();
    void initAnnotators();
    // Last edits of the output header, just before it is written.
    virtual void finishHeader() {}
    std::unique_ptr<VCFWriter> openOutput(const std::string& name, const std::string& path,
                                          const std::map<std::string, std::vector<std::string>>& groups,
                                          VCFHeader& header, const GenomeIndex::Param& param);
    void mergePartFiles(int count, char** files);

    VCFHeader header;
    std::vector<std::unique_ptr<Annotator>> annotators;
    std::set<std::string> infoKeys;
    std::set<std::string> formatKeys;
    std::vector<std::string> sampleNames;
    std::vector<int> sampleReadGroupIndex;
    std::vector<int> readGroupSample;
    double callConf = 30;
    double emitConf = 30;
    int emitMode = EMIT_VARIANT;
    int genotypeModel = GENOTYPE_COALESCENT;
    int variantTypeMask = 3;
    std::unique_ptr<VCFWriter> writer;
    std::vector<int> gqBands;
    std::vector<std::string> inputFiles;
    std::string outputPath;
    std::string dbsnpPath;
    std::map<std::string, std::vector<std::string>> splitGroups;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> given;
    // Given records not genotyped because of their FILTER, counted by the
    // engines (each record once, by the range that holds its position).
    std::atomic<uint64_t> givenFiltered{0};
    GenotypePriors priors;
    std::function<void()> mergeHook;

protected:
    std::vector<std::string> annotationList_;
    std::vector<std::string> sampleList_;
    std::string givenPath_;
    bool mergeMode_ = false;
    std::vector<std::string> inputSamples_;
    std::string stagedPath_;  // where the output is written until the run commits
    bool vcfOutputNamed_ = false;  // set by takeVcfOutput

private:
    void openVcfInput(std::unique_ptr<VCFCache>& cache, const std::string& path);
};

class VariantCallAlgo::Result : public Algo::Result, public GVCFWriter::Result {
public:
    size_t size() const override;
    std::string tempPath;
    std::string sidePath;  // a caller's own scratch file of the shard, "" when none
};

class VariantCallAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VariantCallAlgo& algo);
    ~Engine() override;

    void init() override;
    Algo::Result* done() override;
    virtual void writeRecord(VariantContext& record);

    int calcQual(const Allele& ref, std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                 double* qual, int emitMode, bool multinomial, bool snpPriors, double callConf, double emitConf);
    void annotateAndWrite(const char* contig, int pos, const Allele* ref, const std::vector<Allele>* alts,
                          const std::vector<GenotypeLikelihoods>* gls, const std::list<Read*>* pileup,
                          const std::vector<ReadClip>* readClips, double qual, const double* alleleLikelihoods,
                          unsigned refStart, unsigned refEnd, const std::vector<char>* refBases,
                          const std::vector<const VCFCache::Event*>* dbsnpEvents);
    void writeVariant(int pos, const Allele* ref, const std::vector<Allele>* alts,
                      const std::vector<GenotypeLikelihoods>* gls, const std::list<Read*>* pileup,
                      const std::vector<ReadClip>* readClips, double qual, const double* alleleLikelihoods);
    // A finished record out with the block bookkeeping of the shard (refBases
    // over [refStart, refEnd) give the base after its end); a record outside
    // the shard goes out as it is.
    void writeCalledRecord(VariantContext& rec, unsigned refStart, unsigned refEnd,
                           const std::vector<char>* refBases);
    void addRefConfidence(unsigned begin, unsigned end, const char* refBases, const int* depths,
                          const double* likelihoods, int count);
    void flushBlock();
    // Output sample of a read, -1 when its sample is not selected.
    int sampleOf(const Read& read) const;

    VariantCallAlgo& vcAlgo;
    const VCFHeader* header;
    const std::vector<std::unique_ptr<Annotator>>* annotators;
    const std::vector<std::string>* sampleNames;
    const std::vector<int>* sampleReadGroupIndex;
    const std::vector<int>* readGroupSample;
    std::string outputPath;
    std::string tempPath;
    double callConf;
    double emitConf;
    int emitMode;
    int genotypeModel;
    int variantTypeMask;
    std::unique_ptr<VCFWriter> writer;
    const std::vector<int>* gqBands;
    GQBlock current;
    GQBlock held;
    bool hasHeld = false;  // the shard's first block is kept back for the merge
    GenotypePriors priors;
    AlleleCountResult alleleCountResult;
    VariantContext record;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> given;
    std::vector<const VCFCache::Event*> dbsnpEvents;
    unsigned refWindowStart = 0;
    unsigned refWindowEnd = 0;
    std::vector<char> refWindow;
    Locus shardEnd = 0;

private:
    std::vector<double> multinomialPriors_;
};

// The algo shape both haplotype somatic callers share: options and their
// checks, the tumor and normal sample columns, the outputs (VCF, haplotype
// BAM, callable statistics) and the merge of partial outputs. A traits class
// gives each caller its record, its own option rows and the few rules that
// differ; each caller is its own class (annotator builders tell them apart).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/algo/AlgoReadCache.h"
#include "algo/onco/hapsomatic/HapSomaticEngine.h"
#include "algo/onco/hapsomatic/HapSomaticOptions.h"
#include "algo/onco/hapsomatic/HapSomaticParam.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/vcf/VCFCache.h"

// Traits: Param (the record), kAssembleModeRow, kPonRow, kAfterBamOutputRows, kOwnRows,
// kExtraInfoKeys (null-ended), kReadsCheckhap, applyOwnOption (false: not
// its own), minReadLength (of the length filter), bamMargin (of the
// haplotype BAM merge bound) and walkRules (of the engine).
template <class Traits>
class HapSomaticCaller : public VariantCallAlgo {
public:
    typedef typename Traits::Param Param;
    class Engine;
    class Result;

    HapSomaticCaller(const AlgoContext& ctx, int argc, char** argv);
    ~HapSomaticCaller() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // The caller's own header definitions and its sample columns.
    virtual void setupHeader();

    // Every row of the caller's option table, in help order.
    static void addOptionRows(OptionParser& parser);
    // The option walk: each scanned option, by name, onto the record and the
    // settings; InvalidArgument for a bad value or a row it does not take.
    static void applyOptions(const std::string& algo, const ScannedOptions& options, Param& p,
                             HapSomaticSettings& s);

    Param param;
    HapSomaticSettings settings;
    std::unique_ptr<PairHMM> pairHMM;
    std::unique_ptr<AlgoReadCache> readCache;
    std::unique_ptr<VCFCache> germlineCache;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    std::unique_ptr<HapBamWriter> bamWriter;
    long callableTotal = 0;
    DebugLocations debug;
    long checkHap = 0;        // not 0: given-allele haplotypes are checked in assembly
    std::string commandLine;  // of the haplotype BAM's @PG record

    // What an engine reads of this caller, with the engine's own record.
    HapSomaticShared sharedWith(const HapSomaticParam* engineParam) const;

private:
    void setDefaultAnnotations();
    void validate();
    void addReadFilter(const char* filter, const char* key, int value);
};

template <class Traits>
class HapSomaticCaller<Traits>::Result : public Algo::Result {
public:
    std::unique_ptr<VariantCallAlgo::Result> inner;  // the shard's records
    std::string bamTempPath;                          // empty without a haplotype BAM part
    int callable = 0;
};

// The engine's own copy of the record comes first, so that it exists before
// the walk that reads it.
template <class Traits>
class HapSomaticCaller<Traits>::Engine : public Traits::Param, public HapSomaticEngine {
public:
    // The caller must outlive the engine.
    Engine(const AlgoContext& ctx, HapSomaticCaller& caller);
    Algo::Result* done() override;

    const HapSomaticCaller& caller;
};

// The germline haplotype caller "Vuzizavazi": an activity profile over each
// shard, active regions cut from it and handed to assembly as region tasks
// (on the task pool when there is one), genotyping in task order, and in
// gVCF mode reference-confidence blocks over every inactive stretch. The
// base VariantCallAlgo owns the output, header, annotations and merging.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/algo/ShardStarts.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/ActiveRegionEngine.h"
#include "algo/vcall/ActivityTable.h"
#include "algo/vcall/AssemblerChoice.h"
#include "algo/vcall/AssemblyMetrics.h"
#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/HaplotypeCallerEngine.h"
#include "algo/vcall/HaplotypeOrder.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "algo/vcall/RegionScoring.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/genome/Interval.h"
#include "readdata/reads/ReadClip.h"

class Haplotype;
class thread_coop;

class Vuzizavazi : public VariantCallAlgo, public FollowsShardStarts {
public:
    class Engine;
    class Result;
    struct AssemblyTask;
    using RegionScores = ::RegionScores;

    struct Param {
        int32_t prune_factor = 2;
        int32_t min_base_qual = 10;
        int32_t min_map_qual = 20;
        int32_t max_alt_alleles = 0;
        int32_t ploidy = 2;
        int32_t phasing = -1;
        int32_t phmm_chunk_size = 1000;
        int32_t pcr_indel_model = 3;
        std::string phmm_param;
        int32_t refconf_read_mask = 1 << 16;
        int32_t trim_flags = 2;
        int32_t read_flag_mask = 0x360704;
        int32_t read_flag_fixed = 0x360204;
        int32_t assemble_qlen = -1;
        int32_t refconf_margin = 20;
        std::vector<int32_t> kmer_sizes{10, 25};
        double kmer_missing_rate = 1e-9;
        int32_t assemble_mode = 1;
        int32_t resample_depth = 10000;
        int32_t resample_read_len = 100;
        int32_t max_region_size = 300;
        int32_t region_extension = 100;
        bool output_assemble_metric = false;
        bool coalign_hap = false;
        int32_t expect_dcov_MK = 1000;
        int32_t min_base_qual2 = 10;
        int32_t fg_fixed_a = 10;
        int32_t fg_fixed_b = 20;
        int32_t fg_min_base_qual = 15;
        int32_t fg_min_depth = 0;
        int32_t fg_min_indel_support = 2;
        double fg_min_indel_ratio = 0.01;
        int32_t fg_min_snp_support = 2;
        double fg_min_snp_ratio = 0.01;
        int32_t fg_min_scaffold_support = 0;
        int32_t fg_max_haplotype = 128;
        bool fg_fixed_flag = true;
        bool fg_extend_softclip = false;
        int32_t fg_extend_softclip_thresh = -10;
        MultiKmerAssembler::PruneParam pruneParam;
    };

    using VarEntry = RegionVariant;
    using VarMap = RegionVarMap;

    static constexpr int kMaxPloidy = kHaplotypeCallerMaxPloidy;
    // Far above any read depth; larger factors would stall the start-up.
    static constexpr int kMaxPruneFactor = kHaplotypeCallerMaxPruneFactor;
    // The read length the prune-parameter model assumes.
    static constexpr double kModelReadLength = 80.0;
    // The option table: these rows, the feature-graph rows, then the tail.
    static const OptionSpec kOptions[];
    static const OptionSpec kOptionsTail[];
    static void addOptionRows(OptionParser& parser);

    Vuzizavazi(const AlgoContext& ctx, int argc, char** argv);
    ~Vuzizavazi() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The haplotype callers' shared option readers (CallerOptions.h).
    static int defaultMaxAltAlleles(int ploidy) { return ::defaultMaxAltAlleles(ploidy); }
    static bool parsePhmmParams(const std::string& text, std::map<std::string, double>& params) {
        return ::parsePhmmParams(text, params);
    }
    static bool parseKmerSizes(const char* value, std::vector<int32_t>& list) {
        return ::parseKmerSizes(value, list, KMER_LIST_C_NOTATION);
    }

    Param param;
    std::unique_ptr<PairHMM> pairHMM;
    std::unique_ptr<ActivityTable> activityTable;
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    AssemblyMetrics metrics;
    std::string commandLine;  // of the haplotype BAM's @PG record
    DebugLocations debug;

private:
    void parseOptions(int argc, char** argv);
    void settleAnnotations();
};

class Vuzizavazi::Result : public Algo::Result {
public:
    ~Result() override;
    // The shard's records; VariantCallAlgo::merge takes it.
    std::unique_ptr<VariantCallAlgo::Result> inner;
    std::string bamTempPath;
    AssemblyMetrics metrics;
};

// One active region piece (or, with an empty region, only the inactive gap
// before it) on its way through assembly and genotyping.
struct Vuzizavazi::AssemblyTask : RegionTask {
    // Waits for a pool assembly still running on this task.
    ~AssemblyTask() override;

    Interval padded;
    Interval trimmedActive;
    Interval trimmedPadded;
    std::vector<char> refBases;
    std::list<Read*> reads;  // not owned
    std::vector<ReadClip> clips;
    std::vector<std::unique_ptr<const Haplotype>> haplotypes;
    VarMap vars;
    std::deque<std::string> alleleText;  // the given alleles' bases
    int32_t minDepth = 0;
    bool gvcf = false;
    int32_t varType = 3;
    const Param* param = nullptr;
    AssemblyMetrics* metrics = nullptr;
    const DebugLocations* debug = nullptr;
};

class Vuzizavazi::Engine : public HaplotypeCallerEngine, public Vuzizavazi::Param {
public:
    // The algo must outlive the engine; its table, PairHMM and debug
    // locations are read-only here.
    Engine(const AlgoContext& ctx, Vuzizavazi& algo);
    ~Engine() override;

    void init() override;
    Algo::Result* done() override;

    // ---- region tasks
    void addRegion(const Interval& region) override;
    std::unique_ptr<RegionTask> newGapTask(const Interval& gap) override;
    void calcTask(RegionTask* task) override;
    void loadGivenAlleles(AssemblyTask& task);
    void calcRegion(AssemblyTask* task);
    using HaplotypeCallerEngine::calcRegion;

    const Vuzizavazi& vz;
    std::string bamTempPath;
};

// Region assembly: the task's haplotypes (the reference among them unless
// no variation was found) trimmed to the span of their variation, and the
// trimmed active region and padded window. Marks the task assembled.
void assembleRegion(Vuzizavazi::AssemblyTask* task);

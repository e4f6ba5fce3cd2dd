// The cross-sample contamination algo: piles up the tumor (and normal)
// reads at the common SNV sites of a population VCF, then estimates the
// tumor's contamination and segments its minor-allele fraction. Sharded
// runs write a partial file instead; a merge run reads those back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/contamination/ContaminationEstimate.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfAlts.h"

class Read;

namespace contamination {
// Sets each record's depth and keeps, in order, those whose depth is above
// minDepth and medianFactor x the median and below maxFactor x the mean,
// median and mean taken over the depths above minDepth (none: all go).
void filterByDepth(std::vector<PileupRecord>& records, int32_t minDepth, double medianFactor, double maxFactor);
}  // namespace contamination

class ContaminationModel : public Algo {
public:
    class Engine;
    class Result;
    using PileupRecord = contamination::PileupRecord;

    ContaminationModel(const AlgoContext& ctx, int argc, char** argv);
    ~ContaminationModel() override;

    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void done() override;
    // Merging partial outputs (non-traversal) takes no reads.
    bool readsReads() const override { return !mergeMode; }

    int32_t min_depth = 10;
    double max_depth_factor = 3.0;
    double median_depth_factor = 0.5;
    uint32_t read_flag_mask = 0x7f0f04;
    static constexpr uint32_t kFixedFlagBits = 0x7f0204;
    int32_t min_base_qual = 0;
    int32_t min_map_qual = 50;
    std::string output, tumor_pileup, normal_pileup, tumor_segments, vcf;
    std::string tumor_sample, normal_sample;
    double min_af = 0.01, max_af = 0.2;
    std::vector<std::string> partials;
    bool mergeMode = false;
    std::unique_ptr<VCFCache> population;
    VCFHeader header;
    // The contigs the records' numbers name: the reference's, or those of
    // the partial files merged.
    ContigNames contigs;
    std::vector<PileupRecord> tumor_records, normal_records;
    // Read-group sample index -> 0 tumor, 1 normal, -1 neither.
    std::vector<int8_t> sampleSlot;
    // Population records left out for a second ALT allele.
    uint64_t populationLeftOut = 0;

private:
    void parseOptions(int argc, char** argv);
    void checkPopulationVcf();
    // The staged outputs, opened by the constructor.
    FILE* out_ = nullptr;
    FILE* segments_ = nullptr;
    std::string outStaged_;
};

class ContaminationModel::Result : public Algo::Result {
public:
    std::vector<PileupRecord> tumor, normal;
    uint64_t leftOut = 0;
};

class ContaminationModel::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ContaminationModel& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    // Adds the read's bases (or exclusions) at the sites in [begin, end).
    void countRead(const Read& r, int slot, Locus begin, Locus end);

    ContaminationModel& cm_;
    size_t samples_;
    VCFCache vcf_;
    std::vector<char> ref_;
    std::vector<const VCFCache::Event*> events_;
    std::list<Read*> reads_;
    uint32_t contig_ = 0;  // the shard's, in cm_.contigs
    // The shard's sites in position order; records samples_ per site.
    std::vector<Locus> sites_;
    std::vector<char> refBase_, altBase_;
    std::vector<PileupRecord> records_;
    std::vector<PileupRecord> tumor_, normal_;
    VcfAlts alts_;
    uint64_t leftOut_ = 0;
};

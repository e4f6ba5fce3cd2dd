#pragma once
// The tumor/normal allelic copy-number algo: piles up the tumor and normal
// reads at every interval position, keeps the positions where the normal is
// heterozygous with both samples' reference and alternate counts, and at the
// end segments the tumor's allele fractions, unites them with the tumor's
// copy-number segments and fits the allelic copy-number model.

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/cnv/allelic/AllelicFraction.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "readdata/genome/IntervalList.h"

class Read;

// A, C, G, T and N counts of one sample at one position.
using PileupCounts = std::array<int32_t, 5>;

namespace cnv {

// The counter slot of a base byte: A/a 0, C/c 1, G/g 2, T/t 3, else 4.
const uint8_t* baseSlot();

// The normal's heterozygosity test at one position with reference base
// ref: false, or true with the reference and alternate counts.
bool normalHetSite(const PileupCounts& c, char ref, int minRawReads, double pThresh, int32_t& refCount,
                   int32_t& altCount);

// The heterozygous-site file: header, then "contig, 1-based position, ref,
// alt" per site. InvalidArgument "<what>" + path when it cannot be created;
// RuntimeError "<algo>: Failed to close file ..." when closing fails.
void writeHetSites(const std::string& path, const std::vector<HetSite>& sites, const std::string& algo,
                   const char* what);

}  // namespace cnv

class TNcnv : public Algo {
public:
    using Target = IntervalList::Target;
    class Engine;
    class Result;

    TNcnv(const AlgoContext& ctx, int argc, char** argv);
    ~TNcnv() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    std::string output;
    std::string tumorSample, normalSample;
    std::string tanNormalPath, cnvPath, tumorHetPath;
    int minMapQual = 30;
    int minBaseQual = 20;
    int minRawReads = 15;
    double pThresh = 0.05;
    bool noMergeNeutral = false;
    int maxSnpIter = 25;
    int minSnpWidth = 3;
    int numCopyRatioSamples = 100;
    int numAlleleFractionSamples = 200;
    int numCopyRatioBurnin = 50;
    int numAlleleFractionBurnin = 100;
    double copyRatioThresh = 2.0;
    double alleleFractionThresh = 2.0;
    int segmentMergingIter = 2;
    int resampleAfterIterations = 1;
    // Unmapped, secondary, QC failure, duplicate, supplementary,
    // Malformed-Ncigar, Ncigar.
    uint32_t readFlagMask = 0x220F04;
    static constexpr uint32_t kFixedFlagBits = 0x220204;

    bool noReadInput = false;
    cnv::TargetStore tanNormalTargets;  // the records of tanNormal's rows
    std::unique_ptr<cnv::TargetWeightMatrix> tanNormal;
    std::unique_ptr<Segments> cnvSegments;
    AllelicFraction alleleFraction;
    // Sorted by start, per contig name; read-only during the pass.
    std::map<std::string, std::vector<Target>> contigIntervals;
    std::vector<const Target*> orderedTargets;
    // Read-group index -> 1 normal, 2 tumor, 0 neither.
    std::vector<uint8_t> groupRole;
    std::vector<HetSite> normalSites;
    std::vector<HetSite> tumorSites;

private:
    void parseOptions(int argc, char** argv);
};

class TNcnv::Result : public Algo::Result {
public:
    std::vector<HetSite> tumorSites;
    std::vector<HetSite> normalSites;
    size_t size() const override { return 1024 + 48 * (tumorSites.size() + normalSites.size()); }
};

class TNcnv::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNcnv& algo);
    void init() override;
    void exec(Locus start, Locus end) override;
    Algo::Result* done() override;

private:
    // Adds the read's bases of quality minBaseQual or more at covered
    // positions to counts.
    void countRead(const Read& read, std::vector<PileupCounts>& counts) const;

    TNcnv& tn_;
    std::string contig_;
    size_t intervalIndex_ = 0;
    std::vector<char> ref_;
    Locus refStart_ = 0;
    // Covered runs [start, end) of the shard, sorted and disjoint, and the
    // index of each run's first position in the count arrays.
    std::vector<std::pair<Locus, Locus>> covered_;
    std::vector<size_t> coveredOffset_;
    std::vector<PileupCounts> normal_;
    std::vector<PileupCounts> tumor_;
    std::list<Read*> reads_;
    std::vector<HetSite> normalSites_;
    std::vector<HetSite> tumorSites_;
};

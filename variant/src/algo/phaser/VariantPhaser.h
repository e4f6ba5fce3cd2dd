// The variant phaser: reads a single-sample VCF with the aligned reads, cuts
// the heterozygous SNPs into regions linked by reads, phases each region into
// blocks, joins the blocks of neighbouring shards in merge, and writes the VCF
// (GT phased with FORMAT PS inside a block, unphased elsewhere), optionally a
// VCF of every block variant and a BED of phased stretches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhaserParam.h"
#include "algo/phaser/PhaserEvents.h"
#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

class Read;
class VCFCache;

class VariantPhaser : public Algo {
public:
    class Engine;
    class Result;
    typedef PHASER::PhaseBlock PhaseBlock;
    typedef PHASER::PhaseRegion PhaseRegion;

    typedef PHASER::PhaserParam Param;

    struct UnphasedRegion {
        const char* contig = nullptr;
        uint32_t start = 0;
        uint32_t end = 0;
    };

    VariantPhaser(const AlgoContext& ctx, int argc, char** argv);
    ~VariantPhaser() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void reportStats(StatsTable& stats) override;

    const Param& getParam() const { return param; }
    const VCFHeader& getHeader() const { return header; }

    // Writes one input record: GT phased with alleles and FORMAT PS = ps when
    // ps is not empty, else GT unphased and PS dropped.
    static void writeOutEventWithPhase(VCFWriter* writer, const VCFCache::Event* record, const std::string& ps,
                                       const std::vector<int>& alleles);
    void writeOutPhaseBlock(VCFWriter* main, VCFWriter* ext, VCFCache* cache, PhaseBlock& block);
    void writeUnphasedRange(VCFWriter* main, VCFCache* cache, const char* contig, uint32_t start, uint32_t end);
    void switchContig(const char* contig);
    void printPhaseRegion(const PhaseRegion& region);

    // The phaser's debug level and loci (environment variable dbgloc).
    static int debugLevel;
    static std::vector<Interval> debugLoci;

private:
    void flushTailBlock();

    Param param;
    std::string vcfPath;
    std::string outputPath;
    std::string extPath;
    std::string stagedPath;
    std::string stagedExtPath;
    std::string stagedBedPath;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFWriter> extWriter;
    std::unique_ptr<VCFCache> cache;
    VCFHeader header;
    std::unique_ptr<PhaseBlock> tailBlock;
    std::string openContig;
    std::deque<UnphasedRegion> unphasedRegions;
    std::deque<PhaseRegion> phaseRegions;
    FILE* bedFile = nullptr;
    // Keeps the debug interval texts alive.
    std::vector<std::unique_ptr<char[]>> debugTexts;
};

class VariantPhaser::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::unique_ptr<PhaseBlock> headBlock;
    std::unique_ptr<PhaseBlock> tailBlock;
    std::deque<std::unique_ptr<PhaseBlock>> blocks;
    std::deque<PhaseRegion> phaseRegions;
};

class VariantPhaser::Engine : public Algo::Engine {
public:
    struct BufferEntry {
        PHASER::SNPEvent event;
        int minStart = 0;
        int maxEnd = 0;
        int link = 0;
    };

    Engine(const AlgoContext& ctx, VariantPhaser& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    void execLoci(Locus a, Locus b);
    void cutRegions(bool flush);
    bool cutNextRegion(int maxRegionSize, int maxRegionVars, int minRegionLink, bool flush,
                       std::vector<PHASER::SNPEvent>& events, int& start, int& end);
    void phaseRegion(std::vector<PHASER::SNPEvent>& events, int start, int end);
    // Region phasing: adds the region's blocks and their BED regions.
    virtual void execRegionByClustering(std::vector<PHASER::SNPEvent>& events, Locus start, Locus end);
    // The read's bases at the region's SNP positions totLocus.
    static void getReadEvtThread(const Read* read, const std::vector<uint32_t>& totLocus,
                                 PHASER::ReadEvtThread& thread);
    // Links event block B into the combined block C by the reads they share.
    static void linkEvtBlocks(PHASER::EvtPhaseBlock& C, PHASER::EvtPhaseBlock& B, int index);

    const PHASER::ReadVariantTracker& tracker() const { return readVariantTracker; }
    const std::deque<BufferEntry>& buffer() const { return regionBuffer; }

protected:
    VariantPhaser& owner;
    const Param* param;
    std::unique_ptr<VCFCache> vcfcache;
    int vcfcache_start = 0;
    std::deque<BufferEntry> regionBuffer;
    std::deque<std::unique_ptr<PhaseBlock>> blocks;
    std::deque<std::deque<PhaseRegion>> blockRegions;
    PHASER::ReadVariantTracker readVariantTracker;

private:
    // Per-call scratch.
    std::list<Read*> reads;
    std::string refBases;
    std::vector<const VCFCache::Event*> records;
    std::list<Read*> regionReads;
    std::vector<PHASER::SNPEvent> regionSnps;
    std::vector<PHASER::INDELEvent> regionIndels;
    std::vector<PHASER::ReadEvtThread> regionThreads;
};

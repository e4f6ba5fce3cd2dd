// What the germline haplotype callers share after assembly: the reads of a
// region scored against its haplotypes with the PairHMM and realigned
// through the best one, the sites of its allele map genotyped and written
// (read-backed phasing, breakend alleles), the haplotype BAM records, and in
// gVCF mode the reference confidence of every stretch without a call. The
// callers differ in the rules below and in how they clip the calling reads.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/ActiveRegionEngine.h"
#include "algo/vcall/AssemblyMetrics.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/reads/ReadClip.h"

class Haplotype;

// The scored reads of one assembled region, from the region step to site
// genotyping.
struct RegionScores {
    Interval region;
    Interval trimmedActive;
    Interval trimmedPadded;
    const std::vector<const Haplotype*>* haplotypes = nullptr;
    std::vector<ReadClip>* taskClips = nullptr;  // gVCF blocks re-clip into it
    const std::list<Read*>* reads = nullptr;
    RegionVarMap* vars = nullptr;
    std::vector<PHMMAllele> alleles;  // a scorer allele per haplotype
    std::vector<ReadClip> clips;      // the genotyping clips, input reads
    std::vector<ReadClip> realigned;  // the same rows, realigned reads
    std::vector<double> likelihoods;  // a row per clip, a column per haplotype
    bool allExcluded = false;         // no clip was scored
};

class HaplotypeCallerEngine : public ActiveRegionEngine {
public:
    struct Rules {
        int32_t minBaseQual = 10;
        int32_t minMapQual = 20;
        int32_t maxAltAlleles = 0;
        int32_t ploidy = 2;
        int32_t phasing = 0;  // 0 off
        bool graphPhasing = false;  // else the pairwise phaser
        int32_t phmmChunkSize = 1000;
        int32_t regionExtension = 100;
        int32_t maxRegionSize = 300;
        int32_t trimFlags = 0;  // of clipReads
        uint32_t readExcludeMask = 0;
        // Event kinds called: 1 substitutions, 2 insertions and deletions,
        // 8 soft clips as breakends.
        int32_t eventTypes = 3;
        // Reads next to a large indel keep this many bases (0: no such
        // clipping); it widens the haplotype BAM's flush margin and limits
        // reference confidence to a clip's own alignment.
        int32_t trimLargeIndel = 0;
        // The realigned read's mapping quality over the whole 8-bit range,
        // 255 with a single haplotype (else within 0..254, the read's own).
        bool fullRangeMapq = false;
        // With given alleles, a region without a usable read still writes
        // its given sites.
        bool givenWithoutReads = false;
        // The shared suffix of a site's ALTs ignores those not emitted.
        bool trimCalledOnly = true;
        bool outputAssembleMetric = false;
    };

    // The algo, table, PairHMM and debug locations must outlive the engine.
    HaplotypeCallerEngine(const AlgoContext& ctx, VariantCallAlgo& algo, const Settings& scan, const Rules& rules,
                          const ActivityTable* table, const PairHMM* hmm, const HapBamWriter* bamTemplate,
                          const DebugLocations* debug);
    ~HaplotypeCallerEngine() override;

    // Holds the region's records back while phasing collects them; writes
    // only the sites of this shard.
    void writeRecord(VariantContext& record) override;

    // The calling clips of reads over the extended region (the haplotypes'
    // scorer alleles may gain end-padding flags).
    virtual void clipCallingReads(const Interval& extended, const std::list<Read*>& reads, RegionVarMap& vars,
                                  const std::vector<const Haplotype*>& haplotypes, std::vector<ReadClip>& clips,
                                  std::vector<PHMMAllele>& alleles);

    // An assembled task's work: the gap's reference confidence (gVCF), then
    // the region's reference moved back into the engine and the region
    // called, or (gVCF, no haplotypes) its reference confidence.
    void callAssembledRegion(const Interval& gap, const Interval& region, const Interval& window,
                             const Interval& trimmedActive, const Interval& trimmedPadded,
                             const std::vector<std::unique_ptr<const Haplotype>>& haplotypes,
                             std::vector<ReadClip>& clips, const std::list<Read*>& reads, RegionVarMap& vars,
                             std::vector<char>& refBases);
    // The region step: events into vars, reads clipped, scored, realigned,
    // then the sites genotyped.
    void calcRegion(const Interval& region, const Interval& trimmedActive, const Interval& trimmedPadded,
                    const std::vector<const Haplotype*>& haplotypes, std::vector<ReadClip>& clips,
                    const std::list<Read*>& reads, RegionVarMap& vars);
    // The sites of trimmedActive, then (gVCF) the region's reference blocks.
    void genotypeSites(RegionScores& scores);

    // ---- reference confidence
    void calcInactive(Locus begin, Locus end);
    void calcRefLikelihoods(Locus begin, Locus end, Locus origin, Locus refEnd, const std::vector<ReadClip>& clips,
                            int minBaseQual, int maxIndelSize);
    // Reference blocks over [begin, end) from the buffers laid out from
    // origin, limited to the shard.
    void writeRefConfidence(Locus begin, Locus end, Locus origin);

    Rules rules;
    const PairHMM* pairHMM;
    const DebugLocations* debugLocations;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    AssemblyMetrics metrics;
    // Calling metrics count only regions this shard owns.
    bool countRegionMetrics = true;
    bool bufferRecords = false;
    std::vector<VariantContext> records;
    // The BNDHAP values of the record being written, one per written ALT.
    std::vector<std::string> bndHaps;
    // Site genotyping: the current site's ALTs, the region's rebuilt ALT
    // bases and the site's read x allele likelihoods (REF first).
    std::vector<Allele> siteAlts;
    std::vector<char> alleleBases;
    std::vector<double> alleleLikelihoods;

    // Scratch of the reference-confidence pass.
    std::vector<uint8_t> qualBuffer;  // by read offset
    std::vector<uint8_t> capBuffer;
    std::vector<uint8_t> informative;
    std::vector<int32_t> suffix;
};

// Rows [begin, end) of the read x haplotype matrix.
void scoreReadChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips, const std::vector<PHMMAllele>& alleles,
                    double* likelihoods, unsigned begin, unsigned end, int debug);
// Clips [begin, end) realigned through their best haplotype to the
// reference; their read pointers are replaced by realigned reads. A later
// haplotype is the best only when above the current one by more than
// tieMargin. softClipEndInsertions: of the realigned reads.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype* ref, std::vector<ReadClip>& clips, unsigned begin, unsigned end, int flags,
                      double tieMargin = 0, bool softClipEndInsertions = true);

// Clips realigned per pool task: 200 when there are more and a pool, else
// all of them in the calling thread.
size_t realignChunkRows(size_t clips, bool pool);

// Marks of an event allele's kind in its `tag`: an insertion or deletion, a
// soft clip at the haplotype's start, a soft clip elsewhere (breakends).
constexpr int32_t kIndelMark = int32_t(0x80000000u);
constexpr int32_t kClipStartMark = int32_t(0x80000001u);
constexpr int32_t kClipEndMark = int32_t(0x80000002u);

// The allele map's records of the haplotypes' events of the kinds in
// eventTypes (only at keys already there when givenMode) and one scorer
// allele per haplotype; returns the reference haplotype: reference, else
// the one among haplotypes. clipsAsIndels: soft clips are marked and
// widened like insertions and deletions.
const Haplotype* buildRegionVariants(const std::vector<const Haplotype*>& haplotypes, bool givenMode,
                                     RegionVarMap& vars, std::vector<PHMMAllele>& alleles, int eventTypes = 3,
                                     const Haplotype* reference = nullptr, bool clipsAsIndels = false);
// Marks the rows of clips that are not scored with the negative NaN (a
// row of width columns per clip); returns how many.
size_t excludeClips(const std::vector<ReadClip>& clips, int minMapQual, int32_t readMask, size_t width,
                    double* likelihoods);
// Per position i < n of a read stretch against the reference: 1 when the
// stretch tells the reference from any indel of at most k bases there.
// O(k x L) for a comparable stretch of L bases; suffix is scratch.
void markIndelInformative(const char* bases, const uint8_t* quals, int readOffset, int readLimit, const char* ref,
                          int refOffset, int refLimit, int k, int n, uint8_t* out, std::vector<int32_t>& suffix);

// The pileup germline caller "Genotyper": SNP genotype likelihoods from the
// bases stacked on each position, short indels by PairHMM scoring of the
// reads against candidate haplotypes, without assembly. Sites go through the
// quality, annotation and writing of VariantCallAlgo.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/BaseLikelihoodTable.h"
#include "algo/vcall/genotype/GenotypeIndex.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VcfAlts.h"
#include "algo/vcalgo/VariantCallAlgo.h"

// A candidate site allele: the reference part and the alternate part. The
// bases point into the given VCF text, the engine's reference window or a
// read, and stay valid for the shard. The alternate's tag is 0 for given
// alleles and kFoundInReads for candidates found in the reads, whose parts
// start after the anchor base.
struct AlleleCandidate {
    static constexpr int32_t kFoundInReads = INT32_MIN;
    PHMMAllele ref;
    PHMMAllele alt;
    AlleleCandidate() = default;
    AlleleCandidate(const PHMMAllele& r, const PHMMAllele& a) : ref(r), alt(a) {}
};

// Read::beginAlign over [start, end), clamped to the read and cut to its
// sequenced fragment (clipToAdaptorBoundary: no bases read past the end of a
// short fragment). False when nothing of the window is left; the walk must
// then not be stepped.
bool beginClippedAlign(const Read& read, Read::AlignEvent& ev, Locus start, Locus end, int mask);

// -0.1 x round(-10 x v), halves away from zero: likelihoods in steps of 0.1.
inline double roundToTenth(double v) { return -0.1 * std::round(-10 * v); }

class Genotyper : public VariantCallAlgo {
public:
    class Engine;

    struct Options {
        uint32_t varType = 1;  // bit 0 SNPs, bit 1 indels
        int minBaseQual = 17;
        int capBaseQual = 1;
        int ploidy = 2;
        std::string phmmParam;
        uint32_t readFlagMask = 0x370704;
    };
    enum : uint32_t { VAR_SNP = 1, VAR_INDEL = 2 };
    // Bits of the read flag mask the read_flag_mask option cannot change.
    static constexpr uint32_t kFixedFlagBits = 0x360204;
    // The table and the pileup grow as C(ploidy + 3, 3); beyond this they
    // would not fit a machine.
    static constexpr int kMaxPloidy = 32;

    static const OptionSpec kOptions[];

    Genotyper(const AlgoContext& ctx, int argc, char** argv);
    ~Genotyper() override;

    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // "key=value,key=value" into params; false on a malformed item.
    static bool parsePhmmParams(const std::string& text, std::map<std::string, double>& params);

    Options opts;
    std::unique_ptr<PairHMM> phmm;
    BaseLikelihoodTable table;

private:
    void parseOptions(int argc, char** argv);
};

class Genotyper::Engine : public VariantCallAlgo::Engine {
public:
    // The algo must outlive the engine; its options, table and PairHMM are
    // read-only here.
    Engine(const AlgoContext& ctx, Genotyper& algo);
    ~Engine() override;

    void exec(Locus start, Locus end) override;

    // ---- pileup over [start, end), a window of at most `capacity` positions
    // Sizes and zeroes the pileup for [start, end).
    void resetPileup(Locus start, Locus end);
    void pileupSingles(const std::list<Read*>& reads, Locus start, Locus end);
    void pileupPairs(const std::list<Read*>& pairs, Locus start, Locus end);
    // The aligned run [s, e) of a read, starting at read offset off, added on
    // its own to sums (the block of the read's sample).
    void addAlignedRun(const Read& read, int32_t off, Locus s, Locus e, double* sums);
    // Genotype sums of output sample i at position p of the pileup window.
    double* sumsAt(int sample, Locus p) {
        return sums + (size_t(sample) * capacity + (p - pileStart)) * size_t(genotypes);
    }
    uint32_t& alignedAt(Locus p) { return depth[2 * size_t(p - pileStart)]; }
    uint32_t& deletedAt(Locus p) { return depth[2 * size_t(p - pileStart) + 1]; }
    // A SNP is evaluated where some base is aligned and deletions are at most
    // 5% of the depth.
    static bool deepEnough(uint32_t aligned, uint32_t deleted) {
        return aligned >= 1 && deleted <= 0.05 * (double(aligned) + double(deleted));
    }
    char refBase(Locus p) const { return refWindow[p - refWindowStart]; }

    // ---- sites
    void callSnp(Locus p, Locus start, std::list<Read*>& reads);
    // Appends a one-base alternate unless it is the reference base or
    // already there.
    void addSnpAlt(const char* base, char ref);
    // Fills the given maps for [start, end) and narrows the range to the
    // given positions; false when no entry results.
    bool loadGivenAlleles(Locus& start, Locus& end);
    void findIndelCandidates(std::list<Read*>& reads, Locus start, Locus end);
    void callIndel(Locus a, Locus start, std::list<Read*>& reads);

    const Options& opts;
    const Genotyper& genotyper;
    const PairHMM* phmm;
    const BaseLikelihoodTable* table;
    int genotypes = 0;
    int ploidy = 2;
    GenotypeIndex walker{4, 0};

    // Pileup buffer: genotype sums [sample][position][genotype], sample
    // blocks `capacity` positions apart, then the aligned/deleted counter
    // pairs. Positions are relative to pileStart.
    size_t capacity = 0;
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<char, FreeDeleter> pileupBuffer;
    double* sums = nullptr;
    uint32_t* depth = nullptr;
    Locus pileStart = 0;
    Locus pileEnd = 0;
    const char* refAtStart = nullptr;

    std::map<Locus, std::vector<AlleleCandidate>> indelCandidates;
    std::map<Locus, std::vector<AlleleCandidate>> givenSnps;
    std::map<Locus, std::vector<AlleleCandidate>> givenOthers;
    // Upper-cased copies of given alleles (stable addresses for the shard).
    std::deque<std::string> givenText;
    VcfAlts givenAlts;  // work space

    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::list<Read*> reads;
    // The pileup's copy of the shard's reads without its overlapping mates,
    // and those mates; only valid during exec (the nodes are kept for reuse).
    std::list<Read*> pileReads;
    std::list<Read*> pairs;

    // Indel site working data, reused from site to site.
    std::vector<char> haplotypes;
    std::vector<PHMMAllele> indelAlleles;  // tag: alternate minus reference length
    std::vector<ReadClip> clips;
    std::vector<PHMMAllele> windows;
    std::vector<double> matrix;

    // ---- indel-only fields and helpers (owned by the indel code) ----
    // An indel seen in the reads at one anchor: the deleted reference bases
    // and the inserted read bases, with the reads that support it.
    struct IndelKey {
        const char* ref;
        int32_t refLength;
        const char* alt;
        int32_t altLength;
        mutable int32_t count;
    };
    // Reference part, then alternate part, each as a byte string.
    struct IndelKeyLess {
        bool operator()(const IndelKey& x, const IndelKey& y) const;
    };
    struct IndelAnchor {
        uint32_t insertions = 0;  // events of all samples
        uint32_t deletions = 0;
        std::set<IndelKey, IndelKeyLess> keys;
    };
    // Counts one sample's events at their anchors and keys them (the reads
    // of that sample only).
    void collectSampleIndels(const std::list<Read*>& reads, int sample, Locus start, Locus end);
    // Window of the read's walk from start, clamped and adapter-clipped;
    // false when nothing is left.
    static bool indelWindow(const Read& read, Locus start, Locus& ws, Locus& we);
    void trimIndelAlleles(Locus a, Allele& ref, bool passingOnly);

    std::map<Locus, IndelAnchor> indelAnchors;
    // The current sample's event anchors (sorted, unique) with their event
    // and coverage counts, and the windows of its reads.
    std::vector<Locus> sampleAnchors;
    std::vector<uint32_t> anchorEvents;
    std::vector<uint32_t> anchorCoverage;
    std::vector<std::pair<Locus, Locus>> sampleWindows;
    std::vector<ReadClip> locusClip;  // the one read handed to the PairHMM
    std::vector<int> clipSample;      // output sample of each clip
    std::vector<size_t> sampleRows;
    // Genotypes over the current site's alleles (SNP and indel sites).
    GenotypeIndex siteWalker{1, 0};
};

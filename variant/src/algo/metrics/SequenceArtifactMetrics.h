// "SequenceArtifactMetricsAlgo": substitution artifacts of library
// preparation. Every good aligned base is counted per library by reference
// base, read base and reference context, twice: as seen on the forward strand
// and, complemented, on the reverse strand. The counts are split by the
// read's orientation in its pair (pre-adapter view) and by the strand of the
// context (bait-bias view); done derives error rates and Phred scores and
// writes six tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/vcf/VCFCache.h"

class Read;

struct ArtifactOptions {
    std::string dbsnpPath;
    int32_t minBaseQual = 20;
    int32_t minMapQual = 30;
    int32_t minInsertSize = 60;
    int32_t maxInsertSize = 600;
    bool includeUnpaired = false;
    bool includeDuplicates = false;
    bool includeNonPfReads = false;
    bool tandemReads = false;
    int32_t contextSize = 1;
};

// The counts of one cell (reference base, alternate base, context). Only
// these travel from engines to the merger; the rates are derived at the end.
struct ArtifactCounts {
    int64_t proRefBases = 0;
    int64_t proAltBases = 0;
    int64_t conRefBases = 0;
    int64_t conAltBases = 0;
    int64_t fwdCxtRefBases = 0;
    int64_t fwdCxtAltBases = 0;
    int64_t revCxtRefBases = 0;
    int64_t revCxtAltBases = 0;

    void add(const ArtifactCounts& o);
    bool operator==(const ArtifactCounts& o) const;
};

// The values derived from one cell's counts.
struct ArtifactRates {
    double preAdapterErrorRate = 0;
    double preAdapterQscore = 0;
    double fwdErrorRate = 0;
    double revErrorRate = 0;
    double baitBiasErrorRate = 0;
    double baitBiasQscore = 0;
};

using ArtifactTable = std::vector<ArtifactCounts>;

// Rate floor; its score, 100, is the highest.
constexpr double kArtifactMinErrorRate = 1e-10;

// Bases A 0, C 1, G 2, T 3 (upper case only), -1 for anything else.
int artifactBaseIndex(char base);
// 12 * 4^(2c) cells: by reference base, alternate base, then context code.
size_t artifactCellCount(int contextSize);
// Cell of reference r, alternate a != r and context code u.
size_t artifactCellIndex(int r, int a, uint32_t u, int contextSize);
// Reference and alternate base index of a cell.
void substitutionOfCell(size_t cell, int contextSize, int& ref, int& alt);
// Q(rate): the integer nearest -10 log10(rate), halves away from zero.
double artifactQscore(double rate);
ArtifactRates artifactRates(const ArtifactCounts& c);

// Every string of that length over A, C, G, T in lexicographic order.
std::vector<std::string> allKmers(int length);
std::string reverseComplementContext(const std::string& context);
// The name of a context code: the left bases, the centre, the right bases.
std::string artifactContextName(uint32_t code, char centre, int contextSize);
// "OxoG", "Deamination", "Gref", "Cref" or "NA".
const char* artifactNameOf(char ref, char alt, const std::string& kind);

// The context codes of the counted positions of one reference window: ref
// holds n bases, position i of the window has its centre at ref[i + c].
class ArtifactContexts {
public:
    // Fills the codes of the n - 2c positions; false when there is none.
    bool build(const char* ref, size_t n, int contextSize);
    size_t size() const { return refBase.size(); }

    // Per position: the reference base index (-1: a base of its context is
    // not A, C, G or T, so it is never counted), the forward context code and
    // the reverse-complement one.
    std::vector<int8_t> refBase;
    std::vector<uint32_t> forward;
    std::vector<uint32_t> reverse;
};

// An engine's count table in half the bytes of one ArtifactCounts per cell
// (384 MiB instead of 768 at context size 5): the reference counts are kept
// once per (reference base, context) column, as the three cells of a column
// share them, and every count group holds pro, con and forward-context
// counts only, as each base adds one to pro or con and one to the forward or
// the reverse context (reverse = pro + con - forward).
class ArtifactCountTable {
public:
    struct Tally {
        int64_t pro, con, fwd;
    };

    // Zeroed memory for contextSize; false when it cannot be had.
    bool allocate(int contextSize);
    bool allocated() const { return ref_ != nullptr; }
    static size_t bytes(int contextSize);
    // Counts one read base (index a) against the position's reference r
    // with codes u and uRev; pro: the base is in the pro orientation (P = 1).
    void count(int r, uint32_t u, uint32_t uRev, int a, bool pro) {
        const int rr = 3 - r;
        if (a == r) {
            add(ref_[size_t(r) * h_ + u], pro, true);
            add(ref_[size_t(rr) * h_ + uRev], !pro, false);
            return;
        }
        add(alt_[artifactCellIndex(r, a, u, contextSize_)], pro, true);
        add(alt_[artifactCellIndex(rr, 3 - a, uRev, contextSize_)], !pro, false);
    }
    // The counts of the cell of reference r, alternate slot s and context u.
    ArtifactCounts cell(int r, int s, uint32_t u) const;
    // Zeroes the column of reference r and context u with its three cells.
    void clearColumn(int r, uint32_t u);

private:
    struct FreeDeleter {
        void operator()(void* p) const;
    };
    static void add(Tally& t, bool pro, bool forward) {
        (pro ? t.pro : t.con) += 1;
        t.fwd += forward;
    }
    int contextSize_ = 0;
    size_t h_ = 0;
    // calloc'ed: the pages that no base reaches are never touched.
    std::unique_ptr<Tally[], FreeDeleter> ref_, alt_;
};

// Whether the read (a paired first read on the forward strand, say) sees its
// bases in the pro orientation.
bool artifactProOrientation(uint16_t flag, bool tandemReads);
// Whether the read passes the read filters of the options.
bool artifactReadCounted(const Read& read, const ArtifactOptions& options);

struct ArtifactSummaryGroup {
    double totalQscore = 0;
    std::string worstCxt;
    double worstCxtQscore = 0;
    std::string worstPreCxt;
    double worstPreCxtQscore = 0;
    std::string worstPostCxt;
    double worstPostCxtQscore = 0;
    std::string artifactName;
};

struct ArtifactSummary {
    std::string refBase;
    std::string altBase;
    ArtifactSummaryGroup preAdapter;
    ArtifactSummaryGroup baitBias;
};

struct SubstitutionErrorCounts {
    std::string refBase;
    std::string altBase;
    int64_t refCount = 0;
    int64_t altCount = 0;
};

struct OxoGCounts {
    int64_t totalSites = 0;
    int64_t totalBases = 0;
    int64_t refNonOxoBases = 0;
    int64_t refOxoBases = 0;
    int64_t refTotalBases = 0;
    int64_t altNonOxoBases = 0;
    int64_t altOxoBases = 0;
    int64_t cRefRefBases = 0;
    int64_t gRefRefBases = 0;
    int64_t cRefAltBases = 0;
    int64_t gRefAltBases = 0;
    double oxidationErrorRate = 0;
    double oxidationQ = 0;
    double cRefOxoErrorRate = 0;
    double cRefOxoQ = 0;
    double gRefOxoErrorRate = 0;
    double gRefOxoQ = 0;
};

struct LibraryArtifactTables {
    ArtifactTable cells;
    std::vector<ArtifactSummary> summaries;
    std::vector<SubstitutionErrorCounts> errorSummaries;
    // By context code of the C-centred context; codes run in the key order.
    std::vector<OxoGCounts> oxog;
    int32_t contextSize = 1;
};

// (index, score) of the first cell with the smallest pre-adapter
// ("pre_adapt") or bait-bias score; (0, -1) for none.
std::pair<size_t, double> worstContext(const std::vector<ArtifactCounts>& cells, const std::string& kind);

// Fills summaries, errorSummaries and the OxoG entries from the cells.
void finishLibrary(LibraryArtifactTables& lib);

enum ArtifactTableKind {
    ATK_PRE_ADAPTER_DETAIL = 0,
    ATK_BAIT_BIAS_DETAIL = 1,
    ATK_PRE_ADAPTER_SUMMARY = 2,
    ATK_BAIT_BIAS_SUMMARY = 3,
    ATK_ERROR_SUMMARY = 4,
    ATK_OXOG = 5,
    ATK_COUNT = 6,
};
// The title line of a table, without the line end.
const char* artifactTableTitle(int kind);
// Appends the rows of one library for one table, each ended by "\n"; flush,
// when given, is called whenever out has grown large (and should empty it).
void formatArtifactRows(const LibraryArtifactTables& lib, std::string& out, int kind,
                        const std::string& sampleAlias, const std::string& library,
                        void (*flush)(std::string& out, void* arg) = nullptr, void* flushArg = nullptr);

class SequenceArtifactMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~SequenceArtifactMetricsAlgo() override;

    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() override { return true; }

private:
    std::string outputPrefix;
    FILE* files[ATK_COUNT] = {};
    std::string paths[ATK_COUNT];
    std::unique_ptr<ArtifactOptions> options;
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<LibraryArtifactTables> libraries;
    std::string sampleAlias;
    std::unordered_map<std::string, int32_t> libraryIndex;
    std::vector<std::string> libraryNames;
    // Library of each read group of the merged header (by its index), -1 for
    // none.
    std::vector<int32_t> readGroupLibrary;
};

// The cells one shard counted into, per library: their indexes and counts.
class SequenceArtifactMetricsAlgo::Result : public Algo::Result {
public:
    struct Cells {
        std::vector<uint32_t> index;
        std::vector<ArtifactCounts> counts;
    };
    std::vector<Cells> libraries;
    size_t size() const override {
        size_t n = sizeof(*this) + libraries.size() * sizeof(Cells);
        for (const Cells& c : libraries) n += c.index.size() * (sizeof(uint32_t) + sizeof(ArtifactCounts));
        return n;
    }
};

class SequenceArtifactMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    // Marks the cells of reference r and context u (all three alternates).
    void touch(size_t library, int r, uint32_t u);

    const ArtifactOptions* options;
    const std::vector<int32_t>* readGroupLibrary;
    size_t libraryCount;
    // Per library: the count table (allocated at its first count, all zero
    // between shards), and the (reference, context) columns counted into in
    // this shard, as a bitmap and a list, so that a shard hands over and
    // clears only what it touched.
    std::vector<ArtifactCountTable> tables;
    std::vector<std::vector<uint64_t>> touchedBits;
    std::vector<std::vector<uint32_t>> touched;
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<char> reference;
    ArtifactContexts contexts;
    std::vector<uint8_t> excluded;
    std::vector<const VCFCache::Event*> known;
    std::list<Read*> reads;
};

// Read-pair clustering: the seeded breakpoints are filed by side and contig,
// the genome is walked in window tasks that count discordant and
// mate-unmapped reads as support (ReadPairWindow.h), and the resolution
// passes write what the counts confirm. Results go to the SV text output,
// the counters and the known-breakpoint maps of the detection run.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/DIze/junction/ConnectedBreakends.h"
#include "algo/DIze/DIze.h"
#include "algo/DIze/junction/PairResolve.h"
#include "algo/DIze/ReadPairEvidence.h"
#include "readdata/genome/Locus.h"

class ReadCache;
class VCFCache;
class thread_coop;

// A run of seeded breakpoints with one key: count entries of the seed list
// from first.
struct SeedGroup {
    uint32_t first = 0;
    uint16_t count = 0;
};
using SeedGroupMap = std::map<uint32_t, SeedGroup>;
// [side slot: 0 'L', 1 any other][contig number] -> groups by Upbound.
using SeedGroups = std::array<std::vector<SeedGroupMap>, 2>;

// min(2 seedHalf, minMatchLen) with the two low bits cleared, at most 32.
unsigned clusterSeedLength(unsigned seedHalf, unsigned minMatchLen);
// The low 2k bits (all of them for k = 32).
uint64_t seedMask(unsigned k);
// The key of a breakpoint's group: position - 1 + 500 for 'L', + 20 otherwise.
uint32_t seedUpbound(const PointMtStruct& p);

// Gives every breakpoint with rct >= minSeedSupport and at least k bases its
// seeds (seedOffset, seedPrefix, seedMid, seedSuffix) and files it in
// groups (sized to contigIndex) and seedList; contigs of breakpoints that
// contigIndex lacks are skipped; at one position the 'L' breakpoints are
// filed before the others, so that each group is one run of seedList.
// Aborts with "Upbound>=LastUp[Dir]" on an unsorted contig.
void setUpSeeds(ClipLists& breakpoints, const std::map<std::string, int>& contigIndex, unsigned k,
                unsigned minSeedSupport, SeedGroups& groups, std::vector<PointMtStruct*>& seedList);

// One window task's span: [start, start + windowLength) of contig number.
struct ClusterWindow {
    uint32_t contigNo = 0;
    Locus start = 0;
    Locus end = 0;
};
// The windows of every contig in order, from its start while below its end.
std::vector<ClusterWindow> clusterWindows(const std::vector<const Contig*>& contigs, Locus windowLength);

// The settings of one call (the detection run's constants in brackets).
struct ClusterPairsSettings {
    Locus stepLength = 1000;
    int extraReach = 100;
    bool fusEnabled = false;
    bool insEnabled = true;
    Locus windowLength = 1000000;
    unsigned seedHalf = 10;
    int isizeMargin = 0;
    unsigned minSvSize = 0;
    unsigned maxSvSize = 0;
    unsigned minMatchLen = 0;
    int matcherTuning = 60;
    unsigned minSeedSupport = 2;
    int maxInsGap = 10;
    int minGap = 0;
    int maxGap = 0;
    int resolveFlag = 0;
    double confirmQual = 30.0;
    double passQual = 30.0;
    Locus maxRangeSpan = 0;
    unsigned traverseLimit = 300;
    unsigned minReadPairSupport = 0;
    int tumorSample = -1;
    bool verbose = false;
};

// What the call reads and changes besides its settings; borrowed from the
// detection run, which outlives the call. ctx carries the output, the
// reference, the contig table (numbered as contigIndex), the groups and the
// scoring bands.
struct ClusterPairsData {
    VCFCache* mates = nullptr;  // the mate record file; each window reads a copy
    ReadCache* reads = nullptr; // cloned per window task
    const FilteredReadNames* filtered = nullptr;
    ClipLists* breakpoints = nullptr;
    const std::map<std::string, int>* contigIndex = nullptr;
    BreakendPairMap* bndPtrIndex = nullptr;      // released by the breakend traversal
    const InsertionPairMap* bndIndex = nullptr;
    const RPRanges* rpRanges = nullptr;
    const DIze::OncoSVAlgoParam* param = nullptr;
    KnownBreakpoints* confirmed = nullptr;
    unsigned* bndId = nullptr;
    int* insId = nullptr;
};

// The clustering stage. Window tasks run on pool (inline without one); the
// output is the same for any thread count. A window's failure is rethrown
// after every window has finished, the first in window order.
void ClusterPairs(thread_coop* pool, const ClusterPairsSettings& s, const ClusterPairsData& d,
                  const PairPassContext& ctx);

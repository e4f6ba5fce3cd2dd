// The detection run of the short-read structural-variant caller: after the
// walk, the breakpoint and mate record files that DIze wrote become the SV
// VCF. One call is one run; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/DIze/DIze.h"
#include "algo/DIze/junction/PointMtStruct.h"

class FAHandle;
class ReadCache;
class thread_coop;

// The caller's parameter block.
struct SVDetectParam {
    unsigned gaptolinit = 0;  // widest gap of an opposite-side pair (inversion first pass)
    unsigned MinSVSize = 0;
    unsigned MaxSVSize = 0;   // read only when MaxSVSize_given
    unsigned MinMutLen = 0;   // realignment of breakpoint reads
    unsigned MinReadSupport = 0;
    unsigned InitMinMutLen = 0;
    unsigned InitMinReadSupport = 0;
    unsigned minMatchLen = 0;  // shortest seedable sequence; sets KmerSize
    unsigned minReadPairSupport = 0;
    unsigned isize_margin = 0;
    int min_mapQ = 0;          // read only when min_mapQ_given
    int syn_mode = 0;          // 0: tumour/normal (breakend) mode
    int MinGap = 0;
    int MaxGap = 0;
    int pairend_mode = 0;      // 0: no read-pair clustering
    int min_read_support = -1000;  // -1000 or lower: the automatic threshold
    bool min_mapQ_given = false;
    bool MaxSVSize_given = false;
    std::string sv_type;       // empty: the mode's default types
};

// The block a caller starts from: the run's own settings where the caller
// has none (inversion gap 10, smallest SV 50, realigned clips of 20 bases
// with 3 reads, seeds from 30 bases, 2 read pairs, insert margin 100).
SVDetectParam svDetectDefaults();

// One region whose breakpoints are loaded: [start, end) of contig name.
struct SvContigRange {
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
};

// The settings a run derives from its block.
struct SvEffectiveSettings {
    unsigned maxSvSize = 0;
    unsigned types = 0;  // SvTypeBits
    float mapqThreshold = 0;
};
SvEffectiveSettings svEffectiveSettings(const SVDetectParam& param);

// The automatic support threshold for n3 breakpoints with more than 3 reads.
int svAutoSupportThreshold(uint64_t n3);
// The seed length for minMatchLen: (min(minMatchLen, 20) + 3) rounded down
// to a multiple of 4.
unsigned svKmerSize(unsigned minMatchLen);
// Sets seedOffset (-1 when the record is too short to seed); a seeded record
// with support above minSupport also gets seedMid. True for the latter.
bool seedBreakpoint(PointMtStruct& r, unsigned minMatchLen, unsigned k, int minSupport);

// Loads the breakpoint records of the regions in windows of 1,000 bases,
// each record once. Tumour/normal mode (synMode 0) keeps a record only when
// its tmapq / rct exceeds mapqThreshold. Returns the number read.
// RuntimeError naming the file and the record when one lacks type, ref, alt
// or a decimal tmapq, rct or rd.
uint64_t loadBreakpoints(const std::string& path, const std::vector<SvContigRange>& regions, int synMode,
                         float mapqThreshold, BaseBlockPool& pool, ClipLists& out);

// The run. samples: {normal, tumour}; command null: no realignment;
// tempBase: a scratch name removed at the end; pileups: coverage prefixes;
// reads, tumorSample and dizeParam go to read-pair clustering. The output
// exists, sorted and indexed, when the call returns.
void DetectSVs(const std::string& name, thread_coop* pool, const std::string& breakpointFile,
               const std::string& mateFile, const std::string& output, SVDetectParam& param,
               const std::string samples[2], const char* command, const char* referencePath,
               const std::string& tempBase, const std::vector<std::string>& pileups,
               const std::vector<SvContigRange>& contigs, bool debug, FAHandle* ref, ReadCache& reads,
               int tumorSample, DIze::OncoSVAlgoParam& dizeParam, const std::string& tempDir);

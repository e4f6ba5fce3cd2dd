// The steps of one somatic active region piece that need no engine: the
// given alleles spliced into the assembled haplotypes, the candidate
// variants of the trimmed haplotypes, the reads' realignment to their
// preferred haplotype, their status bits and their haplotype BAM records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/AssemblerChoice.h"
#include "algo/vcall/HaplotypeOrder.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/genome/Interval.h"
#include "readdata/reads/ReadClip.h"

class AssemblyResultSet;
class HapBamWriter;

// The status word of each clip of a region.
enum : int32_t {
    CLIP_PASS_BASE_FILTER = 1,        // scored by the PairHMM
    CLIP_PASS_LIKELIHOOD_FILTER = 2,  // some haplotype explains it within the error allowance
    CLIP_OVERLAPS_EVENT = 4,
    CLIP_KEPT_BY_DOWNSAMPLING = 8,
    CLIP_ANNOTATE = 0x80,
};

// Allele tag of insertion, deletion and soft-clip events among candidates.
constexpr int32_t kSomaticIndelMark = int32_t(0x80000000u);

// The assemblers of a piece: strategy assemble_mode with the option bits
// cleared (8, and 16 for Pardune2); the feature-graph fallback only for the
// plain value 4. Given alleles force the k-mer assembler whatever the
// strategy, and the feature graph only through the fallback.
AssemblerChoice somaticAssemblerChoice(int assembleMode, int resampleDepth, int depth, bool pardune,
                                       bool given = false);

// Pardune2's multi-k-mer depth model: the depth at which a k-mer of size k
// is seen with the region's mean base quality and mean clip length. False
// (nothing to average: no clips, or clips not longer than k) leaves target.
bool pardunePruneTarget(int meanBaseQual, const std::vector<ReadClip>& clips, int k, int& target);
// The prune factor for the list's mean sequence length, k and the depth dp
// at that base quality; false for an empty list or one not longer than k.
bool pardunePruneFactor(int meanBaseQual, int64_t totalBases, int64_t sequences, int k, int dp, int& factor);

// Splices each given allele into the first five haplotypes of result that
// can hold it, unless an event of any haplotype already is that allele;
// the new haplotypes are added to result. checkHap: each new haplotype is
// checked against the one composed from the reference.
void addGivenAllelesToHaplotypes(const RegionVarMap& given, const Haplotype* reference, AssemblyResultSet& result,
                                 int maxMnpDistance, bool checkHap);

// The candidate variants of the haplotypes against reference (event
// entries at their start, spanning entries over later positions of
// multi-base events) and one PairHMM allele per haplotype.
void buildSomaticVariants(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                          int maxMnpDistance, RegionVarMap& variants, std::vector<PHMMAllele>& hapAlleles);

// Clips shorter than minSpan get the negative-NaN row, the others the bit
// CLIP_PASS_BASE_FILTER; rows are width wide.
void prefilterSomaticClips(const std::vector<ReadClip>& clips, int minSpan, size_t width,
                           std::vector<int>& clipstatus, std::vector<double>& likelihoods);

// The realignment preference of a haplotype: 1 more for the reference,
// less for every CIGAR element.
int realignPreference(const Haplotype& h);
// The haplotype a read is realigned to from its likelihood row: the best
// by more than 0.0001, replaced by one of higher preference within 0.2
// when a second haplotype lies that close.
int realignTarget(const double* row, size_t width, const std::vector<int>& preference);

// Each scored clip's read replaced by a new RealignedRead (owned by the
// caller: the clips whose read differs from before) placed through its
// target haplotype onto reference. Bit 16 of debugFlags checks the CIGARs.
void realignSomaticClips(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                         const std::vector<double>& likelihoods, int debugFlags, std::vector<ReadClip>& clips);

// CLIP_PASS_LIKELIHOOD_FILTER for every scored clip whose best value is at
// least -4 x min(ceil(0.02 x clip length), maxErrorPerRead).
void markLikelihoodPass(const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods, size_t width,
                        double maxErrorPerRead, std::vector<int>& clipstatus);

// The region's haplotype records and read records ("ZH", "ZR") into the
// writer's buffer after a flush below max(pieceStart, 100) - 100. clips
// are the input clips, realigned the same rows after realignment.
void addSomaticBamRecords(HapBamWriter& writer, Locus pieceStart, const Interval& region,
                          const std::vector<const Haplotype*>& haplotypes, const std::vector<ReadClip>& clips,
                          const std::vector<ReadClip>& realigned, const std::vector<double>& likelihoods);

// The reads realignment made (the realigned clips whose read differs from
// the input clip's), freed with the region, also when a step throws.
struct RealignedReads {
    const std::vector<ReadClip>& clips;
    std::vector<ReadClip>& realigned;
    ~RealignedReads() {
        for (size_t k = 0; k < realigned.size() && k < clips.size(); ++k)
            if (realigned[k].read != clips[k].read) delete realigned[k].read;
        realigned.clear();
    }
};

// Debug lines of a region. Clip line: number, 'N' or 'T', name, start + 1,
// mapping quality, flag (flagWord when not negative), the window's bases and
// (when given) qualities.
void appendClipLine(std::string& out, int number, const ReadClip& clip, bool normal, const uint8_t* quals,
                    int flagWord = -1);
// Haplotype line: "REF" or "HAP", start + 1, length, CIGAR, bases.
void appendHaplotypeLine(std::string& out, const Haplotype& h);

// Prints a piece's debug lines in one go when the piece ends, however it
// ends, under the region debug lock, so that concurrent pieces never
// interleave; the lock is never held across pool work.
struct PieceDebugFlush {
    std::string& text;
    explicit PieceDebugFlush(std::string& t);
    ~PieceDebugFlush();
    PieceDebugFlush(const PieceDebugFlush&) = delete;
    PieceDebugFlush& operator=(const PieceDebugFlush&) = delete;
};

// A FILE whose text is appended to a string when it goes, so that the
// traces of the assemblers and the trimmer join a piece's other debug lines
// in order.
class TextFile {
public:
    explicit TextFile(std::string& out);
    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    FILE* get() const { return file_; }

private:
    std::string& out_;
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* file_ = nullptr;
};

// Realignment of candidate sequences elsewhere in the genome: the FASTQ
// records handed to the external aligner (read names say where each
// sequence came from), the imprecise records made from realigned clips, and
// the two ways a candidate's breakpoints are moved to the alignments of its
// sides.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/DIze/realign/CoverageReader.h"
#include "algo/DIze/realign/JunctionText.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "algo/DIze/junction/RealignCandidate.h"
#include "algo/DIze/junction/SvVcfWriter.h"

// One strand's best L alignment of a two-sample candidate.
struct DepthSlot {
    std::vector<float> depth;
    int32_t pos = ClipRealignment::kNoHit;
};
// Contig name -> slot per strand (1 forward, 0 reverse).
using DepthSlotMap = std::map<std::string, std::array<DepthSlot, 2>>;
// Contig name -> L breakpoint positions per strand.
using PositionListMap = std::map<std::string, std::array<std::vector<int32_t>, 2>>;

// Clip realignments by contig, index-aligned with the clip lists.
using ClipRealignments = std::map<std::string, std::vector<ClipRealignment>>;


// One "@name\nseq\n+\nseq\n" record per candidate: prefix_contig_index with seq1.
void dumpSingleCandidates(const std::vector<RealignCandidate>& candidates, FILE* fastq, const char* prefix);
// Per candidate prefix_L_index with seq1, then prefix_R_index with seq2.
void dumpPairedCandidates(const std::vector<RealignCandidate>& candidates, FILE* fastq, const char* prefix);

// Resizes realigns to the clip count with every pos cleared, then dumps each
// active clip whose mean mapping quality is at least 5 and that has
// (clipLimitA < clip length and group support >= supportB) or
// (clipLimitC < clip length and group support >= supportD), as
// RS_contig_index with its clip bases; its entry gets support and ratio.
void dumpClipsForRealignment(const std::vector<PointMtStruct*>& clips, const std::string& contig,
                             const std::vector<PMUGroup>& groups, const ClipLists& lists,
                             std::vector<ClipRealignment>& realigns, FILE* fastq, int clipLimitA, int clipLimitC,
                             int supportB, int supportD);

// For each realigned active clip of chosen: a DEL or DUP imprecise record on
// its own contig (length in [minLength, maxLength]), or with reportOther a
// FUS diagnostic for a hit on another contig; its junction goes to
// junctionSeqs and it becomes inactive. A contig without realignments is
// reported on standard error and skipped.
void reportClipRealignments(const ClipPointerLists& chosen, const ClipRealignments& realigns, const SvVcfSink& out,
                            int* counter, std::vector<PMUGroup>& groups, std::vector<JunctionSeq>& junctionSeqs,
                            bool reportOther, int minLength, int maxLength);

// Moves the candidate to the L slot of contig on strand side when that slot
// lies on the right side of a and the two depth ratios sum below best.
void pairBestScore(RealignCandidate& c, const DepthSlotMap& slots, float& best, const std::vector<float>& depth,
                   int32_t a, int side, const std::string& contig);
// Moves the candidate to the L position of contig on strand side that gives
// the narrowest span with a, narrower than its present one, skipping
// pairings whose depth ratio points the wrong way.
void pairNarrowest(RealignCandidate& c, const PositionListMap& lists, int32_t a, int side,
                   std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                   const std::string& contig);

// second / first of a two-sample depth list, else -1.
inline float depthRatio(const std::vector<float>& d) { return d.size() == 2 ? d[1] / d[0] : -1.0f; }

// The starts of the pieces of text; every separator is overwritten with NUL.
std::vector<char*> splitAt(char* text, char separator);

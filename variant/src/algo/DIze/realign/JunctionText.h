// Junction reasoning on clip sequences as text: exact overlaps of two reads,
// merging clip records whose reads overlap, assembling the two junction
// sequences of a two-breakpoint event, and pairing a clipped-right record
// with a clipped-left one into a deletion or duplication.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/DIze/junction/BaseBlockPool.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "algo/DIze/junction/RealignCandidate.h"
#include "algo/DIze/junction/SvVcfWriter.h"

// A junction sequence: the text and the number of its bases before the junction.
using JunctionSeq = std::pair<std::string, int32_t>;

// s[from, from + n), both ends kept inside s.
std::string textSlice(const std::string& s, int64_t from, int64_t n = INT32_MAX);

// s2 placed at offset o of s1: start1 = max(o, 0), start2 = max(-o, 0),
// length = min(|s2| - start2, |s1| - start1). False when length is not
// negative and the stretches are equal; true otherwise (they differ).
bool overlapsAt(const std::string& s1, const std::string& s2, int o, int& start1, int& start2, int& length);

// For i = c - |s2| + 1 .. c - 1, s2 placed at offset i of s1: c - i for the
// first equal overlap; -1 when none (always when |s2| <= 1).
int overlapOffset(const std::string& s1, const std::string& s2, int c);

// The read in reference orientation with its junction offset, and its
// reverse complement with the offset counted from the other end.
void junctionSequences(const PointMtStruct& r, JunctionSeq& forward, JunctionSeq& reverse);

// True when the two reads overlap exactly at an offset near the one that
// makes their junctions coincide.
bool junctionSequencesAgree(const JunctionSeq& a, const JunctionSeq& b);

// The same search; on success (0) the merged sequence cut at each read's
// junction: prefix and suffix for s1, prefix and suffix for s2. 1 otherwise.
int findOverlapSplit(const std::string& s1, const std::string& s2, std::string& prefix1, std::string& suffix1,
                     std::string& prefix2, std::string& suffix2, int j1, int j2);

// The two junction sequences Q and R of a two-breakpoint event from the
// reads s1, t1 (first breakpoint) and s2, t2 (second), with their offsets
// a, b, c, v; direction 0 or 1. False when an overlap is missing.
bool assembleJunctionPair(const std::string& s1, const std::string& t1, const std::string& s2,
                          const std::string& t2, int a, int b, int c, int v, std::string& q, std::string& r,
                          int& jq, int& jr, int direction);

// Merges two clip records whose reads overlap into one group, re-packing
// both with the merged bases; memberA and memberB name them for the group.
// False when both are already grouped or the reads do not overlap.
bool mergeClipPair(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups,
                   const PMUGroup::Member& memberA, const PMUGroup::Member& memberB, BaseBlockPool& pool);

// The candidate lists and bounds of deletion/duplication pairing.
struct DeletionPairing {
    std::vector<RealignCandidate>* single = nullptr;  // one-sided candidates
    std::vector<RealignCandidate>* paired = nullptr;  // two-sided candidates
    int minLength = 0;
    int maxLength = 0;
};

// A ('R') followed by B ('L'): when their reads overlap at one of eleven
// shifts, both become inactive, their junction goes to junctionSeqs, and a
// realignment candidate is stored (a weak side) or an imprecise record
// written. True when paired, false otherwise (nothing changed).
bool pairDeletionClips(PointMtStruct& a, PointMtStruct& b, const std::string& contig,
                       const std::string& mateContig, const SvVcfSink& out, std::vector<JunctionSeq>& junctionSeqs,
                       std::vector<PMUGroup>& groups, const ClipLists& lists, int* counter,
                       const DeletionPairing& pairing);

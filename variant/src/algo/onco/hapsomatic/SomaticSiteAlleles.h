// The alleles of one position of a somatic active region and the reads'
// log10 likelihoods per allele: the ALT alleles starting there put on one
// common REF, which haplotypes carry which allele, and the read x haplotype
// likelihoods folded into read x allele and fragment x allele matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/reads/ReadClip.h"

// [start, end) reference positions a read or fragment is taken to cover.
struct ReadWindow {
    int64_t start = 0;
    int64_t end = 0;
};

// A read's own window: its clip widened by the clipped-off bases and two
// positions on each side.
ReadWindow readWindow(const ReadClip& clip);

// The mates of a pair scored together, once per region: per read the
// summed haplotype row of its name (at the name's first scored read only,
// else null) and the fragment's window.
struct FragmentRows {
    std::vector<const double*> rows;
    std::vector<ReadWindow> windows;
    std::vector<double> storage;  // the summed rows; rows point into it
};

void groupFragments(const std::vector<ReadClip>& reads, const std::vector<double>& hapLikelihoods, size_t H,
                    FragmentRows& out);

// Bytes of the rewritten alleles of the positions [start, end) of candidates.
size_t alleleBufferSize(uint32_t start, uint32_t end, const RegionVarMap& candidates);

// What the alleles of a position leave for genotyping; reused position to
// position and region to region.
struct SomaticSite {
    // ALT alleles in order of first appearance: bases, length (0: not
    // emitted) and, as tag, the reference bases appended (the extension).
    std::vector<PHMMAllele> alleles;
    std::vector<int> forcedAlleles;         // 1: a given allele, emitted whatever its scores
    std::vector<double> alleleLikelihoods;  // reads x (alleles + 1), column 0 REF; NaN first value: not used
    std::vector<double> fragmentLikelihoods;  // same shape by the fragment's first read; empty: independent mates
    std::vector<char> alleleTextBuffer;     // sized once per region; the rewritten alleles point into it
    size_t cursor = 0;                      // next free byte of alleleTextBuffer
    const char* refBases = nullptr;
    int32_t refLength = 0;
    std::vector<std::vector<int>> hapLists;  // entry 0 the REF's haplotypes, k + 1 allele k's
    std::vector<std::pair<std::string, int>> alleleTexts;  // (text, column), REF first, the rest sorted
    std::vector<uint8_t> marks;              // one per haplotype, clear between positions

    // The region's buffer sized and the cursor at its start.
    void startRegion(size_t bufferSize);
};

// The alleles of position pos and the likelihood matrices; false when the
// position carries none worth genotyping (no allele, or only the empty one).
// variants are rewritten in place; refAtPos is the reference at pos (for
// given variants no haplotype carries); fragments is null with independent
// mates. clipstatus is cut to bits 1 and 2 and gets bit 4 for the reads over
// the alleles.
bool buildAlleleLikelihoods(uint32_t pos, const std::vector<ReadClip>& reads, size_t H,
                            std::vector<RegionVariant>& variants, const std::vector<RegionVariant>* given,
                            const char* refAtPos, const std::vector<double>& hapLikelihoods,
                            const FragmentRows* fragments, std::vector<int>& clipstatus, SomaticSite& site);

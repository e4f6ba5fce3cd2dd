// Training data for the LongReadSV candidate model: a truth set (confident
// regions and true structural variants), the labels of candidates against
// it and the feature row of a candidate.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/sv/CandidateModel.h"
#include "algo/sv/LongReadSvFiles.h"

struct SvTruthVariant {
    uint32_t start = 0;  // 0-based
    uint32_t end = 0;    // start + REF length
    int32_t svlen = 0;   // ALT length - REF length
    int32_t gt0 = 0;
    int32_t gt1 = 0;
};

// Per contig of the run: the merged confident regions (0-based, end
// exclusive) and the true variants, sorted.
struct SvTruthSet {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> regions;
    std::vector<std::vector<SvTruthVariant>> variants;
};

// Sorts regions by (start, end) and merges those that overlap or touch.
void mergeTruthRegions(std::vector<std::pair<uint32_t, uint32_t>>& regions);

// Loads the BED regions and the passing truth VCF records of the run's
// contigs. Throws RuntimeError (algo-prefixed) for a file that does not
// load and for a record with a symbolic or breakend ALT, whose length says
// nothing about the event.
void loadTruth(const std::string& algo, const SvContigTable& contigs, int debug, const std::string& bedPath,
               const std::string& vcfPath, SvTruthSet& truth);

// Fills label, type, len, cnt, dp and the var fields of row from c.
void makeTrainingRow(const SVCandidate& c, const SvContigTable& contigs, int maxSvSize,
                     CandidateModel::CandidateData& row);

// The labelling fetch over one contig's candidates (breakend 1 order):
// moves cursor back over candidates whose breakend 2 is at or after start,
// then on over those whose breakend 2 is at or before it, and from there
// takes every unfiltered candidate before the first whose breakend 1 is at
// or after end. The cursor stays for the next fetch.
void fetchLabelCandidates(const std::vector<const SVCandidate*>& list, size_t& cursor, int64_t start, int64_t end,
                          std::vector<size_t>& out);

// "%d%%:%d\t" for the percentiles 0, 1, ..., 100 of sorted values, then a
// newline.
std::string percentileLine(const std::vector<int64_t>& sorted);

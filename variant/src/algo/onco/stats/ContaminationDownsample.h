// Contamination downsampling of the somatic callers: at one site, per sample,
// a declared share of the informative reads is set aside, taken from the
// alleles whose removal best explains the site as clean. The surviving reads
// get a status bit; the likelihood matrix is not changed. Both somatic
// families run this one routine with their own rule values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/ReadClip.h"

struct ContaminationRule {
    int mode = 1;             // 0: the first reads of an allele go, else a seeded selection
    double tieMargin = 1e-4;  // within it a later allele neither replaces the best nor the second
    int required = 7;         // status bits a read must all have to take part
    int kept = 8;             // status bit of a surviving read
};

// The site as downsampling sees it. All borrowed for one call.
struct ContaminationSite {
    const std::vector<ReadClip>* clips = nullptr;
    const std::vector<double>* likelihoods = nullptr;  // clips x nAllele log10 values, column 0 REF
    int nAllele = 0;
    // (allele text, column), REF first; at least nAllele entries.
    const std::vector<std::pair<std::string, int>>* alleleTexts = nullptr;
    int tumorIndex = -1;  // a read of another sample (or none) is normal
    const char* tumorName = "";
    const char* normalName = "";
};

// t minus max(largest, 2 x second largest) of counts (sorted ascending here).
int contaminationRemovalCost(std::vector<int> counts, int total);

// The per-allele counts a removal of n reads aims at: counts itself, or the
// first candidate in (i, k) order, removing n from one allele or n/2 from
// two, whose cost is strictly lower.
std::vector<int> contaminationTarget(const std::vector<int>& counts, int total, int n,
                                     const std::vector<std::pair<std::string, int>>& alleleTexts, int nAllele);

// One sample's participating reads thinned by fraction: survivors (and
// reads that are not informative) get rule.kept in clipstatus. Debug lines
// are appended to debug when it is not null.
void contaminationDownsample(const ContaminationRule& rule, const ContaminationSite& site, bool tumor,
                             double fraction, std::vector<int>& clipstatus, std::string* debug);

// Both samples: the normal with normalFraction, then the tumor with
// tumorFraction; a fraction of 0 keeps every participating read of its
// sample. With debug, the reads set aside are listed after.
void downsampleForContamination(const ContaminationRule& rule, const ContaminationSite& site,
                                double tumorFraction, double normalFraction, std::vector<int>& clipstatus,
                                std::string* debug);

// Option values shared by the haplotype callers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/OptionParser.h"
#include "algo/assembler/KmerSizes.h"

// An integer option filling its text (base 10) within [lo, hi]: message +
// text when given, else the standard invalid-value or out-of-range text.
int32_t callerIntOption(const std::string& algo, const char* opt, const char* arg, long lo, long hi,
                        const char* message = nullptr);

// Genotype counts grow as C(ploidy + k, k); beyond this ploidy the
// genotyping tables would not fit a machine.
constexpr int kHaplotypeCallerMaxPloidy = 32;

// An active region is assembled as one graph and its window is read ahead
// twice over: a region longer than this would hold a contig's worth.
constexpr int kMaxRegionSize = 100000;

// The prune model's depth search grows with the square of the prune factor:
// the largest whose model is set up in bounded time.
constexpr int kHaplotypeCallerMaxPruneFactor = 1000;

// The margin widens every region's window and the engines lag this far
// behind the reads: the cost grows faster than the margin (3,000 bases take
// 0.6 GB and 10,000 take 2 GB for one thread on 8x reads of a 20-kb
// contig), so it stops where a region's reads stay its own.
constexpr int kMaxRegionExtension = 1000;

// What the callers' rows cost at their costly ends, in the words of their
// help, each followed there by OPT_COSTLY_TOGETHER with the caller's factor.
#define COSTLY_PLOIDY_HELP "\nCostly at 32: every genotype of 32 copies is weighed"
#define COSTLY_PRUNE_FACTOR_HELP "\nCostly at 0: nothing is pruned: every error path is\nassembled"
#define COSTLY_REGION_SIZE_HELP "\nCostly at 100000: a region that long is assembled whole"
#define COSTLY_REGION_EXTENSION_HELP "\nCostly at 1000: each region is assembled with 2 kb more\nof reads"
#define COSTLY_MAX_ALT_ALLELES_HELP "\nCostly at 1000: every genotype of them all is weighed"

// C(ploidy + k, k) > 1,000,000 for the smallest such k >= 2, minus 1.
int defaultMaxAltAlleles(int ploidy);
// The keys --phmm_param takes (OptionSpec::keys): those of the haplotype
// model; of the tumor-normal model (each also written "tumor:KEY" or
// "normal:KEY" for one sample); of the indel model.
extern const OptionSpec kHaploPhmmKeys[];
extern const OptionSpec kTumorNormalPhmmKeys[];
extern const OptionSpec kIndelPhmmKeys[];
// The ALTs a site keeps at a ploidy: maxAlts (0 for the default), held to
// the default, whose genotypes stay within 1,000,000, since the genotyping
// work at a site grows with their count. A limit held lower is warned about
// naming the algo.
int siteAltLimit(const std::string& algo, int maxAlts, int ploidy);
// "key=value,..." into params; false on a malformed item.
bool parsePhmmParams(const std::string& text, std::map<std::string, double>& params);

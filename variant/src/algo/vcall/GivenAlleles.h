// The alleles of a given-alleles VCF as the region callers take them: the
// records of a region, symbolic alleles reduced to their one-byte codes,
// unusable ALTs dropped, and REF and ALTs trimmed to their shortest common
// form.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm/PairHMM.h"

#include "readdata/genome/Locus.h"
#include "readdata/vcf/VCFCache.h"

// One allele of a region's allele map: a given allele (index -1) or an event
// of haplotype `index`; a given record without ALT has an empty alt.
struct RegionVariant {
    int32_t index = -1;
    PHMMAllele ref;
    PHMMAllele alt;
};
// By 0-based reference position.
using RegionVarMap = std::map<uint32_t, std::vector<RegionVariant>>;

struct GivenRecord {
    Locus pos = 0;
    std::string ref;
    std::vector<std::string> alts;  // none: a REF-only allele of one base
};

// The records among events whose POS lies in [begin, end) and whose FILTER
// is "." or "PASS" (any FILTER with includeAll), normalised; records that
// form no variant or reach past windowEnd are left out.
void normalizeGivenRecords(const std::vector<const VCFCache::Event*>& events, Locus begin, Locus end,
                           Locus windowEnd, bool includeAll, std::vector<GivenRecord>& out);

// For REF and ALT of different lengths, both longer than one base: their
// last (shorter length - 1) bases must agree and are cut from both; false
// (nothing cut) when they differ. True for every other pair.
bool cutSharedIndelTail(std::string& ref, std::string& alt);

// The records' alleles into vars, their bases kept in text (whose elements
// never move). cutIndelTails: each ALT of a multi-base REF is cut with it by
// cutSharedIndelTail, and left out when that fails.
void addGivenVariants(std::vector<GivenRecord>& records, bool cutIndelTails, std::deque<std::string>& text,
                      RegionVarMap& vars);

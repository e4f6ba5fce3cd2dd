// A population VCF record as both contamination algos read it: an estimate
// needs one allele frequency per site, so a record serves as a SNP of one
// allele or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfAlts.h"

namespace contamination {

enum class PopulationRecord : uint8_t {
    kSnp,           // a one-base REF and one allele of one base
    kSecondAllele,  // more than one allele: the site has no one frequency
    kOther,         // no allele, or not a SNP (an indel, an SV, ALT ".")
};

// Reads record's ALT column into alts and tells how the record serves. The
// any-other allele and "*" are no alleles: "C A,*" and "C <*>,A" are the
// SNP "C A", whose entry (the place of its per-allele values) *allele gets.
PopulationRecord readPopulationRecord(const VCFCache::Event& record, VcfAlts& alts, size_t* allele);

// What a run says of the kSecondAllele records it left out: how many, of
// which file, and why.
std::string populationLeftOutText(uint64_t count, const std::string& path);

}  // namespace contamination

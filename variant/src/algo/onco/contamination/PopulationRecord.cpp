/*
 * Decides whether a population record can stand for its site with a single allele frequency, and
 * words the report on records left out for a second allele.
 */
#include "algo/onco/contamination/PopulationRecord.h"

namespace contamination {

// Several alleles are told before REF is looked at, so an indel with two alleles is kSecondAllele,
// not kOther. *allele is written only for kSnp.
PopulationRecord readPopulationRecord(const VCFCache::Event& record, VcfAlts& alts, size_t* allele) {
    alts.read(record);
    if (alts.alleles() > 1) return PopulationRecord::kSecondAllele;
    const char* ref = record.column(VCFCache::Event::REF);
    if (!ref[0] || ref[1] || alts.alleles() != 1) return PopulationRecord::kOther;
    const size_t entry = alts.firstAllele();
    if (alts.text(entry).size() != 1) return PopulationRecord::kOther;
    *allele = entry;
    return PopulationRecord::kSnp;
}

std::string populationLeftOutText(uint64_t count, const std::string& path) {
    return std::to_string(count) + " record" + (count == 1 ? "" : "s") + " of the population vcf " + path +
           (count == 1 ? " was" : " were") +
           " left out for listing more than one ALT allele (one allele frequency per site is needed)";
}

}  // namespace contamination

// A sample's GT value as the VCF format defines it: allele numbers separated
// by '/' (unphased) or '|' (phased), "." a missing allele, and a leading '|'
// or '/' giving a haploid call its phase. The one home of reading a GT, so
// '/' and '|' read alike wherever phase does not matter. Reused from record
// to record it allocates nothing once its list has grown to the ploidy.
#pragma once

#include <cstddef>
#include <vector>

struct VcfGenotype {
    std::vector<int> alleles;  // "." as -1
    // Every separator (and a leading phasing mark) is '|'; a haploid call
    // without a mark is phased, as the format says.
    bool phased = false;

    // Reads text[0, length); false (the fields then unspecified) when an
    // allele is neither "." nor a whole number, *bad (when given) then the
    // offset of that allele in text. An empty text has no allele.
    bool read(const char* text, size_t length, size_t* bad = nullptr);
    // The same for the readers whose rule takes every allele: one that is
    // neither "." nor a whole number reads as `unreadable`.
    void readLoose(const char* text, size_t length, int unreadable);

    // A haploid call of the allele is homozygous too.
    bool homozygous(int allele) const { return !alleles.empty() && allAre(allele); }

    enum Zygosity {
        kNoAllele,  // an empty value
        kNoCall,    // every allele "."
        kPartial,   // some alleles ".", some called
        kHomRef,
        kHet,
        kHomAlt,    // one alt allele throughout, a haploid alt call among them
    };
    // Told by every allele of the call, phased or not.
    Zygosity zygosity() const;

private:
    bool scan(const char* text, size_t length, bool loose, int unreadable, size_t* bad);
    bool allAre(int allele) const;
};

// The phase set of a phased genotype without a PS value: the format puts all
// such genotypes of a sample in one set.
constexpr int kVcfImpliedPhaseSet = 0;

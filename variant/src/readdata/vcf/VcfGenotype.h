// A sample's GT value as the VCF format defines it: allele numbers separated
// by '/' (unphased) or '|' (phased), "." a missing allele, and a leading '|'
// or '/' giving a haploid call its phase. The one home of reading a GT, so
// '/' and '|' read alike wherever phase does not matter.
#pragma once

#include <cstddef>
#include <vector>

struct VcfGenotype {
    std::vector<int> alleles;  // "." as -1
    // Every separator (and a leading phasing mark) is '|'; a haploid call
    // without a mark is phased, as the format says.
    bool phased = false;

    // Reads text[0, length); false (the fields then unspecified) when an
    // allele is neither "." nor a whole number. An empty text has no allele.
    bool read(const char* text, size_t length);

    bool homozygous(int allele) const { return alleles.size() >= 2 && allAre(allele); }

private:
    bool allAre(int allele) const;
};

// The phase set of a phased genotype without a PS value: the format puts all
// such genotypes of a sample in one set.
constexpr int kVcfImpliedPhaseSet = 0;

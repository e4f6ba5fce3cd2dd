// Phasing of the somatic haplotype caller's calls of one active region by
// the candidate haplotypes that carry their alternates: sites carried by
// the same (or nested) sets of well-supported haplotypes form a phase set
// whose members get PID and PGT.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/vcf/VariantContext.h"

// Marks in selected (sized to H, zeroed) the haplotypes that reads support:
// first those with at least minSupport reads that fit them alone, then,
// greedily, the one with the most reads not yet explained while that count
// reaches minSupport. likelihoods: R x H log10, a NaN first cell skips the
// read. minSupport <= 0 selects every haplotype.
void selectSupportedHaplotypes(size_t R, size_t H, const double* likelihoods, std::vector<int32_t>& selected,
                               int minSupport);

class TNPhaser {
public:
    virtual ~TNPhaser() {}
    // The site whose record was just appended; alts: every alternate but
    // the called one has length 0; alleleHaps: per allele (reference
    // first) the haplotypes carrying it.
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
                     bool germlineRisk) = 0;
    virtual void phase(const char* sample) = 0;
};

class BuggyTNPhaser : public TNPhaser {
public:
    // All three must outlive the phaser.
    BuggyTNPhaser(size_t numHaps, std::vector<VariantContext>* records, const std::vector<int32_t>* selected);
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
             bool germlineRisk) override;
    void phase(const char* sample) override;

    size_t numHaps;
    std::vector<VariantContext>* records;
    const std::vector<int32_t>* selected;
    int32_t phasedSpan = 0;
    // Never taken as anchor: the first haplotype, the reference when the
    // assembly put it first.
    int32_t excludedHaplotype = 0;
    std::vector<bool> scratch;
    std::vector<std::vector<bool>> sitePatterns;
    std::vector<int32_t> siteRecords;  // 1-based record index, negative: the anchor lacks the alternate
    std::vector<bool> siteGermline;
};

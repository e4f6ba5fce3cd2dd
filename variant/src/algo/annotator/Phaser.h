// Read-backed phasing of the calls of one active region: from which
// candidate haplotypes carry which alleles, the phasers write the sample's
// PID, PGT (and PS) into the region's buffered records.
#pragma once

#include <vector>

#include "readdata/vcf/VariantContext.h"

class Phaser {
public:
    virtual ~Phaser() {}
    // The site whose record was just appended to the records vector.
    // allelehaps: per allele (reference first) the haplotypes carrying it.
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) = 0;
    virtual void phase(const char* sample) = 0;
};

// Explains the sample's genotypes over all sites as a non-negative integer
// mix of candidate haplotypes.
class GraphPhaser : public Phaser {
public:
    // records must outlive the phaser.
    GraphPhaser(int numHaps, int refHap, std::vector<VariantContext>* records);
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
    void phase(const char* sample) override;

    int numHaps;
    int refHap;
    std::vector<VariantContext>* records;
    std::vector<int> vars;        // 1-based record index per site
    std::vector<int> numAlts;     // alternates per site
    std::vector<int> numAlleles;  // reference plus real alternates per site
    std::vector<std::vector<int>> hap_var_allele;
};

// Links single-alternate sites pairwise by the haplotypes that stand on the
// other side of an anchor haplotype, and writes "0|1" or "1|0" per site.
class BuggyPhaser : public Phaser {
public:
    BuggyPhaser(int numHaps, int refHap, std::vector<VariantContext>* records, bool writePS);
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
    void phase(const char* sample) override;
    void setWritePS(bool on) { writePS = on; }

    int numHaps;
    int refHap;
    std::vector<VariantContext>* records;
    std::vector<std::vector<bool>> hapSets;
    std::vector<int> vars;  // 1-based record index, negative when the anchor lacks the alternate
    bool writePS;
    std::vector<bool> scratch;
    // Sum over every group written of its last member's position minus its
    // first's; each phase call adds again.
    int phasedSpan = 0;
};

namespace phasing {

// Least-squares solve of paths x = b by normal equations: 1 with an exact
// non-negative integer x, 0 for a singular system, 2 for no such solution.
int solve(const std::vector<std::vector<int>>& paths, const std::vector<int>& b, std::vector<int>& x);

}  // namespace phasing

// The tumor and normal pileup of the haplotype somatic callers over one
// range of positions: per position and sample the depth and the best
// non-reference allele, and for the tumor the log-odds that the position
// carries a variant rather than sequencing errors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "readdata/genome/Locus.h"

class Read;

// Evidence kinds: the four bases, any other base letter, an indel (or a
// soft-clip boundary).
enum : int32_t { SOMATIC_CODE_OTHER = 4, SOMATIC_CODE_INDEL = 5, SOMATIC_CODE_COUNT = 6 };

// Why a position is not active; active when none of the low eight bits is set.
enum : int32_t {
    LOCUS_LOW_TUMOR_LOD = 4,
    LOCUS_NO_TUMOR = 8,
    LOCUS_NORMAL_EVIDENCE = 0x10,
    LOCUS_GERMLINE = 0x20,
    LOCUS_PON = 0x40,
};

struct LocusStats {
    int32_t depth = 0;
    int32_t altCount = 0;
    int32_t altQualSum = 0;
    int32_t altIndex = -1;
    int32_t totalQualSum = 0;  // every counted observation's quality
    double lodEntropy = 0;     // tumor only, natural log
    double lodBeta = 0;
    double lodEvidence = 0;

    // The tumor log-odds, base 10.
    double tumorLod10() const;
};

// Whether the normal carries the tumor's best allele: in more than 30 % of
// its observations with a quality sum above 100.
bool normalShowsTumorAllele(const LocusStats& tumor, const LocusStats& normal);

struct SomaticPileupRules {
    bool boostQuals = true;      // base observations gain 5
    bool capOtherBase = true;    // an "N" observation counts at most 20, unboosted
};

class SomaticPileup {
public:
    explicit SomaticPileup(const SomaticPileupRules& rules = SomaticPileupRules()) : rules_(rules) {}

    // Empties the stats of [begin, begin + n).
    void reset(Locus begin, int n);
    // One read into its sample's stats; ref holds the range's bases.
    void addRead(const Read& read, bool tumor, const char* ref);
    // The best alleles and the tumor log-odds from the evidence gathered.
    void finish();

    std::vector<LocusStats> tumor;
    std::vector<LocusStats> normal;

private:
    void addEvidence(int i, bool tumor, int32_t code, int32_t qual);

    SomaticPileupRules rules_;
    Locus begin_ = 0;
    int n_ = 0;
    // Tumor evidence in read order: position and code << 16 | quality.
    std::vector<int32_t> tumorPos_;
    std::vector<uint32_t> tumorWords_;
    std::vector<int32_t> order_;  // scratch: evidence grouped by position
    std::vector<int32_t> start_;
    std::vector<int32_t> next_;
    // Normal counts and quality sums, SOMATIC_CODE_COUNT per position.
    std::vector<int32_t> normalCount_;
    std::vector<int32_t> normalQual_;
};

// The read's observations at one position as the pileup sees them, one line
// each: name, mapping quality, base, quality and class ('R' reference, 'N'
// anything else). ref holds the bases of [begin, end).
void dumpPileupForRead(FILE* out, const char* ref, Locus begin, Locus end, const Read& read, Locus at);

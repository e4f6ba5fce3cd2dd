// The per-site input of the annotators, and the site and per-sample fields
// every record gets before the annotators run: CHROM/POS/REF/ALT/QUAL, the
// samples' GT, PL, GQ, AD and DP, and the dbSNP ID with the DB flag.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "algo/vcall/genotype/AlleleCount.h"
#include "readdata/genome/Locus.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VariantContext.h"

class Read;
class ReadClip;
class VCFHeader;

// Variant kinds of the alternates against the reference: 1 SNP, 2 indel,
// 4 MNP, 8 breakend; empty alternates and copies of the reference add nothing.
unsigned alleleVariantType(const Allele& ref, const std::vector<Allele>& alts);

// Narrows [begin, end) to the part of the read inside its sequenced fragment.
void clipToAdaptorBoundary(const Read& read, Locus& begin, Locus& end);

// Offset of the read's base aligned to position (inside its fragment), or -1.
int readOffsetAt(const Read& read, Locus position);
// The read's base aligned to position (inside its fragment), or 0.
uint8_t readBaseAt(const Read& read, Locus position);

// The allele a read supports: among the alleles a with valid[a] set (all of
// them when valid is null), the first strictly largest log10 likelihood of
// its row, when it beats the largest of the others by more than 0.2; -1
// when there is none.
int informativeAllele(const double* row, size_t nAlleles, const char* valid);

class AnnotationContext {
public:
    AnnotationContext() = default;
    AnnotationContext(const AnnotationContext&) = delete;
    AnnotationContext& operator=(const AnnotationContext&) = delete;
    virtual ~AnnotationContext() {}

    void initSite(VariantContext& vc) const;
    void initSamples(VariantContext& vc);
    void addDbsnp(VariantContext& vc, const std::vector<const VCFCache::Event*>& events) const;

    const char* contig = nullptr;
    int position = 0;
    const Allele* ref = nullptr;
    const std::vector<Allele>* alts = nullptr;
    double qual = 0;
    const std::vector<GenotypeLikelihoods>* genotypeLikelihoods = nullptr;
    const std::list<Read*>* pileup = nullptr;
    const std::vector<ReadClip>* readClips = nullptr;
    const double* alleleLikelihoods = nullptr;
    const AlleleCountResult* alleleCountResult = nullptr;
    unsigned refStart = 0;
    unsigned refEnd = 0;
    const std::vector<char>* refBases = nullptr;
    const std::vector<std::string>* sampleNames = nullptr;
    const std::vector<int>* sampleReadGroupIndex = nullptr;
    const std::vector<int>* readGroupSample = nullptr;
    int variantType = 0;
    std::vector<std::vector<int>> calledAlleleCounts;
    double gqMean = 0;
    double gqStdDev = 0;
    const VCFHeader* header = nullptr;
};

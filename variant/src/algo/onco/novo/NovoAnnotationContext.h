// What the somatic haplotype engines of TrevasinNovo and Trevasin hand their
// annotators for one called site, the clip status bits those engines keep
// per read clip, and the per-read rules every annotator of both families
// shares: which reads a sample counts and which allele a read supports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"

// Status word of each read clip of a region.
namespace novo {
enum : int32_t {
    CLIP_PASS_BASE_FILTER = 0x1,
    CLIP_PASS_LIKELIHOOD = 0x2,
    CLIP_ALLELE_COVER = 0x4,
    CLIP_ALLELE_PASS_DOWNSAMPLE = 0x8,
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,
    CLIP_ALLELE_PASS_OVERLAP = 0x40,
    CLIP_ALLELE_ANNOTATE = 0x80,
    CLIP_ALLELE_MATE_MERGED = 0x100,
};
}  // namespace novo

// The base's members carry the site: position, alts (every alt but the
// called one has length 0), readClips, alleleLikelihoods (one row of
// alts + 1 log10 likelihoods per clip, reference first; NaN in the first
// cell hides the clip), refStart/refEnd/refBases, sampleNames and
// sampleReadGroupIndex (the sample index each output sample's reads carry).
class NovoAnnotationContext : public AnnotationContext {
public:
    int normalSampleIndex = -1;  // -1: tumor-only run
    int tumorSampleIndex = -1;
    const Allele* eventRefAllele = nullptr;
    // Per alt of the site, the allele of the engine's allele record.
    const std::vector<const Allele*>* siteAlleleRecords = nullptr;
    const std::vector<int>* clipStatus = nullptr;
    int annotateMask = novo::CLIP_ALLELE_ANNOTATE;
    int altIndex = 0;  // the called alt; its likelihood column is altIndex + 1

    // Written back by the annotators for the engine's filters.
    int normalAltQualSum = 0;
    int normalAltDepth = 0;
    double medianLeftOffset = -1;
    double medianRightOffset = -1;
    double madLeftOffset = -1;
    double madRightOffset = -1;
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int refRepeatCount = 0;
    int altRepeatCount = 0;

    size_t altCount() const { return alts ? alts->size() : 0; }
    const double* row(size_t clip) const { return alleleLikelihoods + clip * (altCount() + 1); }
};

// A read's allele call from its likelihood row L[0..nAlts]: the best column
// (ties within 1e-6 to the lower index, for the second best too); the read
// is informative, and supports best, when best beats the second best by
// more than 0.2.
struct ReadAlleleCall {
    int best = 0;
    bool informative = false;
    // The supported allele, -1 for none.
    int allele() const { return informative ? best : -1; }
};
ReadAlleleCall callReadAllele(const double* row, size_t nAlts);

// Whether clip r counts for the sample whose reads carry sampleIndex: its
// row is not hidden, its status has every bit of the mask, its read belongs
// to the sample and, under the mapping-quality rule, its mapping quality is
// neither 0 nor 255 unless the sample is the normal.
bool isCountedRead(const NovoAnnotationContext& ctx, size_t r, int sampleIndex, bool mapqRule);

// One class per annotator family: an annotator refuses a context of the
// other family.
namespace vazedu {
class AnnotationContextVAzedu : public NovoAnnotationContext {
public:
    // Allele indexes (0 reference, j alt j) of the normal's likeliest genotype.
    int normalAllele1 = 0;
    int normalAllele2 = 0;
};
}  // namespace vazedu

namespace trevasin {
class AnnotationContextVAzedu : public NovoAnnotationContext {};
}  // namespace trevasin

// The per-site decisions of somatic genotyping that need no engine: tumor,
// normal and normal-artifact log odds of each ALT allele, which alleles are
// emitted, the shared reference tail trimmed off, the allele fractions and
// the population allele frequency from a germline record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/vcf/VcfAlts.h"

// Per ALT allele of a position (emitted or not).
struct SomaticSiteScores {
    std::vector<double> tlod, nlod, nalod;
};

// The usable rows (first value not NaN) of the reads whose inTumor entry is
// want, in read order, copied into rows; returns their number.
size_t somaticSampleRows(const std::vector<double>& M, size_t nCol, const std::vector<uint8_t>& inTumor, bool want,
                         std::vector<double>& rows);

// TLOD from the tumor rows; with a normal, NLOD (REF only against a
// heterozygote of each allele) and NALOD (minus the normal's log10 odds)
// from the normal rows; without one both stay 0.
void somaticSiteScores(size_t nCol, const std::vector<double>& tumorRows, size_t nTumor,
                       const std::vector<double>& normalRows, size_t nNormal, bool hasNormal, SomaticSiteScores& out);

struct SomaticGate {
    bool siteGate = false;  // a normal sample and germline sites not called
    double minTumorLod = 3.0;
    float minNormalLod = 2.2f;
};

// Indexes of the emitted alleles; every other allele gets length 0. Empty
// when the site fails the gate (all lengths 0) or nothing passes.
std::vector<int> emitSomaticAlleles(const SomaticGate& gate, const SomaticSiteScores& s,
                                    const std::vector<int>& forced, std::vector<PHMMAllele>& alleles);

// The reference bases all emitted alleles carry at their end, at most
// refLength - 1, cut from them (tags to 0); returns the new REF length.
int32_t trimSharedReferenceTail(std::vector<PHMMAllele>& alleles, const std::vector<int>& emitted,
                                int32_t refLength);

// Allele fractions of the emitted alleles from log10 rows of nCol columns:
// the REF and emitted columns raised to linear values, a Dirichlet fit with
// prior 1 each; empty when the fit sums to 0.
std::vector<double> somaticAlleleFractions(const std::vector<double>& rows, size_t nRows, size_t nCol,
                                           const std::vector<int>& emitted);

// Whether (refA, altA) and (refB, altB) write the same variant, the longer
// form with more trailing reference bases.
bool sameVariantWithReferenceTail(const std::string& refA, const std::string& altA, const std::string& refB,
                                  const std::string& altB);

// One germline record into af (one per allele): its ALT and AF lists walked
// together, each pair that matches (ref, allele) setting that allele's af.
// Symbolic texts are taken as their one-byte codes. False when one list ends
// before the other (the walk stops there); with stopAtAltEnd, the walk ends
// with the ALT list and never fails (ALTs left without a value keep their af).
// An AF of "." is missing (the allele keeps its af); one that is no number
// from 0 to 1 ends the walk with false and its text in *badAf.
bool applyGermlineFrequencies(const std::string& recordRef, const std::string& altList, const std::string& afList,
                              const std::string& ref, const std::vector<PHMMAllele>& alleles, bool stopAtAltEnd,
                              std::vector<double>& af, std::optional<std::string>* badAf = nullptr);
// The same over a record's ALT list as the allele model reads it (ALT "."
// has no allele and applies nothing).
bool applyGermlineFrequencies(const std::string& recordRef, const VcfAlts& alts, const std::string& afList,
                              const std::string& ref, const std::vector<PHMMAllele>& alleles, bool stopAtAltEnd,
                              std::vector<double>& af, std::optional<std::string>* badAf = nullptr);

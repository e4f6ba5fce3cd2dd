// The annotation step of the haplotype somatic callers: every read of the
// active region classified by the allele it supports at the record's
// position, the context the callers' own annotators read, and the run of the
// algo's annotators over the record. Both callers share this code; their
// annotator builders are registered per caller (HapSomaticAnnotators).
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VariantContext.h"

class HapSomaticEngine;

namespace hapsomatic {

// read_offset of a read that is not informative or does not reach the site.
constexpr int kNoOffset = -9999;

// The framework's context plus the tumor and normal sample ids and the
// per-read classification of one record; the vectors belong to the caller.
class SomaticAnnotationContext : public AnnotationContext {
public:
    int normalIndex = -1;  // -1: tumor-only run
    int tumorIndex = -1;
    // Per read: the allele it supports (0 REF, i alt i), -1 when not informative.
    const std::vector<int>* read_allele = nullptr;
    // Per allele (alts + 1): informative reads of all samples.
    const std::vector<int>* allele_depth = nullptr;
    // Per read: offset of the base at the position, negated over a
    // deletion; kNoOffset when not informative or not covering.
    const std::vector<int>* read_offset = nullptr;
};

struct BestAllele {
    int index = -1;
    double margin = 0;
};

// The most likely allele of one likelihood row (alts.size() + 1 columns,
// length-0 alts skipped) and its lead over the next best; an alt not more
// than 0.2 above the REF gives the REF with a margin of at most 0. Index -1
// when the row is marked unused (NaN first).
BestAllele bestAllele(const double* row, const std::vector<Allele>& alts);

// Informative: a lead of more than 0.2 (log10) over every other allele.
inline bool isInformative(const BestAllele& b) { return b.index >= 0 && b.margin > 0.2; }

// The classification of every read at position: read_allele, allele_depth
// and read_offset sized and filled. Reads with a NaN row or mapping quality
// 0 or 255 are not informative.
void classifySomaticReads(uint32_t position, const std::vector<ReadClip>& reads, const double* likelihoods,
                          const std::vector<Allele>& alts, std::vector<int>& read_allele,
                          std::vector<int>& allele_depth, std::vector<int>& read_offset);

// Runs the engine's annotators over record at position (ref is the record's
// REF, alts the site's candidate alts with length 0 for those not emitted,
// likelihoods the reads x (alts + 1) matrix of reads).
void annotateSomaticSite(HapSomaticEngine& engine, uint32_t position, const Allele& ref,
                         const std::list<Read*>& readList, const std::vector<ReadClip>& reads,
                         const std::vector<Allele>& alts, const std::vector<double>& likelihoods,
                         VariantContext& record);

}  // namespace hapsomatic

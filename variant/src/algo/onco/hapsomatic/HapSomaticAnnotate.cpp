/*
 * Decides which allele each read supports at a site and hands that classification to the
 * annotators. A row of the likelihood matrix goes through bestAllele, informative reads are
 * counted and located on the read, and the results are put in a context shared by all annotators
 * of the record. Matrix columns are REF followed by the alts, and that numbering holds throughout,
 * even for alts that are not emitted.
 */
#include "algo/onco/hapsomatic/HapSomaticAnnotate.h"

#include <cmath>

#include "algo/annotator/Annotator.h"
#include "algo/onco/hapsomatic/HapSomaticEngine.h"

namespace hapsomatic {

// For the row {-5, -3, -3.5} alt 1 wins with a margin of 0.5. For {-5, -4.9} the alt leads by only
// 0.1, so the result is REF with margin -0.1, which is not informative.
BestAllele bestAllele(const double* row, const std::vector<Allele>& alts) {
    BestAllele out;
    if (std::isnan(row[0])) return out;
    int best = 0;
    // Stays at minus infinity when no alt has a length, so a finite REF value then gets an
    // infinite margin and the read counts as informative for REF.
    double second = -INFINITY;
    for (size_t i = 1; i <= alts.size(); ++i) {
        // Skipped alts keep their column, so the index returned still matches the matrix.
        if (alts[i - 1].length == 0) continue;
        if (row[i] > row[best]) {
            // The dethroned leader becomes the runner-up candidate; without this the margin could
            // be measured against a weaker allele.
            second = std::max(second, row[best]);
            best = int(i);
        } else {
            second = std::max(second, row[i]);
        }
    }
    if (best > 0 && !(row[best] - row[0] > 0.2)) {
        out.index = 0;
        out.margin = row[0] - row[best];
    } else {
        out.index = best;
        out.margin = row[best] - second;
    }
    return out;
}

namespace {

// Offset of the read's base at position, negated when a deletion of the
// read covers it; kNoOffset when the read does not reach it.
int offsetAt(const Read& rd, uint32_t position) {
    int soff, eoff;
    if (!rd.getAlignment(Locus(position), Locus(position) + 1, soff, eoff)) return kNoOffset;
    Read::AlignEvent ev;
    rd.beginAlign(ev, rd.pos, rd.end, Read::SNP | Read::INS | Read::DEL | Read::SCL);
    // The event covering the position tells a deletion from an aligned base; getAlignment alone
    // gives just the offset.
    while (rd.nextAlign(ev))
        if (ev.sloc <= Locus(position) && Locus(position) < ev.eloc) return ev.type == Read::DEL ? -soff : soff;
    return soff;
}

}  // namespace

void classifySomaticReads(uint32_t position, const std::vector<ReadClip>& reads, const double* likelihoods,
                          const std::vector<Allele>& alts, std::vector<int>& read_allele,
                          std::vector<int>& allele_depth, std::vector<int>& read_offset) {
    const size_t nCol = alts.size() + 1;
    // Defaults are filled in first, so reads skipped below keep -1 and kNoOffset, and vectors
    // reused from an earlier site carry nothing over.
    read_allele.assign(reads.size(), -1);
    read_offset.assign(reads.size(), kNoOffset);
    allele_depth.assign(nCol, 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        const double* row = likelihoods + i * nCol;
        const Read& rd = *reads[i].read;
        if (std::isnan(row[0]) || rd.mapq == 0 || rd.mapq == 255) continue;
        const BestAllele b = bestAllele(row, alts);
        if (!isInformative(b)) continue;
        read_allele[i] = b.index;
        ++allele_depth[size_t(b.index)];
        // A read may be counted in allele_depth and still get kNoOffset here, when its alignment
        // does not reach the position.
        read_offset[i] = offsetAt(rd, position);
    }
}

void annotateSomaticSite(HapSomaticEngine& engine, uint32_t position, const Allele& ref,
                         const std::list<Read*>& readList, const std::vector<ReadClip>& reads,
                         const std::vector<Allele>& alts, const std::vector<double>& likelihoods,
                         VariantContext& record) {
    // The context only points at these vectors, so it must not be used after this function
    // returns.
    std::vector<int> readAllele, alleleDepth, readOffset;
    classifySomaticReads(position, reads, likelihoods.data(), alts, readAllele, alleleDepth, readOffset);
    // Two default entries fill the genotype likelihood field, and the quality is set to 0; neither
    // carries evidence about the site.
    const std::vector<GenotypeLikelihoods> noLikelihoods(2);
    SomaticAnnotationContext ctx;
    ctx.contig = record.chrom.c_str();
    ctx.position = int(position);
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = 0;
    ctx.genotypeLikelihoods = &noLikelihoods;
    ctx.pileup = &readList;
    ctx.readClips = &reads;
    ctx.alleleLikelihoods = likelihoods.data();
    ctx.alleleCountResult = &engine.alleleCountResult;
    ctx.refStart = engine.refWindowStart;
    ctx.refEnd = engine.refWindowEnd;
    ctx.refBases = &engine.refWindow;
    ctx.sampleNames = engine.sampleNames;
    ctx.sampleReadGroupIndex = engine.sampleReadGroupIndex;
    ctx.readGroupSample = engine.readGroupSample;
    ctx.variantType = int(alleleVariantType(ref, alts));
    ctx.header = engine.header;
    ctx.normalIndex = engine.normalIndex;
    ctx.tumorIndex = engine.tumorIndex;
    ctx.read_allele = &readAllele;
    ctx.allele_depth = &alleleDepth;
    ctx.read_offset = &readOffset;
    // The annotators run in list order on the same record and context.
    for (const auto& a : *engine.annotators) a->annotate(record, ctx);
}

}  // namespace hapsomatic

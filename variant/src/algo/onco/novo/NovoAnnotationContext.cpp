/*
 * Decides whether a read clip counts for a sample and which allele column its likelihood row
 * supports.
 */
#include "algo/onco/novo/NovoAnnotationContext.h"

#include <cmath>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadClip.h"

ReadAlleleCall callReadAllele(const double* row, size_t nAlts) {
    size_t best = 0;
    size_t second = 0;
    bool haveSecond = false;
    for (size_t j = 1; j <= nAlts; ++j) {
        // For the row -3, -1, -1.1 column 1 takes best and column 0 drops to second, then column 2
        // replaces it; the lead of 0.1 is not informative.
        if (row[j] > row[best] + 1e-6) {
            second = best;
            haveSecond = true;
            best = j;
        } else if (!haveSecond || row[j] > row[second] + 1e-6) {
            second = j;
            haveSecond = true;
        }
    }
    ReadAlleleCall call;
    call.best = int(best);
    call.informative = haveSecond && row[best] - row[second] > 0.2;
    return call;
}

bool isCountedRead(const NovoAnnotationContext& ctx, size_t r, int sampleIndex, bool mapqRule) {
    if (std::isnan(ctx.row(r)[0])) return false;
    if (((*ctx.clipStatus)[r] & ctx.annotateMask) != ctx.annotateMask) return false;
    const Read* read = (*ctx.readClips)[r].read;
    // A read without a read group gets -1 and so counts just for a sampleIndex of -1.
    const int readSample = read->rg ? read->rg->sampleIndex : -1;
    if (readSample != sampleIndex) return false;
    if (mapqRule && sampleIndex != ctx.normalSampleIndex && (read->mapq == 0 || read->mapq == 255)) return false;
    return true;
}

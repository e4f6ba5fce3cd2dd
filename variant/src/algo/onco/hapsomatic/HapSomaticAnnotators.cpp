/*
 * Turns the per-read classification of a site into INFO and FORMAT values: depths, pair
 * orientation counts, medians, strand counts and a tumor-normal Fisher score. Most annotators
 * downcast the context to the somatic one and read the allele and offset already found for each
 * read, while the strand bias annotator classifies the reads again from the likelihoods. Tallies
 * cover all matrix columns, but values are written only for emitted alleles, so their order
 * follows the record's alleles. Static builders at the end tie each annotator to its key table and
 * caller.
 */
#include "algo/onco/hapsomatic/HapSomaticAnnotators.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "algo/onco/hapsomatic/DAvizo2.h"
#include "algo/onco/hapsomatic/HapSomaticAnnotate.h"
#include "algo/onco/stats/MedianOfInts.h"
#include "algo/onco/hapsomatic/Onco2Algo.h"
#include "base/math/FisherTest.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadClip.h"

namespace hapsomatic {

// The leading number tells where a key is written: 1 for INFO, 2 for FORMAT, and 0 ends the table.
// DP appears in both places with different meanings.
const AnnotationKeyDef kCoverageKeys[] = {
    {1, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {2, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDef kAlleleDepthKeys[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDef kStrandArtifactKeys[] = {
    {2, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {2, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDef kOxoGReadCountsKeys[] = {
    {2, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// MPOS has one value per alt and none for REF, which is why the annotator skips allele 0 for it.
const AnnotationKeyDef kMedianMetricsKeys[] = {
    {1, "MBQ", "R", "Integer", "\"median base quality\""},
    {1, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {1, "MFRL", "R", "Integer", "\"median fragment length\""},
    {1, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDef kStrandBiasKeys[] = {
    {1, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDef kTumorNormalIndependenceKeys[] = {
    {1, "ADFQ", "A", "Float", "\"Allele depth fisher test phred score\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// A read without a read group gets -1.
int sampleOf(const Read& rd) { return rd.rg ? rd.rg->sampleIndex : -1; }

// REF is always written. An alt of length 0 has a matrix column but no place in the record, so
// writing a value for it would shift those of the later alleles.
bool emitted(const AnnotationContext& ctx, size_t allele) {
    return allele == 0 || (*ctx.alts)[allele - 1].length != 0;
}

// Counts per allele of the informative reads of one sample id, through
// count(read index, allele).
template <class F>
void forInformativeReads(const SomaticAnnotationContext& ctx, int sample, F count) {
    const std::vector<int>& alleleOf = *ctx.read_allele;
    for (size_t r = 0; r < alleleOf.size(); ++r)
        if (alleleOf[r] >= 0 && sampleOf(*(*ctx.readClips)[r].read) == sample) count(r, size_t(alleleOf[r]));
}

}  // namespace

void CoverageAnnotator::annotate(VariantContext& vc, AnnotationContext& base) const {
    // The reference cast throws std::bad_cast if the context is not the somatic one; the same
    // holds for the other annotators that cast.
    const SomaticAnnotationContext& ctx = dynamic_cast<const SomaticAnnotationContext&>(base);
    if (!ctx.readClips) return;
    const size_t nCol = ctx.alts->size() + 1;
    int used = 0;
    // INFO DP counts reads with a usable likelihood row, informative or not, whereas the sample DP
    // below needs an informative read. With 10 reads, one marked NaN and two undecided, INFO DP is
    // 9 and the samples share at most 7.
    for (size_t r = 0; r < ctx.readClips->size(); ++r) used += !std::isnan(ctx.alleleLikelihoods[r * nCol]);
    vc.addInfof("DP", "%d", used);
    for (size_t c = 0; c < ctx.sampleNames->size(); ++c) {
        int n = 0;
        forInformativeReads(ctx, (*ctx.sampleReadGroupIndex)[c], [&](size_t, size_t) { ++n; });
        vc.addFormatf((*ctx.sampleNames)[c], "DP", "%d", n);
    }
}

void AlleleDepthAnnotator::annotate(VariantContext& vc, AnnotationContext& base) const {
    const SomaticAnnotationContext& ctx = dynamic_cast<const SomaticAnnotationContext&>(base);
    if (!ctx.readClips) return;
    const size_t nAll = ctx.alts->size() + 1;
    std::vector<int> depth(nAll);
    for (size_t c = 0; c < ctx.sampleNames->size(); ++c) {
        // Cleared for each sample, so counts do not leak from one column into the next.
        depth.assign(nAll, 0);
        forInformativeReads(ctx, (*ctx.sampleReadGroupIndex)[c], [&](size_t, size_t a) { ++depth[a]; });
        // With counts {20, 0, 5} and a first alt of length 0, AD is written as 20,5.
        for (size_t a = 0; a < nAll; ++a)
            if (emitted(ctx, a)) vc.addFormatf((*ctx.sampleNames)[c], "AD", "%d", depth[a]);
    }
}

void OxoGReadCountsAnnotator::annotate(VariantContext& vc, AnnotationContext& base) const {
    const SomaticAnnotationContext& ctx = dynamic_cast<const SomaticAnnotationContext&>(base);
    if (!ctx.readClips) return;
    const size_t nAll = ctx.alts->size() + 1;
    std::vector<int> f1r2(nAll), f2r1(nAll);
    for (size_t c = 0; c < ctx.sampleNames->size(); ++c) {
        f1r2.assign(nAll, 0);
        f2r1.assign(nAll, 0);
        forInformativeReads(ctx, (*ctx.sampleReadGroupIndex)[c], [&](size_t r, size_t a) {
            const int o = (*ctx.read_offset)[r];
            const ReadClip& clip = (*ctx.readClips)[r];
            // A negative offset means a deletion over the site or no base there, so there is no
            // quality to test. Together with the cutoff of 20 this can make F1R2 plus F2R1 smaller
            // than AD.
            if (o < 0 || clip.read->clipGetQual(clip, o) < 20) return;
            const uint16_t flag = clip.read->flag;
            // Bit 0x10 is the reverse strand and 0x40 the first read of a pair. Flags 99 (first,
            // forward) and 147 (second, reverse) count as F1R2; 83 and 163 count as F2R1. Both
            // mates of a normally oriented pair thus fall in the same class.
            if (((flag & 0x10) != 0) != ((flag & 0x40) != 0)) ++f1r2[a];
            else ++f2r1[a];
        });
        const std::string& name = (*ctx.sampleNames)[c];
        for (size_t a = 0; a < nAll; ++a) {
            if (!emitted(ctx, a)) continue;
            vc.addFormatf(name, "F1R2", "%d", f1r2[a]);
            vc.addFormatf(name, "F2R1", "%d", f2r1[a]);
        }
    }
}

// Pools the informative reads of all samples, because the medians are INFO values that describe
// the site as a whole.
void MedianMetricsAnnotator::annotate(VariantContext& vc, AnnotationContext& base) const {
    const SomaticAnnotationContext& ctx = dynamic_cast<const SomaticAnnotationContext&>(base);
    if (!ctx.readClips) return;
    const size_t nAll = ctx.alts->size() + 1;
    std::vector<std::vector<int>> frag(nAll), bq(nAll), mq(nAll), pos(nAll);
    const std::vector<int>& alleleOf = *ctx.read_allele;
    for (size_t r = 0; r < alleleOf.size(); ++r) {
        if (alleleOf[r] < 0) continue;
        const size_t a = size_t(alleleOf[r]);
        const int o = (*ctx.read_offset)[r];
        const ReadClip& clip = (*ctx.readClips)[r];
        const Read& rd = *clip.read;
        // The sign of the insert size depends on which mate the read is, so only its magnitude is
        // used.
        frag[a].push_back(std::abs(rd.isize));
        mq[a].push_back(rd.mapq);
        if (o >= 0) bq[a].push_back(rd.clipGetQual(clip, o));
        // Reads with a deletion over the site still have a position, held as a negated offset, so
        // only kNoOffset is excluded here, while base quality above needs a real base.
        if (a > 0 && o != kNoOffset) {
            const int p = std::abs(o);
            int h1, h2;
            rd.getHardClips(h1, h2);
            // Distance to the nearer end of the read, with hard-clipped bases counted back in. For
            // length 100, offset 10, and hard clips of 5 and 0, the two sides are 15 and 89,
            // giving 15.
            pos[a].push_back(std::min(p + h1, rd.len - 1 - p + h2));
        }
    }
    for (size_t a = 0; a < nAll; ++a) {
        if (!emitted(ctx, a)) continue;
        setInfo(vc, "MFRL", "%d", medianOfInts(frag[a]));
        setInfo(vc, "MBQ", "%d", medianOfInts(bq[a]));
        // An alt can be emitted without a single informative read; the configured default then
        // takes the place of a median. MPOS does the same.
        setInfo(vc, "MMQ", "%d", mq[a].empty() ? mmq_default : medianOfInts(mq[a]));
        if (a > 0) setInfo(vc, "MPOS", "%d", pos[a].empty() ? mpos_default : medianOfInts(pos[a]));
    }
}

// Works from the base context, so it repeats the filter and the allele choice of
// classifySomaticReads. The two must change together, or SB and AD would count different reads.
void StrandBiasAnnotator::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    if (!ctx.readClips) return;
    const size_t nAll = ctx.alts->size() + 1;
    // Each allele has two slots: 2a for forward reads and 2a + 1 for reverse reads.
    std::vector<int> site(2 * nAll, 0), column(2 * nAll);
    for (size_t c = 0; c < ctx.sampleNames->size(); ++c) {
        const int sample = (*ctx.sampleReadGroupIndex)[c];
        column.assign(2 * nAll, 0);
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            const Read& rd = *(*ctx.readClips)[r].read;
            const double* row = ctx.alleleLikelihoods + r * nAll;
            if (sampleOf(rd) != sample || std::isnan(row[0]) || rd.mapq == 0 || rd.mapq == 255) continue;
            const BestAllele b = bestAllele(row, *ctx.alts);
            if (!isInformative(b)) continue;
            ++column[2 * size_t(b.index) + ((rd.flag & 0x10) ? 1 : 0)];
        }
        // SB has four fixed fields, so the emitted alts are summed into one forward and one
        // reverse count.
        int altF = 0, altR = 0;
        for (size_t a = 1; a < nAll; ++a)
            if (emitted(ctx, a)) {
                altF += column[2 * a];
                altR += column[2 * a + 1];
            }
        const char* name = (*ctx.sampleNames)[c].c_str();
        setFormat(vc, name, "SB", "%d", column[0]);
        setFormat(vc, name, "SB", "%d", column[1]);
        setFormat(vc, name, "SB", "%d", altF);
        setFormat(vc, name, "SB", "%d", altR);
        // A sample with at most two counted reads still gets its SB values but adds nothing to the
        // site table.
        if (column[0] + column[1] + altF + altR > 2)
            for (size_t i = 0; i < site.size(); ++i) site[i] += column[i];
    }
    std::string table;
    for (size_t a = 0; a < nAll; ++a) {
        if (!emitted(ctx, a)) continue;
        if (!table.empty()) table += '|';
        // Site counts {12, 9, 3, 4} give the text 12,9|3,4, with REF first.
        table += std::to_string(site[2 * a]) + "," + std::to_string(site[2 * a + 1]);
    }
    setInfo(vc, "AS_SB_TABLE", "%s", table.c_str());
}

// Rows of the table are alt and REF, columns are tumor and the other samples.
double tumorNormalFisherP(int tumorAlt, int otherAlt, int tumorRef, int otherRef) {
    Table2x2 t;
    t.a = tumorAlt;
    t.b = otherAlt;
    t.c = tumorRef;
    t.d = otherRef;
    const int noScaling = INT_MAX;
    return fisherExactTest(&noScaling, t, true);
}

void TumorNormalIndependenceAnnotator::annotate(VariantContext& vc, AnnotationContext& base) const {
    const SomaticAnnotationContext& ctx = dynamic_cast<const SomaticAnnotationContext&>(base);
    // A tumor-only run has nothing to compare with, so the key is left out.
    if (ctx.normalIndex < 0 || !ctx.readClips) return;
    const size_t nAll = ctx.alts->size() + 1;
    std::vector<int> tumor(nAll, 0), other(nAll, 0);
    const std::vector<int>& alleleOf = *ctx.read_allele;
    for (size_t r = 0; r < alleleOf.size(); ++r) {
        if (alleleOf[r] < 0) continue;
        // Reads not assigned to the tumor sample go to the other group, including those without a
        // read group.
        const bool isTumor = sampleOf(*(*ctx.readClips)[r].read) == ctx.tumorIndex;
        ++(isTumor ? tumor : other)[size_t(alleleOf[r])];
    }
    for (size_t a = 1; a < nAll; ++a) {
        if (!emitted(ctx, a)) continue;
        // Each alt is tested against REF alone, without the other alts. The cap at 1 keeps
        // rounding from producing a negative score; a p-value of 0.001 gives 30.
        const double p = tumorNormalFisherP(tumor[a], other[a], tumor[0], other[0]);
        // + 0.0: a p-value of 1 writes 0, not -0.
        vc.addInfof("ADFQ", "%f", -10 * std::log10(std::min(p, 1.0)) + 0.0);
    }
}

namespace {

// One builder per annotator and caller, in key-table order. Bound to the
// caller's base class: the callers choose their default keys while that
// base is being constructed, when the object is not yet of the final class.
template <class A>
struct Builders {
    SomaticAnnotatorBuilder<CoverageAnnotator, A> coverage{kCoverageKeys};
    SomaticAnnotatorBuilder<AlleleDepthAnnotator, A> alleleDepth{kAlleleDepthKeys};
    SomaticAnnotatorBuilder<StrandArtifactAnnotator, A> strandArtifact{kStrandArtifactKeys};
    SomaticAnnotatorBuilder<OxoGReadCountsAnnotator, A> oxoG{kOxoGReadCountsKeys};
    SomaticAnnotatorBuilder<MedianMetricsAnnotator, A> medianMetrics{kMedianMetricsKeys};
    SomaticAnnotatorBuilder<StrandBiasAnnotator, A> strandBias{kStrandBiasKeys};
};

// The base is constructed before its derived members, so the independence builder follows the six
// shared ones.
struct Pardune2Builders : Builders<HapSomaticCaller<Pardune2Traits>> {
    SomaticAnnotatorBuilder<TumorNormalIndependenceAnnotator, HapSomaticCaller<Pardune2Traits>> independence{kTumorNormalIndependenceKeys};
};

// One set per caller, constructed at static initialisation. Trevasin2 uses the plain set and
// therefore has no ADFQ builder.
Builders<HapSomaticCaller<Trevasin2Traits>> trevasin2Builders;
Pardune2Builders pardune2Builders;

}  // namespace

}  // namespace hapsomatic

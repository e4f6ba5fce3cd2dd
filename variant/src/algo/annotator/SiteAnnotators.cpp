/*
 * Computes per-site INFO values from an AnnotationContext and writes them into a VariantContext:
 * allele counts, genotype quality statistics, inbreeding, zero-MAPQ reads, tandem repeats and GC
 * content. Each annotator pairs a key table, closed by a null row, with a class whose const
 * annotate reads the context, and a file-scope builder object ties the two together. The
 * annotators keep no state between sites and do not depend on one another's output. Per-allele
 * keys are filled by one setInfo call per allele, in allele order. Missing inputs usually make an
 * annotator return without writing its keys.
 */
#include "algo/annotator/SiteAnnotators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "base/math/LogMath.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// An empty count vector, or one missing at the end of the list, means the sample has no call.
bool called(const AnnotationContext& ctx, size_t s) {
    return s < ctx.calledAlleleCounts.size() && !ctx.calledAlleleCounts[s].empty();
}

// Absent sample names give 0, so the per-sample loops simply do not run.
size_t sampleCount(const AnnotationContext& ctx) {
    return ctx.sampleNames ? ctx.sampleNames->size() : 0;
}

// Ploidy 0 for a sample without likelihoods lets the caller add it to a total without a separate
// check.
int ploidyOf(const AnnotationContext& ctx, size_t s) {
    if (!ctx.genotypeLikelihoods || s >= ctx.genotypeLikelihoods->size()) return 0;
    return (*ctx.genotypeLikelihoods)[s].ploidy;
}

// ---------------------------------------------------------------------------

const AnnotationKeyDef kAlleleCountKeys[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Counts alleles over the called samples only, so AC, AF and AN share the same set of genotypes.
// AF is AC divided by AN: one alternate copy among two diploid calls gives 1 / 4 = 0.25.
class AlleleCountAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (!ctx.alts || ctx.alts->empty()) return;
        size_t ns = sampleCount(ctx);
        if (ns == 0) return;
        long long an = 0;
        for (size_t s = 0; s < ns; ++s)
            if (called(ctx, s)) an += ploidyOf(ctx, s);
        // AN is the divisor of both frequencies, so a site without called chromosomes leaves
        // before any key is written.
        if (an == 0) return;
        const std::vector<int32_t>* mle =
            ctx.alleleCountResult && !ctx.alleleCountResult->mleAlleleCounts.empty()
                ? &ctx.alleleCountResult->mleAlleleCounts
                : nullptr;
        for (size_t i = 0; i < ctx.alts->size(); ++i) {
            // Alternates of length 0 get no entry. The index i still advances past them, because
            // the count vectors and the MLE list are indexed by the unfiltered alternate number;
            // in the count vectors the reference takes slot 0, hence i + 1.
            if ((*ctx.alts)[i].length == 0) continue;
            long long ac = 0;
            for (size_t s = 0; s < ns; ++s)
                if (called(ctx, s) && i + 1 < ctx.calledAlleleCounts[s].size())
                    ac += ctx.calledAlleleCounts[s][i + 1];
            setInfo(vc, "AC", "%lld", ac);
            setInfo(vc, "AF", "%.3g", double(ac) / double(an));
            if (mle && i < mle->size()) {
                setInfo(vc, "MLEAC", "%d", int((*mle)[i]));
                // The MLE count is not derived from the called genotypes and may exceed AN, so the
                // ratio is held at 1: a count of 5 over AN 4 would otherwise print 1.25.
                setInfo(vc, "MLEAF", "%.3g", std::min(1.0, double((*mle)[i]) / double(an)));
            }
        }
        setInfo(vc, "AN", "%lld", an);
    }
};

// ---------------------------------------------------------------------------

const AnnotationKeyDef kGQStatKeys[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Only NCC is counted here; the GQ mean and deviation arrive ready in the context. NCC is written
// even when it is 0.
class GQStatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        size_t ns = sampleCount(ctx);
        int ncc = 0;
        for (size_t s = 0; s < ns; ++s)
            if (!called(ctx, s)) ++ncc;
        setInfo(vc, "NCC", "%d", ncc);
        // A mean or deviation that is NaN or infinite leaves its key out, each checked on its own.
        if (std::isfinite(ctx.gqMean)) setInfo(vc, "GQ_MEAN", "%.2f", ctx.gqMean);
        if (std::isfinite(ctx.gqStdDev)) setInfo(vc, "GQ_STDDEV", "%.2f", ctx.gqStdDev);
    }
};

// ---------------------------------------------------------------------------

const AnnotationKeyDef kInbreedingKeys[] = {
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Works from genotype probabilities rather than hard calls. Only called diploid samples with a
// full likelihood vector enter the sums, and the called genotype merely picks which alternate a
// sample is compared against.
class InbreedingAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

void InbreedingAnnotator::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    if (ctx.variantType == 0 || !ctx.alts || !ctx.genotypeLikelihoods) return;
    size_t nAlleles = ctx.alts->size() + 1;
    std::vector<int> valid;  // raw indexes of the valid alleles
    valid.push_back(0);
    // Raw numbers count all alleles, valid numbers only those with a length. Alternates of lengths
    // 1, 0, 1 give valid = {0, 1, 3} and validOf = {0, 1, -1, 2}. Mixing the two numberings would
    // read the wrong genotype.
    for (size_t i = 0; i < ctx.alts->size(); ++i)
        if ((*ctx.alts)[i].length != 0) valid.push_back(int(i + 1));
    std::vector<int> validOf(nAlleles, -1);
    for (size_t v = 0; v < valid.size(); ++v) validOf[valid[v]] = int(v);
    size_t nv = valid.size();
    // One buffer for the whole site; its size grows with the square of the
    // allele count, so it is not a stack array.
    std::vector<double> probs(nv * (nv + 1) / 2);
    // These two are indexed by raw allele number, unlike probs, which uses the valid numbering.
    std::vector<double> homSum(nAlleles, 0.0), hetSum(nAlleles, 0.0);
    double sumHomRef = 0, sumHet = 0, sumHomVar = 0;
    int nHomRef = 0, nHet = 0, nHomVar = 0, n = 0;
    long long ploidySum = 0;
    // Both lambdas give the VCF genotype index j(j+1)/2 + i and need i <= j; valid is ascending,
    // so the order survives the mapping. With valid = {0, 1, 3}, the pair (1, 2) is read from raw
    // index 3*4/2 + 1 = 7 and stored at 2*3/2 + 1 = 4.
    auto raw = [&](size_t i, size_t j) { return size_t(valid[j]) * (valid[j] + 1) / 2 + valid[i]; };
    auto comp = [](size_t i, size_t j) { return j * (j + 1) / 2 + i; };
    size_t ns = std::min(sampleCount(ctx), ctx.genotypeLikelihoods->size());
    for (size_t s = 0; s < ns; ++s) {
        if (!called(ctx, s)) continue;
        const GenotypeLikelihoods& gl = (*ctx.genotypeLikelihoods)[s];
        // Added before the diploid check, so called samples of other ploidies count here although
        // they add nothing to the probability sums.
        ploidySum += gl.ploidy;
        if (gl.ploidy != 2) continue;
        // A vector shorter than the full diploid genotype list would be read past its end by
        // raw().
        if (gl.likelihoods.size() < nAlleles * (nAlleles + 1) / 2) continue;
        ++n;
        for (size_t j = 0; j < nv; ++j)
            for (size_t i = 0; i <= j; ++i) probs[comp(i, j)] = gl.likelihoods[raw(i, j)];
        // Must run after the valid genotypes are picked out, so that the dropped alleles take no
        // share. The sums below use the results as plain probabilities.
        normalizeLog10Probs(probs.data(), probs.data() + probs.size(), false, false);
        // The called alleles in valid numbering, u <= t.
        const std::vector<int>& c = ctx.calledAlleleCounts[s];
        // Unrolls the counts into two allele numbers: {1, 0, 0, 1} with the mapping above gives u
        // = 0, t = 2, and {0, 2} gives u = t = 1.
        int u = -1, t = -1;
        for (size_t a = 0; a < c.size() && a < nAlleles; ++a) {
            for (int k = 0; k < c[a]; ++k) {
                if (u < 0) u = validOf[a];
                else t = validOf[a];
            }
        }
        if (t < 0) t = u;
        if (u < 0 || t < 0) continue;
        // Reduces the sample to reference against one alternate x: 0/2 and 2/2 use x = 2, while
        // 0/0 has no alternate of its own and uses 1. The x < nv test covers a site with no valid
        // alternate. A call of two different alternates, such as 1/2, goes to the other branch and
        // counts as one whole homVar.
        if (u == 0 || u == t) {
            size_t x = u == 0 ? (t > 0 ? size_t(t) : 1) : size_t(t);
            if (x < nv) {
                double pRR = probs[comp(0, 0)], pRX = probs[comp(0, x)], pXX = probs[comp(x, x)];
                sumHomRef += pRR;
                sumHet += pRX;
                sumHomVar += pXX;
                // The exact test needs whole counts, so each sample is rounded by itself: 0.9 adds
                // one, while 0.4, 0.35 and 0.25 add nothing to any class.
                nHomRef += int(std::round(pRR));
                nHet += int(std::round(pRX));
                nHomVar += int(std::round(pXX));
            }
        } else {
            nHomVar += 1;
            sumHomVar += 1;
        }
        // Expected allele copies: a homozygote carries two of its allele, a heterozygote one of
        // each. So homSum[a] + hetSum[a] is the expected number of copies of allele a.
        for (size_t j = 0; j < nv; ++j) {
            homSum[valid[j]] += 2 * probs[comp(j, j)];
            for (size_t i = 0; i < j; ++i) {
                double p = probs[comp(i, j)];
                hetSum[valid[i]] += p;
                hetSum[valid[j]] += p;
            }
        }
    }
    if (n >= 10) {
        // With every sample certain of one genotype class the expectation is
        // 0 and the coefficient undefined: no value then.
        double f = (sumHomRef + sumHet / 2) / (sumHomRef + sumHet + sumHomVar);
        // One minus observed over expected heterozygotes. For n = 10 with sums 5, 2 and 3, f is
        // 0.6, the expectation 2 * 10 * 0.6 * 0.4 = 4.8, and the result 1 - 2 / 4.8 = 0.5833.
        double ic = 1 - sumHet / (2.0 * n * f * (1 - f));
        if (std::isfinite(ic)) setInfo(vc, "InbreedingCoeff", "%.4f", ic);
        double total = 0;
        // With a single valid alternate the copies are totalled from the probabilities; otherwise
        // the denominator is the summed ploidy of the called samples.
        if (nv == 2) {
            for (int a : valid) total += homSum[a] + hetSum[a];
        } else {
            total = double(ploidySum);
        }
        if (hasInfoKey("AS_InbreedingCoeff")) {
            for (size_t v = 1; v < nv; ++v) {
                int a = valid[v];
                double fa = (hetSum[a] + homSum[a]) / total;
                double x = 1 - hetSum[a] / (2.0 * n * fa * (1 - fa));
                // An undefined coefficient is written as "." so that the values after it stay in
                // line with their alternates.
                if (std::isfinite(x)) setInfo(vc, "AS_InbreedingCoeff", "%.4f", x);
                else setInfo(vc, "AS_InbreedingCoeff", "%s", ".");
            }
        }
    }
    if (n >= 1) {
        double p = excessHetPValue(nHomRef, nHet, nHomVar);
        // A tail that underflows to 0 has an infinite Phred value, so a fixed large number is
        // printed instead. A p-value of 0.5 prints 3.0103.
        setInfo(vc, "ExcessHet", "%.4f", p == 0 ? 2147483647.0 : -10 * std::log10(p));
    }
}

// ---------------------------------------------------------------------------

const AnnotationKeyDef kMQZeroKeys[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Takes its reads from the pileup for variant types 0 and 1 when there is one, otherwise from the
// clipped reads that have allele likelihoods. The key is written whenever at least one read was
// counted, even if none has MAPQ 0.
class MQZeroAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        long long r = 0, z = 0;
        Locus pos = Locus(ctx.position);
        if ((ctx.variantType == 0 || ctx.variantType == 1) && ctx.pileup) {
            for (const Read* read : *ctx.pileup) {
                // Stopping here relies on the pileup being sorted by start position; in an
                // unsorted one, later overlapping reads would be missed.
                if (read->pos > pos) break;
                if (read->end <= pos) continue;
                Locus b = read->pos, e = read->end;
                // Works on copies of the read's ends, and the overlap is tested again afterwards
                // because clipping may have taken the site out of the span. The end is exclusive.
                clipToAdaptorBoundary(*read, b, e);
                if (b <= pos && pos < e) {
                    ++r;
                    if (read->mapq == 0) ++z;
                }
            }
        } else if (ctx.readClips && ctx.alleleLikelihoods) {
            // The likelihoods form one row per read with the reference first, so i * row is the
            // read's reference entry.
            size_t row = (ctx.alts ? ctx.alts->size() : 0) + 1;
            for (size_t i = 0; i < ctx.readClips->size(); ++i) {
                double v = ctx.alleleLikelihoods[i * row];
                // The sign bit matters: a NaN with a clear sign excludes the read, while a NaN
                // with the sign set is still counted.
                if (std::isnan(v) && !std::signbit(v)) continue;
                ++r;
                if ((*ctx.readClips)[i].read->mapq == 0) ++z;
            }
        } else {
            return;
        }
        if (r > 0) setInfo(vc, "MQ0", "%lld", z);
    }
};

class MQZeroBuilder : public TemplateAnnotatorBuilder<MQZeroAnnotator> {
public:
    using TemplateAnnotatorBuilder<MQZeroAnnotator>::TemplateAnnotatorBuilder;
    // Counts from several records add up, so 3 and 2 combine to 5.
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        return std::make_unique<SumRawData>(key);
    }
};

// ---------------------------------------------------------------------------

const AnnotationKeyDef kTandemRepeatKeys[] = {
    {1, "RPA", "R", "Integer", "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

// All or nothing: any alternate that fails a test returns at once, and nothing is written until
// the loop has accepted them all. The first base of each allele is left out of the repeat, which
// is looked for in the bases after it.
void TandemRepeatAnnotator::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    if (!ctx.alts || !ctx.ref || ctx.ref->length <= 0) return;
    const Allele& ref = *ctx.ref;
    std::vector<int> counts;
    int refCount = 0;
    std::string unit;
    auto refBase = [&](long long locus, char& out) {
        if (!ctx.refBases || locus < (long long)ctx.refStart || locus >= (long long)ctx.refEnd) return false;
        size_t idx = size_t(locus - ctx.refStart);
        if (idx >= ctx.refBases->size()) return false;
        out = (*ctx.refBases)[idx];
        return true;
    };
    for (const Allele& alt : *ctx.alts) {
        if (alt.length == 0) continue;
        // Equal lengths mean no repeat units were gained or lost. Past this line the longer allele
        // has at least two bases, so len and p are at least 1 and the modulo operations are valid.
        if (alt.length == ref.length) return;
        const Allele& longer = alt.length > ref.length ? alt : ref;
        const char* e = longer.bases + 1;
        int len = longer.length - 1;
        int p = len;
        // Finds the shortest period that divides the length, trying small ones first. For "CACA",
        // 1 fails and 2 holds, so the unit is "CA"; without a shorter period the whole string is
        // the unit.
        for (int q = 1; q <= len / 2; ++q) {
            if (len % q) continue;
            bool periodic = true;
            for (int k = 0; k + q < len && periodic; ++k) periodic = e[k] == e[k + q];
            if (periodic) {
                p = q;
                break;
            }
        }
        const char* u = e;
        int g = ref.length - 1;
        for (int k = 0; k < g; ++k)
            if (ref.bases[1 + k] != u[k % p]) return;
        int altRest = alt.length - 1;
        int h = 0;
        while (h < altRest && alt.bases[1 + h] == u[h % p]) ++h;
        // Counts reference bases from position + 1 that continue the unit from the given phase. It
        // ends at the first mismatch or at the edge of the loaded reference window, so that window
        // limits the count.
        auto run = [&](int phase) {
            int t = 0;
            char ch;
            while (refBase((long long)ctx.position + 1 + t, ch) && ch == u[(phase + t) % p]) ++t;
            return t;
        };
        // The run already covers the reference allele's own g bases, so their b units are taken
        // off again. For ref "ACA", alt "A" and "CACACA" in the reference after the first base: g
        // = 2, b = 1, rc = (2 + 6) / 2 - 1 = 3 and ac = (0 + 6) / 2 - 1 = 2.
        int b = g / p;
        int rc = (g + run(g % p)) / p - b;
        int ac = h == altRest ? (altRest + run(altRest % p)) / p - b : h / p - b;
        if (rc == 0 || ac == 0) return;
        refCount = rc;
        counts.push_back(ac);
        unit.assign(u, size_t(p));
    }
    if (counts.empty()) return;
    setInfo(vc, "RU", "%s", unit.c_str());
    if (hasInfoKey("STR")) vc.setInfoFlag("STR", true);
    // The reference count has to come first, as RPA lists the reference before the alternates.
    setInfo(vc, "RPA", "%d", refCount);
    for (int c : counts) setInfo(vc, "RPA", "%d", c);
}

// ---------------------------------------------------------------------------

const AnnotationKeyDef kGCContentKeys[] = {
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Covers the whole reference window held in the context. Only upper-case A, C, G and T count, so
// 12 G or C, 8 A or T and 5 N give 60.00.
class GCContentAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        long long gc = 0, at = 0;
        if (ctx.refBases) {
            for (char ch : *ctx.refBases) {
                if (ch == 'G' || ch == 'C') ++gc;
                else if (ch == 'A' || ch == 'T') ++at;
            }
        }
        // Testing gc first also avoids 0 / 0 when the window is absent or has no countable base;
        // both cases print 0.00.
        setInfo(vc, "GC", "%.2f", gc ? 100.0 * double(gc) / double(gc + at) : 0.0);
    }
};

// Registration order among the standard builders matters only for ties.
TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountKeys);
TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(kGQStatKeys);
TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingKeys);
// Uses the derived builder so that MQ0 gets the summing accumulator.
MQZeroBuilder mqZeroBuilder(kMQZeroKeys);
TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatKeys);
TemplateAnnotatorBuilder<GCContentAnnotator> gcContentBuilder(kGCContentKeys);

}  // namespace

// Exact test for too many heterozygotes, given the allele counts. It weighs every possible
// heterozygote count relative to a central one, then returns the share at or above the observed
// count, with the observed count itself at half weight. Swapping homRef and homVar changes
// nothing.
double excessHetPValue(int homRef, int het, int homVar) {
    // 64-bit counts and double products: large cohorts must not wrap.
    int64_t a = std::min(homRef, homVar), b = std::max(homRef, homVar);
    int64_t nRare = het + 2 * a, nCommon = het + 2 * b, n = a + het + b;
    // With fewer than two rare copies only one heterozygote count is possible, and half its weight
    // is 0.5. Returning here also keeps 2 * n - 1 positive below.
    if (nRare < 2) return 0.5;
    int64_t mid = int64_t(double(nRare) * double(nCommon) / double(2 * n - 1));
    // Rare copies outside heterozygotes come in pairs, so the heterozygote count has the parity of
    // nRare. The quotient is below nRare, so the step up still fits in q.
    if ((mid - nRare) % 2 != 0) ++mid;
    std::vector<double> q(size_t(nRare + 1), 0.0);
    // Starting near the expected count with weight 1 keeps the weights in range; their scale
    // cancels in the final division by z.
    q[size_t(mid)] = 1;
    double z = 1;
    // For counts 1, 2, 1 both allele totals are 4 and mid is 16 / 7 = 2. Then q[4] = 2 * 2 / (3 *
    // 4) = 0.333, the loop below gives q[0] = 2 / 16 = 0.125, and z is 1.458.
    for (int64_t h = mid; h + 2 <= nRare; h += 2) {
        q[size_t(h + 2)] = q[size_t(h)] * double(nRare - h) * double(nCommon - h) / (double(h + 1) * double(h + 2));
        z += q[size_t(h + 2)];
    }
    // The same ratio inverted, walking down from the centre; h stays below both allele totals, so
    // the divisor is never 0.
    for (int64_t h = mid - 2; h >= 0; h -= 2) {
        q[size_t(h)] = q[size_t(h + 2)] * double(h + 1) * double(h + 2) / (double(nRare - h) * double(nCommon - h));
        z += q[size_t(h)];
    }
    double tail = het >= 0 && het <= nRare ? q[size_t(het)] / 2 : 0;
    // Steps by one since counts of the wrong parity hold 0. In the example the tail is 0.5 +
    // 0.333, and the p-value 0.833 / 1.458 = 0.571.
    for (int64_t h = int64_t(het) + 1; h <= nRare; ++h) tail += q[size_t(std::max<int64_t>(h, 0))];
    return tail / z;
}

// How evenly the reads covering a site spread over the haplotypes they were
// realigned to.
#include <cmath>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "base/math/LogMath.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/ReadClip.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "readdata/vcf/VariantContext.h"

namespace {

const AnnotationKeyDef kEntropyKeys[] = {
    {1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The value is log10(N! / product of n_h!) / N, for N reads of which n_h lie on haplotype h. It is
// 0 when all reads share one haplotype and grows as they spread out.
class EntropyAnnotator : public Annotator {
public:
    EntropyAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (ctx.pileup || !ctx.readClips || !ctx.alts) return;
        const size_t nAll = ctx.alts->size() + 1;
        const Locus pos = Locus(ctx.position);
        int N = 0;
        std::vector<int> perHap;
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            const ReadClip& clip = (*ctx.readClips)[r];
            // The clip covers a half-open range: sloc is inside, eloc is not.
            if (pos < clip.sloc || pos >= clip.eloc) continue;
            // a NaN with the sign bit set marks a read excluded from genotyping
            if (ctx.alleleLikelihoods) {
                const double v = ctx.alleleLikelihoods[r * nAll];
                if (std::isnan(v) && std::signbit(v)) continue;
            }
            ++N;
            const RealignedRead* rr = dynamic_cast<const RealignedRead*>(clip.read);
            // A read without a haplotype stays in N but joins no group, which has the same effect
            // as a haplotype of its own, since 1! is 1.
            if (!rr || rr->haplotypeIndex < 0) continue;
            // Grown on demand, so indices may have gaps; an entry left at 0 adds nothing, since 0!
            // is 1.
            if (perHap.size() <= size_t(rr->haplotypeIndex)) perHap.resize(size_t(rr->haplotypeIndex) + 1, 0);
            ++perHap[size_t(rr->haplotypeIndex)];
        }
        // no read: no value rather than 0/0
        if (N == 0) return;
        // Four reads split 2 and 2 give log10(24 / 4) = 0.778, and divided by 4 the value is
        // written as 0.19.
        double e = log10Factorial(N);
        for (int n : perHap) e -= log10Factorial(n);
        setInfo(vc, "Entropy", e / N);
    }
};

class EntropyBuilder : public TemplateAnnotatorBuilder<EntropyAnnotator> {
public:
    using TemplateAnnotatorBuilder<EntropyAnnotator>::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        return std::make_unique<SumRawData>(key);
    }
};

EntropyBuilder entropyBuilder(kEntropyKeys);

}  // namespace

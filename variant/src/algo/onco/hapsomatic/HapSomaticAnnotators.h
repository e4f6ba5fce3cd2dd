// The annotators of the haplotype somatic callers: read depths, allele
// depths, pair-orientation counts, per-allele medians, strand counts, the
// tumor-versus-normal allele-depth test and the strand-artifact model. Each
// reads the classification of a SomaticAnnotationContext; one builder per
// annotator and caller registers it for that caller only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"

namespace hapsomatic {

extern const AnnotationKeyDef kCoverageKeys[];
extern const AnnotationKeyDef kAlleleDepthKeys[];
extern const AnnotationKeyDef kStrandArtifactKeys[];
extern const AnnotationKeyDef kOxoGReadCountsKeys[];
extern const AnnotationKeyDef kMedianMetricsKeys[];
extern const AnnotationKeyDef kStrandBiasKeys[];
extern const AnnotationKeyDef kTumorNormalIndependenceKeys[];

// INFO DP (rows in use), FORMAT DP (informative reads per column).
class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

// FORMAT AD: informative reads per column and emitted allele.
class AlleleDepthAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

// FORMAT F1R2 and F2R1: informative reads with a base of quality 20 or more
// at the position, by pair orientation.
class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

// INFO MFRL, MBQ, MMQ (per emitted allele) and MPOS (per emitted alt),
// medians over the informative reads of all samples.
class MedianMetricsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
    int mmq_default = 60;
    int mpos_default = 50;
};

// FORMAT SB per column, INFO AS_SB_TABLE over the columns with more than
// two informative reads.
class StrandBiasAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

// INFO ADFQ: phred-scaled one-sided Fisher test of the tumor's alt and REF
// counts against the other samples', per emitted alt.
class TumorNormalIndependenceAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

// The p-value behind ADFQ for (tumor alt, other alt, tumor REF, other REF):
// one-sided Fisher, in the direction the table leans from its mode.
double tumorNormalFisherP(int tumorAlt, int otherAlt, int tumorRef, int otherRef);

// FORMAT SA_POST_PROB and SA_MAP_AF of the tumor column.
class StrandArtifactAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;

    // Gauss-Legendre abscissas and weights on [-1, 1], orders 1 to 100,
    // computed on first use; one table per thread.
    class Gauss_Legendre {
    public:
        Gauss_Legendre() : abscissa_weights(100) {}
        static const std::vector<double>& get_abscissa(size_t n);
        static const std::vector<double>& get_weight(size_t n);
        void compute_abscissa_weight(size_t n);
        // Entry n - 1: (abscissas, weights) of order n.
        std::vector<std::pair<std::vector<double>, std::vector<double>>> abscissa_weights;

    private:
        static Gauss_Legendre* instance();
    };

    struct Result {
        bool hasPosterior = false;  // false when the three likelihoods vanish
        double posterior[3] = {0, 0, 0};  // forward artifact, reverse artifact, none
        double mapAf[3] = {0, 0, 0};
    };
    // Quadrature orders (allele fraction, artifact rate) for n counted reads.
    static std::pair<size_t, size_t> orders(int n) {
        return {size_t(std::min(n / 2 + 1, 100)), size_t(std::min((n + 5) / 2 + 1, 100))};
    }
    // The model on the tumor's counted reads: nF, nR by strand, xF, xR of
    // them supporting the chosen alt.
    static Result evaluate(int nF, int nR, int xF, int xR);
};

// The builder of every somatic annotator: bound to caller A, raw data by
// median.
template <class T, class A>
class SomaticAnnotatorBuilder : public AlgoSpecificAnnotatorBuilder<T, A> {
public:
    using AlgoSpecificAnnotatorBuilder<T, A>::AlgoSpecificAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        return MedianRawData::create(key);
    }
};

}  // namespace hapsomatic

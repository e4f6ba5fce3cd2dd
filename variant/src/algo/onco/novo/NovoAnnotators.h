// The annotator classes of the two somatic families (TrevasinNovo's and
// Trevasin's). Each family instantiates them on its own context class, so
// the two families are distinct classes, each registered through builders
// that serve only its own caller; the per-site work is shared and takes the
// family's differences from familyRules.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/StrandBias.h"
#include "algo/onco/novo/NovoAnnotationContext.h"
#include "base/math/StatTests.h"

// Each family's rank-sum settings (alternative -1), set before its builders.
namespace vazedu {
extern RankSumSettings rankSumSettings;
}
namespace trevasin {
extern RankSumSettings rankSumSettings;
}

// What tells the two families apart inside the shared annotate bodies.
struct NovoFamilyRules {
    bool vazedu;  // TrevasinNovo's family; false for Trevasin's reduced copies
    // Allele indexes of the normal's likeliest genotype (both 0 for Trevasin).
    int normalAllele1;
    int normalAllele2;
    const RankSumSettings* rankSum;
};
inline NovoFamilyRules familyRules(const vazedu::AnnotationContextVAzedu& c) {
    return {true, c.normalAllele1, c.normalAllele2, &vazedu::rankSumSettings};
}
inline NovoFamilyRules familyRules(const trevasin::AnnotationContextVAzedu&) {
    return {false, 0, 0, &trevasin::rankSumSettings};
}

// The context of a site for a family's annotator: null when the site has no
// reads; std::bad_cast for a context of another class.
template <class Ctx>
Ctx* novoSiteContext(AnnotationContext& ctx) {
    if (!ctx.readClips) return nullptr;
    return &dynamic_cast<Ctx&>(ctx);
}

// The shared bodies (NovoAnnotators.cpp).
void annotateStrandBias(const Annotator& a, int fisherTargetSize, VariantContext& vc,
                        const NovoAnnotationContext& ctx, const NovoFamilyRules& rules);
void annotatePositionInRead(const Annotator& a, VariantContext& vc, NovoAnnotationContext& ctx);
void annotateOrientation(const Annotator& a, VariantContext& vc, const NovoAnnotationContext& ctx,
                         const NovoFamilyRules& rules);
void annotateRankSums(const Annotator& a, VariantContext& vc, const NovoAnnotationContext& ctx,
                      const NovoFamilyRules& rules);
void annotateQualSums(const Annotator& a, VariantContext& vc, NovoAnnotationContext& ctx);
// afDeclared/dpDeclared: whether the header carries FORMAT AF and DP.
void annotateDepth(const Annotator& a, bool afDeclared, bool dpDeclared, VariantContext& vc,
                   NovoAnnotationContext& ctx, const NovoFamilyRules& rules);
void annotateTandemRepeat(const Annotator& a, VariantContext& vc, NovoAnnotationContext& ctx);
// The orientation keys a VCF carries: fragment counts with FAD, read counts without.
void rewriteOrientationKeys(std::set<std::string>& formatKeys);

// Appends the five-character fingerprint of a read name that ReadHash lists.
void appendReadNameHash(std::string& out, const char* name);

template <class Ctx>
class StrandBiasAnnotator : public Annotator {
public:
    StrandBiasAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (Ctx* c = novoSiteContext<Ctx>(ctx)) annotateStrandBias(*this, fisherTargetSize, vc, *c, familyRules(*c));
    }
    void addHeaderLines(VCFHeader& header) override;
    int fisherTargetSize = 200;
};

template <class Ctx>
class PositionInReadAnnotator : public Annotator {
public:
    PositionInReadAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (Ctx* c = novoSiteContext<Ctx>(ctx)) annotatePositionInRead(*this, vc, *c);
    }
};

template <class Ctx>
class OxoGReadCountsAnnotator : public Annotator {
public:
    OxoGReadCountsAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (Ctx* c = novoSiteContext<Ctx>(ctx)) annotateOrientation(*this, vc, *c, familyRules(*c));
    }
    // Only TrevasinNovo's table has the fragment keys to rewrite.
    void addHeaderLines(VCFHeader& header) override {
        if (std::is_same<Ctx, vazedu::AnnotationContextVAzedu>::value) rewriteOrientationKeys(formatKeys);
        Annotator::addHeaderLines(header);
    }
};

template <class Ctx>
class RankSumPerSampleAnnotator : public Annotator {
public:
    RankSumPerSampleAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (Ctx* c = novoSiteContext<Ctx>(ctx)) annotateRankSums(*this, vc, *c, familyRules(*c));
    }
};

template <class Ctx>
class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    BaseQualSumPerAlleleAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (Ctx* c = novoSiteContext<Ctx>(ctx)) annotateQualSums(*this, vc, *c);
    }
};

template <class Ctx>
class DepthPerAlleleAnnotator : public Annotator {
public:
    DepthPerAlleleAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (Ctx* c = novoSiteContext<Ctx>(ctx)) annotateDepth(*this, afDeclared, dpDeclared, vc, *c, familyRules(*c));
    }
    // AF and DP are declared by the caller's header, not by the table: they
    // are written only when the header has them.
    void addHeaderLines(VCFHeader& header) override;
    bool afDeclared = false;
    bool dpDeclared = false;
};

// Needs no reads: it takes the context before anything else.
template <class Ctx>
class TandemRepeatAnnotator : public Annotator {
public:
    TandemRepeatAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        annotateTandemRepeat(*this, vc, dynamic_cast<Ctx&>(ctx));
    }
};

bool headerDeclaresFormat(const VCFHeader& header, const char* key);

template <class Ctx>
void StrandBiasAnnotator<Ctx>::addHeaderLines(VCFHeader& header) {
    rewriteStrandBiasKeys(this->infoKeys, this->formatKeys, this->gvcf);
    Annotator::addHeaderLines(header);
}

template <class Ctx>
void DepthPerAlleleAnnotator<Ctx>::addHeaderLines(VCFHeader& header) {
    Annotator::addHeaderLines(header);
    afDeclared = headerDeclaresFormat(header, "AF");
    dpDeclared = headerDeclaresFormat(header, "DP");
}

// A family's builder: every raw key accumulates as a median.
template <class T, class A>
class NovoAnnotatorBuilder : public AlgoSpecificAnnotatorBuilder<T, A> {
public:
    using AlgoSpecificAnnotatorBuilder<T, A>::AlgoSpecificAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        return MedianRawData::create(key);
    }
};

// The strand-bias builder keeps per-allele sums for AS_SB_TABLE.
template <class T, class A>
class NovoStrandBiasBuilder : public NovoAnnotatorBuilder<T, A> {
public:
    using NovoAnnotatorBuilder<T, A>::NovoAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        if (key && std::string(key) == "AS_SB_TABLE") return std::make_unique<ASSumRawData<int>>(key, 2);
        return MedianRawData::create(key);
    }
};

// The annotator classes of the two somatic families (TrevasinNovo's and
// Trevasin's). Each family instantiates them on its own context class, so
// the two families are distinct classes, each registered through builders
// that serve only its own caller.
#pragma once

#include <string>
#include <typeinfo>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/onco/NovoAnnotationContext.h"
#include "base/Exception.h"

// The context of a site for a family's annotator: null when the site has no
// reads; std::bad_cast for a context of another class.
template <class Ctx>
Ctx* novoSiteContext(AnnotationContext& ctx) {
    if (!ctx.readClips) return nullptr;
    return &dynamic_cast<Ctx&>(ctx);
}

// The per-annotator values are computed by the calling engine's annotation
// step, which no run reaches yet: an annotator handed a site with reads
// refuses it rather than leave its keys out.
[[noreturn]] inline void refuseNovoAnnotation(const AnnotationKeyDef* keys) {
    throw RuntimeError(std::string("somatic annotation ") + keys->id + " is not available yet");
}

template <class Ctx>
class NovoAnnotator : public Annotator {
public:
    NovoAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext&, AnnotationContext& ctx) const override {
        if (novoSiteContext<Ctx>(ctx)) refuseNovoAnnotation(keys);
    }
};

template <class Ctx>
class StrandBiasAnnotator : public NovoAnnotator<Ctx> {
public:
    using NovoAnnotator<Ctx>::NovoAnnotator;
    int fisherTargetSize = 200;
};
template <class Ctx>
class PositionInReadAnnotator : public NovoAnnotator<Ctx> {
public:
    using NovoAnnotator<Ctx>::NovoAnnotator;
};
template <class Ctx>
class OxoGReadCountsAnnotator : public NovoAnnotator<Ctx> {
public:
    using NovoAnnotator<Ctx>::NovoAnnotator;
};
template <class Ctx>
class RankSumPerSampleAnnotator : public NovoAnnotator<Ctx> {
public:
    using NovoAnnotator<Ctx>::NovoAnnotator;
};
template <class Ctx>
class BaseQualSumPerAlleleAnnotator : public NovoAnnotator<Ctx> {
public:
    using NovoAnnotator<Ctx>::NovoAnnotator;
};
template <class Ctx>
class DepthPerAlleleAnnotator : public NovoAnnotator<Ctx> {
public:
    using NovoAnnotator<Ctx>::NovoAnnotator;
};
// Needs no reads: it takes the context before anything else.
template <class Ctx>
class TandemRepeatAnnotator : public Annotator {
public:
    TandemRepeatAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext&, AnnotationContext& ctx) const override {
        (void)dynamic_cast<Ctx&>(ctx);
        refuseNovoAnnotation(keys);
    }
};

// A family's builder: every raw key accumulates as a median.
template <class T, class A>
class NovoAnnotatorBuilder : public AlgoSpecificAnnotatorBuilder<T, A> {
public:
    using AlgoSpecificAnnotatorBuilder<T, A>::AlgoSpecificAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        return MedianRawData::create(key);
    }
};

// The strand-bias builder keeps per-allele forward/reverse sums for AS_SB_TABLE.
template <class T, class A>
class NovoStrandBiasBuilder : public NovoAnnotatorBuilder<T, A> {
public:
    using NovoAnnotatorBuilder<T, A>::NovoAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        if (key && std::string(key) == "AS_SB_TABLE") return std::make_unique<ASSumRawData<int>>(key, 2);
        return MedianRawData::create(key);
    }
};

// Helpers of the annotator tests: annotators made through the registries as
// a caller makes them, and value lists joined as the record prints them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace annotest {

// The annotator whose builder holds key (in the FORMAT registry when
// formatKey, else INFO), with the selected keys, after its header step
// (which may rewrite them).
inline std::unique_ptr<Annotator> make(const char* key, bool formatKey, bool gvcf, const std::vector<std::string>& info,
                                       const std::vector<std::string>& fmt) {
    AnnotatorBuilder* b =
        findAnnotatorBuilder(formatKey ? FormatAnnotatorRegistry() : InfoAnnotatorRegistry(), key, nullptr);
    EXPECT_NE(b, nullptr) << key;
    if (!b) return nullptr;
    std::unique_ptr<Annotator> a(b->create(gvcf));
    a->infoKeys.insert(info.begin(), info.end());
    a->formatKeys.insert(fmt.begin(), fmt.end());
    VCFHeader h;
    a->addHeaderLines(h);
    return a;
}

inline std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

inline std::string fmt3(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// One site of the read-based annotators: the alleles, the samples, the read
// clips with their rows of log10 likelihoods (1 + size of alts each), and the
// context and record they fill.
struct ScoredSite {
    Allele ref{"A", 1};
    std::vector<Allele> alts{Allele("C", 1)};
    std::vector<std::string> names{"S1"};
    std::vector<int> rgIndex{0};
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    AnnotationContext ctx;
    VariantContext vc;

    // Points the context at the site's data and clears the record.
    void prepare(int position, int variantType) {
        ctx.position = position;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.readClips = &clips;
        ctx.alleleLikelihoods = rows.data();
        ctx.sampleNames = &names;
        ctx.sampleReadGroupIndex = &rgIndex;
        ctx.variantType = variantType;
        vc.clear();
    }
};

}  // namespace annotest

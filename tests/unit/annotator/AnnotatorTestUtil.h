// Helpers of the annotator tests: annotators made through the registries as
// a caller makes them, and value lists joined as the record prints them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Annotator.h"
#include "VCFHeader.h"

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

}  // namespace annotest

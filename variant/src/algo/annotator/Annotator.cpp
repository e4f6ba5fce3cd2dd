/*
 * Connects annotation keys to the builders that can write them, and gives annotators output calls
 * gated by the selected keys. Registration fills two registries keyed by name, and the lookup
 * picks the best-scoring builder among those that share a key. Header definitions and value writes
 * both consult the selected key sets, so those sets must be settled before either runs.
 */
#include "algo/annotator/Annotator.h"

#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

#include <cstdarg>

AnnotatorRegistry& InfoAnnotatorRegistry() {
    // Built on first use: builders of other files may register before this
    // file's static initialisation has run.
    static AnnotatorRegistry* r = new AnnotatorRegistry;
    return *r;
}

AnnotatorRegistry& FormatAnnotatorRegistry() {
    // Never deleted, so the reference stays valid until the process ends.
    static AnnotatorRegistry* r = new AnnotatorRegistry;
    return *r;
}

void registerAnnotatorBuilder(AnnotatorBuilder* builder) {
    for (const AnnotationKeyDef* k = builder->keys; k && k->id; ++k) {
        AnnotatorRegistry& reg = k->kind == 1 ? InfoAnnotatorRegistry() : FormatAnnotatorRegistry();
        reg.emplace(k->id, builder);  // equal keys keep insertion order
    }
}

AnnotatorBuilder* findAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& key, const Algo* algo) {
    AnnotatorBuilder* best = nullptr;
    // Starting at 0 with a strict comparison rejects builders that score 0 and keeps the earlier
    // one on ties; between scores 1 and 10, the 10 wins.
    int bestScore = 0;
    auto range = registry.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        int s = it->second->score(algo);
        if (s > bestScore) {
            bestScore = s;
            best = it->second;
        }
    }
    return best;
}

void Annotator::addHeaderLines(VCFHeader& header) {
    for (const AnnotationKeyDef* k = keys; k && k->id; ++k) {
        if (k->kind == 1) {
            // Removed first so that a definition already in the header cannot survive beside, or
            // instead of, the one from this table.
            header.removeInfo(k->id);
            if (infoKeys.count(k->id)) header.addInfo(k->id, k->number, k->type, k->description);
        } else {
            header.removeFormat(k->id);
            if (formatKeys.count(k->id)) header.addFormat(k->id, k->number, k->type, k->description);
        }
    }
}

void Annotator::setInfo(VariantContext& vc, const char* key, const char* fmt, ...) const {
    if (!hasInfoKey(key)) return;
    va_list ap;
    va_start(ap, fmt);
    vc.vaddInfo(key, fmt, ap);
    va_end(ap);
}

void Annotator::setInfo(VariantContext& vc, const char* key, const int& value) const {
    // The extra format argument selects the variadic overload, so this call does not recurse.
    setInfo(vc, key, "%d", value);
}

void Annotator::setInfo(VariantContext& vc, const char* key, const double& value) const {
    setInfo(vc, key, "%.2f", value);
}

void Annotator::setFormat(VariantContext& vc, const char* sample, const char* key, const char* fmt, ...) const {
    if (!hasFormatKey(key)) return;
    va_list ap;
    va_start(ap, fmt);
    vc.vaddFormat(sample, key, fmt, ap);
    va_end(ap);
}

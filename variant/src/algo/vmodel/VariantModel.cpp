/*
 * Keeps model builders in one shared name map as bare pointers it never deletes; adding a name
 * twice overwrites the first entry, and looking up an unknown one gives null.
 */
#include "algo/vmodel/VariantModel.h"

#include <cstdio>

VariantModelRegistry::Map& VariantModelRegistry::builders() {
    static Map map;
    return map;
}

void VariantModelRegistry::add(const std::string& name, VariantModelBuilder* builder) {
    builders()[name] = builder;
}

VariantModelBuilder* VariantModelRegistry::find(const std::string& name) {
    const Map& map = builders();
    auto it = map.find(name);
    if (it != map.end()) return it->second;
    std::fprintf(stderr, "Unknown variant model %s\n", name.c_str());
    return nullptr;
}

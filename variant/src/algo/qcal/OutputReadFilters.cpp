/*
 * Looks the kind up in the read-filter registry and lets the entry found there create the filter;
 * an unknown kind gives null.
 */
#include "algo/qcal/OutputReadFilters.h"

#include <cstdio>

#include "readdata/reads/ReadFilterRegistry.h"

std::unique_ptr<ReadFilter> createOutputReadFilter(const char* kind, const char* instance, const char* args) {
    ReadFilterRegistry& registry = readFilterRegistry();
    auto it = registry.find(kind);
    if (it == registry.end()) {
        fprintf(stderr, "Unknown ReadFilter %s\n", kind);
        return nullptr;
    }
    return it->second->create(instance, args);
}

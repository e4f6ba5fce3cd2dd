#include "OutputReadFilters.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "Read.h"
#include "ReadFilterRegistry.h"
#include "TextUtil.h"

namespace {

struct FlagName {
    const char* name;
    uint32_t bit;
};

const FlagName kFlagNames[] = {
    {"PAIRED", 0x1},     {"PROPER_PAIR", 0x2}, {"UNMAP", 0x4},      {"MUNMAP", 0x8},
    {"REVERSE", 0x10},   {"MREVERSE", 0x20},   {"READ1", 0x40},     {"READ2", 0x80},
    {"SECONDARY", 0x100}, {"QCFAIL", 0x200},   {"DUP", 0x400},      {"SUPPLEMENTARY", 0x800},
};

void printInvalidFlagValue(const std::string& name, const char* args) {
    fprintf(stderr, "%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n",
            name.c_str(), args);
}

}  // namespace

int parseFlagExpression(const char* text, uint32_t* out) {
    *out = 0;
    std::vector<std::string> parts;
    splitString(text, "+", parts);
    for (const std::string& part : parts) {
        uint32_t v = 0;
        if (parseUIntInRange(part.c_str(), 0, 0xFFFFFFFFu, &v) == 0) {
            if (v >= 0x80000000u) return -1;
            *out |= v;
            continue;
        }
        bool found = false;
        for (const FlagName& f : kFlagNames) {
            if (strcasecmp(f.name, part.c_str()) == 0) {
                *out |= f.bit;
                found = true;
                break;
            }
        }
        if (!found) return -1;
    }
    return 0;
}

Read* OutputFlagFilter::apply(Read* read) {
    return values.count(read->combinedFlag() & mask) ? read : nullptr;
}

bool OutputFlagFilter::setOptions(const char* args) {
    if (!args) return true;
    std::vector<std::string> pieces;
    splitString(args, ":", pieces);
    uint32_t m = 0;
    if (pieces.size() != 2 || parseFlagExpression(pieces[0].c_str(), &m) < 0) {
        printInvalidFlagValue(name, args);
        return false;
    }
    mask = m;
    std::vector<std::string> items;
    splitString(pieces[1].c_str(), ",", items);
    for (const std::string& item : items) {
        uint32_t v = 0;
        if (parseFlagExpression(item.c_str(), &v) < 0) {
            printInvalidFlagValue(name, args);
            return false;
        }
        if (v & ~mask) {
            fprintf(stderr, "%s: Invalid value %u, having bits not included mask\n",
                    name.c_str(), v);
            return false;
        }
        values.insert(v);
    }
    return true;
}

ReadTransform* OutputFlagFilter::clone(FAHandle*) const {
    OutputFlagFilter* f = new OutputFlagFilter(name);
    f->mask = mask;
    f->values = values;
    return f;
}

Read* OutputMapQualFilter::apply(Read* read) {
    uint32_t q = read->mapq;
    return q >= minMapQual && q <= maxMapQual ? read : nullptr;
}

bool OutputMapQualFilter::setOptions(const char* args) {
    if (!args) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    bool ok = true;
    for (const auto& e : kv) {
        uint32_t* field = nullptr;
        if (e.first == "min_map_qual")
            field = &minMapQual;
        else if (e.first == "max_map_qual")
            field = &maxMapQual;
        if (!field) {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), e.first.c_str());
            ok = false;
            continue;
        }
        int rc = parseUIntInRange(e.second.c_str(), 0, 255, field);
        if (rc == 22) {
            fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), e.first.c_str(),
                    e.second.c_str());
            ok = false;
        } else if (rc == 34) {
            fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), e.first.c_str(),
                    e.second.c_str(), outOfRangeText(0, 255).c_str());
            ok = false;
        }
    }
    if (ok && minMapQual > maxMapQual) {
        fprintf(stderr, "%s: min_map_qual %u is larger than max_map_qual %u\n",
                name.c_str(), minMapQual, maxMapQual);
        ok = false;
    }
    return ok;
}

ReadTransform* OutputMapQualFilter::clone(FAHandle*) const {
    OutputMapQualFilter* f = new OutputMapQualFilter(name);
    f->minMapQual = minMapQual;
    f->maxMapQual = maxMapQual;
    return f;
}

ReadFilter* createOutputReadFilter(const char* kind, const char* instance, const char* args) {
    ReadFilterRegistry& registry = readFilterRegistry();
    auto it = registry.find(kind);
    if (it != registry.end()) return it->second->create(instance, args);

    ReadFilter* f = nullptr;
    if (!strcmp(kind, "ReadFlagFilter"))
        f = new OutputFlagFilter(instance);
    else if (!strcmp(kind, "MapQualFilter"))
        f = new OutputMapQualFilter(instance);
    if (!f) {
        fprintf(stderr, "Unknown ReadFilter %s\n", kind);
        return nullptr;
    }
    if (!f->setOptions(args)) {
        delete f;
        return nullptr;
    }
    return f;
}

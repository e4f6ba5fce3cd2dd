// Output filters of the read-writing algos. A filter kind is taken from the
// read-filter registry when it is registered there; until the flag and
// mapping-quality filters join the registry, built-in forms with the same
// option syntax stand in for them.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ReadFilter.h"

// MASK:V1[,V2,...], each a flag expression (numbers or flag names joined by
// "+"): a read passes when its flag word under MASK is one of the values.
class OutputFlagFilter : public ReadFilter {
public:
    explicit OutputFlagFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    ReadTransform* clone(FAHandle* reference) const override;

    uint32_t mask = 0;
    std::set<uint32_t> values;
};

// min_map_qual=N,max_map_qual=M (bounds 0 to 255, inclusive).
class OutputMapQualFilter : public ReadFilter {
public:
    explicit OutputMapQualFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    ReadTransform* clone(FAHandle* reference) const override;

    uint32_t minMapQual = 0;
    uint32_t maxMapQual = 255;
};

// "+"-joined numbers or flag names (any case) ORed into *out: 0, or -1 for
// a part that is neither (or a number of 0x80000000 and above).
int parseFlagExpression(const char* text, uint32_t* out);

// A filter of the registry's kind `kind` ("ReadFlagFilter" or
// "MapQualFilter") named `instance`, configured by args; the built-in
// stand-in when the registry has no such kind. Null when the options are not
// accepted (the filter has printed why) or the kind is unknown ("Unknown
// ReadFilter %s\n" printed).
ReadFilter* createOutputReadFilter(const char* kind, const char* instance, const char* args);

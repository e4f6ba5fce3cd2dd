// Keeps or removes reads by name: inline names, text lists, or LMDB name
// databases (".db"), each on the include or the exclude side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"
#include "readdata/filters/StringSet.h"

class ReadNameFilter : public ReadFilter {
public:
    explicit ReadNameFilter(const std::string& name) : ReadFilter(name) {}

    // Groups separated by ';', items by ',': include=, exclude=, mark_dup,
    // read_name=a|b, read_name_file=path|path.
    bool setOptions(const char* args) override;
    // An excluded read is dropped (or, with mark_dup, passed flagged as a
    // duplicate); with include sets only their names pass.
    Read* apply(Read* read) override;
    // Clones share the sets, which the filter the builder made keeps alive
    // for the whole run.
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override {
        return std::make_unique<ReadNameFilter>(*this);
    }
    static void printUsage(const char* name);

    std::vector<std::shared_ptr<StringSetBase>> includeSets;
    std::vector<std::shared_ptr<StringSetBase>> excludeSets;
    uint32_t markFlags = 0;
};

#include "readdata/reads/ReadFilterRegistry.h"

#include <cstdio>
#include <cstring>

#include "base/RunExit.h"

ReadFilterRegistry& readFilterRegistry() {
    static ReadFilterRegistry registry;
    return registry;
}

void registerReadFilter(const char* name, ReadFilterBuilder* builder) {
    readFilterRegistry()[name] = builder;
}

std::unique_ptr<ReadFilter> makeReadFilter(const char* spec) {
    const char* comma = strchr(spec, ',');
    std::string name = comma ? std::string(spec, comma) : std::string(spec);
    const char* args = comma ? comma + 1 : nullptr;
    auto it = readFilterRegistry().find(name);
    if (it == readFilterRegistry().end()) {
        fprintf(stderr, "Unknown ReadFilter %s\n", name.c_str());
        return nullptr;
    }
    return it->second->create(name.c_str(), args);
}

void readFilterHelp(int count, char** words) {
    const ReadFilterRegistry& reg = readFilterRegistry();
    if (count <= 1) {
        fprintf(stderr, "\nAvailable read filters:\n");
        for (const auto& kv : reg)
            if (kv.second->listed()) fprintf(stderr, "  %s\n", kv.first.c_str());
        // The internal kinds are accepted by --read_filter too: name them.
        fprintf(stderr, "\nOther read filters:\n");
        for (const auto& kv : reg)
            if (!kv.second->listed()) fprintf(stderr, "  %s\n", kv.first.c_str());
        fprintf(stderr, "\nFor specific read filter help information, type\n");
        fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return;
    }
    for (int i = 1; i < count; ++i) {
        auto it = reg.find(words[i]);
        if (it == reg.end()) {
            fprintf(stderr, "Unknown read filter %s\n", words[i]);
            throw RunExit(1);
        }
        it->second->printHelp(words[i]);
    }
}

#include "readdata/genome/DebugLocations.h"

#include <cstdlib>
#include <cstring>
#include <string>

void DebugLocations::parse(const char* value) {
    level = 1;
    loci.clear();
    texts.clear();
    std::string text = value;
    const size_t hash = text.find('#');
    if (hash != std::string::npos) {
        level = int(std::strtol(text.c_str() + hash + 1, nullptr, 10));
        text.resize(hash);
    }
    size_t p = 0;
    while (p < text.size()) {
        size_t q = text.find(',', p);
        if (q == std::string::npos) q = text.size();
        if (q > p) {
            std::unique_ptr<char[]> buf(new char[q - p + 1]);
            memcpy(buf.get(), text.data() + p, q - p);
            buf[q - p] = 0;
            Interval iv;
            if (iv.parse(buf.get())) {
                loci.push_back(iv);
                texts.push_back(std::move(buf));
            }
        }
        p = q + 1;
    }
}

int DebugLocations::levelFor(const char* contig, Locus begin, Locus end) const {
    for (const Interval& iv : loci) {
        if (!strcmp(iv.contig, "*")) return level;
        if (contig && !strcmp(iv.contig, contig) && iv.start < end && begin < iv.end) return level;
    }
    return 0;
}

// Clip records and random bases for the tests of the structural-variant core.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "algo/DIze/BaseBlockPool.h"
#include "algo/DIze/PackedBases.h"
#include "algo/DIze/PointMtStruct.h"
#include "algo/DIze/SvVcfWriter.h"

namespace clipfix {

inline std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = kBaseLetters[rng() & 3];
    return s;
}

// A clip record from its clip and anchor in reference orientation; the
// evidence end is pos + 1 as the evidence files hold it.
inline PointMtStruct clip(BaseBlockPool& pool, char side, uint32_t pos, const std::string& clipText,
                          const std::string& anchor, uint32_t support = 10, uint32_t mapqSum = 600,
                          uint32_t depth = 20) {
    PointMtStruct r;
    r.side = side;
    r.pos = pos;
    r.end = pos + 1;
    r.rct = support;
    r.tmapq = mapqSum;
    r.rd = depth;
    r.setSequences(clipText, anchor, pool, "test");
    return r;
}

// A memory stream for the record writers; text() closes it once.
struct MemOut {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    SvVcfSink sink() const { return SvVcfSink{f, false}; }
    std::string text() {
        if (f) std::fclose(f);
        f = nullptr;
        return std::string(buf, len);
    }
    ~MemOut() {
        if (f) std::fclose(f);
        std::free(buf);
    }
};

}  // namespace clipfix

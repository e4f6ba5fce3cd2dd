// Hand-made minimizers and indexes for the minimizer lookup tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/minimizer/MinimizerSearch.h"

namespace minimizer_test {

using MinimizerAligner::Minimizer;

inline uint64_t word(uint32_t cid, uint32_t pos, uint32_t strand) {
    return uint64_t(cid) << 32 | uint64_t(pos) << 1 | strand;
}

inline Minimizer mini(uint64_t key, uint32_t cid, uint32_t pos, uint32_t strand = 0) {
    Minimizer m;
    m.x = key << 8 | 5;
    m.y = word(cid, pos, strand);
    return m;
}

// Keys at the given positions (strand 0) of cid.
inline std::vector<Minimizer> chain(uint32_t cid, const std::vector<uint64_t>& keys,
                                    const std::vector<uint32_t>& pos) {
    std::vector<Minimizer> out;
    for (size_t i = 0; i < keys.size(); ++i) out.push_back(mini(keys[i], cid, pos[i]));
    return out;
}

inline std::vector<uint32_t> steps(size_t n, uint32_t first, uint32_t step) {
    std::vector<uint32_t> p;
    for (size_t i = 0; i < n; ++i) p.push_back(first + uint32_t(i) * step);
    return p;
}

inline MinimizerAligner::Param smallParam() {
    MinimizerAligner::Param p;
    p.k = 5;
    p.w = 3;
    return p;
}

// Sequences named "s<cid>" of length 1000.
struct Index {
    MinimizerAligner::MinimerIndex idx;
    std::vector<std::string> names;
    Index() { names.reserve(256); }
    void add(int32_t cid, const std::vector<Minimizer>& ms) {
        names.push_back("s" + std::to_string(cid));
        idx.addSequence(cid, names.back().c_str(), 1000, ms);
    }
    void build(const MinimizerAligner::Param& p) { ASSERT_TRUE(idx.build(p)); }

    // n random sequences of len bases under cids 0.., each passed to edit
    // (when given) before it is sketched with p; the index is not built.
    std::vector<std::string> addRandom(std::mt19937& rng, int n, size_t len, const MinimizerAligner::Param& p,
                                       const std::function<void(int, std::string&)>& edit = {}) {
        std::vector<std::string> seqs;
        for (int cid = 0; cid < n; ++cid) {
            std::string s;
            for (size_t i = 0; i < len; ++i) s += "ACGT"[rng() % 4];
            if (edit) edit(cid, s);
            seqs.push_back(s);
            std::vector<Minimizer> ms;
            EXPECT_TRUE(MinimizerAligner::sketch(s.data(), int32_t(s.size()), p, uint32_t(cid), ms));
            add(cid, ms);
        }
        return seqs;
    }
};

}  // namespace minimizer_test

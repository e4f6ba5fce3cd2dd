// Arguments that build a haplotype somatic caller in merge mode, which needs
// no reads or reference: "--merge" with an output that is never written.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/algo/Algo.h"

struct MergeModeArgs {
    explicit MergeModeArgs(const char* algo = "X") {
        ctx.mode = MODE_NON_TRAVERSAL;
        out = ::testing::TempDir() + "never_written.vcf.gz";
        words = {algo, "--merge", out, out + ".part"};
        for (auto& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }

    AlgoContext ctx;
    std::string out;
    std::vector<std::string> words;
    std::vector<char*> argv;
};

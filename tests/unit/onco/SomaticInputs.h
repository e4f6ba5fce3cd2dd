// The reference and a header-only BAM whose read groups carry the samples,
// as a somatic caller's context sees them.
#pragma once

#include <getopt.h>

#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "algo/algo/AlgoContext.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

struct Inputs {
    testutil::TempDir dir{"pardune_cfg"};
    FAHandle ref{QV_TESTDATA_DIR "/ref.fa"};
    std::unique_ptr<BAMHandle> bam;
    std::vector<BAMHandle*> handles;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;

    explicit Inputs(const std::vector<std::string>& samples) {
        std::string sam = "@HD\\tVN:1.5\\tSO:coordinate\\n@SQ\\tSN:chr1\\tLN:20000\\n@SQ\\tSN:chr2\\tLN:15000\\n"
                          "@SQ\\tSN:chr3\\tLN:13502\\n";
        for (size_t i = 0; i < samples.size(); ++i)
            sam += "@RG\\tID:g" + std::to_string(i) + "\\tSM:" + samples[i] + "\\n";
        const std::string path = dir.file("in.bam");
        testutil::runOutput("printf '" + sam + "' | samtools view -b -o " + path + " - && samtools index " + path);
        bam = openBamFile(path.c_str(), nullptr, 1);
        handles.push_back(bam.get());
        cache.reset(new ReadCache(handles));
        ctx.reference = &ref;
        ctx.reads = cache.get();
        ctx.commandLine = "driver -r ref.fa -i in.bam";
    }
};


// An algo built from its words (the name first), as the driver builds it.
template <class A>
std::unique_ptr<A> buildAlgo(const AlgoContext& ctx, const char* name, std::vector<std::string> args) {
    args.insert(args.begin(), name);
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    optind = 1;
    return std::make_unique<A>(ctx, int(args.size()), argv.data());
}

// A Genotyper built over the pileup fixture (testdata/gt_*: two samples S1,
// S2) whose engines work on a reference window the test gives, and an
// engine that keeps the records it writes instead of writing them.
#pragma once

#include <getopt.h>

#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "readdata/genome/FAHandle.h"
#include "algo/vcall/Genotyper.h"
#include "../readdata/ReadTestUtil.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace gttest {

// A reference of n bases in which no base equals the one before it, so that
// no indel can slide.
inline std::string randomReference(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const char b = "ACGT"[rng() % 4];
        if (s.empty() || s.back() != b) s += b;
    }
    return s;
}

struct Written {
    int pos;
    std::string ref;
    std::vector<std::string> alts;
    double qual;
};

class CaptureEngine : public Genotyper::Engine {
public:
    using Genotyper::Engine::Engine;
    std::vector<Written> written;
    void writeRecord(VariantContext& rec) override {
        Written w{rec.pos, std::string(rec.ref.bases, size_t(rec.ref.length)), {}, rec.qual};
        for (const Allele& a : rec.alts) w.alts.emplace_back(a.bases, size_t(a.length));
        written.push_back(w);
    }
};

// A driver context over the fixture's reference and reads, either of them
// left out on request.
struct FixtureInputs {
    AlgoContext ctx;
    std::unique_ptr<FAHandle> fa;
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    std::unique_ptr<ReadCache> cache;  // reads through the handles

    explicit FixtureInputs(bool reference = true, bool reads = true) {
        if (reference) {
            fa.reset(new FAHandle((std::string(QV_TESTDATA_DIR) + "/gt_ref.fa").c_str()));
            ctx.reference = fa.get();
        }
        if (reads) {
            owned.push_back(openBamFile((std::string(QV_TESTDATA_DIR) + "/gt_sample.bam").c_str(), nullptr, 1));
            handles.push_back(owned.back().get());
            cache.reset(new ReadCache(handles));
            ctx.reads = cache.get();
        }
    }
};

// The algo needs a reference and read input to be built; the tests then give
// its engines their own reference window [0, window.size()) and reads.
struct Caller : FixtureInputs {
    std::unique_ptr<Genotyper> algo;
    std::string window;

    Caller(std::vector<std::string> args, std::string refWindow, Locus shardBegin, Locus shardEnd)
        : window(std::move(refWindow)) {
        ctx.shard.contig = "gt1";
        ctx.shard.begin = shardBegin;
        ctx.shard.end = shardEnd;
        args.insert(args.begin(), "Genotyper");
        args.push_back("out.vcf");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        optind = 1;
        algo.reset(new Genotyper(ctx, int(args.size()), argv.data()));
    }
    std::unique_ptr<CaptureEngine> engine() {
        std::unique_ptr<CaptureEngine> e(new CaptureEngine(ctx, *algo));
        e->refWindowStart = 0;
        e->refWindowEnd = Locus(window.size());
        e->refWindow.assign(window.begin(), window.end());
        e->shardEnd = ctx.shard.end;
        return e;
    }
};

// Reads built in memory for the samples 0 and 1, each with a read group of
// its own; the set owns them.
struct ReadSet {
    ReadGroup groups[2];
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;

    ReadSet() {
        groups[0].sampleIndex = 0;
        groups[1].sampleIndex = 1;
    }
    Read* add(const readtest::RecordSpec& s, int sample = 0) {
        owned.push_back(readtest::makeRead(s));
        owned.back()->rg = &groups[sample];
        list.push_back(owned.back().get());
        return owned.back().get();
    }
};

}  // namespace gttest

// Test scaffolding the haplotype callers' unit tests share: a caller built
// on the fixture inputs whose engines get their own reference window, and
// one site's alleles built from its allele-map entries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "GenotyperTestHarness.h"
#include "algo/vcall/SiteGenotyping.h"

namespace gttest {

// Algo A built from the arguments (its name first, out.vcf last) over the
// shard gt1:[0, 1000); engine() makes an engine E with the reference window
// [0, window.size()).
template <class A, class E>
struct HaplotypeCallerFixture : FixtureInputs {
    std::unique_ptr<A> algo;
    std::string window;

    HaplotypeCallerFixture(const char* name, std::vector<std::string> args, std::string refWindow)
        : window(std::move(refWindow)) {
        ctx.shard.contig = "gt1";
        ctx.shard.begin = 0;
        ctx.shard.end = 1000;
        args.insert(args.begin(), name);
        args.push_back("out.vcf");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        optind = 1;
        algo.reset(new A(ctx, int(args.size()), argv.data()));
    }
    std::unique_ptr<E> engine() {
        std::unique_ptr<E> e(new E(ctx, *algo));
        e->refWindowStart = 0;
        e->refWindowEnd = Locus(window.size());
        e->refWindow.assign(window.begin(), window.end());
        e->shardBegin = ctx.shard.begin;
        e->shardEnd = ctx.shard.end;
        return e;
    }
};

// One site's ALTs from its entries, as site genotyping builds them.
struct SiteBuild {
    std::vector<RegionVariant> entries;
    std::vector<char> store;
    size_t used = 0;
    std::vector<uint8_t> bits;
    std::vector<Allele> alts;
    sitegenotype::SiteAlleles site;
    int32_t v = 0;

    void build(const char* ref, size_t numHaps, bool givenMode = false, bool gvcf = false) {
        v = sitegenotype::siteRefLength(entries, givenMode);
        store.assign(sitegenotype::rebuiltBytes(entries, v), 0);
        used = 0;
        sitegenotype::buildSiteAlleles(entries, ref, v, numHaps, givenMode, gvcf, store, used, bits, alts, site);
    }
};

}  // namespace gttest

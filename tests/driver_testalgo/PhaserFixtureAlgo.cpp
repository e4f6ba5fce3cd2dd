// A hidden algo for the end-to-end tests of the variant phaser's output and
// merging: VariantPhaser with engines that skip read gathering and return
// hand-built blocks and BED regions read from the input VCF's ID column.
// Linked only into the test build of the driver.
//
// An ID "b<k>_<a><b>[P][A]" makes the record a variant of block k with
// allele a on the first haplotype and b on the second; P tags it poor, A
// gives the block a different alternative. A block spans its first to last
// variant; each shard gets the part inside it, with one shared read that
// joins the parts in merge.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/VariantPhaser.h"
#include "readdata/vcf/VCFCache.h"

namespace {

struct FixtureVariant {
    const VCFCache::Event* record = nullptr;
    int hap0 = 0, hap1 = 0;
    bool poor = false, otherAlt = false;
};

// False unless id has the fixture form.
bool parseId(const char* id, int& block, FixtureVariant& v) {
    if (id[0] != 'b' || !isdigit(static_cast<unsigned char>(id[1]))) return false;
    const char* p = id + 1;
    block = 0;
    while (isdigit(static_cast<unsigned char>(*p))) block = block * 10 + (*p++ - '0');
    if (p[0] != '_' || !isdigit(static_cast<unsigned char>(p[1])) || !isdigit(static_cast<unsigned char>(p[2])))
        return false;
    v.hap0 = p[1] - '0';
    v.hap1 = p[2] - '0';
    for (p += 3; *p && *p != '\t'; ++p) {
        if (*p == 'P') v.poor = true;
        else if (*p == 'A') v.otherAlt = true;
        else return false;
    }
    return true;
}

class PhaserFixture : public VariantPhaser {
public:
    class FixtureEngine;
    PhaserFixture(const AlgoContext& ctx, int argc, char** argv) : VariantPhaser(ctx, argc, argv) {}
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
};

class PhaserFixture::FixtureEngine : public VariantPhaser::Engine {
public:
    FixtureEngine(const AlgoContext& ctx, VariantPhaser& algo) : VariantPhaser::Engine(ctx, algo) {}

    void init() override {
        VariantPhaser::Engine::init();
        if (context.mode == MODE_HELP || !vcfcache || !context.contig) return;
        const Locus sb = context.shard.begin, se = context.shard.end;
        vcfcache->prefetch(0, Locus(context.contig->length));
        std::vector<const VCFCache::Event*> recs;
        vcfcache->fetchRecords(0, Locus(context.contig->length), recs);
        std::map<int, std::vector<FixtureVariant>> byBlock;
        for (const VCFCache::Event* r : recs) {
            int k = 0;
            FixtureVariant v;
            v.record = r;
            if (parseId(r->column(VCFCache::Event::ID), k, v)) byBlock[k].push_back(v);
        }
        std::vector<std::unique_ptr<PhaseBlock>> built;
        for (const auto& kv : byBlock) {
            const uint32_t S = kv.second.front().record->pos, E = kv.second.back().record->pos + 1;
            if (E <= sb || S >= se) continue;
            auto pb = std::make_unique<PhaseBlock>();
            pb->chr = context.shard.contig;
            pb->s = pb->ext_s = std::max(S, uint32_t(sb));
            pb->e = pb->ext_e = std::min(E, uint32_t(se));
            pb->rs = S;
            pb->re = E;
            pb->haps.resize(2);
            pb->indel_haps.resize(2);
            for (const FixtureVariant& v : kv.second) {
                if (v.record->pos < sb || v.record->pos >= se) continue;
                const uint8_t tag = v.poor ? PHASER::TAG_POOR : 0;
                PHASER::SNPEvent snp;
                PHASER::INDELEvent indel;
                if (snp.assign(*v.record)) {
                    if (v.otherAlt) snp.alts.push_back('N');
                    pb->variants.push_back(snp);
                    pb->variant_tags.push_back(tag);
                    pb->haps[0].push_back(v.hap0);
                    pb->haps[1].push_back(v.hap1);
                } else if (indel.assign(*v.record)) {
                    pb->indels.push_back(indel);
                    pb->indel_tags.push_back(tag);
                    pb->indel_haps[0].push_back(v.hap0);
                    pb->indel_haps[1].push_back(v.hap1);
                }
            }
            PHASER::ReadPhase read;
            read.start = int32_t(S);
            read.end = int32_t(E);
            read.lik = {0.0, -10.0};
            pb->reads["read" + std::to_string(kv.first)] = read;
            built.push_back(std::move(pb));
        }
        std::sort(built.begin(), built.end(), [](const auto& a, const auto& b) { return a->s < b->s; });
        for (auto& pb : built) {
            std::deque<PhaseRegion> regions;
            regions.push_back({context.shard.contig, pb->s, pb->e, PHASER::REGION_PHASED});
            blockRegions.push_back(std::move(regions));
            blocks.push_back(std::move(pb));
        }
    }

    // The blocks are built: no read gathering or region cutting.
    void exec(Locus, Locus) override {}
};

Algo::Engine* PhaserFixture::createEngine(const AlgoContext& ctx) { return new FixtureEngine(ctx, *this); }

}  // namespace

TemplateAlgoBuilder<PhaserFixture> phaserFixtureBuilder("PhaserFixture", "_test");

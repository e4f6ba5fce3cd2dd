// Clip records, a contig table of chr1 and chr2 and the context of the
// passes that score and write connected pairs, for their tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "ClipFixtures.h"
#include "algo/DIze/junction/PairResolve.h"

namespace clipfix {

struct PassFixture {
    BaseBlockPool pool;
    std::vector<Contig> contigs{2};
    std::vector<const Contig*> table;
    std::vector<PMUGroup> groups;
    std::vector<std::unique_ptr<PointMtStruct>> records;
    MemOut out;
    PairPassContext ctx;
    unsigned bnd = 0;
    int ins = 0;

    PassFixture() {
        contigs[0].name = "chr1";
        contigs[1].name = "chr2";
        table = {&contigs[0], &contigs[1]};
        ctx.out = out.sink();
        ctx.contigs = &table;
        ctx.groups = &groups;
    }
    PointMtStruct* record(char side, uint32_t pos, size_t clipLength = 30, uint32_t support = 10,
                          size_t anchor = 30, uint32_t mapqSum = 600) {
        records.push_back(std::make_unique<PointMtStruct>(clip(pool, side, pos, "G" + std::string(clipLength - 1, 'A'),
                                                               "C" + std::string(anchor - 1, 'T'), support, mapqSum)));
        return records.back().get();
    }
    // A breakend pair (a, b) at their positions on the given contigs.
    std::unique_ptr<BNDIndex> pair(PointMtStruct* a, PointMtStruct* b, uint32_t c1 = 0, uint32_t c2 = 0) {
        auto p = std::make_unique<BNDIndex>();
        p->first = a;
        p->second = b;
        p->contig1 = c1;
        p->contig2 = c2;
        p->pos1 = a->pos;
        p->pos2 = b->pos;
        p->support1 = p->support2 = 40;
        return p;
    }
    std::vector<std::string> lines() { return testutil::lines(out.text()); }
};

}  // namespace clipfix

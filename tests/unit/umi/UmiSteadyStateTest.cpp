// Scoring, sampling and folding allocate nothing once a thread is warm.
#include <gtest/gtest.h>

#include <vector>

#include "../AllocationCounter.h"
#include "algo/umi/UmiBranchTreeModel.h"

using namespace UMI_MODEL;

// Builds base and indel models, observation families and count columns up front, then runs one
// fixed round of scoring, sampling, folding and lookup calls twice. The first round may allocate;
// the second must leave the allocation counter as it was. Everything the calls take or write to is
// made outside the round, so any allocation counted belongs to the calls themselves.
TEST(UmiSteadyState, NoAllocationOnceWarm) {
    PCRAsBranchTreeBaseErrorModel base;
    const double r[3] = {1e-3, 4e-4, 1e-4};
    base.setup(0, r, 3);
    PCRAsBranchTreeIndelErrorModel indel;
    const double ir[4] = {1e-3, 0.3, 2e-3, 0.25};
    indel.setup(10, ir, 4);
    IndelErrorModel plain;
    plain.initTransMatrix(ir, ir + 2, 10, nullptr);

    std::vector<std::vector<bq_t>> families;
    for (int n = 2; n <= 30; ++n) {
        std::vector<bq_t> f;
        for (int i = 0; i < n; ++i) f.push_back({(int8_t)(i % 5 == 0 ? 1 : 0), (uint8_t)(20 + i)});
        families.push_back(f);
    }
    std::vector<bq_t> indels = {{0, 0}, {1, 0}, {0, 0}, {-2, 0}};
    std::vector<bq_pair_t> pairs = {{{0, 30}, {0, 30}}, {{1, 20}, {0, 35}}, {{2, 25}, {2, 25}}};
    // A family of 300 observations is sampled as well as families[12], which holds 14 because
    // sizes start at 2.
    std::vector<bq_t> many(300, bq_t{0, 30});
    LocusAlleleCount lac({{0, 0, 1000}});
    std::vector<std::vector<std::vector<bq_t>>> columns;
    for (const auto& f : families) columns.push_back({f});
    int32_t ref[1] = {5};
    double lik[22];

    auto round = [&] {
        for (size_t i = 0; i < families.size(); ++i) {
            base.applySingles(families[i], lik);
            lac.accumSingles(0, 1, ref, columns[i], true, 4);
        }
        base.applyPairs(pairs, lik);
        base.applyModel(&indels, &pairs, lik);
        indel.applySingles(indels, lik);
        indel.applyModel(&indels, nullptr, lik);
        plain.applyModelMany(lik, 22);
        (void)sampleFamily(many);
        (void)sampleFamily(families[12]);
        for (int pos = 0; pos < 1000; ++pos) (void)lac.lookup(0, pos);
    };
    // This round must stay ahead of the counter reading, since one-time allocations are allowed
    // only here.
    round();
    const long before = t_allocations;
    round();
    EXPECT_EQ(t_allocations - before, 0);
}

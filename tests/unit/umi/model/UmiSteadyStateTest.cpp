// Scoring, sampling and folding allocate nothing once a thread is warm.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../AllocationCounter.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/model/UmiObservations.h"

using namespace UMI_MODEL;

// Runs the same round twice on one thread. The first pass may grow whatever buffers the calls keep
// between uses; the second must leave t_allocations where it was.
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
        // Every fifth reading shows base 1 and the rest base 0, and the qualities run from 20 up
        // to 49 in the largest family.
        for (int i = 0; i < n; ++i) f.push_back({(int8_t)(i % 5 == 0 ? 1 : 0), (uint8_t)(20 + i)});
        families.push_back(f);
    }
    std::vector<bq_t> indels = {{0, 0}, {1, 0}, {0, 0}, {-2, 0}};
    std::vector<bq_pair_t> pairs = {{{0, 30}, {0, 30}}, {{1, 20}, {0, 35}}, {{2, 25}, {2, 25}}};
    // 300 readings exceed the 256 family sizes that shuffleTable() has rows for, so sampleFamily
    // must pick eight without the table. families[12], with 14 readings, takes the table path.
    std::vector<bq_t> many(300, bq_t{0, 30});
    LocusAlleleCount lac({{0, 0, 1000}});
    std::vector<std::vector<std::vector<bq_t>>> columns;
    // Built before the lambda, because a column vector made inside the round would itself be
    // counted as an allocation.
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
    round();
    const long before = t_allocations;
    round();
    EXPECT_EQ(t_allocations - before, 0);
}

// Both observation walks over a family of ten reads of 150 bases (four
// overlapping pairs, then two single reads) with a consensus insertion and
// deletion.
TEST(UmiSteadyState, ObservationWalksAllocateNothingOnceWarm) {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    std::vector<std::pair<int, int>> clips;
    const char* cigars[5] = {"60M2I40M3D48M", "150M", "62M1I87M", "5S55M2I40M3D45M3S", "60M2I40M1D48M"};
    for (int i = 0; i < 10; ++i) {
        // Reads 0 to 7 share a name two by two (p0 to p3) and so form pairs; reads 8 and 9 get
        // names of their own.
        const std::string name = i < 8 ? "p" + std::to_string(i / 2) : "s" + std::to_string(i);
        owned.push_back(readtest::makeRead(readtest::RecordSpec(name, 0, 0, 1000 + (i % 3), cigars[i % 5])));
        reads.push_back(owned.back().get());
        int l, t;
        reads.back()->getSoftClips(l, t);
        clips.emplace_back(l, t);
    }
    const std::vector<uint32_t> cons = readtest::parseCigar("60M2I40M3D50M");
    // The consensus has 60+2+40+50 = 152 bases but spans 60+40+3+50 = 153 reference positions,
    // hence the mask of 153 and the window 1000 to 1153. The deletion follows 60+40 matched
    // positions, so mask entries 100 to 102 hold 2.
    const int length = 152;
    std::vector<uint8_t> mask(153, 0);
    for (int i = 100; i < 103; ++i) mask[size_t(i)] = 2;
    SimpleBaseErrorModelWithLookupTable baseModel;
    baseModel.initLookupTable(0, true, 1e-3);
    IndelErrorModel indelModel;
    const double ir[4] = {1e-3, 0.3, 2e-3, 0.25};
    indelModel.initTransMatrix(ir, ir + 2, 10, nullptr);
    RepAwareErrorModel baseCtx, indelCtx;
    baseCtx.model = &baseModel;
    baseCtx.initContext(0, length, nullptr);
    indelCtx.model = &indelModel;
    indelCtx.initContext(0, length, nullptr);
    std::vector<double> lik(size_t(length + 1) * 22);
    std::vector<int> counts(size_t(length + 1) * 22);
    auto round = [&] {
        // Each walk starts from likelihoods of 1.0, so the rounds do the same work and the values
        // do not drift from one to the next.
        std::fill(lik.begin(), lik.end(), 1.0);
        accumBaseObservations(baseCtx, 10, reads, nullptr, clips, 1000, 1153, length, mask, cons, lik.data(),
                              counts.data(), nullptr, false);
        std::fill(lik.begin(), lik.end(), 1.0);
        accumIndelObservations(indelCtx, reads, nullptr, clips, 1000, 1153, length, mask, cons, lik.data(),
                               counts.data(), nullptr, nullptr, nullptr, nullptr, nullptr, false);
    };
    round();
    round();
    const long before = t_allocations;
    round();
    EXPECT_EQ(t_allocations - before, 0);
    // A walk that gathered nothing would also allocate nothing, so these two checks show that
    // pairs and single readings really were collected.
    EXPECT_FALSE(baseAccumulator().pairs.empty());
    EXPECT_FALSE(indelAccumulator().singles.empty());
}

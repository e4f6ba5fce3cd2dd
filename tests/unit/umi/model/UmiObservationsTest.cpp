// The context that picks each column's model, and the per-thread
// accumulator that hands a family's readings to the models or to the
// per-locus allele counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiObservations.h"

using namespace UMI_MODEL;

namespace {

// Each int is narrowed to a byte, so a mask value has to lie in 0 to 255; the repeat categories
// used here do.
std::vector<uint8_t> maskOf(const std::vector<int>& v) { return std::vector<uint8_t>(v.begin(), v.end()); }

}  // namespace

TEST(UmiRepAwareContext, NearRepeatAndModelAt) {
    SimpleBaseErrorModelWithLookupTable plain, homo, di;
    const ErrorModel* P = &plain;
    const ErrorModel* H = &homo;
    const ErrorModel* D = &di;
    //                      col: 0  1  2  3  4  5  6  7  8  9
    const std::vector<uint8_t> mask = maskOf({3, 0, 0, 0, 7, 0, 0, 2, 9, 0});
    // A column counts as near a repeat when it or a direct neighbour holds a nonzero category from
    // repLo up to, but not including, repHi. minCat is the smallest such category, and 85 when
    // there is none, whatever repHi is. For range 5 to 21, column 7 sees 0, 2 and 9: 2 is below
    // the range, so 9 remains and selects D.
    const struct {
        const char* what;
        int repLo, repHi;
        int64_t pos;
        bool near;
        int minCat;
        const ErrorModel* model;
    } rows[] = {
        {"column 0 sees its own entry", 1, 85, 0, true, 3, H},
        {"column 1 sees column 0", 1, 85, 1, true, 3, H},
        {"column 2 sees nothing", 1, 85, 2, false, 85, P},
        {"column 3 sees column 4", 1, 85, 3, true, 7, D},
        {"between 2 and 9 the smaller wins", 1, 85, 7, true, 2, H},
        {"column 8 sees 2 and 9", 1, 85, 8, true, 2, H},
        {"last column sees the one before", 1, 85, 9, true, 9, D},
        {"dinucleotides only: the homopolymer is not a repeat", 5, 21, 0, false, 85, P},
        {"dinucleotides only: 9 counts, 2 does not", 5, 21, 7, true, 9, D},
        {"an empty range takes every category", 0, 0, 1, true, 3, H},
        {"before the range", 1, 85, -1, false, 85, P},
        {"past the range", 1, 85, 10, false, 85, P},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        RepAwareErrorModel ctx;
        ctx.model = P;
        // Categories 1 to 4 belong to one-base units and 5 to 20 to two-base units, so mask values
        // 3 and 2 lead to H, and 7 and 9 to D.
        ctx.rep_em[{1, 5}] = H;
        ctx.rep_em[{5, 21}] = D;
        ctx.repLo = r.repLo;
        ctx.repHi = r.repHi;
        // The context covers columns 0 to 9, so the rows for -1 and 10 test both borders. At 10
        // the neighbour 9 is a valid column, yet the position itself must still be refused.
        ctx.initContext(0, 10, &mask);
        // Starting from -1 shows that the category is written even when the answer is false: those
        // rows expect 85.
        int cat = -1;
        EXPECT_EQ(ctx.isNearRepeat(r.pos, &cat), r.near);
        EXPECT_EQ(cat, r.minCat);
        // The category output is optional and must not influence the answer.
        EXPECT_EQ(ctx.isNearRepeat(r.pos, nullptr), r.near);
        EXPECT_EQ(ctx.modelAt(r.pos), r.model);
    }

    // A repeat category no range covers, or a null range model: no model.
    RepAwareErrorModel ctx;
    ctx.model = P;
    // Column 0 holds category 3, which lies below both ranges, and column 4 holds 7, whose range
    // has a null model. Neither falls back to the plain model, while column 2, with no repeat
    // beside it, does get it.
    ctx.rep_em[{5, 21}] = nullptr;
    ctx.rep_em[{21, 85}] = D;
    ctx.initContext(0, 10, &mask);
    EXPECT_EQ(ctx.modelAt(0), nullptr);
    EXPECT_EQ(ctx.modelAt(4), nullptr);
    EXPECT_EQ(ctx.modelAt(2), P);
    EXPECT_EQ(ctx.lookupPair(0, 30, 0, 30, 2), nullptr);  // the plain model has no pair table
    // Here the null comes from modelAt, since column 4 has no model at all, and the lookup has to
    // pass it on instead of dereferencing it.
    EXPECT_EQ(ctx.lookupOne(0, 30, 4), nullptr);
}

TEST(UmiRepAwareContext, ForwardingOutsideTheRange) {
    SimpleBaseErrorModelWithLookupTable m;
    // The tables have to be filled before any lookup; the unfilled plain model in the test above
    // returns null for a pair.
    m.initLookupTable(0, true, 1e-3);
    RepAwareErrorModel ctx;
    ctx.model = &m;
    // Only columns 2, 3 and 4 are inside. The null mask means no column is near a repeat, so the
    // plain model serves them all.
    ctx.initContext(2, 5, nullptr);
    // lookupOne outside the range still uses the plain model; the others
    // do nothing there.
    EXPECT_EQ(ctx.lookupOne(1, 30, 0), m.lookupOne(1, 30));
    EXPECT_EQ(ctx.lookupPair(1, 30, 1, 30, 0), nullptr);
    EXPECT_EQ(ctx.lookupPair(1, 30, 1, 30, 3), m.lookupPair(1, 30, 1, 30));
    double lik[4] = {1, 1, 1, 1};
    const std::vector<bq_t> obs = {{1, 30}};
    // Column 5 is the end itself and already outside, so the likelihoods keep their ones.
    ctx.applySingles(obs, 5, lik);
    // The third argument is the column; 1 lies just before the start, and the null pair list is
    // accepted.
    ctx.applyModel(&obs, nullptr, 1, lik);
    for (double v : lik) EXPECT_EQ(v, 1.0);
    // Column 4 is the last one inside. The factors are multiplied into ones, so the result equals
    // the table row exactly.
    ctx.applySingles(obs, 4, lik);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(lik[k], m.lookupOne(1, 30)[k]);
}

TEST(UmiRepAwareContext, MakeContext) {
    ErrorModelParam p;
    UMIBaseErrorModel base(p);
    UMIIndelErrorModel indel(p);
    SimpleBaseErrorModelWithLookupTable m;
    // The datum has no reads; cons_len is set by hand because it becomes the end of the context.
    UMIErrorModel::DatumWithReads d(&p, {});
    d.cons_len = 6;

    // The caller owns the returned context, hence the unique_ptr. With the repeat mode left at its
    // default, the model goes into the plain slot and no mask is attached.
    std::unique_ptr<RepAwareErrorModel> plain(base.makeContext(&m, d));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->model, &m);
    EXPECT_TRUE(plain->rep_em.empty());
    EXPECT_EQ(plain->rep_mask, nullptr);
    EXPECT_EQ(plain->start, 0);
    EXPECT_EQ(plain->end, 6);
    EXPECT_EQ(plain->dim, 4);
    EXPECT_EQ(plain->repLo, 0);
    EXPECT_EQ(plain->repHi, 0);
    // A null model still yields a context; only its model is null. This differs from the null
    // context returned further down.
    std::unique_ptr<RepAwareErrorModel> none(indel.makeContext(nullptr, d));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->model, nullptr);
    EXPECT_EQ(none->dim, 22);

    // From here on the model is meant for repeats of category 5 to 20 only, so it is filed under
    // that range and the plain slot stays null.
    base.repMode = 1;
    base.repLo = 5;
    base.repHi = 21;
    // Without a single repeat in the datum such a model has nothing to apply to, and the result is
    // a null context that callers have to check for.
    EXPECT_EQ(base.makeContext(&m, d), nullptr);  // no mask
    d.rep_mask = maskOf({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(base.makeContext(&m, d), nullptr);  // all zero
    d.rep_mask = maskOf({0, 0, 1, 0, 6, 6});
    std::unique_ptr<RepAwareErrorModel> rep(base.makeContext(&m, d));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->model, nullptr);
    ASSERT_EQ(rep->rep_em.size(), 1u);
    EXPECT_EQ(rep->rep_em.begin()->first, (std::pair<int, int>(5, 21)));
    // The context points at the datum's mask and holds no copy, so the datum must outlive it.
    EXPECT_EQ(rep->rep_mask, &d.rep_mask);
    // Next to the dinucleotide only; the homopolymer gets no model.
    EXPECT_EQ(rep->modelAt(1), nullptr);
    // Column 3 lies between category 1 and category 6. The range drops the 1, so 6 is the smallest
    // left and the model applies; without that filter the 1 would win and find no model.
    EXPECT_EQ(rep->modelAt(3), &m);
    EXPECT_EQ(rep->modelAt(5), &m);
    // No repeat is near column 0, so the plain slot answers, and it is null.
    EXPECT_EQ(rep->modelAt(0), nullptr);
}

TEST(UmiObservationAccumulator, DispatchIntoLikelihoods) {
    SimpleBaseErrorModelWithLookupTable m;
    m.initLookupTable(0, true, 1e-3);
    RepAwareErrorModel ctx;
    ctx.model = &m;
    ctx.initContext(0, 3, nullptr);  // column 3 is outside the context
    // The accumulator is shared by the tests running on this thread and keeps what was last added,
    // so each use starts with clear and then sets the length.
    ObservationAccumulator& acc = baseAccumulator();
    for (int round = 0; round < 2; ++round) {  // the second reuses the first's vectors
        SCOPED_TRACE(round);
        acc.clear();
        acc.length = 4;
        acc.addSingle(0, 2, 30);
        acc.addSingle(0, 2, 20);
        acc.addSingle(3, 1, 30);
        acc.addPair(1, {0, 30}, {0, 25});
        // Both lists have one entry per column, including columns that received nothing.
        ASSERT_EQ(acc.singles.size(), 4u);
        ASSERT_EQ(acc.pairs.size(), 4u);
        EXPECT_EQ(acc.singles[0].size(), 2u);
        // Room for 16 readings is kept per column, so small families don't make the vectors grow.
        EXPECT_GE(acc.singles[0].capacity(), 16u);
        std::vector<double> lik(16, 1.0), want(16, 1.0);
        // The likelihoods are laid out column by column with four values each, so value k of
        // column c is at 4 * c + k. The null last argument sends the readings to the models only.
        acc.dispatch(ctx, lik.data(), nullptr);
        for (int k = 0; k < 4; ++k) {
            want[k] = m.lookupOne(2, 30)[k] * m.lookupOne(2, 20)[k];
            // A pair contributes one joint factor, not two single ones. Column 2 has no readings
            // and column 3 is outside the context, so entries 8 to 15 keep their ones.
            want[4 + k] = m.lookupPair(0, 30, 0, 25)[k];
        }
        for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(lik[size_t(i)], want[size_t(i)]) << i;
    }
    // Nothing read: nothing touched.
    acc.clear();
    acc.length = 4;
    // Starting from 2 rather than 1 also exposes a dispatch that resets the likelihoods instead of
    // leaving them alone.
    std::vector<double> lik(16, 2.0);
    acc.dispatch(ctx, lik.data(), nullptr);
    for (double v : lik) EXPECT_EQ(v, 2.0);
}

TEST(UmiObservationAccumulator, DispatchIntoAlleleCounts) {
    const std::vector<TidInterval> iv = {{0, 100, 110}};
    LocusAlleleCount viaDispatch(iv), direct(iv);
    // Strand comparison is switched on in both tables, since dispatch also feeds the duplex part.
    viaDispatch.duplex.enabled = direct.duplex.enabled = 1;
    RepAwareErrorModel ctx;  // no model at all
    ctx.initContext(0, 3, nullptr);
    // Columns 0 and 2 map to positions 101 and 103; -1 marks a column without a reference
    // position, such as an inserted base.
    const std::vector<int32_t> colToRef = {101, -1, 103};

    ObservationAccumulator& acc = baseAccumulator();
    acc.clear();
    acc.tid = 0;
    acc.length = 3;
    acc.colToRef = &colToRef;
    acc.dispatch(ctx, nullptr, &viaDispatch);
    // accumBQ ran with three empty columns: the first strand is stored.
    EXPECT_EQ(viaDispatch.duplex.vbqBase.size(), 3u);

    acc.clear();
    acc.tid = 0;
    acc.length = 3;
    acc.colToRef = &colToRef;
    for (int i = 0; i < 3; ++i) acc.addSingle(0, 1, 30);
    acc.addSingle(2, 3, 35);
    acc.addPair(2, {3, 30}, {3, 31});
    // Copied before dispatch, so the direct calls below get the same readings whatever becomes of
    // the accumulator's lists.
    const auto singles = acc.singles;
    const auto pairs = acc.pairs;
    acc.dispatch(ctx, nullptr, &viaDispatch);
    EXPECT_TRUE(viaDispatch.duplex.vbqBase.empty());  // compared and cleared

    // The direct table repeats the sequence dispatch went through: an empty first strand, then
    // singles, pairs and the second strand. The duplex part needs both accumBQ calls, because the
    // first only stores and the second compares.
    std::vector<std::vector<bq_t>> none(3);
    direct.duplex.accumBQ(none, 1);
    direct.accumSingles(0, 3, colToRef.data(), singles, true, 4);
    direct.accumPairs(0, 3, colToRef.data(), pairs, true, 4);
    direct.duplex.accumBQ(singles, 1);
    for (int pos = 100; pos < 110; ++pos) {
        SCOPED_TRACE(pos);
        const AlleleCount* a = viaDispatch.lookup(0, pos);
        const AlleleCount* b = direct.lookup(0, pos);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->base.nObs, b->base.nObs);
        EXPECT_EQ(a->base.qObs, b->base.qObs);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(a->base.nFamily[k], b->base.nFamily[k]);
    }
    EXPECT_EQ(viaDispatch.duplex.nDuplex, direct.duplex.nDuplex);
    // Position 101 is column 0 with its three single readings. A count there proves that the
    // equalities above did not compare two empty tables.
    const AlleleCount* c = viaDispatch.lookup(0, 101);
    EXPECT_GT(c->base.nFamily[2] + c->base.nObs, 0);
}

TEST(UmiObservationAccumulator, ScaleVector) {
    double v[3] = {1, 2, 3};
    const double f[3] = {2, 0.5, -1};
    // Null factors mean no scaling, not zero.
    scaleVector(v, nullptr, 3);
    EXPECT_EQ(v[2], 3.0);
    // With length 2 the factor -1 must stay unused; otherwise the last value would become -3.
    scaleVector(v, f, 2);
    EXPECT_EQ(v[0], 2.0);
    EXPECT_EQ(v[1], 1.0);
    EXPECT_EQ(v[2], 3.0);
}

// The big-data classes feed a datum's readings to the allele counts as the
// walks do; the table classes collect none.
TEST(UmiObservationAccumulator, AlleleCountsOfDatums) {
    ErrorModelParam p;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    for (int i = 0; i < 3; ++i) {
        owned.push_back(readtest::makeRead(readtest::RecordSpec("r" + std::to_string(i), 0, 0, 100, "4M2I4M", -1, -1,
                                                                0, "ACGTTTACGT")));
        reads.push_back(owned.back().get());
    }
    UMIErrorModel::DatumWithReads d(&p, reads);
    // The reads agree, so the consensus takes their CIGAR: 4 + 2 + 4 = 10 columns over 8 reference
    // positions, which the interval from 95 to 115 encloses with a margin.
    d.prepare();
    ASSERT_EQ(d.cons_len, 10);
    const std::vector<TidInterval> iv = {{0, 95, 115}};
    const struct {
        int kind;  // 0 base, 1 indel
        bool bigData;
    } rows[] = {{0, true}, {1, true}, {0, false}, {1, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.kind) + (r.bigData ? " big data" : " table"));
        std::unique_ptr<UMIErrorModel> m;
        if (r.kind == 0) m = r.bigData ? std::unique_ptr<UMIErrorModel>(new UMIBaseErrorModelByBigData(p))
                                       : std::unique_ptr<UMIErrorModel>(new UMIBaseErrorModel(p));
        else m = r.bigData ? std::unique_ptr<UMIErrorModel>(new UMIIndelErrorModelByBigData(p))
                           : std::unique_ptr<UMIErrorModel>(new UMIIndelErrorModel(p));
        // Counting needs no error model, so the context is made with a null one.
        std::unique_ptr<RepAwareErrorModel> ctx(m->makeContext(nullptr, d));
        LocusAlleleCount got(iv), want(iv);
        m->accumAlleleCounts(*ctx, d, &got);
        // Only the big-data rows fill the expected table, each with the walk of its kind. For the
        // table classes it stays empty, and the comparison then demands that nothing was counted.
        if (r.bigData && r.kind == 0)
            accumBaseObservations(*ctx, p.err_model_train_min_base_qual, d.reads, nullptr, d.clips, d.win_start,
                                  d.win_end, d.cons_len, d.mask, d.cigar, nullptr, nullptr, &want, true);
        if (r.bigData && r.kind == 1)
            accumIndelObservations(*ctx, d.reads, nullptr, d.clips, d.win_start, d.win_end, d.cons_len, d.mask,
                                   d.cigar, nullptr, nullptr, &want, nullptr, nullptr, nullptr, nullptr, true);
        int seen = 0;
        for (int pos = 95; pos < 115; ++pos) {
            const AlleleCount* a = got.lookup(0, pos);
            const AlleleCount* b = want.lookup(0, pos);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(a->base.nObs, b->base.nObs);
            EXPECT_EQ(a->indel.nObs, b->indel.nObs);
            for (int k = 0; k < 8; ++k) {
                EXPECT_EQ(a->base.nFamily[k], b->base.nFamily[k]);
                EXPECT_EQ(a->indel.nFamily[k], b->indel.nFamily[k]);
                seen += a->base.nFamily[k] + a->indel.nFamily[k];
            }
        }
        // Guards both ways: big-data rows must have counted something, table rows nothing.
        EXPECT_EQ(seen > 0, r.bigData);
    }
}

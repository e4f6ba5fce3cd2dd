// The UMI error-model family: the four classes, their training items, their
// accumulation items and the context that picks a column's model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiErrorModel.h"

using namespace UMI_MODEL;
using namespace readtest;

namespace {

// Owns the reads of one family. Models and datums receive raw pointers, so this vector has to
// outlive their use of them.
typedef std::vector<std::unique_ptr<BAMRead>> Owned;

// Borrows the pointers in the same order. The order matters to tests that tell the first read from
// the rest or check the clips by index.
std::vector<Read*> family(const Owned& owned) {
    std::vector<Read*> v;
    for (const auto& r : owned) v.push_back(r.get());
    return v;
}

// The kind numbers are shared by the tables below; 3 and any other value give the big-data indel
// model.
std::unique_ptr<UMIErrorModel> makeModel(int kind, const ErrorModelParam& p) {
    switch (kind) {
        case 0: return std::make_unique<UMIBaseErrorModel>(p);
        case 1: return std::make_unique<UMIIndelErrorModel>(p);
        case 2: return std::make_unique<UMIBaseErrorModelByBigData>(p);
        default: return std::make_unique<UMIIndelErrorModelByBigData>(p);
    }
}

}  // namespace

TEST(UmiErrorModel, FreshModelsOfEveryClass) {
    // A base model has 4 states, one per base. An indel model has 2 * cutoff + 2, which makes 22
    // with the default cutoff of 10.
    const struct {
        int kind;
        const char* name;
        int dim;
    } rows[] = {{0, "UMIBaseErrorModel", 4},
                {1, "UMIIndelErrorModel", 22},
                {2, "UMIBaseErrorModelByBigData", 4},
                {3, "UMIIndelErrorModelByBigData", 22}};
    ErrorModelParam p;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto m = makeModel(r.kind, p);
        EXPECT_EQ(m->name, r.name);
        EXPECT_TRUE(m->empty());
        EXPECT_EQ(m->dim(), r.dim);
        EXPECT_EQ(m->getModel(1, 0), nullptr);
        // A context is returned even when there is no model to put in it. It is then a real object
        // whose model is null, so callers must test ctx->model and not just ctx. The caller owns
        // the result.
        std::unique_ptr<RepAwareErrorModel> ctx(m->getContextModel(3, 1));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->model, nullptr);
        EXPECT_TRUE(ctx->rep_em.empty());
        EXPECT_EQ(ctx->dim, r.dim);
        EXPECT_EQ(m->minGroupSize, 0);
        EXPECT_EQ(m->maxGroupSize, 0);
        EXPECT_EQ(m->repLo, 1);
        EXPECT_EQ(m->repHi, 85);
        EXPECT_EQ(m->getParams()->indel_err_cutoff, 10);
    }
    p.indel_err_cutoff = 3;
    // 2 * 3 + 2 = 8, so the dimension follows the cutoff and is not fixed at 22.
    EXPECT_EQ(UMIIndelErrorModel(p).dim(), 8);
}

TEST(UmiErrorModel, NewModelsAndTables) {
    ErrorModelParam p;
    p.indel_err_cutoff = 4;
    const double rates[4] = {1e-3, 0.2, 2e-3, 0.3};

    UMIBaseErrorModel base(p);
    // newModel hands over ownership. The second argument is the number of rates, and a base model
    // takes just the first of the four.
    std::unique_ptr<ErrorModel> b(base.newModel(rates, 1));
    auto* sb = dynamic_cast<SimpleBaseErrorModelWithLookupTable*>(b.get());
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->err_rate, 1e-3);
    EXPECT_FALSE(sb->has_pair_table);

    UMIIndelErrorModel indel(p);
    std::unique_ptr<ErrorModel> i(indel.newModel(rates, 4));
    auto* si = dynamic_cast<IndelErrorModel*>(i.get());
    ASSERT_TRUE(si);
    EXPECT_EQ(si->max_len, 4);
    // 2 * 4 + 2 = 10 states for a cutoff of 4.
    EXPECT_EQ(si->dim, 10);
    EXPECT_EQ(si->ins_rate, 1e-3);
    EXPECT_EQ(si->del_ext, 0.3);
    EXPECT_FALSE(si->prior);

    const double cycles[3] = {1e-3, 2e-3, 3e-3};
    UMIBaseErrorModelByBigData bigBase(p);
    std::unique_ptr<ErrorModel> tb(bigBase.newModel(cycles, 3));
    auto* tbb = dynamic_cast<PCRAsBranchTreeBaseErrorModel*>(tb.get());
    ASSERT_TRUE(tbb);
    EXPECT_EQ(tbb->rates.size(), 3u);
    // The tree keeps the rates in its own vector. The err_rate it inherits is the tiny constant
    // 1e-10 and says nothing about the rates passed in.
    EXPECT_EQ(tbb->err_rate, 1e-10);
    UMIIndelErrorModelByBigData bigIndel(p);
    std::unique_ptr<ErrorModel> ti(bigIndel.newModel(rates, 4));
    auto* tii = dynamic_cast<PCRAsBranchTreeIndelErrorModel*>(ti.get());
    ASSERT_TRUE(tii);
    EXPECT_EQ(tii->max_len, 4);

    // The table picks by read class and family size; the contexts see the
    // repeat groups too.
    base.group.models.emplace_back(base.newModel(rates, 1));
    // The pointer is moved on by two, so this model gets the rate 2e-3 and can be told from the
    // first.
    base.group.models.emplace_back(base.newModel(rates + 2, 1));
    const ErrorModel* m0 = base.group.models[0].get();
    const ErrorModel* m1 = base.group.models[1].get();
    // Rows are read classes and columns follow the family size. Class 1 gives the first column for
    // size 2 and the second, its last, for size 5. Class 2 has an empty row and gives null.
    base.group.modelTable = {{m0}, {m0, m1}, {}};
    EXPECT_FALSE(base.empty());
    EXPECT_EQ(base.getModel(5, 1), m1);
    EXPECT_EQ(base.getModel(2, 1), m0);
    EXPECT_EQ(base.getModel(2, 2), nullptr);
    auto rg = std::make_unique<ErrorModelGroup>();
    // This group borrows m1 from base.group and owns no model itself, so base.group.models must
    // keep it alive.
    rg->modelTable = {{m1}};
    base.rep_groups[{5, 21}] = std::move(rg);
    base.rep_groups[{1, 5}] = std::make_unique<ErrorModelGroup>();  // no model: left out
    std::unique_ptr<RepAwareErrorModel> ctx(base.getContextModel(2, 0));
    EXPECT_EQ(ctx->model, m0);
    // Two repeat groups were added, but the one for {1, 5} has no model for this lookup and gets
    // no entry, so a null pointer is never stored in rep_em.
    ASSERT_EQ(ctx->rep_em.size(), 1u);
    EXPECT_EQ((ctx->rep_em.begin()->first), (std::pair<int, int>(5, 21)));
    EXPECT_EQ(ctx->rep_em.begin()->second, m1);

    // release() gives the model up before the tree takes it, so it is deleted once. The
    // static_cast is valid because the dynamic_cast above has confirmed the type.
    bigBase.tree.reset(static_cast<PCRAsBranchTreeBaseErrorModel*>(tb.release()));
    EXPECT_FALSE(bigBase.empty());
    EXPECT_EQ(bigBase.getModel(7, 2), bigBase.tree.get());
    std::unique_ptr<RepAwareErrorModel> tctx(bigBase.getContextModel(7, 2));
    EXPECT_EQ(tctx->model, bigBase.tree.get());
}

TEST(UmiErrorModel, AccumItems) {
    ErrorModelParam p;
    UMIIndelErrorModel indel(p);
    UMIIndelErrorModelByBigData bigIndel(p);
    UMIBaseErrorModel base(p);
    // Histograms are made for iteration -1 and not for iteration 0: ins and del normally, with
    // repIns and repDel added in repeat mode. The big-data model makes none even with both
    // conditions met.
    const struct {
        const char* what;
        const UMIErrorModel* model;
        int repMode, iteration, histograms;
    } rows[] = {{"indel, iteration 0", &indel, 0, 0, 0},   {"indel, iteration -1", &indel, 0, -1, 2},
                {"indel, repeat mode", &indel, 1, -1, 4},  {"indel, repeat mode, 0", &indel, 1, 0, 0},
                {"big-data indel", &bigIndel, 1, -1, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The table holds const pointers, but the models themselves are not const, so writing
        // through the cast is allowed. The setting stays on the model after the row, so each row
        // sets its own.
        const_cast<UMIErrorModel*>(r.model)->repMode = r.repMode;
        std::unique_ptr<UMIErrorModel::AccumItem> a(r.model->newAccumItem(r.iteration));
        // The big-data indel model uses the same item type as the plain one, so this cast must
        // succeed for every row.
        auto* ia = dynamic_cast<UMIIndelErrorModel::AccumItem*>(a.get());
        ASSERT_TRUE(ia);
        EXPECT_EQ(bool(ia->ins) + bool(ia->del) + bool(ia->repIns) + bool(ia->repDel), r.histograms);
        // With two histograms they must be ins and del, and only with four may repDel exist. The
        // count alone would not show which ones were made.
        EXPECT_EQ(bool(ia->ins), r.histograms >= 2);
        EXPECT_EQ(bool(ia->repDel), r.histograms == 4);
        EXPECT_EQ(ia->lik, 0.0);
        EXPECT_EQ(ia->n1 + ia->n2, 0);
    }

    // Merging adds the first double, both counters and the histograms held
    // on both sides; the second double stays per task.
    indel.repMode = 0;
    // With repMode back at 0 both items hold ins and del but no repeat histograms, so ins and del
    // can be dereferenced below.
    std::unique_ptr<UMIErrorModel::AccumItem> x(indel.newAccumItem(-1)), y(indel.newAccumItem(-1));
    auto& a = dynamic_cast<UMIIndelErrorModel::AccumItem&>(*x);
    auto& b = dynamic_cast<UMIIndelErrorModel::AccumItem&>(*y);
    a.lik = 1.5, a.lik2 = 2, a.n1 = 3, a.n2 = 4, (*a.ins)[1] = 5;
    b.lik = 0.25, b.lik2 = 7, b.n1 = 10, b.n2 = 20, (*b.ins)[1] = 1, (*b.ins)[3] = 2, (*b.del)[2] = 9;
    a.merge(b);
    EXPECT_EQ(a.lik, 1.75);
    // lik2 stays at 2 and does not become 9, while lik goes from 1.5 to 1.75.
    EXPECT_EQ(a.lik2, 2.0);
    EXPECT_EQ(a.n1, 13);
    EXPECT_EQ(a.n2, 24);
    // Bin 1 is in both items and adds up to 5 + 1 = 6; bin 3 is in b alone and is copied over. For
    // del, a was empty and ends up with b's single bin.
    EXPECT_EQ(*a.ins, (UMIIndelErrorModel::Histogram{{1, 6}, {3, 2}}));
    EXPECT_EQ(*a.del, (UMIIndelErrorModel::Histogram{{2, 9}}));

    std::unique_ptr<UMIErrorModel::AccumItem> c(base.newAccumItem(0)), d(base.newAccumItem(-1));
    auto& bc = dynamic_cast<UMIBaseErrorModel::AccumItem&>(*c);
    auto& bd = dynamic_cast<UMIBaseErrorModel::AccumItem&>(*d);
    bc.lik = 1, bc.lik2 = 2, bc.n1 = 3, bc.n2 = 4, bc.n3 = 5;
    bd.lik = 10, bd.lik2 = 20, bd.n1 = 30, bd.n2 = 40, bd.n3 = 50;
    bc.merge(bd);
    EXPECT_EQ(bc.lik, 11.0);
    // Base items differ from indel items here: their second double is summed too, 2 + 20 = 22.
    EXPECT_EQ(bc.lik2, 22.0);
    EXPECT_EQ(bc.n3, 55);

    // merge casts the other item to its own type by reference, and a failed cast of that form
    // throws instead of giving null. Both directions are tried because each class has its own
    // merge.
    EXPECT_THROW(c->merge(*x), std::bad_cast);
    EXPECT_THROW(x->merge(*c), std::bad_cast);
}

TEST(UmiErrorModel, AddDatum) {
    // For an indel model, a single read or reads with the same 5' end and the same CIGAR become a
    // dummy. In the clip row, 101 minus one clipped base is 100, so the 5' ends agree but the
    // CIGARs do not. The reverse reads both end at 110, from 100 + 10 and 102 + 8, and again
    // differ in CIGAR. The read class is 1 for flag 0x40, 2 for 0x80 and 0 for neither.
    const struct {
        const char* what;
        std::vector<RecordSpec> reads;
        int kind;  // 0 base, 1 indel
        int maxRepUnit;
        bool want;
        const char* datum;  // "dummy" or "reads"
        int readClass;
    } rows[] = {
        {"one read, indel", {RecordSpec("a", 0x40 | 0x1, 0, 100, "10M")}, 1, 0, false, "dummy", 1},
        {"same 5' and CIGAR, indel",
         {RecordSpec("a", 0x80 | 0x1, 0, 100, "2S8M"), RecordSpec("b", 0x80 | 0x1, 0, 100, "2S8M")}, 1, 0, false,
         "dummy", 2},
        {"same family, base", {RecordSpec("a", 0, 0, 100, "10M"), RecordSpec("b", 0, 0, 100, "10M")}, 0, 0, true,
         "reads", 0},
        {"one read, base", {RecordSpec("a", 0, 0, 100, "10M")}, 0, 0, true, "reads", 0},
        {"other 5' position", {RecordSpec("a", 0, 0, 100, "10M"), RecordSpec("b", 0, 0, 101, "10M")}, 1, 0, true,
         "reads", 0},
        {"same 5' through the clip", {RecordSpec("a", 0, 0, 100, "10M"), RecordSpec("b", 0, 0, 101, "1S9M")}, 1, 0,
         true, "reads", 0},
        {"same start, other CIGAR", {RecordSpec("a", 0, 0, 100, "10M"), RecordSpec("b", 0, 0, 100, "5M1D5M")}, 1, 0,
         true, "reads", 0},
        {"more operations", {RecordSpec("a", 0, 0, 100, "10M"), RecordSpec("b", 0, 0, 100, "5M5M")}, 1, 0, true,
         "reads", 0},
        {"reverse reads ending alike", {RecordSpec("a", 0x10, 0, 100, "10M"), RecordSpec("b", 0x10, 0, 102, "8M")},
         1, 0, true, "reads", 0},
    };
    ErrorModelParam p;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        p.max_rep_unit_len = r.maxRepUnit;
        auto m = makeModel(r.kind, p);
        Owned owned;
        for (const auto& s : r.reads) owned.push_back(makeRead(s));
        EXPECT_EQ(m->addDatum(family(owned)), r.want);
        // False does not mean that nothing was stored: a dummy is still added to data, so the size
        // is 1 in every row.
        ASSERT_EQ(m->data.size(), 1u);
        const UMIErrorModel::Datum* d = m->data.front().get();
        EXPECT_EQ(d->groupSize(), int(r.reads.size()));
        EXPECT_EQ(d->readClass(), r.readClass);
        if (std::string(r.datum) == "dummy") {
            auto* dd = dynamic_cast<const UMIErrorModel::DatumDummy*>(d);
            ASSERT_TRUE(dd);
            // The counts stay 0 although the reads are mapped, because max_rep_unit_len is 0 in
            // these rows. The next test sets it to 2 and gets real counts.
            EXPECT_EQ(dd->nBases, 0);
            EXPECT_EQ(dd->totalLen, 0);
            EXPECT_TRUE(dd->rep_mask.empty());
        } else {
            auto* dr = dynamic_cast<const UMIErrorModel::DatumWithReads*>(d);
            ASSERT_TRUE(dr);
            EXPECT_EQ(dr->reads.size(), r.reads.size());
            // A datum with reads has already been prepared by the time addDatum returns; one built
            // directly still has cons_len 0, as the last test shows.
            EXPECT_GT(dr->cons_len, 0);
            EXPECT_EQ(dr->params, m->getParams());
        }
    }
}

// The repeat mask of a dummy datum: the first read's categories merged with
// every further read's, the smaller category winning where both mark.
TEST(UmiErrorModel, DummyDatumRepeatMask) {
    const std::string plain = "ACGTTGCAAC";  // no run of 4
    // totalLen adds up all the reads and nBases leaves one of them out: three reads of 10 give 30
    // and 20, two give 20 and 10. When no read has a repeat the mask is empty, not ten zeros. In
    // the last row AAAA covers positions 0 to 3 and ACACAC positions 0 to 5, so the 6 is left at
    // positions 4 and 5.
    const struct {
        const char* what;
        std::vector<std::string> seqs;
        const char* mask;  // one digit-coded category per base, "" when empty
        int64_t totalLen, nBases;
    } rows[] = {
        {"no repeats", {plain, plain, plain}, "", 30, 20},
        {"first read only", {"AAAATGCAAC", plain}, "1111000000", 20, 10},
        {"second read only", {plain, "ACGTTGCCCC"}, "0000002222", 20, 10},
        // A homopolymer (1) and a dinucleotide (AC = 6) overlap: 1 wins.
        {"smaller category wins", {"AAAATGCAAC", "ACACACGAAC"}, "1111660000", 20, 10},
    };
    ErrorModelParam p;
    p.max_rep_unit_len = 2;
    p.rep_len_thresh = 4;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        UMIIndelErrorModel m(p);
        // All reads start at 100 with the CIGAR 10M, which sends every family down the dummy path
        // whatever its bases are.
        Owned owned;
        for (size_t i = 0; i < r.seqs.size(); ++i)
            owned.push_back(makeRead(RecordSpec("r" + std::to_string(i), 0, 0, 100, "10M", -1, -1, 0, r.seqs[i])));
        EXPECT_FALSE(m.addDatum(family(owned)));
        auto* dd = dynamic_cast<const UMIErrorModel::DatumDummy*>(m.data.front().get());
        ASSERT_TRUE(dd);
        std::string got;
        // A category of 10 or more would need two characters, so it is shown as '?', which no
        // expected mask contains.
        for (uint8_t c : dd->rep_mask) got += c < 10 ? char('0' + c) : '?';
        EXPECT_EQ(got, r.mask);
        EXPECT_EQ(dd->totalLen, r.totalLen);
        EXPECT_EQ(dd->nBases, r.nBases);
    }

    // Three mapped reads of 100 bases.
    UMIIndelErrorModel m(p);
    Owned owned;
    for (int i = 0; i < 3; ++i) owned.push_back(makeRead(RecordSpec("r" + std::to_string(i), 0, 0, 100, "100M")));
    m.addDatum(family(owned));
    auto* dd = dynamic_cast<const UMIErrorModel::DatumDummy*>(m.data.front().get());
    ASSERT_TRUE(dd);
    // 3 * 100 bases in total, and 300 - 100 = 200 without one read.
    EXPECT_EQ(dd->totalLen, 300);
    EXPECT_EQ(dd->nBases, 200);

    // An unmapped first read counts nothing.
    UMIIndelErrorModel u(p);
    Owned un;
    un.push_back(makeRead(RecordSpec("u", 0x4, 0, 100, "10M")));
    u.addDatum(family(un));
    dd = dynamic_cast<const UMIErrorModel::DatumDummy*>(u.data.front().get());
    ASSERT_TRUE(dd);
    EXPECT_EQ(dd->totalLen, 0);
}

TEST(UmiErrorModel, SkipDatumDummyMakesDatumsWithReads) {
    // The setting is read once per process: look in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the variable it sets never reaches the other
    // tests. A single indel read would normally become a dummy; exit code 0 requires both that
    // addDatum returned true and that the datum holds its reads.
    EXPECT_EXIT(
        {
            setenv("skip_datum_dummy", "", 1);
            ErrorModelParam p;
            UMIIndelErrorModel m(p);
            Owned owned;
            owned.push_back(makeRead(RecordSpec("a", 0, 0, 100, "10M")));
            const bool added = m.addDatum(family(owned));
            const bool withReads = dynamic_cast<const UMIErrorModel::DatumWithReads*>(m.data.front().get());
            exit(added && withReads ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UmiErrorModel, PrepareIsIdempotent) {
    ErrorModelParam p;
    p.max_rep_unit_len = 2;
    p.rep_len_thresh = 4;
    Owned owned;
    // Reads a and c start at 100 and b at 102, but all three place their inserted base at
    // reference position 110, after 10 and 8 matched bases, so the consensus keeps the insertion.
    owned.push_back(makeRead(RecordSpec("a", 0, 0, 100, "2S10M1I5M", -1, -1, 0, "GGAAAAACGTACGTACGT")));
    owned.push_back(makeRead(RecordSpec("b", 0, 0, 102, "8M1I5M2S", -1, -1, 0, "AAACGTACGTACGTTT")));
    owned.push_back(makeRead(RecordSpec("c", 0, 0, 100, "2S10M1I5M", -1, -1, 0, "TTAAAAACGTACGTACGT")));
    // The datum is given the address of p and raw read pointers, so both p and owned must stay
    // alive until the last check.
    UMIErrorModel::DatumWithReads d(&p, family(owned));
    EXPECT_EQ(d.cons_len, 0);
    d.prepare();
    // Two of the three reads have a 2-base left clip, so the window opens at 100 - 2 = 98. The
    // aligned parts all end at 115: 100 + 15 and 102 + 13.
    EXPECT_EQ(d.win_start, 98);
    EXPECT_EQ(d.win_end, 115);  // the lone right clip is trimmed
    ASSERT_EQ(d.clips.size(), 3u);
    // Each pair holds the left clip, then the right clip. The pair for b keeps its right clip of 2
    // even though the window does not.
    EXPECT_EQ(d.clips[0], (std::pair<int, int>(2, 0)));
    EXPECT_EQ(d.clips[1], (std::pair<int, int>(0, 2)));
    // 2 clipped + 10 matched + 1 inserted + 5 matched = 18, and the repeat mask has one entry for
    // each of these positions.
    EXPECT_EQ(d.cons_len, 18);
    EXPECT_EQ(Read::cigarToString(int(d.cigar.size()), d.cigar.data()), "2S10M1I5M");
    EXPECT_EQ(d.rep_mask.size(), 18u);
    // These are copies, not references; otherwise the checks after the second prepare() would
    // compare each member with itself.
    const auto cigar = d.cigar;
    const auto mask = d.mask;
    const auto rep = d.rep_mask;
    const auto events = d.events;
    d.prepare();
    EXPECT_EQ(d.cigar, cigar);
    EXPECT_EQ(d.mask, mask);
    EXPECT_EQ(d.rep_mask, rep);
    EXPECT_EQ(d.events, events);
    EXPECT_EQ(d.cons_len, 18);
}

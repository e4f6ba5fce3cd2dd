// The merge-side join of far consensus pairs: two halves added apart give
// the records the pair fix-up makes (only where they differ from what was
// written); a half without its mate, or a name seen twice for one mate,
// gives nothing; patches find their records by name, mate bit and position.
#include <gtest/gtest.h>

#include <string>

#include "../readdata/ReadTestUtil.h"
#include "algo/dedup/FarPairJoin.h"
#include "algo/umi/consensus/UmiRecordFixups.h"

using namespace readtest;

namespace {

BamRecordPtr make(const RecordSpec& s) {
    BamRecordPtr b(bam1_init());
    fillRecord(b.get(), s);
    return b;
}

BamRecordPtr copy(const bam1_t* b) { return BamRecordPtr(bam1_clone(b)); }

std::string mc(const bam1_t* b) {
    const uint8_t* t = bam1_aux_find(b, "MC");
    return t ? std::string(reinterpret_cast<const char*>(t + 1)) : "-";
}

// First mate at 1000 forward; second mate at 5000 reverse, as written from
// input reads whose second mate the aligner clipped: its consensus lies at
// 5006 with 6S94M, the first mate still names 5000 and 100M.
RecordSpec first() {
    return RecordSpec("UMI-k-r1", 0x1 | 0x40 | 0x20, 0, 1000, "100M", 0, 5000, 4100, "", {}, zTag("MC", "100M"));
}
RecordSpec second() {
    return RecordSpec("UMI-k-r1", 0x1 | 0x80 | 0x10, 0, 5006, "6S94M", 0, 1000, -4100, "", {}, zTag("MC", "100M"));
}

}  // namespace

TEST(FarPairJoin, HalvesInTwoShardsGivePatchesOfTheFixedPair) {
    BamRecordPtr a = make(first()), b = make(second());
    BamRecordPtr fa = copy(a.get()), fb = copy(b.get());
    bam1_t* two[2] = {fa.get(), fb.get()};
    fix_pair_mate_fields(two, 2);
    for (int order = 0; order < 2; ++order) {
        SCOPED_TRACE(order);
        FarPairJoin join;
        join.add(copy(order ? b.get() : a.get()));
        EXPECT_EQ(join.patchCount(), 0u);
        EXPECT_EQ(join.pendingCount(), 1u);
        join.add(copy(order ? a.get() : b.get()));
        EXPECT_EQ(join.pendingCount(), 0u);
        // The second half's mate fields were right already.
        ASSERT_EQ(join.patchCount(), 1u);
        join.seal();
        BamRecordPtr wa = copy(a.get()), wb = copy(b.get());
        EXPECT_FALSE(join.apply(wb.get()));
        ASSERT_TRUE(join.apply(wa.get()));
        EXPECT_EQ(wa->core.next_pos, 5006);
        EXPECT_EQ(wa->core.tlen, fa->core.tlen);
        EXPECT_EQ(mc(wa.get()), "6S94M");
        EXPECT_EQ(join.unapplied(), 0u);
        // Once only.
        BamRecordPtr again = copy(a.get());
        EXPECT_FALSE(join.apply(again.get()));
    }
}

TEST(FarPairJoin, NoPatchWithoutTheMateOrForAmbiguousNames) {
    const struct {
        const char* what;
        std::vector<RecordSpec> halves;
    } cases[] = {
        {"mate never called", {first()}},
        {"mate of another name", {first(), [] {
                                      RecordSpec s = second();
                                      s.name = "UMI-k-r2";
                                      return s;
                                  }()}},
        {"one mate twice", {first(), first(), second()}},
        {"not a mate", {[] {
                            RecordSpec s = first();
                            s.flag = 0x1 | 0x40 | 0x800;
                            return s;
                        }(),
                        second()}},
        {"agreeing pair", {[] {
                               RecordSpec s = first();
                               s.mpos = 5006;
                               s.isize = 4100;
                               s.aux = zTag("MC", "6S94M");
                               return s;
                           }(),
                           [] {
                               RecordSpec s = second();
                               s.isize = -4100;
                               return s;
                           }()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FarPairJoin join;
        for (const RecordSpec& s : c.halves) join.add(make(s));
        EXPECT_EQ(join.patchCount(), 0u);
    }
}

TEST(FarPairJoin, PatchesMatchNameMateBitAndPosition) {
    FarPairJoin join;
    join.add(make(first()));
    join.add(make(second()));
    ASSERT_EQ(join.patchCount(), 1u);
    join.seal();
    for (const RecordSpec& other : {[] {
                                        RecordSpec s = first();
                                        s.pos = 1001;
                                        return s;
                                    }(),
                                    [] {
                                        RecordSpec s = first();
                                        s.name = "UMI-k-r0";
                                        return s;
                                    }(),
                                    [] {
                                        RecordSpec s = first();
                                        s.tid = 1;
                                        return s;
                                    }()}) {
        BamRecordPtr b = make(other);
        EXPECT_FALSE(join.apply(b.get()));
    }
    EXPECT_EQ(join.unapplied(), 1u);
}

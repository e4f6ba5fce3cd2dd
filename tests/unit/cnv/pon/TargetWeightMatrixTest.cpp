/*
 * Tests the in-memory matrix of targets by samples: access, export, copying, removing and
 * reordering rows, adding columns, and matching target lists. Most tests start from Fixture, whose
 * values encode their own position, so a misplaced row or column is visible in the numbers. Row
 * and column medians are cached separately, and many checks follow which of the two an edit leaves
 * valid. Reading the medians recomputes a stale cache, so validity has to be checked before the
 * medians are read.
 */
#include "algo/cnv/pon/TargetWeightMatrix.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using cnv::TargetWeightMatrix;
using Target = IntervalList::Target;

// The contig is held as a pointer to the caller's text, which must outlive the target; string
// literals do.
Target target(const char* contig, uint32_t start, uint32_t end, const char* name) {
    Target t;
    t.contig = contig;
    t.start = start;
    t.end = end;
    t.name = name;
    return t;
}

// A 3 x 3 matrix with (i, j) = 10 i + j, targets t0..t2 and samples s0..s2.
struct Fixture {
    // The matrix keeps pointers into this deque, so the fixture must stay in place and the targets
    // must not be removed while it is used.
    std::deque<Target> store{target("chr1", 0, 100, "t0"), target("chr1", 200, 300, "t1"),
                             target("chr2", 5, 50, "t2")};
    TargetWeightMatrix m{3, 3};
    Fixture() {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m.set(i, j, 10 * i + j);
        for (const Target& t : store) m.targets.push_back(&t);
        m.sampleNames = {"s0", "s1", "s2"};
    }
    // Pointers to the fixture's own targets in the given order; an index may repeat or be left
    // out.
    std::vector<const Target*> list(std::initializer_list<int> order) const {
        std::vector<const Target*> out;
        for (int i : order) out.push_back(&store[i]);
        return out;
    }
};

TEST(TargetWeightMatrixTest, ConstructionAndMedianCaches) {
    // A new matrix is all zeros, so its medians are known to be 0 and count as valid at once.
    TargetWeightMatrix zero(2, 3);
    EXPECT_TRUE(zero.rowMediansValid());
    EXPECT_TRUE(zero.columnMediansValid());
    EXPECT_EQ(zero.toRowMajorArray(), std::vector<double>(6, 0.0));

    TargetWeightMatrix adopted(2, 2, {{1, 5}, {3, 4}});
    // Rows handed over directly leave both caches stale until first asked for, while the row-major
    // constructor below computes them straight away.
    EXPECT_FALSE(adopted.rowMediansValid());
    EXPECT_EQ(adopted.rowMedians(), (std::vector<double>{3, 3.5}));
    EXPECT_EQ(adopted.columnMedians(), (std::vector<double>{2, 4.5}));

    cnv::RowMajorMatrix rm(4, 1, {4, 1, 3, 2});
    TargetWeightMatrix fromRows(rm);
    EXPECT_TRUE(fromRows.rowMediansValid());
    EXPECT_TRUE(fromRows.columnMediansValid());
    // With an even count the median is the mean of the middle two: 1, 2, 3, 4 gives 2.5.
    EXPECT_EQ(fromRows.columnMedians(), (std::vector<double>{2.5}));
}

TEST(TargetWeightMatrixTest, SetMakesMediansStaleAndTheyAreRecomputed) {
    Fixture f;
    EXPECT_EQ(f.m.rowMedians(), (std::vector<double>{1, 11, 21}));
    // One changed value touches one row and one column, yet both caches become stale as a whole.
    // Row 0 is now 100, 1, 2 with median 2, and column 0 is 100, 10, 20 with median 20.
    f.m.set(0, 0, 100);
    EXPECT_FALSE(f.m.rowMediansValid());
    EXPECT_FALSE(f.m.columnMediansValid());
    EXPECT_EQ(f.m.rowMedians(), (std::vector<double>{2, 11, 21}));
    EXPECT_EQ(f.m.columnMedians(), (std::vector<double>{20, 11, 12}));
}

TEST(TargetWeightMatrixTest, ExportsAndAccess) {
    Fixture f;
    EXPECT_EQ(f.m.toColumnMajorArray(), (std::vector<double>{0, 10, 20, 1, 11, 21, 2, 12, 22}));
    EXPECT_EQ(f.m.toRowMajorArray(), (std::vector<double>{0, 1, 2, 10, 11, 12, 20, 21, 22}));
    EXPECT_EQ(f.m.getColumn(1), (std::vector<double>{1, 11, 21}));
    EXPECT_EQ(f.m.getRow(2), (std::vector<double>{20, 21, 22}));
    EXPECT_EQ(f.m.columnMeans(), (std::vector<double>{10, 11, 12}));
}

TEST(TargetWeightMatrixTest, CloneIsDeep) {
    Fixture f;
    f.m.computeMedians("all");
    // Values and cached medians are copied, but the targets are the same pointers, so the clone
    // depends on the same target storage.
    auto c = f.m.clone();
    EXPECT_TRUE(c->rowMediansValid());
    c->set(0, 0, -5);
    EXPECT_EQ(f.m.get(0, 0), 0);
    EXPECT_EQ(c->targets, f.m.targets);
    EXPECT_EQ(c->sampleNames, f.m.sampleNames);
}

TEST(TargetWeightMatrixTest, RemovingColumnsAndRows) {
    Fixture f;
    f.m.computeMedians("all");
    // Returns the number of columns left. The other columns keep their medians, so that cache only
    // loses an entry, while each row has lost a value and its median must be computed again.
    EXPECT_EQ(f.m.removeColumn(2), 2);
    EXPECT_EQ(f.m.toRowArrays(), (std::vector<std::vector<double>>{{0, 1}, {10, 11}, {20, 21}}));
    EXPECT_FALSE(f.m.rowMediansValid());
    EXPECT_TRUE(f.m.columnMediansValid());
    EXPECT_EQ(f.m.columnMedians(), (std::vector<double>{10, 11}));
    EXPECT_EQ(f.m.sampleNames, (std::vector<std::string>{"s0", "s1"}));

    // An unknown name changes nothing and raises no error.
    f.m.removeColumnByName("nope");
    EXPECT_EQ(f.m.nCols, 2);
    f.m.removeColumnByName("s0");
    EXPECT_EQ(f.m.sampleNames, (std::vector<std::string>{"s1"}));
    EXPECT_EQ(f.m.getColumn(0), (std::vector<double>{1, 11, 21}));

    f.m.computeMedians("all");
    // The mirror image of removing a column: row medians survive and column medians become stale.
    EXPECT_EQ(f.m.removeRow(1), 2);
    EXPECT_FALSE(f.m.columnMediansValid());
    EXPECT_TRUE(f.m.rowMediansValid());
    EXPECT_EQ(f.m.rowMedians(), (std::vector<double>{1, 21}));
    EXPECT_EQ(f.m.targets, f.list({0, 2}));
}

TEST(TargetWeightMatrixTest, RemoveRowsAtOnce) {
    Fixture f;
    f.m.computeMedians("all");
    // Both indexes refer to the matrix before the call. Removed one by one, taking out row 0 first
    // would shift row 2 to index 1.
    f.m.removeRows({0, 2});
    EXPECT_EQ(f.m.nRows, 1);
    EXPECT_EQ(f.m.getRow(0), (std::vector<double>{10, 11, 12}));
    EXPECT_EQ(f.m.targets, f.list({1}));
    EXPECT_EQ(f.m.rowMedians(), (std::vector<double>{11}));
    EXPECT_FALSE(f.m.columnMediansValid());
}

TEST(TargetWeightMatrixTest, ReorderRowsByName) {
    Fixture f;
    Target absent = target("chr3", 0, 10, "new");
    Target moved = target("chrX", 1, 2, "t1");  // same name, other place
    std::vector<const Target*> list{&f.store[2], &absent, &moved};
    // Rows are looked up by name alone, so the target on chrX still receives the values of t1. The
    // matrix then takes over the given pointers, and with them the new positions.
    f.m.reorderRows(list);
    EXPECT_EQ(f.m.nRows, 3);
    EXPECT_EQ(f.m.toRowArrays(), (std::vector<std::vector<double>>{{20, 21, 22}, {0, 0, 0}, {10, 11, 12}}));
    EXPECT_EQ(f.m.targets, list);
    EXPECT_FALSE(f.m.rowMediansValid());
    EXPECT_EQ(f.m.rowMedians(), (std::vector<double>{21, 0, 11}));

    // A name listed twice takes the row once; the second gets zeros.
    Fixture g;
    // The row count follows the list: three rows become two, and t1 and t2, which are not listed,
    // are dropped.
    g.m.reorderRows(g.list({0, 0}));
    EXPECT_EQ(g.m.toRowArrays(), (std::vector<std::vector<double>>{{0, 1, 2}, {0, 0, 0}}));
}

TEST(TargetWeightMatrixTest, AppendColumns) {
    Fixture f;
    TargetWeightMatrix other(3, 1, {{7}, {8}, {9}});
    other.sampleNames = {"x"};
    f.m.computeMedians("all");
    // The new column is joined by row index, so both matrices need the same rows in the same
    // order; here other has no targets to compare.
    f.m.appendColumns(other);
    EXPECT_EQ(f.m.nCols, 4);
    EXPECT_EQ(f.m.getRow(1), (std::vector<double>{10, 11, 12, 8}));
    EXPECT_EQ(f.m.sampleNames, (std::vector<std::string>{"s0", "s1", "s2", "x"}));
    EXPECT_FALSE(f.m.columnMediansValid());
    EXPECT_EQ(f.m.columnMedians(), (std::vector<double>{10, 11, 12, 8}));
}

// A match needs equal length and, for each target, the same name, contig text and position. With
// inOrder the lists are compared index by index; without it a target may stand anywhere in the
// list, but a shifted start still fails.
TEST(TargetWeightMatrixTest, MatchTargets) {
    Fixture f;
    char chr1[] = "chr1";  // equal text, other storage
    Target same0 = target(chr1, 0, 100, "t0");
    Target shifted = target("chr1", 1, 100, "t0");
    Target renamed = target("chr1", 0, 100, "zz");
    struct Case {
        const char* what;
        std::vector<const Target*> list;
        bool inOrder, expected;
    } cases[] = {
        {"same order", f.list({0, 1, 2}), true, true},
        {"same order, unordered check", f.list({0, 1, 2}), false, true},
        {"permuted, unordered", f.list({2, 0, 1}), false, true},
        {"permuted, in order", f.list({2, 0, 1}), true, false},
        {"equal contig text", {&same0, &f.store[1], &f.store[2]}, true, true},
        {"shifted start", {&shifted, &f.store[1], &f.store[2]}, false, false},
        {"shifted start in order", {&shifted, &f.store[1], &f.store[2]}, true, false},
        {"unknown name", {&renamed, &f.store[1], &f.store[2]}, false, false},
        {"too short", f.list({0, 1}), false, false},
        {"too long", f.list({0, 1, 2, 0}), true, false},
    };
    for (const Case& c : cases) EXPECT_EQ(f.m.matchTargets(c.list, c.inOrder), c.expected) << c.what;
}

}  // namespace

// Intervals from connected breakends and their direct resolution: the
// window bounds, the widest window, the keys of the interval table, and the
// records every usable pair becomes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../PassFixture.h"
#include "algo/DIze/junction/ConnectedBreakends.h"

namespace {

struct Fixture : clipfix::PassFixture {
    KnownBreakpoints known;
    Locus maxSpan = 12345;

    void add(BreakendPairMap& m, uint32_t key, PointMtStruct* a, PointMtStruct* b, uint32_t c1 = 0,
             uint32_t c2 = 0) {
        m[c1 ? "chr2" : "chr1"][key].push_back(pair(a, b, c1, c2));
    }
};

std::vector<std::string> columns(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        out.push_back(line.substr(from, tab - from));
    out.push_back(line.substr(from));
    return out;
}

ConnectedPairSettings intervalMode() {
    ConnectedPairSettings s;
    s.mode = 1;
    return s;
}

TEST(ConnectedBreakends, WindowBounds) {
    const struct {
        char side;
        uint32_t p;
        bool insertion;
        uint32_t lo, hi;
    } cases[] = {
        {'L', 15, false, 0, 514},     {'L', 20, false, 0, 519},     {'L', 21, false, 0, 520},
        {'L', 1000, false, 979, 1499}, {'R', 600, false, 0, 619},    {'R', 601, false, 0, 620},
        {'R', 602, false, 1, 621},    {'R', 700, false, 99, 719},   {'R', 599, true, 0, 619},
        {'R', 600, true, 0, 620},     {'R', 700, true, 100, 720},   {'L', 700, true, 679, 1199},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.side) + " " + std::to_string(c.p) + (c.insertion ? " insertion" : ""));
        uint32_t lo = 7, hi = 7;
        rpIntervalBounds(c.side, c.p, 100, c.insertion, lo, hi);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
}

TEST(ConnectedBreakends, IntervalModeKeysAndWidestWindow) {
    Fixture f;
    BreakendPairMap pairs;
    // Opposite ways (L with R), the same way (L with L, R with R).
    PointMtStruct* l1 = f.record('L', 1000);
    PointMtStruct* r1 = f.record('R', 5000);
    PointMtStruct* l2 = f.record('L', 15);
    PointMtStruct* l3 = f.record('L', 9000);
    f.add(pairs, 0, l1, r1);
    f.add(pairs, 1, l2, l3, 1, 0);
    RPRanges ranges = GenerateIntervalsFromConnectedBNDs(pairs, intervalMode(), f.known, f.ctx, f.maxSpan, &f.bnd);
    ASSERT_EQ(ranges.size(), 3u);
    // Only left-side own records: the widest window is 520.
    EXPECT_EQ(f.maxSpan, 520u);
    const auto& a = ranges[0][0].at(0).at(979);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].UpBound1, 1499u);
    EXPECT_EQ(a[0].LoBound2, 5000u - 1 - 600);
    EXPECT_EQ(a[0].UpBound2, 5019u);
    EXPECT_EQ(a[0].bnd, pairs["chr1"][0][0].get());
    const auto& b = ranges[1][0].at(1).at(0);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].UpBound1, 514u);
    // Nothing consumed, nothing written.
    for (const auto& r : f.records) EXPECT_TRUE(r->isActive(f.groups));
    EXPECT_EQ(std::ftell(f.out.f), 0);
    EXPECT_EQ(f.bnd, 0u);

    // A right-side own record at 700 with reach 100: 620.
    BreakendPairMap more;
    f.add(more, 0, f.record('R', 700), f.record('L', 4000));
    ranges = GenerateIntervalsFromConnectedBNDs(more, intervalMode(), f.known, f.ctx, f.maxSpan, &f.bnd);
    EXPECT_EQ(f.maxSpan, 620u);
    EXPECT_EQ(ranges[0][1].at(0).count(99), 1u);
    EXPECT_TRUE(ranges[1][0].empty() && ranges[1][1].empty() && ranges[2][0].empty());
}

TEST(ConnectedBreakends, ConsumedRecordStopsItsPair) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Fixture f;
        BreakendPairMap pairs;
        PointMtStruct* a = f.record('L', 1000);
        PointMtStruct* b = f.record('R', 5000);
        f.add(pairs, 0, a, b);
        b->clearActive(f.groups);
        ConnectedPairSettings s;
        s.mode = mode;
        RPRanges ranges = GenerateIntervalsFromConnectedBNDs(pairs, s, f.known, f.ctx, f.maxSpan, &f.bnd);
        EXPECT_TRUE(ranges[0][0].empty());
        EXPECT_EQ(f.out.text(), "");
        EXPECT_EQ(f.bnd, 0u);
        EXPECT_TRUE(a->isActive(f.groups));
    }
}

TEST(ConnectedBreakends, ResolutionWritesEveryUsablePair) {
    Fixture f;
    BreakendPairMap pairs;
    // A strong pair, a weak one (short anchors, no mapping quality, short
    // matches and a shifted junction: scored below the confirm threshold)
    // and a pair across contigs.
    f.add(pairs, 0, f.record('L', 1000), f.record('R', 5000));
    f.add(pairs, 1, f.record('L', 2000, 30, 1, 10, 0), f.record('R', 3000, 30, 1, 10, 0));
    BNDIndex& weak = *pairs["chr1"][1][0];
    weak.support1 = weak.support2 = 5;
    weak.shift = 20;
    f.add(pairs, 2, f.record('R', 7000), f.record('L', 400), 0, 1);
    const ConnectedPairSettings s;
    RPRanges ranges = GenerateIntervalsFromConnectedBNDs(pairs, s, f.known, f.ctx, f.maxSpan, &f.bnd);
    EXPECT_EQ(f.maxSpan, 12345u);  // resolution leaves it
    EXPECT_TRUE(ranges[0][0].empty() && ranges[0][1].empty());
    const std::vector<std::string> lines = f.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(f.bnd, 6u);
    for (const auto& r : f.records) EXPECT_FALSE(r->isActive(f.groups));
    // The scores agree with the shared breakend score on the fixed terms.
    for (size_t i = 0; i < 3; ++i) {
        const BNDIndex& p = *std::next(pairs["chr1"].begin(), long(i))->second[0];
        const double want = breakendScore(p, f.ctx, 0, 2147483647.0, -2147483647.0, false);
        const std::vector<std::string> cols = columns(lines[2 * i]);
        EXPECT_EQ(std::stoi(cols[5]), int(want + 0.5)) << lines[2 * i];
        EXPECT_EQ(cols[6], int(want + 0.5) >= 30 ? "PASS" : "q30");
    }
    EXPECT_EQ(columns(lines[2])[6], "q30");
    // Only well-scored pairs make their positions known; the weak pair is
    // written all the same.
    EXPECT_EQ(f.known[0]["chr1"].count(1000), 1u);
    EXPECT_EQ(f.known[1]["chr1"].count(5000), 1u);
    EXPECT_EQ(f.known[0]["chr1"].count(2000), 0u);
    EXPECT_EQ(f.known[1]["chr1"].count(7000), 1u);
    EXPECT_EQ(f.known[0]["chr2"].count(400), 1u);
}

TEST(ConnectedBreakends, CrossContigDistanceIsFar) {
    Fixture f;
    BreakendPairMap same, cross;
    f.add(same, 0, f.record('L', 1000), f.record('R', 1400));
    f.add(cross, 0, f.record('L', 1000), f.record('R', 1400), 0, 1);
    GenerateIntervalsFromConnectedBNDs(same, ConnectedPairSettings(), f.known, f.ctx, f.maxSpan, &f.bnd);
    GenerateIntervalsFromConnectedBNDs(cross, ConnectedPairSettings(), f.known, f.ctx, f.maxSpan, &f.bnd);
    const std::vector<std::string> lines = f.lines();
    ASSERT_EQ(lines.size(), 4u);
    // The distance band gives its full term at -400 within a contig and
    // nothing at the far value of a pair across contigs.
    const double near = std::stod(columns(lines[0])[5]);
    const double far = std::stod(columns(lines[2])[5]);
    EXPECT_EQ(columns(lines[2])[0], "chr1");
    EXPECT_EQ(columns(lines[3])[0], "chr2");
    const QualScore q = QualScore::standard();
    EXPECT_NEAR(near - far, q.term(18, -400) - q.term(18, -2147483647.0), 1.0);
}

TEST(ConnectedBreakends, InsertionForm) {
    Fixture f;
    InsertionPairMap pairs;
    auto add = [&](uint32_t key, PointMtStruct* l, PointMtStruct* r) {
        BNDIndex p;
        p.first = l;
        p.second = r;
        p.pos1 = std::min(l->pos - 1, r->pos);
        pairs["chr1"][key].push_back(p);
    };
    add(0, f.record('L', 700), f.record('R', 705));
    add(1, f.record('L', 3000), f.record('R', 3002));
    RPRanges ranges = emptyRPRanges();
    Locus span = 900;  // the insertion form only widens it
    GenerateIntervalsFromConnectedBNDs(pairs, intervalMode(), f.known, f.ctx, ranges, span, &f.ins);
    EXPECT_EQ(span, 900u);
    const auto& left = ranges[2][0].at(0);
    const auto& right = ranges[2][1].at(0);
    ASSERT_EQ(left.count(678), 1u);  // 'L' row at p = 699
    ASSERT_EQ(right.count(99), 1u);  // insertion 'R' row at p = 699
    EXPECT_EQ(left.at(678)[0].UpBound1, 1198u);
    EXPECT_EQ(left.at(678)[0].LoBound2, 99u);
    EXPECT_EQ(left.at(678)[0].UpBound2, 719u);
    EXPECT_EQ(right.at(99)[0].UpBound1, 719u);
    EXPECT_EQ(right.at(99)[0].LoBound2, 678u);
    EXPECT_EQ(std::ftell(f.out.f), 0);
    Locus small = 0;
    GenerateIntervalsFromConnectedBNDs(pairs, intervalMode(), f.known, f.ctx, ranges, small, &f.ins);
    EXPECT_EQ(small, 620u);

    // Resolution: one numbered line per usable pair.
    pairs["chr1"][1][0].second->clearActive(f.groups);
    GenerateIntervalsFromConnectedBNDs(pairs, ConnectedPairSettings(), f.known, f.ctx, ranges, span, &f.ins);
    const std::vector<std::string> lines = f.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<std::string> cols = columns(lines[0]);
    EXPECT_EQ(cols[1], "699");
    EXPECT_EQ(cols[2], "ins_0");
    EXPECT_EQ(cols[4], "<INS>");
    const double want = insertionPairScore(pairs["chr1"][0][0], f.ctx.scores, 0, 0, 2147483647, 2147483647);
    EXPECT_EQ(std::stoi(cols[5]), int(want + 0.5));
    EXPECT_EQ(cols[9], "./.:20,20");
    EXPECT_EQ(f.ins, 1);
}

}  // namespace

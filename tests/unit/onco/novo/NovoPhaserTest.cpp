// Haplotype selection and phase sets of the somatic haplotype caller.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/onco/novo/NovoPhaser.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SelectSupportedHaplotypes, UniqueSupportFirstThenGreedyCover) {
    struct Case {
        const char* what;
        std::vector<std::vector<double>> rows;
        int minSupport;
        std::vector<int32_t> want;
    } cases[] = {
        // h0 has 3 unique reads; h1 1 unique and 2 shared with h2: h1 takes
        // the shared ones and h2 is left with none.
        {"unique then cover", {{0, -5, -5}, {0, -5, -5}, {0, -5, -5}, {-5, 0, -5}, {-5, 0, 0}, {-5, 0, 0}}, 2, {1, 1, 0}},
        // Within 1e-6 of the best a haplotype fits the read as well.
        {"tie margin", {{0, -5e-7, -5}, {0, -5e-7, -5}}, 2, {1, 0, 0}},
        {"nan rows count nothing", {{kNaN, 0, 0}, {kNaN, 0, 0}}, 1, {0, 0, 0}},
        {"no support wanted", {{kNaN, 0, 0}}, 0, {1, 1, 1}},
        {"below the support", {{0, -5, -5}, {-5, 0, -5}}, 2, {0, 0, 0}},
        // Equal remaining support: the lower index wins.
        {"greedy tie", {{-5, 0, 0}, {-5, 0, 0}}, 2, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> m;
        for (const auto& r : c.rows) m.insert(m.end(), r.begin(), r.end());
        std::vector<int32_t> sel(3, 0);
        selectSupportedHaplotypes(c.rows.size(), 3, m.data(), sel, c.minSupport);
        EXPECT_EQ(sel, c.want) << c.what;
    }
}

struct PhaserFixture {
    std::vector<VariantContext> records;
    std::vector<int32_t> selected{1, 1, 1, 1};
    BuggyTNPhaser phaser{4, &records, &selected};
    std::vector<std::string> texts;  // keeps the allele bases alive

    // A site at pos (0-based) whose alternate the haplotypes carriers carry.
    void add(int pos, const std::vector<int>& carriers, bool germline = false, int extraAlts = 0) {
        texts.reserve(64);
        texts.push_back("A");
        texts.push_back("C");
        VariantContext rec;
        rec.pos = pos;
        rec.ref = Allele(texts[texts.size() - 2].c_str(), 1);
        rec.alts.push_back(Allele(texts.back().c_str(), 1));
        records.push_back(rec);
        std::vector<Allele> alts(1 + extraAlts, Allele(texts.back().c_str(), 1));
        std::vector<std::vector<int>> haps(2 + extraAlts);
        haps[1] = carriers;
        phaser.add(alts, haps, germline);
    }
    std::string value(size_t k, const char* key, const char* sample = "T") {
        auto s = records[k].format.find(sample);
        if (s == records[k].format.end()) return "";
        auto v = s->second.find(key);
        if (v == s->second.end()) return "";
        std::string out;
        for (const std::string& x : v->second) out += (out.empty() ? "" : ";") + x;
        return out;
    }
};

TEST(BuggyTNPhaser, SitesOfOnePatternFormOneSet) {
    PhaserFixture f;
    // The anchor is haplotype 1 (haplotype 0 is never one).
    f.add(99, {2});     // anchor lacks it
    f.add(104, {2});    // same pattern, same side
    f.add(110, {1, 3, 0});  // anchor carries it: same pattern, other side
    f.add(120, {1, 2});     // another pattern alone: no set
    f.phaser.phase("T");
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(f.value(k, "PID"), "100_A_C") << k;
    EXPECT_EQ(f.value(0, "PGT"), "0|1");
    EXPECT_EQ(f.value(1, "PGT"), "0|1");
    EXPECT_EQ(f.value(2, "PGT"), "1|0");
    EXPECT_EQ(f.value(3, "PID"), "");
    EXPECT_EQ(f.phaser.phasedSpan, 11);
    f.phaser.phase("N");
    EXPECT_EQ(f.value(2, "PGT", "N"), "1|0");
    EXPECT_EQ(f.phaser.phasedSpan, 22);
}

TEST(BuggyTNPhaser, UnseparatedAndSkippedSitesStayOut) {
    PhaserFixture f;
    f.add(10, {0, 1, 2, 3});  // every selected haplotype carries it as the anchor does: all zero
    f.add(20, {0, 1, 2, 3});
    f.add(30, {2}, true, 1);  // germline risk with two live alternates: not recorded
    f.add(40, {2}, true, 1);
    f.phaser.phase("T");
    for (size_t k = 0; k < f.records.size(); ++k) EXPECT_EQ(f.value(k, "PID"), "") << k;
    EXPECT_EQ(f.phaser.phasedSpan, 0);
    EXPECT_EQ(f.phaser.sitePatterns.size(), 2u);
}

TEST(BuggyTNPhaser, SomaticGroupJoinsTheNearestGermlineGroup) {
    PhaserFixture f;
    f.add(10, {2}, true);       // germline pattern {2}
    f.add(20, {2, 3}, true);    // germline pattern {2,3}
    f.add(30, {2, 3});          // somatic {2,3}: equal to the second, nested over the first
    f.phaser.phase("T");
    // Distance 0 first: {2,3} takes it; then {2} (distance 1) takes it too.
    EXPECT_EQ(f.value(1, "PID"), "21_A_C");
    EXPECT_EQ(f.value(2, "PID"), "11_A_C;21_A_C");
    EXPECT_EQ(f.value(0, "PID"), "11_A_C");
    EXPECT_EQ(f.phaser.phasedSpan, 20 + 10);
}

TEST(BuggyTNPhaser, NothingSelectedPhasesNothing) {
    PhaserFixture f;
    f.selected.assign(4, 0);
    f.add(10, {2});
    f.add(20, {2});
    f.phaser.phase("T");
    EXPECT_EQ(f.value(0, "PID"), "");
}

}  // namespace

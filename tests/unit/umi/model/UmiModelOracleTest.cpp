// The UMI error models against independent recomputations: numpy for the
// base and indel tables and for the Mersenne Twister behind the sampling
// table, a Python fold of random families for the histograms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/model/UmiBranchTreeModel.h"

using namespace UMI_MODEL;

namespace {

// Starts a Python process and checks its exit status; the output is thrown away, so a failed
// import leaves no trace in the test log.
bool haveNumpy() { return system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// The oracle's output lines, split into words.
std::vector<std::vector<std::string>> oracle(const std::string& args) {
    return umisim::oracleWords("umi/umi_model_oracle.py", args);
}

// Throws on a word that does not start with a number, so a garbled oracle line fails the test
// instead of being taken as 0.
int num(const std::string& s) { return std::stoi(s); }

// Within 1e-12 relative (exact zeros must be exact).
bool close(double have, double want) {
    // The bound scales with the larger value, so against an expected 0 even a tiny nonzero value
    // is refused. A NaN on either side fails both comparisons and counts as a mismatch.
    return have == want || std::fabs(have - want) <= 1e-12 * std::max(std::fabs(have), std::fabs(want));
}

}  // namespace

TEST(UmiModelOracle, BaseModelCellsMatchNumpy) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    for (double err : {0.0, 1e-3, 0.08}) {
        SimpleBaseErrorModelWithLookupTable m;
        m.initLookupTable(0, true, err);
        // to_string prints six decimals, which hold these three rates in full. A rate such as 1e-7
        // would reach the oracle as 0.000000 and the two sides would compute different tables.
        auto lines = oracle("base " + std::to_string(err) + " 11 10000");
        int singles = 0, pairs = 0, bad = 0;
        for (const auto& w : lines) {
            const double* cell;
            size_t first;
            // An S line holds quality, base and four cells. The other kind holds both qualities,
            // then both bases, then the cells. The lookups want each base before its quality,
            // hence the crossed indices.
            if (w[0] == "S") {
                cell = m.lookupOne(num(w[2]), num(w[1]));
                first = 3;
                ++singles;
            } else {
                cell = m.lookupPair(num(w[3]), num(w[1]), num(w[4]), num(w[2]));
                first = 5;
                ++pairs;
            }
            // ++bad runs on a mismatch alone, through the short circuit, and the first nine are
            // printed. The count goes on, so the check of bad below still sees the full number.
            for (int k = 0; k < 4; ++k)
                if (!close(cell[k], std::stod(w[first + k])) && ++bad < 10)
                    ADD_FAILURE() << "err " << err << " " << w[0] << " " << w[1] << " " << w[2] << " k " << k
                                  << ": " << cell[k] << " numpy " << w[first + k];
        }
        // Without these counts an oracle that printed nothing would pass, as the loop would
        // compare no cell. 1024 is 4 bases times 256 quality values.
        EXPECT_EQ(singles, 1024);
        EXPECT_EQ(pairs, 10004);
        EXPECT_EQ(bad, 0);
    }
}

TEST(UmiModelOracle, IndelModelMatchesNumpy) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    const int maxLen = 10, dim = 22;
    std::vector<double> prior(dim);
    // Peaks at 1 for state 10, no difference, and falls to 1/11 at state 0 and 1/12 at state 21.
    // The uneven ends make a shifted or mirrored prior show up.
    for (int s = 0; s < dim; ++s) prior[s] = 1.0 / (1 + std::abs(s - maxLen));
    for (bool withPrior : {false, true}) {
        IndelErrorModel m;
        const double ins[2] = {2e-4, 0.15}, del[2] = {5e-4, 0.35};
        m.initTransMatrix(ins, del, maxLen, withPrior ? prior.data() : nullptr);
        // Repeats maxLen, ins and del as text; a change to one has to be made in the other too.
        std::string args = "indel 10 2e-4 0.15 5e-4 0.35";
        if (withPrior)
            for (double p : prior) args += " " + std::to_string(p);
        // The oracle gets the prior as printed; the model gets what it reads back.
        if (withPrior) {
            // 1/3 is printed as 0.333333, which is off by about 1e-6 relative, far more than the
            // 1e-12 that close() allows. So the model is built again from the rounded values.
            for (double& p : prior) p = std::stod(std::to_string(p));
            m.initTransMatrix(ins, del, maxLen, prior.data());
        }
        int rows = 0, cells = 0, bad = 0;
        for (const auto& w : oracle(args)) {
            const double* have;
            size_t first;
            int n = dim;
            if (w[0] == "SP") {
                // An SP line carries the probability of one state, so n drops to 1 and the cell
                // loop reads a single value.
                have = m.stateProbs() + num(w[1]);
                first = 2;
                n = 1;
            } else if (w[0] == "R") {
                // Turns a state index into sign and length: state 0 is -10, state 10 is 0 with
                // sign +1, and state 21 is +11, the open upper end.
                const int d = num(w[1]) - maxLen;
                have = m.lookupOne(d < 0 ? -1 : 1, std::abs(d));
                first = 2;
                ++rows;
            } else {
                const int d1 = num(w[1]) - maxLen, d2 = num(w[2]) - maxLen;
                have = m.lookupPair(d1 < 0 ? -1 : 1, std::abs(d1), d2 < 0 ? -1 : 1, std::abs(d2));
                first = 3;
                ++cells;
            }
            // Has to stop the test before the loop, which indexes w up to first + n - 1.
            ASSERT_EQ(w.size(), first + n);
            for (int k = 0; k < n; ++k)
                if (!close(have[k], std::stod(w[first + k])) && ++bad < 10)
                    ADD_FAILURE() << w[0] << " " << w[1] << " k " << k << ": " << have[k] << " numpy "
                                  << w[first + k];
        }
        EXPECT_EQ(rows, dim);
        EXPECT_EQ(cells, dim * dim);
        EXPECT_EQ(bad, 0);
    }
}

TEST(UmiModelOracle, SamplingTableMatchesNumpyMersenneTwister) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    // The generator first: the standard fixes this output for the default seed.
    std::mt19937 g;
    // Skips 9999 outputs, so the next call returns the 10000th, the one the standard fixes.
    g.discard(9999);
    EXPECT_EQ(g(), 4123659995u);
    auto lines = oracle("shuffle 300 70000");
    ASSERT_FALSE(lines.empty());
    std::map<int, std::vector<int>> shuffled;
    int rows = 0;
    for (const auto& w : lines) {
        if (w[0] == "MT5489") {
            EXPECT_EQ(std::stoul(w[1]), 4123659995ul);
        } else if (w[0] == "T") {
            const int n = num(w[1]);
            // Each row of the table holds the 8 picks for one family size.
            for (int j = 0; j < 8; ++j) EXPECT_EQ(shuffleTable()[n][j], num(w[2 + j])) << "row " << n;
            ++rows;
        } else {
            // The remaining lines are kept by family size. A size the oracle left out would be
            // created empty by the map lookup further down, and the check for 8 entries then stops
            // the test.
            for (size_t j = 2; j < w.size(); ++j) shuffled[num(w[1])].push_back(num(w[j]));
        }
    }
    EXPECT_EQ(rows, 256);
    // Above 256 readings sampleFamily shuffles a copy; readings carry their
    // index in (base, qual).
    std::vector<bq_t> family;
    // Reading 299 becomes base 1 and quality 43, and 1 * 256 + 43 gives 299 back. The quality byte
    // alone could not tell 300 readings apart.
    for (int i = 0; i < 300; ++i) family.push_back({(int8_t)(i / 256), (uint8_t)(i % 256)});
    const std::vector<bq_t>& s = sampleFamily(family);
    ASSERT_EQ(s.size(), 8u);
    ASSERT_EQ(shuffled[300].size(), 8u);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(s[j].base * 256 + s[j].qual, shuffled[300][j]);
    // So many readings that the shuffle takes one draw per swap.
    std::vector<int32_t> big(70000);
    for (int i = 0; i < 70000; ++i) big[i] = i;
    // A fresh generator with the model's own seed. Reusing g, which has already been advanced,
    // would give another order.
    std::mt19937 g2(kSampleSeed);
    familyShuffle(big.data(), big.size(), g2);
    ASSERT_EQ(shuffled[70000].size(), 8u);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(big[j], shuffled[70000][j]);
}

TEST(UmiModelOracle, MultinomialsAndFactorialsMatchPythonMath) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    std::string args = "multinomial";
    std::vector<std::vector<int>> cases;
    for (int n : {1, 2, 7, 13, 19, 20, 21, 22, 30, 45, 80, 150})
        for (int split = 0; split < 4; ++split) {
            // Splits n into four counts that add up to n. For n = 7, split 0 gives 4, 1, 0, 2 and
            // split 1 gives 5, 1, 1, 0, so zero counts occur in the third and in the last place.
            const int k0 = n - n / (split + 2), k1 = (n - k0) / 2, k2 = split % 2 ? n - k0 - k1 : 0;
            cases.push_back({n, k0, k1, k2, n - k0 - k1 - k2});
            args += " " + std::to_string(n) + "," + std::to_string(k0) + "," + std::to_string(k1) + "," +
                    std::to_string(k2) + "," + std::to_string(n - k0 - k1 - k2);
        }
    int factorials = 0;
    size_t next = 0;
    for (const auto& w : oracle(args)) {
        if (w[0] == "F") {
            // Compared as text, so that no digit of a large factorial is lost in a double.
            EXPECT_EQ(std::to_string(factorialTable[num(w[1])]), w[2]);
            ++factorials;
            continue;
        }
        ASSERT_LT(next, cases.size());
        // Result lines are matched to cases by order alone, so the oracle has to answer in the
        // order of its arguments.
        const std::vector<int>& c = cases[next++];
        const int k[4] = {c[1], c[2], c[3], c[4]};
        const double have = multinomial(c[0], k);
        // 20! is the largest factorial that fits in 64 bits. Up to there the result must be the
        // exact integer; above it a relative error of 1e-11 is allowed.
        if (c[0] <= 20)
            EXPECT_EQ(std::to_string((long long)have), w[6]) << "n " << c[0];
        else
            EXPECT_NEAR(have, std::stod(w[6]), 1e-11 * std::stod(w[6])) << "n " << c[0];
    }
    // 0! to 20! make 21 entries.
    EXPECT_EQ(factorials, 21);
    EXPECT_EQ(next, cases.size());
}

TEST(UmiModelOracle, FoldMatchesPython) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    auto lines = oracle("fold 20261215 3000");
    LocusAlleleCount lac({{0, 100, 110}});
    // Gives two sites a major base and a major indel state, and allocates their histograms. The
    // values have to be in place before the first family is folded in.
    for (auto [pos, majors] : std::map<int, std::pair<int, int>>{{101, {0, 2}}, {104, {2, 1}}}) {
        AlleleCount* a = lac.lookup(0, pos);
        ASSERT_NE(a, nullptr);
        a->base.major = majors.first;
        a->base.hist.assign(kHistCells, HistCell());
        a->indel.major = majors.second;
        a->indel.hist.assign(kHistCells, 0);
    }
    int families = 0, sites = 0;
    for (const auto& w : lines) {
        if (w[0] == "F") {
            const bool pairs = w[1] == "P", isBase = w[2] == "1";
            // A family here is a single column at one reference position, so the accumulate calls
            // get a length of 1.
            const int32_t ref[1] = {num(w[3])};
            const int n = num(w[4]);
            ++families;
            if (pairs) {
                std::vector<std::vector<bq_pair_t>> col(1);
                for (int i = 0; i < n; ++i) {
                    // A pair takes four words, base and quality of both mates, after the five
                    // leading words: the pair with i = 2 starts at word 13. Singles take two words
                    // each.
                    const size_t o = 5 + 4 * i;
                    col[0].push_back({{(int8_t)num(w[o]), (uint8_t)num(w[o + 1])},
                                      {(int8_t)num(w[o + 2]), (uint8_t)num(w[o + 3])}});
                }
                lac.accumPairs(0, 1, ref, col, isBase, isBase ? 4 : 22);
            } else {
                std::vector<std::vector<bq_t>> col(1);
                for (int i = 0; i < n; ++i) col[0].push_back({(int8_t)num(w[5 + 2 * i]), (uint8_t)num(w[6 + 2 * i])});
                lac.accumSingles(0, 1, ref, col, isBase, isBase ? 4 : 22);
            }
            continue;
        }
        // A site line is compared with the counts as they stand at this moment, so the oracle must
        // print it after the families it covers.
        const AlleleCount* a = lac.lookup(0, num(w[1]));
        ASSERT_NE(a, nullptr);
        ++sites;
        std::vector<long> have;
        if (w[0] == "B") {
            const BaseAlleleCount& b = a->base;
            // The values are lined up in the order in which the oracle prints them after the kind
            // and the position. A new counter has to be added at the same place on both sides.
            have.assign(b.nFamily, b.nFamily + 8);
            have.insert(have.end(), b.qFamily, b.qFamily + 8);
            have.push_back(b.nObs);
            have.push_back(b.qObs);
            for (int k = 0; k < kHistCells; ++k) {
                // A histogram that was not allocated, or is shorter, reads as zeros, so sites
                // without one are compared in the same way.
                have.push_back(k < (int)b.hist.size() ? b.hist[k].n : 0);
                have.push_back(k < (int)b.hist.size() ? b.hist[k].q : 0);
            }
        } else {
            const IndelAlleleCount& d = a->indel;
            have.assign(d.nFamily, d.nFamily + 8);
            have.push_back(d.nObs);
            have.push_back(d.nDel);
            have.push_back(d.nIns);
            for (int k = 0; k < kHistCells; ++k) have.push_back(k < (int)d.hist.size() ? d.hist[k] : 0);
        }
        std::vector<long> want;
        for (size_t i = 2; i < w.size(); ++i) want.push_back(std::stol(w[i]));
        EXPECT_EQ(have, want) << w[0] << " at " << w[1];
    }
    EXPECT_EQ(families, 3000);
    EXPECT_EQ(sites, 6);
}

// Consensus base calls and qualities, BI/BD from indel-length likelihoods,
// and the quality tables of lone reads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/umi/consensus/ConsensusStat.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiConsensusQuals.h"
#include "algo/umi/model/UmiModel.h"

namespace {

// Drives callBases, callIndelQuals and BQLookupMap with small hand-made tables and compares the
// results with values worked out here. Parameters start in settings(), which finalizes a UMIParam
// before a ConsensusQualitySettings is built from it. Likelihoods and counts are flat arrays with
// one row per position: four entries for bases, m.dim entries for indels. In an indel row, index
// max_len is the state without an indel, with insertions above it and deletions below.
UMIParam settings(int preRate, bool cap) {
    UMIParam p;
    p.pre_umi_error_rate = preRate;
    p.cap_base_qual = cap;
    p.finalize();
    return p;
}

}  // namespace

TEST(UmiConsensusQuals, CallBases) {
    const struct {
        const char* what;
        // Likelihoods in the order A, C, G, T. The quality comes from what is left for the other
        // bases: in the tie row -10 * log10(0.5) = 3.01 gives 3.
        std::vector<double> lik;
        int preRate;
        bool cap;
        char base;
        int qual;
    } rows[] = {
        {"no observation", {1, 1, 1, 1}, 255, true, 'N', 0},
        {"tie goes to A", {0.5, 0.5, 0, 0}, 255, true, 'A', 3},
        {"confident, capped", {0, 0, 1, 0}, 255, true, 'G', 93},
        {"pre-UMI error", {0, 0, 0, 1}, 30, true, 'T', 30},
        // 255 would read as "no qualities"
        {"uncapped", {1, 0, 0, 0}, 255, false, 'A', 254},
        {"quality 0 is N", {0, 1, 0, 0}, 0, true, 'N', 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const ConsensusQualitySettings s(settings(r.preRate, r.cap));
        // The counts are the same in each row, so nobs 0 in the first one shows that the all-ones
        // likelihoods, not the counts, mark a position as unobserved.
        const std::vector<int32_t> counts = {3, 1, 0, 0};
        std::string bases;
        std::vector<uint8_t> quals;
        ConsensusStat stat;
        callBases(s, r.lik.data(), counts.data(), 1, bases, quals, stat, 1.0);
        ASSERT_EQ(bases.size(), 1u);
        EXPECT_EQ(bases[0], r.base);
        EXPECT_EQ(quals[0], r.qual);
        const bool counted = r.lik != std::vector<double>{1, 1, 1, 1};
        EXPECT_EQ(stat.nobs, counted ? 4 : 0);
    }
    // Observations weighted by (n - 1) / n, substitutions against the call.
    const ConsensusQualitySettings s(settings(255, true));
    const std::vector<double> lik = {0.9, 0.1, 0, 0, 1, 1, 1, 1, 0, 0.2, 0.8, 0};
    const std::vector<int32_t> counts = {3, 1, 0, 0, 5, 0, 0, 0, 0, 1, 2, 0};
    std::string bases;
    std::vector<uint8_t> quals;
    ConsensusStat stat;
    callBases(s, lik.data(), counts.data(), 3, bases, quals, stat, 0.5);
    EXPECT_EQ(bases, "ANG");
    // With weight 0.5, four observations give 2 and three give 1.5. The N position adds none of
    // its five, and the 3.5 comes out as 4.
    EXPECT_EQ(stat.nobs, 4);
    EXPECT_EQ(stat.nsub, 2);
    ConsensusStat lone;
    callBases(s, lik.data(), counts.data(), 1, bases, quals, lone, 0.0);
    EXPECT_EQ(lone.nobs, 0);
}

namespace {

struct Model {
    UMI_MODEL::IndelErrorModel m;
    Model() {
        const double ins[2] = {1e-3, 0.1}, del[2] = {2e-3, 0.2};
        m.initTransMatrix(ins, del, 3, nullptr);
    }
};

// Rounds, then applies the ceiling, the floor of 1 and the 93 that a printable character can hold.
// The floor comes after the ceiling, so even a ceiling of 0 gives 1. A likelihood of 0.05 is
// 13.01, so 13, written as '.'.
char expectChar(double q, int ceiling) {
    int v = int(std::rint(q));
    v = std::min(v, ceiling);
    v = std::max(v, 1);
    return char(std::min(v, 93) + 33);
}

}  // namespace

TEST(UmiConsensusQuals, IndelQualitiesFromTheModelAlone) {
    Model model;
    const UMI_MODEL::IndelErrorModel& m = model.m;
    ASSERT_EQ(m.max_len, 3);
    const ConsensusQualitySettings s(settings(255, true));
    std::string bi, bd;
    ConsensusStat stat;
    callIndelQuals(s, m, nullptr, nullptr, 5, bi, bd, stat);
    const double d = m.stateProbs()[m.max_len + 1], e = m.stateProbs()[m.max_len - 1];
    EXPECT_EQ(bi, std::string(5, expectChar(-10 * std::log10(d), 93)));
    EXPECT_EQ(bd, std::string(5, expectChar(-10 * std::log10(e), 93)));
    // bi still holds five characters from the call above, so this also shows that length zero
    // clears old contents.
    callIndelQuals(s, m, nullptr, nullptr, 0, bi, bd, stat);
    EXPECT_TRUE(bi.empty());
}

TEST(UmiConsensusQuals, IndelQualitiesPerPosition) {
    Model model;
    const UMI_MODEL::IndelErrorModel& m = model.m;
    const int K = m.dim, c0 = m.max_len;
    // Position 0: no counts (model values). 1 and 2: equal likelihoods,
    // 2 copies 1 although it has no counts. 3: a certain 1-base insertion
    // (quality 0, written as 1). 4: a 2-base insertion and a 3-base deletion.
    std::vector<double> lik(5 * K, 0.0);
    std::vector<int32_t> counts(5 * K, 0);
    for (int k = 0; k < K; ++k) lik[size_t(k)] = 1.0;
    for (int p : {1, 2}) {
        lik[size_t(p * K + c0)] = 0.9;
        lik[size_t(p * K + c0 + 1)] = 0.05;
        lik[size_t(p * K + c0 - 1)] = 0.05;
    }
    counts[size_t(1 * K + c0)] = 3;
    counts[size_t(1 * K + c0 + 1)] = 1;
    lik[size_t(3 * K + c0 + 1)] = 1.0;
    counts[size_t(3 * K + c0 + 1)] = 2;
    lik[size_t(4 * K + c0)] = 0.5;
    lik[size_t(4 * K + c0 + 2)] = 0.3;
    lik[size_t(4 * K + c0 - 3)] = 0.2;
    counts[size_t(4 * K + c0)] = 1;
    counts[size_t(4 * K + c0 + 2)] = 1;
    counts[size_t(4 * K + 0)] = 1;
    const ConsensusQualitySettings s(settings(255, true));
    std::string bi, bd;
    ConsensusStat stat;
    callIndelQuals(s, m, lik.data(), counts.data(), 5, bi, bd, stat);
    ASSERT_EQ(bi.size(), 5u);
    const double d = m.stateProbs()[c0 + 1], e = m.stateProbs()[c0 - 1];
    EXPECT_EQ(bi[0], expectChar(-10 * std::log10(d), 93));
    EXPECT_EQ(bd[0], expectChar(-10 * std::log10(e), 93));
    EXPECT_EQ(bi[1], expectChar(-10 * std::log10(0.05), 93));
    EXPECT_EQ(bi[2], bi[1]);
    EXPECT_EQ(bd[2], bd[1]);
    // -10 * log10(1) is 0, the floor raises it to 1, and 1 + 33 is the double quote.
    EXPECT_EQ(bi[3], '"');
    // The extension steps are taken out of the likelihood of a longer indel: one step for two
    // inserted bases, two steps for three deleted ones.
    EXPECT_EQ(bi[4], expectChar(-10 * (std::log10(0.3) - m.log_ins_ext), 93));
    EXPECT_EQ(bd[4], expectChar(-10 * (std::log10(0.2) - 2 * m.log_del_ext), 93));
    // One insertion at position 1, two at position 3 and one at position 4. Those at position 3
    // count although the insertion is the likeliest state there.
    EXPECT_EQ(stat.nins, 1 + 2 + 1);
    EXPECT_EQ(stat.ndel, 1);
}

TEST(UmiConsensusQuals, IndelCharactersStayPrintable) {
    // Uncapped ceilings reach 254; a character holds 93 at most.
    Model model;
    const int K = model.m.dim, c0 = model.m.max_len;
    std::vector<double> lik(size_t(K), 0.0);
    std::vector<int32_t> counts(size_t(K), 0);
    lik[c0] = 1.0;
    // This is quality 300, above the ceiling: it is cut to 254 first and then to 93, which is
    // written as the tilde.
    lik[c0 + 1] = 1e-30;
    lik[c0 - 1] = 1e-30;
    counts[c0] = 4;
    const ConsensusQualitySettings s(settings(255, false));
    EXPECT_EQ(s.insCeiling, 254);
    std::string bi, bd;
    ConsensusStat stat;
    callIndelQuals(s, model.m, lik.data(), counts.data(), 1, bi, bd, stat);
    EXPECT_EQ(bi, "~");
    EXPECT_EQ(bd, "~");
    // Duplex indel errors bound the quality.
    UMIParam p = settings(255, true);
    p.duplex_ins_phred = 20;
    // settings() has already finalized p, so it is finalized again after the change and before dup
    // is built from it.
    p.finalize();
    const ConsensusQualitySettings dup(p);
    callIndelQuals(dup, model.m, lik.data(), counts.data(), 1, bi, bd, stat);
    EXPECT_EQ(bi, std::string(1, char(20 + 33)));
    EXPECT_EQ(bd, "~");
}

TEST(UmiConsensusQuals, QualityTables) {
    UMI_MODEL::SimpleBaseErrorModelWithLookupTable exact, noisy;
    exact.initLookupTable(0, false, 0.0);
    noisy.initLookupTable(0, false, 1e-3);
    BQLookupMap tables;
    tables.add(&exact, 60);
    tables.add(&noisy, 60);
    tables.add(nullptr, 60);
    std::vector<uint8_t> in(256), out(256);
    for (int q = 0; q < 256; ++q) in[size_t(q)] = uint8_t(q);
    ASSERT_TRUE(tables.lookup(&exact, in.data(), out.data(), 256));
    // Without amplification error a quality stays itself, up to the ceiling.
    for (int q = 1; q < 256; ++q) EXPECT_EQ(out[size_t(q)], std::min(q, 60)) << q;
    ASSERT_TRUE(tables.lookup(&noisy, in.data(), out.data(), 256));
    // The error rates add up: quality 20 is 0.01, and 0.01 + 0.001 = 0.011 is 19.6, rounded to 20.
    // Quality 40 gives 0.0011, or 29.6, so the amplification error holds it and 60 at 30.
    EXPECT_EQ(out[20], 20);
    EXPECT_EQ(out[40], 30);
    EXPECT_EQ(out[60], 30);
    UMI_MODEL::SimpleBaseErrorModelWithLookupTable other;
    EXPECT_FALSE(tables.lookup(&other, in.data(), out.data(), 1));
}

// Every engine against an independent plain forward algorithm (long double,
// no scaling, no reuse), over read and haplotype lengths around the vector
// widths and haplotype sequences that exercise the prefix/suffix reuse.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm/PairHMM.h"
#include "algo/vcall/pairhmm/PairHMMEngine.h"

namespace {

// Qualities of one read, indexed by read position. The single gcp serves every position, both for
// staying in a gap and, as its complement, for leaving one.
struct Quals {
    std::vector<int> bq, iq, dq;
    int gcp = 10;
};

// Turns a phred value into an error probability: 30 gives 0.001. The long double divisor keeps the
// fraction, so 45 gives 10^-4.5 and not 10^-4.
long double errq(int q) { return std::pow(10.0L, -q / 10.0L); }

// log10 P(read | hap) by the plain forward recurrences, starting every
// haplotype position with equal probability 1/H in the deletion state.
double plainForward(const std::string& read, const Quals& q, const std::string& hap) {
    // Row 0 and column 0 are borders. All cells start at zero, and only row 0 of Y is then filled,
    // so every path enters the read through that row.
    const int R = int(read.size()), H = int(hap.size());
    std::vector<std::vector<long double>> M(R + 1, std::vector<long double>(H + 1)), X = M, Y = M;
    for (int j = 0; j <= H; ++j) Y[0][j] = 1.0L / H;
    for (int r = 1; r <= R; ++r) {
        const int i = r - 1;
        const int lo = std::min(q.iq[i], q.dq[i]), hi = std::max(q.iq[i], q.dq[i]);
        // t0 is what remains after opening either gap. The tests use insertion and deletion
        // qualities of 20 or more, so t0 is at least 1 - 0.02 = 0.98 and cannot go negative.
        const long double t0 = 1 - (errq(lo) + errq(hi)), t1 = 1 - errq(q.gcp), t2 = errq(q.iq[i]),
                          t3 = errq(q.gcp), t4 = errq(q.dq[i]), t5 = errq(q.gcp);
        const long double e = errq(q.bq[i]);
        for (int j = 1; j <= H; ++j) {
            // N on either side matches. The padding base Z has no case of its own, so it matches
            // only another Z or an N. A mismatch gets e / 3, the error shared among the three
            // other bases.
            const bool match = read[i] == hap[j - 1] || read[i] == 'N' || hap[j - 1] == 'N';
            const long double em = match ? 1 - e : e / 3;
            // M reads the diagonal cell, X the cell above and Y the cell to the left in the same
            // row, so rows and columns must both run upward. The new M must also be stored before
            // the next column's Y uses it.
            M[r][j] = em * (t0 * M[r - 1][j - 1] + t1 * (X[r - 1][j - 1] + Y[r - 1][j - 1]));
            X[r][j] = t2 * M[r - 1][j] + t3 * X[r - 1][j];
            Y[r][j] = t4 * M[r][j - 1] + t5 * Y[r][j - 1];
        }
    }
    // The read may end at any haplotype position, so the last row is summed. Y is left out because
    // its mass there comes from M cells of the same row that are already in the sum.
    long double s = 0;
    for (int j = 1; j <= H; ++j) s += M[R][j] + X[R][j];
    return double(std::log10(s));
}

std::string randomSeq(std::mt19937& g, int n) {
    static const char* b = "ACGT";
    std::string s(size_t(n), 'A');
    for (auto& c : s) c = b[g() % 4];
    return s;
}

// Draws base qualities from 10 to 40 and gap qualities from 20 to 45. The upper bounds come from
// the moduli: 10 + 30 and 20 + 25.
Quals randomQuals(std::mt19937& g, int n) {
    Quals q;
    for (int i = 0; i < n; ++i) {
        q.bq.push_back(10 + int(g() % 31));
        q.iq.push_back(20 + int(g() % 26));
        q.dq.push_back(20 + int(g() % 26));
    }
    return q;
}

// Reads close to the haplotype so the likelihoods stay in the
// single-precision range.
std::string mutate(std::mt19937& g, const std::string& hap, int R) {
    std::string r;
    // The + 1 makes the last full window reachable: for 9 haplotype bases and R = 4 the start runs
    // from 0 to 5. A haplotype no longer than the read starts at 0, and positions past its end
    // become A.
    const int start = hap.size() > size_t(R) ? int(g() % (hap.size() - size_t(R) + 1)) : 0;
    for (int i = 0; i < R; ++i) {
        char c = size_t(start + i) < hap.size() ? hap[size_t(start + i)] : 'A';
        // One base in twenty is redrawn. The draw can return the same base, so slightly fewer
        // really change.
        if (g() % 20 == 0) c = "ACGT"[g() % 4];
        r.push_back(c);
    }
    return r;
}

// Loads the qualities of one read, position 0 first. Loading them again marks a new read, after
// which the engine must not reuse columns, even for an unchanged haplotype.
void prepare(PairHMM::Engine& e, int R, const Quals& q) {
    for (int i = 0; i < R; ++i)
        e.setTransitions(R, i, uint8_t(q.bq[size_t(i)]), uint8_t(q.iq[size_t(i)]), uint8_t(q.dq[size_t(i)]),
                         uint8_t(q.gcp));
}

// The order matters: the scalar engines come first and each vector form sits four places after its
// scalar base, which the ei - 4 comparison relies on. The first letter, d or f, tells the tests
// which precision to expect.
const char* kEngines[] = {"drh", "frh", "dhr", "fhr", "drhneon", "frhneon", "dhrneon", "fhrneon"};

// The bound applies to log10 values, so 2e-3 allows a relative error of about 0.5 percent in the
// likelihood itself.
double tolerance(const char* name) { return name[0] == 'f' ? 2e-3 : 1e-9; }

// The haplotype sequence scored after the first one, by shape.
std::vector<std::string> shapes(std::mt19937& g, const std::string& a) {
    const int H = int(a.size());
    std::vector<std::string> out;
    out.push_back(a);                                  // identical
    std::string last = a;
    // Swapping A for C, and anything else for A, guarantees a real change. With H = 1 this is also
    // the first base, so nothing is shared on either side.
    last[size_t(H - 1)] = last[size_t(H - 1)] == 'A' ? 'C' : 'A';
    out.push_back(last);                               // last base differs
    std::string first = a;
    first[0] = first[0] == 'G' ? 'T' : 'G';
    out.push_back(first);                              // first base differs
    out.push_back(a.substr(0, size_t(H / 2)) + randomSeq(g, H - H / 2));       // shared prefix
    out.push_back(randomSeq(g, H / 2) + a.substr(size_t(H / 2)));              // shared suffix
    // Seven bases longer than the other shapes, so it decides maxH in the caller: 157 for H = 150.
    // Returning to the first haplotype afterwards also covers a drop in length.
    out.push_back(a.substr(0, size_t(H / 3)) + "GATTACA" + a.substr(size_t(H / 3)));  // insertion, longer
    out.push_back(a);                                  // back to the first
    return out;
}

// Runs 81 length pairs. In each, one engine instance scores seven haplotypes in a row for one
// read, so a wrongly kept column shows up as a wrong value in a later shape. The reference
// computes each haplotype from nothing.
TEST(PairHMMEngine, AllEnginesMatchPlainForward) {
    const int readLens[] = {1, 2, 3, 4, 5, 7, 8, 9, 150};
    const int hapLens[] = {1, 2, 3, 4, 5, 8, 9, 150, 301};
    std::mt19937 g(7);
    for (int R : readLens) {
        for (int H : hapLens) {
            const std::string hap = randomSeq(g, H);
            const std::string read = mutate(g, hap, R);
            const Quals q = randomQuals(g, R);
            // The shapes have their own generator, seeded from the two lengths, so changing how
            // many numbers they draw leaves the reads and qualities of later pairs as they were.
            std::mt19937 gs(uint32_t(R * 1000 + H));
            const std::vector<std::string> seq = shapes(gs, hap);
            std::vector<double> expect;
            for (const auto& h : seq) expect.push_back(plainForward(read, q, h));
            int maxH = 0;
            for (const auto& h : seq) maxH = std::max(maxH, int(h.size()));

            std::vector<std::vector<PairHMM::Engine::Trace>> traces;
            std::vector<std::vector<double>> values;
            for (const char* name : kEngines) {
                std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine(name));
                ASSERT_TRUE(e);
                // The limits exceed the lengths scored, so the engine may not assume that a read
                // or haplotype fills its storage. One initialize and one prepare serve all seven
                // shapes; a prepare between them would forbid the reuse being tested.
                e->initialize(R + 3, maxH + 2, 4 * (R + 3));
                prepare(*e, R, q);
                traces.emplace_back();
                values.emplace_back();
                for (size_t k = 0; k < seq.size(); ++k) {
                    const double v =
                        e->computeLikelihood(R, read.data(), int(seq[k].size()), seq[k].data(), false);
                    // Single precision holds results down to about -64 (the
                    // calculator recomputes lower ones in double).
                    if (name[0] == 'd' || expect[k] > -40) {
                        EXPECT_NEAR(v, expect[k], tolerance(name))
                            << name << " R=" << R << " H=" << H << " shape " << k;
                    }
                    // lastTrace describes the latest call only, so it is copied before the next
                    // haplotype is scored.
                    traces.back().push_back(e->lastTrace);
                    values.back().push_back(v);
                }
            }
            // Same reuse decisions in every engine; vector forms equal their
            // scalar bases up to rounding.
            for (size_t ei = 1; ei < traces.size(); ++ei) {
                // Traces are compared even where the single-precision value was not, because what
                // can be reused depends on the bases and not on the result.
                for (size_t k = 0; k < seq.size(); ++k) {
                    const auto& a = traces[0][k];
                    const auto& b = traces[ei][k];
                    EXPECT_EQ(a.p, b.p) << kEngines[ei];
                    EXPECT_EQ(a.s, b.s) << kEngines[ei];
                    EXPECT_EQ(a.m, b.m) << kEngines[ei];
                    EXPECT_EQ(a.fwdComputed, b.fwdComputed) << kEngines[ei];
                    EXPECT_EQ(a.bwdComputed, b.bwdComputed) << kEngines[ei];
                }
            }
            // Entries 4 to 7 are the vector forms; drhneon at 4 is held against drh at 0. Both
            // sides have the same precision, so the bounds are tighter than those against the
            // reference.
            for (size_t ei = 4; ei < 8; ++ei)
                for (size_t k = 0; k < seq.size(); ++k)
                    if (kEngines[ei][0] == 'd' || expect[k] > -40) {
                        EXPECT_NEAR(values[ei][k], values[ei - 4][k], kEngines[ei][0] == 'f' ? 1e-4 : 1e-12)
                            << kEngines[ei] << " R=" << R << " H=" << H << " shape " << k;
                    }
        }
    }
}

TEST(PairHMMEngine, ReuseDecisions) {
    // First haplotype of length 9: split at 5, forward 1..5, backward 1..4;
    // the same haplotype again computes nothing; last/first base changes
    // reuse the other side.
    std::mt19937 g(3);
    const std::string hap = "ACGTACGTA";
    // Differs from the haplotype only at index 4, where it has T instead of A.
    const std::string read = "ACGTTCGTA";
    const Quals q = randomQuals(g, 9);
    for (const char* name : kEngines) {
        std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine(name));
        e->initialize(9, 9, 36);
        prepare(*e, 9, q);
        const double v1 = e->computeLikelihood(9, read.data(), 9, hap.data(), false);
        EXPECT_EQ(e->lastTrace.m, 5);
        EXPECT_EQ(e->lastTrace.fwdComputed, 5);
        EXPECT_EQ(e->lastTrace.bwdComputed, 4);
        const double v2 = e->computeLikelihood(9, read.data(), 9, hap.data(), false);
        EXPECT_EQ(e->lastTrace.fwdComputed + e->lastTrace.bwdComputed, 0);
        // Exact equality is right here: no column was computed, so the result comes from the same
        // stored values.
        EXPECT_EQ(v1, v2) << name;
        const std::string last = "ACGTACGTC";
        e->computeLikelihood(9, read.data(), 9, last.data(), false);
        // The two haplotypes share 8 leading bases, but only 5 forward columns exist, so p is
        // min(8, 5) = 5. The changed last base leaves no common suffix, hence s is 0.
        EXPECT_EQ(e->lastTrace.p, 5);  // min(H - 1, previous forward columns)
        EXPECT_EQ(e->lastTrace.s, 0);
        // Compared with the haplotype just scored, only index 0 differs, so the prefix is empty
        // and the suffix side must supply the reuse.
        const std::string first = "CCGTACGTC";
        e->computeLikelihood(9, read.data(), 9, first.data(), false);
        EXPECT_EQ(e->lastTrace.p, 0);
        EXPECT_GT(e->lastTrace.s, 0);
        // A new read never reuses columns, even for the same haplotype.
        prepare(*e, 9, q);
        e->computeLikelihood(9, read.data(), 9, first.data(), false);
        EXPECT_EQ(e->lastTrace.p, 0);
        EXPECT_EQ(e->lastTrace.s, 0);
    }
}

TEST(PairHMMEngine, NMatchesAnythingInEveryLane) {
    std::mt19937 g(11);
    const std::string hap = randomSeq(g, 40);
    std::string read = hap.substr(5, 20);
    // Six N in a row, at read positions 3 to 8, cover every remainder modulo 4, and so every lane
    // of a four-lane vector. The haplotype's N at 8 to 13 do the same.
    const std::string readN = std::string(read).replace(3, 6, "NNNNNN");
    std::string hapN = hap;
    for (int i = 8; i < 14; ++i) hapN[size_t(i)] = 'N';
    const Quals q = randomQuals(g, 20);
    for (const char* name : kEngines) {
        std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine(name));
        e->initialize(20, 40, 80);
        prepare(*e, 20, q);
        EXPECT_NEAR(e->computeLikelihood(20, readN.data(), 40, hap.data(), false), plainForward(readN, q, hap),
                    tolerance(name))
            << name;
        // The read changes from readN to read here. Without a fresh prepare, columns computed for
        // readN could be reused, since both haplotypes share their first 8 bases.
        prepare(*e, 20, q);
        EXPECT_NEAR(e->computeLikelihood(20, read.data(), 40, hapN.data(), false), plainForward(read, q, hapN),
                    tolerance(name))
            << name;
    }
}

TEST(PairHMMEngine, PaddingBasesMatchOnlyThemselves) {
    std::mt19937 g(13);
    const std::string core = randomSeq(g, 30);
    const std::string hap = "ZZZZZ" + core + "ZZZZZ";
    // Aligned without gaps, the leading ZZ meets the haplotype's own Z, while the trailing ZZ
    // falls on core bases 14 and 15 and must count as two mismatches. One read thus covers both
    // outcomes.
    const std::string read = "ZZ" + core.substr(0, 14) + "ZZ";
    const Quals q = randomQuals(g, int(read.size()));
    for (const char* name : kEngines) {
        std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine(name));
        e->initialize(int(read.size()), int(hap.size()), 80);
        prepare(*e, int(read.size()), q);
        EXPECT_NEAR(e->computeLikelihood(int(read.size()), read.data(), int(hap.size()), hap.data(), false),
                    plainForward(read, q, hap), tolerance(name))
            << name;
    }
}

TEST(PairHMMEngine, MaxHapLenChangesOnlyRounding) {
    std::mt19937 g(5);
    const std::string hap = randomSeq(g, 60);
    const std::string read = mutate(g, hap, 30);
    const Quals q = randomQuals(g, 30);
    for (const char* name : kEngines) {
        std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine(name));
        e->initialize(30, 60, 120);
        prepare(*e, 30, q);
        const double a = e->computeLikelihood(30, read.data(), 60, hap.data(), false);
        // The same engine is set up again with a haplotype limit of 1000 in place of 60. The
        // qualities are loaded again before scoring, since initialize starts a new set-up.
        e->initialize(30, 1000, 120);
        prepare(*e, 30, q);
        const double b = e->computeLikelihood(30, read.data(), 60, hap.data(), false);
        EXPECT_NEAR(a, b, tolerance(name)) << name;
    }
}

TEST(PairHMMEngine, EmptyReadOrHaplotypeReturnsCleanly) {
    for (const char* name : kEngines) {
        std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine(name));
        e->initialize(10, 10, 40);
        Quals q;
        q.bq.assign(10, 30);
        q.iq.assign(10, 40);
        q.dq.assign(10, 40);
        prepare(*e, 10, q);
        // An empty read has probability 1, whose log10 is 0. An empty haplotype gives an infinite
        // result; the check accepts either sign.
        EXPECT_EQ(e->computeLikelihood(0, "", 5, "ACGTA", false), 0.0);
        EXPECT_TRUE(std::isinf(e->computeLikelihood(10, "ACGTACGTAC", 0, "", false)));
        // Reuse state is untouched: the next haplotype is scored normally.
        EXPECT_NEAR(e->computeLikelihood(10, "ACGTACGTAC", 10, "ACGTACGTAC", false),
                    plainForward("ACGTACGTAC", q, "ACGTACGTAC"), tolerance(name));
    }
}

// The factory answers an unknown, empty or null name with a null pointer and throws nothing, so
// the caller has to test the result.
TEST(PairHMMEngine, UnknownNameGivesNoEngine) {
    EXPECT_EQ(createPairHMMEngine("fastest"), nullptr);
    EXPECT_EQ(createPairHMMEngine(""), nullptr);
    EXPECT_EQ(createPairHMMEngine(nullptr), nullptr);
}

TEST(PairHMMTables, ErrorAndMatchProbabilities) {
    EXPECT_DOUBLE_EQ(qualToErrorProb[0], 1.0);
    EXPECT_DOUBLE_EQ(qualToErrorProb[30], 1e-3);
    EXPECT_FLOAT_EQ(qualToErrorProbF[20], 1e-2f);
    // 1 - (10^-4.5 + 10^-4.5)
    EXPECT_NEAR(matchToMatchProb()[matchToMatchIndex(45, 45)], 0.99993675444679663, 1e-15);
    // Sum reaching 1 gives 0; a difference above 80 drops the high term.
    EXPECT_EQ(matchToMatchProb()[matchToMatchIndex(0, 10)], 0.0);
    // The qualities are 90 apart. Keeping the high term would give 0.9 - 1e-10, which
    // EXPECT_DOUBLE_EQ would reject, so this pins the cutoff.
    EXPECT_DOUBLE_EQ(matchToMatchProb()[matchToMatchIndex(10, 100)], 0.9);
}

}  // namespace

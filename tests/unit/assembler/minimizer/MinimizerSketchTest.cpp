// The minimizer sketch against a brute force in Python, its edge cases, the
// candidate location word and the debug texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/minimizer/MinimizerAlign.h"

namespace {

using MinimizerAligner::Minimizer;
using MinimizerAligner::Param;

// The other fields keep their defaults, so a test built on this helper varies nothing but w, k and
// hpc.
Param param(int w, int k, bool hpc = false) {
    Param p;
    p.w = w;
    p.k = k;
    p.hpc = hpc;
    return p;
}

// Sketches from a heap copy of exactly len bytes, so that a read past the
// end is seen by the address sanitizer.
bool sketchExact(const std::string& s, const Param& p, std::vector<Minimizer>& out, uint32_t cid = 0) {
    std::vector<char> exact(s.begin(), s.end());
    return MinimizerAligner::sketch(exact.data(), int32_t(exact.size()), p, cid, out);
}

// Builds the expected words by hand, without the sketch's own packing: x is the key above an 8-bit
// span, y is cid, position and strand from high to low. For example mini(0x06, 4, 0, 5, 1) gives x
// 0x604 and y 0xb. Nothing is masked, so a span over 255 would spill into the key.
Minimizer mini(uint64_t key, uint32_t span, uint32_t cid, uint32_t pos, uint32_t strand) {
    Minimizer m;
    m.x = key << 8 | span;
    m.y = uint64_t(cid) << 32 | uint64_t(pos) << 1 | strand;
    return m;
}

// Random sequences of the kinds the sketch must survive: N runs, lower case,
// other letters, two-letter and short-unit low complexity, and homopolymer
// runs long enough to push a compressed k-mer's span past 255.
std::vector<std::string> randomSequences(int n, uint32_t seed, bool longRuns) {
    std::mt19937 g(seed);
    std::vector<std::string> seqs;
    for (int t = 0; t < n; ++t) {
        // Kinds 0 and 1 draw uniformly from ACGT, kind 2 from A and C, and kind 3 repeats a unit
        // of one to four bases. Kind 0 is the one without N or x.
        const int kind = int(g() % 4);
        const size_t len = 1 + g() % 600;
        const int nRate = kind == 0 ? 0 : int(g() % 4);  // percent
        // For kind 3 the A's set just the length of the unit; the loop below replaces them with
        // random bases.
        const std::string unit = kind == 2 ? "AC" : kind == 3 ? std::string(1 + g() % 4, 'A') : "ACGT";
        std::string units = unit;
        if (kind == 3)
            for (char& c : units) c = "ACGT"[g() % 4];
        std::string s;
        while (s.size() < len) {
            // One draw decides between the branches. nRate is at most 3 and long runs need 96 to
            // 99, so the two ranges cannot overlap.
            const uint32_t r = g() % 100;
            if (int(r) < nRate) {
                s.append(1 + g() % 6, g() % 8 ? 'N' : 'x');
            } else if (longRuns && r > 95) {
                s.append(1 + g() % 300, "ACGT"[g() % 4]);
            } else {
                // The repeat is indexed by the absolute position, so after an inserted run it
                // resumes at the phase of that position, not where it stopped.
                char c = kind == 3 ? units[s.size() % units.size()] : units[g() % units.size()];
                if (kind == 3 && g() % 20 == 0) c = "ACGT"[g() % 4];
                // Setting bit 0x20 turns an ASCII capital into lower case, so about one base in
                // six tests that case does not matter.
                if (g() % 6 == 0) c = char(c | 0x20);
                s += c;
            }
        }
        seqs.push_back(s);
    }
    return seqs;
}

// The set sorts by x and then y, so the text does not depend on the order in which the sketch
// emitted its entries. The spacing, the colon and the lack of leading zeros have to match what the
// script prints, since whole lines are compared.
std::string hexWords(const std::set<std::pair<uint64_t, uint64_t>>& set) {
    std::string s;
    char buf[48];
    for (const auto& e : set) {
        snprintf(buf, sizeof buf, "%s%llx:%llx", s.empty() ? "" : " ", (unsigned long long)e.first,
                 (unsigned long long)e.second);
        s += buf;
    }
    return s;
}

struct BruteCase {
    int w, k;
    bool hpc;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BruteCase; failures then show the sizes instead of raw bytes.
void PrintTo(const BruteCase& c, std::ostream* os) { *os << "w=" << c.w << " k=" << c.k << (c.hpc ? " hpc" : ""); }

class MinimizerSketchBruteForce : public ::testing::TestWithParam<BruteCase> {};

// Writes all sequences to one file, runs the script over it once, and matches output line i with
// sequence i. The sketch is run as the lines arrive, so a failure is reported next to the sequence
// that caused it.
TEST_P(MinimizerSketchBruteForce, EqualMinimizerSets) {
    const BruteCase c = GetParam();
    const Param p = param(c.w, c.k, c.hpc);
    const std::vector<std::string> seqs = randomSequences(2000, uint32_t(c.w * 100 + c.k), c.hpc);
    // The process id and the sizes keep test processes running side by side from overwriting each
    // other's input. hpc is not in the name, which works as long as no two cases share both w and
    // k.
    const std::string in = ::testing::TempDir() + "sketch_in_" + std::to_string(getpid()) + "_" + std::to_string(c.w) +
                           "_" + std::to_string(c.k);
    FILE* f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const std::string& s : seqs) fprintf(f, "%d %d %d %s\n", c.w, c.k, int(c.hpc), s.c_str());
    // Buffered data may reach the disk only at the close, so the close is checked before the
    // script reads the file.
    ASSERT_EQ(fclose(f), 0);
    const std::string cmd =
        std::string("/usr/bin/python3 ") + QV_SOURCE_DIR + "/tests/tools/minimizer_bruteforce.py < " + in;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string line;
    std::vector<Minimizer> out;
    size_t i = 0, nonEmpty = 0;
    for (int ch; (ch = fgetc(pipe)) != EOF;) {
        if (ch != '\n') {
            line += char(ch);
            continue;
        }
        // Guards the index below in case the script prints more lines than it was given sequences.
        ASSERT_LT(i, seqs.size());
        const std::string& s = seqs[i];
        const bool ok = sketchExact(s, p, out, 7);
        std::set<std::pair<uint64_t, uint64_t>> got;
        for (size_t j = 0; j < out.size(); ++j) {
            EXPECT_EQ(out[j].y >> 32, 7u);
            // The brute force knows no cid, so the upper half of y is checked on its own above and
            // masked off here.
            got.insert({out[j].x, out[j].y & 0xffffffffu});
            // Position order, each minimizer once.
            if (j) {
                // With the cid constant, y grows with the position. Strictly less also rules out
                // duplicates, which the set would otherwise hide.
                EXPECT_LT(out[j - 1].y, out[j].y) << s;
            }
        }
        EXPECT_EQ(hexWords(got), line) << "w=" << c.w << " k=" << c.k << " hpc=" << c.hpc << " seq " << s;
        // An empty result counts as success when the sequence is no longer than k; a longer
        // sequence without a minimizer has to return false.
        EXPECT_EQ(ok, !out.empty() || int(s.size()) <= c.k) << s;
        nonEmpty += !out.empty();
        line.clear();
        ++i;
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(i, seqs.size());
    // Without this floor, a sketch and a script that both found nothing would agree on every line.
    EXPECT_GT(nonEmpty, seqs.size() / 2);
    remove(in.c_str());
}

// The sizes include both ends of the accepted ranges: w 1 and 255, k 1 and 28.
INSTANTIATE_TEST_SUITE_P(Sizes, MinimizerSketchBruteForce,
                         ::testing::Values(BruteCase{1, 1, false}, BruteCase{11, 23, false}, BruteCase{5, 4, false},
                                           BruteCase{255, 28, false}, BruteCase{10, 15, true}),
                         [](const ::testing::TestParamInfo<BruteCase>& i) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs distinct names; the last case becomes w10k15hpc.
                             return "w" + std::to_string(i.param.w) + "k" + std::to_string(i.param.k) +
                                    (i.param.hpc ? "hpc" : "");
                         });

TEST(MinimizerSketch, EdgeCases) {
    // The two lengths lie on either side of the largest value that the 8-bit span can hold.
    const std::string run255(255, 'A'), run256(256, 'A');
    struct Case {
        const char* what;
        std::string seq;
        Param p;
        bool ok;
        std::vector<Minimizer> want;
    };
    // Keys take two bits a base with A 0, C 1 and G 2, so AACC is 0x05 and AACG is 0x06. A
    // position is that of the k-mer's last base, hence 3 for the first four bases.
    const Case cases[] = {
        // AACC: forward 0x05 beats its reverse complement GGTT.
        {"exactly k bases", "AACC", param(5, 4), true, {mini(0x05, 4, 0, 3, 0)}},
        {"no longer than k, no minimizer", "NN", param(5, 4), true, {}},
        {"k bases equal to their reverse complement", "ACGT", param(5, 4), true, {}},
        {"all N", "NNNNNNNNNN", param(5, 4), false, {}},
        // ACGT has no strand and takes no window place: AACG and CGTT (both
        // key AACG) share the window of two.
        {"ACGT skipped in the window", "AACGTT", param(2, 4), true, {mini(0x06, 4, 0, 3, 0), mini(0x06, 4, 0, 5, 1)}},
        {"lower case", "aacgtt", param(2, 4), true, {mini(0x06, 4, 0, 3, 0), mini(0x06, 4, 0, 5, 1)}},
        {"another letter breaks the chain", "AACCXAAC", param(1, 4), true, {mini(0x05, 4, 0, 3, 0)}},
        // hpc: a run is one base placed at its last base; a span of 256 has
        // no entry.
        {"span reaching 256", run255 + "C" + run256, param(1, 1, true), true,
         {mini(0, 255, 0, 254, 0), mini(1, 1, 0, 255, 0)}},
        {"run at the end", "CAAAA", param(1, 1, true), true, {mini(1, 1, 0, 0, 0), mini(0, 4, 0, 4, 0)}},
        {"equal keys in one window all out", "AAAAAAAA", param(4, 2), true,
         {mini(0, 2, 0, 1, 0), mini(0, 2, 0, 2, 0), mini(0, 2, 0, 3, 0), mini(0, 2, 0, 4, 0), mini(0, 2, 0, 5, 0),
          mini(0, 2, 0, 6, 0), mini(0, 2, 0, 7, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stale entry shows that the sketch replaces the vector's content, also when it finds
        // nothing.
        std::vector<Minimizer> out{mini(9, 9, 9, 9, 1)};
        EXPECT_EQ(sketchExact(c.seq, c.p, out), c.ok);
        EXPECT_EQ(out, c.want);
    }
}

TEST(MinimizerSketch, InvalidSizesPrintAndFail) {
    struct Case {
        int w, k, len;
    };
    // Each row breaks exactly one bound, so no other part of the check can cause the refusal.
    const Case cases[] = {{0, 23, 10}, {256, 23, 10}, {11, 0, 10}, {11, 29, 10}, {11, 23, 0}};
    const std::string seq(10, 'A');
    for (const Case& c : cases) {
        // A refused call has to clear the vector too.
        std::vector<Minimizer> out{mini(1, 1, 1, 1, 1)};
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(MinimizerAligner::sketch(seq.data(), c.len, param(c.w, c.k), 0, out));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.empty());
        char want[160];
        snprintf(want, sizeof want,
                 "!(len > 0 && (w > 0 && w < 256) && (k > 0 && k <= 28)) len=%d w=%d k=%d\n", c.len, c.w, c.k);
        // The whole of stderr is compared, newline included, so rewording the check's condition or
        // printing anything more fails here.
        EXPECT_EQ(err, want);
    }
}

TEST(MinimizerParam, DefaultsAndCheck) {
    const Param d;
    EXPECT_EQ(d.w, 11);
    EXPECT_EQ(d.k, 23);
    EXPECT_FALSE(d.hpc);
    EXPECT_EQ(d.cluster_dist, 10);
    EXPECT_DOUBLE_EQ(d.select_ratio, 0.8);
    EXPECT_EQ(d.max_candidates, 30);
    EXPECT_EQ(d.max_occ, 1000);
    EXPECT_DOUBLE_EQ(d.primary_cover_ratio, 0.4);
    EXPECT_DOUBLE_EQ(d.min_cover_ratio, 0.7);
    EXPECT_EQ(d.multi_len, 8);
    EXPECT_DOUBLE_EQ(d.multi_lq_ratio, 0.25);
    EXPECT_EQ(d.verbose, 0);

    struct Case {
        const char* what;
        void (*set)(Param&);
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {"defaults", [](Param&) {}, true, ""},
        {"multi_len 1", [](Param& p) { p.multi_len = 1; }, true, ""},
        {"multi_len 31", [](Param& p) { p.multi_len = 31; }, true, ""},
        {"multi_len 0", [](Param& p) { p.multi_len = 0; }, false, "multi_len=0"},
        {"multi_len 32", [](Param& p) { p.multi_len = 32; }, false, "multi_len=32"},
        {"max_candidates 0", [](Param& p) { p.max_candidates = 0; }, false, "max_candidates=0"},
        {"w 256", [](Param& p) { p.w = 256; }, false, "w=256"},
        {"k 29", [](Param& p) { p.k = 29; }, false, "k=29"},
    };
    // Forty bases exceed the default k of 23, and a k-mer of C's differs from its reverse
    // complement, so an accepted Param yields minimizers and an empty result means refusal.
    const std::string seq(40, 'C');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from fresh defaults leaves the setter's field as the one that can be out of
        // range.
        Param p;
        c.set(p);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(MinimizerAligner::checkParam(p), c.ok);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The sketch runs the same check.
        std::vector<Minimizer> out;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(MinimizerAligner::sketch(seq.data(), int32_t(seq.size()), p, 0, out), c.ok);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.empty(), !c.ok);
    }
}

TEST(MinimizerSketch, CidAndPositionsOfALongSequence) {
    // A read sketched alone and inside a longer sequence: the shared part
    // gives the same keys, shifted positions.
    std::mt19937 g(5);
    std::string read;
    for (int i = 0; i < 300; ++i) read += "ACGT"[g() % 4];
    std::vector<Minimizer> alone, inside;
    ASSERT_TRUE(sketchExact(read, Param(), alone, 3));
    // No k-mer spans an N, so the first window starts with the read's own first k-mer, as it does
    // when the read is alone.
    ASSERT_TRUE(sketchExact(std::string(50, 'N') + read, Param(), inside, 4));
    // Stops here on a mismatch, since the loop indexes both vectors.
    ASSERT_EQ(alone.size(), inside.size());
    for (size_t i = 0; i < alone.size(); ++i) {
        EXPECT_EQ(alone[i].x, inside[i].x);
        EXPECT_EQ(alone[i].y >> 32, 3u);
        EXPECT_EQ(inside[i].y >> 32, 4u);
        EXPECT_EQ(MinimizerAligner::wordPos(inside[i].y), MinimizerAligner::wordPos(alone[i].y) + 50);
        EXPECT_EQ(alone[i].y & 1, inside[i].y & 1);
    }
}

TEST(MinimizerCandidateLocation, BothStrands) {
    const Param p = param(11, 23);
    auto y = [](uint32_t cid, uint32_t pos, uint32_t strand) {
        return uint64_t(cid) << 32 | uint64_t(pos) << 1 | strand;
    };
    struct Case {
        const char* what;
        uint64_t q, r, want;
    };
    // Equal strand bits give pos(r) - pos(q), here 110 - 10 = 100; different bits give pos(r) +
    // pos(q) - k, here 110 + 10 - 23 = 97, with strand 1. The cid comes from the reference word. A
    // negative result, such as 12 + 10 - 23 = -1, becomes the all-ones word.
    const Case cases[] = {
        {"forward", y(9, 10, 0), y(3, 110, 0), y(3, 100, 0)},
        {"forward, both reverse k-mers", y(0, 30, 1), y(5, 30, 1), y(5, 0, 0)},
        {"query past the reference start", y(0, 120, 0), y(3, 110, 0), ~0ULL},
        {"reverse", y(0, 10, 0), y(3, 110, 1), y(3, 97, 1)},
        {"reverse, other strand bits", y(0, 40, 1), y(2, 60, 0), y(2, 77, 1)},
        {"reverse below the start", y(0, 10, 1), y(3, 12, 0), ~0ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MinimizerAligner::candidateLocation(c.q, c.r, p), c.want);
    }
    // A forward location plus a query position is the matching reference
    // position; a reverse one is constant along the anti-diagonal.
    std::mt19937 g(11);
    std::string ref;
    for (int i = 0; i < 2000; ++i) ref += "ACGT"[g() % 4];
    const std::string query = ref.substr(700, 300);
    std::string rc(query.rbegin(), query.rend());
    // The last branch takes whatever is left to be T, which holds because ref is drawn from ACGT.
    for (char& c : rc) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    std::vector<Minimizer> rm, qm, cm;
    ASSERT_TRUE(sketchExact(ref, p, rm, 1));
    ASSERT_TRUE(sketchExact(query, p, qm));
    ASSERT_TRUE(sketchExact(rc, p, cm));
    std::set<uint64_t> fwd, rev;
    for (const Minimizer& r : rm)
        for (const Minimizer& q : qm)
            if (q.x == r.x) fwd.insert(MinimizerAligner::candidateLocation(q.y, r.y, p));
    for (const Minimizer& r : rm)
        for (const Minimizer& q : cm)
            if (q.x == r.x) rev.insert(MinimizerAligner::candidateLocation(q.y, r.y, p));
    // All matching pairs have to fall on one location, the offset at which the query was cut; a
    // single chance match elsewhere would add a second element.
    EXPECT_EQ(fwd, std::set<uint64_t>{y(1, 700, 0)});
    // The reverse query's k-mer ending at j ends the reference k-mer at
    // 700 + 299 - j + 22: pos(r) + pos(q) - k is 998 for every pair.
    EXPECT_EQ(rev, std::set<uint64_t>{y(1, 998, 1)});
}

TEST(MinimizerDebugText, MinimizerAndKeys) {
    // The text is key in hex, cid, position and strand; the span of 23 does not appear.
    EXPECT_EQ(MinimizerAligner::minimizerText(mini(0x1b, 23, 2, 40, 1)), "1b:2:40:1");
    // Only the low 32 bits of the key are printed.
    EXPECT_EQ(MinimizerAligner::minimizerText(mini(0xabcdef123456ULL, 23, 0, 0, 0)), "ef123456:0:0:0");
    EXPECT_EQ(MinimizerAligner::keyText({}), "");
    EXPECT_EQ(MinimizerAligner::keyText({0x1b, 0x2c, 0}), "1b 2c 0");
    // Nine characters a key after the first eight: 56 keys fit in 511.
    const std::string many = MinimizerAligner::keyText(std::vector<uint64_t>(200, 0xffffffffULL));
    // That makes 503 characters; one more key would need 512, so the text stops after a whole key.
    EXPECT_EQ(many.size(), 8u + 55 * 9);
    EXPECT_EQ(many.substr(many.size() - 9), " ffffffff");
}

}  // namespace

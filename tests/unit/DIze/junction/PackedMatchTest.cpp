// Match lengths and the junction test on packed words, against base-by-base
// loops over the text: every pair of offsets modulo 32, limits around word
// sizes, overlaps below 32 bases, and sequences that end at a page no read
// may touch.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/DIze/junction/PackedBases.h"
#include "algo/DIze/junction/PackedMatch.h"

namespace {

// The two lowest bits pick one of four letters, and the callers' fixed seeds give the same text on
// each run.
std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = kBaseLetters[rng() & 3];
    return s;
}

// text with about one base in `every` changed.
std::string mutate(std::mt19937& rng, std::string text, unsigned every) {
    // Adding 1 to 3 modulo 4 never leads back to the same base: code 3 plus 3 is 6, and 6 & 3 is
    // 2. With every = 1 all bases change; 0 is not allowed, as it is the divisor.
    for (char& c : text)
        if (rng() % every == 0) c = kBaseLetters[(packedBaseCode(c) + 1 + rng() % 3) & 3];
    return text;
}

// text packed from base index offset on.
std::vector<BASE_BIN_TYPE> pack(const std::string& text, int offset = 0) {
    // The extra zero word keeps the vector non-empty for an empty text, so data() still points at
    // storage.
    std::vector<BASE_BIN_TYPE> w(packedWords(text.size() + size_t(offset)) + 1, 0);
    for (size_t i = 0; i < text.size(); ++i) setPackedBase(w.data(), int64_t(i) + offset, packedBaseCode(text[i]));
    return w;
}

// The limit is tested before the bases, so d <= 0 gives 0 without a read. A larger d must stay
// inside both strings, as nothing else bounds the indices.
int naiveForward(const std::string& p, int pStart, const std::string& q, int c, int d) {
    int k = 0;
    while (k < d && p[size_t(pStart + k)] == q[size_t(c + k)]) ++k;
    return k;
}

// The start bases count too: from position 10 down to base 0 is a run of 11, so d may be at most
// min(pStart, c) + 1.
int naiveBackward(const std::string& p, int pStart, const std::string& q, int c, int d) {
    int k = 0;
    while (k < d && p[size_t(pStart - k)] == q[size_t(c - k)]) ++k;
    return k;
}

// out1 and out2 have two meanings: match lengths around the junction when a mismatch was met,
// distances from the anchor when the whole overlap matches.
struct MatchResult {
    bool rejected;
    int start1, start2, overlap, out1, out2;
    // Rejected results are compared in full as well, so both versions must agree on the lengths
    // found before giving up.
    bool operator==(const MatchResult& o) const {
        return rejected == o.rejected && start1 == o.start1 && start2 == o.start2 && overlap == o.overlap &&
               out1 == o.out1 && out2 == o.out2;
    }
};

// GoogleTest prints both values through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& os, const MatchResult& r) {
    return os << "{rejected " << r.rejected << ", start1 " << r.start1 << ", start2 " << r.start2 << ", overlap "
              << r.overlap << ", out1 " << r.out1 << ", out2 " << r.out2 << "}";
}

// The junction test written out over the text, one base at a time.
MatchResult naivePartialMatch(const std::string& bin, const std::string& bin2, int shift, int minOverlap, int anchor,
                              int junction, int minFlank) {
    const int binLen = int(bin.size()), bin2Len = int(bin2.size());
    MatchResult r{};
    // Base j of bin2 faces base j + shift of bin, so at least one start is 0: shift 60 gives 60
    // and 0, shift -30 gives 0 and 30.
    r.start1 = std::max(shift, 0);
    r.start2 = std::max(-shift, 0);
    // If the sequences do not meet, one difference is negative; as uint64_t it becomes huge and
    // min takes the other. With binLen 40 and shift 60, -20 is passed over and overlap is bin2Len,
    // which may reach minOverlap, so the start checks below are needed as well.
    r.overlap = int(std::min(uint64_t(int64_t(binLen) - r.start1), uint64_t(int64_t(bin2Len) - r.start2)));
    if (r.overlap < minOverlap || r.start1 >= binLen || r.start2 >= bin2Len) {
        r.rejected = true;
        return r;
    }
    // The junction's position in bin. At 0 or below, bin begins at or after the junction, so the
    // forward run starts at bin[0] instead: junction 10 and shift -30 compare bin[0] with
    // bin2[30].
    const int m = junction + shift;
    int o, t;
    if (m <= 0) {
        o = std::min(bin2Len + shift, binLen);
        t = naiveForward(bin, 0, bin2, -shift, o);
    } else {
        // A junction past the end of bin makes o negative; t is then 0 and the early rejection
        // below is skipped.
        o = std::min(binLen - m, bin2Len - junction);
        t = naiveForward(bin, m, bin2, junction, o);
    }
    r.out1 = t;
    // A run that reaches its limit (t == o) is not rejected here, however short it is. On this
    // exit out2 keeps its 0, since the backward run has not been made.
    if (o > 0 && t < o &&
        (t < minFlank || r.start2 + minFlank > junction || junction + minFlank > r.start2 + r.overlap)) {
        r.rejected = true;
        return r;
    }
    const int g = m <= 0 ? -shift : junction;
    // The backward run starts one base before the forward one. If that lies past the end of bin,
    // both positions and the limit move down by the same amount, which keeps the bases facing each
    // other. For m <= 0 the limit is junction + shift, at most 0, so the negative index is never
    // read.
    const int v = m - 1 < binLen ? naiveBackward(bin, m - 1, bin2, g - 1, junction - r.start2)
                                 : naiveBackward(bin, binLen - 1, bin2, binLen - 1 + g - m, binLen + g - m - r.start2);
    r.out2 = v + 1;
    if (v + t == r.overlap) {
        // With no mismatch in the overlap the flank rules do not apply, and the lengths are
        // measured from the anchor in bin, cut off at 0. An overlap of 100 from base 0 gives 60
        // and 40 for anchor 40, but 0 and 120 for anchor 120.
        r.out1 = std::max(r.overlap + r.start1, anchor) - anchor;
        r.out2 = r.start1 <= anchor ? anchor - r.start1 : 0;
        r.rejected = false;
        return r;
    }
    // After a mismatch both flanks must fit in the overlap and match. A mismatch at 70 with
    // junction 50 gives t = 20 and v = 50; v + 1 + t is 71, enough for minOverlap 50 but not for
    // 80.
    r.rejected = !(r.start2 + minFlank <= junction && junction + minFlank <= r.start2 + r.overlap && t >= minFlank &&
                   v >= minFlank && v + 1 + t >= minOverlap);
    return r;
}

// Only bin is packed at an offset; the results are positions in the text and must not depend on
// it.
MatchResult packedPartialMatch(const std::string& bin, int binOffset, const std::string& bin2, int shift,
                               int minOverlap, int anchor, int junction, int minFlank) {
    const std::vector<BASE_BIN_TYPE> w1 = pack(bin, binOffset), w2 = pack(bin2);
    MatchResult r{};
    r.rejected = checkPartialMatch2(w1.data(), int(bin.size()), binOffset, w2.data(), int(bin2.size()), shift,
                                    r.start1, r.start2, r.overlap, minOverlap, anchor, junction, minFlank, r.out1,
                                    r.out2);
    // The condition repeats the first rejection in naivePartialMatch and has to stay the same as
    // that one, or the two results differ in out1 and out2.
    if (r.rejected && (r.overlap < minOverlap || r.start1 >= int(bin.size()) || r.start2 >= int(bin2.size())))
        r.out1 = r.out2 = 0;  // not written on the early rejection
    return r;
}

// Words placed against an inaccessible page: after the last word (tail) or
// before the first (head). Any read outside the words faults.
class GuardedWords {
public:
    // Three pages are mapped and the outer two closed, so the words must fit in the middle one;
    // 128 bases take only 4 words. A tail placement ends flush with the third page, a head
    // placement starts flush with the second.
    GuardedWords(const std::string& text, bool tail) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        mem_ = static_cast<char*>(mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(mem_, MAP_FAILED);
        mprotect(mem_, page_, PROT_NONE);
        mprotect(mem_ + 2 * page_, page_, PROT_NONE);
        const size_t n = packedWords(text.size());
        words_ = tail ? reinterpret_cast<BASE_BIN_TYPE*>(mem_ + 2 * page_) - n
                      : reinterpret_cast<BASE_BIN_TYPE*>(mem_ + page_);
        for (size_t i = 0; i < n; ++i) words_[i] = 0;
        for (size_t i = 0; i < text.size(); ++i) setPackedBase(words_, int64_t(i), packedBaseCode(text[i]));
    }
    ~GuardedWords() { munmap(mem_, 3 * page_); }
    const BASE_BIN_TYPE* words() const { return words_; }

private:
    size_t page_;
    char* mem_;
    BASE_BIN_TYPE* words_;
};

}  // namespace

TEST(PackedMatch, MatchLengthsEqualBaseLoopsForEveryOffsetPair) {
    std::mt19937 rng(2024);
    for (int op = 0; op < 32; ++op) {
        for (int oq = 0; oq < 32; ++oq) {
            // p position i and q position j face each other: q is p moved by i - j.
            const int i = op + 32 * int(rng() % 3), j = oq + 32 * int(rng() % 3);
            const std::string p = randomBases(rng, 260);
            // Puts q[j] opposite p[i] by adding random bases in front or dropping some of p. For i
            // = 5 and j = 37, 32 bases are added and q[37] is p[5].
            std::string q = randomBases(rng, size_t(std::max(0, j - i))) + p.substr(size_t(std::max(0, i - j)));
            q = mutate(rng, q, 1 + rng() % 60);
            const std::vector<BASE_BIN_TYPE> pw = pack(p), qw = pack(q);
            // The text loops have no bounds check, so limits such as 100000 are cut to the bases
            // that remain in each direction.
            const int maxFwd = std::min(int(p.size()) - i, int(q.size()) - j);
            const int maxBack = std::min(i, j) + 1;
            // The start in p is passed as two summands; a random split checks that only their sum
            // i matters.
            const int a = int(rng() % unsigned(i + 1)), b = i - a;
            for (int d : {-5, 0, 1, 2, 31, 32, 33, 63, 64, 65, int(rng() % 200), 100000}) {
                const int df = std::min(d, maxFwd), db = std::min(d, maxBack);
                ASSERT_EQ(forwardMatchLength(pw.data(), a, b, qw.data(), j, df), d <= 0 ? 0 : naiveForward(p, i, q, j, df))
                    << "offsets " << op << "," << oq << " limit " << df;
                ASSERT_EQ(backwardMatchLength(pw.data(), a, b, qw.data(), j, db),
                          d <= 0 ? 0 : naiveBackward(p, i, q, j, db))
                    << "offsets " << op << "," << oq << " limit " << db;
            }
        }
    }
}

TEST(PackedMatch, IdenticalSequencesMatchTheWholeLimit) {
    std::mt19937 rng(5);
    const std::string s = randomBases(rng, 200);
    const std::vector<BASE_BIN_TYPE> w = pack(s);
    for (int d : {1, 31, 32, 33, 64, 150}) {
        // Start and limit stay inside the 200 bases: forward ends at most at 157, and backward
        // from 180 goes down to 31.
        EXPECT_EQ(forwardMatchLength(w.data(), 0, 7, w.data(), 7, d), d);
        EXPECT_EQ(backwardMatchLength(w.data(), 0, 180, w.data(), 180, d), d);
    }
    // A limit past the first base stops there.
    EXPECT_EQ(backwardMatchLength(w.data(), 0, 10, w.data(), 10, 50), 11);
}

TEST(PackedMatch, ReadsNoWordOutsideTheSequences) {
    std::mt19937 rng(11);
    for (int len : {1, 5, 31, 32, 33, 63, 64, 65, 100, 128}) {
        const std::string p = randomBases(rng, size_t(len));
        const std::string q = mutate(rng, p, 50);
        // Forward runs can overrun the last word and backward runs the first, so each direction
        // gets the placement whose closed page lies on that side.
        GuardedWords pt(p, true), qt(q, true), ph(p, false), qh(q, false);
        for (int start = 0; start < len; ++start) {
            const int d = len - start;
            ASSERT_EQ(forwardMatchLength(pt.words(), 0, start, qt.words(), start, d), naiveForward(p, start, q, start, d));
            ASSERT_EQ(backwardMatchLength(ph.words(), 0, start, qh.words(), start, start + 1),
                      naiveBackward(p, start, q, start, start + 1));
            // Unequal offsets: p's window ends where q's sequence ends.
            if (start > 0) {
                ASSERT_EQ(forwardMatchLength(pt.words(), 0, start, qt.words(), 0, d), naiveForward(p, start, q, 0, d));
            }
        }
    }
}

TEST(PackedMatch, PartialMatchEdgeCases) {
    std::mt19937 rng(3);
    const std::string s = randomBases(rng, 100);
    // Changes exactly one base, and always to a different letter, so the position of the only
    // mismatch is known.
    auto with = [&](int at) {
        std::string t = s;
        t[size_t(at)] = t[size_t(at)] == 'A' ? 'C' : 'A';
        return t;
    };
    const struct {
        const char* what;
        std::string bin2;
        int shift, minOverlap, anchor, junction, minFlank;
        // For the mismatch at 47, bases 49 and 48 match, so v is 2 and out2 is 3; v is below
        // minFlank 5, hence the rejection in spite of 50 matches after the junction.
        MatchResult expect;
    } cases[] = {
        {"equal, anchor inside", s, 0, 50, 40, 40, 5, {false, 0, 0, 100, 60, 40}},
        {"equal, anchor past the end", s, 0, 50, 120, 40, 5, {false, 0, 0, 100, 0, 120}},
        {"mismatch 3 after the junction", with(53), 0, 50, 50, 50, 5, {true, 0, 0, 100, 3, 0}},
        {"mismatch 20 after the junction", with(70), 0, 50, 50, 50, 5, {false, 0, 0, 100, 20, 51}},
        {"mismatch 20 after, overlap short of minOverlap", with(70), 0, 80, 50, 50, 5, {true, 0, 0, 100, 20, 51}},
        {"mismatch 3 before the junction", with(47), 0, 50, 50, 50, 5, {true, 0, 0, 100, 50, 3}},
        {"overlap below minOverlap", s.substr(60), 60, 50, 0, 0, 5, {true, 60, 0, 40, 0, 0}},
    };
    for (const auto& c : cases) {
        const MatchResult got = packedPartialMatch(s, 0, c.bin2, c.shift, c.minOverlap, c.anchor, c.junction, c.minFlank);
        EXPECT_EQ(got, c.expect) << c.what;
        // The text version is held to the same hand-worked numbers, which backs its use as the
        // reference in the random test.
        EXPECT_EQ(got, naivePartialMatch(s, c.bin2, c.shift, c.minOverlap, c.anchor, c.junction, c.minFlank) )
            << c.what;
    }
}

TEST(PackedMatch, PartialMatchEqualsBaseLoopsIncludingShortOverlaps) {
    std::mt19937 rng(99);
    int accepted = 0, rejected = 0, shortOverlaps = 0;
    for (int it = 0; it < 20000; ++it) {
        const int len1 = 1 + int(rng() % 120), len2 = 1 + int(rng() % 120);
        // Shifts from -80 to 80 with lengths from 1 to 120 also produce pairs that do not overlap
        // at all.
        const int shift = int(rng() % 161) - 80;
        const std::string bin = randomBases(rng, size_t(len1));
        // bin2 faces bin at shift: copy where they overlap, with a few changes.
        std::string bin2 = randomBases(rng, size_t(len2));
        for (int j = 0; j < len2; ++j)
            if (j + shift >= 0 && j + shift < len1) bin2[size_t(j)] = bin[size_t(j + shift)];
        bin2 = mutate(rng, bin2, 1 + rng() % 80);
        // The junction may equal len2, one past the last base, where no base is left for the
        // forward run.
        const int junction = int(rng() % unsigned(len2 + 1));
        const int minOverlap = int(rng() % 40), anchor = int(rng() % 130), minFlank = int(rng() % 8);
        const int offset = int(rng() % 70);
        const MatchResult got = packedPartialMatch(bin, offset, bin2, shift, minOverlap, anchor, junction, minFlank);
        const MatchResult want = naivePartialMatch(bin, bin2, shift, minOverlap, anchor, junction, minFlank);
        ASSERT_EQ(got, want) << "iteration " << it;
        (got.rejected ? rejected : accepted)++;
        if (!got.rejected && got.overlap < 32) ++shortOverlaps;
    }
    // The table reached both answers, and accepted overlaps below 32 bases.
    EXPECT_GT(accepted, 1000);
    // Without these counts the loop could pass while nearly every case took the same exit.
    EXPECT_GT(rejected, 1000);
    EXPECT_GT(shortOverlaps, 100);
}

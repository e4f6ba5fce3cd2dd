// The bit-vector edit distance against the plain dynamic programme: pattern
// lengths about the 64-row words, both end rules, limits at, above and
// below the distance, bases the pattern lacks, empty sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../SWTestUtil.h"
#include "algo/assembler/sw/EditDistance.h"

using namespace SMITHWATERMAN;

namespace {

// The least edits from p to t (global) or to any substring of t.
int plainDistance(const std::string& p, const std::string& t, bool global) {
    std::vector<int> d(t.size() + 1), e(t.size() + 1);
    for (size_t j = 0; j <= t.size(); ++j) d[j] = global ? int(j) : 0;
    for (size_t i = 1; i <= p.size(); ++i) {
        e[0] = int(i);
        for (size_t j = 1; j <= t.size(); ++j)
            e[j] = std::min({d[j] + 1, e[j - 1] + 1, d[j - 1] + (p[i - 1] == t[j - 1] ? 0 : 1)});
        d.swap(e);
    }
    return global ? d[t.size()] : *std::min_element(d.begin(), d.end());
}

std::string edit(std::mt19937& rng, std::string s, int edits) {
    for (int k = 0; k < edits; ++k) {
        const size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 3) {
            case 0:
                if (!s.empty()) s[at] = "ACGTN"[rng() % 5];
                break;
            case 1: s.insert(at, 1, "ACGT"[rng() % 4]); break;
            default:
                if (!s.empty()) s.erase(at, 1);
        }
    }
    return s;
}

}  // namespace

TEST(EditDistance, WithinLimitAsThePlainProgrammeSays) {
    std::mt19937 rng(64);
    const int lens[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 200, 300, 1500};
    EditScratch scratch;
    int near = 0;
    for (int pl : lens)
        for (int round = 0; round < 6; ++round) {
            const std::string text = swtest::randomSeq(rng, 1 + int(rng() % (pl > 1000 ? 2500 : 400)));
            std::string pattern;
            if (round % 3 == 0) {
                pattern = swtest::randomSeq(rng, pl, round % 2 ? "ACGTX" : "ACGT");
            } else {
                const size_t at = rng() % text.size();
                pattern = edit(rng, text.substr(at, size_t(pl)), int(rng() % (pl / 8 + 2)));
            }
            for (bool global : {true, false}) {
                const int want = plainDistance(pattern, text, global);
                for (int64_t limit : {int64_t(want) - 1, int64_t(want), int64_t(want) + 1, int64_t(0), int64_t(-1)}) {
                    ASSERT_EQ(editsWithin(pattern.data(), int(pattern.size()), text.data(), int(text.size()), global,
                                          limit, scratch),
                              limit >= want)
                        << pattern << " " << text << " global " << global << " limit " << limit << " want " << want;
                }
                near += want < int(pattern.size()) / 4;
            }
        }
    EXPECT_GT(near, 20);  // windows of the text found with few edits
    // An empty text: the pattern inserted whole.
    EXPECT_TRUE(editsWithin("ACG", 3, "", 0, false, 3, scratch));
    EXPECT_FALSE(editsWithin("ACG", 3, "", 0, true, 2, scratch));
}

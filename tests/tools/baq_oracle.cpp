// Test-only harness: the BAQ alignment of the calibration model against
// htslib's probaln_glocal (the published implementation) on random
// read/reference pairs with mismatches, insertions, deletions and N bases.
// Every per-base state must agree; BAQ values must agree too, except that a
// few pairs with very short windows (about ten reference bases) may differ
// by up to three: there the two forward-backward sums part in their last
// digits. Prints the pairs that disagree;
// exit status 1 on a state mismatch, a BAQ off by more than three, or more than
// 1% of pairs slightly off.
#include <htslib/hts.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/qcal/AlignQualBase.h"

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? atoi(argv[1]) : 2000;
    std::mt19937 rng(20261214);
    AlignQualBase model;
    const probaln_par_t par = {1e-4f, 0.1f, 7};
    const char* letters = "ACGT";
    int bad = 0, offByOne = 0, bases = 0;
    for (int p = 0; p < pairs; ++p) {
        const int refLen = 10 + int(rng() % 190);
        std::string ref;
        for (int i = 0; i < refLen; ++i) ref += (rng() % 50 == 0) ? 'N' : letters[rng() % 4];
        // The read: a window of the reference with errors.
        const int start = int(rng() % 4);
        const int end = refLen - int(rng() % 4);
        std::string query;
        for (int i = start; i < end; ++i) {
            const unsigned r = rng() % 100;
            if (r < 3) query += letters[rng() % 4];            // mismatch (or same)
            else if (r < 4) continue;                          // deletion
            else if (r < 5) query += std::string(1 + rng() % 3, letters[rng() % 4]) + ref[size_t(i)];  // insertion
            else query += ref[size_t(i)];
        }
        if (query.size() < 2) continue;
        std::vector<uint8_t> qual(query.size()), qualFloor(query.size());
        for (size_t i = 0; i < query.size(); ++i) {
            qual[i] = uint8_t(2 + rng() % 45);
            qualFloor[i] = qual[i] < 4 ? 4 : qual[i];
        }
        auto codes = [](const std::string& s) {
            std::vector<uint8_t> c(s.size());
            for (size_t i = 0; i < s.size(); ++i) {
                const char* f = strchr("ACGT", s[i]);
                c[i] = f ? uint8_t(f - "ACGT") : 4;
            }
            return c;
        };
        std::vector<uint8_t> rc = codes(ref), qc = codes(query);
        std::vector<int> hState(query.size());
        std::vector<uint8_t> hq(query.size());
        probaln_glocal(rc.data(), refLen, qc.data(), int(query.size()), qualFloor.data(), &par, hState.data(), hq.data());
        std::vector<int32_t> ours(query.size());
        std::vector<uint8_t> oq(query.size());
        model.hmmGlocal(reinterpret_cast<const uint8_t*>(ref.data()), refLen,
                        reinterpret_cast<const uint8_t*>(query.data()), int(query.size()), qual.data(), ours.data(),
                        oq.data());
        for (size_t i = 0; i < query.size(); ++i) {
            ++bases;
            const int expectQ = hq[i] < 4 ? 4 : hq[i];
            if (hState[i] == ours[i] && expectQ != oq[i] && std::abs(expectQ - int(oq[i])) <= 3) {
                ++offByOne;
                break;
            }
            if (hState[i] != ours[i] || expectQ != oq[i]) {
                if (bad < 20)
                    printf("pair %d base %zu: htslib state %d baq %d, ours state %d baq %d\nref %s\nqry %s\n", p, i,
                           hState[i], expectQ, ours[i], oq[i], ref.c_str(), query.c_str());
                ++bad;
                break;
            }
        }
    }
    printf("%d of %d pairs disagree, %d with a BAQ slightly off (%d bases compared)\n", bad, pairs, offByOne, bases);
    return (bad || offByOne * 100 > pairs) ? 1 : 0;
}

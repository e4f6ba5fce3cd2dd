// Anchoring an alternate haplotype on its reference haplotype.
#include <cstdio>
#include <cstdlib>

#include "algo/assembler/minimizer/MinimizerAlign.h"
#include "base/Profile.h"

namespace MinimizerAligner {

namespace {

// One partner in the alignment table: the least sum of distance errors of a path ending there, and
// that path's partner in the row before. prev counts from the start of that row, not from the
// start of the flat table.
struct Cell {
    int32_t prev;
    int64_t cost;
};

// Per-thread buffers, reused across calls.
struct AnchorScratch {
    std::vector<Minimizer> refChain, altChain;
    std::vector<int32_t> partners;  // indexes into refChain, row after row
    std::vector<int32_t> rowStart;  // rows + 1 offsets into partners (and dp)
    std::vector<Cell> dp;
    std::vector<int32_t> chosen;
};

void printChain(const char* label, const std::vector<Minimizer>& chain) {
    fputs(label, stderr);
    for (const Minimizer& m : chain) fprintf(stderr, "%s ", minimizerText(m).c_str());
}

void printResult(const std::vector<Minimizer>& refOut, const std::vector<Minimizer>& altOut) {
    printChain("matched_ref_chain : ", refOut);
    printChain("\nmatched_alt_chain : ", altOut);
    fputc('\n', stderr);
}

}  // namespace

bool getNearPerfectAlign(const Param& param, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                         std::vector<Minimizer>& matchedRefChain, std::vector<Minimizer>& matchedAltChain) {
    // Cleared before anything can fail, so a false return leaves both outputs empty.
    matchedRefChain.clear();
    matchedAltChain.clear();
    thread_local AnchorScratch sc;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getNearPerfectAlign::sketch\"");
        ProfileTimer t(timer);
        // Both are sketched under cid 0, so their y words differ by position and strand only and
        // can be compared directly below. The emptiness tests are needed as well, because sketch
        // returns true without a minimizer for a sequence no longer than k.
        if (!sketch(ref, refLen, param, 0, sc.refChain) || !sketch(alt, altLen, param, 0, sc.altChain) ||
            sc.refChain.empty() || sc.altChain.empty())
            return false;
    }
    const bool debug = param.verbose > 2;
    if (debug) {
        printChain("ref_chain : ", sc.refChain);
        printChain("\nalt_chain : ", sc.altChain);
        fputc('\n', stderr);
    }

    const std::vector<Minimizer>& refChain = sc.refChain;
    sc.partners.clear();
    sc.rowStart.assign(1, 0);
    bool several = false;
    {
        static ProfileCounter* const timer = getProfileCounter("\"getNearPerfectAlign::candidate\"");
        ProfileTimer t(timer);
        // y words: pos << 1 | strand, so the band is about 2 x cluster_dist bases.
        const int64_t band = 4 * int64_t(param.cluster_dist);
        const size_t refN = refChain.size();
        size_t s = 0;
        for (const Minimizer& a : sc.altChain) {
            const int64_t ay = int64_t(a.y);
            const size_t before = sc.partners.size();
            for (size_t j = s; j < refN; ++j) {
                const Minimizer& r = refChain[j];
                const int64_t ry = int64_t(r.y);
                // refChain is in position order, so nothing later can fall back into the band.
                // With cluster_dist 10 the band is 40, and a reference minimizer 21 or more bases
                // past a ends the scan.
                if (ry > ay + band) break;
                if (ay > ry + band || r.x != a.x || ((r.y ^ a.y) & 1)) continue;
                // The first partner taken moves the start for later rows past it, while further
                // partners of this row stay available to them. So the first partners of the rows
                // strictly advance along the reference, and the table below relies on that.
                if (sc.partners.size() == before) s = j + 1;
                sc.partners.push_back(int32_t(j));
            }
            if (sc.partners.size() == before) continue;
            several |= sc.partners.size() - before > 1;
            matchedAltChain.push_back(a);
            sc.rowStart.push_back(int32_t(sc.partners.size()));
        }
    }
    const size_t rows = matchedAltChain.size();
    if (debug && rows) {
        fputs("matched_ref_candidates : ", stderr);
        for (size_t i = 0; i < rows; ++i) {
            for (int32_t c = sc.rowStart[i]; c < sc.rowStart[i + 1]; ++c)
                fprintf(stderr, "%s,", minimizerText(refChain[size_t(sc.partners[size_t(c)])]).c_str());
            fputc(' ', stderr);
        }
        printChain("\nmatched_alt_chain : ", matchedAltChain);
        fputc('\n', stderr);
    }
    if (rows == 0) {
        if (debug) printResult(matchedRefChain, matchedAltChain);
        return true;
    }

    static ProfileCounter* const dpTimer = getProfileCounter("\"getNearPerfectAlign::dp\"");
    ProfileTimer t(dpTimer);
    // With one partner per row there is nothing to choose, and the table is skipped.
    if (!several) {
        for (size_t i = 0; i < rows; ++i) matchedRefChain.push_back(refChain[size_t(sc.partners[size_t(sc.rowStart[i])])]);
        if (debug) printResult(matchedRefChain, matchedAltChain);
        return true;
    }
    // Cell c of the flat table belongs to partner c; row 0 costs nothing.
    sc.dp.assign(sc.partners.size(), Cell{0, 0});
    for (size_t i = 1; i < rows; ++i) {
        // Going back from p by the alternate distance d gives e, where the previous anchor would
        // sit without an indel (0 if that falls before the reference). For alternate positions 100
        // and 140 and p = 145, e is 105; previous partners at 100 and 106 add 5 and 1, so the
        // second wins if their own costs are equal.
        const uint32_t d = wordPos(matchedAltChain[i].y) - wordPos(matchedAltChain[i - 1].y);
        const int32_t prevBegin = sc.rowStart[i - 1], prevEnd = sc.rowStart[i];
        for (int32_t c = sc.rowStart[i]; c < sc.rowStart[i + 1]; ++c) {
            const uint32_t p = wordPos(refChain[size_t(sc.partners[size_t(c)])].y);
            const uint32_t e = d < p ? p - d : 0;
            Cell& cell = sc.dp[size_t(c)];
            // The previous row's first partner lies before each partner of this row, so the first
            // turn does not break and the cell gets a value. The strict comparison keeps the
            // earliest among equal costs.
            for (int32_t l = prevBegin; l < prevEnd; ++l) {
                const uint32_t q = wordPos(refChain[size_t(sc.partners[size_t(l)])].y);
                // Partners are in reference order: the feasible ones come first.
                if (q > p) break;
                const int64_t cost = std::llabs(int64_t(e) - int64_t(q)) + sc.dp[size_t(l)].cost;
                if (l == prevBegin || cost < cell.cost) cell = Cell{l - prevBegin, cost};
            }
        }
    }
    if (debug) {
        fputs("dp_buff : \n", stderr);
        for (size_t i = 0; i < rows; ++i) {
            for (int32_t c = sc.rowStart[i]; c < sc.rowStart[i + 1]; ++c)
                fprintf(stderr, "%d:%lld ", sc.dp[size_t(c)].prev, (long long)sc.dp[size_t(c)].cost);
            fputc('\n', stderr);
        }
    }
    // The last row's cell of least cost (the first among equals), then back.
    int32_t best = sc.rowStart[rows - 1];
    for (int32_t c = best + 1; c < sc.rowStart[rows]; ++c)
        if (sc.dp[size_t(c)].cost < sc.dp[size_t(best)].cost) best = c;
    sc.chosen.assign(rows, 0);
    int32_t col = best - sc.rowStart[rows - 1];
    // Walks from the last row to the first, noting the column before following prev. Row 0 holds
    // prev 0, which is read but leads nowhere.
    for (size_t i = rows; i-- > 0;) {
        sc.chosen[i] = col;
        col = sc.dp[size_t(sc.rowStart[i] + col)].prev;
    }
    for (size_t i = 0; i < rows; ++i)
        matchedRefChain.push_back(refChain[size_t(sc.partners[size_t(sc.rowStart[i] + sc.chosen[i])])]);
    if (debug) printResult(matchedRefChain, matchedAltChain);
    return true;
}

}  // namespace MinimizerAligner

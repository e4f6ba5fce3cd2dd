/*
 * Chooses the haplotypes that reads support, then finds sites that the chosen haplotypes carry
 * together or oppositely and writes phase tags on their records. The add method turns a site into
 * a bit pattern over haplotypes plus a signed record number. Then phase groups equal patterns,
 * joins somatic groups to germline ones and writes PID and PGT. The record vector is shared with
 * the caller, so each add has to follow the appending of its record, and phase has to follow the
 * adds.
 */
#include "algo/onco/novo/NovoPhaser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace {
// A haplotype within this of a read's best fits the read as well.
constexpr double kSupportTie = 1e-6;
}  // namespace

// Greedy cover: haplotypes with minSupport reads of their own go in first, then whichever fits the
// most uncovered reads. With minSupport 3, let haplotype 0 fit five reads and haplotype 1 four,
// three of them shared. Neither has 3 of its own; 0 is taken, the support of 1 drops to 1, and it
// stays out.
void selectSupportedHaplotypes(size_t R, size_t H, const double* likelihoods, std::vector<int32_t>& selected,
                               int minSupport) {
    selected.assign(H, 0);
    if (minSupport <= 0) {
        selected.assign(H, 1);
        return;
    }
    std::vector<int> support(H, 0), unique(H, 0);
    std::vector<std::vector<int>> readsOf(H), hapsOf(R);
    for (size_t r = 0; r < R; ++r) {
        const double* row = likelihoods + r * H;
        // A read whose first likelihood is NaN supports no haplotype.
        if (H == 0 || std::isnan(row[0])) continue;
        double top = row[0];
        for (size_t h = 1; h < H; ++h) top = std::max(top, row[h]);
        for (size_t h = 0; h < H; ++h)
            if (row[h] > top - kSupportTie) {
                hapsOf[r].push_back(int(h));
                readsOf[h].push_back(int(r));
                ++support[h];
            }
        if (hapsOf[r].size() == 1) ++unique[size_t(hapsOf[r][0])];
    }
    std::vector<uint8_t> covered(R, 0);
    auto take = [&](size_t h) {
        selected[h] = 1;
        for (int r : readsOf[h]) {
            if (covered[size_t(r)]) continue;
            covered[size_t(r)] = 1;
            for (int g : hapsOf[size_t(r)])
                if (!selected[size_t(g)]) --support[size_t(g)];
        }
    };
    for (size_t h = 0; h < H; ++h)
        if (unique[h] >= minSupport) take(h);
    for (;;) {
        int best = -1;
        for (size_t h = 0; h < H; ++h)
            if (!selected[h] && (best < 0 || support[h] > support[size_t(best)])) best = int(h);
        if (best < 0 || support[size_t(best)] < minSupport) break;
        take(size_t(best));
    }
}

BuggyTNPhaser::BuggyTNPhaser(size_t n, std::vector<VariantContext>* recs, const std::vector<int32_t>* sel)
    : numHaps(n), records(recs), selected(sel), scratch(n) {}

void BuggyTNPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
                        bool germlineRisk) {
    int live = 0, first = -1;
    for (size_t i = 0; i < alts.size(); ++i)
        if (alts[i].length != 0) {
            ++live;
            if (first < 0) first = int(i);
        }
    if (live != 1 && germlineRisk) return;
    if (first < 0) return;
    const std::vector<int32_t>& sel = *selected;
    int anchor = -1;
    for (size_t h = 0; h < numHaps; ++h)
        if (sel[h] && int(h) != excludedHaplotype) {
            anchor = int(h);
            break;
        }
    const size_t a = size_t(first) + 1;
    const std::vector<int>& carriers = a < alleleHaps.size() ? alleleHaps[a] : std::vector<int>();
    const bool anchorCarries =
        anchor >= 0 && std::find(carriers.begin(), carriers.end(), anchor) != carriers.end();
    // The pattern is inverted when the anchor carries the allele, so opposite sites get equal
    // patterns and differ only in sign. With three selected haplotypes and anchor 0, carriers {0}
    // give 011 with a plus, and carriers {1,2} give 011 with a minus.
    scratch.assign(numHaps, anchorCarries);
    for (int h : carriers)
        if (size_t(h) < numHaps) scratch[size_t(h)] = !anchorCarries;
    // Has to come after the fill, which may have set unselected haplotypes too.
    for (size_t h = 0; h < numHaps; ++h)
        if (!sel[h]) scratch[h] = false;
    sitePatterns.push_back(scratch);
    // Numbers start at 1 so that the sign can hold the side; the site's record must already be
    // last in the vector.
    const int32_t index = int32_t(records->size());
    siteRecords.push_back(anchorCarries ? index : -index);
    siteGermline.push_back(germlineRisk);
}

void BuggyTNPhaser::phase(const char* sample) {
    scratch.assign(numHaps, false);
    using Groups = std::map<std::vector<bool>, std::vector<int32_t>>;
    Groups germline, somatic;
    for (size_t k = 0; k < sitePatterns.size(); ++k) {
        // An all-false pattern separates no selected haplotypes, so it can't phase anything.
        if (sitePatterns[k] == scratch) continue;
        (siteGermline[k] ? germline : somatic)[sitePatterns[k]].push_back(siteRecords[k]);
    }
    Groups result(germline);
    struct Candidate {
        Groups::const_iterator g, s;
        size_t d;
    };
    std::vector<Candidate> candidates;
    for (auto s = somatic.cbegin(); s != somatic.cend(); ++s)
        for (auto g = germline.cbegin(); g != germline.cend(); ++g) {
            const std::vector<bool>& S = s->first;
            const std::vector<bool>& G = g->first;
            bool gInS = true, sInG = true;
            size_t d = 0;
            for (size_t i = 0; i < std::max(S.size(), G.size()); ++i) {
                const bool x = i < S.size() && S[i], y = i < G.size() && G[i];
                if (x != y) ++d;
                if (y && !x) gInS = false;
                if (x && !y) sInG = false;
            }
            // Only nested patterns may join: 011 and 010 qualify at distance 1, while 010 and 001
            // don't.
            if (gInS || sInG) candidates.push_back({g, s, d});
        }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.d < b.d; });
    std::map<std::vector<bool>, bool> usedG, usedS;
    for (const Candidate& c : candidates) {
        if (usedG[c.g->first]) continue;
        std::vector<int32_t>& into = result[c.g->first];
        into.insert(into.end(), c.s->second.begin(), c.s->second.end());
        usedG[c.g->first] = true;
        usedS[c.s->first] = true;
    }
    for (const auto& s : somatic)
        if (!usedS[s.first]) {
            std::vector<int32_t>& into = result[s.first];
            into.insert(into.end(), s.second.begin(), s.second.end());
        }
    for (const auto& group : result) {
        const std::vector<int32_t>& members = group.second;
        if (members.size() < 2) continue;
        const VariantContext& head = (*records)[size_t(std::abs(members.front())) - 1];
        char num[16];
        // Position 99 with ref A and first alt T gives the id 100_A_T.
        std::snprintf(num, sizeof num, "%u_", unsigned(head.pos) + 1);
        std::string id = num + head.ref.toString() + "_";
        if (!head.alts.empty()) id += head.alts[0].toString();
        for (int32_t m : members) {
            VariantContext& rec = (*records)[size_t(std::abs(m)) - 1];
            rec.addFormatf(sample, "PID", "%s", id.c_str());
            // Sides are relative to the group's first member: numbers -3, -4, 5 get 0|1, 0|1, 1|0.
            rec.addFormatf(sample, "PGT", "%s", (m > 0) == (members.front() > 0) ? "0|1" : "1|0");
        }
        phasedSpan += (*records)[size_t(std::abs(members.back())) - 1].pos - head.pos;
    }
}

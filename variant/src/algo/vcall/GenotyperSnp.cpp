// SNP site calling of the Genotyper: alternates from each sample's best
// genotype over A, C, G, T (or the given alleles), the pileup sums
// re-expressed over the site's alleles, then quality and writing.
#include <algorithm>
#include <cmath>

#include "algo/vcall/Genotyper.h"

namespace {

const char kBases[] = "ACGT";

// The two bases of the diploid genotypes over A, C, G, T, in genotype order.
const uint8_t kPairBases[10][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};

// A sample has data at a position when any of its sums is not exactly 0.
bool hasData(const double* sums, int genotypes) {
    for (int g = 0; g < genotypes; ++g)
        if (sums[g] != 0) return true;
    return false;
}

inline int pairIndex(int a, int b) { return a <= b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b; }

}  // namespace

void Genotyper::Engine::addSnpAlt(const char* base, char ref) {
    if (*base == ref) return;
    for (const Allele& a : alts)
        if (a.bases[0] == *base) return;
    alts.emplace_back(base, 1);
}

void Genotyper::Engine::callSnp(Locus p, Locus /*start*/, std::list<Read*>& siteReads) {
    alts.clear();
    const char* refPtr = &refWindow[p - refWindowStart];
    const int d = kBaseCode[uint8_t(*refPtr)];
    if (d > 3) return;  // no genotype holds a base that is not A/C/G/T
    const Allele ref(refPtr, 1);
    auto addAlt = [&](const char* b) { addSnpAlt(b, *refPtr); };
    const size_t S = gls.size();
    const int G = genotypes;
    const double nan = std::nan("");

    if (given) {
        for (const AlleleCandidate& c : givenSnps.at(p)) addAlt(c.alt.bases);
        bool any = false;
        for (size_t s = 0; s < S; ++s) {
            auto& l = gls[s].likelihoods;
            l.clear();
            if (!hasData(sumsAt(int(s), p), G)) continue;
            l.push_back(0);
            any = true;
        }
        if (!any) {
            if (emitMode == EMIT_ALL) writeVariant(int(p), &ref, &alts, &gls, &siteReads, nullptr, nan, nullptr);
            return;
        }
        if (alts.empty()) return;
    } else {
        bool any = false;
        for (size_t s = 0; s < S; ++s) {
            auto& l = gls[s].likelihoods;
            l.clear();
            const double* v = sumsAt(int(s), p);
            if (!hasData(v, G)) continue;
            double best;
            if (ploidy == 2) {
                int b = pairIndex(d, d);
                for (int g = 0; g < 10; ++g)
                    if (v[g] > v[b]) b = g;
                best = v[b];
                addAlt(&kBases[kPairBases[b][0]]);
                addAlt(&kBases[kPairBases[b][1]]);
            } else if (ploidy == 1) {
                int b = d;
                for (int g = 0; g < 4; ++g)
                    if (v[g] > v[b]) b = g;
                best = v[b];
                addAlt(&kBases[b]);
            } else {
                int bestCounts[4] = {0, 0, 0, 0};
                best = 0;
                bool first = true;
                for (walker.reset(ploidy); walker.index != -1; walker.next()) {
                    const double x = v[walker.index];
                    if (first || x > best) {
                        best = x;
                        for (int k = 0; k < 4; ++k) bestCounts[k] = walker.counts[size_t(k)];
                        first = false;
                    }
                }
                for (int k = 0; k < 4; ++k)
                    if (bestCounts[k] > 0) addAlt(&kBases[k]);
            }
            // the alternates stay, but a NaN best leaves the sample without data
            if (std::isnan(best)) continue;
            l.push_back(best);
            any = true;
        }
        if (alts.empty()) {
            if (emitMode == EMIT_VARIANT) return;
            if (!any) {
                if (emitMode == EMIT_ALL) writeVariant(int(p), &ref, &alts, &gls, &siteReads, nullptr, nan, nullptr);
                return;
            }
            alts.emplace_back(*refPtr == 'A' ? "C" : "A", 1);
        }
    }

    // Re-express every sample's sums over the site's alleles.
    const size_t nA = alts.size();
    int codes[5];
    codes[0] = d;
    for (size_t k = 0; k < nA; ++k) codes[k + 1] = kBaseCode[uint8_t(alts[k].bases[0])];
    for (size_t s = 0; s < S; ++s) {
        auto& l = gls[s].likelihoods;
        if (l.empty()) continue;
        const double m = l[0];
        l.clear();
        const double* v = sumsAt(int(s), p);
        if (ploidy == 2) {
            for (size_t k = 0; k <= nA; ++k)
                for (size_t j = 0; j <= k; ++j) l.push_back(v[pairIndex(codes[j], codes[k])] - m);
        } else if (ploidy == 1) {
            for (size_t k = 0; k <= nA; ++k) l.push_back(v[codes[k]] - m);
        } else {
            l.reserve(size_t(GenotypeIndex::binomial(ploidy + int(nA), int(nA))));
            siteWalker.counts.assign(nA + 1, 0);
            for (siteWalker.reset(ploidy); siteWalker.index != -1; siteWalker.next()) {
                walker.reset(0);
                for (size_t k = 0; k <= nA; ++k)
                    if (siteWalker.counts[k]) walker.set(size_t(codes[k]), siteWalker.counts[k]);
                walker.recalc();
                l.push_back(v[walker.index] - m);
            }
        }
        // given alleles need not hold the best genotype: normalise to the site's
        const double h = given ? *std::max_element(l.begin(), l.end()) : 0;
        for (double& x : l) x = roundToTenth(x - h) + 0.0;
    }

    double qual = 0;
    const int r = calcQual(ref, alts, gls, &qual, emitMode, genotypeModel == GENOTYPE_MULTINOMIAL, true, callConf,
                           emitConf);
    if (r == 0) return;
    writeVariant(int(p), &ref, &alts, &gls, &siteReads, nullptr, qual, nullptr);
}

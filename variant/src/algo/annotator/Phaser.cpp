/*
 * Phases the sites of a region by two methods that share one protocol. Each add call follows the
 * appending of that site's record, because the record's 1-based index is read from the vector's
 * current size; phase runs after the sites are in. GraphPhaser turns haplotypes into 0/1 columns
 * and genotypes into allele counts, then lets phasing::solve look for the one mix that explains
 * them. BuggyPhaser compares haplotype sets pair by pair and collects linked sites into signed
 * groups. Neither drops its sites after phase.
 */
#include "algo/annotator/Phaser.h"

// The systems are tiny; skip the library's self-checks, which print to
// standard error before throwing.
#define BOOST_UBLAS_NDEBUG 1

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "readdata/vcf/VcfGenotype.h"

namespace {

bool isRealAlt(const Allele& a) {
    return a.length > 0 && !(a.length == 1 && a.bases[0] == Allele::kCodeNonRef);
}

// The result refers into vc or to a shared empty vector, so a failed lookup creates no entry. Do
// not hold it while the record's format values change.
const std::vector<std::string>& formatValues(const VariantContext& vc, const char* sample, const char* key) {
    static const std::vector<std::string> none;
    auto s = vc.format.find(sample);
    if (s == vc.format.end()) return none;
    auto k = s->second.find(key);
    return k == s->second.end() ? none : k->second;
}

}  // namespace

// Solves the square system A'A x = A'b in floating point, rounds, then checks the rounded answer
// in integers. With one path {1,0} and b = {1,1} the fit gives x = 1, but the second row sums to 0
// instead of 1, so the result is 2. A return of 0 leaves x untouched.
int phasing::solve(const std::vector<std::vector<int>>& paths, const std::vector<int>& b, std::vector<int>& x) {
    namespace ublas = boost::numeric::ublas;
    const size_t N = b.size(), H = paths.size();
    if (b.empty()) {
        // nothing to explain: no haplotype is chosen
        x.assign(H, 0);
        return 1;
    }
    ublas::matrix<double> A(N, H);
    ublas::vector<double> y(N);
    for (size_t j = 0; j < N; ++j) {
        y(j) = b[j];
        for (size_t i = 0; i < H; ++i) A(j, i) = paths[i][j];
    }
    try {
        ublas::matrix<double> M = ublas::prod(ublas::trans(A), A);
        ublas::vector<double> z = ublas::prod(ublas::trans(A), y);
        ublas::permutation_matrix<size_t> pm(H);
        // Non-zero reports a zero pivot: the columns depend on each other, so different mixes
        // could fit equally well and none can be singled out.
        if (ublas::lu_factorize(M, pm) != 0) return 0;
        ublas::lu_substitute(M, pm, z);
        x.assign(H, 0);
        // Rounding to nearest absorbs elimination error: 0.9999 becomes 1, and -0.0001 becomes 0
        // and so passes the negative test below.
        for (size_t i = 0; i < H; ++i) x[i] = int(std::floor(z(i) + 0.5));
    } catch (...) {
        return 2;
    }
    assert(x.size() == paths.size());
    for (int v : x)
        if (v < 0) return 2;
    for (size_t j = 0; j < N; ++j) {
        long sum = 0;
        for (size_t i = 0; i < H; ++i) sum += long(paths[i][j]) * x[i];
        if (sum != b[j]) return 2;
    }
    return 1;
}

GraphPhaser::GraphPhaser(int n, int ref, std::vector<VariantContext>* recs)
    : numHaps(n), refHap(ref), records(recs), hap_var_allele(size_t(std::max(n, 0))) {}

void GraphPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) {
    numAlts.push_back(int(alts.size()));
    assert((alts.size() + 1) >= allelehaps.size());
    vars.push_back(int(records->size()));
    int c = 0;
    for (size_t i = 0; i < allelehaps.size(); ++i) {
        // A skipped alternate uses up no number: for one real alternate followed by the
        // non-reference symbol, only 0 and 1 are handed out and numAlleles is 2.
        if (i >= 1 && !isRealAlt(alts[i - 1])) continue;
        for (int hidx : allelehaps[i]) {
            assert((hidx >= 0) && (hidx < (int)hap_var_allele.size()));
            hap_var_allele[size_t(hidx)].push_back(c);
        }
        ++c;
    }
    numAlleles.push_back(c);
    // Brings each haplotype to exactly one entry per site. The filler numAlts + 1 is never below
    // numAlleles, which is how phase tells it from a carried allele.
    for (size_t i = 0; i < hap_var_allele.size(); ++i) {
        // none of the counted alleles, or only the first of two listed
        if (hap_var_allele[i].size() < vars.size()) hap_var_allele[i].push_back(numAlts.back() + 1);
        if (hap_var_allele[i].size() > vars.size()) hap_var_allele[i].resize(vars.size());
        assert(hap_var_allele[i].size() == vars.size());
    }
}

// Records are written only after solve has succeeded, so giving up earlier leaves them unchanged.
void GraphPhaser::phase(const char* sample) {
    const size_t nSites = vars.size();
    if (nSites < 2) return;
    // Running offsets give each allele of each site its own row: numAlleles {2,3} yields {0,2,5},
    // so allele 1 of the second site is row 3 and N is 5.
    std::vector<int> locusIndex(nSites + 1, 0);
    for (size_t v = 0; v < nSites; ++v) locusIndex[v + 1] = locusIndex[v] + numAlleles[v];
    const size_t N = size_t(locusIndex[nSites]);

    // Haplotypes alike at all sites would give equal columns and a singular matrix; the set merges
    // them. Its sort order also decides the order of the output.
    std::set<std::vector<int>> distinct;
    std::vector<int> path(N);
    for (const std::vector<int>& alleles : hap_var_allele) {
        std::fill(path.begin(), path.end(), 0);
        for (size_t v = 0; v < nSites; ++v)
            if (alleles[v] < numAlleles[v]) path[size_t(locusIndex[v] + alleles[v])] = 1;
        distinct.insert(path);
    }

    std::vector<int> b(N, 0);
    VcfGenotype gt;
    for (size_t iL = 0; iL < nSites; ++iL) {
        // The sample's GT must be on the record before phase is called.
        const std::vector<std::string>& gts = formatValues((*records)[size_t(vars[iL] - 1)], sample, "GT");
        assert(gts.size() == 1);
        // Our own text, the GT the caller formatted: an allele that is no
        // number, "." among them, counts as REF.
        gt.readLoose(gts[0].data(), gts[0].size(), 0);
        // Counts how often the genotype names each allele: with two alleles, 0/1 adds {1,1} and
        // 1/1 adds {0,2}. A number at or past numAlleles adds nothing.
        for (int g : gt.alleles) {
            if (g < 0) g = 0;
            if (g < numAlleles[iL]) ++b[size_t(locusIndex[iL] + g)];
        }
        size_t idx = size_t(locusIndex[iL]) + size_t(numAlleles[iL]);
        assert((int)idx == locusIndex[iL + 1]);
        (void)idx;
    }

    const std::vector<std::vector<int>> paths(distinct.begin(), distinct.end());
    std::vector<int> x;
    if (phasing::solve(paths, b, x) != 1) return;
    std::vector<const std::vector<int>*> chosen;
    for (size_t i = 0; i < paths.size(); ++i)
        for (int k = 0; k < x[i]; ++k) chosen.push_back(&paths[i]);
    // Paths with the reference at the first site sort last, so reversing puts them first. Paths
    // {0,1,0,1} and {1,0,1,0}, each used once, give "0|1" at both sites rather than "1|0".
    std::reverse(chosen.begin(), chosen.end());

    char pid[32];
    snprintf(pid, sizeof pid, "%u_%u", unsigned((*records)[size_t(vars.front() - 1)].pos + 1),
             unsigned((*records)[size_t(vars.back() - 1)].pos + 1));
    std::string pgt;
    for (size_t v = 0; v < nSites; ++v) {
        pgt.clear();
        for (const std::vector<int>* h : chosen)
            for (int g = 0; g < numAlleles[v]; ++g)
                if ((*h)[size_t(locusIndex[v] + g)] == 1) pgt += "|" + std::to_string(g);
        // a site no chosen haplotype covers gets no empty value
        if (pgt.empty()) continue;
        VariantContext& rec = (*records)[size_t(vars[v] - 1)];
        rec.addFormatf(sample, "PID", "%s", pid);
        rec.addFormatf(sample, "PGT", "%s", pgt.c_str() + 1);
    }
}

BuggyPhaser::BuggyPhaser(int n, int ref, std::vector<VariantContext>* recs, bool ps)
    : numHaps(n), refHap(ref), records(recs), writePS(ps), scratch(size_t(std::max(n, 0))) {}

// Takes only sites with exactly one real alternate; others leave no trace in hapSets or vars,
// which stay parallel.
void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) {
    size_t k = 0;
    int real = 0;
    for (size_t i = 0; i < alts.size(); ++i)
        if (isRealAlt(alts[i])) {
            ++real;
            k = i;
        }
    if (real != 1) return;
    static const std::vector<int> none;
    const std::vector<int>& S = k + 1 < allelehaps.size() ? allelehaps[k + 1] : none;
    // The anchor is the lowest-numbered haplotype that is not the reference.
    const int anchor = refHap == 0 ? 1 : 0;
    const bool anchorHasAlt = std::find(S.begin(), S.end(), anchor) != S.end();
    // Marks the haplotypes whose state differs from the anchor's: the carriers if the anchor lacks
    // the alternate, the non-carriers if it has it. With reference 0, anchor 1 and four
    // haplotypes, carriers {1,2} give the set {3} with a positive index, and carriers {3} give the
    // same set with a negative one.
    std::fill(scratch.begin(), scratch.end(), anchorHasAlt);
    for (int h : S) {
        assert(h >= 0 && h < numHaps);
        scratch[size_t(h)] = !anchorHasAlt;
    }
    // The reference is kept out of the set, so it cannot make two sites look different.
    if (refHap >= 0 && refHap < numHaps) scratch[size_t(refHap)] = false;
    hapSets.push_back(scratch);
    const int idx = int(records->size());
    vars.push_back(anchorHasAlt ? idx : -idx);
}

void BuggyPhaser::phase(const char* sample) {
    const size_t n = hapSets.size();
    if (n == 0) return;
    std::vector<int> g(n, 0);
    int G = 0;
    // An empty set means that no haplotype but the reference differs from the anchor; such a site
    // links in phase with any other.
    auto isEmpty = [&](size_t i) { return std::find(hapSets[i].begin(), hapSets[i].end(), true) == hapSets[i].end(); };
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const bool zi = isEmpty(i), zj = isEmpty(j);
            int link = 0;  // 1 in phase, -1 opposite
            if (hapSets[i] == hapSets[j]) link = ((vars[i] > 0) == (vars[j] > 0) || zj) ? 1 : -1;
            else if (zi || zj) link = 1;
            if (!link) continue;
            // g holds a signed group number, the sign being the phase relative to the group's
            // first site. A site that already has a group keeps it, even if this link would say
            // otherwise.
            if (g[i] != 0) {
                if (g[j] == 0) g[j] = link * g[i];
            } else if (g[j] == 0) {
                ++G;
                g[i] = G;
                g[j] = link * G;
            } else {
                // Sets {3}, {2} and empty end here: the first and third sites form a group, then
                // the second links to the already grouped third. Nothing has been written yet.
                return;  // an ungrouped site against a grouped one: no phasing at all
            }
        }
    }
    // Sites still at 0 linked to nothing and get no values. A group's first member has a positive
    // sign, so it reads "0|1", and it supplies the PID and PS of the whole group.
    for (int group = 1; group <= G; ++group) {
        std::string pid;
        unsigned first = 0;
        int64_t firstPos = 0, lastPos = 0;
        for (size_t k = 0; k < n; ++k) {
            if (std::abs(g[k]) != group) continue;
            VariantContext& rec = (*records)[size_t(std::abs(vars[k]) - 1)];
            lastPos = int64_t(rec.pos);
            if (pid.empty()) {
                firstPos = lastPos;
                first = unsigned(rec.pos + 1);
                pid = std::to_string(first) + "_" + rec.ref.toString() + "_" +
                      (rec.alts.empty() ? std::string() : rec.alts[0].toString());
            }
            rec.addFormatf(sample, "PID", "%s", pid.c_str());
            rec.addFormatf(sample, "PGT", "%s", g[k] > 0 ? "0|1" : "1|0");
            if (writePS) rec.addFormatf(sample, "PS", "%u", first);
        }
        if (!pid.empty()) phasedSpan += int(lastPos - firstPos);
    }
}

namespace {

const AnnotationKeyDef kPhaserKeys[] = {
    {2, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to "
     "one another\""},
    {2, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) "
     "connects records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Owns the header lines of the phasing keys; the phasers write the values.
class PhaserAnnotator : public Annotator {
public:
    PhaserAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext&, AnnotationContext&) const override {}
};

class PhaserBuilder : public TemplateAnnotatorBuilder<PhaserAnnotator> {
public:
    using TemplateAnnotatorBuilder<PhaserAnnotator>::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override { return MedianRawData::create(key); }
};

PhaserBuilder phaserBuilder(kPhaserKeys);

}  // namespace

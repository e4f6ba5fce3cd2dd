// Simulated reads of a tandem repeat scored against its true haplotype: the
// distribution of observed repeat counts under given PairHMM indel caps, and
// the fit of those caps to a target distribution.
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "algo/vcall/hifihp/HiFiHP.h"

HiFiHPModeler::SimRead::SimRead(const std::string& b, const std::string& q) : bases_(b), quals_(q) {
    len = int32_t(bases_.size());
    bases = reinterpret_cast<const uint8_t*>(bases_.data());
    quals = reinterpret_cast<const uint8_t*>(quals_.data());
    mapq = 60;
    pos = 0;
    end = Locus(len);
    cigar_[0] = uint32_t(len) << 4;  // one match block
    cigar = cigar_;
    ncigar = 1;
    qname = "SIM";
}

// Read(o) copies pointers into the strings and cigar array of o, which would dangle once o is
// gone, as when a growing vector moves its elements; all three are aimed at this object's own
// copies.
HiFiHPModeler::SimRead::SimRead(const SimRead& o) : Read(o), bases_(o.bases_), quals_(o.quals_) {
    bases = reinterpret_cast<const uint8_t*>(bases_.data());
    quals = reinterpret_cast<const uint8_t*>(quals_.data());
    cigar_[0] = o.cigar_[0];
    cigar = cigar_;
}

RepeatLengthSimulation::RepeatLengthSimulation(const std::string& u, int t, int lo, int hi)
    : PairHMM(0), unit(u), trueCount(t), minCount(lo), maxCount(hi) {
    // Sized for the longest read, so substr can cut a quality string for each shorter one: unit AC
    // with maxCount 5 needs 2 * 5 + 12 = 22.
    quals.assign(size_t(std::max(maxCount, 0)) * unit.size() + 12, char(40));
    for (int i = minCount; i <= maxCount; ++i) {
        std::string s = "012345";
        for (int k = 0; k < i; ++k) s += unit;
        s += "543210";
        texts.push_back(s);
        reads.emplace_back(s, quals.substr(0, s.size()));
    }
    // The haplotype points into texts, which no longer grows.
    for (size_t k = 0; k < texts.size(); ++k)
        if (minCount + int(k) == trueCount) alleles.emplace_back(texts[k].data(), int32_t(texts[k].size()));
    for (const auto& r : reads) clips.emplace_back(&r);
    for (ReadClip& c : clips) {
        c.sloc = 0;
        c.eloc = Locus(c.eoff);
    }
}

RepeatLengthSimulation::~RepeatLengthSimulation() = default;

// Returns false and leaves out untouched for caps outside 10 to 254, refused parameters or
// likelihoods that are all zero; otherwise out[k] is the share of count minCount + k.
bool RepeatLengthSimulation::distribution(int a, int b, std::vector<double>& out) {
    if (a < 10 || a > 254 || b < 10 || b > 254) return false;
    std::map<std::string, double> params{
        {"insQualCap", double(a)}, {"delQualCap", double(b)}, {"filterPoorlyModeledRead", 0}};
    if (!setParams(params)) return false;
    if (!pairHMMPrimaryEngine()) initPairHMMEngines();
    const size_t n = size_t(maxCount - minCount + 1);
    std::vector<double> lk(n, -std::numeric_limits<double>::infinity());
    // A trueCount outside minCount to maxCount gives no allele: every entry stays at minus
    // infinity, the sum becomes zero and the call fails below.
    if (!alleles.empty() && !clips.empty())
        calcPairHMMLikelihoods(this, clips, alleles, lk.data(), 0, unsigned(clips.size()), debug > 1 ? -1 : 0);
    if (debug) {
        for (size_t h = 0; h < alleles.size(); ++h)
            fprintf(stderr, "H%zu\t%s\t%d\t%d\n", h, texts[size_t(trueCount - minCount)].c_str(), a, b);
        for (size_t r = 0; r < n; ++r) fprintf(stderr, "R%zu\t%s\t%g\n", r, texts[r].c_str(), lk[r]);
    }
    double sum = 0;
    for (double& v : lk) {
        v = std::pow(10.0, v);
        sum += v;
    }
    // Every likelihood zero: no distribution (it would be all NaN).
    if (!(sum > 0)) return false;
    for (double& v : lk) v /= sum;
    out.swap(lk);
    return true;
}

// Greedy descent: each round tries one step of either cap in both directions and takes the best,
// until no step improves enough. insCap and delCap carry the start in and the result out.
void RepeatLengthSimulation::fitIndelCaps(int& insCap, int& delCap, const std::vector<double>& target,
                                          double accept) {
    const size_t skip = size_t(trueCount - minCount);
    auto error = [&](const std::vector<double>& d) {
        double e = 0;
        for (size_t k = 0; k < d.size() && k < target.size(); ++k)
            if (k != skip) e += (d[k] - target[k]) * (d[k] - target[k]);
        return e;
    };
    std::vector<double> d;
    // Start caps that distribution refuses leave E at 0, which no step can beat with a
    // non-negative accept, so they come back unchanged.
    double E = distribution(insCap, delCap, d) ? error(d) : 0;
    static const int kMoves[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (;;) {
        int best = -1;
        double bestError = E;
        for (int m = 0; m < 4; ++m) {
            if (!distribution(insCap + kMoves[m][0], delCap + kMoves[m][1], d)) continue;
            const double e = error(d);
            // With accept 1.25 and E 0.10 the first step taken needs an error below 0.08. An
            // accept of at least 1 makes E fall each round, so the loop ends.
            if (bestError > accept * e) {
                bestError = e;
                best = m;
            }
        }
        if (best < 0) return;
        insCap += kMoves[best][0];
        delCap += kMoves[best][1];
        E = bestError;
    }
}

/*
 * Turns likelihoods into the letters and quality values of a consensus record.
 * ConsensusQualitySettings comes first and fixes the error terms and ceilings; callBases and
 * callIndelQuals read it, pick the strongest class at a position, convert its error to phred and
 * add their counts to the caller's ConsensusStat. BQLookupMap stands apart: add fills the table of
 * a model and lookup maps quality bytes through it, so add has to run before lookup.
 */
#include "algo/umi/consensus/UmiConsensusQuals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/umi/consensus/ConsensusStat.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/model/UmiModel.h"

namespace {

// The highest phred a BI or BD character holds: 93 + 33 is '~'.
constexpr int kMaxIndelChar = 93;

int phredCap(const UMIParam& p) { return p.cap_base_qual ? 93 : 254; }

// NaN and infinity take the ceiling before the cast to int, and the result stays within 1 to 93: q
// 45.2 under a ceiling of 40 gives 40, written 'I'.
char indelChar(double q, int ceiling) {
    const double r = std::rint(q);
    int v = std::isnan(r) ? ceiling : r > ceiling ? ceiling : int(r);
    v = std::clamp(v, 1, kMaxIndelChar);
    return char(v + 33);
}

// Phred of p for an indel of cls bases, with ext, a log10 step per base, taken out again for the
// bases after the first. With p 1e-5, cls 3 and ext -1, x is -5, x2 is -3 and the quality 30.
double indelQual(double p, int cls, double ext) {
    const double x = std::log10(p);
    if (cls <= 1) return -10 * x;
    const double x2 = x - ext * (cls - 1);
    return x2 > 0 ? 0 : -10 * x2;
}

}  // namespace

ConsensusQualitySettings::ConsensusQualitySettings(const UMIParam& p)
    : preErrorProb(p.pre_umi_error_prob),
      preKeep(p.pre_umi_keep),
      duplexInsPhred(p.duplex_ins_phred),
      duplexInsProb(p.duplex_ins_prob),
      duplexDelPhred(p.duplex_del_phred),
      duplexDelProb(p.duplex_del_prob),
      baseCeiling(std::min(phredCap(p), p.pre_umi_error_rate)),
      insCeiling(std::min(phredCap(p), p.duplex_ins_phred)),
      delCeiling(std::min(phredCap(p), p.duplex_del_phred)) {}

void callBases(const ConsensusQualitySettings& s, const double* lik, const int32_t* counts, int L, std::string& bases,
               std::vector<uint8_t>& quals, ConsensusStat& stat, double weight) {
    bases.assign(size_t(L), 'N');
    quals.assign(size_t(L), 0);
    int64_t total = 0, subs = 0;
    for (int i = 0; i < L; ++i) {
        const double* l = lik + 4 * i;
        // Four likelihoods of exactly 1.0 mean no evidence: the position stays N with quality 0
        // and adds nothing to the counts.
        if (l[0] == 1.0 && l[1] == 1.0 && l[2] == 1.0 && l[3] == 1.0) continue;
        int best = 0;
        for (int b = 1; b < 4; ++b)
            if (l[b] > l[best]) best = b;
        const double sum = l[0] + l[1] + l[2] + l[3];
        // The pre-UMI error is a floor: with preErrorProb 1e-4 and a certain base the error is
        // still 1e-4, phred 40.
        const double error = s.preErrorProb + s.preKeep * (1 - l[best] / sum);
        const double q = std::rint(-10 * std::log10(error));
        const int qual = std::isnan(q) || q > s.baseCeiling ? s.baseCeiling : q < 0 ? 0 : int(q);
        const int32_t* c = counts + 4 * i;
        const int64_t t = int64_t(c[0]) + c[1] + c[2] + c[3];
        total += t;
        subs += t - c[best];
        // The counts are already added, so a position left as N here still enters the statistics.
        if (qual == 0) continue;
        bases[size_t(i)] = "ACGT"[best];
        quals[size_t(i)] = uint8_t(qual);
    }
    stat.nobs += int64_t(std::llrint(weight * double(total)));
    stat.nsub += subs;
}

void callIndelQuals(const ConsensusQualitySettings& s, const UMI_MODEL::IndelErrorModel& model, const double* lik,
                    const int32_t* counts, int L, std::string& bi, std::string& bd, ConsensusStat& stat) {
    bi.assign(size_t(std::max(L, 0)), '\0');
    bd.assign(size_t(std::max(L, 0)), '\0');
    if (L <= 0) return;
    // Class c0 is no indel, a class k above it an insertion of k - c0 bases, one below it a
    // deletion of c0 - k: with max_len 3, class 5 inserts 2 bases and class 1 deletes 2.
    const int K = model.dim, c0 = model.max_len;
    const double* probs = model.stateProbs();
    auto classProb = [&](int c) { return probs[std::clamp(c, 0, K - 1)]; };
    const double d = classProb(c0 + 1), e = classProb(c0 - 1);
    const double f = model.log_ins_ext, g = model.log_del_ext;
    auto compute = [&](double t, int insLen, double u, int delLen, size_t i) {
        // A phred of 255 switches the duplex term off; otherwise it is added as a probability,
        // before the logarithm.
        if (s.duplexInsPhred != 255) t += s.duplexInsProb;
        if (s.duplexDelPhred != 255) u += s.duplexDelProb;
        bi[i] = indelChar(indelQual(t, insLen, f), s.insCeiling);
        bd[i] = indelChar(indelQual(u, delLen, g), s.delCeiling);
    };
    if (!lik) {
        compute(d, 0, e, 0, 0);
        for (int i = 1; i < L; ++i) {
            bi[size_t(i)] = bi[0];
            bd[size_t(i)] = bd[0];
        }
        return;
    }
    bool prevEqual = false;
    for (int i = 0; i < L; ++i) {
        const double* l = lik + size_t(i) * size_t(K);
        const int32_t* c = counts ? counts + size_t(i) * size_t(K) : nullptr;
        bool any = false;
        if (c) {
            int64_t ins = 0, del = 0;
            for (int k = 0; k < K; ++k) {
                any = any || c[k] != 0;
                if (k > c0) ins += c[k];
                if (k < c0) del += c[k];
            }
            if (any) {
                stat.nins += ins;
                stat.ndel += del;
            }
        }
        const bool equal = i + 1 < L && memcmp(l, l + K, sizeof(double) * size_t(K)) == 0;
        // The indel counts were added above, so a position that copies its neighbour's qualities
        // is still counted.
        if (prevEqual) {
            bi[size_t(i)] = bi[size_t(i - 1)];
            bd[size_t(i)] = bd[size_t(i - 1)];
            prevEqual = equal;
            continue;
        }
        prevEqual = equal;
        double S = 0;
        for (int k = 0; k < K; ++k) S += l[k];
        double t = d, u = e;
        int insLen = 0, delLen = 0;
        // Null counts leave any false, so the model's prior is used even when likelihoods are
        // given.
        if (any && S != 0) {
            // A side without classes keeps the model's prior.
            int bestIns = -1, bestDel = -1;
            for (int k = c0 + 1; k < K; ++k)
                if (bestIns < 0 || l[k] > l[bestIns]) bestIns = k;
            for (int k = 0; k < c0 && k < K; ++k)
                if (bestDel < 0 || l[k] > l[bestDel]) bestDel = k;
            if (bestIns >= 0) {
                t = l[bestIns] / S;
                insLen = bestIns - c0;
            }
            if (bestDel >= 0) {
                u = l[bestDel] / S;
                delLen = c0 - bestDel;
            }
        }
        compute(t, insLen, u, delLen, size_t(i));
    }
}

// The first table of a model stays: a second call with another ceiling changes nothing. An entry
// is the phred of the chance that the base is wrong, so p 0.999 gives 30.
void BQLookupMap::add(const UMI_MODEL::BaseErrorModel* model, int ceiling) {
    if (!model || data.count(model)) return;
    std::vector<uint8_t> table(256);
    for (int q = 0; q < 256; ++q) {
        const double p = model->lookupOne(0, q)[0];
        const double v = std::rint(-10 * std::log10(1 - p));
        table[size_t(q)] = uint8_t(std::isnan(v) || v > ceiling ? ceiling : v < 0 ? 0 : int(v));
    }
    data.emplace(model, std::move(table));
}

// The table has 256 entries, so a quality byte cannot index past it. Without a table, out is left
// untouched.
bool BQLookupMap::lookup(const UMI_MODEL::BaseErrorModel* model, const uint8_t* in, uint8_t* out, int n) const {
    auto it = data.find(model);
    if (it == data.end()) return false;
    for (int j = 0; j < n; ++j) out[j] = it->second[in[j]];
    return true;
}

// The strand-artifact model of the somatic callers: three hypotheses about
// the tumor's alt reads (artifact on the forward strand, on the reverse
// strand, none), integrated over the allele fraction and the artifact rate
// by Gauss-Legendre quadrature.
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "algo/onco/hapsomatic/HapSomaticAnnotate.h"
#include "algo/onco/hapsomatic/HapSomaticAnnotators.h"
#include "base/math/LogMath.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadClip.h"

namespace hapsomatic {

// Judges from read strands whether a tumor's strongest alt looks like a strand artifact. annotate
// picks that alt, reduces the read likelihoods to four counts (reads and alt reads per strand) and
// passes them to evaluate, whose posteriors and best-fitting fractions it writes to the tumor's
// sample column. evaluate takes its quadrature nodes and weights from the table returned here,
// which computes an order on first use and keeps it for the life of the thread.
StrandArtifactAnnotator::Gauss_Legendre* StrandArtifactAnnotator::Gauss_Legendre::instance() {
    // Per thread: the engines of all walkers annotate at once.
    thread_local std::unique_ptr<Gauss_Legendre> table(new Gauss_Legendre);
    return table.get();
}

const std::vector<double>& StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(size_t n) {
    Gauss_Legendre* self = instance();
    assert(n <= self->abscissa_weights.size());
    // Order n lives in entry n - 1, so n must be at least 1. A vector whose size is not n has not
    // been computed yet; computing fills nodes and weights together, so a get_weight that follows
    // for the same order finds its half ready.
    if (self->abscissa_weights[n - 1].first.size() != n) self->compute_abscissa_weight(n);
    return self->abscissa_weights[n - 1].first;
}

const std::vector<double>& StrandArtifactAnnotator::Gauss_Legendre::get_weight(size_t n) {
    Gauss_Legendre* self = instance();
    assert(n <= self->abscissa_weights.size());
    if (self->abscissa_weights[n - 1].second.size() != n) self->compute_abscissa_weight(n);
    return self->abscissa_weights[n - 1].second;
}

void StrandArtifactAnnotator::Gauss_Legendre::compute_abscissa_weight(size_t n) {
    assert(n <= abscissa_weights.size());
    std::vector<double>& x = abscissa_weights[n - 1].first;
    std::vector<double>& w = abscissa_weights[n - 1].second;
    x.resize(n);
    w.resize(n);
    const double N = double(n);
    // The roots of P_n lie symmetrically around 0, so half of them are enough; with odd n the
    // middle root is written twice to the same slot.
    for (size_t i = 0; i < (n + 1) / 2; ++i) {
        double z = std::cos(M_PI * (double(i) + 0.75) / (N + 0.5)), z1, pp;
        // Newton on P_n; converges in a handful of steps, the cap only
        // guards against a cycle at the last bit.
        int guard = 0;
        do {
            double p1 = 1, p2 = 0;
            // Three-term recurrence: after the loop p1 is P_n(z) and p2 is P_(n-1)(z), and the
            // derivative pp needs both.
            for (size_t j = 1; j <= n; ++j) {
                const double p3 = p2;
                p2 = p1;
                p1 = ((2.0 * double(j) - 1.0) * z * p2 - (double(j) - 1.0) * p3) / double(j);
            }
            pp = N * (z * p1 - p2) / (z * z - 1);
            z1 = z;
            z = z1 - p1 / pp;
        } while (std::fabs(z - z1) > 2.220446049250313e-16 && ++guard < 1000);
        x[i] = -z;
        x[n - 1 - i] = z;
        // The weights on [-1, 1] sum to 2, which is why evaluate halves them for [0, 1]; for n = 1
        // the root is 0, pp is 1 and the single weight is 2.
        w[i] = w[n - 1 - i] = 2 / ((1 - z * z) * pp * pp);
    }
}

StrandArtifactAnnotator::Result StrandArtifactAnnotator::evaluate(int nF, int nR, int xF, int xR) {
    const int n = nF + nR;
    const size_t Lf = orders(n).first, Le = orders(n).second;
    // ln B(1, 6) turned into log10: log10(1/6), about -0.778. Subtracting it makes prior the log10
    // of the density 6 (1 - e)^5, which favours small artifact rates.
    const double log10Beta = (std::lgamma(1.0) + std::lgamma(6.0) - std::lgamma(7.0)) * M_LOG10E;
    // Nodes mapped from [-1, 1] to [0, 1].
    std::vector<double> f(Lf), wf(Lf), e(Le), we(Le), prior(Le);
    {
        const std::vector<double>& x = Gauss_Legendre::get_abscissa(Lf);
        const std::vector<double>& w = Gauss_Legendre::get_weight(Lf);
        for (size_t i = 0; i < Lf; ++i) {
            f[i] = (x[i] + 1) / 2;
            wf[i] = w[i] / 2;
        }
    }
    {
        const std::vector<double>& x = Gauss_Legendre::get_abscissa(Le);
        const std::vector<double>& w = Gauss_Legendre::get_weight(Le);
        for (size_t k = 0; k < Le; ++k) {
            e[k] = (x[k] + 1) / 2;
            we[k] = w[k] / 2;
            prior[k] = 5 * std::log10(1 - e[k]) - log10Beta;
        }
    }
    auto lb = [](int m, int k, double p) { return log10BinomialProb(m, k, std::log10(p)); };

    double none = 0, fwd = 0, rev = 0;
    for (size_t i = 0; i < Lf; ++i) {
        const double lbF = lb(nF, xF, f[i]), lbR = lb(nR, xR, f[i]);
        none += wf[i] * std::pow(10.0, lbF + lbR);
        for (size_t k = 0; k < Le; ++k) {
            // On the artifact strand an alt appears with f, or through the artifact in the
            // remaining 1 - f: f = 0.2 and e = 0.5 give 0.6. The other strand keeps plain f.
            const double q = f[i] + (1 - f[i]) * e[k];
            fwd += wf[i] * we[k] * std::pow(10.0, lb(nF, xF, q) + lbR + prior[k]);
            rev += wf[i] * we[k] * std::pow(10.0, lbF + lb(nR, xR, q) + prior[k]);
        }
    }
    Result out;
    // The three factors are the prior probabilities and sum to 1, so an artifact integral must be
    // 38 times the none integral to draw level with it. When s is 0 or NaN no posterior is set.
    const double a = 0.025 * fwd, b = 0.025 * rev, c = 0.95 * none, s = a + b + c;
    if (s > 0) {
        out.hasPosterior = true;
        out.posterior[0] = a / s;
        out.posterior[1] = b / s;
        out.posterior[2] = c / s;
    }
    // MAP fractions on a grid: only a strictly greater value replaces the
    // kept one, so a NaN at the first point is never replaced.
    double bestF = 0, bestR = 0;
    int atF = 0, atR = 0;
    for (int j = 0; j <= 1000; ++j) {
        const double g = double(j) / 1000;
        const double lbF = lb(nF, xF, g), lbR = lb(nR, xR, g);
        double gf = 0, gr = 0;
        for (size_t k = 0; k < Le; ++k) {
            const double q = g + (1 - g) * e[k];
            gf += we[k] * std::pow(10.0, lb(nF, xF, q) + lbR + prior[k]);
            gr += we[k] * std::pow(10.0, lbF + lb(nR, xR, q) + prior[k]);
        }
        if (j == 0 || gf > bestF) {
            bestF = gf;
            atF = j;
        }
        if (j == 0 || gr > bestR) {
            bestR = gr;
            atR = j;
        }
    }
    out.mapAf[0] = double(atF) / 1000;
    out.mapAf[1] = double(atR) / 1000;
    // Without an artifact the fraction is the pooled ratio, 3 alts in 20 reads giving 0.15, and
    // needs no grid; n = 0 gives NaN, which annotate tests for.
    out.mapAf[2] = double(xF + xR) / double(n);
    return out;
}

void StrandArtifactAnnotator::annotate(VariantContext& vc, AnnotationContext& base) const {
    const SomaticAnnotationContext& ctx = dynamic_cast<const SomaticAnnotationContext&>(base);
    if (!ctx.readClips) return;
    const std::vector<int>& columnOf = *ctx.readGroupSample;
    if (ctx.tumorIndex < 0 || size_t(ctx.tumorIndex) >= columnOf.size() || columnOf[size_t(ctx.tumorIndex)] < 0)
        return;
    const std::string& name = (*ctx.sampleNames)[size_t(columnOf[size_t(ctx.tumorIndex)])];
    const std::vector<Allele>& alts = *ctx.alts;

    // The alt of the largest TLOD, counted among the emitted alts.
    size_t rank = 0;
    auto tlod = vc.info.find("TLOD");
    if (tlod != vc.info.end()) {
        double best = -1;
        for (size_t i = 0; i < tlod->second.size(); ++i) {
            // Our own text: the TLOD values this caller formatted.
            const double v = std::strtod(tlod->second[i].c_str(), nullptr);
            if (v > best) {
                best = v;
                rank = i;
            }
        }
    }
    size_t chosen = 0, first = 0, seen = 0;
    // TLOD is counted over emitted alts, while alts still lists the dropped ones with length 0, so
    // those are passed over: lengths 0, 2, 1 with rank 1 choose 3. Numbers start at 1 because
    // column 0 is the REF.
    for (size_t i = 1; i <= alts.size(); ++i) {
        if (alts[i - 1].length == 0) continue;
        if (!first) first = i;
        if (seen++ == rank) chosen = i;
    }
    if (!chosen) chosen = first;

    int nF = 0, nR = 0, xF = 0, xR = 0;
    const size_t nCol = alts.size() + 1;
    for (size_t r = 0; r < ctx.readClips->size(); ++r) {
        const Read& rd = *(*ctx.readClips)[r].read;
        const double* row = ctx.alleleLikelihoods + r * nCol;
        if (!rd.rg || rd.rg->sampleIndex != ctx.tumorIndex || std::isnan(row[0]) || rd.mapq == 0 || rd.mapq == 255)
            continue;
        // Best and second with a 1e-4 tolerance, the REF first.
        size_t best = 0;
        long second = -1;
        for (size_t i = 1; i < nCol; ++i) {
            if (alts[i - 1].length == 0) continue;
            if (row[i] > row[best] + 1e-4) {
                second = long(best);
                best = i;
            } else if (second < 0 || row[i] > row[size_t(second)] + 1e-4) {
                second = long(i);
            }
        }
        // A read must prefer its best allele by more than 0.2: -5.0 against -5.1 is left out of
        // all four counts. Without a second allele the read is kept.
        if (second >= 0 && !(row[best] - row[size_t(second)] > 0.2)) continue;
        const bool reverse = (rd.flag & 0x10) != 0;
        ++(reverse ? nR : nF);
        // A read that prefers another allele still counts in nF or nR, so xF and xR never exceed
        // them.
        if (best == chosen) ++(reverse ? xR : xF);
    }
    const Result res = evaluate(nF, nR, xF, xR);
    if (res.hasPosterior)
        for (double p : res.posterior) vc.addFormatf(name, "SA_POST_PROB", "%.3f", p);
    vc.addFormatf(name, "SA_MAP_AF", "%.3f", res.mapAf[0]);
    vc.addFormatf(name, "SA_MAP_AF", "%.3f", res.mapAf[1]);
    // No counted read: the fraction 0/0 is written as missing.
    if (std::isnan(res.mapAf[2])) vc.addFormatf(name, "SA_MAP_AF", "%s", ".");
    else vc.addFormatf(name, "SA_MAP_AF", "%.3f", res.mapAf[2]);
}

}  // namespace hapsomatic

/*
 * Scores allele counts at heterozygous sites under a reference bias and a minor allele fraction,
 * and fits both by repeated one-dimensional maximisation. Site likelihoods add up to segment
 * likelihoods, and these to the total that initialize climbs. A segment is a half-open index range
 * into sites, and minorFractions runs parallel to the segments, so sites and snpSegments must be
 * in place before a fit. Without segments the total is 0.
 */
#include "algo/cnv/allelic/AllelicFraction.h"

#include <boost/math/special_functions/beta.hpp>

#include <cmath>
#include <utility>

#include "algo/cnv/common/BrentOptimizer.h"
#include "base/Exception.h"

double altFraction(int refCount, int altCount) {
    const int depth = refCount + altCount;
    if (depth == 0) throw RuntimeError("Failed to estimate Alt allele fraction.");
    return static_cast<double>(altCount) / depth;
}

// With alt minor, a read is alt with probability f / (f + (1 - f) * bias); the other phase swaps f
// and 1 - f. The binomial coefficient is left out, since it depends on neither f nor bias.
double hetLogLikelihood(int alt, int ref, double bias, double f) {
    const double a = alt, r = ref, n = a + r;
    const double logF = std::log(f), logG = std::log(1 - f), logBias = std::log(bias);
    const double altMinor = a * logF + r * (logG + logBias) - n * std::log(f + (1 - f) * bias);
    const double altMajor = r * (logF + logBias) + a * logG - n * std::log(1 - f + f * bias);
    // A NaN phase term (0 * log 0 at f = 0) makes the whole value NaN.
    const double hi = altMinor > altMajor ? altMinor : altMajor;
    const double lo = altMinor > altMajor ? altMajor : altMinor;
    // Factoring out the larger phase keeps the exponent at or below 0, so deep sites do not
    // underflow to log 0.
    return hi + std::log(1 + std::exp(lo - hi));
}

namespace {

// The terms of the bias-marginal likelihood that depend on the prior and the
// fraction only: a segment's sites share them. Each is the value the whole
// expression computes at its place, so the sums are unchanged.
struct BiasPrior {
    BiasPrior(double shape, double rate, double f)
        : shape(shape), rate(rate), f(f), g(1 - f), head(shape * std::log(rate) - std::lgamma(shape)),
          logF(std::log(f)), logG(std::log(g)) {}
    double shape, rate, f, g;
    double head;  // shape * log(rate) - lgamma(shape)
    double logF, logG;
};

double biasMarginal(int alt, int ref, const BiasPrior& b) {
    const double shape = b.shape, rate = b.rate, f = b.f, g = b.g;
    const double a = alt, r = ref, n = a + r;
    // The integrand in the bias x is x^(shape + r - 1) * exp(-rate * x) / (f + g * x)^n. Its log
    // has zero slope where rate * g * x^2 + w * x = f * (shape + r - 1); peak is the positive
    // root.
    const double w = g * (a - shape + 1) + rate * f;
    const double peak = (std::sqrt(w * w + 4 * rate * f * g * (shape + r - 1)) - w) / (2 * rate * g);
    const double den = f + g * peak;
    const double curvature = n * (g / den) * (g / den) - (shape + r - 1) / (peak * peak);
    // A gamma kernel of shape tau and rate rho is matched to the integrand's peak and to its
    // log-curvature there. Its integral, gamma(tau) / rho^tau, scaled to the integrand's height at
    // the peak, replaces the exact one.
    const double rho = -curvature * peak;
    const double tau = 1 + rho * peak;
    return b.head + a * b.logF + r * b.logG + (shape + r - tau) * std::log(peak) + (rho - rate) * peak -
           n * std::log(den) + std::lgamma(tau) - tau * std::log(rho);
}

}  // namespace

double biasMarginalLogLikelihood(int alt, int ref, double shape, double rate, double f) {
    return biasMarginal(alt, ref, BiasPrior(shape, rate, f));
}

namespace cnv {

JavaUtil::Random& tieBreakRandom() {
    static JavaUtil::Random rng(42);
    return rng;
}

}  // namespace cnv

double AllelicFraction::segmentLogLikelihood(int i, double mu, double var, double pi, double f) const {
    const CBSSegment& seg = *snpSegments->segments[static_cast<size_t>(i)];
    // Gamma with mean mu and variance var: 1 and 0.1 give shape 10 and rate 10.
    const double shape = mu * mu / var, rate = mu / var;
    const double logPhase = std::log((1 - pi) / 2);
    const double logPi = std::log(pi);
    const BiasPrior minor(shape, rate, f), major(shape, rate, 1 - f);
    double total = 0.0;
    for (int s = seg.start; s < seg.end; ++s) {
        const HetSite& site = sites[static_cast<size_t>(s)];
        const int a = site.altCount, r = site.refCount;
        // A uniform alt fraction integrates to a! * r! / (a + r + 1)!, for example 1/20 for 3 alt
        // and 1 ref reads. It omits the binomial coefficient just as the phase terms do, so the
        // three stay comparable.
        const double o = logPi + std::lgamma(a + 1.0) + std::lgamma(r + 1.0) - std::lgamma(a + r + 2.0);
        const double p = logPhase + biasMarginal(a, r, minor);
        const double q = logPhase + biasMarginal(a, r, major);
        double d = o;
        if (p > d) d = p;
        if (q > d) d = q;
        total += d + std::log(std::exp(o - d) + std::exp(p - d) + std::exp(q - d));
    }
    return total;
}

double AllelicFraction::logLikelihood(double mu, double var, double pi) const {
    if (!snpSegments) return 0.0;
    double total = 0.0;
    const int count = static_cast<int>(snpSegments->segments.size());
    for (int i = 0; i < count; ++i) total += segmentLogLikelihood(i, mu, var, pi, minorFractions[static_cast<size_t>(i)]);
    return total;
}

std::vector<double> AllelicFraction::estimateSiteFractions(double bias) const {
    // A cache shorter than the site list cannot serve it.
    if (!siteFractions.empty() && siteFractions.size() >= sites.size() && std::fabs(bias - siteFractionBias) < 1e-8)
        return std::vector<double>(siteFractions.begin(), siteFractions.begin() + long(sites.size()));
    std::vector<double> out;
    out.reserve(sites.size());
    const BrentOptimizer& brent = BrentOptimizer::shared();
    for (const HetSite& site : sites) {
        // The search starts from the fraction folded into 0 to 0.5: 30 alt of 40 reads gives 0.75
        // and starts at 0.25. A site without reads throws here.
        const double s = altFraction(site.refCount, site.altCount);
        const int a = site.altCount, r = site.refCount;
        auto objective = [a, r, bias](double f) { return hetLogLikelihood(a, r, bias, f); };
        out.push_back(brent.optimize(objective, false, 0.0, 0.5, s < 0.5 ? s : 1 - s).first);
    }
    return out;
}

void AllelicFraction::initialMinorFractions() {
    minorFractions.clear();
    if (!snpSegments) return;
    for (const auto& seg : snpSegments->segments) {
        // An empty segment still gets an entry, which keeps the indices aligned with the segments.
        if (seg->end <= seg->start) {
            minorFractions.push_back(0.5);
            continue;
        }
        double m = 0.0, total = 0.0;
        for (int s = seg->start; s < seg->end; ++s) {
            const HetSite& site = sites[static_cast<size_t>(s)];
            // Probability that the alt fraction is below 0.5 given the counts and a uniform prior,
            // so m sums the expected minor reads. One site with 1 alt and 3 ref has p = 0.8125 and
            // m = 1.375, giving (1.375 + 1) / (4 + 2), about 0.396.
            const double p = boost::math::ibeta(site.altCount + 1.0, site.refCount + 1.0, 0.5);
            m += p * site.altCount + (1 - p) * site.refCount;
            total += site.altCount + site.refCount;
        }
        minorFractions.push_back((m + 1) / (total + 2));
    }
}

int AllelicFraction::initialize() {
    siteFractionBias = 1.0;
    meanBias = 1.0;
    biasVariance = 0.1;
    outlierProbability = 0.01;
    initialMinorFractions();
    const BrentOptimizer& brent = BrentOptimizer::shared();
    double previous = logLikelihood(meanBias, biasVariance, outlierProbability);
    for (int k = 1;; ++k) {
        // The three searches all start from and hold these old values, so their order does not
        // matter; the segment fractions below then use the new ones.
        const double mu = meanBias, var = biasVariance, pi = outlierProbability;
        const double newMu =
            brent.optimize([&](double x) { return logLikelihood(x, var, pi); }, false, 0.0, 5.0, mu).first;
        const double newVar =
            brent.optimize([&](double x) { return logLikelihood(mu, x, pi); }, false, 0.0, 1.0, var).first;
        const double newPi =
            brent.optimize([&](double x) { return logLikelihood(mu, var, x); }, false, 0.0, 0.1, pi).first;
        meanBias = newMu;
        biasVariance = newVar;
        outlierProbability = newPi;
        std::vector<double> fractions(minorFractions.size());
        for (size_t i = 0; i < fractions.size(); ++i) {
            auto objective = [&, i](double f) { return segmentLogLikelihood(int(i), newMu, newVar, newPi, f); };
            fractions[i] = brent.optimize(objective, false, 0.0, 0.5, minorFractions[i]).first;
        }
        minorFractions = std::move(fractions);
        const double current = logLikelihood(meanBias, biasVariance, outlierProbability);
        // Stops once the total moves by less than 0.5 log units, but not on the first pass; 50
        // passes is the cap.
        if ((k > 1 && std::fabs(current - previous) < 0.5) || k == 50) return k;
        previous = current;
    }
}

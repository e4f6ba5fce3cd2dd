// Per-PCR-cycle error rates from the family histograms of the training
// sites: at a site whose families of two are nearly all clean, the share of
// size-l families with k non-major members grows with the branch rate of
// cycle k, linearly in l + 1 - k; the slope of that line is the rate.

#include "algo/umi/train/UmiCycleRateFit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/umi/model/UmiErrorModel.h"
#include "base/DataNumber.h"
#include "base/Profile.h"
#include "base/Settings.h"

namespace UMI_MODEL {

namespace {

// One family size of one site: families, their quality sum and the l + 1
// cells of k = 0..l non-major members.
struct SizeEntry {
    int64_t nFam = 0;
    int64_t qFam = 0;
    int64_t cellN[9] = {};
    int64_t cellQ[9] = {};
};

// Flat copy of one allele count. The collectors start at l = 2, since a single read has nothing to
// disagree with, so sizes[0] stays zero.
struct SiteSummary {
    int64_t nObs = 0;
    int64_t qObs = 0;  // bases; nDel for indels
    int64_t nIns = 0;
    SizeEntry sizes[8];  // entry l - 1
};

// Sums over the sites collectIndel keeps; calc_mu_indel splits the fitted rates into deletions and
// insertions by them.
struct Totals {
    int64_t nObs = 0, nDel = 0, nIns = 0;
};

std::vector<SiteSummary> collectBase(const LocusAlleleCount& counts) {
    static ProfileCounter* counter = getProfileCounter("LocusAlleleCount::collect");
    ProfileTimer timer(counter);
    std::vector<SiteSummary> out;
    for (const auto& kv : counts.stats) {
        for (const AlleleCount& a : kv.second) {
            SiteSummary s;
            s.nObs = a.base.nObs;
            s.qObs = a.base.qObs;
            for (int l = 2; l <= 8; ++l) {
                SizeEntry& e = s.sizes[l - 1];
                e.nFam = a.base.nFamily[l - 1];
                e.qFam = a.base.qFamily[l - 1];
                // Sites that were not selected have an empty histogram. Their cells stay zero
                // while nFam is still copied, so with the thresholds of searchRates they fail the
                // clean-pair test in estimateCycles.
                if ((int)a.base.hist.size() >= kHistCells)
                    for (int k = 0; k <= l; ++k) {
                        e.cellN[k] = a.base.hist[(size_t)(histOffset(l) + k)].n;
                        e.cellQ[k] = a.base.hist[(size_t)(histOffset(l) + k)].q;
                    }
            }
            out.push_back(s);
        }
    }
    return out;
}

// Adds to t without resetting it, so the caller passes fresh totals. The cellQ fields stay zero,
// as no quality is kept for indels.
std::vector<SiteSummary> collectIndel(const LocusAlleleCount& counts, Totals& t) {
    static ProfileCounter* counter = getProfileCounter("LocusAlleleCount::collect");
    ProfileTimer timer(counter);
    std::vector<SiteSummary> out;
    for (const auto& kv : counts.stats) {
        for (const AlleleCount& a : kv.second) {
            if (a.indel.major != 2) continue;
            SiteSummary s;
            s.nObs = a.indel.nObs;
            s.qObs = a.indel.nDel;
            s.nIns = a.indel.nIns;
            t.nObs += a.indel.nObs;
            t.nDel += a.indel.nDel;
            t.nIns += a.indel.nIns;
            for (int l = 2; l <= 8; ++l) {
                SizeEntry& e = s.sizes[l - 1];
                e.nFam = a.indel.nFamily[l - 1];
                if ((int)a.indel.hist.size() >= kHistCells)
                    for (int k = 0; k <= l; ++k) e.cellN[k] = a.indel.hist[(size_t)(histOffset(l) + k)];
            }
            out.push_back(s);
        }
    }
    return out;
}

// A malformed value warns and the default is used, as for the whole-number settings.
double settingDouble(Setting s) {
    const std::string text = settingText(s);
    double v = 0;
    if (readFiniteDouble(text.c_str(), &v) == NumberText::Ok) return v;
    warnSettingIgnored(s, text.c_str(), "a number");
    const char* d = settingInfo(s).defaultValue;
    // Gives 0 when the setting has no default or the default cannot be read either.
    return d && readFiniteDouble(d, &v) == NumberText::Ok ? v : 0;
}

// Both lists run from strict to lenient. searchRates stops at the first pair that gives a rate
// list, so the order decides which sites are used; a full pass tries 20 pairs.
const long kNxThresh[4] = {200, 150, 100, 50};
const double kPxThresh[5] = {0.99, 0.98, 0.97, 0.96, 0.95};

// The estimates q[1..7] of one threshold setting (q[0] unused). False when
// the base fit of cycle 1 lacks points: the setting then installs q as it is.
bool estimateCycles(const std::vector<SiteSummary>& sites, long nx, double px, bool isBase, bool bypass, int debug,
                    double q[8]) {
    // Cycles skipped below keep this 0, which create_mu_model takes as the end of the usable
    // estimates.
    for (int i = 0; i < 8; ++i) q[i] = 0;
    for (int k = 1; k <= 7; ++k) {
        double nFam[9] = {}, nK[9] = {}, qK[9] = {};
        for (const SiteSummary& s : sites) {
            const SizeEntry& two = s.sizes[1];
            // The clean count is compared with a rounded product: 201 pairs at px 0.99 give
            // 198.99, rounded to 199, so 199 clean pairs pass and 198 do not.
            if (!(two.nFam > nx && double(two.cellN[0]) >= std::nearbyint(double(two.nFam) * px))) continue;
            for (int l = 2; l <= 8; ++l) {
                // A family of l reads has no cell above k = l; the test also keeps x = l + 1 - k
                // at 1 or more.
                if (l < k) continue;
                nFam[l] += double(s.sizes[l - 1].nFam);
                nK[l] += double(s.sizes[l - 1].cellN[k]);
                qK[l] += double(s.sizes[l - 1].cellQ[k]);
            }
        }
        // A base size without members at k has no quality to take e from.
        int qualifying[9];
        double eOf[9] = {};
        int nq = 0;
        for (int l = 2; l <= 8; ++l) {
            if (!(nFam[l] > 100000)) continue;
            if (isBase && nK[l] == 0) continue;
            // The quality sum over l * nK bases is a mean quality. Dividing by 20 instead of 10
            // gives the square root of the Phred error: a mean of 40 yields 0.01, not 0.0001. The
            // check above keeps nK from being 0 here.
            if (isBase) eOf[l] = std::pow(10.0, -qK[l] / (double(l) * nK[l]) / 20.0);
            qualifying[nq++] = l;
            if (debug) {
                if (isBase)
                    fprintf(stderr, "u%zu: %d %ld %ld %g %g\n", (size_t)k, l, (long)nFam[l], (long)nK[l],
                            nK[l] / nFam[l], eOf[l]);
                else
                    fprintf(stderr, "u%zu: %d %ld %ld %g\n", (size_t)k, l, (long)nFam[l], (long)nK[l],
                            nK[l] / nFam[l]);
            }
        }
        if (nq < 2) continue;
        double xs[3], ys[3], es[3];
        int np = 0;
        // Sizes were gathered in rising order, so the fit uses at most the three smallest that
        // qualify.
        for (int i = 0; i < nq && np < 3; ++i) {
            const int l = qualifying[i];
            const double x = l + 1 - k;
            double y = nK[l] / nFam[l];
            const double e = eOf[l];
            if (isBase && k == 1) {
                y += (x - 1) * x * e * e;
                // A size counts only if e is below the share per unit of x: y = 0.003 at x = 2
                // allows e up to 0.0015. Failing sizes are skipped until a first point is found;
                // after that a failure ends the search, so the points come from neighbouring
                // qualifying sizes.
                if (!bypass && !(e < y / x)) {
                    if (np == 0) continue;
                    break;
                }
            }
            xs[np] = x;
            ys[np] = y;
            es[np] = e;
            ++np;
        }
        // Cycle 1 drops its smallest size only when three points exist. Later cycles drop it even
        // with two, and the single point left then sets the slope to y / x with chi2 0.
        int first = 0, last = np;  // fitted points [first, last)
        if (k == 1) {
            if (np < 2) {
                // k is still 1 here, so q holds nothing but zeros; indels instead go on with q[1]
                // = 0.
                if (isBase) return false;
                continue;
            }
            if (np == 3) first = 1;
        } else {
            first = 1;
            if (np < 2) continue;
        }
        double sxy = 0, sxx = 0, se = 0, se2 = 0;
        for (int i = first; i < last; ++i) {
            sxy += xs[i] * ys[i];
            sxx += xs[i] * xs[i];
            se += es[i];
            se2 += es[i] * es[i];
        }
        const int n = last - first;
        // Least squares for a line through the origin: points (2, 0.004) and (3, 0.006) give 0.026
        // / 13 = 0.002.
        const double slope = sxy / sxx;
        double chi2 = 0;
        for (int i = first; i < last; ++i) chi2 += (ys[i] - slope * xs[i]) * (ys[i] - slope * xs[i]);
        const double avgE = se / n, avgE2 = se2 / n;
        // Only the first two base cycles have a quality term subtracted. The result is not clamped
        // and can be negative; create_mu_model stops counting at such a value from cycle 2 on.
        if (isBase && k == 1)
            q[k] = slope - avgE;
        else if (isBase && k == 2)
            q[k] = slope - avgE2 / 3;
        else
            q[k] = slope;
        if (debug) {
            if (isBase)
                fprintf(stderr, "u%zu = %gn + %g, chi2 = %g, e = %g, N = %d\n", (size_t)k, slope, 0.0, chi2, avgE, n);
            else
                fprintf(stderr, "u%zu = %gn + %g, chi2 = %g, N = %d\n", (size_t)k, slope, 0.0, chi2, n);
        }
    }
    return true;
}

// Rescales q[1] by its ratio r to q[2]. Within the bounds, q[1] = 0.002 and q[2] = 0.001 give r =
// 2 and q[1] = (1/3 + 1) * 0.002 = 0.00267. At r = ub - 1 this formula yields a ratio of ub -
// 1/ub, close to the ub used beyond it, so there is only a small step between the branches.
void adjustCycles(double q[8], long lb, long ub) {
    // Keeps q[2] above q[3], so that the decreasing run in create_mu_model can pass cycle 3. It
    // comes before r, which divides by the raised value.
    if (q[3] > 0 && q[2] <= 1.5 * q[3]) q[2] = 1.5 * q[3];
    const double r = q[1] / q[2];
    if (r > double(ub - 1))
        q[1] = double(ub) * q[2];
    else if (r < double(lb - 1))
        q[1] = double(lb) * q[2];
    else
        q[1] = (1 / (r + 1) + 1) * q[1];
}

// Searches the threshold settings (a second pass without the quality check
// for bases) until the fit installs; else the fallback list. Returns the
// rate list in rates.
void searchRates(const std::vector<SiteSummary>& sites, bool isBase, int debug, std::vector<double>& rates) {
    // Read once, on the first call; later changes to the settings have no effect here.
    static const long lb = settingNumber(Setting::PcrCycleLb);
    static const long ub = settingNumber(Setting::PcrCycleUb);
    const char* who = isBase ? "calc_mu_base" : "calc_mu_indel";
    double q[8] = {};
    const int passes = isBase ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const bool bypass = pass == 1;
        if (bypass && debug) fprintf(stderr, "try calc_mu_base by bypassing the bq check\n");
        bool firstOfPass = true;
        for (long nx : kNxThresh) {
            for (double px : kPxThresh) {
                if (debug) fprintf(stderr, "%s: Nx_thresh = %ld, px_thresh = %f\n", who, nx, px);
                // When the estimate fails, q is all zeros: adjustCycles would divide 0 by 0, while
                // create_mu_model refuses such a q, so the search moves on to the next pair.
                if (estimateCycles(sites, nx, px, isBase, bypass, debug, q)) adjustCycles(q, lb, ub);
                if (create_mu_model(q, rates, debug)) {
                    if (debug && !firstOfPass) fprintf(stderr, "px_thresh = %f Nx_thresh = %d\n", px, int(nx));
                    return;
                }
                firstOfPass = false;
            }
        }
    }
    // A stale list from an earlier fit must not lead the fallback rates.
    rates.clear();
    // q comes from the last, most lenient pair. The negated test also catches NaN, which
    // adjustCycles produces when q[1] and q[2] are both 0.
    if (!(q[1] > 0)) q[1] = isBase ? 0.0002 : 0.0001;
    rates.push_back(q[1]);
    // Gives six rates when q[2] is usable, else seven, with q[1] appearing twice because pow(0.1,
    // 0) is 1.
    if (q[2] > 0)
        for (int i = 0; i <= 4; ++i) rates.push_back(q[2] * std::pow(0.1, i));
    else
        for (int i = 0; i <= 5; ++i) rates.push_back(q[1] * std::pow(0.1, i));
}

}  // namespace

bool estimate_mu_cycles(const LocusAlleleCount& counts, bool isBase, long nxThresh, double pxThresh,
                        bool bypassQualCheck, int debug, double q[8]) {
    Totals t;
    const std::vector<SiteSummary> sites = isBase ? collectBase(counts) : collectIndel(counts, t);
    return estimateCycles(sites, nxThresh, pxThresh, isBase, bypassQualCheck, debug, q);
}

bool create_mu_model(const double* q, std::vector<double>& out, int debug) {
    const double modelCutoff = settingDouble(Setting::MuModelCutoff);
    const double muCutoff = settingDouble(Setting::MuCutoff);
    double pt[8] = {};  // taken points; 0 when not taken
    pt[1] = q[1];
    if (debug) fprintf(stderr, "mu %d %g\n", 1, q[1]);
    // Takes estimates while they strictly fall; the first rise, tie or NaN ends the run.
    for (int n = 2; n <= 7 && q[n] < q[n - 1]; ++n) {
        pt[n] = q[n];
        if (debug) fprintf(stderr, "mu %d %g\n", n, q[n]);
    }
    int L = 0;
    for (int n = 2; n <= 7 && pt[n] > 0; ++n) ++L;
    if (L <= 1) {
        if (debug) fprintf(stderr, "create_mu_model failed for lack of data\n");
        return false;
    }
    int s = 2, last = 3;
    // L points cover cycles 2 to L + 1. From four points on, cycle 2 is left out of the fit, and
    // cycles 6 and 7 join only if their estimates reach modelCutoff.
    switch (L) {
        case 2: s = 2, last = 3; break;
        case 3: s = 2, last = 4; break;
        case 4: s = 3, last = 5; break;
        case 5: s = 3, last = q[6] >= modelCutoff ? 6 : 5; break;
        default: s = 3, last = q[7] >= modelCutoff ? 7 : (q[6] >= modelCutoff ? 6 : 5); break;
    }
    const int E = last + 1;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const int N = E - s;
    for (int n = s; n < E; ++n) {
        // The window ends at L + 1 at the latest, so each logarithm is taken of an estimate
        // already found positive.
        const double y = std::log(q[n]);
        sx += n;
        sy += y;
        sxx += double(n) * n;
        sxy += n * y;
    }
    // At least two distinct n keep the denominator above 0. As q falls over the window, b is
    // negative: 1e-5 at n = 2 and 1e-6 at n = 3 give b = -2.303, and the model then predicts 1e-7
    // for n = 4.
    const double b = (N * sxy - sx * sy) / (N * sxx - sx * sx);
    const double a = (sy - b * sx) / N;
    double chi2 = 0;
    for (int n = s; n < E; ++n) {
        const double d = std::log(q[n]) - a - b * n;
        chi2 += d * d;
    }
    if (debug) {
        fprintf(stderr, "log(mu_n) = %gn + %g, chi2 = %g, N = %d\n", b, a, chi2, N);
        fprintf(stderr, "mu_n = %gexp(%gn)\n", std::exp(a), b);
    }
    out.clear();
    out.push_back(q[1]);
    for (int n = 2; n <= 63; ++n) {
        const double model = std::exp(a) * std::exp(b * n);
        // Measured values are kept inside the window as long as they fall; past the window's
        // second cycle they must also reach modelCutoff. The cycles from E on come from the model.
        bool useModel;
        if (n >= E)
            useModel = true;
        else if (n <= s + 1)
            useModel = !(q[n] < q[n - 1]);
        else
            useModel = q[n] < modelCutoff || !(q[n] < q[n - 1]);
        if (!useModel) {
            out.push_back(q[n]);
            continue;
        }
        // Ends the whole list, not just this cycle. As b is negative, later modelled rates would
        // be lower still.
        if (model < muCutoff) break;
        out.push_back(model);
        if (debug && n <= 7 && q[n] > 0)
            fprintf(stderr, "mu_%d: %g --> %g, delta %g(%.1f%%)\n", n, q[n], model, model - q[n],
                    (model - q[n]) / q[n] * 100);
    }
    if (debug) {
        fprintf(stderr, "modeled mu:\n");
        for (size_t i = 0; i < out.size(); ++i) fprintf(stderr, "mu[%zu] = %g\n", i + 1, out[i]);
    }
    return true;
}

bool calc_mu_base(UMIBaseErrorModelByBigData& model, const LocusAlleleCount& counts) {
    const std::vector<SiteSummary> sites = collectBase(counts);
    const int debug = model.params.debug;
    std::vector<double>& rates = model.cycle_rates;
    searchRates(sites, true, debug, rates);
    // rates refers to model.cycle_rates, already filled in place by searchRates, and holds at
    // least one entry even after a failed search.
    model.tree.reset(static_cast<PCRAsBranchTreeBaseErrorModel*>(model.newModel(rates.data(), int(rates.size()))));
    return true;
}

bool calc_mu_indel(UMIIndelErrorModelByBigData& model, const LocusAlleleCount& counts) {
    Totals t;
    const std::vector<SiteSummary> sites = collectIndel(counts, t);
    const int64_t nIndel = t.nDel + t.nIns;
    auto ratio = [](double a, double b) { return b != 0 ? a / b : 0.0; };
    fprintf(stderr, "total nObs %ld nIndel %ld %f nDel %ld %f nIns %ld %f\n", (long)t.nObs, (long)nIndel,
            ratio(double(nIndel), double(t.nObs)), (long)t.nDel, ratio(double(t.nDel), double(nIndel)),
            (long)t.nIns, ratio(double(t.nIns), double(nIndel)));
    // Without any indel observation the split is unknown: even.
    const double fracDel = nIndel ? double(t.nDel) / double(nIndel) : 0.5;
    const double fracIns = nIndel ? double(t.nIns) / double(nIndel) : 0.5;
    const int debug = model.params.debug;
    std::vector<double>& rates = model.cycle_rates;
    searchRates(sites, false, debug, rates);
    // Dividing by 10/9 scales by 0.9: a rate of 0.0001 with a deletion share of 0.6 becomes
    // 0.000054. The model's cycle_rates keep the unsplit values.
    const double c = 10.0 / 9.0;
    std::vector<double> p;
    // Layout is the deletion rates, 0.1, the insertion rates, 0.1; six rates therefore make 14
    // entries.
    p.reserve(2 * (rates.size() + 1));
    for (double mu : rates) p.push_back(fracDel * mu / c);
    p.push_back(0.1);
    for (double mu : rates) p.push_back(fracIns * mu / c);
    p.push_back(0.1);
    model.tree.reset(static_cast<PCRAsBranchTreeIndelErrorModel*>(model.newModel(p.data(), int(p.size()))));
    return true;
}

}  // namespace UMI_MODEL

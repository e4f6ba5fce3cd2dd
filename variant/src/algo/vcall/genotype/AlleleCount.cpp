/*
 * Computes log10 evidence that alternate alleles are present at a site, from the genotype
 * likelihoods of its samples. Two dynamic programs cover the biallelic case, adding one sample at
 * a time for a growing alternate count, while ScanState tracks the best counts and decides when to
 * stop. The multi-allelic models reduce their input to that case, once per alternate and once for
 * the alternates together, and rankAlleles weighs the per-alternate results. MultinomialACModel
 * takes another path, iterating between allele frequencies and genotype posteriors. Likelihood
 * vectors must follow the GenotypeIndex order, since the collapse loops identify a genotype by its
 * position alone.
 */
#include "algo/vcall/genotype/AlleleCount.h"

#include "base/math/LogMath.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

inline double T(int n) { return log10OfInt(n); }
inline double LSE(double a, double b) { return approxLog10Sum(a, b); }

void normalizePair(double& a, double& b) {
    double v[2] = {a, b};
    normalizeLog10Probs(v, v + 2, true, false);
    a = v[0];
    b = v[1];
}

// Steps 5 to 8 shared by both biallelic computations: bookkeeping of one
// column's likelihood. Returns true when the scan stops after count j.
struct ScanState {
    std::vector<double> L;
    double maxL = kNegInf;
    int mle = -1;
    double maxPost = kNegInf;
    int map = -1;

    // Strict comparisons let the smallest count win a tie. The scan ends at numChr, or once a
    // likelihood lies more than 6 log10 units below the best so far: with a best of -2, a value of
    // -8.5 stops it and -8 does not.
    bool record(int j, double lj, const std::vector<double>& priors, int numChr) {
        L[j] = lj;
        if (lj > maxL) {
            maxL = lj;
            mle = j;
        }
        double post = lj + priors[j];
        if (post > maxPost) {
            maxPost = post;
            map = j;
        }
        return maxL - 6 > lj || j == numChr;
    }

    // Only counts 1 to jLast enter the nonzero likelihood, as the scan set no others, whereas the
    // nonzero prior sums the whole vector past entry 0, including entries beyond numChr. jLast is
    // 0 when no sample was usable.
    void fill(int jLast, const std::vector<double>& priors, AlleleCountResult& r) const {
        r.log10LikelihoodOfZero = L[0];
        r.log10LikelihoodOfNonZero = jLast == 0 ? kLog10Zero : log10SumLog10(L.data() + 1, L.data() + jLast + 1);
        r.log10PriorOfZero = priors[0];
        r.log10PriorOfNonZero = log10SumLog10(priors.data() + 1, priors.data() + priors.size());
        r.log10PosteriorOfZero = r.log10LikelihoodOfZero + r.log10PriorOfZero;
        r.log10PosteriorOfNonZero = r.log10LikelihoodOfNonZero + r.log10PriorOfNonZero;
        normalizePair(r.log10LikelihoodOfZero, r.log10LikelihoodOfNonZero);
        normalizePair(r.log10PosteriorOfZero, r.log10PosteriorOfNonZero);
        // The biallelic answer is all or nothing: kLog10Zero when a count above 0 has the best
        // posterior, else 0, meaning certain absence. The multi-allelic models ignore this entry
        // and derive their own.
        r.log10ProbAbsent.push_back(map > 0 ? kLog10Zero : 0.0);
        r.mleAlleleCounts.push_back(mle);
    }
};

}  // namespace

// An empty vector sums to 0 and also returns true, so callers that must tell missing data from
// flat data test for empty first.
bool isNonInformative(const GenotypeLikelihoods& g) {
    double s = 0;
    for (double v : g.likelihoods) s += v;
    return s >= -0.1;  // NaN counts as informative
}

// For {-1.23, -0.5, -3.04} the largest is -0.5, the distances are 7.3, 0 and 25.4 phred, and the
// result is {-0.7, 0, -2.5}. The common offset of the values is lost.
void quantizeLikelihoods(std::vector<double>& v) {
    if (v.empty()) return;
    double m = *std::max_element(v.begin(), v.end());
    for (auto& x : v) x = std::round(-10.0 * (x - m)) * (-0.1);
}

void readGenotypeLikelihoods(const double* matrix, size_t width, const std::vector<size_t>& rows, int ploidy,
                             GenotypeIndex& walker, std::vector<double>& out) {
    out.clear();
    if (ploidy == 2) {
        const double log10Two = T(2);
        for (size_t j = 0; j < width; ++j)
            for (size_t k = 0; k <= j; ++k) {
                double sum = 0;
                for (size_t r : rows) sum += LSE(matrix[r + j], matrix[r + k]) - log10Two;
                out.push_back(sum);
            }
        return;
    }
    const double log10Ploidy = T(ploidy);
    // reset writes counts[0] and next depends on the vector's size, so the walker is sized to the
    // allele count first. With ploidy 0 reset leaves index at -1 and out stays empty.
    walker.counts.assign(width, 0);
    for (walker.reset(ploidy); walker.index != -1; walker.next()) {
        double sum = 0;
        for (size_t r : rows) {
            double acc = kNegInf;
            for (size_t l = 0; l < width; ++l) acc = LSE(acc, T(walker.counts[l]) + matrix[r + l]);
            sum += acc - log10Ploidy;
        }
        out.push_back(sum);
    }
}

// Cell z(j, k) is the log10 likelihood of the first k samples when j of their 2k chromosomes carry
// the alternate. Sample k brings 0, 1 or 2 copies, so the cell needs z(j, k-1), z(j-1, k-1) and
// z(j-2, k-1), and three columns suffice.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipNonInformative) {
    result.mleAlleleCounts.clear();
    result.log10ProbAbsent.clear();
    std::vector<const double*> samples;
    samples.reserve(gl.size());
    for (const auto& g : gl) {
        if (g.likelihoods.empty()) continue;
        if (skipNonInformative && isNonInformative(g)) continue;
        samples.push_back(g.likelihoods.data());
    }
    const int N = static_cast<int>(samples.size());
    const int numChr = 2 * N;
    assert((int)log10Priors.size() >= numChr+1);

    std::vector<double> cols(3 * (N + 1));
    double* cur = cols.data();                 // z(j, .)
    double* prev1 = cols.data() + (N + 1);     // z(j - 1, .)
    double* prev2 = cols.data() + 2 * (N + 1); // z(j - 2, .)
    ScanState st;
    st.L.assign(numChr + 1, kNegInf);

    cur[0] = 0;
    for (int k = 1; k <= N; ++k) cur[k] = cur[k - 1] + samples[k - 1][0];
    int j = 0;
    bool stop = st.record(0, cur[N], log10Priors, numChr);
    while (!stop) {
        ++j;
        std::swap(prev2, prev1);  // prev1 <- old prev2 (about to become oldest)
        std::swap(prev1, cur);    // prev1 <- z(j-1), cur <- z(j-3) storage
        // now prev2 holds z(j-2)
        cur[0] = 0;
        for (int k = 1; k <= N; ++k) {
            const double* Lk = samples[k - 1];
            // The weights are (2k-j)(2k-j-1), 2j(2k-j) and j(j-1), over 2k(2k-1); for k = 1 and j
            // = 1 only the middle one remains, 2/2, which gives Lk[1]. The two guards keep the
            // arguments of T above zero. They also stop cells with j > 2k, whose contents are
            // meaningless, from reaching cells with j <= 2k, such as cur[N].
            double t1 = j < 2 * k - 1 ? T(2 * k - j) + T(2 * k - j - 1) + cur[k - 1] + Lk[0] : kNegInf;
            double t2 = j < 2 * k ? T(2) + T(j) + T(2 * k - j) + prev1[k - 1] + Lk[1] : kNegInf;
            double denom = T(2 * k - 1) + T(2 * k);
            if (j >= 2) {
                double t3 = T(j) + T(j - 1) + prev2[k - 1] + Lk[2];
                cur[k] = LSE(t1, LSE(t2, t3)) - denom;
            } else {
                cur[k] = LSE(t1, t2) - denom;
            }
        }
        stop = st.record(j, cur[N], log10Priors, numChr);
    }
    st.fill(j, log10Priors, result);
}

// The same scan for mixed ploidy: z(j, k) refers to j copies among n chromosomes, n being the
// summed ploidy of the first k samples. Flat samples are dropped whatever the flag says.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gl, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, bool /*skipNonInformative*/) {
    result.mleAlleleCounts.clear();
    result.log10ProbAbsent.clear();
    std::vector<const GenotypeLikelihoods*> samples;
    samples.reserve(gl.size());
    int numChr = 0, pmax = 0;
    for (const auto& g : gl) {
        if (g.likelihoods.empty() || isNonInformative(g)) continue;
        const int ploidy = g.ploidy;
        {
            const std::vector<double>& gl = g.likelihoods;
            assert((int)gl.size() == ploidy+1);
            (void)gl;
        }
        samples.push_back(&g);
        numChr += ploidy;
        pmax = std::max(pmax, ploidy);
    }
    const int N = static_cast<int>(samples.size());
    assert((int)log10Priors.size() >= numChr+1);

    const int rows = pmax + 1;
    std::vector<double> z(static_cast<size_t>(rows) * (N + 1));
    // Column j reads back at most pmax columns, so pmax + 1 rows reused in a ring are enough;
    // row(j) overwrites column j - rows, which is no longer needed.
    auto row = [&](int count) { return z.data() + static_cast<size_t>(count % rows) * (N + 1); };
    ScanState st;
    st.L.assign(numChr + 1, kNegInf);

    double* r0 = row(0);
    r0[0] = 0;
    for (int k = 1; k <= N; ++k) r0[k] = r0[k - 1] + samples[k - 1]->likelihoods[0];
    int j = 0;
    bool stop = st.record(0, r0[N], log10Priors, numChr);
    while (!stop) {
        ++j;
        double* cur = row(j);
        cur[0] = 0;
        int n = 0;
        for (int k = 1; k <= N; ++k) {
            const GenotypeLikelihoods& s = *samples[k - 1];
            const int p = s.ploidy;
            const int nBefore = n;
            n += p;
            double S = kNegInf;
            // The lower bound keeps j - g within the chromosomes of earlier samples; for j > n the
            // range is empty and the cell stays minus infinity. Example: a diploid, then a haploid
            // sample, at j = 1, k = 2, n = 3: g = 0 weighs C(1,0)C(2,1) = 2 and g = 1 weighs
            // C(1,1)C(2,0) = 1, over C(3,1) = 3. The g = 0 term reads cur[k - 1], so k must
            // ascend.
            for (int g = std::max(0, j - nBefore); g <= std::min(p, j); ++g) {
                S = LSE(S, row(j - g)[k - 1] + s.likelihoods[g] + log10Binomial(j, g) + log10Binomial(n - j, p - g));
            }
            cur[k] = S - log10Binomial(n, p);
        }
        stop = st.record(j, cur[N], log10Priors, numChr);
    }
    st.fill(j, log10Priors, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                                      const std::vector<double>& log10Priors, AlleleCountResult& result) {
    assert(alts == 1);
    biallelic_diploid_compute(gl, log10Priors, result, true);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
    assert(alts == 1);
    biallelic_omniploid_compute(gl, log10Priors, result, true);
}

namespace {

struct AllelePair {
    double zero;
    double nonZero;
};

// Ranks the alleles by their sort key (ascending, stable) and turns each
// allele's likelihood pair into its probability of absence under a prior of
// presence that falls geometrically with the rank.
void rankAlleles(int alts, const std::vector<double>& log10Priors, const std::vector<AllelePair>& pairs,
                 AlleleCountResult& result) {
    const double lalt = log10SumLog10(log10Priors.data() + 1, log10Priors.data() + log10Priors.size());
    std::vector<int> order(alts);
    std::iota(order.begin(), order.end(), 0);
    // The callers left -log10PosteriorOfNonZero here, so the smallest key belongs to the best
    // supported allele. The vector is input now and output at the end.
    const auto& keys = result.log10ProbAbsent;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
    std::vector<double> absent(alts);
    for (int r = 1; r <= alts; ++r) {
        const int a = order[r - 1];
        // The presence prior is 10^(r * lalt): with lalt = -3 the first rank gets 0.001 and the
        // second 0.000001.
        double p1 = r * lalt;
        double p0 = std::log10(1.0 - std::pow(10.0, p1));
        normalizePair(p0, p1);
        double q0 = pairs[a].zero + p0, q1 = pairs[a].nonZero + p1;
        normalizePair(q0, q1);
        absent[a] = q0;
    }
    result.log10ProbAbsent = absent;
}

// Leaves mleAlleleCounts and log10ProbAbsent alone: those in from describe the collapsed
// alternate, while to already holds one entry per alternate.
void copySite(const AlleleCountResult& from, AlleleCountResult& to) {
    to.log10LikelihoodOfZero = from.log10LikelihoodOfZero;
    to.log10LikelihoodOfNonZero = from.log10LikelihoodOfNonZero;
    to.log10PriorOfZero = from.log10PriorOfZero;
    to.log10PriorOfNonZero = from.log10PriorOfNonZero;
    to.log10PosteriorOfZero = from.log10PosteriorOfZero;
    to.log10PosteriorOfNonZero = from.log10PosteriorOfNonZero;
}

}  // namespace

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                                         const std::vector<double>& log10Priors, AlleleCountResult& result) {
    if (alts <= 1) {
        BiAllelicDiploidACModel::compute(alts, gl, log10Priors, result);
        return;
    }
    result.mleAlleleCounts.clear();
    result.log10ProbAbsent.clear();
    std::vector<GenotypeLikelihoods> work(gl.size());
    std::vector<char> informative(gl.size());
    const size_t genotypes = size_t(alts + 1) * size_t(alts + 2) / 2;
    for (size_t s = 0; s < gl.size(); ++s) {
        // Uninformative samples keep an empty work entry during the per-allele passes and so take
        // no part in them.
        informative[s] = !gl[s].likelihoods.empty() && !isNonInformative(gl[s]);
        // one likelihood per diploid genotype over all alleles (caller's contract)
        assert(gl[s].likelihoods.empty() || gl[s].likelihoods.size() == genotypes);
    }
    (void)genotypes;

    std::vector<double> listA, listB;
    size_t firstCount = 0;
    for (const auto& g : gl)
        if (!g.likelihoods.empty()) {
            firstCount = g.likelihoods.size();
            break;
        }
    listA.reserve(firstCount);
    listB.reserve(firstCount);
    std::vector<AllelePair> pairs;
    pairs.reserve(alts);
    AlleleCountResult tmp;

    for (int i = 1; i <= alts; ++i) {
        for (size_t s = 0; s < gl.size(); ++s) {
            if (!informative[s]) continue;
            const auto& L = gl[s].likelihoods;
            listA.clear();
            listB.clear();
            double ii = kNegInf;
            size_t idx = 0;
            // Groups the genotypes by copies of allele i. With two alternates and i = 1, the order
            // 0/0, 0/1, 1/1, 0/2, 1/2, 2/2 puts positions 0, 3, 5 in listA, 1 and 4 in listB, and
            // 2 in ii.
            for (int k = 0; k <= alts; ++k) {
                for (int l = 0; l <= k; ++l, ++idx) {
                    double v = L[idx];
                    if (l != i && k != i) listA.push_back(v);
                    else if (l != k) listB.push_back(v);
                    else ii = v;
                }
            }
            auto& w = work[s];
            w.ploidy = 2;
            w.likelihoods.assign({log10SumLog10(listA.data(), listA.data() + listA.size()),
                                  log10SumLog10(listB.data(), listB.data() + listB.size()), ii});
            quantizeLikelihoods(w.likelihoods);
        }
        biallelic_diploid_compute(work, log10Priors, tmp, false);
        result.mleAlleleCounts.push_back(tmp.mleAlleleCounts[0]);
        result.log10ProbAbsent.push_back(-tmp.log10PosteriorOfNonZero);
        pairs.push_back({tmp.log10LikelihoodOfZero, tmp.log10LikelihoodOfNonZero});
    }
    rankAlleles(alts, log10Priors, pairs, result);

    for (size_t s = 0; s < gl.size(); ++s) {
        if (gl[s].likelihoods.empty()) continue;
        auto& w = work[s];
        w.ploidy = 2;
        // In this last pass flat samples do take part, as the call below does not skip them. They
        // add 2 each to numChr, and log10Priors must be long enough to cover them.
        if (!informative[s]) {
            w.likelihoods.assign({0.0, 0.0, 0.0});
            continue;
        }
        const auto& L = gl[s].likelihoods;
        listA.clear();
        listB.clear();
        size_t idx = 0;
        // Groups by reference copies instead: with two alternates, positions 1 and 3 go to listA
        // and 2, 4, 5 to listB, so 1/2 counts as two alternate copies. The continue still advances
        // idx.
        for (int k = 0; k <= alts; ++k) {
            for (int l = 0; l <= k; ++l, ++idx) {
                if (k == 0) continue;
                if (l == 0) listA.push_back(L[idx]);
                else listB.push_back(L[idx]);
            }
        }
        w.likelihoods.assign({L[0], log10SumLog10(listA.data(), listA.data() + listA.size()),
                              log10SumLog10(listB.data(), listB.data() + listB.size())});
        quantizeLikelihoods(w.likelihoods);
    }
    biallelic_diploid_compute(work, log10Priors, tmp, false);
    copySite(tmp, result);
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                                  const std::vector<double>& log10Priors, AlleleCountResult& result) {
    if (alts <= 1) {
        BiAllelicACModel::compute(alts, gl, log10Priors, result);
        return;
    }
    result.mleAlleleCounts.clear();
    result.log10ProbAbsent.clear();
    std::vector<GenotypeLikelihoods> work(gl.size());
    std::vector<AllelePair> pairs;
    pairs.reserve(alts);
    AlleleCountResult tmp;
    GenotypeIndex gi(alts + 1, 0);

    // Collapses every used sample to ploidy + 1 values; value g accumulates
    // the genotypes for which copiesOf(counts) == g.
    auto collapse = [&](auto copiesOf) {
        for (size_t s = 0; s < gl.size(); ++s) {
            const auto& src = gl[s];
            if (src.likelihoods.empty()) continue;
            auto& w = work[s];
            w.ploidy = src.ploidy;
            if (isNonInformative(src)) {
                w.likelihoods.assign(src.ploidy + 1, 0.0);
                continue;
            }
            assert(src.likelihoods.size() == size_t(GenotypeIndex::binomial(src.ploidy + alts, alts)));
            // work is reused between passes, so old values must be cleared before accumulating.
            w.likelihoods.assign(src.ploidy + 1, kNegInf);
            gi.reset(src.ploidy);
            for (size_t g = 0; gi.index != -1; ++g, gi.next()) {
                // A triploid genotype with counts {1, 1, 1} adds to value 1 in the pass for allele
                // 1, and to value 2 in the final pass over the alternates together.
                int c = copiesOf(gi.counts);
                w.likelihoods[c] = LSE(w.likelihoods[c], src.likelihoods[g]);
            }
            quantizeLikelihoods(w.likelihoods);
        }
    };

    for (int i = 1; i <= alts; ++i) {
        collapse([i](const std::vector<int>& c) { return c[i]; });
        // A sample that turns flat through collapsing and rounding is skipped here, unlike in the
        // diploid model, so numChr can differ between passes.
        biallelic_omniploid_compute(work, log10Priors, tmp, true);
        result.mleAlleleCounts.push_back(tmp.mleAlleleCounts[0]);
        result.log10ProbAbsent.push_back(-tmp.log10PosteriorOfNonZero);
        pairs.push_back({tmp.log10LikelihoodOfZero, tmp.log10LikelihoodOfNonZero});
    }
    rankAlleles(alts, log10Priors, pairs, result);

    collapse([](const std::vector<int>& c) {
        int p = 0;
        for (int x : c) p += x;
        return p - c[0];
    });
    biallelic_omniploid_compute(work, log10Priors, tmp, true);
    copySite(tmp, result);
}

// Starts from uniform frequencies; each round turns the genotype posteriors under f into expected
// allele copies, then adds pseudoCounts and rescales to obtain the next f. pseudoCounts needs alts
// + 1 entries.
void MultinomialACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gl,
                                 const std::vector<double>& pseudoCounts, AlleleCountResult& result,
                                 int* iterations) {
    result.mleAlleleCounts.clear();
    result.log10ProbAbsent.clear();
    const int A = alts + 1;
    std::vector<double> f(A, -std::log10(static_cast<double>(A)));
    std::vector<double> expected(A, 0.0), prevExpected(A, 0.0), acc(A);
    int maxPloidy = 0;
    for (const auto& g : gl)
        if (!g.likelihoods.empty()) maxPloidy = std::max(maxPloidy, g.ploidy);
    // One buffer shared by the samples and sized for the highest ploidy: ploidy 2 with 2
    // alternates needs C(4, 2) = 6. Its contents last until the next posteriors call.
    std::vector<double> post(static_cast<size_t>(GenotypeIndex::binomial(maxPloidy + alts, alts)));
    GenotypeIndex gi(A, 0);

    // Genotype posteriors of one sample under the frequencies f; returns the
    // number of genotypes (0 for a sample that takes no part).
    auto posteriors = [&](const GenotypeLikelihoods& s) -> size_t {
        if (s.likelihoods.empty() || s.ploidy <= 0) return 0;
        assert(s.likelihoods.size() == size_t(GenotypeIndex::binomial(s.ploidy + alts, alts)));
        const double lf = log10Factorial(s.ploidy);
        gi.reset(s.ploidy);
        size_t g = 0;
        for (; gi.index != -1; ++g, gi.next()) {
            double v = s.likelihoods[g] + lf;
            for (int a = 0; a < A; ++a) {
                const int c = gi.counts[a];
                // Skipping c = 0 matters when f[a] is minus infinity, since zero times infinity is
                // NaN and would spoil the whole genotype.
                if (c > 0) v += c * f[a] - log10Factorial(c);
            }
            post[g] = v;
        }
        normalizeLog10Probs(post.data(), post.data() + g, true, false);
        return g;
    };

    int rounds = 0;
    while (rounds < kMaxIterations) {
        ++rounds;
        std::fill(acc.begin(), acc.end(), kNegInf);
        for (const auto& s : gl) {
            if (posteriors(s) == 0) continue;
            // posteriors leaves gi past its last genotype, so the walk restarts to pair counts
            // with post.
            gi.reset(s.ploidy);
            for (size_t g = 0; gi.index != -1; ++g, gi.next())
                for (int a = 0; a < A; ++a) {
                    const int c = gi.counts[a];
                    if (c > 0) acc[a] = LSE(acc[a], post[g] + log10OfInt(c));
                }
        }
        double change = 0;
        for (int a = 0; a < A; ++a) {
            expected[a] = std::pow(10.0, acc[a]);
            change = std::max(change, std::fabs(expected[a] - prevExpected[a]));
        }
        prevExpected = expected;
        double total = 0;
        for (int a = 0; a < A; ++a) total += expected[a] + pseudoCounts[a];
        const double lt = std::log10(total);
        for (int a = 0; a < A; ++a) f[a] = std::log10(expected[a] + pseudoCounts[a]) - lt;
        // f is refreshed before this test, so the posteriors computed below use frequencies one
        // step newer than expected. With no usable samples change is 0 and a single round runs.
        if (!(change > 0.1)) break;
    }
    if (iterations) *iterations = rounds;

    for (int a = 1; a < A; ++a) result.mleAlleleCounts.push_back(static_cast<int32_t>(std::round(expected[a])));

    std::vector<double> absent(A, 0.0), carry(A);
    double allRef = 0;
    for (const auto& s : gl) {
        if (posteriors(s) == 0) continue;
        std::fill(carry.begin(), carry.end(), kNegInf);
        gi.reset(s.ploidy);
        for (size_t g = 0; gi.index != -1; ++g, gi.next())
            for (int a = 1; a < A; ++a)
                if (gi.counts[a] > 0) carry[a] = LSE(carry[a], post[g]);
        for (int a = 1; a < A; ++a) {
            // Chances of not carrying the allele multiply across samples: carrying at 0.9 and 0.5
            // leaves 0.1 * 0.5 = 0.05, about -1.3. A carry of 0 or more would mean the log of zero
            // or less, so absence becomes minus infinity instead.
            if (carry[a] >= 0) absent[a] = kNegInf;
            else absent[a] += std::log10(1.0 - std::pow(10.0, carry[a]));
        }
        // Position 0 is the genotype with reference copies only, so allRef becomes the log10
        // probability that no sample carries an alternate.
        allRef += post[0];
    }
    for (int a = 1; a < A; ++a) result.log10ProbAbsent.push_back(absent[a]);

    result.log10LikelihoodOfZero = allRef;
    result.log10LikelihoodOfNonZero = std::log10(1.0 - std::pow(10.0, allRef));
    result.log10PriorOfZero = -1e-10;
    result.log10PriorOfNonZero = -1e-10;
    result.log10PosteriorOfZero = allRef - 1e-10;
    result.log10PosteriorOfNonZero = result.log10LikelihoodOfNonZero - 1e-10;
    normalizePair(result.log10LikelihoodOfZero, result.log10LikelihoodOfNonZero);
    normalizePair(result.log10PosteriorOfZero, result.log10PosteriorOfNonZero);
}

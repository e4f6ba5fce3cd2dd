/*
 * Learns how the allele fractions of somatic variants are distributed, as a mixture of
 * beta-binomial clusters, and uses that mixture to tell real variants from sequencing error.
 * accumulate turns records into Datum rows and merge joins the rows of several instances. learn
 * then orders the rows by contig, discovers extra clusters, refines shapes, weights and priors by
 * EM, and drops the rows while keeping the fitted model. The const methods score a count pair or a
 * Datum against the current clusters and priors, so they must not run while learn is changing
 * them. Weights, priors and likelihood ratios are stored as natural logs; log10 appears where
 * terms are summed or normalized.
 */
#include "algo/onco/filter/SomaticClustering.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "algo/onco/filter/RODoriro.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/OutputStaging.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/math/SpecialFunctions.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// Multiplying by this turns a natural log into log10; dividing by it turns log10 back into a
// natural log.
constexpr double kLog10E = 0.4342944819032518;
constexpr double kLn10 = 2.302585092994046;
constexpr double kLn3 = 1.0986122886681098;

double lnBeta(double a, double b) { return lgammaSafe(a) + lgammaSafe(b) - lgammaSafe(a + b); }

bool isSymbolic(const Allele& a) { return a.length == 1 && (unsigned char)a.bases[0] < 32; }

}  // namespace

// This is minus lnBeta(a, b), so adding it to a log density divides by the beta function.
double log_beta_normalizer(double a, double b) { return lgammaSafe(a + b) - lgammaSafe(a) - lgammaSafe(b); }

double log_dirichlet_normalizer(const std::vector<double>& x) {
    double sum = 0, lg = 0;
    for (double v : x) {
        sum += v;
        lg += lgammaSafe(v);
    }
    return lgammaSafe(sum) - lg;
}

// The tumor LOD is rebased from a flat Beta(1, 1) prior on the allele fraction to the cluster's
// Beta(alpha, beta): the cluster's marginal is added and the flat one taken out. With alpha = beta
// = 1 the two cancel and d.tlod + logWeight is left. The binomial coefficient is the same in both
// and is never computed.
double datum_log_likelihood_ratio(const SomaticClustering::Datum& d, double alpha, double beta, double logWeight) {
    const int alt = d.alt_count, ref = d.depth - d.alt_count;
    return (lnBeta(alt + alpha, ref + beta) - lnBeta(alpha, beta)) - (lnBeta(alt + 1, ref + 1) - lnBeta(1, 1)) +
           d.tlod + logWeight;
}

// Two hypotheses are compared in log10 space: somatic, with weight ratio times prior, and not
// somatic, with weight 1 - prior. Normalizing gives probabilities that sum to 1, and the second is
// returned. A log ratio of 0 gives back 1 - prior.
double probability_not_somatic(double logRatio, double logPrior) {
    const double p = std::exp(logPrior);
    double pair[2] = {(logRatio + logPrior) * kLog10E, std::log10(1 - p)};
    normalizeLog10Probs(pair, pair + 2, false, false);
    return pair[1];
}

SomaticClustering::Cluster SomaticClustering::Cluster::betaBinomial(double alpha, double beta, double logWeight) {
    Cluster c;
    c.kind = BETA_BINOMIAL;
    c.log_weight = logWeight;
    c.setShape(alpha, beta);
    return c;
}

SomaticClustering::Cluster SomaticClustering::Cluster::binomial(double mean, double logWeight) {
    Cluster c;
    c.kind = BINOMIAL;
    c.log_weight = logWeight;
    c.setMean(mean);
    return c;
}

// Chooses the beta shape whose mean is m and whose standard deviation is cv times that mean. If cv
// were 0.1, a mean of 0.2 would give nu = 0.8 / 0.002 - 1 = 399, so alpha = 79.8 and beta = 319.2.
// The cap at 1 - cv keeps 1 - mean above zero, and with it nu and beta. The mean must be positive,
// because it is a divisor.
void SomaticClustering::Cluster::setMean(double m) {
    mean = std::min(m, 1 - cv);
    const double nu = (1 - mean) / (cv * mean * cv) - 1;
    setShape(nu * mean, nu - nu * mean);
}

// alpha, beta and log_norm have to change together: the term methods add the cached log_norm
// without checking it against the shape, so a direct write to alpha or beta would skew them.
void SomaticClustering::Cluster::setShape(double a, double b) {
    alpha = a;
    beta = b;
    log_norm = log_beta_normalizer(a, b);
}

// Natural log of the beta-binomial probability of alt reads out of depth, without the cluster's
// weight. terms_from_pairs repeats this sum from precomputed betas, so a change here belongs there
// too.
double SomaticClustering::Cluster::log_probability(int alt, int depth) const {
    return log10Binomial(depth, alt) / kLog10E + lnBeta(alt + alpha, depth - alt + beta) + log_norm;
}

// The defaults are natural logs as well, of 0.1 for a real variant, 1e-6 for an SNV and 1e-7 for
// each indel length.
SomaticClustering::SomaticClustering(double callableSites) : callable_sites(callableSites) {
    init_model(std::log(0.1), std::log(1e-6), std::log(1e-7));
}

SomaticClustering::SomaticClustering(double realPrior, double snvPrior, double indelPrior, double callableSites)
    : callable_sites(callableSites) {
    init_model(realPrior, snvPrior, indelPrior);
}

// The order of the clusters is a rule: index 0 is the background and index 1 the high-fraction
// cluster. discover_clusters works on index 0 and appends behind these two, and write_parameters
// picks its wording by index.
void SomaticClustering::init_model(double realPrior, double snvPrior, double indelPrior) {
    log_real_prior = realPrior;
    for (int l = -max_indel_length; l <= max_indel_length; ++l) log_length_priors[l] = l == 0 ? snvPrior : indelPrior;
    clusters.push_back(Cluster::betaBinomial(1, 1, std::log(1 + high_af_weight)));
    clusters.push_back(Cluster::betaBinomial(high_af_alpha, high_af_beta, std::log(high_af_weight)));
}

// Turns each non-symbolic alt of a record into at most one Datum. artifactProbs and
// nonSomaticProbs must hold one entry per alt, in the same order as TLOD. Records without AD or
// TLOD are passed over silently, while lists of inconsistent length throw.
void SomaticClustering::accumulate(const VariantGetter& record, const std::string& tumorSample,
                                   const std::vector<double>& artifactProbs, const std::vector<double>& nonSomaticProbs) {
    const VariantContext& v = *record.record;
    // Read like the filters read them: "." is missing.
    const std::vector<int> ad = getFormatInts(record, tumorSample, "AD", {});
    const std::vector<double> tlod = getInfoDoubles(record, "TLOD", {});
    if (ad.empty() || tlod.empty()) return;
    if (tlod.size() + 1 != ad.size() || tlod.size() != v.alts.size())
        throw InvalidArgument("Invalid VCF format with inconsistent number of fields at " + v.chrom + ":" +
                              std::to_string(uint32_t(v.pos)));
    assert(artifactProbs.size() == tlod.size() && nonSomaticProbs.size() == tlod.size());
    // Depth is the reference count plus the non-symbolic alts. AD 30,5,2 with a symbolic second
    // alt gives 35, not 37.
    int depth = ad[0];
    for (size_t j = 0; j < v.alts.size(); ++j)
        if (!isSymbolic(v.alts[j])) depth += ad[j + 1];
    for (size_t j = 0; j < v.alts.size(); ++j) {
        if (isSymbolic(v.alts[j])) continue;
        const double artifact = artifactProbs[j], nonSomatic = nonSomaticProbs[j];
        // A near-certain artifact leaves no Datum but is still counted, since em_step needs the
        // number of artifacts for the real-variant prior. A near-certain non-somatic allele leaves
        // no trace at all.
        if (artifact > exclusion_threshold) {
            ++artifact_count;
        } else if (nonSomatic > exclusion_threshold) {
            continue;
        } else if (depth <= 0) {
            // No allele fraction: a NaN would break the quantiles' order.
            continue;
        } else {
            // TLOD arrives in log10 and is stored as a natural log. The length difference is
            // negative for a deletion: a reference of 3 bases and an alt of 1 give -2.
            const Datum d{tlod[j] * kLn10, ad[j + 1],         depth, artifact, v.alts[j].length - v.ref.length,
                          1 - (1 - artifact) * (1 - nonSomatic)};
            data[v.chrom][uint32_t(v.pos)].push_back(d);
        }
    }
}

// Rows are appended per position, so the order of merges decides the order of rows that share a
// position. The length priors are overwritten by the other instance's, not averaged; clusters and
// log_real_prior stay as they are here.
void SomaticClustering::merge(const SomaticClustering& other) {
    for (const auto& contig : other.data)
        for (const auto& pos : contig.second) {
            std::vector<Datum>& list = data[contig.first][pos.first];
            list.insert(list.end(), pos.second.begin(), pos.second.end());
        }
    copy_priors(other);
    artifact_count += other.artifact_count;
}

void SomaticClustering::copy_priors(const SomaticClustering& other) {
    for (const auto& p : other.log_length_priors) log_length_priors[p.first] = p.second;
}

void SomaticClustering::clear_data() {
    data.clear();
    artifact_count = 0;
}

// normalise forces log10 terms whatever the log10 flag says, because the normalization works on
// log10 input, and the result then stays in log10.
std::vector<double> SomaticClustering::cluster_log_likelihoods(int altCount, int depth, bool normalise,
                                                               bool log10) const {
    std::vector<double> terms(clusters.size());
    cluster_terms(altCount, depth, log10 || normalise, terms.data());
    if (normalise) normalizeLog10Probs(terms, true, false);
    return terms;
}

void SomaticClustering::cluster_terms(int altCount, int depth, bool log10, double* out) const {
    pair_ln_betas(altCount, depth, out);
    terms_from_pairs(altCount, depth, log10, out);
}

// Computes the one part of a term that depends on both the datum and the cluster. Callers keep it
// so that the error ratio and the responsibilities can share these costly lgamma calls.
void SomaticClustering::pair_ln_betas(int altCount, int depth, double* out) const {
    for (size_t k = 0; k < clusters.size(); ++k)
        out[k] = lnBeta(altCount + clusters[k].alpha, depth - altCount + clusters[k].beta);
}

// Cluster::log_probability's operations on the datum's lnB per cluster.
void SomaticClustering::terms_from_pairs(int altCount, int depth, bool log10, double* inOut) const {
    const double binomial = log10Binomial(depth, altCount) / kLog10E;
    for (size_t k = 0; k < clusters.size(); ++k) {
        inOut[k] = clusters[k].log_weight + (binomial + inOut[k] + clusters[k].log_norm);
        if (log10) inOut[k] *= kLog10E;
    }
}

namespace {

// Per-thread room for one datum's per-cluster terms: no allocation per datum.
double* clusterScratch(size_t n) {
    thread_local std::vector<double> scratch;
    if (scratch.size() < n) scratch.resize(n);
    return scratch.data();
}

}  // namespace

// Log of the weighted sum over all clusters, in natural log. Summing in log10 space keeps tiny
// terms from underflowing to zero.
double SomaticClustering::log_likelihood(int altCount, int depth) const {
    double* terms = clusterScratch(clusters.size());
    cluster_terms(altCount, depth, true, terms);
    return log10SumLog10(terms, terms + clusters.size()) / kLog10E;
}

std::vector<double> SomaticClustering::responsibilities(int altCount, int depth) const {
    std::vector<double> terms(clusters.size());
    responsibilities(altCount, depth, terms.data());
    return terms;
}

void SomaticClustering::responsibilities(int altCount, int depth, double* out) const {
    cluster_terms(altCount, depth, true, out);
    normalizeLog10Probs(out, out + clusters.size(), false, false);
}

// An indel length outside the table gets the smallest prior in it. For length 0 the prior covers
// all three possible alternative bases, so one particular base gets a third: 1e-6 becomes about
// 3.3e-7.
double SomaticClustering::log_prior(int indelLength) const {
    // Looked up without inserting: filtering engines share the model.
    auto it = log_length_priors.find(indelLength);
    double prior;
    if (it != log_length_priors.end()) {
        prior = it->second;
    } else {
        prior = log_length_priors.empty() ? 1 : log_length_priors.begin()->second;
        for (const auto& p : log_length_priors) prior = std::min(prior, p.second);
    }
    return indelLength == 0 ? prior - kLn3 : prior;
}

void SomaticClustering::cluster_ln_betas(double* out) const {
    for (size_t k = 0; k < clusters.size(); ++k) out[k] = lnBeta(clusters[k].alpha, clusters[k].beta);
}

// The scratch is split in three: the first k slots are left for the overload's terms, the next k
// hold the cluster betas and the last k the datum's betas. The overload also asks for 3 * k,
// although it needs k, so that its request cannot resize the buffer and invalidate the two
// pointers passed to it.
double SomaticClustering::sequencing_error_probability(const Datum& d) const {
    const size_t k = clusters.size();
    double* scratch = clusterScratch(3 * k);
    cluster_ln_betas(scratch + k);
    pair_ln_betas(d.alt_count, d.depth, scratch + 2 * k);
    return sequencing_error_probability(d, scratch + k, scratch + 2 * k);
}

// datum_log_likelihood_ratio per cluster in the same operations, with the
// terms that depend on the datum alone or on the cluster alone made once.
double SomaticClustering::sequencing_error_probability(const Datum& d, const double* lnBetas,
                                                       const double* pairs) const {
    const size_t k = clusters.size();
    double* terms = clusterScratch(3 * k);
    const int alt = d.alt_count, ref = d.depth - d.alt_count;
    static const double kFlat = lnBeta(1, 1);
    const double flat = lnBeta(alt + 1, ref + 1) - kFlat;
    for (size_t j = 0; j < k; ++j)
        terms[j] = ((pairs[j] - lnBetas[j]) - flat + d.tlod + clusters[j].log_weight) * kLog10E;
    const double total = log10SumLog10(terms, terms + k) / kLog10E;
    return probability_not_somatic(total, log_prior(d.indel_length));
}

// Multiplies the chances of escaping each of the three explanations: artifact, non-somatic and
// sequencing error. With probabilities 0.1, 0.2 and 0.5 the result is 0.9 * 0.8 * 0.5 = 0.36.
double SomaticClustering::somatic_probability(const Datum& d) const {
    return (1 - d.artifact_prob) * (1 - d.non_somatic_prob) * (1 - sequencing_error_probability(d));
}

double SomaticClustering::somatic_probability(const Datum& d, const double* lnBetas, const double* pairs) const {
    return (1 - d.artifact_prob) * (1 - d.non_somatic_prob) * (1 - sequencing_error_probability(d, lnBetas, pairs));
}

void SomaticClustering::write_parameters(FILE* out) {
    for (int l = -max_indel_length; l <= -1; ++l)
        fprintf(out, "#<METADATA>Ln prior of deletion of length %d=%.10g\n", l, log_length_priors[l]);
    fprintf(out, "#<METADATA>Ln prior of SNV=%.10g\n", log_length_priors[0]);
    for (int l = 1; l <= max_indel_length; ++l)
        fprintf(out, "#<METADATA>Ln prior of insertion of length %d=%.10g\n", l, log_length_priors[l]);
    for (size_t k = 0; k < clusters.size(); ++k) {
        const Cluster& c = clusters[k];
        if (k == 0)
            fprintf(out, "#<METADATA>Background beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
                    std::exp(c.log_weight), c.alpha, c.beta);
        else if (k == 1)
            fprintf(out, "#<METADATA>High-AF beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
                    std::exp(c.log_weight), c.alpha, c.beta);
        else
            fprintf(out, "#<METADATA>Binomial cluster=weight = %.4f, mean = %.3f\n", std::exp(c.log_weight), c.mean);
    }
}

// Writes the rows in the order of contigs, the list learn sets; rows on a contig outside that list
// are left out. Since learn clears the data when it succeeds, this writes whatever was gathered
// since.
bool SomaticClustering::write_data(const std::string& path) const {
    std::unique_ptr<FILE, int (*)(FILE*)> out(fopenRunFile(path.c_str()), fclose);
    if (!out) return false;
    fprintf(out.get(), "contig,pos,tlod,artifact_prob,non_somatic_prob\n");
    for (const std::string& contig : contigs) {
        auto it = data.find(contig);
        if (it == data.end()) continue;
        for (const auto& pos : it->second)
            for (const Datum& d : pos.second)
                fprintf(out.get(), "%s,%u,%.10g,%g,%.10g\n", contig.c_str(), pos.first, d.tlod, d.artifact_prob,
                        d.non_somatic_prob);
    }
    // Ownership is released so that the result of fclose can be checked, as buffered output may
    // fail only at that point. ferror has to be read first, because the stream is gone after
    // fclose.
    FILE* f = out.release();
    const bool failed = ferror(f) != 0;
    return fclose(f) == 0 && !failed;
}

// Fixes the visiting order that the later sums, the stable sort and the step-by-step fit all
// depend on. Rows on contigs outside the list are dropped here.
void SomaticClustering::visit(std::vector<Datum>& list) const {
    list.clear();
    for (const std::string& contig : contigs) {
        auto it = data.find(contig);
        if (it == data.end()) continue;
        for (const auto& pos : it->second) list.insert(list.end(), pos.second.begin(), pos.second.end());
    }
}

// Packs the data into the workspace for the scope, unless an outer scope
// has: learn packs once for all its EM steps. The workspace is freed when
// the outermost scope ends.
class SomaticClustering::Packing {
public:
    explicit Packing(SomaticClustering& m) : model(m), outermost(!m.packed_) {
        if (!outermost) return;
        Workspace& w = m.work_;
        m.visit(w.list);
        w.counts.resize(w.list.size());
        for (size_t i = 0; i < w.list.size(); ++i) w.counts[i] = {w.list[i].alt_count, w.list[i].depth};
        // Set last, so if packing throws the flag stays false and a later scope packs again.
        m.packed_ = true;
    }
    ~Packing() {
        if (!outermost) return;
        model.packed_ = false;
        model.work_ = Workspace();
    }
    Packing(const Packing&) = delete;
    Packing& operator=(const Packing&) = delete;

private:
    SomaticClustering& model;
    const bool outermost;
};

// Returns the number of final EM steps, or 0 when there is nothing to learn from. The contig list
// is replaced in both cases.
int SomaticClustering::learn(const std::vector<Contig>& contigList, thread_coop* pool) {
    contigs.clear();
    for (const Contig& c : contigList) contigs.push_back(c.name);
    if (data.empty()) return 0;
    pool_ = pool;
    try {
        // The scope ends inside the try block, so the workspace is released on success and on
        // failure alike. Rows added to data during the scope would not be seen by the steps.
        const Packing packing(*this);
        discover_clusters();
        for (int i = 0; i < em_iterations; ++i) em_step(true);
    } catch (...) {
        // The pool belongs to the caller and is borrowed for this call alone, so the pointer is
        // dropped on the error path too.
        pool_ = nullptr;
        throw;
    }
    pool_ = nullptr;
    clear_data();
    return em_iterations;
}

namespace {

constexpr size_t kBlock = 2048;
// Data per slice of the background density: blocks for every worker, a
// buffer of a few MB.
constexpr size_t kSlice = 16 * kBlock;

}  // namespace

// The clusters' own betas are computed once for the whole list. Each block writes its own slots of
// out, so the result does not depend on how blocks are shared among threads.
std::vector<double> SomaticClustering::somatic_probabilities(const std::vector<Datum>& list) const {
    std::vector<double> out(list.size()), lnBetas(clusters.size());
    cluster_ln_betas(lnBetas.data());
    coop_for_blocks(pool_, list.size(), kBlock, [&](size_t b, size_t e) {
        std::vector<double> pairs(clusters.size());
        for (size_t i = b; i < e; ++i) {
            pair_ln_betas(list[i].alt_count, list[i].depth, pairs.data());
            out[i] = somatic_probability(list[i], lnBetas.data(), pairs.data());
        }
    });
    return out;
}

// Weighted quantiles of the alt fraction, each datum counting by its somatic probability.
// Fractions 0.1, 0.2 and 0.3 with weight 1 each and n = 2 give a step of 1.5: the running weight
// passes it at 0.2, and the largest fraction is added at the end, giving 0.2 and 0.3. Equal
// neighbours are dropped, so the result can be much shorter than n.
std::vector<double> SomaticClustering::af_quantiles(int n) const {
    std::vector<Datum> own;
    if (!packed_) visit(own);
    const std::vector<Datum>& list = packed_ ? work_.list : own;
    const std::vector<double> w = somatic_probabilities(list);
    std::vector<std::pair<double, double>> pairs;  // (fraction, weight)
    pairs.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) pairs.emplace_back(double(list[i].alt_count) / list[i].depth, w[i]);
    std::vector<double> out;
    if (pairs.empty()) return out;
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
                         return a.first < b.first;
                     });
    double total = 0;
    for (const auto& p : pairs) total += p.second;
    const double step = total / n;
    double t = step, c = 0;
    for (const auto& p : pairs) {
        c += p.second;
        if (c > t) {
            if (out.empty() || std::fabs(p.first - out.back()) > 1e-10) out.push_back(p.first);
            // One heavy datum may cross several steps; it is emitted once and the threshold moves
            // past it. The test on step stops the loop when total / n is zero and t could not
            // advance.
            do t += step;
            while (c > t && step > 0);
        }
    }
    const double largest = pairs.back().first;
    if (out.empty() || std::fabs(largest - out.back()) > 1e-10) out.push_back(largest);
    // At a fraction of exactly 1 a datum with even one non-alt read would have binomial
    // probability zero, so the last point is kept just below.
    if (out.back() >= 1) out.back() = 0.9999999999;
    return out;
}

// Cuts the density curve at its local minima and returns (fraction of the highest point, area) for
// each piece. Fractions 0.1, 0.2, 0.3, 0.4 with densities 1, 3, 1, 2 split at 0.3 and give (0.2,
// 0.45) and (0.4, 0.15). A single point gives no peak, because pieces are closed from the second
// point on.
std::vector<std::pair<double, double>> SomaticClustering::identify_peaks(
    const std::vector<double>& af_quantiles, const std::vector<double>& background_quantiles) {
    assert(af_quantiles.size() == background_quantiles.size());
    const std::vector<double>& q = af_quantiles;
    const std::vector<double>& g = background_quantiles;
    std::vector<std::pair<double, double>> peaks;
    const size_t n = q.size();
    double area = 0, top = 0, fraction = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i == 0) {
            // The curve is taken to rise from zero at fraction 0, so the first piece is a
            // triangle.
            area += 0.5 * g[0] * q[0];
            if (g[0] > top) {
                top = g[0];
                fraction = q[0];
            }
            continue;
        }
        if (g[i] > top) {
            top = g[i];
            fraction = q[i];
        }
        area += 0.5 * (q[i] - q[i - 1]) * (g[i - 1] + g[i]);
        if (i == n - 1) {
            // One side must be strictly higher, so the interior of a flat stretch does not count
            // as a minimum.
            peaks.emplace_back(fraction, area);
        } else if (g[i] <= g[i - 1] && g[i] <= g[i + 1] && (g[i] < g[i - 1] || g[i] < g[i + 1])) {
            peaks.emplace_back(fraction, area);
            // The minimum belongs to both pieces: it closes the old area and is the starting point
            // and first maximum of the new one.
            area = 0;
            top = g[i];
            fraction = q[i];
        }
    }
    return peaks;
}

// Refits one cluster to the weighted counts; weights holds n values for this cluster alone. A
// binomial cluster is solved directly as weighted alt reads over weighted depth. A beta-binomial
// one climbs the log likelihood by a small gradient step after each datum, so the order of the
// list affects the result.
void SomaticClustering::fit(Cluster& c, const Count* list, const double* weights, size_t n) const {
    if (c.kind == BINOMIAL) {
        // The tiny starting counts keep the division defined when all weights are zero, and keep
        // the mean above zero, as setMean needs.
        double alt = 1e-4, depth = 1e-4;
        for (size_t i = 0; i < n; ++i) {
            alt += weights[i] * list[i].alt;
            depth += weights[i] * list[i].depth;
        }
        c.setMean(alt / depth);
        return;
    }
    double alpha = c.alpha, beta = c.beta;
    // The six digammas of a step side by side: the step waits for the
    // slowest series, not for their sum. psi(alpha + beta), psi(alpha) and
    // psi(beta) are kept while alpha and beta stay put (held at their floors).
    double x[6], v[6];
    // NaN equals nothing, so the first datum always computes all six digammas and fills v[3] to
    // v[5] before they are reused.
    double lastAlpha = std::numeric_limits<double>::quiet_NaN(), lastBeta = lastAlpha;
    for (int it = 0; it < c.iterations; ++it)
        for (size_t i = 0; i < n; ++i) {
            const Count d = list[i];
            const double w = weights[i];
            x[0] = d.depth + alpha + beta;
            x[1] = d.alt + alpha;
            x[2] = d.depth - d.alt + beta;
            int count = 3;
            if (!(alpha == lastAlpha && beta == lastBeta)) {
                x[3] = alpha + beta;
                x[4] = alpha;
                x[5] = beta;
                count = 6;
                lastAlpha = alpha;
                lastBeta = beta;
            }
            digammaPositiveBatch(x, v, count);
            for (int k = 0; k < count; ++k)
                if (!std::isfinite(v[k])) throw RuntimeError("numeric overflow");
            const double total = v[0], sum = v[3];
            // Derivative of the beta-binomial log likelihood in alpha. For a datum with no alt
            // reads v[1] equals v[4], leaving psi(alpha + beta) - psi(depth + alpha + beta), which
            // is at most zero and pushes alpha down toward its floor of 1.
            const double gAlpha = v[1] - total + sum - v[4];
            const double gBeta = v[2] - total + sum - v[5];
            alpha = std::max(1.0, alpha + c.learning_rate * w * gAlpha);
            beta = std::max(0.5, beta + c.learning_rate * w * gBeta);
        }
    c.setShape(alpha, beta);
}

// One EM round: the first parallel loop estimates, under the old model, how somatic each datum is
// and which cluster it belongs to; the rest updates weights, shapes and, if asked, priors.
// discover_clusters passes false, so the priors stay fixed while clusters are being tried.
void SomaticClustering::em_step(bool updatePriors) {
    const Packing packing(*this);
    const std::vector<Datum>& list = work_.list;
    const size_t k = clusters.size(), n = list.size();
    // The per-datum terms in parallel, their sums in visiting order.
    std::vector<double>& somatic = work_.somatic;
    std::vector<double>& resp = work_.resp;
    std::vector<double>& weights = work_.weights;
    somatic.resize(n);
    resp.resize(n * k);
    weights.resize(n * k);
    std::vector<double> lnBetas(k);
    cluster_ln_betas(lnBetas.data());
    // Each datum's lnB per cluster serves both its somatic probability and
    // its responsibilities.
    coop_for_blocks(pool_, n, kBlock, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const Datum& d = list[i];
            double* r = resp.data() + i * k;
            pair_ln_betas(d.alt_count, d.depth, r);
            // Must come before terms_from_pairs, which overwrites the betas in r with the weighted
            // terms.
            somatic[i] = somatic_probability(d, lnBetas.data(), r);
            terms_from_pairs(d.alt_count, d.depth, true, r);
            normalizeLog10Probs(r, r + k, false, false);
        }
    });
    // Starting each total at 1 keeps a cluster that attracts no data from getting a log weight of
    // minus infinity.
    std::vector<double> totals(k, 1.0);
    std::map<int, double> lengths;
    for (int l = -max_indel_length; l <= max_indel_length; ++l) lengths[l] = 0;
    double artifacts = artifact_count;
    for (size_t i = 0; i < n; ++i) {
        const double g = somatic[i];
        lengths[list[i].indel_length] += g;
        for (size_t j = 0; j < k; ++j) {
            // The layout is turned round here: resp is stored datum by datum, weights cluster by
            // cluster, so that fit can read one contiguous run of n values.
            weights[j * n + i] = g * resp[i * k + j];
            totals[j] += weights[j * n + i];
        }
        artifacts += list[i].artifact_prob;
    }
    double sum = 0;
    for (double t : totals) sum += t;
    for (size_t j = 0; j < k; ++j) clusters[j].log_weight = std::log(totals[j] / sum);
    // Each cluster's fit reads only its own weights.
    coop_for_blocks(pool_, k, 1, [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) fit(clusters[j], work_.counts.data(), weights.data() + j * n, n);
    });
    if (!updatePriors) return;
    double real = 0;
    for (const auto& l : lengths) real += l.second;
    // Expected real variants over real plus artifacts, with one pseudo-count on each side: 8 real
    // and 10 artifacts give 9 / 20 = 0.45. Indel lengths outside the table count here too, though
    // they get no prior of their own below.
    log_real_prior = std::log((1 + real) / (2 + artifacts + real));
    // Zero means the number of callable sites is unknown, so the per-length priors cannot be
    // turned into rates and keep their values.
    if (callable_sites == 0) return;
    for (int l = -max_indel_length; l <= max_indel_length; ++l)
        log_length_priors[l] = std::log(std::max(lengths[l] / callable_sites, l == 0 ? 1e-8 : 1e-9));
}

// Adds clusters one at a time where the data now assigned to the background pile up, and stops
// when a new one no longer pays for itself. It runs once per model; later learn calls go straight
// to the EM steps.
void SomaticClustering::discover_clusters() {
    if (initialized) return;
    const Packing packing(*this);
    const std::vector<Datum>& list = work_.list;
    // These weights are computed before any cluster is added and reused in all rounds, so the
    // objectives of different rounds are comparable.
    const std::vector<double> w = somatic_probabilities(list);
    double total = 0;
    for (double v : w) total += v;
    double previous = -1e10;
    std::vector<double> terms;
    for (int round = 0; round < discovery_rounds; ++round) {
        const std::vector<double> q = af_quantiles(num_quantiles);
        std::vector<double> saved;
        for (const Cluster& c : clusters) saved.push_back(c.log_weight);
        // Per datum in parallel, summed in visiting order.
        const size_t m = q.size();
        std::vector<double> log10q(m);
        for (size_t j = 0; j < m; ++j) log10q[j] = std::log10(q[j]);
        // A slice of the data at a time: the terms of every datum at once
        // took a buffer of data x quantiles, zeroed anew each round.
        std::vector<double> g(m, 0.0);
        // Not cleared between slices: each slice overwrites the cells that are read back for it.
        terms.resize(std::min(list.size(), kSlice) * m);
        for (size_t from = 0; from < list.size(); from += kSlice) {
            const size_t count = std::min(kSlice, list.size() - from);
            coop_for_blocks(pool_, count, kBlock, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    const Datum& d = list[from + i];
                    double* r = clusterScratch(clusters.size());
                    responsibilities(d.alt_count, d.depth, r);
                    const double r0 = r[0];
                    for (size_t j = 0; j < m; ++j)
                        terms[i * m + j] = w[from + i] * r0 *
                                           std::pow(10.0, log10BinomialProb(d.depth, d.alt_count, log10q[j])) *
                                           (d.depth + 1);
                }
            });
            // Summed by one thread in list order, so rounding does not vary with the number of
            // threads.
            for (size_t i = 0; i < count; ++i)
                for (size_t j = 0; j < m; ++j) g[j] += terms[i * m + j];
        }
        const std::vector<std::pair<double, double>> peaks = identify_peaks(q, g);
        // Also covers an empty quantile list, which would make q.size() - 1 below wrap around.
        if (peaks.empty()) break;
        size_t best = 0;
        double areas = 0;
        for (size_t j = 0; j < peaks.size(); ++j) {
            areas += peaks[j].second;
            if (peaks[j].second > peaks[best].second) best = j;
        }
        const size_t floorIndex = size_t(std::floor(num_quantiles * peak_quantile_fraction));
        // A largest peak among the lowest fractions ends the search. The index is clamped because
        // dropped duplicates can leave fewer than num_quantiles entries.
        if (peaks[best].first < q[std::min(floorIndex, q.size() - 1)]) break;
        const double share = std::min(peaks[best].second / areas, max_peak_fraction);
        clusters.push_back(Cluster::binomial(peaks[best].first, std::log(share) + clusters[0].log_weight));
        clusters[0].log_weight += std::log(1 + share);
        for (int i = 0; i < em_iterations; ++i) em_step(false);
        std::vector<double> likelihoods(list.size());
        coop_for_blocks(pool_, list.size(), kBlock, [&](size_t b, size_t e) {
            // log_likelihood uses the scratch of the thread it runs on, so the blocks do not
            // disturb one another.
            for (size_t i = b; i < e; ++i) likelihoods[i] = log_likelihood(list[i].alt_count, list[i].depth);
        });
        double objective = 0;
        for (size_t i = 0; i < list.size(); ++i) objective += w[i] * likelihoods[i];
        // Each cluster costs 2 ln(total), where total is the expected number of somatic variants:
        // at 100 of them a new cluster must raise the weighted log likelihood by about 9.2 over
        // the previous round. The first round is compared with -1e10 and so has practically no bar
        // to clear.
        objective -= 2.0 * double(clusters.size()) * std::log(total);
        if (objective < previous) {
            // The rejected cluster was appended last, so removing it lines the remaining ones up
            // with saved, which was filled before it was added.
            clusters.pop_back();
            for (size_t j = 0; j < clusters.size(); ++j) clusters[j].log_weight = saved[j];
            break;
        }
        previous = objective;
    }
    initialized = true;
}

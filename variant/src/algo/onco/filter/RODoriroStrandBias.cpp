// Model-based strand-bias filter: ALT reads on the forward strand only, on
// the reverse strand only, or on both, from AS_SB_TABLE. The prior of a
// one-strand artifact and the ALT fraction on its strand are learned from
// the call set, one EM step per learning pass.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "algo/onco/filter/RODoriroModelFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/math/LogMath.h"
#include "readdata/vcf/VariantContext.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
// An ALT whose length differs from REF by more than this is not scored and keeps posteriors of 0.
constexpr int kMaxLengthDifference = 4;
constexpr int kShortIndel = 3;
// An allele is used to learn the artifact ALT fraction only if its two artifact posteriors add up
// to more than this.
constexpr double kCandidate = 0.1;
// Pseudocounts of artifacts and non-artifacts: with no data the learned prior is 1 / 1001.
constexpr double kPriorPseudo[2] = {1.0, 1000.0};
constexpr double kFractionPseudo[2] = {1.0, 20.0};
// Indices into components_, so their order must match the rows of shapes in the constructor.
enum { kBoth = 0, kSubstitution = 1, kShortIndelComponent = 2, kLongIndelComponent = 3, kAltStrand = 4 };

}  // namespace

StrandBiasRODoriro::StrandBiasRODoriro(const std::map<std::string, std::string>&, const RODoriroContext& ctx,
                                       const std::string& id)
    : Cloned(id, kArtifactCategory, true, "Evidence for alt allele comes from one read direction only"),
      tumor_(ctx.tumor_sample) {
    // Each row is a beta shape with mean a / (a + b). The three middle rows model stray ALT reads
    // on the strand that should have none, from about 1 in 1000 for substitutions to 1 in 50000
    // for long indels.
    const double shapes[5][2] = {{1, 1}, {1, 1000}, {1, 5000}, {1, 50000}, {kFractionPseudo[0], kFractionPseudo[1]}};
    for (const auto& s : shapes) components_.push_back(SomaticClustering::Cluster::betaBinomial(s[0], s[1], 0));
}

std::vector<StrandBiasRODoriro::VarRecord> StrandBiasRODoriro::strandPosteriors(const VariantGetter& r) const {
    const VariantContext& v = *r.record;
    std::string text;
    if (const std::vector<std::string>* values = infoValues(v, "AS_SB_TABLE"))
        for (size_t i = 0; i < values->size(); ++i) text += (i ? "," : "") + (*values)[i];
    if (text.empty()) return {};
    const std::vector<std::vector<int>> groups = parseAlleleStrandCounts(r, text);
    if (groups.size() < 2) return {};
    const size_t n = v.alts.size();
    // Without a forward and reverse count for the REF and every ALT the
    // counts cannot be matched to alleles.
    if (groups.size() < n + 1) return {};
    for (const auto& g : groups)
        if (g.size() < 2) return {};
    std::vector<size_t> scored;
    for (size_t i = 0; i < n; ++i)
        if (!isSymbolicAllele(v.alts[i])) scored.push_back(i);
    if (scored.empty()) return {};
    // REF 30,20 and one ALT 10,0 give u = 40 and t = 20. Symbolic ALTs are left out of both
    // totals.
    int u = groups[0][0], t = groups[0][1];
    for (size_t i : scored) {
        u += groups[i + 1][0];
        t += groups[i + 1][1];
    }
    // One entry for each ALT, in order, so that indices still match the record. Those skipped
    // below keep posteriors of 0, which finishLearning counts as full non-artifacts.
    std::vector<VarRecord> out(n);
    // The artifact prior is split evenly between the strands: 0.001 becomes 0.0005 for each and
    // 0.999 for no artifact.
    const double logArtifact = std::log10(prior_ * 0.5), logBoth = std::log10(1 - prior_);
    for (size_t i : scored) {
        VarRecord& rec = out[i];
        rec.position = uint64_t(v.pos);
        rec.u = u;
        rec.t = t;
        rec.G = groups[i + 1][0];
        rec.H = groups[i + 1][1];
        const int diff = std::abs(v.alts[i].length - v.ref.length);
        if (rec.G + rec.H == 0 || diff > kMaxLengthDifference) continue;
        // Equal lengths use the substitution shape, a difference of 1 or 2 the short indel shape,
        // 3 or 4 the long one.
        const SomaticClustering::Cluster& off =
            components_[diff == 0 ? kSubstitution : diff < kShortIndel ? kShortIndelComponent : kLongIndelComponent];
        const SomaticClustering::Cluster& on = components_[kAltStrand];
        // A forward artifact has its ALT reads on the forward strand at the learned fraction and
        // on the reverse strand only at the stray rate; the next line swaps the strands.
        const double forward = kLog10E * (on.log_probability(rec.G, u) + off.log_probability(rec.H, t)) + logArtifact;
        const double reverse = kLog10E * (on.log_probability(rec.H, t) + off.log_probability(rec.G, u)) + logArtifact;
        // The binomials give the chance that the ALT reads split over the strands as seen if
        // strand plays no part. For u = 40, t = 20, G = 10 and H = 0 that is C(40,10) / C(60,10),
        // about 0.011.
        const double both = log10Binomial(u, rec.G) + log10Binomial(t, rec.H) - log10Binomial(u + t, rec.G + rec.H) +
                            kLog10E * components_[kBoth].log_probability(rec.G + rec.H, u + t) + logBoth;
        std::vector<double> post = {forward, reverse, both};
        normalizeLog10Probs(post, false, false);
        rec.pF = post[0];
        rec.pR = post[1];
    }
    return out;
}

std::vector<double> StrandBiasRODoriro::predict(const VariantGetter& r, const std::vector<unsigned char>&,
                                                Locus) const {
    std::vector<double> out;
    for (const VarRecord& rec : strandPosteriors(r)) out.push_back(rec.pF + rec.pR);
    return out;
}

// The E step: posteriors under the current parameters are stored by contig until finishLearning
// uses them.
void StrandBiasRODoriro::learn(const VariantGetter& r, const std::vector<double>&,
                               const std::array<std::vector<double>, 3>&, const Probabilities&) {
    std::vector<VarRecord> recs = strandPosteriors(r);
    if (recs.empty()) return;
    std::vector<VarRecord>& list = records_[r.record->chrom];
    list.insert(list.end(), recs.begin(), recs.end());
}

void StrandBiasRODoriro::merge(const RODoriro& copy) {
    for (const auto& c : static_cast<const StrandBiasRODoriro&>(copy).records_) {
        std::vector<VarRecord>& list = records_[c.first];
        list.insert(list.end(), c.second.begin(), c.second.end());
    }
}

double StrandBiasRODoriro::alleleFractionLogLikelihood(const std::vector<const VarRecord*>& candidates, double mean,
                                                       double alpha) const {
    // beta follows from alpha so that the mean stays fixed: mean 0.2 and alpha 2 give beta 8. The
    // search then varies only the spread.
    const SomaticClustering::Cluster b = SomaticClustering::Cluster::betaBinomial(alpha, alpha * (1 / mean - 1), 0);
    double total = 0;
    for (const VarRecord* rec : candidates)
        total += rec->pF * b.log_probability(rec->G, rec->u) + rec->pR * b.log_probability(rec->H, rec->t);
    return total;
}

void StrandBiasRODoriro::finishLearning() {
    double notArtifact = 0, s = 0, s2 = 0, s3 = 0;
    std::vector<const VarRecord*> candidates;
    // Floating-point sums depend on their order, so each list is sorted before it is added up. The
    // candidates point into these lists, which must not change until the fit is done.
    for (auto& c : records_) {
        // Engines append in the order their chunks finish.
        std::stable_sort(c.second.begin(), c.second.end(),
                         [](const VarRecord& a, const VarRecord& b) {
                             return std::tie(a.position, a.G, a.H, a.u, a.t) < std::tie(b.position, b.G, b.H, b.u, b.t);
                         });
        for (const VarRecord& rec : c.second) {
            notArtifact += 1 - (rec.pF + rec.pR);
            if (rec.pF + rec.pR > kCandidate) candidates.push_back(&rec);
        }
    }
    // Expected totals, weighted by the posteriors: number of artifacts, depth on the artifact
    // strand, and ALT reads on it.
    for (const VarRecord* rec : candidates) {
        s += rec->pF + rec->pR;
        s2 += rec->u * rec->pF + rec->t * rec->pR;
        s3 += rec->G * rec->pF + rec->H * rec->pR;
    }
    // With s = 9 and notArtifact = 8990 this is 10 / 10000 = 0.001.
    prior_ = (kPriorPseudo[0] + s) / (kPriorPseudo[0] + s + notArtifact + kPriorPseudo[1]);
    // With s2 = 79 and s3 = 29 the mean is 30 / 100 = 0.3. The pseudocounts keep it above 0, so 1
    // / mean is finite even without candidates.
    const double mean = (kFractionPseudo[0] + s3) / (kFractionPseudo[0] + s2 + kFractionPseudo[1]);
    const BrentOptimizer optimizer(100, 0.01, 0.01);
    alpha_ = optimizer
                 .optimize([&](double a) { return alleleFractionLogLikelihood(candidates, mean, a); }, false, 0.01,
                           100, kFractionPseudo[0])
                 .first;
    beta_ = alpha_ * (1 / mean - 1);
    // strandPosteriors reads this component, so the next pass scores with the new fraction.
    components_[kAltStrand].setShape(alpha_, beta_);
    // The stored posteriors belong to the old parameters; left in place, they would be counted
    // again in the next pass.
    records_.clear();
}

namespace {

const RODoriroParameter kNone[] = {{nullptr, 0, 0, nullptr}};
TemplateRODoriroBuilder<StrandBiasRODoriro> strandBiasBuilder("strand_bias", "Model-based strand bias artifact Filter",
                                                              kNone);

}  // namespace

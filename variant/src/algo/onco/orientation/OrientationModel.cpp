/*
 * Fits, stores and applies a mixture model with twelve states per three-base context: four F1R2
 * artifact states, four F2R1 artifact states, and hom-ref, germline het, somatic het and hom-var.
 * init() sets flat priors and the Beta distributions; fit() then repeats expectation-maximisation,
 * in which three methods turn the histograms and alt rows into expected state counts and the sums
 * become the next priors. Data of both strands is first folded onto canonical contexts, the
 * smaller of a context and its reverse complement. writePriorTable() unfolds the result to all 64
 * contexts, and posterior() scores one site with the priors held.
 */
#include "algo/onco/orientation/OrientationModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "base/OutputStaging.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "base/math/LogMath.h"
#include "readdata/io/TextLines.h"

namespace orientation {

namespace {

// log10(e): multiplying by it turns a natural logarithm into a base-10 one, dividing turns it
// back.
constexpr double kLog10E = 0.4342944819032518;
// Log score of a state that does not apply. It is finite, so it can take part in sums, yet low
// enough for the state's share to vanish beside a scored one.
constexpr double kUnscored = -1000000.0;
// The order must match the codes 0 to 3 of baseCode(), since makeContexts() and contextIndex()
// have to number contexts alike.
const char kBases[] = "ACGT";

// Reads i as three base-4 digits: 27 is 1, 2, 3 and gives "CGT", for which contextIndex() returns
// 27 again. So in the full list a context stands at its own index.
std::vector<std::string> makeContexts(bool canonicalOnly) {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
        const std::string c{kBases[i >> 4], kBases[(i >> 2) & 3], kBases[i & 3]};
        // A three-letter context cannot equal its reverse complement, because its middle base
        // would have to pair with itself. The 64 contexts thus form 32 pairs, and one of each pair
        // is kept.
        if (!canonicalOnly || c <= reverseComplement(c)) out.push_back(c);
    }
    return out;
}

// Gives six keys per context, three alts in two orientations. A key such as "ACG_T_F1R2" has its
// alt at index 4 and the digit that tells the orientation at index 7; altPartner() and
// singleAltResponsibilities() read those positions.
std::vector<std::string> makeAltKeys(const std::vector<std::string>& contexts) {
    std::vector<std::string> out;
    for (const std::string& c : contexts)
        for (const char a : std::string(kBases)) {
            if (a == c[1]) continue;
            out.push_back(c + "_" + a + "_F1R2");
            out.push_back(c + "_" + a + "_F2R1");
        }
    return out;
}

}  // namespace

// Only codes 0 to 3 are plain bases; callers test for that range before they use a code as an
// index or a state.
int baseCode(char c) {
    switch (c) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        case 'N': case 'n': return 4;
        case 'D': case 'd': return 5;
        default: return 78;
    }
}

// Returns upper case whatever the case of the input, and 'N' for letters without a complement.
char complementBase(char c) {
    const int code = baseCode(c);
    return code < 4 ? "TGCA"[code] : 'N';
}

std::string reverseComplement(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) c = complementBase(c);
    return out;
}

// Built once, on the first call, and kept for the life of the program, so the reference stays
// valid.
const std::vector<std::string>& allContexts() {
    static const std::vector<std::string> v = makeContexts(false);
    return v;
}

const std::vector<std::string>& canonicalContexts() {
    static const std::vector<std::string> v = makeContexts(true);
    return v;
}

const std::vector<std::string>& altKeys() {
    static const std::vector<std::string> v = makeAltKeys(allContexts());
    return v;
}

const std::vector<std::string>& canonicalAltKeys() {
    static const std::vector<std::string> v = makeAltKeys(canonicalContexts());
    return v;
}

// "GAT" has the reverse complement "ATC", which sorts first, so both map to "ATC".
std::string canonicalOf(const std::string& context) {
    const std::string rc = reverseComplement(context);
    return context <= rc ? context : rc;
}

// Returns 0 to 63, or -1 at the first letter that is not a plain base; the argument needs no
// terminating zero.
int contextIndex(const char* c) {
    int index = 0;
    for (int i = 0; i < 3; ++i) {
        const int code = baseCode(c[i]);
        if (code > 3) return -1;
        index = index * 4 + code;
    }
    return index;
}

// An F1R2 artifact state has the number of its alt base, 0 to 3; the F2R1 states of f2r1State()
// follow at 4 to 7.
int f1r2State(char alt) {
    const int code = baseCode(alt);
    return code < 4 ? code : kNoState;
}

int f2r1State(char alt) {
    const int code = baseCode(alt);
    return code < 4 ? code + 4 : kNoState;
}

// Sets the limits and drops the counts; storage grows again in add() and addAll() as bins are
// used.
void HistogramSet::reset(const std::vector<std::string>& keys, int32_t maxDepth) {
    keys_ = keys;
    maxDepth_ = maxDepth;
    counts_.clear();
}

// Summed in 64 bits, as many 32-bit bins together can exceed the range of one.
uint64_t HistogramSet::total(size_t key) const {
    uint64_t sum = 0;
    for (size_t b = 0; b < usedBins(); ++b) sum += counts_[b * keys_.size() + key];
    return sum;
}

// Counts lie bin by bin, with one value per key in each bin, so growing by deeper bins leaves
// existing offsets alone. With 64 keys, bin 9 needs 640 values and key 3 of it sits at 579. A zero
// count returns early and allocates nothing. The bin is not checked against maxDepth.
void HistogramSet::add(size_t key, size_t bin, uint32_t n) {
    if (!n) return;
    if (bin >= usedBins()) counts_.resize((bin + 1) * keys_.size(), 0);
    counts_[bin * keys_.size() + key] += n;
}

// Adds by position, so both sets must have the same keys in the same order. They may reach
// different depths, because the shorter one ends at a bin boundary.
void HistogramSet::addAll(const HistogramSet& other) {
    if (other.counts_.size() > counts_.size()) counts_.resize(other.counts_.size(), 0);
    for (size_t i = 0; i < other.counts_.size(); ++i) counts_[i] += other.counts_[i];
}

namespace {

// Folds each key of `to` together with its partner key of `all`.
HistogramSet collapse(const HistogramSet& all, const std::vector<std::string>& to,
                      std::string (*partner)(const std::string&)) {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < all.keys().size(); ++i) index[all.keys()[i]] = i;
    HistogramSet out(to, all.maxDepth());
    for (size_t k = 0; k < to.size(); ++k)
        for (const std::string& from : {to[k], partner(to[k])}) {
            auto it = index.find(from);
            if (it == index.end()) continue;
            for (size_t b = 0; b < all.usedBins(); ++b) out.add(k, b, all.count(it->second, b));
        }
    return out;
}

std::string refPartner(const std::string& c) { return reverseComplement(c); }

// The same event seen from the other strand: context and alt are complemented and the orientation
// flips, so "ACG_T_F1R2" becomes "CGT_A_F2R1".
std::string altPartner(const std::string& key) {
    const std::string context = key.substr(0, 3);
    const char alt = complementBase(key[4]);
    return reverseComplement(context) + "_" + alt + (key[7] == '1' ? "_F2R1" : "_F1R2");
}

}  // namespace

HistogramSet collapseRefHistograms(const HistogramSet& all) {
    return collapse(all, canonicalContexts(), refPartner);
}

HistogramSet collapseAltHistograms(const HistogramSet& all) {
    return collapse(all, canonicalAltKeys(), altPartner);
}

// On the other strand F1R2 reads count as F2R1, so each F1R2 count becomes the rest of its total.
// Context TTT with alt C, 10 of 30 ref reads and 4 of 5 alt reads in F1R2 becomes AAA with alt G,
// 20 of 30 and 1 of 5. The depth is unchanged.
void canonicaliseAltRow(ContextSite& row) {
    const std::string c(row.context, 3);
    const std::string canonical = canonicalOf(c);
    if (canonical == c) return;
    memcpy(row.context, canonical.data(), 3);
    row.ref_f1r2 = row.ref_count - row.ref_f1r2;
    row.alt_f1r2 = row.alt_count - row.alt_f1r2;
    row.alt = complementBase(row.alt);
}

// lnB is a cached value of both parameters, so they must be changed through this method together.
// Both have to be positive.
void BetaDist::set(double a, double b) {
    alpha = a;
    beta = b;
    lnB = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
}

// Natural log of the beta-binomial probability of k hits in n trials. The binomial term comes in
// base 10 and is converted before it is added. With alpha and beta both 1, n = 1 and k = 1 give
// ln(1/2).
double BetaDist::logPmf(int32_t n, int32_t k) const {
    return std::lgamma(k + alpha) + std::lgamma(n - k + beta) - std::lgamma(n + alpha + beta) +
           log10Binomial(n, k) / kLog10E - lnB;
}

void OrientationPriorModel::setupBetas() {
    afBetas.assign(kStates, BetaDist());
    f1r2Betas.assign(kStates, BetaDist());
    for (int s = 0; s < 8; ++s) {
        afBetas[size_t(s)].set(artifactAfAlpha, artifactAfBeta);
        // F2R1 artifacts use the F1R2 distribution with its parameters swapped, which mirrors it
        // around one half.
        if (s < 4) f1r2Betas[size_t(s)].set(artifactF1r2Alpha, artifactF1r2Beta);
        else f1r2Betas[size_t(s)].set(artifactF1r2Beta, artifactF1r2Alpha);
    }
    afBetas[8].set(homRefAfAlpha, homRefAfBeta);
    afBetas[9].set(germlineAf, germlineAf);
    afBetas[10].set(somaticAfAlpha, somaticAfBeta);
    // Hom-var is the mirror of hom-ref: the alt fraction of one is distributed as the ref fraction
    // of the other.
    afBetas[11].set(homRefAfBeta, homRefAfAlpha);
    for (size_t s = 8; s < 12; ++s) f1r2Betas[s].set(balancedF1r2, balancedF1r2);
}

// Must run before fit(), which relies on the active list, the pseudocounts and the Beta
// distributions set here.
void OrientationPriorModel::init() {
    active = canonicalContexts();
    for (const std::string& c : active) {
        const int r = baseCode(c[1]);
        StateVector p, lp;
        p.fill(0.1);
        lp.fill(std::log(0.1));
        // A base cannot be an alt of itself, so the two artifact states of the middle base get no
        // prior. The other ten states at 0.1 each add up to 1.
        p[size_t(r)] = p[size_t(r + 4)] = 0;
        // Stands in for the logarithm of 0, which would be minus infinity.
        lp[size_t(r)] = lp[size_t(r + 4)] = kUnscored;
        // The starting prior also serves as pseudocounts, which weigh as much as one site in each
        // update.
        pseudoCounts[c] = p;
        priors[c] = p;
        logPriors[c] = lp;
    }
    setupBetas();
    for (const std::string& c : active) refExamples[c] = altExamples[c] = examples[c] = 0;
}

namespace {

// A context without priors is an error here, not an empty result, so callers must pass one that
// was initialised or loaded.
const StateVector& logPriorsOf(const std::map<std::string, StateVector>& logPriors, const std::string& context) {
    auto it = logPriors.find(context);
    if (it == logPriors.end()) throw RuntimeError("Un-recognized reference encountered.");
    return it->second;
}

// Probabilities from natural-log scores.
StateVector normalised(StateVector scores) {
    // The helper below works on base-10 logs, so the scores are scaled first.
    for (double& s : scores) s *= kLog10E;
    normalizeLog10Probs(scores.data(), scores.data() + kStates, false, false);
    return scores;
}

// The artifact states an alt can take at a middle base: none for the
// reference base itself or a letter other than A, C, G, T.
bool scoresArtifact(int alt, int middle) { return alt < 4 && alt != middle; }

// fma rounds once for each product and sum; a separate multiply and add could change the last bits
// of the fitted priors.
void addWeighted(StateVector& sum, const StateVector& v, double w) {
    for (int s = 0; s < kStates; ++s) sum[size_t(s)] = std::fma(v[size_t(s)], w, sum[size_t(s)]);
}

}  // namespace

// Multiplies prior, allele-fraction and F1R2 likelihoods as sums of logs, then normalises over the
// states. After init() only canonical contexts have priors, so a site must be canonicalised before
// the call; a table from loadPriorTable() has an entry for each context it lists.
StateVector OrientationPriorModel::posterior(const std::string& context, char alt, int32_t altCount, int32_t altF1r2,
                                             int32_t depth, bool excludeHomRef) const {
    StateVector score;
    score.fill(kUnscored);
    const StateVector& lp = logPriorsOf(logPriors, context);
    const int a = baseCode(alt), r = baseCode(context.size() > 1 ? context[1] : 'N');
    auto scoreState = [&](int s) {
        score[size_t(s)] = lp[size_t(s)] + afBetas[size_t(s)].logPmf(depth, altCount) +
                           f1r2Betas[size_t(s)].logPmf(altCount, altF1r2);
    };
    // An alt can come only from the two artifact states of its own base; the remaining artifact
    // states stay unscored.
    if (scoresArtifact(a, r)) {
        scoreState(a);
        scoreState(a + 4);
    }
    for (int s = 8; s < kStates; ++s) scoreState(s);
    for (double& s : score) s *= kLog10E;
    // Takes hom-ref out before the normalisation, so the other states share the whole probability
    // between them.
    if (excludeHomRef) score[kHomRef] = -std::numeric_limits<double>::infinity();
    normalizeLog10Probs(score.data(), score.data() + kStates, false, false);
    return score;
}

// Sites without alt reads cannot tell artifact states apart, so only states 8 to 11 are scored.
std::map<std::string, StateVector> OrientationPriorModel::refResponsibilities(const HistogramSet& ref) const {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < ref.keys().size(); ++i) index[ref.keys()[i]] = i;
    // Reference-only sites: no alt read at any depth.
    std::vector<StateVector> lik(ref.usedBins());
    // The likelihood depends on depth and state but not on the context, so one table serves all
    // contexts. Bin b stands for depth b + 1.
    for (size_t b = 0; b < lik.size(); ++b)
        for (int s = 8; s < kStates; ++s)
            lik[b][size_t(s)] = afBetas[size_t(s)].logPmfZero(int32_t(b + 1)) + f1r2Betas[size_t(s)].logPmfZero(0);
    std::map<std::string, StateVector> out;
    for (const std::string& c : active) {
        auto it = index.find(c);
        if (it == index.end()) continue;
        const StateVector& lp = logPriorsOf(logPriors, c);
        StateVector& sum = out[c];
        sum.fill(0);
        for (size_t b = 0; b < ref.usedBins(); ++b) {
            // All w sites of a bin have the same posterior, so it is computed once and weighted by
            // w.
            const uint32_t w = ref.count(it->second, b);
            if (!w) continue;
            StateVector score;
            score.fill(kUnscored);
            for (int s = 8; s < kStates; ++s) score[size_t(s)] = lp[size_t(s)] + lik[b][size_t(s)];
            addWeighted(sum, normalised(score), double(w));
        }
    }
    return out;
}

std::map<std::string, StateVector> OrientationPriorModel::singleAltResponsibilities(const HistogramSet& alt) const {
    // One alt read at depth b + 1: allele-fraction and F1R2 terms per state,
    // the latter for an F1R2 read [0] and an F2R1 read [1].
    std::vector<StateVector> afLik(alt.usedBins());
    StateVector f1r2Lik[2];
    for (size_t b = 0; b < afLik.size(); ++b)
        for (int s = 0; s < kStates; ++s) afLik[b][size_t(s)] = afBetas[size_t(s)].logPmf(int32_t(b + 1), 1);
    // With a single alt read the F1R2 count is 1 of 1 or 0 of 1, so two vectors cover both cases
    // at any depth.
    for (int s = 0; s < kStates; ++s) {
        f1r2Lik[0][size_t(s)] = f1r2Betas[size_t(s)].logPmf(1, 1);
        f1r2Lik[1][size_t(s)] = f1r2Betas[size_t(s)].logPmf(1, 0);
    }
    std::map<std::string, StateVector> out;
    for (const std::string& c : active) {
        const StateVector& lp = logPriorsOf(logPriors, c);
        const int middle = baseCode(c[1]);
        StateVector& sum = out[c];
        sum.fill(0);
        for (size_t k = 0; k < alt.keys().size(); ++k) {
            const std::string& key = alt.keys()[k];
            // A context has six keys, found by their first three letters. The length test guards
            // the reads at indexes 4 and 7.
            if (key.size() < 8 || key.compare(0, 3, c) != 0) continue;
            const int a = baseCode(key[4]);
            if (!scoresArtifact(a, middle)) continue;
            const StateVector& orient = f1r2Lik[key[7] == '1' ? 0 : 1];
            for (size_t b = 0; b < alt.usedBins(); ++b) {
                const uint32_t w = alt.count(k, b);
                if (!w) continue;
                StateVector score;
                score.fill(kUnscored);
                for (int s : {a, a + 4, 8, 9, 10, 11})
                    score[size_t(s)] = lp[size_t(s)] + afLik[b][size_t(s)] + orient[size_t(s)];
                addWeighted(sum, normalised(score), double(w));
            }
        }
    }
    return out;
}

// These sites differ in alt count, F1R2 count and depth, so each row is scored by itself with
// weight 1. A context that is not a key of rows gets no entry, and fit() then adds nothing for it.
std::map<std::string, StateVector> OrientationPriorModel::altRowResponsibilities(const AltRows& rows) const {
    std::map<std::string, StateVector> out;
    for (const std::string& c : active) {
        auto it = rows.find(c);
        if (it == rows.end()) continue;
        const StateVector& lp = logPriorsOf(logPriors, c);
        const int middle = baseCode(c[1]);
        StateVector& sum = out[c];
        sum.fill(0);
        for (const ContextSite& row : it->second) {
            const int a = baseCode(row.alt);
            StateVector score;
            score.fill(kUnscored);
            auto scoreState = [&](int s) {
                score[size_t(s)] = lp[size_t(s)] + afBetas[size_t(s)].logPmf(row.depth, row.alt_count) +
                                   f1r2Betas[size_t(s)].logPmf(row.alt_count, row.alt_f1r2);
            };
            // A row whose alt is the middle base itself is scored on the four non-artifact states
            // alone.
            if (scoresArtifact(a, middle)) {
                scoreState(a);
                scoreState(a + 4);
            }
            for (int s = 8; s < kStates; ++s) scoreState(s);
            addWeighted(sum, normalised(score), 1.0);
        }
    }
    return out;
}

// Expects histograms already collapsed to canonical keys and rows grouped by canonical context,
// since active holds canonical contexts only. Returns the contexts that had not converged when the
// iterations ran out; an empty list means that all did.
std::vector<std::string> OrientationPriorModel::fit(const HistogramSet& ref, const HistogramSet& alt,
                                                    const AltRows& rows) {
    // The totals are added to the counters, so a second fit() without init() in between would
    // count its examples on top of the first.
    for (size_t k = 0; k < ref.keys().size(); ++k) refExamples[ref.keys()[k]] += int32_t(ref.total(k));
    for (size_t k = 0; k < alt.keys().size(); ++k) altExamples[alt.keys()[k].substr(0, 3)] += int32_t(alt.total(k));
    for (const auto& r : rows) altExamples[r.first] += int32_t(r.second.size());
    for (const std::string& c : active) examples[c] = refExamples[c] + altExamples[c];

    for (int iteration = 0; iteration < maxIterations && !active.empty(); ++iteration) {
        // All three sums are taken from the priors of the previous round before any prior changes.
        const auto refSums = refResponsibilities(ref);
        const auto singleSums = singleAltResponsibilities(alt);
        const auto rowSums = altRowResponsibilities(rows);
        std::vector<std::string> still;
        for (const std::string& c : active) {
            // Starting from the pseudocounts keeps the total above zero. A context without data
            // sums to 1, gets its flat prior back and so shows practically no change.
            StateVector sum = pseudoCounts[c];
            for (const auto* part : {&refSums, &singleSums, &rowSums}) {
                auto it = part->find(c);
                if (it == part->end()) continue;
                for (int s = 0; s < kStates; ++s) sum[size_t(s)] = it->second[size_t(s)] + sum[size_t(s)];
            }
            double total = 0;
            for (double v : sum) total += v;
            StateVector& p = priors[c];
            StateVector& lp = logPriors[c];
            double change = 0;
            for (int s = 0; s < kStates; ++s) {
                const double next = sum[size_t(s)] / total;
                // The change must be added up before p is overwritten. It is compared as the
                // Euclidean distance between old and new priors.
                change += (next - p[size_t(s)]) * (next - p[size_t(s)]);
                p[size_t(s)] = next;
                // The two states of the reference base can reach log(0), minus infinity, without
                // harm, because scoresArtifact() keeps them from being scored.
                lp[size_t(s)] = std::log(next);
            }
            if (std::sqrt(change) > tolerance) still.push_back(c);
        }
        // Converged contexts leave the list and keep their priors, so later rounds spend no work
        // on them.
        active.swap(still);
    }
    return active;
}

void OrientationPriorModel::writePriorTable(const std::string& path, const std::string& sample,
                                            const std::string& algo, const std::string& shownPath) const {
    FILE* fp = fopenRunFile(path.c_str());
    if (!fp) throw InvalidArgument(algo + ": cannot open file " + shownPath + ", " + strerror(errno));
    fprintf(fp, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    fprintf(fp,
            "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
            "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n");
    const StateVector zero{};
    for (const std::string& c : allContexts()) {
        const std::string canonical = canonicalOf(c);
        auto it = priors.find(canonical);
        const StateVector& k = it == priors.end() ? zero : it->second;
        // Only canonical contexts have fitted priors; the other strand's row is derived by
        // swapping. For TTT, f1r2_a takes f2r1_t of AAA and f2r1_a takes f1r2_t, while the four
        // genotype states stay the same.
        StateVector shown = k;
        if (canonical != c)
            for (int a = 0; a < 4; ++a) {
                // Seen from the other strand: orientation and alt swap.
                shown[size_t(a)] = k[size_t(4 + (3 - a))];
                shown[size_t(4 + a)] = k[size_t(3 - a)];
            }
        fprintf(fp, "%s\t%s", c.c_str(), reverseComplement(c).c_str());
        for (double v : shown) fprintf(fp, "\t%g", v);
        auto count = [](const std::map<std::string, int32_t>& m, const std::string& key) {
            auto f = m.find(key);
            return f == m.end() ? 0 : f->second;
        };
        // Both rows of a strand pair show the counts of the canonical context, so adding up the
        // column counts each example twice.
        fprintf(fp, "\t%d\t%d\n", count(examples, canonical), count(altExamples, canonical));
    }
    // The writes above are not checked one by one; a failure in any of them leaves the error flag
    // set until here.
    const bool failed = ferror(fp) != 0;
    if (fclose(fp) != 0 || failed)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), shownPath.c_str(), strerror(errno)));
}

// Fills only priors and logPriors. posterior() also reads the Beta distributions, which
// setupBetas() provides.
void OrientationPriorModel::loadPriorTable(const std::string& path, const std::string& tumorSample) {
    const char* const kFile = " orientation bias prior table file ";
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) throw InvalidArgument(std::string("Cannot open") + kFile + path + ", " + strerror(errno));
    // Cleared first, so no context of an earlier fit or table remains beside the loaded ones.
    priors.clear();
    logPriors.clear();
    bool header = false;
    std::string line;
    std::string_view text;
    for (int lineNo = 1; in->next(&text); ++lineNo) {
        line.assign(text);
        if (in->lineEnded()) line += '\n';
        const size_t length = line.size() - (line.back() == '\n' ? 1 : 0);
        // The sample name and the last prior would keep the '\r'.
        if (endsInCarriageReturn(line.c_str(), length))
            throw InvalidArgument(crlfLineEndsMessage("Orientation bias prior table", path) + " (line " +
                                  std::to_string(lineNo) + ")");
        if (line[0] == '#') {
            header = true;
            const size_t at = line.find("SAMPLE=");
            if (at != std::string::npos) {
                std::string name = line.substr(at + 7);
                if (!name.empty() && name.back() == '\n') name.pop_back();
                // Priors belong to one sample, so a table made for another one is refused. A '#'
                // line without "SAMPLE=" is accepted unchecked.
                if (name != tumorSample)
                    throw InvalidArgument(std::string("Sample name in") + kFile + path +
                                          " does not match tumor sample name. It is " + name + ", the tumor sample " +
                                          tumorSample);
            }
            continue;
        }
        // Skips the column line, recognised by the word "context" anywhere in it.
        if (line.find("context") != std::string::npos) continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string context = line.substr(0, tab);
        // The priors start after the second tab; the reverse complement between the two tabs is
        // not read.
        const size_t second = line.find('\t', tab + 1);
        StateVector values{};
        int n = 0;
        // Stops after twelve values, so the example counts at the end of a row are neither read
        // nor required.
        for (size_t at = second; at != std::string::npos && n < kStates; at = line.find('\t', at + 1)) {
            // For the last field the inner find returns npos, which makes the length large enough
            // for substr to run to the end of the line.
            std::string field = line.substr(at + 1, line.find('\t', at + 1) - at - 1);
            if (!field.empty() && field.back() == '\n') field.pop_back();
            // A prior is a probability, the whole field: a damaged one is
            // never read by its prefix.
            double value = 0;
            if (readFiniteDouble(field.c_str(), &value, 0, 1) != NumberText::Ok)
                throw InvalidArgument(std::string("Invalid number in") + kFile + path + ": \"" + field +
                                      "\" (not a probability from 0 to 1)");
            values[size_t(n++)] = value;
        }
        if (n < kStates)
            throw InvalidArgument(std::string("Incomplete line in") + kFile + path + ": line " +
                                  std::to_string(lineNo) + " has " + std::to_string(n) + " of its " +
                                  std::to_string(kStates) + " priors");
        StateVector logs;
        // A prior of 0 becomes minus infinity, which rules the state out in posterior().
        for (int s = 0; s < kStates; ++s) logs[size_t(s)] = std::log(values[size_t(s)]);
        // A repeated context replaces the earlier line: the table's own rule,
        // which lets a user override a context by appending it.
        priors[context] = values;
        logPriors[context] = logs;
    }
    // Any line starting with '#' counts as a header; a file without one is reported as empty even
    // if it has rows.
    if (!header) throw RuntimeError(std::string("Empty") + kFile + path);
}

}  // namespace orientation

/*
 * Scores a UMI family against a branching model of PCR copying, for bases and for indel lengths,
 * and gathers the counts such models are trained on. The scoring side turns rates into tables in
 * setup, then multiplies a likelihood array in place for each family; read pairs are first reduced
 * to single readings. The training side samples each column down to eight readings, tallies them
 * without a lock and folds the tally into its site under a striped lock. Scratch vectors are kept
 * per thread, so scoring does not share buffers between threads.
 */
#include "algo/umi/model/UmiBranchTreeModel.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/Exception.h"
#include "base/math/LogMath.h"

namespace UMI_MODEL {

// Holds 0! to 20!, the last factorial that fits a signed 64-bit integer. Zero until this file's
// static initialisation has run, so multinomial must not be called from static initialisers
// elsewhere.
int64_t factorialTable[21];

// Row n - 1 holds the first eight indices of a shuffled 0..n-1. Shuffling indices with the same
// seed picks the same members as shuffling the readings themselves, so sampleInto can skip the
// shuffle for families of up to 256.
const ShuffleRows& shuffleTable() {
    // 256 seeded generators: built on first use, not at every driver start.
    static const struct Rows {
        ShuffleRows rows;
        Rows() {
            int32_t a[256];
            for (int n = 1; n <= 256; ++n) {
                std::iota(a, a + n, 0);
                std::mt19937 g(kSampleSeed);
                familyShuffle(a, (uint64_t)n, g);
                for (int j = 0; j < 8; ++j) rows[n - 1][j] = j < n ? a[j] : 0;
            }
        }
    } t;
    return t.rows;
}

namespace {
struct TablesAtStartUp {
    TablesAtStartUp() {
        factorialTable[0] = 1;
        for (int k = 1; k <= 20; ++k) factorialTable[k] = factorialTable[k - 1] * k;
    }
} tablesAtStartUp;
}  // namespace

// The number of orderings n! / (k0! k1! k2! k3!); the four counts must add up to n. For n = 6 and
// counts 5 and 1 it is 720 / 120 = 6.
double multinomial(int n, const int k[4]) {
    if (n <= 20) {
        int64_t d = 1;
        for (int i = 0; i < 4; ++i) {
            assert(k[i] >= 0 && k[i] <= n);
            d *= factorialTable[k[i]];
        }
        return (double)(factorialTable[n] / d);
    }
    // Past 20 the factorials overflow, so the quotient is formed as a difference of logarithms and
    // is no longer an exact integer.
    double l = log10Factorial(n);
    for (int i = 0; i < 4; ++i)
        if (k[i] > 0) l -= log10Factorial(k[i]);
    return std::pow(10.0, l);
}

// ---------------------------------------------------------------------------
// PCRAsBranchTreeBaseErrorModel

namespace {
// One way the family's molecules could be spread over the bases, and its
// weight.
struct Configuration {
    int a[4];
    double w;
};

// Per-thread scratch of the scoring path: nothing is allocated once warm.
struct BaseScratch {
    std::vector<uint8_t> quals[4];
    std::vector<Configuration> configs;
    std::vector<bq_t> converted;
    // applySingles builds at most eight configurations: the readings as they are, up to four with
    // a single base, and up to three with one reading moved.
    BaseScratch() { configs.reserve(16); }
};

// One instance per thread lets const scoring methods run side by side. A nested call on the same
// thread shares it, so a method must not hold one of these vectors across a call that refills it.
BaseScratch& baseScratch() {
    static thread_local BaseScratch s;
    return s;
}
}  // namespace

PCRAsBranchTreeBaseErrorModel::PCRAsBranchTreeBaseErrorModel() = default;
PCRAsBranchTreeBaseErrorModel::~PCRAsBranchTreeBaseErrorModel() = default;

const double* PCRAsBranchTreeBaseErrorModel::lookupOne(int a, int b) const {
    assert(simple_model);
    return simple_model->lookupOne(a, b);
}

const double* PCRAsBranchTreeBaseErrorModel::lookupPair(int a1, int b1, int a2, int b2) const {
    assert(simple_model);
    return simple_model->lookupPair(a1, b1, a2, b2);
}

// Builds two tables that differ in their rate: simple_model includes errRate and answers the
// lookups, while seq_model uses rate 0 and leaves sequencing error alone, which is what setup
// needs for merging mates.
void PCRAsBranchTreeBaseErrorModel::initLookupTable(int aux, bool withPairs, double errRate) {
    simple_model.reset(new SimpleBaseErrorModelWithLookupTable());
    simple_model->initLookupTable(aux, withPairs, errRate);
    seq_model.reset(new SimpleBaseErrorModelWithLookupTable());
    seq_model->initLookupTable(aux, withPairs, 0.0);
}

// The integer nearest to -10 log10 g (halves to even), 255 for g < 1e-25.
static uint8_t consensusQual(const double* v, int agreeIndex) {
    const double g = 1.0 - v[agreeIndex] / (v[0] + v[1] + v[2] + v[3]);
    // Keeps log10 away from 0. One minus a double just below 1 is at least about 1e-16, so a
    // result other than 255 is at most about 160 and fits the byte.
    if (g < 1e-25) return 255;
    return (uint8_t)std::nearbyint(-10.0 * std::log10(g));
}

// Replaces the whole model from n rates; the first one is the per-copy rate mu0 of applySingles.
// Scoring and lookups need this to have run.
void PCRAsBranchTreeBaseErrorModel::setup(int aux, const double* r, int n) {
    if (n < 1) throw InvalidArgument("PCRAsBranchTreeBaseErrorModel: needs at least one rate");
    rates.assign(r, r + n);
    log_rates.resize(n);
    // A third of the rate, as an error can lead to any of three other bases.
    for (int i = 0; i < n; ++i) log_rates[i] = std::log10(r[i] / 3.0);
    qual_err.resize(100);
    for (int q = 0; q < 100; ++q) qual_err[q] = std::pow(10.0, -q / 10.0);
    seq_model.reset();
    simple_model.reset();
    initLookupTable(aux, true, r[0]);
    // Tabulates for each pair of quality bytes the quality of the merged reading. Base 0 stands
    // for the agreed base and base 1 for the dissenting one. In a disagreement the higher quality
    // goes to base 0, matching convertPairs, which keeps the base of the better mate.
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 < 256; ++q2) {
            agree_qual[q1][q2] = consensusQual(seq_model->lookupPair(0, q1, 0, q2), 0);
            const int hi = std::max(q1, q2), lo = std::min(q1, q2);
            disagree_qual[q1][q2] = consensusQual(seq_model->lookupPair(0, hi, 1, lo), 0);
        }
}

// Multiplies lik[t] by the support for true base t. A unanimous family has a closed form; a mixed
// one sums over a few ways the molecules may have looked before sequencing. Families of fewer than
// two readings go to the plain ErrorModel.
void PCRAsBranchTreeBaseErrorModel::applySingles(const std::vector<bq_t>& obs, double* lik) const {
    if (obs.size() < 2) {
        ErrorModel::applySingles(obs, lik);
        return;
    }
    BaseScratch& sc = baseScratch();
    for (auto& q : sc.quals) q.clear();
    for (const bq_t& o : obs) {
        // Quality 0 would give an error probability of 1 and a division by zero in the ratio
        // below; from quality 2 on, 1 - e stays positive.
        if (o.qual < 2) continue;
        assert(o.base >= 0 && o.base < 4);
        sc.quals[o.base].push_back(o.qual);
    }
    int c[4], n = 0, seen = 0;
    // Per base: product of (1 - e), product of e / 3, sum of e / 3, and the
    // sum of qualities.
    double pc[4], pe[4], se[4];
    int sumQ[4];
    for (int k = 0; k < 4; ++k) {
        std::vector<uint8_t>& q = sc.quals[k];
        // Sorting fixes the order of the multiplications, so the same family gives the same bits
        // whatever the order of its reads.
        std::sort(q.begin(), q.end());
        c[k] = (int)q.size();
        n += c[k];
        seen += c[k] > 0;
        pc[k] = pe[k] = 1.0;
        se[k] = 0.0;
        sumQ[k] = 0;
        for (uint8_t x : q) {
            const double e = qualErr(x);
            pc[k] *= 1.0 - e;
            pe[k] *= e / 3.0;
            se[k] += e / 3.0;
            sumQ[k] += x;
        }
    }
    const double mu0 = rates[0];
    // All counted readings show base j. This is the general sum below worked out for that case,
    // without building configurations.
    if (seen <= 1) {
        int j = 0;
        for (int k = 0; k < 4; ++k)
            if (c[k] > 0) j = k;
        double ratio = 0.0;
        for (uint8_t x : sc.quals[j]) {
            const double e = qualErr(x);
            ratio += (e / 3.0) / (1.0 - e);
        }
        // S is the weight of exactly one misread: dividing Pc by one reading's 1 - e and
        // multiplying by its e / 3 swaps that reading from right to wrong, and ratio adds this up
        // over the readings.
        const double Pc = pc[j], Pe = pe[j], S = Pc * ratio;
        const double stay = ipow(n, 1.0 - mu0);
        // Three ways to see only j when the truth is another base: each reading was misread, one
        // copying error reached the whole family, or one true molecule was misread among n - 1
        // changed ones. The factor 2 is the multinomial of the general case for two branches.
        const double other = stay * Pe + rate(n) / 3.0 * Pc + S * (1.0 - mu0) * 2.0 * rate(n - 1) / 3.0;
        for (int t = 0; t < 4; ++t) lik[t] *= t == j ? stay * Pc : other;
        return;
    }

    // The base with the largest quality sum; on a tie the higher index wins.
    int m = 0;
    for (int k = 0; k < 4; ++k)
        if (sumQ[k] >= sumQ[m]) m = k;
    const double M = multinomial(n, c);
    std::vector<Configuration>& cf = sc.configs;
    cf.clear();
    // First configuration: each reading is correct, so the molecules are spread exactly as
    // observed.
    cf.push_back({{c[0], c[1], c[2], c[3]}, pc[0] * pc[1] * pc[2] * pc[3]});
    for (int j = 0; j < 4; ++j) {
        if (!c[j]) continue;
        // Each molecule was base j and the other readings are errors. M counts the arrangements:
        // for counts 5 and 1 it is 6.
        Configuration x{{0, 0, 0, 0}, M * pc[j]};
        x.a[j] = n;
        for (int k = 0; k < 4; ++k)
            if (k != j) x.w *= pe[k];
        cf.push_back(x);
    }
    for (int j = 0; j < 4; ++j) {
        if (!c[j] || j == m) continue;
        // One molecule of m was misread as j: counts 5 and 2 become 6 and 1, weighted by 6 times
        // the summed e / 3 of the readings of j.
        Configuration x{{c[0], c[1], c[2], c[3]}, 0.0};
        x.a[m] += 1;
        x.a[j] -= 1;
        x.w = x.a[m] * se[j];
        for (int k = 0; k < 4; ++k)
            if (k != j) x.w *= pc[k];
        cf.push_back(x);
    }

    double T[4] = {0, 0, 0, 0};
    for (const Configuration& x : cf) {
        // z is the number of different bases among the molecules, that is, the number of branches
        // to explain.
        int z = 0;
        for (int k = 0; k < 4; ++k) z += x.a[k] > 0;
        for (int t = 0; t < 4; ++t) {
            double L = 1.0;
            for (int k = 0; k < 4; ++k) {
                if (x.a[k] <= 0) continue;
                if (k == t) {
                    int parts[4];
                    for (int i = 0; i < 4; ++i) parts[i] = i == t ? x.a[t] : (x.a[i] > 0 ? 1 : 0);
                    // The true base keeps a[t] unchanged copies while each other base counts as
                    // one branch, whatever its size. Molecules 5 and 1 with the larger one true
                    // give (1 - mu0)^5 times 6!/(5! 1!) = 6, times a third of the rate for the
                    // branch of one.
                    L *= ipow(x.a[t], 1.0 - mu0) * multinomial(x.a[t] + z - 1, parts);
                } else {
                    L *= rate(x.a[k]) / 3.0;
                }
            }
            T[t] += x.w * L;
        }
    }
    // Only the ratios between the bases matter, so the totals are scaled to add up to 1 before
    // they enter lik.
    const double sum = T[0] + T[1] + T[2] + T[3];
    // No configuration explains the family: no information, not a division by 0.
    if (!(sum > 0.0)) return;
    for (int t = 0; t < 4; ++t) lik[t] *= T[t] / sum;
}

// Appends one reading per pair and does not clear out, so applyModel can add pairs behind the
// singles. Mates that disagree at equal quality keep the base of the first.
void PCRAsBranchTreeBaseErrorModel::convertPairs(const std::vector<bq_pair_t>& pairs, std::vector<bq_t>& out) const {
    for (const bq_pair_t& p : pairs) {
        const bq_t& a = p.first;
        const bq_t& b = p.second;
        if (a.base == b.base)
            out.push_back({a.base, agree_qual[a.qual][b.qual]});
        else
            out.push_back({b.qual > a.qual ? b.base : a.base, disagree_qual[a.qual][b.qual]});
    }
}

void PCRAsBranchTreeBaseErrorModel::applyPairs(const std::vector<bq_pair_t>& obs, double* lik) const {
    if (obs.size() < 2) {
        ErrorModel::applyPairs(obs, lik);
        return;
    }
    // The list passed to applySingles lives in the same scratch object, which works because
    // applySingles refills only quals and configs.
    std::vector<bq_t>& list = baseScratch().converted;
    list.clear();
    convertPairs(obs, list);
    applySingles(list, lik);
}

// Scores singles and merged pairs as one family, since both come from the same tree; two separate
// calls would treat them as independent. Either pointer may be null.
void PCRAsBranchTreeBaseErrorModel::applyModel(const std::vector<bq_t>* singles, const std::vector<bq_pair_t>* pairs,
                                               double* lik) const {
    std::vector<bq_t>& list = baseScratch().converted;
    list.clear();
    if (singles) list.insert(list.end(), singles->begin(), singles->end());
    if (pairs) convertPairs(*pairs, list);
    applySingles(list, lik);
}

bool PCRAsBranchTreeBaseErrorModel::write(FILE* f) const {
    if (!writeInt32(f, (int32_t)rates.size())) return false;
    for (double r : rates)
        if (!writeDouble(f, r)) return false;
    return true;
}

// Reads n_rates and the rates without trusting the count for an allocation.
static bool readRates(FILE* f, int minCount, std::vector<double>& r) {
    // The vector grows one value at a time, so a corrupt count ends at the end of the data instead
    // of in a huge allocation. Fails on the first rate that validRate rejects.
    int32_t n;
    if (!readInt32(f, n) || n < minCount) return false;
    r.clear();
    for (int32_t i = 0; i < n; ++i) {
        double x;
        if (!readDouble(f, x) || !SimpleBaseErrorModelWithLookupTable::validRate(x)) return false;
        r.push_back(x);
    }
    return true;
}

// The stored rates are read in full before setup runs, so a failed read leaves the model as it
// was. The qualities and lookup tables are not stored but rebuilt.
bool PCRAsBranchTreeBaseErrorModel::read(FILE* f) {
    std::vector<double> r;
    if (!readRates(f, 1, r)) return false;
    setup(0, r.data(), (int)r.size());
    return true;
}

// ---------------------------------------------------------------------------
// PCRAsBranchTreeIndelErrorModel

void PCRAsBranchTreeIndelErrorModel::setup(int maxLen, const double* r, int n) {
    if (n < 2) throw InvalidArgument("PCRAsBranchTreeIndelErrorModel: needs at least two rates");
    // The rates come as two halves of h, indexed by family depth; from here on the first half
    // serves j < 0 and the second j > 0.
    const int h = n / 2;
    const double ins[2] = {r[0], r[h - 1]};
    const double del[2] = {r[h], r[n - 1]};
    // Comes before the tables below, whose size and centre depend on dim.
    initTransMatrix(ins, del, maxLen, nullptr);
    rates.assign(r, r + n);
    // These point into the storage of rates and must be set again whenever that vector is assigned
    // or resized.
    first_half = rates.data();
    second_half = rates.data() + h;
    depths = h;
    // Sum of the geometric series rate x (1 + ext + ext^2 + ...), the total chance of a length
    // change in one direction: a rate of 0.01 with an extension of 0.1 gives about 0.0111.
    stay_a = rates[0] / (1.0 - del_ext);
    stay_b = rates[h] / (1.0 - ins_ext);
    stay_sum = stay_a + stay_b;

    // Room for each difference j between an observed and a true length state, from 1 - dim to dim
    // - 1, stored at column dim - 1 + j. With dim = 5, j = 0 sits in column 4 of 9.
    const int width = 2 * dim - 1;
    tree_prob.assign(h, std::vector<double>(width));
    for (int d = 1; d <= h; ++d) {
        const int p = std::min(d, h);
        std::vector<double>& row = tree_prob[d - 1];
        // A change by one step costs the rate of this depth, and each further step multiplies it
        // by the extension factor. No change means that all p readings stayed as they were, hence
        // the power.
        for (int j = 1 - dim; j <= dim - 1; ++j) {
            double v;
            if (j < 0)
                v = rates[p - 1] * std::pow(del_ext, -j - 1);
            else if (j == 0)
                v = std::pow(1.0 - stay_sum, p);
            else
                v = rates[h + p - 1] * std::pow(ins_ext, j - 1);
            row[dim - 1 + j] = v;
        }
    }
    tree_log_prob.assign(h, std::vector<double>(width));
    for (int i = 0; i < h; ++i)
        for (int u = 0; u < width; ++u) tree_log_prob[i][u] = std::log10(tree_prob[std::min(i + 1, h) - 1][u]);
}

namespace {
struct IndelScratch {
    std::vector<int> counts;
    std::vector<double> local;
    std::vector<bq_t> list;
};

IndelScratch& indelScratch() {
    static thread_local IndelScratch s;
    return s;
}
}  // namespace

// Multiplies lik[s] by the support for true length state s, where state max_len means no indel.
// Each observed length contributes one factor, with its count as the depth.
void PCRAsBranchTreeIndelErrorModel::applySingles(const std::vector<bq_t>& obs, double* lik) const {
    if (obs.size() < 2) {
        IndelErrorModel::applySingles(obs, lik);
        return;
    }
    IndelScratch& sc = indelScratch();
    sc.counts.assign(dim, 0);
    const int top = 2 * max_len;
    for (const bq_t& o : obs) {
        // Lengths beyond the modelled range count as the extreme state: with max_len 2, a reading
        // of -3 lands in state 0.
        int s = o.base + max_len;
        sc.counts[s < 0 ? 0 : (s > top ? top : s)] += 1;
    }
    const int n = (int)obs.size();
    int mode = 0;
    for (int s = 1; s < dim; ++s)
        if (sc.counts[s] > sc.counts[mode]) mode = s;
    sc.local.assign(dim, 1.0);
    // A shortcut for the unanimous family; the general loop would give the same product with its
    // single non-empty class.
    if (sc.counts[mode] == n) {
        for (int s = 0; s < dim; ++s) sc.local[s] *= treeProb(n, dim - 1 + mode - s);
    } else {
        for (int k = 0; k < dim; ++k) {
            if (!sc.counts[k]) continue;
            // The column is the centre dim - 1 plus observed minus true state: with dim 5,
            // observed 2 and true 3 it is 3, one step shorter.
            for (int s = 0; s < dim; ++s) sc.local[s] *= treeProb(sc.counts[k], dim - 1 + k - s);
        }
    }
    for (int s = 0; s < dim; ++s) lik[s] *= sc.local[s];
}

// The pairs whose mates agree, one reading each; the others are dropped.
static void agreeingPairs(const std::vector<bq_pair_t>& pairs, std::vector<bq_t>& out) {
    // The quality is filled with 0 because counting lengths in applySingles uses only the base
    // field, which carries the indel length here.
    for (const bq_pair_t& p : pairs)
        if (p.first.base == p.second.base) out.push_back({p.first.base, 0});
}

void PCRAsBranchTreeIndelErrorModel::applyPairs(const std::vector<bq_pair_t>& obs, double* lik) const {
    if (obs.size() < 2) {
        IndelErrorModel::applyPairs(obs, lik);
        return;
    }
    std::vector<bq_t>& list = indelScratch().list;
    list.clear();
    // Dropping pairs can leave fewer than two readings, in which case applySingles falls back to
    // the plain indel model.
    agreeingPairs(obs, list);
    applySingles(list, lik);
}

void PCRAsBranchTreeIndelErrorModel::applyModel(const std::vector<bq_t>* singles,
                                                const std::vector<bq_pair_t>* pairs, double* lik) const {
    if (!singles && !pairs) return;
    std::vector<bq_t>& list = indelScratch().list;
    list.clear();
    if (singles) list.insert(list.end(), singles->begin(), singles->end());
    if (pairs) agreeingPairs(*pairs, list);
    applySingles(list, lik);
}

// Multiplies out by the factor that n agreeing readings without an indel would give, without
// building the list; same column rule as applySingles with the observed state fixed at max_len.
void PCRAsBranchTreeIndelErrorModel::stateProbPowers(int n, double* out) const {
    if (dim <= 0 || n <= 0) return;
    for (int s = 0; s < dim; ++s) out[s] *= treeProb(n, dim - 1 + max_len - s);
}

bool PCRAsBranchTreeIndelErrorModel::write(FILE* f) const {
    if (!writeInt32(f, max_len) || !writeInt32(f, (int32_t)rates.size())) return false;
    for (double r : rates)
        if (!writeDouble(f, r)) return false;
    return true;
}

bool PCRAsBranchTreeIndelErrorModel::read(FILE* f) {
    // Both values are read into locals, so the model changes only once the data proved complete.
    int32_t maxLen;
    std::vector<double> r;
    // Fewer than two rates leave the tree's halves undefined.
    if (!readInt32(f, maxLen) || maxLen < 0 || maxLen > 127 || !readRates(f, 2, r)) return false;
    setup(maxLen, r.data(), (int)r.size());
    return true;
}

// ---------------------------------------------------------------------------
// Training-site records

DepthCount& DepthCount::operator+=(const DepthCount& a) {
    for (int i = 0; i < nBase && i < 4; ++i) base[i] += a.base[i];
    for (int i = 0; i < nIndel && i < 5; ++i) indel[i] += a.indel[i];
    return *this;
}

void DepthCount::reset() {
    std::fill(base, base + 4, 0);
    std::fill(indel, indel + 5, 0);
}

// Adds the counts of the same site from another accumulator; both histograms must have the same
// size. The major allele is not merged.
BaseAlleleCount& BaseAlleleCount::operator+=(const BaseAlleleCount& a) {
    assert(hist.size() == a.hist.size());
    for (int i = 0; i < 8; ++i) {
        nFamily[i] += a.nFamily[i];
        qFamily[i] += a.qFamily[i];
    }
    nObs += a.nObs;
    qObs += a.qObs;
    for (size_t i = 0; i < hist.size(); ++i) {
        hist[i].n += a.hist[i].n;
        hist[i].q += a.hist[i].q;
    }
    return *this;
}

// Clears the counts but keeps the histogram size and the major allele, so the site can be filled
// again at once.
void BaseAlleleCount::reset() {
    std::fill(nFamily, nFamily + 8, 0);
    std::fill(qFamily, qFamily + 8, 0);
    nObs = qObs = 0;
    for (HistCell& c : hist) c = HistCell();
}

IndelAlleleCount& IndelAlleleCount::operator+=(const IndelAlleleCount& a) {
    assert(hist.size() == a.hist.size());
    for (int i = 0; i < 8; ++i) {
        nFamily[i] += a.nFamily[i];
        qFamily[i] += a.qFamily[i];
    }
    nObs += a.nObs;
    nDel += a.nDel;
    nIns += a.nIns;
    for (size_t i = 0; i < hist.size(); ++i) hist[i] += a.hist[i];
    return *this;
}

void IndelAlleleCount::reset() {
    std::fill(nFamily, nFamily + 8, 0);
    std::fill(qFamily, qFamily + 8, 0);
    nObs = nDel = nIns = 0;
    std::fill(hist.begin(), hist.end(), 0);
}

// ---------------------------------------------------------------------------
// Folding families

// Histogram cell of a family of l counted readings with per-class counts.
static int familyCell(int l, const int* counts, int nClasses, int major, int maxSeen) {
    // The cell depends on the family size and on how many readings miss the major allele: of 5
    // readings with 4 major ones it is histOffset(5) + 1. With at least one major reading the
    // misses run from 0 to l - 1, which leaves slot l free for a family that agrees on another
    // allele.
    int seen = 0, largest = 0;
    for (int k = 0; k < nClasses; ++k) {
        seen += counts[k] > 0;
        largest = std::max(largest, counts[k]);
    }
    // Cell 0 takes the families the histogram cannot describe: too many classes, or a mixture
    // without any major reading.
    if (seen > maxSeen) return 0;
    assert(major < nClasses);
    const int c = counts[major];
    if (c >= 1) return histOffset(l) + (l - c);
    return largest == l ? histOffset(l) + l : 0;
}

static void foldBase(BaseAlleleCount& b, const int c[4], int l, int Q) {
    // A family with no usable reading leaves the site untouched, and a single reading counts as an
    // observation but not as a family. l is at most 8 after sampling, so l - 1 stays inside the
    // family arrays.
    if (l == 0) return;
    b.nObs += l;
    b.qObs += Q;
    if (l == 1) return;
    b.nFamily[l - 1] += 1;
    b.qFamily[l - 1] += Q;
    // Without a known major allele there is nothing to count misses against, so only the totals
    // are kept.
    if (b.major < 0) return;
    const int cell = familyCell(l, c, 4, b.major, 2);
    assert((size_t)cell < b.hist.size());
    b.hist[cell].n += 1;
    b.hist[cell].q += Q;
}

static void foldIndel(IndelAlleleCount& d, const int c[5], int l) {
    if (l == 0) return;
    d.nObs += l;
    // Classes 0 and 1 are deletions and 3 and 4 insertions; class 2 is in neither sum.
    d.nDel += c[0] + c[1];
    d.nIns += c[3] + c[4];
    if (l == 1) return;
    d.nFamily[l - 1] += 1;
    if (d.major < 0) return;
    const int cell = familyCell(l, c, 5, d.major, 3);
    assert((size_t)cell < d.hist.size());
    d.hist[cell] += 1;
}

// The readings of one column, sampled down to eight.
template <class R>
static const R* consideredReadings(const std::vector<R>& col, size_t& n) {
    // Small columns are used in place. The pointer for a larger one refers to the thread's sample
    // buffer and holds only until the next sample of the same reading type on that thread.
    if (col.size() <= 8) {
        n = col.size();
        return col.data();
    }
    const std::vector<R>& s = sampleFamily(col);
    n = s.size();
    return s.data();
}

void LocusAlleleCount::accumSingles(int tid, int length, const int32_t* colToRef,
                                    const std::vector<std::vector<bq_t>>& readings, bool isBase, int scratchSize) {
    if (tid < 0) return;
    assert((size_t)length <= readings.size());
    // Passed to each lookup of this call, so the position found for one column can serve the next.
    Index::iterator hint = index.end();
    for (int i = 0; i < length; ++i) {
        const std::vector<bq_t>& col = readings[i];
        if (col.empty()) continue;
        AlleleCount* ac = lookup(tid, colToRef[i], hint);
        if (!ac) continue;
        size_t n;
        const bq_t* r = consideredReadings(col, n);
        if (isBase) {
            int c[4] = {0, 0, 0, 0}, l = 0, Q = 0;
            for (size_t k = 0; k < n; ++k) {
                // Calls outside the four bases are left out, so l can be smaller than the sample
                // size n.
                if (r[k].base < 0 || r[k].base > 3) continue;
                c[r[k].base] += 1;
                Q += 2 * r[k].qual;
                ++l;
            }
            // The tally above is local, so the lock covers only the short fold into the shared
            // site.
            std::unique_lock<std::mutex> held = foldLocks.guard(colToRef[i]);
            foldBase(ac->base, c, l, Q);
        } else {
            int c[5] = {0, 0, 0, 0, 0};
            for (size_t k = 0; k < n; ++k) c[DepthCount::indelClass(r[k].base)] += 1;
            std::unique_lock<std::mutex> held = foldLocks.guard(colToRef[i]);
            foldIndel(ac->indel, c, (int)n);
        }
    }
}

void LocusAlleleCount::accumPairs(int tid, int length, const int32_t* colToRef,
                                  const std::vector<std::vector<bq_pair_t>>& readings, bool isBase,
                                  int scratchSize) {
    if (tid < 0) return;
    assert((size_t)length <= readings.size());
    Index::iterator hint = index.end();
    for (int i = 0; i < length; ++i) {
        const std::vector<bq_pair_t>& col = readings[i];
        if (col.empty()) continue;
        AlleleCount* ac = lookup(tid, colToRef[i], hint);
        if (!ac) continue;
        size_t n;
        const bq_pair_t* r = consideredReadings(col, n);
        if (isBase) {
            int c[4] = {0, 0, 0, 0}, l = 0;
            double q = 0.0;
            for (size_t k = 0; k < n; ++k) {
                const bq_t& a = r[k].first;
                const bq_t& b = r[k].second;
                // Only mates that agree count, and each agreeing pair makes one reading.
                if (a.base != b.base || a.base < 0 || a.base > 3) continue;
                c[a.base] += 1;
                q += 2.0 * (a.qual + b.qual + 4.77);
                ++l;
            }
            std::unique_lock<std::mutex> held = foldLocks.guard(colToRef[i]);
            // Rounded once after summing: two pairs of 30 and 30 give 259.08 and so 259, where
            // rounding each pair would give 260.
            foldBase(ac->base, c, l, (int)std::nearbyint(q));
        } else {
            int c[5] = {0, 0, 0, 0, 0}, l = 0;
            for (size_t k = 0; k < n; ++k) {
                if (r[k].first.base != r[k].second.base) continue;
                c[DepthCount::indelClass(r[k].first.base)] += 1;
                ++l;
            }
            std::unique_lock<std::mutex> held = foldLocks.guard(colToRef[i]);
            foldIndel(ac->indel, c, l);
        }
    }
}

// Call before the folding threads start, because guard hands out empty locks until then. A second
// call keeps the existing mutexes.
void SiteFoldLocks::enable() {
    if (!stripes) stripes.reset(new std::mutex[kStripes]);
}

std::unique_lock<std::mutex> SiteFoldLocks::guard(int32_t pos) const {
    if (!stripes) return std::unique_lock<std::mutex>();
    // Unrelated positions may share a mutex, which costs waiting but not correctness; a thread
    // must therefore not hold two guards at once. The cast keeps the index non-negative for any
    // position.
    return std::unique_lock<std::mutex>(stripes[uint32_t(pos) % kStripes]);
}

void LocusAlleleCount::reset() {
    LocusStatWithIterval<AlleleCount>::reset();
    duplex.reset();
}

// ---------------------------------------------------------------------------
// Duplex agreement

std::pair<int, int> strandConsensus(const std::vector<bq_t>& readings) {
    // Majority base of one strand, with ties going to the lower index, and a score that adds the
    // qualities of agreeing readings and subtracts the others. Two readings of 30 for one base and
    // one of 20 for another score 40. Quality 0 readings count for nothing.
    int count[4] = {0, 0, 0, 0};
    for (const bq_t& r : readings) {
        if (!r.qual) continue;
        assert(r.base >= 0 && r.base < 4);
        count[r.base] += 1;
    }
    int major = 0;
    for (int k = 1; k < 4; ++k)
        if (count[k] > count[major]) major = k;
    int score = 0;
    for (const bq_t& r : readings)
        if (r.qual) score += r.base == major ? r.qual : -(int)r.qual;
    return {major, score};
}

// One value carried by every reading of the column, or false.
static bool oneValue(const std::vector<bq_t>& col, int& v) {
    // The column must not be empty; accumBQ checks for at least three readings first.
    v = col.front().base;
    for (const bq_t& r : col)
        if (r.base != v) return false;
    return true;
}

// Expects the two strands of a molecule in consecutive calls per isBase value: the first is
// stored, the second compared with it and the store emptied. Bases and indels have separate
// stores, so their calls may interleave.
void DuplexCount::accumBQ(const std::vector<std::vector<bq_t>>& vbq, int isBase, const std::vector<char>* atSite) {
    if (!enabled) return;
    // Without a mask each column counts; with one, columns past its end are skipped.
    const auto skip = [atSite](size_t i) { return atSite && (i >= atSite->size() || !(*atSite)[i]); };
    if (isBase) {
        if (vbqBase.empty()) {
            vbqBase = vbq;
            return;
        }
        // Strands of different consensus lengths have no common columns.
        if (vbqBase.size() != vbq.size()) {
            vbqBase.clear();
            return;
        }
        for (size_t i = 0; i < vbq.size(); ++i) {
            const size_t size1 = vbqBase[i].size(), size2 = vbq[i].size();
            if (size1 < 3 || size2 < 3 || skip(i)) continue;
            const std::pair<int, int> a = strandConsensus(vbqBase[i]);
            const std::pair<int, int> b = strandConsensus(vbq[i]);
            // Both strands need a clear majority: three agreeing readings of quality 20 score 60
            // and pass, while 20, 20 and 19 score 59 and do not.
            if (a.second <= 59 || b.second <= 59) continue;
            nDuplex += 1;
            nDiff += a.first != b.first;
            // Families of 3 go to cell 0, and those of 18 or more share cell 15.
            famHist[std::min<size_t>(size1 - 3, 15)] += 1;
            famHist[std::min<size_t>(size2 - 3, 15)] += 1;
        }
        vbqBase.clear();
        return;
    }
    if (vbqIndel.empty()) {
        vbqIndel = vbq;
        return;
    }
    if (vbqIndel.size() != vbq.size()) {
        vbqIndel.clear();
        return;
    }
    for (size_t i = 0; i < vbq.size(); ++i) {
        if (vbqIndel[i].size() < 3 || vbq[i].size() < 3 || skip(i)) continue;
        int v1, v2;
        if (!oneValue(vbqIndel[i], v1) || !oneValue(vbq[i], v2) || v1 != v2) continue;
        // Only single-base insertions and deletions are counted apart; nIndelAgree also includes
        // columns without an indel and longer ones.
        nAgreeIns += v1 == 1;
        nAgreeDel += v1 == -1;
        nIndelAgree += 1;
    }
    vbqIndel.clear();
}

void DuplexCount::reset() {
    nDuplex = nDiff = nIndelAgree = nAgreeIns = nAgreeDel = 0;
    std::fill(famHist, famHist + 16, 0);
    // Counting stops after a reset until enabled is set again.
    enabled = 0;
    // Swapping with an empty vector gives the memory back, which clear would not do.
    std::vector<std::vector<bq_t>>().swap(vbqBase);
    std::vector<std::vector<bq_t>>().swap(vbqIndel);
}

// ---------------------------------------------------------------------------
// Sampling

template <class R>
static const std::vector<R>& sampleInto(const std::vector<R>& readings, std::vector<R>& out, std::vector<R>& copy) {
    out.clear();
    const size_t n = readings.size();
    if (n <= 8) {
        out.assign(readings.begin(), readings.end());
    } else if (n <= 256) {
        // The indices come from the fixed seed, so a family of a given size is always sampled at
        // the same positions and repeated runs agree.
        const int32_t* row = shuffleTable()[n - 1];
        for (int j = 0; j < 8; ++j) out.push_back(readings[row[j]]);
    } else {
        // Too large for the table: a copy is shuffled, as the caller's readings are const, and its
        // first eight are kept.
        copy.assign(readings.begin(), readings.end());
        std::mt19937 g(kSampleSeed);
        familyShuffle(copy.data(), (uint64_t)n, g);
        out.assign(copy.begin(), copy.begin() + 8);
    }
    return out;
}

// The result is a buffer of the calling thread and is overwritten by its next call; copy it to
// keep it longer.
const std::vector<bq_t>& sampleFamily(const std::vector<bq_t>& readings) {
    static thread_local std::vector<bq_t> out, copy;
    return sampleInto(readings, out, copy);
}

const std::vector<bq_pair_t>& sampleFamily(const std::vector<bq_pair_t>& readings) {
    static thread_local std::vector<bq_pair_t> out, copy;
    return sampleInto(readings, out, copy);
}

}  // namespace UMI_MODEL

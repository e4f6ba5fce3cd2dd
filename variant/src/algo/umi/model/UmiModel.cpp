/*
 * Scores family readings by multiplying one precomputed emission vector per reading into a running
 * likelihood, so the costly logarithms, powers and sums are spent when a model is built. The base
 * and indel models fill their tables in initLookupTable and initTransMatrix, which must run before
 * scoring. Model files hold rates and priors rather than tables: loading checks the stored values,
 * then rebuilds through those same two methods. Base pair tables are the one thing models share,
 * through a locked registry keyed by rate. The group code saves and loads a table of models and
 * picks one by read class and family size.
 */
#include "algo/umi/model/UmiModel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <sys/stat.h>

#include "base/Exception.h"
#include "base/Profile.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "model files are written in host byte order");

namespace UMI_MODEL {

// The exponent comes first, unlike std::pow. For n = 0 the loop does not run and the result is
// exactly 1, even for x = 0; indelStep relies on this for steps of length one.
double ipow(int n, double x) {
    if (n < 0 || n > 16) return std::pow(x, n);
    double r = 1.0;
    for (int i = 0; i < n; ++i) r *= x;
    return r;
}

bool writeInt32(FILE* f, int32_t v) { return fwrite(&v, sizeof v, 1, f) == 1; }
bool writeDouble(FILE* f, double v) { return fwrite(&v, sizeof v, 1, f) == 1; }
bool readInt32(FILE* f, int32_t& v) { return fread(&v, sizeof v, 1, f) == 1; }
bool readDouble(FILE* f, double& v) { return fread(&v, sizeof v, 1, f) == 1; }

// Compares the file size with the stream position. A stream without a position, such as a pipe,
// yields 0, so a caller using this as a bound refuses rather than over-allocates.
int64_t bytesLeft(FILE* f) {
    struct stat st;
    const long at = ftell(f);
    if (at < 0 || fstat(fileno(f), &st) != 0 || st.st_size < at) return 0;
    return int64_t(st.st_size) - at;
}

// ---------------------------------------------------------------------------
// ErrorModel

ErrorModel::~ErrorModel() = default;

// Works in place on linear values, so lik must already hold its starting weights, for example all
// ones.
static inline void multiplyInto(double* lik, const double* e, int dim) {
    for (int k = 0; k < dim; ++k) lik[k] *= e[k];
}

void ErrorModel::applySingles(const std::vector<bq_t>& obs, double* lik) const {
    for (const bq_t& o : obs)
        if (const double* e = lookupOne(o.base, o.qual)) multiplyInto(lik, e, dim);
}

// A null emission leaves lik as it was, so a base model built without its pair table passes over
// pair readings silently.
void ErrorModel::applyPairs(const std::vector<bq_pair_t>& obs, double* lik) const {
    for (const bq_pair_t& o : obs)
        if (const double* e = lookupPair(o.first.base, o.first.qual, o.second.base, o.second.qual))
            multiplyInto(lik, e, dim);
}

void ErrorModel::applyModel(const std::vector<bq_t>* singles, const std::vector<bq_pair_t>* pairs,
                            double* lik) const {
    if (singles) applySingles(*singles, lik);
    if (pairs) applyPairs(*pairs, lik);
}

// Entry i of the result sums over the amplified states j that true state i can turn into. Since
// out[i] is written while later rows still read in, the two must be separate buffers.
void ErrorModel::applyModelOne(const double* in, double* out) const {
    assert(trans_matrix && dim);
    const double* m = trans_matrix.get();
    for (int i = 0; i < dim; ++i) {
        double s = 0.0;
        const double* row = m + (size_t)i * dim;
        // A plain product sum: std::fma is a library call on targets without
        // the instruction, and the pair table makes dim^4 of these.
        for (int j = 0; j < dim; ++j) s += row[j] * in[j];
        out[i] = s;
    }
}

// Per-thread copy of one block, so blocks transform in place without
// allocating once a thread is warm.
static double* blockScratch(int dim) {
    // The buffer only grows and is shared by all models used on the thread. A pointer from an
    // earlier call may dangle after a call with a larger dim, so it must not be kept.
    static thread_local std::vector<double> scratch;
    if ((int)scratch.size() < dim) scratch.resize(dim);
    return scratch.data();
}

void ErrorModel::applyModelMany(double* v, int n) const {
    // With dim 0 the loop below would never advance.
    if (dim <= 0) return;
    double* tmp = blockScratch(dim);
    // Values after the last whole block stay untouched: n = 10 with dim 4 transforms entries 0 to
    // 7.
    for (int b = 0; b + dim <= n; b += dim) {
        std::memcpy(tmp, v + b, sizeof(double) * dim);
        applyModelOne(tmp, v + b);
    }
}

// ---------------------------------------------------------------------------
// SimpleBaseErrorModelWithLookupTable

const double* SimpleBaseErrorModelWithLookupTable::lookupOne(int a, int b) const {
    assert((unsigned)a < 4u && (unsigned)b < 256u);
    // The arguments are base then quality, but the table is indexed by quality first. The entries
    // are null until initLookupTable has run.
    return single_lookup[b][a];
}

const double* SimpleBaseErrorModelWithLookupTable::lookupPair(int a1, int b1, int a2, int b2) const {
    if (!has_pair_table) return nullptr;
    assert((unsigned)a1 < 4u && (unsigned)a2 < 4u && (unsigned)b1 < 256u && (unsigned)b2 < 256u);
    // Must match the order in which fillPairTable writes. Qualities 30 and 20 with bases 1 and 2
    // give (30 * 256 + 20) * 4 + 1 = 30801, then 30801 * 4 + 2 = cell 123206, which starts at
    // double 492824.
    size_t cell = (((size_t)b1 * 256 + b2) * 4 + a1) * 4 + a2;
    return pair_table.get() + 4 * cell;
}

bool SimpleBaseErrorModelWithLookupTable::write(FILE* f) const { return writeDouble(f, err_rate); }

bool SimpleBaseErrorModelWithLookupTable::read(FILE* f) {
    double rate;
    if (!readDouble(f, rate)) return false;
    // Checked before any table is built, so a refused rate leaves the model unchanged; NaN fails
    // too, as both comparisons are false for it.
    if (!validRate(rate)) return false;
    initLookupTable(0, true, rate);
    return true;
}

namespace {

// T(k, l), the amplification transition of rate e, through log10: e = 0
// gives -inf off the diagonal, so exact zeros.
void transitionTable(double err_rate, double T[4][4]) {
    // Each row sums to 1 up to rounding: a rate of 0.03 gives 0.97 on the diagonal and 0.01 for
    // each of the three other bases.
    const double logSame = std::log10(1.0 - err_rate);
    const double logDiff = std::log10(err_rate / 3.0);
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) T[k][l] = std::pow(10.0, k == l ? logSame : logDiff);
}

void fillPairTable(double err_rate, double* out) {
    double T[4][4];
    transitionTable(err_rate, T);
    // 10^M(q) and 10^X(q), once per quality; quality 0 carries no information.
    double match[256], miss[256];
    // With 1 for match and miss alike, a mate of quality 0 drops out of the product, and the cell
    // scores the other mate alone.
    match[0] = miss[0] = 1.0;
    for (int q = 1; q < 256; ++q) {
        // Quality 20 gives 0.99 for a match and 0.01 / 3 = 0.00333 for each particular wrong base.
        match[q] = std::pow(10.0, std::log10(1.0 - std::pow(10.0, -q / 10.0)));
        miss[q] = std::pow(10.0, -q / 10.0 - std::log10(3.0));
    }
    // T(k, l) x E1(b1 | l) depends on q1 only: 64 products per q1.
    double te1[4][4][4];  // [b1][k][l]
    for (int q1 = 0; q1 < 256; ++q1) {
        for (int b1 = 0; b1 < 4; ++b1)
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < 4; ++l) te1[b1][k][l] = T[k][l] * (b1 == l ? match[q1] : miss[q1]);
        for (int q2 = 0; q2 < 256; ++q2) {
            double e2[4][4];  // [b2][l]
            for (int b2 = 0; b2 < 4; ++b2)
                for (int l = 0; l < 4; ++l) e2[b2][l] = b2 == l ? match[q2] : miss[q2];
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2) {
                    for (int k = 0; k < 4; ++k) {
                        const double* a = te1[b1][k];
                        const double* e = e2[b2];
                        // Sums over the amplified base l that both mates read, so an amplification
                        // error is counted once for the pair; multiplying two single cells would
                        // count it twice.
                        out[k] = ((a[0] * e[0] + a[1] * e[1]) + a[2] * e[2]) + a[3] * e[3];
                    }
                    // The output pointer just runs on, so the nesting q1, q2, b1, b2 is the table
                    // layout; reordering the loops would break lookupPair.
                    out += 4;
                }
        }
    }
}

}  // namespace

std::shared_ptr<const double> sharedPairTable(double errRate) {
    static std::mutex lock;
    static std::map<uint64_t, std::weak_ptr<const double>> tables;
    uint64_t key;
    // The bit pattern serves as key, so only bit-identical rates share a table.
    std::memcpy(&key, &errRate, sizeof key);
    // Held while a table is filled: a second thread asking for the same rate waits and then
    // receives that table instead of building its own.
    std::lock_guard<std::mutex> guard(lock);
    std::weak_ptr<const double>& slot = tables[key];
    if (std::shared_ptr<const double> t = slot.lock()) return t;
    AlignedDoubles buf = allocAlignedDoubles((size_t)SimpleBaseErrorModelWithLookupTable::kPairCells * 4, false);
    fillPairTable(errRate, buf.get());
    std::shared_ptr<const double> t(buf.release(), AlignedFree());
    // Stored before the sweep below, while t keeps the table alive, so the sweep cannot erase the
    // new slot. The registry holds weak references and never prolongs a table's life.
    slot = t;
    // Slots of tables no model holds any more go.
    for (auto it = tables.begin(); it != tables.end();) it = it->second.expired() ? tables.erase(it) : std::next(it);
    return t;
}

void SimpleBaseErrorModelWithLookupTable::initLookupTable(int aux, bool withPairs, double errRate) {
    static ProfileCounter* counter = getProfileCounter("LookupTable::init");
    ProfileTimer timer(counter);
    aux_param = aux;
    cell_size = 4;
    has_pair_table = withPairs;
    err_rate = errRate;
    trans_matrix = allocAlignedDoubles(16, false);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) trans_matrix[i * 4 + j] = i == j ? 1.0 - err_rate : err_rate / 3.0;

    // The old table is freed before the new one is allocated. From here until the loop ends,
    // entries of single_lookup from an earlier build point to freed memory, so no thread may score
    // during a rebuild.
    table_buf.reset();
    table_buf = allocAlignedDoubles((size_t)kSingleCells * 4, false);
    double* out = table_buf.get();
    const double logSame = std::log10(1.0 - err_rate);
    const double logDiff = std::log10(err_rate / 3.0);
    for (int q = 0; q < 256; ++q) {
        const double p = std::pow(10.0, -q / 10.0);
        const double logMatch = std::log10(1.0 - p);
        const double logMiss = std::log10(p / 3.0);
        for (int b = 0; b < 4; ++b) {
            for (int k = 0; k < 4; ++k) {
                double s = 0.0;
                // Sums over the amplified base l, adding logs in place of multiplying. With rate
                // 0.03 and quality 20, the read base gets 0.97 * 0.99 + 3 * 0.01 * 0.00333 =
                // 0.9604, and each other true base about 0.0132.
                for (int l = 0; l < 4; ++l)
                    s += std::pow(10.0, (k == l ? logSame : logDiff) + (b == l ? logMatch : logMiss));
                out[k] = s;
            }
            single_lookup[q][b] = out;
            out += 4;
        }
    }
    // Drops this model's share first. If it was the last holder, the old table is freed before a
    // new one is built, and a rebuild at the same rate computes the table again.
    pair_table.reset();
    if (withPairs) pair_table = sharedPairTable(err_rate);
}

// ---------------------------------------------------------------------------
// IndelErrorModel

const double* IndelErrorModel::lookupOne(int sign, int len) const {
    // Lengths outside the range share the end states: with max_len 3 there are 8 states for
    // lengths -3 to 4, so -5 reads state 0 and +9 reads state 7.
    return lookup_buf.get() + (size_t)stateOf(sign * len) * dim;
}

const double* IndelErrorModel::lookupPair(int sign1, int len1, int sign2, int len2) const {
    size_t d = dim;
    size_t cell = (size_t)stateOf(sign1 * len1) * d + stateOf(sign2 * len2);
    // Pair cells start after the dim * dim single rows. With max_len 1 (dim 4), lengths 0 and +1
    // are states 1 and 2, cell 6, at offset 16 + 6 * 4 = 40.
    return lookup_buf.get() + d * d + cell * d;
}

static inline void signAndLength(int8_t base, int& sign, int& len) {
    sign = base < 0 ? -1 : 1;
    // Negating as int lets -128 become 128, which still fits the unsigned byte.
    len = (uint8_t)(base < 0 ? -(int)base : (int)base);
}

// Overridden because the lookup takes sign and length here, not base and quality. There is no null
// check, as a built model has a row for every state.
void IndelErrorModel::applySingles(const std::vector<bq_t>& obs, double* lik) const {
    for (const bq_t& o : obs) {
        int sign, len;
        signAndLength(o.base, sign, len);
        multiplyInto(lik, lookupOne(sign, len), dim);
    }
}

void IndelErrorModel::applyPairs(const std::vector<bq_pair_t>& obs, double* lik) const {
    for (const bq_pair_t& o : obs) {
        int s1, l1, s2, l2;
        signAndLength(o.first.base, s1, l1);
        signAndLength(o.second.base, s2, l2);
        multiplyInto(lik, lookupPair(s1, l1, s2, l2), dim);
    }
}

void IndelErrorModel::applyModelMany(double* v, int n) const {
    if (dim <= 0) return;
    double* prevIn = blockScratch(dim);
    const size_t bytes = sizeof(double) * dim;
    for (int b = 0; b + dim <= n; b += dim) {
        double* blk = v + b;
        // prevIn holds the input of the last block computed, and the block before this one already
        // holds its result. The b > 0 test is needed because the scratch may still carry values
        // from an earlier call.
        if (b > 0 && std::equal(blk, blk + dim, prevIn)) {
            std::memcpy(blk, blk - dim, bytes);
            continue;
        }
        std::memcpy(prevIn, blk, bytes);
        applyModelOne(prevIn, blk);
    }
}

// Moving from state i down to j is a deletion of i - j bases, moving up an insertion. With rate
// 0.01 and extension 0.1, a deletion of three costs 0.01 * 0.1^2 = 0.0001.
double IndelErrorModel::indelStep(int i, int j, double p0, double insRate, double insExt, double delRate,
                                  double delExt) {
    if (i == j) return p0;
    if (j < i) return delRate * ipow(i - j - 1, delExt);
    return insRate * ipow(j - i - 1, insExt);
}

void IndelErrorModel::initTransMatrix(const double ins[2], const double del[2], int maxLen, const double* priorIn) {
    // Thrown before any member changes, so the model keeps its former state.
    if (maxLen < 0) throw InvalidArgument("IndelErrorModel: negative maximum indel length " + std::to_string(maxLen));
    ins_rate = ins[0];
    ins_ext = ins[1];
    del_rate = del[0];
    del_ext = del[1];
    // The sequencing step uses fixed rates, which write does not store; changing them changes the
    // pair cells of every model loaded afterwards.
    seq_ins_rate = seq_del_rate = std::pow(10.0, -4.5);
    seq_ins_ext = seq_del_ext = 0.1;
    max_len = maxLen;
    lookup_buf.reset();
    state_prob.reset();
    state_log_prob.reset();
    prior.reset();
    trans_matrix.reset();
    // One state more than the symmetric range, on the insertion side: the last state stands for
    // max_len + 1.
    dim = 2 * (max_len + 1);
    const size_t d = dim;

    // What remains after all insertion and deletion lengths, each a geometric series summing to
    // rate / (1 - ext). Extensions must therefore stay below 1.
    const double p0 = 1.0 - ins_rate / (1.0 - ins_ext) - del_rate / (1.0 - del_ext);
    auto A = [&](int i, int j) { return indelStep(i, j, p0, ins_rate, ins_ext, del_rate, del_ext); };

    state_prob = allocAlignedDoubles(d, false);
    state_log_prob.reset(new double[d]);
    for (size_t s = 0; s < d; ++s) state_prob[s] = 1.0;
    for (int s = 0; s < dim; ++s) {
        // State max_len is length zero, so this is the row of transitions starting from no indel.
        state_prob[s] = A(max_len, s);
        state_log_prob[s] = std::log10(state_prob[s]);
    }
    log_ins_rate = std::log10(ins_rate);
    log_ins_ext = std::log10(ins_ext);
    log_del_rate = std::log10(del_rate);
    log_del_ext = std::log10(del_ext);

    // The pair part grows with the cube of dim: max_len 127 gives dim 256 and 128 MiB for pairs
    // alone.
    lookup_buf = allocAlignedDoubles(d * d + d * d * d, true);
    double* rows = lookup_buf.get();
    if (priorIn) {
        // Copied, so the caller's array may go after the call. The prior weights the single rows
        // only; pair cells are built without it.
        prior.reset(new double[d]);
        std::copy(priorIn, priorIn + d, prior.get());
    }
    for (int s = 0; s < dim; ++s)
        for (int t = 0; t < dim; ++t) rows[s * d + t] = priorIn ? A(s, t) * prior[t] : A(s, t);

    // Must be filled before the pair loop below, where applyModelOne reads it.
    trans_matrix = allocAlignedDoubles(d * d, false);
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < dim; ++j) trans_matrix[i * d + j] = A(i, j);

    const double sp0 = 1.0 - seq_ins_rate / (1.0 - seq_ins_ext) - seq_del_rate / (1.0 - seq_del_ext);
    auto S = [&](int i, int j) {
        return indelStep(i, j, sp0, seq_ins_rate, seq_ins_ext, seq_del_rate, seq_del_ext);
    };
    std::vector<double> v(d);
    double* pairs = lookup_buf.get() + d * d;
    for (int s = 0; s < dim; ++s)
        for (int t = 0; t < dim; ++t) {
            // Both mates read the same amplified length u, so their sequencing steps multiply per
            // u; applyModelOne then sums over u for each true length.
            for (int u = 0; u < dim; ++u) v[u] = S(s, u) * S(t, u);
            applyModelOne(v.data(), pairs + ((size_t)s * d + t) * d);
        }
}

double IndelErrorModel::stateProb(int sign, int len) const { return state_prob[stateOf(sign * len)]; }
const double* IndelErrorModel::stateProbs() const { return state_prob.get(); }
double IndelErrorModel::stateLogProb(int sign, int len) const { return state_log_prob[stateOf(sign * len)]; }
const double* IndelErrorModel::stateLogProbs() const { return state_log_prob.get(); }

void IndelErrorModel::stateProbPowers(int n, double* out) const {
    for (int s = 0; s < dim; ++s) out[s] = ipow(n, state_prob[s]);
}

// Indel lengths are signed 8-bit readings, so a longer range is no model.
static constexpr int kMaxIndelLen = 127;

// The order of fields is the file format and must match read. A prior count of 0 stands for no
// prior.
bool IndelErrorModel::write(FILE* f) const {
    if (!writeInt32(f, max_len) || !writeDouble(f, ins_rate) || !writeDouble(f, ins_ext) ||
        !writeDouble(f, del_rate) || !writeDouble(f, del_ext))
        return false;
    if (!writeInt32(f, prior ? dim : 0)) return false;
    for (int s = 0; prior && s < dim; ++s)
        if (!writeDouble(f, prior[s])) return false;
    return true;
}

bool IndelErrorModel::read(FILE* f) {
    int32_t maxLen, nPrior;
    double ins[2], del[2];
    if (!readInt32(f, maxLen) || !readDouble(f, ins[0]) || !readDouble(f, ins[1]) || !readDouble(f, del[0]) ||
        !readDouble(f, del[1]) || !readInt32(f, nPrior))
        return false;
    // Comes before the sizes derived from maxLen, so the arithmetic cannot overflow and the cubic
    // table stays bounded.
    if (maxLen < 0 || maxLen > kMaxIndelLen) return false;
    for (double r : {ins[0], ins[1], del[0], del[1]})
        if (!SimpleBaseErrorModelWithLookupTable::validRate(r)) return false;
    // Also refuses negative counts before they size the vector. A maxLen of 3 allows 0 or 8
    // weights.
    if (nPrior != 0 && nPrior != 2 * (maxLen + 1)) return false;
    std::vector<double> p(nPrior);
    // Written as a negated test so that NaN is refused along with negative and infinite weights.
    for (double& x : p)
        if (!readDouble(f, x) || !(x >= 0.0 && std::isfinite(x))) return false;
    // Reached only when the whole record is valid; a failed read leaves the model as it was.
    initTransMatrix(ins, del, maxLen, nPrior ? p.data() : nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// ErrorModelGroup

const ErrorModel* ErrorModelGroup::getErrorModel(const std::vector<std::vector<const ErrorModel*>>& modelTable,
                                                 int groupSize, int readflag) {
    if (modelTable.empty()) return nullptr;
    // The single model serves every call, whatever the family size or read flag.
    if (modelTable.size() == 1) {
        assert(modelTable[0].size() == 1u);
        return modelTable[0][0];
    }
    assert(readflag >= 0 && readflag <= 2);
    assert(modelTable.size() == 3);
    const std::vector<const ErrorModel*>& row = modelTable[readflag];
    if (row.empty()) return nullptr;
    // Sizes below 2 use column 0. In a row {A, null, B, null}, size 9 is clamped to column 3 and
    // falls back to B, while size 3 starts at column 1 and falls back to A. Larger sizes are never
    // tried.
    int col = groupSize - 2;
    if (col < 0) col = 0;
    if (col > (int)row.size() - 1) col = (int)row.size() - 1;
    for (; col >= 0; --col)
        if (row[col]) return row[col];
    return nullptr;
}

// A model shared by several cells is written once per cell; load merges base models again by rate.
bool ErrorModelGroup::save(FILE* f) const {
    if (!writeInt32(f, int32_t(modelTable.size()))) return false;
    for (const auto& row : modelTable) {
        if (!writeInt32(f, int32_t(row.size()))) return false;
        for (const ErrorModel* m : row) {
            if (!writeInt32(f, m ? 1 : 0)) return false;
            if (m && !m->write(f)) return false;
        }
    }
    return true;
}

// The name must be set beforehand, since it alone decides how cell records are parsed. A false
// return can leave the table partly filled, so the group is usable only after true.
bool ErrorModelGroup::load(FILE* f) {
    const bool base = name == "UMIBaseErrorModel";
    int32_t nRows;
    // One row serves every family through its single cell; two rows cannot
    // be indexed by read class.
    if (!readInt32(f, nRows) || (nRows != 0 && nRows != 1 && nRows != 3)) return false;
    modelTable.assign(size_t(nRows), {});
    // A base model's pair table is 32 MiB: equal rates share one model.
    std::map<uint64_t, const ErrorModel*> byRate;
    for (auto& row : modelTable) {
        int32_t nCols;
        // Every cell takes at least its 4-byte flag.
        if (!readInt32(f, nCols) || nCols < 0 || int64_t(nCols) * 4 > bytesLeft(f)) return false;
        if (nRows == 1 && nCols != 1) return false;
        row.assign(size_t(nCols), nullptr);
        for (auto& cell : row) {
            int32_t present;
            if (!readInt32(f, present)) return false;
            if (!present) continue;
            if (base) {
                double rate;
                // Reads the rate directly instead of through the model's read, so a repeated rate
                // is noticed before its tables are built.
                if (!readDouble(f, rate) || !SimpleBaseErrorModelWithLookupTable::validRate(rate)) return false;
                uint64_t key;
                memcpy(&key, &rate, sizeof key);
                auto it = byRate.find(key);
                if (it != byRate.end()) {
                    cell = it->second;
                    continue;
                }
                auto m = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
                m->initLookupTable(0, true, rate);
                // The raw pointer is taken before ownership moves into models; the object itself
                // stays at the same address.
                cell = byRate[key] = m.get();
                models.push_back(std::move(m));
            } else {
                auto m = std::make_unique<IndelErrorModel>();
                if (!m->read(f)) return false;
                cell = m.get();
                models.push_back(std::move(m));
            }
        }
    }
    return true;
}

}  // namespace UMI_MODEL

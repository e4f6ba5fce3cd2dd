// PCR as a branching tree: an amplification error in an early cycle is
// inherited by every molecule below it, so m reads agreeing on a wrong base
// are one error on a branch of size m, at a per-branch-size rate.
//
// Also here: the per-position statistics of the training sites from which
// those rates are fitted, the folding of family readings into them, the
// duplex agreement counts, and the fixed tables that sample at most eight
// readings of a family and give small factorials.
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "algo/umi/model/UmiModel.h"

namespace UMI_MODEL {

// Multinomial coefficient n! / (k0! k1! k2! k3!) with k summing to n: exact
// from factorialTable up to 20, from log10 factorials above.
double multinomial(int n, const int k[4]);

// Branch-tree model of base substitutions. setup() installs the per-cycle
// rates r; the rate of a branch of m >= 1 reads is r[min(m, n) - 1].
class PCRAsBranchTreeBaseErrorModel : public BaseErrorModel {
public:
    PCRAsBranchTreeBaseErrorModel();
    ~PCRAsBranchTreeBaseErrorModel() override;

    const double* lookupOne(int a, int b) const override;
    const double* lookupPair(int a1, int b1, int a2, int b2) const override;
    void applySingles(const std::vector<bq_t>& obs, double* lik) const override;
    void applyPairs(const std::vector<bq_pair_t>& obs, double* lik) const override;
    void applyModel(const std::vector<bq_t>* singles, const std::vector<bq_pair_t>* pairs,
                    double* lik) const override;
    bool write(FILE* f) const override;
    bool read(FILE* f) override;
    // simple_model at errRate and seq_model at 0.
    virtual void initLookupTable(int aux, bool withPairs, double errRate);
    // Throws InvalidArgument for n < 1.
    virtual void setup(int aux, const double* r, int n);

    // Branch rate of m reads; 0 for m <= 0.
    double rate(int m) const {
        if (m <= 0) return 0.0;
        return rates[(size_t)(m < (int)rates.size() ? m : (int)rates.size()) - 1];
    }
    // Error probability of a quality; qualities above 99 use 99.
    double qualErr(int q) const { return qual_err[q < 100 ? q : 99]; }

    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> simple_model;
    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> seq_model;
    uint8_t agree_qual[256][256] = {};     // consensus quality of two agreeing reads
    uint8_t disagree_qual[256][256] = {};  // ... of two disagreeing reads
    std::vector<double> rates;
    std::vector<double> log_rates;  // log10(r / 3)
    std::vector<double> qual_err;   // 10^(-q/10), q < 100

private:
    // Pairs become one reading each: agreeing mates keep their base, others
    // the base of the better mate, at the consensus quality.
    void convertPairs(const std::vector<bq_pair_t>& pairs, std::vector<bq_t>& out) const;
};

// Branch-tree model of indels. The rates r hold two halves of h = n / 2
// values: branch shifts pair the first half with deletions, the second with
// insertions.
class PCRAsBranchTreeIndelErrorModel : public IndelErrorModel {
public:
    void applySingles(const std::vector<bq_t>& obs, double* lik) const override;
    void applyPairs(const std::vector<bq_pair_t>& obs, double* lik) const override;
    void applyModel(const std::vector<bq_t>* singles, const std::vector<bq_pair_t>* pairs,
                    double* lik) const override;
    bool write(FILE* f) const override;
    bool read(FILE* f) override;
    // Multiplies the tree step of n reads into out (does not overwrite it).
    void stateProbPowers(int n, double* out) const override;
    // Throws InvalidArgument for n < 2.
    virtual void setup(int maxLen, const double* r, int n);

    // tree_prob of depth d (>= 1) and shift index u = dim - 1 + j, u limited
    // to the row's last entry.
    double treeProb(int d, int u) const {
        const std::vector<double>& row = tree_prob[(size_t)(d < depths ? d : depths) - 1];
        return row[(size_t)u < row.size() ? (size_t)u : row.size() - 1];
    }

    std::vector<double> rates;
    double stay_a = 0, stay_b = 0, stay_sum = 0;
    const double* first_half = nullptr;   // into rates
    const double* second_half = nullptr;  // into rates
    int depths = 10;
    std::vector<std::vector<double>> tree_prob;      // [depth - 1][dim - 1 + shift]
    std::vector<std::vector<double>> tree_log_prob;  // log10 of tree_prob
};

// ---------------------------------------------------------------------------
// Training-site statistics

// One training interval: contig index, 0-based start, exclusive end.
struct TidInterval {
    int32_t tid = 0;
    int32_t start = 0;
    int32_t end = 0;
    bool operator<(const TidInterval& o) const {
        if (tid != o.tid) return tid < o.tid;
        if (start != o.start) return start < o.start;
        return end < o.end;
    }
    bool operator==(const TidInterval& o) const { return tid == o.tid && start == o.start && end == o.end; }
};

// One record T per position of every interval, with a position lookup that
// remembers its last hit so consecutive bases of a read search nothing.
template <class T>
class LocusStatWithIterval {
public:
    using Key = std::pair<int32_t, int32_t>;  // (contig, position)
    using Index = std::map<Key, std::vector<T>*>;

    LocusStatWithIterval() : lastHit(index.end()) {}
    explicit LocusStatWithIterval(const std::vector<TidInterval>& intervals) {
        for (const TidInterval& iv : intervals)
            stats[iv].resize(iv.end > iv.start ? (size_t)(iv.end - iv.start) : 0);
        buildIndex();
    }
    // A copy gets an index of its own records.
    LocusStatWithIterval(const LocusStatWithIterval& o) : stats(o.stats) { buildIndex(); }
    LocusStatWithIterval& operator=(const LocusStatWithIterval& o) {
        if (this != &o) {
            stats = o.stats;
            buildIndex();
        }
        return *this;
    }
    virtual ~LocusStatWithIterval() = default;

    // Zeroes every record; the intervals stay.
    virtual void reset() {
        for (auto& kv : stats)
            for (T& t : kv.second) t.reset();
    }

    // Two keys per interval, its start and its end; a key already present is
    // repointed to the interval entered later.
    void buildIndex() {
        index.clear();
        for (auto& kv : stats) {
            index[Key(kv.first.tid, kv.first.end)] = &kv.second;
            index[Key(kv.first.tid, kv.first.start)] = &kv.second;
        }
        lastHit = index.end();
    }

    // The record of (tid, pos), or null outside every interval.
    T* lookup(int32_t tid, int32_t pos) { return lookup(tid, pos, lastHit); }
    // The same with the caller's hint (index.end() at first) in place of
    // lastHit, so threads sharing the table never write to it.
    T* lookup(int32_t tid, int32_t pos, typename Index::iterator& hint) {
        if (hint != index.end() && hint->first.first == tid && hint != index.begin()) {
            auto p = std::prev(hint);
            if (T* t = recordBetween(p, hint, tid, pos)) return t;
        }
        auto n = index.upper_bound(Key(tid, pos));
        if (n == index.end() || n->first.first != tid || n == index.begin()) {
            hint = index.end();
            return nullptr;
        }
        T* t = recordBetween(std::prev(n), n, tid, pos);
        hint = t ? n : index.end();
        return t;
    }

    // Adds the source's records interval by interval; an interval missing
    // here is copied in, but is not reachable by lookup until buildIndex.
    LocusStatWithIterval& operator+=(const LocusStatWithIterval& srcStats) {
        for (const auto& kv : srcStats.stats) {
            const std::vector<T>& src = kv.second;
            std::vector<T>& dst = stats[kv.first];
            if (dst.empty()) {
                dst = src;
                continue;
            }
            assert(src.size() == dst.size());
            for (size_t k = 0; k < dst.size(); ++k) dst[k] += src[k];
        }
        return *this;
    }

    std::map<TidInterval, std::vector<T>> stats;
    Index index;
    typename Index::iterator lastHit;

private:
    // Record of pos when p and n bound one interval holding it. The size test
    // keeps a reversed interval (end before start) from reaching past its
    // empty vector.
    static T* recordBetween(typename Index::iterator p, typename Index::iterator n, int32_t tid, int32_t pos) {
        if (p->first.first != tid || p->first.second > pos || pos >= n->first.second || p->second != n->second)
            return nullptr;
        size_t k = (size_t)((int64_t)pos - p->first.second);
        return k < p->second->size() ? &(*p->second)[k] : nullptr;
    }
};

// Reads at one position by base and by indel class.
struct DepthCount {
    int32_t nBase = 4;
    int32_t base[4] = {};
    int32_t nIndel = 5;
    int32_t indel[5] = {};  // del >= 2, del 1, none, ins 1, ins >= 2

    // Class of a signed indel length (insertions positive).
    static int indelClass(int len) { return len + 2 < 0 ? 0 : (len + 2 > 4 ? 4 : len + 2); }
    DepthCount& operator+=(const DepthCount& a);
    void reset();
};

// Histogram of the families at a chosen site: cell off(l) + k holds families
// of l readings (2..8) with k outside the major class; cell 0 the rest.
constexpr int kHistCells = 43;
constexpr int histOffset(int l) { return (l + 3) * (l - 2) / 2 + 1; }

struct HistCell {
    int32_t n = 0;  // families
    int32_t q = 0;  // their quality sum (half-phred)
};

struct BaseAlleleCount {
    int32_t nFamily[8] = {};  // by family size - 1
    int32_t qFamily[8] = {};
    int32_t major = -1;
    int32_t nObs = 0;
    int32_t qObs = 0;
    std::vector<HistCell> hist;  // kHistCells once the site is chosen

    BaseAlleleCount& operator+=(const BaseAlleleCount& a);
    void reset();
};

struct IndelAlleleCount {
    int32_t nFamily[8] = {};
    int32_t qFamily[8] = {};  // merged and reset, never accumulated
    int32_t major = -1;
    int32_t nObs = 0;
    int32_t nDel = 0;
    int32_t nIns = 0;
    std::vector<int32_t> hist;

    IndelAlleleCount& operator+=(const IndelAlleleCount& a);
    void reset();
};

struct AlleleCount {
    BaseAlleleCount base;
    IndelAlleleCount indel;

    AlleleCount& operator+=(const AlleleCount& a) {
        base += a.base;
        indel += a.indel;
        return *this;
    }
    void reset() {
        base.reset();
        indel.reset();
    }
};

// Agreement between the two strands of duplex families. Calls to accumBQ
// come in pairs: the first stores one strand, the second compares, at the
// columns atSite marks (every column when it is null): counted at training
// sites only, a family read by several regions counts once.
struct DuplexCount {
    int64_t nDuplex = 0;
    int64_t nDiff = 0;
    int64_t nIndelAgree = 0;
    int64_t nAgreeIns = 0;
    int64_t nAgreeDel = 0;
    int64_t famHist[16] = {};  // strand sizes, index min(size - 3, 15)
    int32_t enabled = 0;
    std::vector<std::vector<bq_t>> vbqBase;
    std::vector<std::vector<bq_t>> vbqIndel;

    void accumBQ(const std::vector<std::vector<bq_t>>& vbq, int isBase, const std::vector<char>* atSite = nullptr);
    void reset();
};

// Stripes of locks by position that let several threads fold families into
// one table. A copy is a private table and starts without them.
class SiteFoldLocks {
public:
    SiteFoldLocks() = default;
    SiteFoldLocks(const SiteFoldLocks&) {}
    SiteFoldLocks& operator=(const SiteFoldLocks&) { return *this; }

    void enable();
    bool enabled() const { return stripes != nullptr; }
    // Holds the stripe of pos when enabled; holds nothing otherwise.
    std::unique_lock<std::mutex> guard(int32_t pos) const;

private:
    static constexpr uint32_t kStripes = 4096;
    std::unique_ptr<std::mutex[]> stripes;
};

class LocusAlleleCount : public LocusStatWithIterval<AlleleCount> {
public:
    using LocusStatWithIterval<AlleleCount>::LocusStatWithIterval;

    // Lets threads fold into this table at once (accumSingles, accumPairs):
    // each fold locks its site's stripe. The counts are integer sums, so they
    // do not depend on the order of the folds. The duplex store is not
    // shared and must stay disabled.
    void shareFolds() { foldLocks.enable(); }

    // Folds one family's readings of columns [0, length) into the records of
    // their reference positions (colToRef[i]); columns outside every interval
    // are skipped. isBase: base readings, else indel lengths.
    void accumSingles(int tid, int length, const int32_t* colToRef,
                      const std::vector<std::vector<bq_t>>& readings, bool isBase, int scratchSize);
    void accumPairs(int tid, int length, const int32_t* colToRef,
                    const std::vector<std::vector<bq_pair_t>>& readings, bool isBase, int scratchSize);
    void reset() override;

    DuplexCount duplex;

private:
    SiteFoldLocks foldLocks;
};

// ---------------------------------------------------------------------------
// Sampling and factorial tables

// Row n - 1: the first min(n, 8) values of the shuffle of 0..n-1 by a fresh
// MT19937 seeded with 41777; the rest 0. Built on first use.
using ShuffleRows = int32_t[256][8];
const ShuffleRows& shuffleTable();
// k! for k = 0..20. Filled before main.
extern int64_t factorialTable[21];

constexpr uint32_t kSampleSeed = 41777;

// The shuffle of a[0..n-1] whose draws fix the sampling tables: written out
// so every standard library gives the same order.
template <class T, class G>
void familyShuffle(T* a, uint64_t n, G& g) {
    auto d = [&g](uint64_t lo, uint64_t hi) {
        const uint64_t r = hi - lo + 1;
        const uint64_t scaling = 4294967295ull / r;
        const uint64_t past = r * scaling;
        uint64_t x;
        do {
            x = (uint32_t)g();
        } while (x >= past);
        return lo + x / scaling;
    };
    if (n < 2) return;
    if (4294967295ull / n >= n) {
        uint64_t i = 1;
        if (n % 2 == 0) {
            std::swap(a[1], a[d(0, 1)]);
            i = 2;
        }
        for (; i < n; i += 2) {
            const uint64_t x = d(0, (i + 1) * (i + 2) - 1);
            std::swap(a[i], a[x / (i + 2)]);
            std::swap(a[i + 1], a[x % (i + 2)]);
        }
    } else {
        for (uint64_t i = 1; i < n; ++i) std::swap(a[i], a[d(0, i)]);
    }
}

// At most eight readings of a column: all of up to eight, table row for up to
// 256, a seeded shuffle beyond. The result is a per-thread buffer that the
// next call of the same kind on this thread overwrites.
const std::vector<bq_t>& sampleFamily(const std::vector<bq_t>& readings);
const std::vector<bq_pair_t>& sampleFamily(const std::vector<bq_pair_t>& readings);

// Major base of one strand's readings at a column (readings of quality 0
// ignored, lowest base on ties) and its score: + quality for the major base,
// - quality for the others.
std::pair<int, int> strandConsensus(const std::vector<bq_t>& readings);

}  // namespace UMI_MODEL

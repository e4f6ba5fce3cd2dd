// Fitting the rate of UMI error models: the log-likelihood of a family under
// a candidate model, its sum over the training data on the pool, the Brent
// search for the rate, and the fits by read class, family size and repeat
// category.
#include <algorithm>
#include <boost/math/tools/minima.hpp>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/model/UmiObservations.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"

namespace UMI_MODEL {

// The limit is read from the settings once, on the first call, and kept for the life of the
// process. The lower bound of 0 keeps the conversion to an unsigned step count in
// minimizeErrorRate from wrapping.
long errorModelIterations() {
    static const long n = settingNumberInRange(Setting::ErrorModelIter, 0, LONG_MAX);
    return n;
}

// Brent search on [1e-7, 0.1]; returns the rate with the smallest f found and the value of f
// there. Callers that maximise a likelihood must therefore hand in its negative. Boost caps the
// requested 32 bits at half the digits of a double, so the effective precision is 26 bits.
std::pair<double, double> minimizeErrorRate(const std::function<double(double)>& f) {
    // Boost takes this limit by reference and overwrites it with the number of iterations used, so
    // it has to be a local copy.
    boost::uintmax_t steps = boost::uintmax_t(errorModelIterations());
    return boost::math::tools::brent_find_minima(f, 1e-7, 0.1, 32, steps);
}

namespace {

// Per-thread column buffers of the likelihood walks, kept with their
// capacity across datums.
struct ColumnScratch {
    std::vector<double> lik;
    std::vector<int> counts;
    // Has to run before each walk: it sets the size and wipes the counts the previous family left
    // in the shared buffers.
    void reset(size_t n) {
        lik.assign(n, 1.0);
        counts.assign(n, 0);
    }
};

ColumnScratch& columnScratch() {
    thread_local ColumnScratch s;
    return s;
}

// (P x n) x (n - 1) / n: the read pairs a family's columns compare.
int64_t datumObservations(const UMIErrorModel& m, const UMIErrorModel::DatumWithReads& d) {
    const int64_t n = int64_t(d.reads.size());
    // An empty family has no observations, and the division by n below needs n > 0.
    if (n == 0) return 0;
    int64_t p = d.cons_len;
    // In repeat mode only positions with a nonzero repeat mask count towards P, whatever category
    // they belong to.
    if (m.repMode) {
        p = 0;
        for (uint8_t c : d.rep_mask) p += c != 0;
    }
    // The result equals P x (n - 1): 100 columns and 3 reads give 100 * 3 * 2 / 3 = 200.
    // Multiplying before dividing keeps the integer division exact.
    return p * n * (n - 1) / n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Datum likelihood

namespace {

// The accumulator's readings of every column whose counters (dim per
// column, starting at counts) sum to more than one, with whether ctx gives
// the column a model.
void recordColumns(const RepAwareErrorModel& ctx, const ObservationAccumulator& acc, const int* counts, int dim,
                   int len, UMIErrorModel::DatumReadings& r) {
    // These flags describe the whole family, not one column. They decide at replay whether
    // applyModel gets a list, possibly an empty one, or a null pointer.
    r.hasSingles = !acc.singles.empty();
    r.hasPairs = !acc.pairs.empty();
    r.cols.reserve(size_t(len));
    for (int c = 0; c < len; ++c) {
        const int* k = counts + size_t(c) * size_t(dim);
        int64_t m = 0;
        for (int j = 0; j < dim; ++j) m += k[j];
        // A column seen by at most one read has nothing to compare, so it is left out here and
        // adds nothing at any rate.
        if (m <= 1) continue;
        UMIErrorModel::DatumReadings::Column col;
        // Only the base model needs the four counters again, to count substitutions at replay.
        // Indel columns are recorded without them.
        if (dim == 4)
            for (int j = 0; j < 4; ++j) col.counts[j] = k[j];
        // Columns without a model are still recorded. At replay their likelihoods stay at 1, so
        // they add the same constant to the score at each rate.
        col.applies = c >= ctx.start && c < ctx.end && ctx.modelAt(c);
        if (col.applies && r.hasSingles) {
            const std::vector<bq_t>& v = acc.singles[size_t(c)];
            col.nSingles = int32_t(v.size());
            // The readings of all columns are laid end to end, and the column stores only how many
            // are its own. Replay finds its slice by adding up these sizes, so columns and
            // readings must be appended in the same order.
            r.singles.insert(r.singles.end(), v.begin(), v.end());
        }
        if (col.applies && r.hasPairs) {
            const std::vector<bq_pair_t>& v = acc.pairs[size_t(c)];
            col.nPairs = int32_t(v.size());
            r.pairs.insert(r.pairs.end(), v.begin(), v.end());
        }
        r.cols.push_back(col);
    }
}

// Prepares a record for reuse; clear() keeps the vectors' capacity. With present still false a
// replay adds nothing, which is how the early returns of the recorders drop a datum. With replay
// false the datum is sent to accumDatum instead.
void resetReadings(UMIErrorModel::DatumReadings& r) {
    r.recorded = true;
    r.replay = true;
    r.present = false;
    r.hasSingles = r.hasPairs = false;
    r.obs = 0;
    r.cols.clear();
    r.singles.clear();
    r.pairs.clear();
}

// Walks the recorded columns in order: lik (dim values) starts at 1 and,
// where the column has a model, takes em's readings as the walk's dispatch
// did; then visit(column, lik).
template <class Visit>
void replayColumns(const ErrorModel* em, const UMIErrorModel::DatumReadings& r, int dim, Visit visit) {
    // Kept per thread because applyModel takes pointers to whole vectors, so each column's slice
    // has to be copied out, and this avoids allocating for each column.
    thread_local std::vector<bq_t> singles;
    thread_local std::vector<bq_pair_t> pairs;
    thread_local std::vector<double> lik;
    lik.resize(size_t(dim));
    // Cursors into the flat reading lists. They move only for columns that have a model, since
    // recordColumns stored readings for no others.
    size_t si = 0, pi = 0;
    for (const UMIErrorModel::DatumReadings::Column& c : r.cols) {
        std::fill(lik.begin(), lik.end(), 1.0);
        // A family without any reading is not dispatched at all.
        if (c.applies && (r.hasSingles || r.hasPairs)) {
            if (r.hasSingles) singles.assign(r.singles.begin() + long(si), r.singles.begin() + long(si) + c.nSingles);
            if (r.hasPairs) pairs.assign(r.pairs.begin() + long(pi), r.pairs.begin() + long(pi) + c.nPairs);
            em->applyModel(r.hasSingles ? &singles : nullptr, r.hasPairs ? &pairs : nullptr, lik.data());
            si += size_t(c.nSingles);
            pi += size_t(c.nPairs);
        }
        visit(c, lik.data());
    }
}

// Scratch record for accumDatum, which records and replays one datum at once. ErrorOptimizeFunc
// keeps its own record per datum instead, so that later rates can reuse it.
thread_local UMIErrorModel::DatumReadings t_readings;

}  // namespace

// Walks the reads once and stores what the likelihood needs. A datum without reads, or one for
// which makeContext gives no context, leaves present false and so contributes neither likelihood
// nor observations.
void UMIBaseErrorModel::recordDatum(const ErrorModel* em, const Datum* datum, UMIErrorModel::AccumItem*,
                                    DatumReadings& r) const {
    resetReadings(r);
    const auto* d = dynamic_cast<const DatumWithReads*>(datum);
    if (!d) return;
    std::unique_ptr<RepAwareErrorModel> ctx(makeContext(em, *d));
    if (!ctx) return;
    const int len = d->cons_len;
    ColumnScratch& s = columnScratch();
    s.reset(size_t(len) * 4);
    // No likelihood: the readings stay in this thread's accumulator.
    accumBaseObservations(*ctx, params.err_model_train_min_base_qual, d->reads, nullptr, d->clips, d->win_start,
                          d->win_end, len, d->mask, d->cigar, nullptr, s.counts.data(), nullptr, true);
    // The accumulator belongs to the thread and serves the next family too, so its contents are
    // copied out before this function returns.
    recordColumns(*ctx, baseAccumulator(), s.counts.data(), 4, len, r);
    r.present = true;
    r.obs = datumObservations(*this, *d);
}

// Scores the recorded columns under em. Each column adds log10 of the sum of its four base
// likelihoods, and its reads that disagree with the most likely base count as substitutions.
void UMIBaseErrorModel::replayDatum(const ErrorModel* em, const DatumReadings& r,
                                    UMIErrorModel::AccumItem* out) const {
    if (!r.present) return;
    auto& item = dynamic_cast<UMIBaseErrorModel::AccumItem&>(*out);
    int64_t subs = 0;
    double sum = 0;
    replayColumns(em, r, 4, [&](const DatumReadings::Column& c, const double* l) {
        const int* k = c.counts;
        const int m = k[0] + k[1] + k[2] + k[3];
        int best = 0;
        // The strict comparison lets the lowest base index win a tie, as in a column without a
        // model, where all four values are 1.
        for (int b = 1; b < 4; ++b)
            if (l[b] > l[best]) best = b;
        // With counts 5, 1, 0, 0 and base 0 the most likely, m is 6 and one substitution is added.
        subs += m - k[best];
        sum += std::log10(l[0] + l[1] + l[2] + l[3]);
    });
    item.n2 += subs;
    item.lik += sum;
    item.n1 += r.obs;
}

void UMIBaseErrorModel::accumDatum(const ErrorModel* em, const Datum* datum, UMIErrorModel::AccumItem* out) const {
    recordDatum(em, datum, out, t_readings);
    replayDatum(em, t_readings, out);
}

// Besides the readings, the walk fills the length histograms of out. A replay does not touch them,
// so they are complete only for a pass that walks the reads.
void UMIIndelErrorModel::recordDatum(const ErrorModel* em, const Datum* datum, UMIErrorModel::AccumItem* out,
                                     DatumReadings& r) const {
    resetReadings(r);
    if (dynamic_cast<const DatumDummy*>(datum)) {
        // Dummies carry no reads to record. Clearing replay makes replayRange call accumDatum for
        // them at each rate, where a closed form does the work.
        r.replay = false;
        return;
    }
    const auto* d = dynamic_cast<const DatumWithReads*>(datum);
    if (!d || d->cons_len == 0) return;
    std::unique_ptr<RepAwareErrorModel> ctx(makeContext(em, *d));
    if (!ctx) return;
    auto& item = dynamic_cast<UMIIndelErrorModel::AccumItem&>(*out);
    const int len = d->cons_len;
    const int nd = em->dim;
    ColumnScratch& s = columnScratch();
    // One row more than there are columns, because the indel counters are indexed from 1.
    s.reset(size_t(len + 1) * size_t(nd));
    accumIndelObservations(*ctx, d->reads, nullptr, d->clips, d->win_start, d->win_end, len, d->mask, d->cigar,
                           nullptr, s.counts.data(), nullptr, item.ins.get(), item.del.get(), item.repIns.get(),
                           item.repDel.get(), true);
    // Row 0 of the counters is never counted; row c + 1 is column c.
    recordColumns(*ctx, indelAccumulator(), s.counts.data() + nd, nd, len, r);
    r.present = true;
    r.obs = datumObservations(*this, *d);
}

// Same scheme as the base model, but over the nd states of the indel model and without a
// substitution count.
void UMIIndelErrorModel::replayDatum(const ErrorModel* em, const DatumReadings& r,
                                     UMIErrorModel::AccumItem* out) const {
    if (!r.present) return;
    auto& item = dynamic_cast<UMIIndelErrorModel::AccumItem&>(*out);
    const int nd = em->dim;
    double sum = 0;
    replayColumns(em, r, nd, [&](const DatumReadings::Column&, const double* l) {
        double t = 0;
        for (int j = 0; j < nd; ++j) t += l[j];
        sum += std::log10(t);
    });
    item.lik += sum;
    item.n1 += r.obs;
}

// Dummy data are scored directly from their totals, without a walk; data with reads take the
// record and replay path.
void UMIIndelErrorModel::accumDatum(const ErrorModel* em, const Datum* datum, UMIErrorModel::AccumItem* out) const {
    auto& item = dynamic_cast<UMIIndelErrorModel::AccumItem&>(*out);
    if (const auto* dummy = dynamic_cast<const DatumDummy*>(datum)) {
        const auto& im = dynamic_cast<const IndelErrorModel&>(*em);
        const double g = im.stateLogProb(0, 0);
        if (repMode) {
            if (dummy->rep_mask.empty()) return;
            // Only positions whose repeat mask lies in the half-open range [repLo, repHi) belong
            // to the category being trained.
            int64_t inRange = 0;
            for (uint8_t c : dummy->rep_mask) inRange += c >= repLo && c < repHi;
            const int64_t k = dummy->groupSize();
            // With 10 positions in range and a group of 3, this adds 10 * 2 = 20 observations and
            // 30 times g. The observation count follows the same P x (n - 1) rule as
            // datumObservations.
            item.n1 += inRange * (k - 1);
            item.lik += double(inRange * k) * g;
        } else {
            item.n1 += dummy->nBases;
            item.lik += double(dummy->totalLen) * g;
        }
        return;
    }
    recordDatum(em, datum, out, t_readings);
    replayDatum(em, t_readings, out);
}

// ---------------------------------------------------------------------------
// Objectives

void UMIErrorModel::ErrorOptimizeFunc::accumRange(const ErrorModel* em, int begin, int end,
                                                  AccumItem* item) const {
    for (int i = begin; i < end; ++i) model->accumDatum(em, data[size_t(i)], item);
}

// The recording pass also scores the datum, so the first evaluation needs no second loop. Tasks
// get disjoint index ranges and so write different elements of readings without a lock.
void UMIErrorModel::ErrorOptimizeFunc::replayRange(const ErrorModel* em, int begin, int end, AccumItem* item,
                                                   bool record) {
    for (int i = begin; i < end; ++i) {
        DatumReadings& r = readings[size_t(i)];
        if (record) model->recordDatum(em, data[size_t(i)], item, r);
        if (r.replay)
            model->replayDatum(em, r, item);
        else
            model->accumDatum(em, data[size_t(i)], item);
    }
}

// Evaluates the data under one set of parameters: splits them into chunks, scores each into its
// own item, on the pool if there is one, and merges the results. Without data the fresh item is
// returned and no model is built.
std::unique_ptr<UMIErrorModel::AccumItem> UMIErrorModel::ErrorOptimizeFunc::cost(const double* p, int n) {
    std::unique_ptr<AccumItem> item(model->newAccumItem(iter));
    const int total = int(data.size());
    if (total == 0) return item;
    std::unique_ptr<ErrorModel> em(model->newModel(p, n));
    const int first = data.front()->groupSize();
    // Chunks hold roughly 1000 reads, judged by the first datum's group size: size 2 gives 999 / 2
    // + 1 = 500 data per chunk, size 10 gives 100. A size of 0 falls back to one datum per chunk
    // and avoids the division.
    const int k = first > 0 ? 999 / first + 1 : 1;
    // Rounds up: 1001 data in chunks of 500 give 1000 / 500 + 1 = 3 chunks, the last with a single
    // datum.
    const int chunks = (total - 1) / k + 1;
    std::vector<std::unique_ptr<AccumItem>> parts;
    parts.reserve(size_t(chunks));
    // The readings do not depend on the rate: walk once, then replay.
    const bool record = readings.empty();
    // A negative iter marks a statistics pass, which needs the length histograms. The recording
    // pass fills them anyway; a later statistics pass has to walk the reads again, as replay would
    // leave them empty.
    const bool walk = !record && iter < 0;
    // Sized before any task starts, because growing the vector while tasks hold references into it
    // would invalidate them.
    if (record) readings.resize(size_t(total));
    std::vector<std::future<void>> tasks;
    for (int j = 0; j < chunks; ++j) {
        parts.emplace_back(model->newAccumItem(iter));
        const int b = j * k, e = std::min(total, b + k);
        AccumItem* part = parts.back().get();
        const ErrorModel* m = em.get();
        // Captures raw pointers and this; all of them stay valid because the function waits for
        // the tasks before it returns.
        auto run = [this, m, b, e, part, record, walk] {
            if (walk)
                accumRange(m, b, e, part);
            else
                replayRange(m, b, e, part, record);
        };
        if (pool)
            tasks.push_back(coop_async(pool, run));
        else
            run();
    }
    if (pool) coop_wait_all(pool, tasks);
    // Merging in chunk order, not in order of completion, keeps the floating-point sum independent
    // of task scheduling.
    for (const auto& part : parts) item->merge(*part);
    return item;
}

// Objective for the Brent search: the negated log-likelihood at rate x. The counter iter only
// numbers the debug lines, and so advances only in debug mode.
double UMIBaseErrorModel::ErrorOptimizeFunc::operator()(double x) {
    std::unique_ptr<UMIErrorModel::AccumItem> c = cost(&x, 1);
    const auto& v = dynamic_cast<const UMIBaseErrorModel::AccumItem&>(*c);
    if (model->params.debug) {
        fprintf(stderr, "%d: %g %.10g obs %ld sub %ld sub rate %.10g\n", iter, x, v.lik, long(v.n1), long(v.n2),
                double(v.n2) / double(v.n1));
        ++iter;
    }
    return -v.lik;
}

// Narrows the four-parameter objective to the one rate being searched. The fields mu and ratio
// stay fixed during the search, so fitModel sets them beforehand.
std::unique_ptr<UMIErrorModel::AccumItem> UMIIndelErrorModel::ErrorOptimizeFunc::cost(const double* x, int n) {
    assert(n == 1);
    if (n != 1) throw InvalidArgument(formatError(ERR_FMT("Indel error-rate objective takes 1 parameter, got %d\n"), n));
    const double p[4] = {x[0], mu, ratio * x[0], mu};
    return costFull(p, 4);
}

std::unique_ptr<UMIErrorModel::AccumItem> UMIIndelErrorModel::ErrorOptimizeFunc::costFull(const double* p, int n) {
    // The call has to name the base class: a plain cost would find the one-parameter version
    // above, which rejects four parameters.
    std::unique_ptr<UMIErrorModel::AccumItem> c = UMIErrorModel::ErrorOptimizeFunc::cost(p, n);
    const auto& v = dynamic_cast<const UMIIndelErrorModel::AccumItem&>(*c);
    if (model->params.debug) {
        // The histograms are printed only for the statistics pass, the one fitModel runs with iter
        // at -1.
        if (iter < 0) {
            fprintf(stderr, "obs %ld\n", long(v.n1));
            const std::pair<const char*, const Histogram*> hs[] = {
                {"INS", v.ins.get()}, {"DEL", v.del.get()}, {"rep_INS", v.repIns.get()}, {"rep_DEL", v.repDel.get()}};
            for (const auto& h : hs)
                if (h.second)
                    for (const auto& kv : *h.second) fprintf(stderr, "%s %d : %ld\n", h.first, kv.first, long(kv.second));
        }
        fprintf(stderr, "%d: %f %.20f\n", iter, p[0], v.lik);
    }
    return c;
}

double UMIIndelErrorModel::ErrorOptimizeFunc::operator()(double x) {
    std::unique_ptr<UMIErrorModel::AccumItem> c = cost(&x, 1);
    return -dynamic_cast<const UMIIndelErrorModel::AccumItem&>(*c).lik;
}

// ---------------------------------------------------------------------------
// Fits

std::unique_ptr<ErrorModel> UMIBaseErrorModel::fitModel(const std::deque<Datum*>& d, thread_coop* pool,
                                                        double* err) const {
    UMIBaseErrorModel::ErrorOptimizeFunc f(this, d, 0, pool);
    const double x = minimizeErrorRate([&f](double r) { return f(r); }).first;
    *err = x;
    // Boost starts this search at the upper bound, so getting exactly 0.1 back means that no lower
    // rate it tried did better. The fit counts as failed, though err still receives the value.
    if (x == 0.1) return nullptr;
    auto m = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
    m->initLookupTable(0, true, x);
    return m;
}

static int64_t histogramTotal(const UMIIndelErrorModel::Histogram* h) {
    int64_t t = 0;
    if (h)
        for (const auto& kv : *h) t += kv.second;
    return t;
}

// Estimates the factor by which counts change per extra unit of length: a least-squares line
// through log(count) against length over at most the first three entries, then exp of its slope.
// Counts 64, 16, 4 at lengths 1, 2, 3 give a slope of log(1/4), so 0.25. With fewer than two
// entries there is no slope, and est is returned.
double mu_c(const UMIIndelErrorModel::Histogram& h, double est) {
    const size_t k = std::min<size_t>(h.size(), 3);
    if (k <= 1) return est;
    double xs[3], ys[3];
    size_t n = 0;
    for (const auto& kv : h) {
        if (n == k) break;
        // The logarithm needs a positive count.
        if (kv.second <= 0) continue;
        xs[n] = kv.first;
        ys[n] = std::log(double(kv.second));
        ++n;
    }
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += xs[i], my += ys[i];
    double b = 0;
    if (n) {
        mx /= double(n);
        my /= double(n);
        double sxx = 0, sxy = 0;
        for (size_t i = 0; i < n; ++i) sxx += (xs[i] - mx) * (xs[i] - mx), sxy += (xs[i] - mx) * (ys[i] - my);
        if (sxx > 0) b = sxy / sxx;
    }
    return std::exp(b);
}

// Works in two passes: a first one at fixed parameters gathers the length histograms and the
// readings, then the Brent search replays those readings for each rate. Only the observation count
// and histograms of the first pass are used, not its likelihood.
std::unique_ptr<ErrorModel> UMIIndelErrorModel::fitModel(const std::deque<Datum*>& d, thread_coop* pool,
                                                         double* err) const {
    const double mu0 = params.indel_err_ext > 0 ? params.indel_err_ext : 0.25;
    UMIIndelErrorModel::ErrorOptimizeFunc f(this, d, -1, pool);
    const double stats[4] = {*err, 0.25, *err, 0.25};
    std::unique_ptr<UMIErrorModel::AccumItem> c = f.costFull(stats, 4);
    const auto& v = dynamic_cast<const UMIIndelErrorModel::AccumItem&>(*c);
    const int64_t sumIns = histogramTotal(v.ins.get());
    const int64_t sumDel = histogramTotal(v.del.get());
    if (params.debug)
        fprintf(stderr, "training data size %ld obs %ld ins %ld del %ld rep_ins %ld rep_del %ld\n", long(d.size()),
                long(v.n1), long(sumIns), long(sumDel), long(histogramTotal(v.repIns.get())),
                long(histogramTotal(v.repDel.get())));
    const double ratio = sumDel < 1 ? 1.0 : double(sumIns) / double(sumDel);
    const double muIns = v.ins ? mu_c(*v.ins, mu0) : mu0;
    const double muDel = v.del ? mu_c(*v.del, mu0) : mu0;
    // A configured extension value overrides the estimates. Otherwise both kinds share the
    // geometric mean: 0.2 and 0.45 give sqrt(0.09) = 0.3.
    const double decay = params.indel_err_ext > 0 ? mu0 : std::sqrt(muIns * muDel);
    fprintf(stderr, "mu_c ins = %f mu_c dl %f mu_c mean %f\n", muIns, muDel, decay);
    // Nothing to fit without observations or insertions; err keeps the caller's value in this
    // case.
    if (v.n1 == 0 || sumIns == 0) return nullptr;
    // Frees the histograms before the search. The reference v points into this item and must not
    // be used from here on.
    c.reset();
    // Leaving the negative range turns the following evaluations into replays.
    f.iter = 0;
    f.mu = decay;
    f.ratio = ratio;
    const double x = minimizeErrorRate([&f](double r) { return f(r); }).first;
    *err = x;
    auto m = std::make_unique<IndelErrorModel>();
    const double ins[2] = {x, decay};
    const double del[2] = {x * ratio, decay};
    m->initTransMatrix(ins, del, params.indel_err_cutoff, indel_prior.get());
    return m;
}

// ---------------------------------------------------------------------------
// Training

void UMIErrorModel::train(thread_coop* pool, ErrorModelGroup* out) {
    if (trainMode() < 2) {
        minGroupSize = 2;
        maxGroupSize = 10;
        out->modelTable.resize(3);
        // Three read classes by eight group sizes, 2 to 9, with size s in column s - 2. A cell
        // stays null when its data are too few or its fit fails.
        for (auto& row : out->modelTable) row.resize(8, nullptr);
        std::deque<Datum*> part;
        for (int s = 2; s <= 9; ++s) {
            for (int c = 0; c < 3; ++c) {
                part.clear();
                for (const auto& d : data)
                    if (d->groupSize() == s && d->readClass() == c) part.push_back(d.get());
                if (int64_t(part.size()) < minTrainingData()) continue;
                // Reset for each cell, because fitModel overwrites it and the indel fit reads it
                // as the rate of its first pass.
                double err = 1e-4;
                std::unique_ptr<ErrorModel> m = fitModel(part, pool, &err);
                if (params.debug)
                    fprintf(stderr, "%s: read%d group size %d training data size %ld err_rate %g%s\n", name.c_str(), c,
                            s, long(part.size()), err, m ? "" : ", failed");
                if (!m) continue;
                // The pointer is taken before the move, which would leave m null; the object
                // itself keeps its address.
                out->modelTable[size_t(c)][size_t(s - 2)] = m.get();
                out->models.push_back(std::move(m));
            }
        }
        return;
    }
    // From here one model serves all data, in a table with a single cell. With too little data or
    // a failed fit the table is left as it was.
    minGroupSize = 0;
    maxGroupSize = 1;
    if (int64_t(data.size()) < minTrainingData()) return;
    std::deque<Datum*> all;
    for (const auto& d : data) all.push_back(d.get());
    double err = 1e-4;
    std::unique_ptr<ErrorModel> m = fitModel(all, pool, &err);
    if (params.debug)
        fprintf(stderr, "%s: training data size %ld err_rate %g%s\n", name.c_str(), long(all.size()), err,
                m ? "" : ", failed");
    if (!m) return;
    out->modelTable.resize(1);
    out->modelTable[0].push_back(m.get());
    out->models.push_back(std::move(m));
}

// Trains one group per repeat category, then the general group over all data. The categories are
// half-open, so a repeat mask value of 5 falls into the second one, [5, 21).
void UMIErrorModel::trainRepModel(thread_coop* pool) {
    static const std::pair<int32_t, int32_t> kRanges[] = {{1, 5}, {5, 21}, {21, 85}};
    // Checked before the loop, which would otherwise index past the end of kRanges.
    if (repCategories > 3)
        throw InvalidArgument(formatError(ERR_FMT("%s: %d repeat categories requested, at most 3 can be trained\n"),
                                          name.c_str(), repCategories));
    if (repCategories > 0) {
        const int32_t lo0 = repLo, hi0 = repHi;
        // train has no parameter for the category; the scoring code reads repMode, repLo and repHi
        // from this object, so they must be set before the call.
        repMode = 1;
        for (int i = 0; i < repCategories; ++i) {
            repLo = kRanges[i].first;
            repHi = kRanges[i].second;
            fprintf(stderr, "training rep model category [%d-%d)\n", repLo, repHi);
            auto g = std::make_unique<ErrorModelGroup>();
            train(pool, g.get());
            if (g->models.empty()) {
                fprintf(stderr, "Not enough data for rep model category [%d-%d)\n", repLo, repHi);
                // A category without any model gets no entry in rep_groups.
                continue;
            }
            rep_groups[kRanges[i]] = std::move(g);
        }
        repLo = lo0;
        repHi = hi0;
    }
    // Must be cleared before the general training, or its observations would be limited to repeat
    // positions.
    repMode = 0;
    train(pool, &group);
}

// Replaces the trained general group by one model with given parameters. The array p is read only
// if n fits the model kind, 1 for base and 4 for indel; otherwise built-in defaults apply.
void UMIErrorModel::setFixedModel(const double* p, int n) {
    group.models.clear();
    group.modelTable.clear();
    std::unique_ptr<ErrorModel> m;
    if (!dynamic_cast<const UMIIndelErrorModel*>(this)) {
        const double rate = n == 1 ? p[0] : 1e-10;
        m.reset(newModel(&rate, 1));
    } else {
        static const double kDefaults[4] = {1e-10, 0.25, 1e-10, 0.25};
        m.reset(newModel(n == 4 ? p : kDefaults, 4));
    }
    group.modelTable.assign(1, {m.get()});
    group.models.push_back(std::move(m));
}

}  // namespace UMI_MODEL

#include "algo/umi/UmiObservations.h"

#include <utility>

namespace UMI_MODEL {

namespace {

constexpr size_t kColumnReserve = 16;

template <class T>
void retire(std::vector<std::vector<T>>& cols, std::vector<std::vector<T>>& spare) {
    for (auto& c : cols) {
        c.clear();
        spare.push_back(std::move(c));
    }
    cols.clear();
}

template <class T>
void sizeColumns(std::vector<std::vector<T>>& cols, std::vector<std::vector<T>>& spare, int length) {
    cols.resize(size_t(length > 0 ? length : 0));
    for (auto& c : cols) {
        if (!spare.empty()) {
            c = std::move(spare.back());
            spare.pop_back();
        }
    }
}

template <class T>
void append(std::vector<T>& col, const T& v) {
    if (col.capacity() == 0) col.reserve(kColumnReserve);
    col.push_back(v);
}

}  // namespace

void ObservationAccumulator::clear() {
    retire(singles, spareSingles);
    retire(pairs, sparePairs);
    tid = -1;
    length = 0;
    colToRef = nullptr;
}

void ObservationAccumulator::sizeSingles() {
    if (singles.empty()) sizeColumns(singles, spareSingles, length);
}

void ObservationAccumulator::sizePairs() {
    if (pairs.empty()) sizeColumns(pairs, sparePairs, length);
}

void ObservationAccumulator::addSingle(int col, int a, int b) {
    sizeSingles();
    append(singles[size_t(col)], bq_t{int8_t(a), uint8_t(b)});
}

void ObservationAccumulator::addPair(int col, bq_t first, bq_t second) {
    sizePairs();
    append(pairs[size_t(col)], bq_pair_t{first, second});
}

void ObservationAccumulator::dispatch(const RepAwareErrorModel& ctx, double* lik, LocusAlleleCount* lac) {
    const int dim = ctx.model ? ctx.model->dim : ctx.dim;
    if (lac) {
        const bool isBase = dim == 4;
        if (colToRef && int(colToRef->size()) >= length) {
            if (!singles.empty()) lac->accumSingles(tid, length, colToRef->data(), singles, isBase, dim);
            if (!pairs.empty()) lac->accumPairs(tid, length, colToRef->data(), pairs, isBase, dim);
        }
        sizeSingles();
        lac->duplex.accumBQ(singles, isBase);
        return;
    }
    if ((singles.empty() && pairs.empty()) || !lik) return;
    for (int c = 0; c < length; ++c, lik += dim) {
        const std::vector<bq_t>* s = singles.empty() ? nullptr : &singles[size_t(c)];
        const std::vector<bq_pair_t>* p = pairs.empty() ? nullptr : &pairs[size_t(c)];
        if (c < ctx.start || c >= ctx.end) continue;
        if (const ErrorModel* m = ctx.modelAt(c)) m->applyModel(s, p, lik);
    }
}

ObservationAccumulator& baseAccumulator() {
    static thread_local ObservationAccumulator acc;
    return acc;
}

ObservationAccumulator& indelAccumulator() {
    static thread_local ObservationAccumulator acc;
    return acc;
}

ObservationAccumulator& duplexAccumulator() {
    static thread_local ObservationAccumulator acc;
    return acc;
}

void scaleVector(double* v, const double* f, int n) {
    if (!f) return;
    for (int i = 0; i < n; ++i) v[i] *= f[i];
}

}  // namespace UMI_MODEL

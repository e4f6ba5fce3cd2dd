/*
 * Serves log10 and log10-factorial lookups from tables that grow while other threads read, and
 * builds binomial probabilities, sums and normalisation of log10 values on top. A lookup loads the
 * current generation once, checks the index against its size and computes the value directly when
 * the index lies beyond it. Only grow replaces a generation, under a mutex, and publishes it when
 * complete. Sums and normalisation take out the largest value first, so that very small
 * probabilities do not all underflow to zero; approximate sums read a separate correction table.
 */
#include "base/math/LogMath.h"

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/math/SpecialFunctions.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

double phredErrorProbabilities[128];

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr int kStartEntries = 201;
constexpr int kCorrectionEntries = 80001;  // differences 0 .. 8 in steps of 1e-4
constexpr double kCorrectionStep = 10000.0;

// One immutable generation of the log10 and log10-factorial tables. Growth
// publishes a new generation and keeps the old ones alive, so a reader that
// loaded a generation can always finish with it, even if growth races with
// it. Generations live until the process ends.
template <class T>
struct Log10Tables {
    // Both arrays hold exactly this many entries, so one bounds check covers either.
    int size;
    const T* log10;
    const T* factorial;
    const Log10Tables* previous;
};

template <class T>
struct TableGroup {
    // Size 0 fails the bounds check of each lookup, so the null arrays are not read, and it tells
    // grow to set entry 0 itself.
    static constexpr Log10Tables<T> kEmpty{0, nullptr, nullptr, nullptr};
    // Constant-initialised, so lookups made before this file's static
    // initialisation see empty tables and compute their values directly.
    std::atomic<const Log10Tables<T>*> current{&kEmpty};
    std::mutex growth;
};

TableGroup<double> gDouble;
TableGroup<float> gFloat;

template <class T>
void grow(TableGroup<T>& group, int n) {
    // Cheap test without the lock; it is repeated under the lock, because another thread may have
    // grown the tables in between.
    if (n <= group.current.load(std::memory_order_acquire)->size) return;
    std::lock_guard<std::mutex> lock(group.growth);
    const Log10Tables<T>* old = group.current.load(std::memory_order_relaxed);
    if (n <= old->size) return;
    T* lg = new T[n];
    T* fact = new T[n];
    int start;
    if (old->size == 0) {
        // log10(0) is -inf but log10(0!) is 0. The running sum starts from the latter at i = 1, so
        // the -inf stays out of it: entry 3 is 0 + 0.301 + 0.477 = 0.778, log10 of 6.
        lg[0] = -std::numeric_limits<T>::infinity();
        fact[0] = 0;
        start = 1;
    } else {
        for (int i = 0; i < old->size; ++i) {
            lg[i] = old->log10[i];
            fact[i] = old->factorial[i];
        }
        start = old->size;
    }
    // Float tables accumulate in float: the previous float entry plus the
    // float log10(i).
    for (int i = start; i < n; ++i) {
        lg[i] = static_cast<T>(std::log10(static_cast<double>(i)));
        fact[i] = fact[i - 1] + lg[i];
    }
    // The arrays must be complete before this store: its release order pairs with the acquire load
    // in tables, so a reader that sees the new pointer also sees the entries.
    group.current.store(new Log10Tables<T>{n, lg, fact, old}, std::memory_order_release);
}

template <class T>
const Log10Tables<T>& tables(const TableGroup<T>& group) {
    return *group.current.load(std::memory_order_acquire);
}

// log10(1 + 10^(-i / 10000)) for i = 0 .. 80000. Never freed: threads that
// outlive main may still read it.
template <class T>
const T* correctionTable();

template <>
const double* correctionTable<double>() {
    static const double* const table = [] {
        double* t = new double[kCorrectionEntries];
        // Entry 0 is log10(2) = 0.301, for equal values; entry 10000, a difference of 1, is
        // log10(1.1) = 0.0414.
        for (int i = 0; i < kCorrectionEntries; ++i) t[i] = std::log10(1.0 + std::pow(10.0, -i / kCorrectionStep));
        return t;
    }();
    return table;
}

// The same values rounded: built from the double table, not computed again.
template <>
const float* correctionTable<float>() {
    static const float* const table = [] {
        const double* d = correctionTable<double>();
        float* t = new float[kCorrectionEntries];
        for (int i = 0; i < kCorrectionEntries; ++i) t[i] = static_cast<float>(d[i]);
        return t;
    }();
    return table;
}

struct BuildTablesAtStartUp {
    BuildTablesAtStartUp() {
        for (int q = 0; q < 128; ++q) phredErrorProbabilities[q] = std::pow(10.0, -q / 10.0);
        grow(gDouble, kStartEntries);
        grow(gFloat, kStartEntries);
        // The log-sum correction tables build on first use: most runs
        // (help, option checks, plain I/O algos) never need them.
    }
} buildTablesAtStartUp;

template <class T>
T largest(const T* first, const T* last) {
    T m = *first;
    for (const T* p = first + 1; p != last; ++p)
        if (*p > m || std::isnan(*p)) m = *p;  // a NaN anywhere makes the result NaN
    return m;
}

template <class T>
T sumLog10(const T* first, const T* last) {
    if (first == last) return -std::numeric_limits<T>::infinity();
    T m = largest(first, last);
    // With all values -inf the subtraction below would be -inf minus -inf, a NaN.
    if (m == -std::numeric_limits<T>::infinity()) return m;
    T sum = 0;
    // Relative to the maximum the largest term is 1. Two values of -400 give 1 + 1 and so
    // -399.699, while 10^-400 itself would be 0 in a double.
    for (const T* p = first; p != last; ++p) sum += std::pow(T(10), *p - m);
    return m + std::log10(sum);
}

template <class T>
void normalize(T* first, T* last, bool log10Result, bool onlySubtractMax) {
    if (first == last) return;
    T m = largest<T>(first, last);
    if (onlySubtractMax) {
        for (T* p = first; p != last; ++p) *p -= m;
        return;
    }
    T sum = 0;
    for (T* p = first; p != last; ++p) sum += std::pow(T(10), *p - m);
    // x - m - log10(sum), in that order: x - m is exact near the maximum,
    // where forming m + log10(sum) first would round at the scale of m.
    const T shift = std::log10(sum);
    // For {-1, -2} m is -1, sum 1.1 and shift 0.0414, giving -0.0414 and -1.0414, or 0.909 and
    // 0.0909 as linear values.
    if (log10Result) {
        for (T* p = first; p != last; ++p) *p = (*p - m) - shift;
    } else {
        for (T* p = first; p != last; ++p) *p = std::pow(T(10), (*p - m) - shift);
    }
}

template <class T>
void checkRange(const std::vector<T>& v, size_t start, size_t end) {
    // Equal start and end pass, also at the end of the vector; the sum over that empty range is
    // -inf.
    if (start > end || end > v.size())
        throw InvalidArgument(formatError(ERR_FMT("log10SumLog10: range %zu to %zu is not within %zu values"), start,
                                          end, v.size()));
}

}  // namespace

void ensureLog10Tables(int n) { grow(gDouble, n); }
void ensureLog10TablesF(int n) { grow(gFloat, n); }

int log10TableSize() { return tables(gDouble).size; }
int log10TableSizeF() { return tables(gFloat).size; }

double log10OfInt(int n) {
    if (n < 0) return std::numeric_limits<double>::quiet_NaN();
    // One load serves both the size check and the read, so the index always belongs to the array
    // it was checked against.
    const auto& t = tables(gDouble);
    if (n < t.size) return t.log10[n];
    return std::log10(static_cast<double>(n));
}

float log10OfIntF(int n) {
    if (n < 0) return std::numeric_limits<float>::quiet_NaN();
    const auto& t = tables(gFloat);
    if (n < t.size) return t.log10[n];
    return static_cast<float>(std::log10(static_cast<double>(n)));
}

namespace {
// n! is gamma(n + 1). n becomes a double before 1 is added, so INT_MAX does not overflow, and the
// factor turns a natural logarithm into base 10.
double log10FactorialBeyondTable(int n) { return lgammaSafe(static_cast<double>(n) + 1.0) * kLog10E; }
}  // namespace

double log10Factorial(int n) {
    if (n < 0) return std::numeric_limits<double>::quiet_NaN();
    const auto& t = tables(gDouble);
    if (n < t.size) return t.factorial[n];
    return log10FactorialBeyondTable(n);
}

float log10FactorialF(int n) {
    if (n < 0) return std::numeric_limits<float>::quiet_NaN();
    const auto& t = tables(gFloat);
    if (n < t.size) return t.factorial[n];
    return static_cast<float>(log10FactorialBeyondTable(n));
}

double log10Binomial(int n, int k) {
    // Also catches negative n, since no k is then both at least 0 and at most n. For n = 5, k = 2
    // the result is log10(120) - log10(2) - log10(6) = 1.
    if (k < 0 || k > n) return std::numeric_limits<double>::quiet_NaN();
    return log10Factorial(n) - log10Factorial(k) - log10Factorial(n - k);
}

float log10BinomialF(int n, int k) {
    if (k < 0 || k > n) return std::numeric_limits<float>::quiet_NaN();
    return log10FactorialF(n) - log10FactorialF(k) - log10FactorialF(n - k);
}

namespace {
// log10(1 - 10^log10p); probabilities within 1e-18 above 1 count as 1 - 0.
double log10Failure(double log10p) {
    return log10p > 0 ? 0.0 : std::log10(1.0 - std::pow(10.0, log10p));
}
}  // namespace

double log10BinomialProb(int n, int k, double log10p) {
    if (log10p > 1e-18) return std::numeric_limits<double>::quiet_NaN();
    return log10BinomialProb(log10Binomial(n, k), n, k, log10p);
}

double log10BinomialProb(double log10Coefficient, int n, int k, double log10p) {
    if (log10p > 1e-18) return std::numeric_limits<double>::quiet_NaN();
    double failures = static_cast<double>(n) - static_cast<double>(k);
    // Adds k * log10(p), then (n - k) * log10(1 - p), each fused step rounding once. For n = 2, k
    // = 1, p = 0.5: 0.301 - 0.301 - 0.301 = -0.301, a probability of 0.5.
    return std::fma(failures, log10Failure(log10p), std::fma(static_cast<double>(k), log10p, log10Coefficient));
}

float log10BinomialProbF(int n, int k, float log10p) {
    double wide = log10p;
    if (wide > 1e-18) return std::numeric_limits<float>::quiet_NaN();
    float coef = log10BinomialF(n, k);
    // The failure probability is formed in double and rounded to float once, as 1 - p would lose
    // digits in float.
    float fail = static_cast<float>(log10Failure(wide));
    float failures = static_cast<float>(static_cast<double>(n) - static_cast<double>(k));
    return std::fma(failures, fail, std::fma(static_cast<float>(k), log10p, coef));
}

double log10SumLog10(const double* first, const double* last) { return sumLog10(first, last); }
double log10SumLog10(const std::vector<double>& v, size_t start, size_t end) {
    checkRange(v, start, end);
    return sumLog10(v.data() + start, v.data() + end);
}
double log10SumLog10(const std::vector<double>& v, size_t start) {
    checkRange(v, start, v.size());
    return sumLog10(v.data() + start, v.data() + v.size());
}
float log10SumLog10F(const float* first, const float* last) { return sumLog10(first, last); }
float log10SumLog10F(const std::vector<float>& v, size_t start, size_t end) {
    checkRange(v, start, end);
    return sumLog10(v.data() + start, v.data() + end);
}
float log10SumLog10F(const std::vector<float>& v, size_t start) {
    checkRange(v, start, v.size());
    return sumLog10(v.data() + start, v.data() + v.size());
}

double approxLog10Sum(double a, double b) {
    double hi = a > b ? a : b;
    double lo = a > b ? b : a;
    // A zero probability adds nothing; this also keeps two -inf values away from a NaN difference.
    if (lo == -std::numeric_limits<double>::infinity()) return hi;
    double d = hi - lo;
    // NaN differences (a NaN argument, or two +inf) must not index the table.
    if (!(d < 8.0)) return d >= 8.0 ? hi : a + b;
    // Rounds to the nearest step. For -1 and -2 the index is 10000 and the result -1 + 0.0414; a
    // difference just under 8 rounds to 80000, the last entry.
    return hi + correctionTable<double>()[static_cast<int>(d * kCorrectionStep + 0.5)];
}

double approxLog10Sum(double a, double b, double c) { return approxLog10Sum(a, approxLog10Sum(b, c)); }

float approxLog10SumF(float a, float b) {
    float hi = a > b ? a : b;
    float lo = a > b ? b : a;
    if (lo == -std::numeric_limits<float>::infinity()) return hi;
    float d = hi - lo;
    if (!(d < 8.0f)) return d >= 8.0f ? hi : a + b;
    return hi + correctionTable<float>()[static_cast<int>(static_cast<double>(d) * kCorrectionStep + 0.5)];
}

float approxLog10SumF(float a, float b, float c) { return approxLog10SumF(a, approxLog10SumF(b, c)); }

void normalizeLog10Probs(double* first, double* last, bool log10Result, bool onlySubtractMax) {
    normalize(first, last, log10Result, onlySubtractMax);
}
void normalizeLog10Probs(std::vector<double>& v, bool log10Result, bool onlySubtractMax) {
    normalize(v.data(), v.data() + v.size(), log10Result, onlySubtractMax);
}
void normalizeLog10ProbsF(float* first, float* last, bool log10Result, bool onlySubtractMax) {
    normalize(first, last, log10Result, onlySubtractMax);
}
void normalizeLog10ProbsF(std::vector<float>& v, bool log10Result, bool onlySubtractMax) {
    normalize(v.data(), v.data() + v.size(), log10Result, onlySubtractMax);
}

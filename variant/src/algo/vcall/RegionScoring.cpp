/*
 * Cuts the read-by-haplotype matrix into row pieces, runs them on the pool and turns a finished
 * row into a mapping quality. scoringChunkRows converts a budget of cells into rows, and
 * runRowChunks takes such a row count. The sign of a NaN in a row's first value carries state
 * between the steps: a marked read keeps its own quality in realignedMappingQuality, while an
 * unmarked NaN gives 0.
 */
#include "algo/vcall/RegionScoring.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <vector>

#include "base/ThreadCoop.h"

namespace {

// The largest mapping quality the BAM field holds (255 means unknown).
constexpr int kMaxMapq = 254;

}  // namespace

bool scoringSplits(int chunkSize, size_t rows, size_t haps, bool pool) {
    return chunkSize > 0 && haps > 0 && pool && size_t(chunkSize) < rows * haps;
}

size_t scoringChunkRows(int chunkSize, size_t rows, size_t haps, bool pool) {
    if (!scoringSplits(chunkSize, rows, haps, pool)) return rows;
    // A budget of 1000 cells for 50 rows and 30 haplotypes gives 34 rows, so pieces of 34 and 16.
    return (size_t(chunkSize) + haps - 1) / haps;
}

void runRowChunks(thread_coop* pool, unsigned rows, unsigned chunk,
                  const std::function<void(unsigned, unsigned)>& fn) {
    if (!pool || chunk == 0 || chunk >= rows) {
        fn(0, rows);
        return;
    }
    std::vector<std::future<void>> tasks;
    tasks.reserve((rows + chunk - 1) / chunk);
    std::exception_ptr failed;
    try {
        // Stepping by the remaining rows at most makes b stop exactly at rows, without unsigned
        // overflow.
        for (unsigned b = 0; b < rows; b += std::min(chunk, rows - b)) {
            const unsigned e = b + std::min(chunk, rows - b);
            tasks.push_back(coop_async(pool, [&fn, b, e] { fn(b, e); }));
        }
    } catch (...) {
        failed = std::current_exception();
    }
    // Every queued piece writes into the caller's buffers: all of them end
    // before any failure goes on.
    coop_wait_all(pool, tasks);
    if (failed) std::rethrow_exception(failed);
}

int realignedMappingQuality(const double* row, size_t width, int own, bool fullRange) {
    if (width == 0) return own;
    if (std::isnan(row[0])) return isUnscoredMark(row[0]) ? own : 0;
    const int top = fullRange ? 255 : kMaxMapq;
    if (width < 2) return fullRange ? top : own;
    double best = -std::numeric_limits<double>::infinity(), second = best;
    for (size_t j = 0; j < width; ++j) {
        const double v = row[j];
        if (v > best) {
            second = best;
            best = v;
        } else if (v > second) {
            second = v;
        }
    }
    // A row holding nothing above minus infinity has no best haplotype.
    if (!(best > -std::numeric_limits<double>::infinity())) return own;
    const double q = std::round(10 * (best - second));
    // Values of -2.0 and -5.1 give 31. A second value of minus infinity makes q infinite, which
    // the cap catches before the conversion to int.
    return q >= top ? top : int(std::max(q, 0.0));
}

double unscoredMark() { return std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0); }

bool isUnscoredMark(double x) { return std::isnan(x) && std::signbit(x); }

bool upperACGT(const char* bases, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (bases[i] != 'A' && bases[i] != 'C' && bases[i] != 'G' && bases[i] != 'T') return false;
    return true;
}

/*
 * Turns per-library duplicate counters into text reports. The estimator picks pairs or, failing
 * that, unpaired reads as its sample, solves for the library size whose expected number of
 * distinct molecules matches the count seen, and scales the root back to a whole number. The
 * metrics writer then takes one of two routes: a sharded run dumps raw counters so that they can
 * still be added up, while any other mode prints the finished table with ratios and estimates. The
 * summary printer reads the same counters but makes no estimate. Counter vectors and library names
 * are matched by index throughout.
 */
#include "algo/algo/TextOutput.h"
#include "algo/dedup/DedupMetrics.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "algo/algo/AlgoContext.h"
#include "algo/demo/LocusStat.h"
#include "algo/umi/consensus/ConsensusStat.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"

// Indexed by the DC_ values, so the order here must match theirs. The names are also the keys
// written to sharded output. A DC_ value added without a name here would still compile and leave a
// null pointer at the end.
const char* const kDedupCounterNames[DC_COUNT] = {
    "chimeric_paired", "duped",   "duped_chimeric_paired", "duped_paired", "duped_unpaired", "duped_ss",
    "duped_unmapped",  "isize_errors", "optical_dup",       "paired",       "reads",          "r_errors",
    "secondary_supplementary", "u_errors", "unmapped",      "unpaired",     "qcfail",
};

namespace {

// r / k - 1 + e^(-1/k); expm1 keeps the small difference exact enough for
// the large roots of libraries with few duplicates.
double rootFunction(double k, double r) { return r / k + std::expm1(-1 / k); }

// The counts of the estimate: n examined, x distinct; false when none.
bool libraryCounts(const std::vector<int64_t>& c, int64_t& n, int64_t& x, bool& pairsCase) {
    // Paired counters hold reads and are halved to get pairs, while the optical count is used as
    // pairs already. So 200 paired reads, 100 of them duplicates and none optical, give n = 100
    // and x = 50.
    const int64_t P = c[DC_PAIRED] / 2, Dp = c[DC_DUPED_PAIRED] / 2, O = c[DC_OPTICAL_DUP];
    const int64_t U = c[DC_UNPAIRED], Du = c[DC_DUPED_UNPAIRED];
    if (P - O > 0 && P - Dp > 0) {
        pairsCase = true;
        // The ratio x / n must stay below 1, or no finite size fits. With P = 100, O = 10 and Dp =
        // 8, x would be 92 against n = 90, so there is no estimate. pairsCase stays true even
        // then.
        if (P - Dp >= P - O) return false;
        n = P - O;
        x = P - Dp;
        return true;
    }
    pairsCase = false;
    // Unpaired reads count only when no non-optical pair is left, which includes having no pairs
    // at all. O < Du keeps x below n here too: U = 80 and Du = 30 without pairs give n = 80, x =
    // 50.
    if (P - O == 0 && U - Du >= 1 && O < Du) {
        n = U - O;
        x = U - Du;
        return true;
    }
    return false;
}

}  // namespace

double solveLibrarySizeRatio(double r) {
    // The root is the library size in units of n. For 0 < r < 1 the function is positive at r and
    // negative at -1 / ln(r), so the root lies between. For r = 0.5 the bounds are 0.5 and about
    // 1.443, and the root is about 0.6275.
    double lo = r, hi = -1 / std::log(r);
    // With r very close to 1 the value at the upper end is so tiny that rounding can lose its
    // sign. Callers must take -1 as a failed solve.
    if (rootFunction(lo, r) <= 0 || rootFunction(hi, r) >= 0) {
        std::fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, r);
        return -1;
    }
    // Near large roots neighbouring doubles lie further apart than 1e-10:
    // stop once the midpoint is an end, and in any case after enough halvings
    // to exhaust a double's precision.
    for (int step = 0; step < 2200 && hi - lo > 1e-10; ++step) {
        const double mid = (lo + hi) / 2;
        if (mid <= lo || mid >= hi) break;
        const double f = rootFunction(mid, r);
        if (f == 0) {
            lo = hi = mid;
            break;
        }
        // The function falls from positive to negative across the bracket, so a positive value
        // means the root lies to the right.
        if (f > 0)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

int64_t estimateLibrarySize(const std::vector<int64_t>& counters, bool* pairsCase) {
    int64_t n = 0, x = 0;
    bool pairs = false;
    // The length check comes first because libraryCounts indexes the vector without checking.
    const bool ok = counters.size() >= DC_COUNT && libraryCounts(counters, n, x, pairs);
    if (pairsCase) *pairsCase = pairs;
    // 0 means the counts allow no estimate, -1 that the solver failed; real sizes are positive.
    // With n = 100 and x = 50 the result is 0.6275 * 100, rounded to 63.
    if (!ok) return 0;
    const double k = solveLibrarySizeRatio(double(x) / double(n));
    if (k < 0) return -1;
    return int64_t(std::nearbyint(k * double(n)));
}

const char* const kDedupPartEnd = "#END";
const char* const kUmiReportStart = "#UMI metrics";

void writeDedupMetrics(const DedupCounters& counters, const std::vector<std::string>& libraryNames,
                       const std::string& path, int mode, const std::string& commandLine, unsigned runDigest,
                       const ConsensusStat* umiReport) {
    // Staged as every output: an earlier file stays until the run succeeded.
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    FILE* f = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!f)
        throw RuntimeError(formatError(ERR_FMT("Failed to open file %s for write, %s\n"), path.c_str(),
                                       std::strerror(staged.empty() ? err : errno)));
    if (mode == MODE_SHARDED) {
        // Raw counters, added up later by a merge run.
        std::fprintf(f, "#QuorvaneCommandLine: %s\n", commandLine.c_str());
        std::fprintf(f, "#RUN %08x\n", runDigest);
        for (size_t lib = 0; lib < libraryNames.size(); ++lib) std::fprintf(f, "#LIBRARY %s\n", libraryNames[lib].c_str());
        // Zero counters are left out, so a reader must take a missing one as 0. The leading number
        // is the position among the #LIBRARY lines above.
        for (size_t lib = 0; lib < counters.size(); ++lib)
            for (size_t i = 0; i < DC_COUNT && i < counters[lib].size(); ++i)
                if (counters[lib][i]) std::fprintf(f, "%zu %s %zu\n", lib, kDedupCounterNames[i], size_t(counters[lib][i]));
        // Closes the counter section, and is written even when all counters are zero. The UMI
        // report, if there is one, comes after it.
        std::fprintf(f, "%s\n", kDedupPartEnd);
        if (umiReport) {
            std::fputc('\n', f);
            umiReport->print(f);
        }
        closeTextOutput(f, "Dedup", path);
        return;
    }
    // One library with QC failures adds the column for all of them, since the header and every row
    // must have the same fields.
    bool qc = false;
    for (const auto& c : counters)
        if (c.size() > DC_QCFAIL && c[DC_QCFAIL]) qc = true;
    std::fprintf(f, "#QuorvaneCommandLine: %s\n", commandLine.c_str());
    std::fprintf(f, "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\t%sSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                    "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                    "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
                 qc ? "QCFAIL_READS\t" : "");
    for (size_t lib = 0; lib < counters.size(); ++lib) {
        const std::vector<int64_t>& c = counters[lib];
        if (c.size() < DC_COUNT) continue;
        const std::string name =
            lib < libraryNames.size() && !libraryNames[lib].empty() ? libraryNames[lib] : "Unknown Library";
        const int64_t examined = c[DC_PAIRED] + c[DC_UNPAIRED];
        // A fraction of reads despite the PERCENT heading: 20 duplicates among 100 examined reads
        // print as 0.200000. With nothing examined it is 0 instead of a division by zero.
        const double pct = examined ? double(c[DC_DUPED]) / double(examined) : 0.0;
        bool pairsCase = false;
        const int64_t size = estimateLibrarySize(c, &pairsCase);
        if (qc)
            std::fprintf(f, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", name.c_str(),
                         long(c[DC_UNPAIRED]), long(c[DC_PAIRED] / 2), long(c[DC_QCFAIL]),
                         long(c[DC_SECONDARY_SUPPLEMENTARY]), long(c[DC_UNMAPPED]), long(c[DC_DUPED_UNPAIRED]),
                         long(c[DC_DUPED_PAIRED] / 2), long(c[DC_OPTICAL_DUP]), pct, (long long)size);
        else
            std::fprintf(f, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", name.c_str(), long(c[DC_UNPAIRED]),
                         long(c[DC_PAIRED] / 2), long(c[DC_SECONDARY_SUPPLEMENTARY]), long(c[DC_UNMAPPED]),
                         long(c[DC_DUPED_UNPAIRED]), long(c[DC_DUPED_PAIRED] / 2), long(c[DC_OPTICAL_DUP]), pct,
                         (long long)size);
        // The curve is printed for a single library with a usable estimate only. A positive size
        // also means that the pairs test below picks the same case as libraryCounts, and that
        // unique is at least 1.
        if (size > 0 && counters.size() == 1) {
            const double L = double(size);
            const int64_t P = c[DC_PAIRED] / 2, O = c[DC_OPTICAL_DUP];
            const bool pairs = P - O >= 1;
            const double total = pairs ? double(P) : double(c[DC_UNPAIRED]);
            const double unique = pairs ? double(P - c[DC_DUPED_PAIRED] / 2)
                                        : double(c[DC_UNPAIRED] - c[DC_DUPED_UNPAIRED]);
            // Each value is the expected gain in distinct molecules from sequencing j times as
            // much, relative to those seen now. With total = 100, unique = 50 and L = 63, bin 1
            // gives about 1.002 and bin 2 about 1.207, levelling off towards L / unique = 1.26.
            std::fprintf(f, "\n#HISTOGRAM\nBIN\tVALUE\n");
            for (int j = 1; j <= 100; ++j)
                std::fprintf(f, "%.1f\t%f\n", double(j), (1 - std::exp(-j * total / L)) * L / unique);
        }
    }
    if (umiReport) {
        std::fputc('\n', f);
        umiReport->print(f);
    }
    closeTextOutput(f, "Dedup", path);
}

void printDedupSummary(FILE* out, const DedupCounters& counters, const std::vector<std::string>& libraryNames,
                       const std::vector<Histogram>* histograms, bool printBins) {
    for (size_t lib = 0; lib < counters.size(); ++lib) {
        const std::vector<int64_t>& c = counters[lib];
        std::fprintf(out, "library %s:\n", lib < libraryNames.size() ? libraryNames[lib].c_str() : "");
        for (int i = 0; i < DC_COUNT && size_t(i) < c.size(); ++i)
            if (c[size_t(i)]) std::fprintf(out, "%s %ld\n", kDedupCounterNames[i], long(c[size_t(i)]));
        // Histograms are optional and may cover fewer libraries than the counters; the counters
        // above are printed either way.
        if (!histograms || lib >= histograms->size()) continue;
        const Histogram& h = (*histograms)[lib];
        // Each bin holds a number of clusters, so their sum is the cluster total, while maxdup is
        // simply the number of bins.
        long long sets = 0;
        for (int b : h.bins) sets += b;
        std::fprintf(out, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", sets,
                     long(h.bins.size()), long(c.size() > DC_OPTICAL_DUP ? c[DC_OPTICAL_DUP] : 0));
        // Bins are labelled by their lower edge: min = 1 and binsize = 1 would give 1, 2, 3 and so
        // on.
        if (printBins) {
            std::fprintf(out, "optical duplicates histogram:\n");
            for (size_t j = 0; j < h.bins.size(); ++j) std::fprintf(out, "%f %d\n", h.min + double(j) * h.binsize, h.bins[j]);
        }
    }
}

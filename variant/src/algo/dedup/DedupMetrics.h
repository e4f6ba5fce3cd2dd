// Per-library duplicate counters, the library-size estimate and the
// duplicate metrics table with its summary on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class ConsensusStat;
class Histogram;

enum DedupCounterIndex {
    DC_CHIMERIC_PAIRED,
    DC_DUPED,
    DC_DUPED_CHIMERIC_PAIRED,
    DC_DUPED_PAIRED,
    DC_DUPED_UNPAIRED,
    DC_DUPED_SS,
    DC_DUPED_UNMAPPED,
    DC_ISIZE_ERRORS,
    DC_OPTICAL_DUP,
    DC_PAIRED,
    DC_READS,
    DC_R_ERRORS,
    DC_SECONDARY_SUPPLEMENTARY,
    DC_U_ERRORS,
    DC_UNMAPPED,
    DC_UNPAIRED,
    DC_QCFAIL,
    DC_COUNT
};

// Counter names in index order, as partial files and the summary print them.
extern const char* const kDedupCounterNames[DC_COUNT];

// One vector of DC_COUNT counters per library.
typedef std::vector<std::vector<int64_t>> DedupCounters;

// Library size of one library's counters: 0 when nothing can be estimated,
// -1 (after a line on standard error) when no root is bracketed. *pairsCase
// tells which counts it was estimated from.
int64_t estimateLibrarySize(const std::vector<int64_t>& counters, bool* pairsCase = nullptr);
// The root k of r / k - 1 + e^(-1/k) = 0 for 0 < r < 1, bisected to 1e-10
// (or to adjacent doubles); -1 when [r, -1 / ln r] brackets none.
double solveLibrarySizeRatio(double r);

// The metrics table, or in sharded mode the raw counters for a merge run:
// they carry runDigest (see readHeaderDigest) and end in kDedupPartEnd, so
// that a part of another input or a cut part is refused. Throws RuntimeError
// when the file cannot be opened, written or closed. With umiReport, a
// blank line and that "#UMI metrics" report follow (in a partial file after
// its end line, where a merge skips it).
void writeDedupMetrics(const DedupCounters& counters, const std::vector<std::string>& libraryNames,
                       const std::string& path, int mode, const std::string& commandLine, unsigned runDigest = 0,
                       const ConsensusStat* umiReport = nullptr);

// The last line of a partial counter file.
extern const char* const kDedupPartEnd;
// The first line of the UMI report.
extern const char* const kUmiReportStart;

// The per-library summary: every non-zero counter, then with histograms the
// optical-duplicate lines (and the bins when printBins).
void printDedupSummary(FILE* out, const DedupCounters& counters, const std::vector<std::string>& libraryNames,
                       const std::vector<Histogram>* histograms, bool printBins);

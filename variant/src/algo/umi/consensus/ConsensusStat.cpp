/*
 * Adds up, adjusts and prints the counters of UMI consensus runs. Partial results are combined
 * with merge or, for the group-level part alone, addGroupCounts; halveGroupCounts then corrects
 * double counting, and print writes the report. The file-local templates take arrays by reference,
 * so two histograms of different size cannot be mixed.
 */
#include "algo/umi/consensus/ConsensusStat.h"

namespace {

template <size_t N>
void addArray(int64_t (&to)[N], const int64_t (&from)[N]) {
    for (size_t i = 0; i < N; ++i) to[i] += from[i];
}

template <size_t N>
int64_t sum(const int64_t (&a)[N]) {
    int64_t s = 0;
    for (int64_t v : a) s += v;
    return s;
}

// A key missing from the target starts at zero, so the result covers the sizes or classes of both
// maps.
void addMap(std::map<int32_t, int64_t>& to, const std::map<int32_t, int64_t>& from) {
    for (const auto& e : from) to[e.first] += e.second;
}

void printRates(const char* heading, int64_t nobs, int64_t nsub, int64_t nins, int64_t ndel) {
    // Also keeps the rates below from dividing by zero.
    if (!nobs) return;
    const double n = double(nobs);
    fprintf(stderr, "\n%s nobs %ld nsub %ld sub rate %g", heading, long(nobs), long(nsub), double(nsub) / n);
    // Indel figures appear if either count is nonzero. With 200 observations and 3 substitutions
    // alone, the line ends at "sub rate 0.015".
    if (nins || ndel)
        fprintf(stderr, " nins %ld ins rate %g ndel %ld del rate %g", long(nins), double(nins) / n, long(ndel),
                double(ndel) / n);
    fprintf(stderr, "\n");
}

// Skips the table, heading included, when no group was corrected, and leaves out rows without
// groups. Row k reads element k - 1.
void printCorrections(FILE* out, const char* heading, const int64_t (&groups)[ConsensusStat::kEccEdits],
                      const int64_t (&reads)[ConsensusStat::kEccEdits]) {
    if (!sum(groups)) return;
    fprintf(out, "\n%s\nnecc\tgroups\treads\n", heading);
    for (int k = 1; k <= ConsensusStat::kEccEdits; ++k)
        if (groups[k - 1]) fprintf(out, "%d\t%ld\t%ld\n", k, long(groups[k - 1]), long(reads[k - 1]));
}

// With an empty histogram only the heading is printed: the division by total is reached just for a
// nonzero bin.
void printQualities(FILE* out, const char* heading, const int64_t (&hist)[ConsensusStat::kQualBins]) {
    const int64_t total = sum(hist);
    fprintf(out, "\n%s\nBQ\tbases\tratio\n", heading);
    for (int q = 0; q < ConsensusStat::kQualBins; ++q)
        if (hist[q]) fprintf(out, "%d\t%ld\t%.6f\n", q, long(hist[q]), double(hist[q]) / double(total));
}

}  // namespace

void ConsensusStat::addGroupCounts(const ConsensusStat& o) {
    nobs += o.nobs;
    nsub += o.nsub;
    nins += o.nins;
    ndel += o.ndel;
    duplexNobs += o.duplexNobs;
    duplexNsub += o.duplexNsub;
    duplexNins += o.duplexNins;
    duplexNdel += o.duplexNdel;
    addMap(groupSizeHist, o.groupSizeHist);
    addMap(duplexHist, o.duplexHist);
    simplexOverlappedGroups += o.simplexOverlappedGroups;
    simplexNonOverlappedGroups += o.simplexNonOverlappedGroups;
    duplexOverlappedGroups += o.duplexOverlappedGroups;
    duplexNonOverlappedGroups += o.duplexNonOverlappedGroups;
    inputReads += o.inputReads;
    outputReads += o.outputReads;
}

// A new counter has to be added here or in addGroupCounts, or it is lost when results are
// combined.
ConsensusStat& ConsensusStat::merge(const ConsensusStat& o) {
    addGroupCounts(o);
    addArray(eccGroups, o.eccGroups);
    addArray(eccReads, o.eccReads);
    addArray(ambiguousEccGroups, o.ambiguousEccGroups);
    addArray(ambiguousEccReads, o.ambiguousEccReads);
    addArray(inputBqHist, o.inputBqHist);
    addArray(outputBqHist, o.outputBqHist);
    return *this;
}

// Integer division drops the remainder, so halve once, after the last merge: two parts with 3
// groups each give 3 when merged first, but 2 when halved first. Map entries that fall to 0 stay
// and are still printed.
void ConsensusStat::halveGroupCounts() {
    for (auto& e : groupSizeHist) e.second /= 2;
    for (auto& e : duplexHist) e.second /= 2;
    for (int k = 0; k < kEccEdits; ++k) {
        eccGroups[k] /= 2;
        ambiguousEccGroups[k] /= 2;
    }
    simplexOverlappedGroups /= 2;
    simplexNonOverlappedGroups /= 2;
    duplexOverlappedGroups /= 2;
    duplexNonOverlappedGroups /= 2;
}

void ConsensusStat::addCorrection(int edits, int64_t reads, bool ambiguous) {
    // Guards the array index; zero edits are ignored as well.
    if (edits < 1 || edits > kEccEdits) return;
    (ambiguous ? ambiguousEccGroups : eccGroups)[edits - 1] += 1;
    (ambiguous ? ambiguousEccReads : eccReads)[edits - 1] += reads;
}

void ConsensusStat::print(FILE* out) const {
    fprintf(out, "#UMI metrics\ninput reads: %ld\noutput reads: %ld\n", long(inputReads), long(outputReads));
    // One nonzero duplex counter is enough to report the duplex figures in place of the simplex
    // ones, never both.
    const bool duplex = duplexOverlappedGroups + duplexNonOverlappedGroups != 0;
    fprintf(out, "pair overlapped groups: %ld\npair non-overlapped groups: %ld\n",
            long(duplex ? duplexOverlappedGroups : simplexOverlappedGroups),
            long(duplex ? duplexNonOverlappedGroups : simplexNonOverlappedGroups));
    if (!groupSizeHist.empty()) {
        fprintf(out, "\n#group size histogram:\nsize\tcounts\n");
        for (const auto& e : groupSizeHist) fprintf(out, "%d\t%ld\n", e.first, long(e.second));
    }
    if (!duplexHist.empty()) {
        fprintf(out, "\n#duplex stat:\n");
        for (const auto& e : duplexHist) fprintf(out, "%d\t%ld\n", e.first, long(e.second));
    }
    printRates("#consensus stat:", nobs, nsub, nins, ndel);
    printRates("#duplex consensus stat:", duplexNobs, duplexNsub, duplexNins, duplexNdel);
    printCorrections(out, "#group corrections", eccGroups, eccReads);
    printCorrections(out, "#ambiguous group corrections", ambiguousEccGroups, ambiguousEccReads);
    // Without input qualities the report ends here, so the output histogram is left out too, as
    // would be anything appended below.
    if (!sum(inputBqHist)) return;
    printQualities(out, "#input BQ hist", inputBqHist);
    printQualities(out, "#output BQ hist", outputBqHist);
}

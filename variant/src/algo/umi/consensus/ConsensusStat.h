// What the UMI consensus did: reads in and out, groups by size and by duplex
// class, disagreements of reads with their consensus, barcode corrections and
// the base-quality distributions of input and consensus bases.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

class ConsensusStat {
public:
    static constexpr int kEccEdits = 10;
    static constexpr int kQualBins = 128;

    // Single-strand consensus: bases compared, substitutions, insertions and
    // deletions found among them.
    int64_t nobs = 0, nsub = 0, nins = 0, ndel = 0;
    // The same for the duplex consensus.
    int64_t duplexNobs = 0, duplexNsub = 0, duplexNins = 0, duplexNdel = 0;
    std::map<int32_t, int64_t> groupSizeHist;
    std::map<int32_t, int64_t> duplexHist;
    // Element k: groups (reads) whose barcode was corrected with k + 1 edits.
    int64_t eccGroups[kEccEdits] = {};
    int64_t eccReads[kEccEdits] = {};
    int64_t ambiguousEccGroups[kEccEdits] = {};
    int64_t ambiguousEccReads[kEccEdits] = {};
    int64_t simplexOverlappedGroups = 0, simplexNonOverlappedGroups = 0;
    int64_t duplexOverlappedGroups = 0, duplexNonOverlappedGroups = 0;
    int64_t inputReads = 0;
    int64_t outputReads = 0;
    int64_t inputBqHist[kQualBins] = {};
    int64_t outputBqHist[kQualBins] = {};

    // Adds the consensus counters, both maps and the group and read counters;
    // corrections and quality histograms stay.
    void addGroupCounts(const ConsensusStat& o);
    // addGroupCounts plus the corrections and the quality histograms.
    ConsensusStat& merge(const ConsensusStat& o);
    // Counts one barcode correction of a group of reads; corrections beyond
    // kEccEdits edits are not counted.
    void addCorrection(int edits, int64_t reads, bool ambiguous);
    // Halves what a read pair counts twice, once per mate: the counts of
    // both histograms, the group counts of the two correction tables and
    // the four pair-group counters.
    void halveGroupCounts();
    // The "#UMI metrics" report; the two consensus-stat lines go to standard
    // error whatever out is.
    void print(FILE* out) const;
};

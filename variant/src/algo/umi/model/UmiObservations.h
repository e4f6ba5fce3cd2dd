// The observations of one UMI family, column by column of its consensus:
// collected per thread while the family's reads are walked, then handed to
// each column's error model or to the per-locus allele counts.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/model/UmiModel.h"

namespace UMI_MODEL {

class ObservationAccumulator {
public:
    // Starts a family: no readings, the outer vectors empty.
    void clear();
    // Sizes the singles to `length` columns on first use, then appends.
    void addSingle(int col, int a, int b);
    void addPair(int col, bq_t first, bq_t second);
    // With lac: folds the readings into the allele counts and the duplex
    // counter (even without readings). Without: each column with a model
    // multiplies its readings into its dim values of lik.
    void dispatch(const RepAwareErrorModel& ctx, double* lik, LocusAlleleCount* lac);

    int tid = -1;
    int length = 0;
    std::vector<std::vector<bq_t>> singles;     // empty, or `length` columns
    std::vector<std::vector<bq_pair_t>> pairs;  // empty, or `length` columns
    const std::vector<int32_t>* colToRef = nullptr;  // borrowed from the walk

private:
    void sizeSingles();
    void sizePairs();
    // Column vectors of earlier families, kept with their capacity so a warm
    // thread allocates nothing.
    std::vector<std::vector<bq_t>> spareSingles;
    std::vector<std::vector<bq_pair_t>> sparePairs;
};

// This thread's accumulators of the base, indel and duplex walks.
ObservationAccumulator& baseAccumulator();
ObservationAccumulator& indelAccumulator();
ObservationAccumulator& duplexAccumulator();

// Walks the reads of one family against its consensus (window [start, end)
// with mask and consCigar, length columns) and turns every read base into a
// reading of its column: multiplied into lik (4 per column) through the
// read's emission array when perReadEmis gives one, else collected and
// dispatched to ctx's models or to lac. counts (4 per column, may be null)
// counts the bases seen. With calc_overlap on, two mates read in a row give
// one paired reading where both cover a column. trainingMode ignores
// clipped bases.
void accumBaseObservations(const RepAwareErrorModel& ctx, int minBQ, const std::vector<Read*>& reads,
                           const std::vector<const double*>* perReadEmis,
                           const std::vector<std::pair<int, int>>& clips, int64_t start, int64_t end, int length,
                           const std::vector<uint8_t>& mask, const std::vector<uint32_t>& consCigar, double* lik,
                           int* counts, LocusAlleleCount* lac, bool trainingMode);

// Walks the reads of one family against its consensus and records for each
// column a read covers its signed length difference to the consensus (0
// agrees, positive: the read has more bases). Readings without indel go
// through the read's emission array (dim per read position) when it has
// one; the others, when the column has a model, are collected and
// dispatched, counted in counts (length + 1 rows of dim, row 0 untouched)
// and tallied in the histograms (each may be null; the repeat ones only
// next to a repeat). With lac the readings feed the allele counts, as sign
// only where no model takes them. lik has length + 1 rows too.
void accumIndelObservations(const RepAwareErrorModel& ctx, const std::vector<Read*>& reads,
                            const std::vector<const double*>* perReadEmis,
                            const std::vector<std::pair<int, int>>& clips, int64_t start, int64_t end, int length,
                            const std::vector<uint8_t>& mask, const std::vector<uint32_t>& consCigar, double* lik,
                            int* counts, LocusAlleleCount* lac, UMIIndelErrorModel::Histogram* ins,
                            UMIIndelErrorModel::Histogram* del, UMIIndelErrorModel::Histogram* repIns,
                            UMIIndelErrorModel::Histogram* repDel, bool trainingMode);

// A duplex family whose reads are column-aligned: column i is read offset i
// of every read (of the first read's length).
void accumDuplexGroup(const RepAwareErrorModel& ctx, int minBQ, const std::vector<Read*>& reads, double* lik,
                      int* counts, LocusAlleleCount* lac);

// v[i] *= f[i] for i < n; a null f leaves v unchanged.
void scaleVector(double* v, const double* f, int n);

}  // namespace UMI_MODEL

// The tests a gene-edit candidate goes through: its filter bits and Fisher
// p-value from the depths and supporting reads of the two samples, its event
// span on the reference, its class for the per-target tables, and the reads
// that count as edited for it.
#pragma once

#include <cstdint>

#include "algo/genoediting/GeneEditEvaluator.h"
#include "algo/genoediting/ReadKey.h"

enum : uint32_t {
    GE_LOW_TREAT_DEPTH = 0x01,
    GE_LOW_AF = 0x02,
    GE_LOW_ALT_CNT = 0x04,
    GE_MOCK_HET = 0x08,
    GE_AF_DIFF = 0x10,
    GE_FISHER = 0x40,
};

// Fisher exact p-value of the table (treated alt, mock alt, treated ref,
// mock ref), one-sided in the direction the observed table leans from the
// most probable one: the summed probability of the tables beyond it on that
// side that are at most as probable (relative tolerance 1e-10); at the mode,
// the smaller of the two tails. At most 1.
double geneEditFisherPValue(int treatedAlt, int mockAlt, int treatedRef, int mockRef);

// Sets info.flags and info.pvalue from info.depth and info.altCnt.
void geneEditTestCandidate(const GeneEditEvaluator::Settings& s, bool mockPresent,
                           GeneEditEvaluator::CandidateInfo& info);

// Sets info.adjStart and info.adjEnd of the candidate found at locus.
void geneEditEventSpan(const GeneEditVariant& v, Locus locus, GeneEditEvaluator::CandidateInfo& info);

// 2 for a passing candidate, 0 for one flagged against the mock, -1 for
// one the per-target tables skip.
int geneEditClass(uint32_t flags);

// The reads that count as edited for the candidate, per sample: its
// supporters, or, for a variant the mock carries at least as often or nearly
// fixed, the region's reads without them.
void geneEditEditedReads(const GeneEditEvaluator::CandidateInfo& info, const ReadKeySet region[2],
                         ReadKeySet out[2]);

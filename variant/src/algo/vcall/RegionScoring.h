// Steps the haplotype callers share when they score a region's reads
// against its haplotypes: the PairHMM rows cut into pool tasks, and the
// mapping quality of a read realigned to its best haplotype.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class thread_coop;

// Whether scoring goes to the pool in pieces: chunkSize positive, below the
// matrix's cell count, and a pool to take them (the pieces may be one).
bool scoringSplits(int chunkSize, size_t rows, size_t haps, bool pool);
// Rows per scoring piece: ceil(chunkSize / haps) when scoring splits, else
// rows.
size_t scoringChunkRows(int chunkSize, size_t rows, size_t haps, bool pool);
// Runs fn over rows [0, rows) in pieces of chunk rows as pool tasks, the
// calling thread helping; returns once every piece has ended, rethrowing
// the first failure. One piece in this thread without a pool.
void runRowChunks(thread_coop* pool, unsigned rows, unsigned chunk, const std::function<void(unsigned, unsigned)>& fn);
// The realigned read's mapping quality from its likelihood row: 10 x the
// margin of the best haplotype over the second, within 0..254; own when no
// haplotype or no second one is scored. fullRange: within 0..255, and 255
// with a single haplotype.
int realignedMappingQuality(const double* row, size_t width, int own, bool fullRange = false);

// The mark of a likelihood row that was not scored: its first value is NaN
// with the sign bit set.
double unscoredMark();
bool isUnscoredMark(double x);
// Whether the n bases are all upper-case A, C, G or T (event alleles the
// callers genotype).
bool upperACGT(const char* bases, int64_t n);

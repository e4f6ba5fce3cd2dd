// The training statistics of the error models gathered over the reads of a
// region: depth counts with the base-quality histogram, and the folding of
// UMI families into the allele counts of the training sites.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/train/UmiLocusDepth.h"

class BarcodeECCModelBase;
class Read;
class ReadFileHeader;
class UMIParam;

namespace UMI_MODEL {

// Reads by base quality (0xFF, a missing quality, in bin 255).
typedef std::array<int64_t, 256> QualHistogram;

typedef std::vector<std::unique_ptr<UMIErrorModel::DatumWithReads>> TrainingData;

// Counts reads [first, last) into depth and their base qualities into qd.
// With lock: into private copies, added under the lock.
void accumDepthCounts(const std::vector<Read*>& reads, int first, int last, LocusDepthCount& depth,
                      QualHistogram& qd, std::mutex* lock);

// Folds data [first, last) into counts: each family's consensus comes from
// the base and indel models (bits 0 and 1 of err_model_mode), its readings
// go to the sites' allele counts. With a suffixed barcode model the reads
// split by their UMI's last digit into the strand halves 0 and 1 (others
// dropped); a family with both halves is counted half by half with duplex
// comparison on. Each datum is released once counted. With lock: counts go
// to a zeroed private copy added under the lock.
void accumAlleleCounts(const UMIParam& param, const UMIErrorModel* baseModel, const UMIErrorModel* indelModel,
                       const BarcodeECCModelBase* eccModel, TrainingData& data, int first, int last,
                       LocusAlleleCount& counts, std::mutex* lock);

// Adds the duplex counters of src (not its stored strands).
void addDuplexCounts(DuplexCount& dst, const DuplexCount& src);

// Runs of at least minRun positions whose base depth reaches minDepth, cut
// to [keepStart, keepEnd) so that a site belongs to one region only.
std::vector<TidInterval> coveredRuns(const LocusDepthCount& depth, int minDepth, int minRun, int64_t keepStart,
                                     int64_t keepEnd);

// The quality below which the lowest tenth of the bases lie (walking from
// 255 down); the lowest quality seen when rounding leaves none; -1 without
// bases.
int baseQualCutoff(const QualHistogram& qd);

// One line per position: site, base depth, error rate and the family
// shares and error rates by size and split, then the indel shares.
void dumpAlleleCounts(const LocusAlleleCount& counts, FILE* out, const ReadFileHeader* header);

}  // namespace UMI_MODEL

// The files of the contamination estimate: the contamination table, the
// tumor segmentation table, the per-sample pileup tables, and the binary
// partial files of sharded runs that a merge run reads back (native
// little-endian, no padding).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/contamination/ContaminationEstimate.h"

namespace contamination {

void writeContaminationTable(FILE* out, const std::string& tumor, double contamination, double error);
// One line per segment: contig, first and last position (1-based), fraction;
// the records' contigs are numbers in contigs.
void writeSegmentTable(FILE* out, const std::string& tumor, const Contamination& model, const ContigNames& contigs);
// Closes out; RuntimeError "Failed to close file %s: %s\n" when that fails.
// Outside a merge run, records that no read covered are left out.
void writePileupTable(FILE* out, const std::string& path, const std::string& sample,
                      const std::vector<PileupRecord>& records, const ContigNames& contigs, bool mergeRun);

// One record block: a count, then the covered records. False on a failed
// write.
bool writePartialRecords(FILE* out, const std::vector<PileupRecord>& records, const ContigNames& contigs);
// Appends a block's records, their contigs added to contigs; false when the
// block is short, holds a name longer than kMaxPartialName bytes, or a
// record whose counts are negative or sum past an int32 (countsFit).
bool readPartialRecords(FILE* in, std::vector<PileupRecord>& records, ContigNames& contigs);
constexpr size_t kMaxPartialName = 127;

// The whole partial file of a sharded run.
struct PartialRun {
    std::string tumor_sample, normal_sample;  // empty normal: tumor only
    ContigNames contigs;  // of both record lists
    std::vector<PileupRecord> tumor_records, normal_records;
};
// RuntimeError "Failed to write file %s: %s\n" / "Failed to close file %s: %s\n".
void writePartialFile(const std::string& path, const PartialRun& run);
// Reads the files in the order given, the names set by the first; the
// message prefix is algo. The records of every file are then sorted stably
// by contig and position: contigs in contigOrder first, in that order; the
// others in the order the files hold them (each file is in genome order),
// so that the order the files are given in does not matter when the files
// share contigs or contigOrder names them all.
void mergePartialFiles(const std::string& algo, const std::vector<std::string>& paths,
                       const std::map<std::string, int>& contigOrder, PartialRun& run);

}  // namespace contamination

// The last step of a Pardune run: the kept structural-variant records
// interleaved with the small-variant VCF by contig and start, small variants
// inside a structural variant (widened by a margin) left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFCache.h"

// [start, end) of a parsed record: END when given, else start plus the
// length of REF (at least 1).
void vcfRecordSpan(const VCFCache::Event& ev, uint32_t& start, uint32_t& end);

// The interval a structural-variant record masks: its span, moved by the
// first CIPOS value and the second CIEND value on an IMPRECISE record (not
// below 0), widened by maskExt on both sides (not below 0). False when a
// CIPOS or CIEND value it reads is no whole number ("." adds nothing).
bool svMaskInterval(const VCFCache::Event& ev, int32_t maskExt, uint32_t& maskStart, uint32_t& maskEnd);

struct SvOutputMerge {
    std::string algo;       // the name errors carry
    std::string preOutput;  // small-variant VCF, sorted in reference contig order
    std::string svVcf;      // structural-variant VCF
    std::string output;     // the path written (staged by the caller), indexed
    int32_t maskExt = 0;    // 0: no small variant is masked
    std::vector<Contig> contigs;  // the reference's, in its order
};

// Writes the merged header (the small-variant VCF's with the SV VCF's
// definitions; the small-variant VCF's file format line) and the records.
// Only SV records with FILTER "." or "PASS" are kept. Both inputs are checked
// before the first byte is written: RuntimeError naming the file and the
// record for a CHROM that is not a reference contig, a small-variant record
// out of order or a line that is not a record; also when the sample columns
// differ, since the lines are copied as they are.
void mergeSvOutput(const SvOutputMerge& m);

// RuntimeError unless the sample columns of the VCF at path are samples, in
// this order.
void checkVcfSampleColumns(const std::string& algo, const std::string& path, const std::vector<std::string>& samples);

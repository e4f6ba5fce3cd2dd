// The structural-variant VCF text: the two fixed headers and the record
// lines (breakend pairs, insertions, imprecise intervals), written into the
// side file that is sorted into the output at the end (SvVcfOutput.h).
//
// Record writers ignore write errors; the side file's owner checks the
// stream before closing it. Each writer advances only the counter it is
// handed: the breakend counter numbers bnd_ lines, the insertion counter
// ins_ lines and the SV counter the imprecise ones, so that numbers are
// unique within a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/DIze/junction/RealignCandidate.h"

class FAHandle;

// Where the record lines go, and whether each line carries the normal
// sample's missing-value column after the tumour's.
struct SvVcfSink {
    FILE* file = nullptr;
    bool twoSampleOutput = false;
};

// Header A (INV, DUP, DEL and INS alleles) when synMode is not 0, else
// header B (BND and INS); the column line ends with the tumour name and,
// when normal is not empty, the normal name.
std::string svVcfHeaderText(int synMode, const std::string& tumor, const std::string& normal);

// QUAL = (int)(score + 0.5); FILTER "PASS" when QUAL >= (int)(threshold +
// 0.5), else "q" and that threshold.
struct SvQualFilter {
    int qual;
    char filter[16];
};
SvQualFilter svQualFilter(double score, double threshold);

// The two mate lines of one breakend pair, numbered *counter and
// *counter + 1; returns the counter advanced by 2. firstAfter: the first
// record's retained sequence lies after its junction (side 'L');
// secondBefore: the second's lies before it (side 'R'). AD of a side is
// max(depth - support, 0), support.
unsigned writeBreakendPair(const SvVcfSink& out, bool firstAfter, bool secondBefore,
                           const std::string& inserted1, const std::string& inserted2,
                           const std::string& contig1, const std::string& contig2, int pos1,
                           double score, double threshold, int pos2, char ref1, char ref2,
                           int support1, int depth1, int support2, int depth2, unsigned* counter);

// The REF letter of a record at the 1-based pos: the reference base there,
// or fallback when there is no reference or it gives no base.
char svRefBase(FAHandle* ref, const std::string& contig, uint32_t pos, char fallback);

// One "ins_" line numbered *insId, which is then advanced. AD is
// max(0, depth1 + depth2 - support1 - support2), support1 + support2.
void writeInsertion(const SvVcfSink& out, const std::string& contig, int pos, char refBase,
                    int support1, int depth1, int support2, int depth2, double quality,
                    double threshold, int* insId);

// writeImpreciseSV: one imprecise line from min(a, b) to END = max(a, b) + 1
// when mateContig is "=" or contig; otherwise the same fields (mate contig
// after the contig) on standard error when reportOther is set, and nothing
// in the file. Always advances *counter by 1 and returns it.
int writeImpreciseRecord(const SvVcfSink& out, const char* type, const std::string& contig, int a,
                         int b, int* counter, char refBase, bool reportOther,
                         const std::string& mateContig);

// writeInversions: one imprecise line of the given type per candidate whose
// length |max(pos1, pos2) + 1 - min(pos1, pos2)| lies in [minLen, maxLen].
void writeImpreciseCandidates(const std::vector<RealignCandidate>& candidates, const SvVcfSink& out,
                              const char* type, int* counter, int minLen, int maxLen,
                              bool reportOther);

// writeDeletionsDuplications: per candidate, e = pos1 and o = pos2 (dir 1)
// or the reverse, f = o - shift1 + 1; when |f - e| lies in [minLen, maxLen]
// a DEL (e < o, unsigned) or DUP line from min(f, e) to max(f, e) - 1.
void writeRealignedCandidates(const std::vector<RealignCandidate>& candidates, const SvVcfSink& out,
                              int* counter, int minLen, int maxLen);

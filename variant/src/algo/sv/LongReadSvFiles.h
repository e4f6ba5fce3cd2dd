// The records that the stages of LongReadSV hand to each other and their
// files: signatures (one text line each), the per-bin coverage (binary) and
// candidates (one text line each), with the interned read names they share.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/sv/CandidateModel.h"
#include "readdata/genome/Interval.h"

struct SvFileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
typedef std::unique_ptr<FILE, SvFileCloser> SvFilePtr;
// Closes a file written to; RuntimeError naming path when a write or the
// close failed.
void closeWrittenFile(const std::string& algo, SvFilePtr& f, const std::string& path);

// Read names of a run, each stored once; ids count from 0 in interning order.
class ReadNameBuffer {
public:
    int32_t intern(std::string_view name);
    const std::string& name(int32_t id) const { return names_[size_t(id)]; }
    size_t size() const { return names_.size(); }
    void clear();

private:
    std::deque<std::string> names_;  // stable addresses: the map keys view them
    std::unordered_map<std::string_view, int32_t> ids_;
};

struct SvBreakend {
    int32_t tid = 0;
    int32_t pos = 0;
    bool strand = true;  // "+": the read lies left of pos
    bool operator==(const SvBreakend& o) const { return tid == o.tid && pos == o.pos && strand == o.strand; }
};

// One breakend pair seen in one read.
struct SvEdgeSignature {
    SvBreakend bnds[2];
    int32_t len = 0;
    bool is_split = false;  // true: junction ("S"); false: aligned segment ("R")
    int32_t name_id = 0;
    bool operator==(const SvEdgeSignature& o) const {
        return bnds[0] == o.bnds[0] && bnds[1] == o.bnds[1] && len == o.len && is_split == o.is_split &&
               name_id == o.name_id;
    }
};

struct SVCandidate {
    SvBreakend bnds[2];
    int32_t len = 0;
    bool is_split = false;
    int32_t support = 0;
    int32_t bnd_pos[4] = {0, 0, 0, 0};  // bnd1 min, bnd2 min, bnd1 max, bnd2 max
    uint64_t bnd_dp[4] = {0, 0, 0, 0};  // bnd1 bin, bnd2 bin, bnd1 flank, bnd2 flank
    uint64_t mid_dp = 0;
    double var[3] = {0, 0, 0};
    int32_t filter = 0;
    // Supporting reads by name (bytewise); the views point into a
    // ReadNameBuffer, which must outlive the candidate.
    std::map<std::string_view, std::array<int32_t, 4>> reads;

    // The type: 0 insertion, 1 deletion, 3 breakend pair, 5 segment link;
    // size receives the expected event size (untouched for a link).
    int svType(int* size, int maxSvSize) const;
    // The candidate order: breakends (tid, pos unsigned, "+" first), len,
    // links first.
    bool operator<(const SVCandidate& o) const;
};

// The reference contigs in order and their names' indexes.
struct SvContigTable {
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    const char* name(int32_t tid) const { return contigs[size_t(tid)].name; }
};

// Text printers.
void printBreakend(FILE* f, const SvContigTable& contigs, const SvBreakend& b);
void printBreakendPair(FILE* f, const SvContigTable& contigs, const SvBreakend* bnds, int32_t len, bool isSplit);
void printSignature(FILE* f, const SvContigTable& contigs, const SvEdgeSignature& s, const ReadNameBuffer& names);
void printCandidate(FILE* f, const SvContigTable& contigs, const SVCandidate& c, bool newline = true);

// The breakend pair of the first eight columns: 1 parsed; 0 for an unknown
// contig; -1 for too few columns or a position or length that is no whole
// number. Prints why. lineNo counts from 0.
int parseBreakendPair(const std::vector<char*>& cols, const SvContigTable& contigs, int lineNo, SvBreakend* bnds,
                       int32_t& len, bool& isSplit);
// One signature line already split at tabs, as parseBreakendPair answers.
int parseSignatureColumns(const std::vector<char*>& cols, const SvContigTable& contigs, int lineNo,
                           ReadNameBuffer& names, SvEdgeSignature& out);

// Signature file: reads every line into out (emptied first); a line naming a
// contig the reference lacks is reported and skipped. Throws InvalidArgument
// (algo-prefixed) when the file cannot be opened and RuntimeError naming the
// file and line for a line cut short, with too few columns or a number that
// is not one.
void readSignatureFile(const std::string& algo, const std::string& path, const SvContigTable& contigs,
                       ReadNameBuffer& names, std::vector<SvEdgeSignature>& out);

// The coverage file's content.
struct SvCoverage {
    uint32_t meanReadLength = 0;
    uint32_t parsedReads = 0;
    std::vector<std::vector<uint64_t>> bins;  // per contig
};
// Number of coverage bins of a contig of length bases.
inline size_t svCoverageBins(uint32_t length, int binSize) { return size_t(length / uint32_t(binSize)) + 2; }
// Throws InvalidArgument when the file cannot be opened and RuntimeError
// naming it when a write fails.
void writeCoverageFile(const std::string& algo, const std::string& path, uint32_t meanReadLength,
                       uint32_t parsedReads, const std::vector<std::vector<uint64_t>>& bins);
// Throws InvalidArgument when the file cannot be opened and RuntimeError
// naming the file when it does not match the reference (contig count, bin
// counts) or is cut short.
void readCoverageFile(const std::string& algo, const std::string& path, const SvContigTable& contigs,
                      int binSize, SvCoverage& cov);

// Candidate file. Failures to create or write raise RuntimeError naming the
// path; a malformed line is reported and raises RuntimeError naming the file
// and line; a line naming an unknown contig is reported and skipped.
void writeCandidateFile(const std::string& algo, const std::string& path, const SvContigTable& contigs,
                        const std::vector<SVCandidate>& candidates);
void readCandidateFile(const std::string& algo, const std::string& path, const SvContigTable& contigs,
                       ReadNameBuffer& names, std::vector<SVCandidate>& out);
// One candidate line already split at tabs: 1 parsed; 0 for a line naming a
// contig the reference lacks (skipped); -1 for a malformed line. Prints why.
int parseCandidateColumns(const std::vector<char*>& cols, const SvContigTable& contigs, int lineNo,
                           ReadNameBuffer& names, SVCandidate& out);

// Training tables: the header line (without its newline) and one row per
// candidate.
extern const char* const kTrainingHeader;
void writeTrainingRow(FILE* f, const CandidateModel::CandidateData& row);
// Appends the rows of a training table to out: true at its end, false after
// printing why at a line without newline or a wrong header (rows before
// stay); short rows are reported and skipped. Throws InvalidArgument
// (algo-prefixed) when the file cannot be opened and RuntimeError naming the
// file, line and column for a value that is no number.
bool readTrainingData(const std::string& algo, const std::string& path,
                      std::deque<CandidateModel::CandidateData>& out);

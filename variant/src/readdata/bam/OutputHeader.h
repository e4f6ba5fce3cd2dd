// The header of an output BAM or CRAM file: the merged input header with any
// group of lines replaced by the writing algo, the inputs' @PG records as one
// chain and the writing program's own record, rendered in the order @HD, @SQ,
// @RG, @PG, @CO, other lines.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"
#include "readdata/bam/ReadFileHeader.h"

class IOHandle;
struct bam_header_t;

class OutputHeader {
public:
    explicit OutputHeader(ReadFileHeader* header) : header(header) {}

    // A new header (contig arrays and SAM text), owned by the caller and
    // released with bam_header_free followed by free.
    bam_header_t* toBamHeader() const;

    // Builds the chain of the inputs' @PG records while pgLines is empty, then
    // adds this program's record after every tip of that chain; with no input
    // record the program's record stands alone. Throws RuntimeError for
    // invalid input @PG records.
    void addProgram(const std::string& id, const std::string& commandLine, const std::string& programName);
    // The inputs' @PG chain into pgLines, programIds and programLeaves.
    void loadPrograms();

    ReadFileHeader* header;  // not owned; must outlive this
    std::string hdLine;      // empty: "@HD\tVN:1.5\tSO:coordinate"
    std::vector<Contig> contigs;          // empty: the merged contigs
    std::vector<std::string> rgLines;     // empty: the merged @RG lines
    std::vector<std::string> pgLines;     // no fallback
    std::vector<std::string> coLines;     // empty: the merged @CO lines
    std::vector<std::string> otherLines;  // empty: the merged other lines
    std::set<std::string> programIds;
    std::set<std::string> programLeaves;
};

// One parsed @PG line of one input.
struct ProgramRecord {
    std::map<std::string, std::string> fields;  // every TAG:VALUE but the type
    const ProgramRecord* parent = nullptr;      // the record named by PP
    int children = 0;                           // records naming this one as PP
};

// Merges the inputs' @PG lines (text, input index) into one chain with
// unique IDs: appends the rebuilt lines to pgLines, every ID given out to
// programIds and the IDs of the chain's tips to programLeaves.
void buildProgramChain(const ReadFileHeader& header, const std::vector<ReadFileHeader::PGLine>& lines,
                       std::vector<std::string>& pgLines, std::set<std::string>& programIds,
                       std::set<std::string>& programLeaves);

// True when the PP links from id can be followed steps times.
bool hasPPCycle(const std::map<std::string, std::map<std::string, std::string>>& records, const std::string& id,
                int steps);

// Orders records by PN, CL, VN, DS (a missing tag first), then by their
// parent chains; records equal under it are one program step.
bool programRecordLess(const ProgramRecord& a, const ProgramRecord& b);

// Writes each line and a newline, flushing after each; false on a failure.
bool writeLines(IOHandle* out, const std::vector<std::string>& lines);

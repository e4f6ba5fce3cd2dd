// The merged header of all input alignment files: one contig table, the
// translation between each input's contig numbering and the merged one, the
// read groups and samples, and the header lines that outputs carry over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genome/Interval.h"

class BAMHandle;
class ReadFileHeader;
class RawReadFilter;
struct bam1_t;

class ReadGroup {
public:
    const char* id = nullptr;                      // owned by the header
    std::map<std::string, std::string> attributes;  // ID included, PG removed
    const char* sample = nullptr;                  // SM, null when absent
    const char* platform = nullptr;                // PL
    const char* center = nullptr;                  // CN
    const char* library = nullptr;                 // LB
    const char* platformUnit = nullptr;            // PU
    int32_t index = 0;
    int32_t sampleIndex = -1;
    ReadFileHeader* header = nullptr;
};

// Rewrites header lines of one input while the merged header is built.
class ReadHeaderModifier {
public:
    virtual ~ReadHeaderModifier() {}
    // Replaces the attributes of a matching header line of type (two letters,
    // no '@') of the given input; true when changed. Emptied attributes
    // delete the line.
    virtual bool modify(const char* type, std::map<std::string, std::string>& attributes, int input) = 0;
    // The record rewrite that goes with the header change, or null.
    virtual std::unique_ptr<RawReadFilter> createTransform() = 0;
};

// "@" + type, then TAB key ":" value for each pair in order.
std::string formatHeaderLine(const std::string& type, const std::vector<std::pair<std::string, std::string>>& pairs);
// As formatHeaderLine with ID first (when present), then the other keys in
// ascending order.
std::string buildHeaderLine(const std::string& type, const std::map<std::string, std::string>& attributes);
std::string buildPGLine(const std::map<std::string, std::string>& attributes);

class ReadFileHeader {
public:
    struct SQRecord {
        std::string text;                               // first @SQ line of the contig
        std::map<std::string, std::string> attributes;  // union; first value wins
    };
    struct PGLine {
        std::string text;
        int32_t input;
    };

    // Reads the header of every input (not owned) and merges them. With
    // mergeReadGroups set, all inputs share one read-group table; otherwise
    // each input has its own and an ID seen with other attributes in an
    // earlier input is renamed "<ID>-dup-<n>" in the kept lines. Every problem
    // of every input is printed, then RuntimeError "Invalid input BAM files"
    // is thrown once.
    ReadFileHeader(const std::vector<BAMHandle*>& inputs, const std::vector<ReadHeaderModifier*>* modifiers,
                   int mergeReadGroups);
    ReadFileHeader(const ReadFileHeader&) = delete;
    ReadFileHeader& operator=(const ReadFileHeader&) = delete;
    ~ReadFileHeader();

    // The read group of a record of an input; throws RuntimeError when the
    // record has no RG tag or one the header does not list.
    ReadGroup* getReadGroup(const bam1_t* record, int input) const;
    // Rewrites tid and mtid of a record of an input into merged indexes;
    // throws RuntimeError for a mate contig the input's header lacks.
    void translateTids(bam1_t* record, int input) const;
    // Restricts and reorders contigs to the reference order, then checks each
    // input's own contig order (unless noOrderCheck). 0, or -1 after printing
    // the problems (tables unchanged when a contig does not fit).
    int checkContigOrder(const std::vector<Contig>& reference, int noOrderCheck);
    // Reorders contigs to follow every input's own order; -1 when the inputs
    // order some contigs differently.
    int orderContigsByInputs();

    std::vector<BAMHandle*> inputs;
    std::vector<std::vector<int32_t>> inputTids;             // [input][merged] -> input tid or -1
    std::vector<std::vector<const char*>> inputContigNames;  // [input][input tid] -> merged name
    // Looked up per record by C string: the transparent order avoids building
    // a string for every lookup. Entries are never erased: contigs[].name and
    // inputContigNames point into the keys.
    std::map<std::string, int32_t, std::less<>> contigIndex;
    std::vector<Contig> contigs;
    std::map<std::string, std::string> sqMd5;
    std::map<std::string, SQRecord> sqRecords;
    std::map<std::string, int32_t, std::less<>> readGroupIndex;  // merging mode only
    std::vector<ReadGroup> readGroups;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;
    std::vector<PGLine> pgLinesByInput;
    std::map<std::string, int32_t> sampleIndex;
    std::vector<const char*> samples;
    std::vector<std::map<std::string, std::string>> rgRenames;  // per-input mode only
    std::map<std::string, std::vector<int>> sampleInputs;       // SM -> the inputs naming it, ascending

    // A contig of some input holding sample `of` that no input holding
    // sample `in` has in its header: reads of `in` there would be missing,
    // not absent. False when there is none; else the contig and the two
    // files (the first input of each sample that shows the gap).
    bool contigMissingFor(const std::string& of, const std::string& in, std::string* contig,
                          std::string* ofFile, std::string* inFile) const;

private:
    bool restrictToReference(const std::vector<Contig>& reference);

    // Read-group IDs of the per-input mode live here: each input's own ID
    // table is temporary, so groups must not point into it.
    std::map<std::string, int> ownedIds_;
};

// A digest of the contigs (names and lengths) and read groups of the input:
// partial results of one run carry it, so that a merge can tell a part of
// another run's input.
unsigned readHeaderDigest(const ReadFileHeader& header);

// "the input holds the samples: A, B" (SM names in read-group order, each
// once), or "the input names no sample": for messages about a sample option
// that names none of them.
std::string heldSamplesText(const std::vector<ReadGroup>& groups);

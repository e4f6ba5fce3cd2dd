// A set of named targets grouped by contig, built from interval strings and
// interval files (Picard interval list, BED, VCF, plain list of strings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"

class IntervalList {
public:
    struct Target : Interval {
        uint8_t negative = 0;  // 1 on the minus strand (Picard lists only)
        std::string name;
        int line = 0;   // its line in files[file], 0 when it came from no file line
        int file = -1;
    };

    // Bits of kinds: the kinds of files loaded so far.
    enum { KIND_PLAIN = 1, KIND_PICARD = 2, KIND_BED = 4, KIND_VCF = 8 };

    IntervalList() = default;
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;
    ~IntervalList() = default;

    // Comma-separated interval strings as unnamed targets, read against
    // names when given; false after "Failed to parse interval string %s\n"
    // (pieces before it stay added).
    bool addIntervals(const char* text, const IntervalNames* names = nullptr);

    // Loads a VCF, Picard interval list, BED or plain interval file, opened
    // by path (".gz" names as BGZF); false after printing why, also for a
    // file of no interval or of empty ones only. With bounds (the
    // reference's contigs), a BED or Picard line on a contig the reference
    // lacks, of no base or ending past its contig is refused too, naming the
    // file, line and contig; a Picard line past its own header's length
    // always is. The
    // interval strings of a plain list are read against names when given.
    bool load(const char* path, const std::vector<Contig>* bounds = nullptr, const IntervalNames* names = nullptr);

    // Widens (n > 0) or narrows (n < 0) every non-empty target; starts clamp
    // at 0.
    void pad(int n);
    // Moves the shared boundary of overlapping neighbours to their midpoint.
    void splitOverlaps();
    // Sorts each contig's targets and merges touching or overlapping ones,
    // joining their names with "|"; empty targets are dropped.
    void sortAndMerge();
    // Cuts every target of at least 2 x size bases into L / size pieces.
    void splitLargeTargets(size_t size);

    // Appends the Interval part of every target under its contig name.
    void getIntervalMap(IntervalMap& map) const;
    // Sorted copies of the targets by contig; false unless a BED or Picard
    // file was loaded.
    bool getTargetMap(std::map<std::string, std::vector<Target>>& map) const;

    // -1 when a list contig has a length different from the same contig of
    // the given table (each printed), 1 when every list contig holding
    // targets is in the table, else 0.
    int checkContigs(const std::vector<Contig>& contigs) const;

    // The list contigs holding targets the given table lacks, each with where the list first
    // named it ("chr9 (line 3 of a.bed)"), joined by ", "; empty when none.
    std::string missingContigs(const std::vector<Contig>& contigs) const;

    // Number of targets over all contigs (counted now, not the cached count).
    size_t size() const;

    // The first problem a failed load or addIntervals printed (without its
    // newline), for callers that wrap the failure in a message of their own.
    std::string firstError;

    int kinds = 0;
    std::vector<std::string> files;  // the paths load was given, in order
    // The list's own contig table in order of first appearance; a length of
    // 0xFFFFFFFF means none was given. Names point at the contigIndex keys.
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<std::vector<Target>> targets;  // by contig index
    size_t targetCount = 0;                    // set by each successful load

    // Where each contig was first named, by contig index: "line N of FILE" or
    // "interval string S"; empty when not known.
    std::vector<std::string> contigOrigins;

    // Index of a contig, added (with no length) when new.
    int addContig(const std::string& name, uint32_t length = 0xFFFFFFFFu);
    // Records where contig was first named, unless known already.
    void noteOrigin(int contig, const std::string& where);
    // line: the line of the file being loaded that holds it (0: none).
    void addTarget(int contig, Locus start, Locus end, const std::string& name = std::string(),
                   uint8_t negative = 0, int line = 0);
    // "line N of FILE" for a target read from a file line, else empty.
    std::string originOf(const Target& t) const;
};

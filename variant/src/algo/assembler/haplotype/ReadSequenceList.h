// The sequences of one active region that the graph builders thread into
// k-mer graphs: the reference first, then the given haplotypes, then the
// usable stretches of every read, with the length statistics from which the
// assembler chooses its k-mer sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Read;

namespace GRAPH {

// The sample of the reference and of the given haplotypes. Samples are
// compared by pointer, so every such entry uses this one.
extern const char UNNAMED_SAMPLE[];

// One sequence: bases[start, stop). Builders keep pointers to it, so the list
// must not change while a builder or graph refers to it.
struct ReadSequence {
    const char* name = nullptr;   // not owned
    const char* bases = nullptr;  // not owned (or one of the list's own)
    int32_t start = 0;
    int32_t stop = 0;
    // Where the part aligned to the reference begins and ends in bases.
    int32_t alignedStart = 0;
    int32_t alignedEnd = 0;
    int32_t count = 0;  // weight added to an edge per k-mer transition
    bool isRef = false;

    int32_t length() const { return stop - start; }
};

class ReadSequenceList {
public:
    struct Entry {
        const char* sample = nullptr;  // not owned; compared by pointer
        ReadSequence sequence;
    };

    ReadSequenceList(int32_t minLength, uint8_t minBaseQuality)
        : minLength(minLength), minBaseQuality(minBaseQuality) {}
    ReadSequenceList(const ReadSequenceList&) = delete;
    ReadSequenceList& operator=(const ReadSequenceList&) = delete;

    // Appends one entry without touching the statistics.
    void add(const char* name, const char* sample, const char* bases, int start, int stop, int count,
             bool isRef, int alignedStart, int alignedEnd);
    // Splits bases[0, length) of one read at every 'N' and every base of
    // quality below minBaseQuality; each run of at least minLength bases
    // becomes an entry (all sharing the bases pointer) and is counted.
    void addSequence(const Read& read, const char* bases, const uint8_t* quals, int length,
                     int alignedStart, int alignedEnd);
    // addSequence over the read's bases [pos, end); quals and the aligned
    // offsets are indexed like the read's bases.
    void addReadWindow(const Read& read, int pos, int end, const uint8_t* quals, int alignedStart,
                       int alignedEnd);
    // Adds one sequence of that length to the statistics.
    void countSequence(int length);
    // The fraction of the bases of non-reference entries lying in entries no
    // longer than n: 0 for an empty list, 1 from the longest entry on. The
    // table is built on the first call that finds a non-reference entry.
    double lengthCdf(size_t n) const;
    // A copy of text that lives as long as the list, for entries' bases.
    const char* keepSequence(const std::string& text);

    // name:start-stop:(alignedStart,alignedEnd):count:bases:r|- ; the empty
    // string for an entry without a name.
    static std::string elementToString(const ReadSequence& s);

    const int32_t minLength;
    const uint8_t minBaseQuality;
    // Statistics of the counted sequences (reads, not reference or haplotypes).
    int32_t longest = 0;
    int64_t totalBases = 0;
    int32_t count = 0;
    std::vector<Entry> entries;

private:
    // Built lazily from a const list; one list serves one assembly thread.
    mutable std::vector<double> lengthTable_;
    std::vector<std::unique_ptr<char[]>> ownedSequences_;
};

}  // namespace GRAPH

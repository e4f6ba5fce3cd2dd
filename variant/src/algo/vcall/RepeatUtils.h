// What the HiFi repeat modeller and caller share: base codes, the scan of a
// reference window for short tandem repeats, the per-position noise profile
// of the reads, the measurement of one read across a repeat, the packed
// repeat-context key and the statistics of observed repeat counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/genome/Locus.h"

class Read;

namespace RepeatUtils {

class Model;

// 0-3 for A, C, G, T (either case), 4 for every other byte; filled by
// fillBaseCode.
extern uint8_t baseCode[256];
// Fills baseCode when it is still empty.
void fillBaseCode();

// The repeat settings both engines read from their algo.
struct Settings {
    int maxUnit = 4;     // longest unit tried, 1 to kMaxUnit
    int minCount = 2;    // fewest copies that make a repeat
    int maxCount = 50;   // sizes the window right of the shard
    int flank = 0;       // flank bases kept on each side of a context
    int minMapQual = 0;  // reads below are ignored
};

// Longest unit the packed code holds; the largest count it holds.
constexpr int kMaxUnit = 4;
constexpr unsigned kMaxCount = 1023;
constexpr int kMaxFlank = 10;

// A reference window [start, end) of one contig; bases upper case.
struct Window {
    const char* bases = nullptr;
    Locus start = 0;
    Locus end = 0;
    // Whether end is the contig's end (a repeat counted up to it is whole).
    bool atContigEnd = false;
    char at(Locus p) const { return bases[p - start]; }
};

// Start and end of the window a shard [b, e) needs.
Locus windowStart(Locus b, const Settings& s);
Locus windowRequestEnd(Locus e, const Settings& s);

struct Repeat {
    std::string unit;  // empty: no repeat
    unsigned count = 0;
    bool empty() const { return unit.empty(); }
};

// Fills repeats (resized to e - b) with the repeats of the shard [b, e) by
// anchor (the base before the repeat's first base).
void findRepeats(const Window& w, Locus b, Locus e, const Settings& s, std::vector<Repeat>& repeats);

// Per window position, the number of selected reads that disagree with the
// reference there (mismatch, insertion before it, deletion over it).
using ReadSelect = bool (*)(const Read& read, const void* arg);
void noiseProfile(const std::list<Read*>& reads, const Window& w, ReadSelect select, const void* arg,
                  std::vector<int>& noise);

// The net length change (bases) of the read across the repeat of unitLen
// bases and count copies starting at q; false when the read does not cover
// it from anchor to the base after it, or is rejected. soff/eoff, when
// given, receive the lowest read offset and the highest read-offset end of
// the walk's events over the repeat.
bool measureRead(const Read& read, const Window& w, Locus q, const std::string& unit, unsigned count,
                 const std::vector<int>& noise, int& change, int* soff = nullptr, int* eoff = nullptr);

// Packed repeat context.
typedef uint64_t Code;
inline unsigned codeCount(Code c) { return unsigned(c & 0x3FF); }
inline int codeUnitLength(Code c) { return int((c >> 10) & 3) + 1; }
inline unsigned codeUnitField(Code c) { return unsigned((c >> 12) & 0xFF); }
inline int codeFlank(Code c) { return int((c >> 20) & 0xF); }
inline uint32_t codeRightField(Code c) { return uint32_t((c >> 24) & 0xFFFFF); }
inline uint32_t codeLeftField(Code c) { return uint32_t((c >> 44) & 0xFFFFF); }
inline Code codeWithCount(Code c, unsigned count) { return (c & ~Code(0x3FF)) | (count & 0x3FF); }
// The code with the outermost base of each flank dropped.
Code shortenFlank(Code c);
// Field-by-field order: unit length, unit, count, flank, left, right.
bool codeLess(Code a, Code b);
// Left flank lower case, unit upper case, right flank lower case.
std::string codeText(Code c);

// The context of a repeat starting at q (unit of unitLen bases, count
// copies) with flank bases each side; false when a base is not A/C/G/T or
// the flanks leave the window.
bool contextCode(const Window& w, Locus q, int unitLen, unsigned count, int flank, Code& out);

// Observed repeat counts per context: entry k of a context with reference
// count c (3 x c entries) counts the reads that showed k copies.
class Stat {
public:
    // Takes over hist for a new entry (hist is left empty), else adds it.
    // Throws for a histogram of another size.
    void add(Code c, std::vector<unsigned>& hist);
    // Adds reads per observed count; counts past the histogram are dropped.
    void addCounts(Code c, const std::map<int, unsigned>& counts);
    void merge(Stat& other);
    // One line per entry: code text, count, then "k:v" pairs of the
    // non-zero entries.
    void print(FILE* out) const;
    // Estimates the model from these statistics, which it consumes: flank
    // length u first, then each shorter flank from the summed histograms of
    // the longer contexts (RepeatLengthModel.cpp).
    void estimate(Model& model, unsigned minGroupCount, double minDecay);

    std::unordered_map<Code, std::vector<unsigned>> entries;
};

}  // namespace RepeatUtils

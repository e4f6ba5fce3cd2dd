// The variant phaser's intake records: single-base events (from the input
// VCF and from the reads), indel records of the input VCF, the genotype
// helpers over a VCF record, and the sliding window of per-position read
// evidence.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/VCFCache.h"

// Internal invariants of the phaser: a violation cannot follow from input.
#define PHASER_CHECK(cond)                                                                              \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            fprintf(stderr, "VariantPhaser: internal error: %s (%s:%d)\n", #cond, __FILE_NAME__, __LINE__); \
            abort();                                                                                    \
        }                                                                                               \
    } while (0)

namespace PHASER {

// Base index of a byte: A 0, C 1, G 2, T 3, anything else 4.
extern const std::array<uint8_t, 256> baseIndex;
extern const char kBases[5];

enum : uint8_t {
    SOURCE_READS = 1,
    SOURCE_VCF = 2,
    SOURCE_MASK = 3,
    // Genotype bits of an event read from a VCF record.
    EVENT_NONREF = 32,
    EVENT_HET = 64,
};

struct SNPEvent {
    std::string chr;
    int pos = 0;
    char ref = 'N';
    uint8_t flags = 0;
    std::vector<char> alts;

    uint8_t source() const { return flags & SOURCE_MASK; }
    // From a VCF record: false unless REF and every ALT are one character.
    bool assign(const VCFCache::Event& record);
    // The base of allele k (0 the reference); 'N' past the alternatives.
    char alleleBase(int k) const { return k <= 0 ? ref : size_t(k) <= alts.size() ? alts[size_t(k - 1)] : 'N'; }
    // The two haplotypes' alleles from their per-base weights (A C G T
    // other) and totals; returns the tag bits 8 (noisy) and 16 (biased).
    uint8_t callAlleles(const std::array<std::array<double, 5>, 2>& weights, const std::array<double, 2>& totals,
                        int& allele0, int& allele1) const;
};

struct INDELEvent {
    std::string chr;
    int pos = 0;
    std::string ref;
    std::vector<std::string> alts;

    // From a VCF record: true when REF or an ALT is not one character.
    bool assign(const VCFCache::Event& record);
};

// The text of the single sample's GT (empty when absent).
std::string getGtString(const VCFCache::Event& record);
// The allele numbers of a GT text split at '/' or '|'; a missing allele
// (".") reads as -1, never as the reference.
// Any other allele text is refused (InvalidArgument), never read as a number's prefix.
std::vector<int> parseGtAlleles(const std::string& gt);
// The same for the record's GT, the refusal naming the record's place.
std::vector<int> recordGtAlleles(const VCFCache::Event& record);
// Two different allele numbers, at most two alternatives.
bool isHeterozygousGt(const SNPEvent& event, const VCFCache::Event& record);
// The genotype an event's bits stand for: (0, 0) without EVENT_NONREF,
// (1, 1) hom-alt (one alternative), (0, 1) or (1, 2) with EVENT_HET.
std::pair<int, int> getGtFromVcfEvt(const SNPEvent& event);
// The fields of a ':'-separated column.
std::vector<std::string> splitFormatColumn(const char* text, size_t length);

// Per-position read evidence of a window that slides forward.
class ReadVariantTracker {
public:
    struct ReadSpan {
        int start;
        int end;
        int length;
    };
    enum { CHANNELS = 6 };

    void clear(int newStart);
    int getStart() const { return start; }
    int getEnd() const { return start + int(coverage.size()); }
    // Drops everything before p.
    void releaseBefore(int p);
    // Resizes the window to end at end (new positions zero).
    void resizeTo(int end);

    int start = 0;
    std::deque<int> coverage;
    std::deque<int> channels[CHANNELS];
    std::deque<SNPEvent> snps;
    std::deque<INDELEvent> indels;
    std::deque<ReadSpan> spans;
};

}  // namespace PHASER

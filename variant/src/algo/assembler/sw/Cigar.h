// The CIGAR of an alignment: 32-bit words length << 4 | operator, in the BAM
// packing whose codes, letters and consume table readdata/bam/CigarOp.h holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/CigarOp.h"

struct CigarOperator {
    enum Op : uint32_t {
        M = BAM_CMATCH,
        I = BAM_CINS,
        D = BAM_CDEL,
        N = BAM_CREF_SKIP,
        S = BAM_CSOFT_CLIP,
        H = BAM_CHARD_CLIP,
        P = BAM_CPAD,
        EQ = BAM_CEQUAL,
        X = BAM_CDIFF,
        B = BAM_CBACK
    };
    static bool consumesReadBases(uint32_t op) { return bam_cigar_consumes_query(int(op & 0xf)); }
    static bool consumesReferenceBases(uint32_t op) { return bam_cigar_consumes_ref(int(op & 0xf)); }
};

class Cigar : public std::vector<uint32_t> {
public:
    Cigar() = default;
    // Parses "3M2I..."; a malformed text leaves the Cigar empty.
    explicit Cigar(const std::string& text);

    static uint32_t make(uint32_t len, uint32_t op) { return len << 4 | op; }
    static uint32_t getOp(uint32_t e) { return e & 0xf; }
    static uint32_t getLength(uint32_t e) { return e >> 4; }

    // Appends, lengthening the last element when it has the same operator.
    void add(uint32_t len, uint32_t op) {
        if (len == 0) return;
        if (!empty() && getOp(back()) == op)
            back() += len << 4;
        else
            push_back(make(len, op));
    }
    void add(uint32_t element) { add(getLength(element), getOp(element)); }

    int getReferenceLength() const;
    int getReadLength() const;
    std::string toString() const;
    // Keeps the part covering query positions [from, to); returns how many
    // reference bases the kept part starts after the old start.
    int clipQuery(int from, int to);
};

// The part of the Cigar over query positions [start, end), keeping deletions
// at both edges.
void trimCigar(Cigar& cigar, int start, int end);
void trimCigarByQuery(const Cigar& in, int start, int end, Cigar& out, uint32_t& refStart,
                      uint32_t& refEnd);
void trimCigarByReference(const Cigar& in, uint32_t start, uint32_t end, Cigar& out,
                          int& queryStart, int& queryEnd);

namespace SMITHWATERMAN {
struct Parameters;
}

namespace CigarUtils {
// Scoring of haplotype and read alignments (200/-150/-260/-11).
extern const SMITHWATERMAN::Parameters& swParameters;
// Ten 'N' put around both sequences so their ends align inside the padding.
extern const std::string swPadding;

int chainCigar(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int readStart);
void leftAlignCigarSequentially(const Cigar& cigar, const char* refSeq, size_t refLen,
                                const char* readSeq, size_t readLen, int refIndex,
                                int readIndex, Cigar& result, bool checkRefForInsertion);
bool alignAltToRef(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out);
std::vector<Cigar> alignAltsToRef(const char* ref, size_t refLen,
                                  const std::vector<std::pair<const char*, size_t>>& alts);
}  // namespace CigarUtils

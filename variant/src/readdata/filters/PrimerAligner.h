// Local alignment of a primer to a read's soft clip. The aligner lives with
// the alignment code, which the read data library must not depend on, so that
// code registers a maker here before main runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class PrimerAligner {
public:
    virtual ~PrimerAligner() {}
    // Local alignment of alt against ref (both at least one base). cigar
    // receives the operations of alt against ref (words length << 4 | op),
    // offset the position of the alignment's first base in ref. Safe to call
    // from several threads at once.
    virtual void align(const char* ref, int refLength, const char* alt, int altLength, std::vector<uint32_t>& cigar,
                       int& offset) const = 0;
};

typedef std::unique_ptr<PrimerAligner> (*PrimerAlignerMaker)();

// A later registration replaces an earlier one.
void registerPrimerAligner(PrimerAlignerMaker maker);
// A new aligner from the registered maker; null when none was registered.
std::unique_ptr<PrimerAligner> makePrimerAligner();

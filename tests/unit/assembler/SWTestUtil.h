// Shared pieces of the aligner tests: an alignment result that compares and
// prints, the calls that produce it, and random sequences.
#pragma once

#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "algo/assembler/sw/SWEngine.h"
#include "algo/assembler/sw/SmithWaterman.h"

namespace swtest {

// Turns the engine's alignment results into plain values that tests can compare and print. The two
// callers, stored and full, run the engine with a local Cigar and pass the result through toRes,
// which copies the cigar as text. A Res therefore holds no pointer and outlives the call.
// GoogleTest uses == for the check and << for the failure message.
struct Res {
    std::string cigar;
    int score, offset, refEnd, altEnd;
    bool operator==(const Res& o) const {
        return cigar == o.cigar && score == o.score && offset == o.offset &&
               refEnd == o.refEnd && altEnd == o.altEnd;
    }
};
inline std::ostream& operator<<(std::ostream& os, const Res& r) {
    return os << r.cigar << " score=" << r.score << " off=" << r.offset << " ends=" << r.refEnd
              << "/" << r.altEnd;
}

inline Res toRes(const SMITHWATERMAN::SWPairwiseAlignmentResult& r) {
    return {r.cigar->toString(), r.score, r.alignment_offset, r.ref_end, r.alt_end};
}

// Against the engine's stored reference.
inline Res stored(SMITHWATERMAN::SWEngine& e, const std::string& alt, int hint = -1) {
    // The result keeps a pointer to this Cigar, so it must stay in scope until toRes has read it.
    Cigar c;
    SMITHWATERMAN::SWPairwiseAlignmentResult r(&c);
    e.alignStored(alt.data(), int(alt.size()), r, hint);
    return toRes(r);
}

// The engine's unbanded alignment.
inline Res full(SMITHWATERMAN::SWEngine& e, const std::string& ref, const std::string& alt,
                int strategy,
                const SMITHWATERMAN::Parameters& p = SMITHWATERMAN::defaultParameters) {
    Cigar c;
    SMITHWATERMAN::SWPairwiseAlignmentResult r(&c);
    e.alignFull(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p, strategy);
    return toRes(r);
}

// Takes n draws from rng, so equal seeds give equal sequences. A plain remainder is used because
// the standard library's distributions may differ between platforms. letters must not be empty, as
// k would be 0.
inline std::string randomSeq(std::mt19937& rng, int n, const char* letters = "ACGT") {
    const size_t k = strlen(letters);
    std::string s(size_t(n), 'A');
    for (auto& c : s) c = letters[rng() % k];
    return s;
}

}  // namespace swtest

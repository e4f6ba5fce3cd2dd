// The Smith-Waterman primer aligner of primer trimming, registered with the
// read data library, which cannot see this folder.
#include "readdata/filters/PrimerAligner.h"
#include "algo/assembler/sw/SmithWaterman.h"

namespace {

class PrimerSWAligner : public PrimerAligner {
public:
    // Short primers against short clips: a mismatch costs four matches.
    PrimerSWAligner() : params_(1, -4, -6, -1) {}

    void align(const char* ref, int refLength, const char* alt, int altLength, std::vector<uint32_t>& cigar,
               int& offset) const override {
        // Per thread, so a placement reuses the buffer of the last one.
        thread_local Cigar result;
        result.clear();
        SMITHWATERMAN::SWPairwiseAlignmentResult r(&result);
        // The front end only binds the calling thread's engine.
        SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_CLIP);
        sw.align(r, ref, refLength, alt, altLength, params_);
        cigar.assign(result.begin(), result.end());
        offset = r.alignment_offset;
    }

private:
    SMITHWATERMAN::Parameters params_;
};

std::unique_ptr<PrimerAligner> makePrimerSWAligner() { return std::unique_ptr<PrimerAligner>(new PrimerSWAligner); }

struct Registration {
    Registration() { registerPrimerAligner(makePrimerSWAligner); }
} registration;

}  // namespace

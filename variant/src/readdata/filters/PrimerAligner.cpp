#include "readdata/filters/PrimerAligner.h"

namespace {
// Function-local so a registration from any static initialiser finds it made.
PrimerAlignerMaker& registeredMaker() {
    static PrimerAlignerMaker maker = nullptr;
    return maker;
}
}  // namespace

void registerPrimerAligner(PrimerAlignerMaker maker) { registeredMaker() = maker; }

std::unique_ptr<PrimerAligner> makePrimerAligner() {
    PrimerAlignerMaker maker = registeredMaker();
    return maker ? maker() : nullptr;
}

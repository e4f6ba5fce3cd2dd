// Indel candidates found in the reads and indel site calling of the
// Genotyper.
#include "Genotyper.h"

void Genotyper::Engine::findIndelCandidates(std::list<Read*>& /*reads*/, Locus /*start*/, Locus /*end*/) {
    indelCandidates.clear();
}

void Genotyper::Engine::callIndel(Locus /*a*/, Locus /*start*/, std::list<Read*>& /*reads*/) {}

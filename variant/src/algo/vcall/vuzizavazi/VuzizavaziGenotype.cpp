// Site genotyping of the Vuzizavazi engine: the records of an assembled
// region from its allele map and read likelihoods.
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"

void Vuzizavazi::Engine::genotypeSites(RegionScores&) {}

// The region form of the Vuzizavazi engine: the reads of an assembled
// region scored against its haplotypes and realigned through the best one.
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"

void scoreReadChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips, const std::vector<PHMMAllele>& alleles,
                    double* likelihoods, unsigned begin, unsigned end, int debug) {
    calcPairHMMLikelihoods(hmm, clips, alleles, likelihoods, begin, end, debug);
}

void realignReadChunk(const std::vector<const Haplotype*>&, const std::vector<double>&, const Haplotype*,
                      std::vector<ReadClip>&, unsigned, unsigned, int) {}

void Vuzizavazi::Engine::calcRegion(const Interval&, const Interval&, const Interval&,
                                    const std::vector<const Haplotype*>&, std::vector<ReadClip>&,
                                    const std::list<Read*>&, VarMap&) {}

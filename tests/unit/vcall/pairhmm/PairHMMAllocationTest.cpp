// Steady state of the calculator: once the thread's engines and scratch have
// grown, scoring further batches of no larger reads and haplotypes allocates
// nothing. Counts every global allocation made on this thread.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm/PairHMM.h"
#include "../../AllocationCounter.h"

// Builds eight 300-base haplotypes and twenty 150-base reads, then scores the same 20 by 8 matrix
// under four engine names. For each name, one call lets the engines and scratch grow, and three
// more must leave t_allocations unchanged. The reads, clips, alleles and matrix exist before the
// counter is read, so a difference can come only from the calls in the loop.
TEST(PairHMMAllocation, NonePerReadPairInSteadyState) {
    std::mt19937 g(4);
    std::string ref(300, 'A');
    for (auto& c : ref) c = "ACGT"[g() % 4];
    std::vector<std::string> haps;
    for (int i = 0; i < 8; ++i) {
        haps.push_back(ref);
        // The N moves through positions 20, 50 and so on up to 230, so no two haplotypes are
        // equal.
        haps.back()[size_t(20 + 30 * i)] = 'N';
    }
    std::vector<PHMMAllele> alleles;
    for (size_t i = 0; i < haps.size(); ++i)
        alleles.emplace_back(haps[i].data(), 300, i == 0 ? PHMMAllele::IS_REF : PHMMAllele::PAD_BACK);
    std::vector<std::string> bases, quals;
    for (int i = 0; i < 20; ++i) {
        bases.push_back(ref.substr(size_t(7 * i), 150));
        quals.push_back(std::string(150, char(30)));
    }
    std::vector<Read> reads(20);
    std::vector<ReadClip> clips;
    for (int i = 0; i < 20; ++i) {
        Read& r = reads[size_t(i)];
        r.qname = "r";
        r.bases = reinterpret_cast<const uint8_t*>(bases[size_t(i)].data());
        r.quals = reinterpret_cast<const uint8_t*>(quals[size_t(i)].data());
        r.len = 150;
        r.mapq = 60;
        clips.emplace_back(&r);
    }
    clips[3].padRight = 2;
    for (const char* name : {"fhrneon", "frhneon", "fhr", "drh"}) {
        setenv("phmm", name, 1);
        initPairHMMEngines();
        PairHMM hmm(2);
        std::vector<double> m(20 * 8, 0.0);
        calcPairHMMLikelihoods(&hmm, clips, alleles, m.data(), 0, 20, 0);
        // A count above zero shows the counter is live; with a dead counter the zero difference
        // below would prove nothing.
        const long before = t_allocations;
        EXPECT_GT(before, 0);
        for (int k = 0; k < 3; ++k) {
            // A row whose first cell is NaN is skipped by the calculator, so the matrix is reset
            // to keep each round doing the full work.
            std::fill(m.begin(), m.end(), 0.0);
            calcPairHMMLikelihoods(&hmm, clips, alleles, m.data(), 0, 20, 0);
        }
        EXPECT_EQ(t_allocations - before, 0) << name;
    }
    unsetenv("phmm");
    releasePairHMMEngines();
}

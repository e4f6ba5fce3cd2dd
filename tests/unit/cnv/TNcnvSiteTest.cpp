/*
 * Checks the table that maps base characters to count slots, and the test that decides from a
 * normal sample's pileup counts whether a site is heterozygous and gives its reference and
 * alternate counts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "algo/cnv/TNcnv.h"

namespace {

TEST(TNcnvSiteTest, BaseSlots) {
    const uint8_t* slot = cnv::baseSlot();
    const char* bases = "ACGTacgtNnRY=*";
    const int want[] = {0, 1, 2, 3, 0, 1, 2, 3, 4, 4, 4, 4, 4, 4};
    for (int i = 0; bases[i]; ++i) EXPECT_EQ(slot[uint8_t(bases[i])], want[i]) << bases[i];
}

// A two-sided binomial p below the threshold rejects the site: 19/1 gives 2 * 21 / 2^20, about
// 4e-5. N reads help reach the minimum of 15 (5+5+5) but are left out of altCount, which sums the
// other non-reference bases, as in 9+8=17.
TEST(TNcnvSiteTest, NormalHeterozygosityTest) {
    struct Case {
        const char* what;
        PileupCounts counts;  // A C G T N
        char ref;
        double pThresh;
        bool site;
        int refCount, altCount;
    } cases[] = {
        {"10/10: p = 2 P(X <= 10) > 1", {10, 0, 10, 0, 0}, 'A', 0.05, true, 10, 10},
        {"19/1: p = 4e-5", {19, 1, 0, 0, 0}, 'A', 0.05, false, 0, 0},
        {"19/1 under a tiny threshold", {19, 1, 0, 0, 0}, 'A', 1e-6, true, 19, 1},
        {"5/5 below min_raw_reads", {5, 0, 5, 0, 0}, 'A', 0.05, false, 0, 0},
        {"N bases reach min_raw_reads", {0, 5, 0, 5, 5}, 'C', 0.05, true, 5, 5},
        {"one base only", {0, 0, 0, 30, 0}, 'T', 1.0, false, 0, 0},
        {"one base and Ns", {0, 0, 0, 20, 10}, 'T', 0.0, false, 0, 0},
        {"reference neither allele", {0, 9, 8, 0, 0}, 'A', 0.05, true, 0, 17},
        {"three alleles", {6, 6, 6, 0, 0}, 'G', 0.05, true, 6, 12},
    };
    for (const Case& c : cases) {
        int32_t ref = -1, alt = -1;
        const bool site = cnv::normalHetSite(c.counts, c.ref, 15, c.pThresh, ref, alt);
        EXPECT_EQ(site, c.site) << c.what;
        // The counts are compared only for accepted sites; rejected cases leave them unchecked.
        if (site) {
            EXPECT_EQ(ref, c.refCount) << c.what;
            EXPECT_EQ(alt, c.altCount) << c.what;
        }
    }
}

}  // namespace

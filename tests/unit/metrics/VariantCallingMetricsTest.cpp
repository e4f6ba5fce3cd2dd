// Allele classification and the ratios of the variant-calling metrics.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "algo/metrics/VariantCallingMetrics.h"

namespace {

// The record's ALT list; kept alive for the views into it.
const VcfAlts& split(const char* alts) {
    // Both objects are shared by all calls, so a call overwrites the list that an earlier one
    // returned. Use each result before calling again, and never two in one expression.
    static std::string text;
    static VcfAlts list;
    text = alts;
    list.read(text.c_str());
    return list;
}

}  // namespace

TEST(VariantType, KindsOfAlleles) {
    struct Case {
        const char* ref;
        const char* alts;
        // The kinds of all counted ALT alleles joined as bits; 0 if none of them counts.
        int type;
    } cases[] = {
        {"A", "G", VK_SNP},
        {"A", ".", 0},
        {"A", "A", 0},
        {"AT", "AT", 0},
        {"AT", "GC", VK_MNP},
        {"AT", "A", VK_INDEL},
        {"A", "AT", VK_INDEL},
        {"A", "<DEL>", VK_OTHER},
        {"A", ".AC.", VK_OTHER},
        {"A", "A[chr1:5]", VK_OTHER},
        {"A", "A[chr1:5[", VK_INDEL},  // one bracket kind only
        {"A", "G,AT", VK_SNP | VK_INDEL},
        // The gVCF's "any other allele" is no allele.
        {"A", "<*>", 0},
        {"A", "<NON_REF>", 0},
        {"A", "G,<NON_REF>", VK_SNP},
        {"A", "AT,<*>", VK_INDEL},
        {"A", "<*>,G", VK_SNP},
        // "*" stands for an allele of another record.
        {"A", "G,*", VK_SNP},
        {"A", "*", 0},
        {"AT", "A,*", VK_INDEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alts);
        EXPECT_EQ(variantType(c.ref, split(c.alts), nullptr), c.type);
    }
    // One flag per ALT allele. AT is switched off, so its VK_INDEL bit disappears; nullptr above
    // considers every allele.
    const std::vector<bool> onlyFirst{true, false};
    EXPECT_EQ(variantType("A", split("G,AT"), &onlyFirst), VK_SNP);
}

TEST(VariantCallingCounts, RatiosNeedTheirDenominators) {
    VariantCallingSampleCounts c;
    // All denominators are 0 here, and the ratios must come out as 0 and not as NaN.
    c.finish();
    EXPECT_EQ(c.dbSnpTiTv, 0);
    EXPECT_EQ(c.pctDbSnp, 0);
    EXPECT_EQ(c.hetHomVarRatio, 0);
    c.totalSnps = 4;
    c.numInDbSnp = 1;
    c.novelTransitions = 2;
    c.novelTransversions = 1;
    c.refDepth = 7;
    c.altDepth = 3;
    c.hetCount = 3;
    c.homVarCount = 2;
    c.totalIndels = 3;
    c.numInDbSnpIndels = 1;
    c.finish();
    // Novel is total minus known: 4 - 1. The known share is 1 / 4, the novel ratio 2 / 1, the
    // reference bias 7 / (7 + 3) and het to hom-var 3 / 2.
    EXPECT_EQ(c.novelSnps, 3);
    EXPECT_FLOAT_EQ(c.pctDbSnp, 0.25f);
    EXPECT_DOUBLE_EQ(c.novelTiTv, 2.0);
    EXPECT_DOUBLE_EQ(c.snpReferenceBias, 0.7);
    EXPECT_DOUBLE_EQ(c.hetHomVarRatio, 1.5);
    EXPECT_EQ(c.novelIndels, 2);
    EXPECT_EQ(formatSummaryRow(c).substr(0, 21), "4\t1\t3\t0\t0.25\t0\t2\t3\t2\t");
    VariantCallingSampleCounts sum;
    // Adding sums the raw counts only, so finish must run on the sum before its ratios or novel
    // counts are read.
    sum.add(c);
    sum.add(c);
    EXPECT_EQ(sum.totalSnps, 8);
    EXPECT_EQ(sum.hetCount, 6);
    EXPECT_EQ(sum.novelSnps, 0);  // derived fields are not added
}

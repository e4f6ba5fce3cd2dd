// How both contamination algos read a population record: a SNP of one
// allele, a record of a second allele (left out and counted), or no site.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/onco/contamination/PopulationRecord.h"

using contamination::PopulationRecord;

TEST(PopulationRecord, OneAlleleBesideTheAnyOtherAlleleOrStarIsASnp) {
    struct Case {
        const char *ref, *alt;
        PopulationRecord kind;
        size_t entry;  // with kSnp
    };
    // entry is the index in the ALT list as written, so "*,A" gives 1. Star and the
    // any-other-allele symbols do not count as a second allele, but CT beside A does, although CT
    // alone is no site.
    const Case cases[] = {
        {"C", "A", PopulationRecord::kSnp, 0},
        {"C", "A,*", PopulationRecord::kSnp, 0},
        {"C", "*,A", PopulationRecord::kSnp, 1},
        {"C", "A,<*>", PopulationRecord::kSnp, 0},
        {"C", "<*>,A", PopulationRecord::kSnp, 1},
        {"C", "A,<NON_REF>", PopulationRecord::kSnp, 0},
        {"C", "A,G", PopulationRecord::kSecondAllele, 0},
        {"C", "A,G,<*>", PopulationRecord::kSecondAllele, 0},
        {"C", "A,CT", PopulationRecord::kSecondAllele, 0},
        {"C", ".", PopulationRecord::kOther, 0},
        {"C", "<NON_REF>", PopulationRecord::kOther, 0},
        {"C", "*", PopulationRecord::kOther, 0},
        {"C", "CT", PopulationRecord::kOther, 0},
        {"CT", "A", PopulationRecord::kOther, 0},
        {"C", "<DEL>", PopulationRecord::kOther, 0},
    };
    VcfAlts alts;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " " + c.alt);
        std::string line = std::string("chr1\t100\t.\t") + c.ref + "\t" + c.alt + "\t.\tPASS\tAF=0.1";
        // The parser takes a writable, NUL-ended buffer. text is declared before ev and so
        // outlives it.
        std::vector<char> text(line.begin(), line.end());
        text.push_back(0);
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(text.data()), 0);
        // No case expects 99, so a SNP that leaves entry unset is caught. For the other kinds
        // entry is not checked.
        size_t entry = 99;
        EXPECT_EQ(contamination::readPopulationRecord(ev, alts, &entry), c.kind);
        if (c.kind == PopulationRecord::kSnp) EXPECT_EQ(entry, c.entry);
    }
}

TEST(PopulationRecord, LeftOutTextSaysHowManyAndWhy) {
    // One record needs the singular in both noun and verb, "record" and "was"; the second call
    // covers the plural.
    EXPECT_EQ(contamination::populationLeftOutText(1, "p.vcf.gz"),
              "1 record of the population vcf p.vcf.gz was left out for listing more than one ALT allele (one "
              "allele frequency per site is needed)");
    EXPECT_EQ(contamination::populationLeftOutText(3, "p.vcf.gz"),
              "3 records of the population vcf p.vcf.gz were left out for listing more than one ALT allele (one "
              "allele frequency per site is needed)");
}

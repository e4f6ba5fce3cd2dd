// Every standard INFO and FORMAT key is registered, under the registry
// of its kind, and gets its exact header definition.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "algo/annotator/Annotator.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Each row gives the kind (1 for INFO, 2 for FORMAT), the key, and the number, type and
// description of its header line. The descriptions are compared exactly, and their surrounding
// quotation marks are part of the text. Raw allele-specific keys are a single String because one
// value packs groups split by '|' and lists split by commas, as in "20,3,25,1|30,2", which no
// per-allele number could describe.
const AnnotationKeyDef kStandard[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "RAW_MQandDP", "2", "Integer", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {1, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    {2, "MBQ", "A", "Integer", "\"median base quality\""},
    {2, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {2, "MFRL", "R", "Integer", "\"median fragment length\""},
    {2, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {2, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one "
     "another\""},
    {2, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) "
     "connects records within a phasing group\""},
    {1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {2, "LAD", "R", "Integer", "\"Long read allele depth\""},
    {2, "SAD", "R", "Integer", "\"Short read allele depth\""},
    {2, "LPL", "G", "Integer", "\"Long read phred-scaled genotype likelihoods rounded to the closest integer\""},
    {2, "SPL", "G", "Integer", "\"Short read phred-scaled genotype likelihoods rounded to the closest integer\""},
};

// Compares table and registries in both directions. The loop over the table finds keys that are
// not registered, are in the wrong registry or have another header line; the loop over the
// registries finds keys that the table lacks. Adding, renaming or redefining a standard key
// therefore needs a matching change in the table.
TEST(StandardKeys, RegisteredWithTheirHeaderLines) {
    // Filled while the table is walked and used at the end to recognise keys that are registered
    // but not listed. INFO and FORMAT are kept apart, so a key listed under one kind does not
    // excuse its registration under the other.
    std::set<std::string> info, format;
    for (const AnnotationKeyDef& k : kStandard) {
        // Adds the key to the message of a failing check, since the checks in the loop are the
        // same for each row.
        SCOPED_TRACE(k.id);
        const bool isFormat = k.kind == 2;
        (isFormat ? format : info).insert(k.id);
        // A reference and not a copy: the lookup below has to search the registry itself, and the
        // builders stay owned there.
        AnnotatorRegistry& reg = isFormat ? FormatAnnotatorRegistry() : InfoAnnotatorRegistry();
        // At least one and not exactly one, so several builders may be registered under the same
        // key.
        EXPECT_GE(reg.count(k.id), 1u);
        // only in the registry of its kind
        EXPECT_EQ((isFormat ? InfoAnnotatorRegistry() : FormatAnnotatorRegistry()).count(k.id), 0u);
        // raw keys are kept in gVCF mode, final ones in the other
        bool defined = false;
        // The final mode is tried first, then gVCF mode. A final key is normally found in the
        // first round, while a raw key such as AS_RAW_MQRankSum gets its line only in the second.
        for (bool gvcf : {false, true}) {
            // create hands over a new annotator with the mode fixed at that point, so each round
            // needs its own. The unique_ptr frees it at the end of the round, including when the
            // round is cut short by continue.
            std::unique_ptr<Annotator> a(findAnnotatorBuilder(reg, k.id, nullptr)->create(gvcf));
            (isFormat ? a->formatKeys : a->infoKeys).insert(k.id);
            // A new header for each round: a definition found in it can only come from this
            // annotator in this mode. The key has to be selected before addHeaderLines is called,
            // because an annotator may serve several keys and describes the ones it was asked for.
            VCFHeader h;
            a->addHeaderLines(h);
            // Filled in by the lookup when it succeeds. They are compared inside the loop body,
            // while the header they were read from still exists.
            const char *n = nullptr, *t = nullptr, *d = nullptr;
            // No definition in this mode is not yet a failure. The other mode gets its turn, and
            // only a key that neither mode defines fails the check after the loop.
            if (!(isFormat ? h.getFormatDef(k.id, n, t, d) : h.getInfoDef(k.id, n, t, d))) continue;
            defined = true;
            // These compare characters and not pointers, so the header may keep its own copies of
            // the strings.
            EXPECT_STREQ(n, k.number);
            EXPECT_STREQ(t, k.type);
            EXPECT_STREQ(d, k.description);
            break;
        }
        // Without this check a key that has no header line in either mode would pass unnoticed,
        // since the three comparisons above would simply not run.
        EXPECT_TRUE(defined);
    }
    // nothing else is registered (the framework tests add keys named TK...)
    for (auto* reg : {&InfoAnnotatorRegistry(), &FormatAnnotatorRegistry()})
        for (const auto& kv : *reg)
            if (kv.first.compare(0, 2, "TK") != 0) {
                // The address of the registry decides which set applies. An unlisted key fails
                // here and is printed by name, while keys that begin with TK are passed over so
                // that the result does not depend on which other tests are linked in.
                EXPECT_TRUE((reg == &InfoAnnotatorRegistry() ? info : format).count(kv.first)) << kv.first;
            }
}

}  // namespace

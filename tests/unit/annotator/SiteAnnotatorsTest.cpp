/*
 * Checks the annotations that depend on genotypes, allele counts or reference bases and need no
 * reads. Each test fills a Site with samples, alleles or a reference window; its run method wires
 * them into the context, looks up the annotator for each requested key and lets them write to one
 * shared variant context. The result is flattened to a single "KEY=value;KEY" string for
 * comparison. Keys that must stay unwritten are checked by their absence from that string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/SiteAnnotators.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// A site whose called genotypes are given directly as allele copy counts.
struct Site {
    Allele ref{"A", 1};
    std::vector<Allele> alts{Allele("C", 1)};
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> names;
    std::vector<char> refBases;
    AlleleCountResult acr;
    // run points this context at the other members, so a Site must not be moved between run and
    // the use of the context.
    AnnotationContext ctx;
    VariantContext vc;

    void addSample(std::vector<int> counts, std::vector<double> likelihoods = {}, int ploidy = 2) {
        names.push_back("S" + std::to_string(names.size() + 1));
        gls.emplace_back(ploidy, likelihoods);
        // Counts are per allele, reference first. An empty vector is a sample without a called
        // genotype.
        ctx.calledAlleleCounts.push_back(counts);
    }
    // Runs the annotators that own the keys, each with only its key selected.
    std::string run(const std::vector<std::string>& keys) {
        ctx.contig = "chr1";
        ctx.position = 0;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.genotypeLikelihoods = &gls;
        ctx.sampleNames = &names;
        ctx.alleleCountResult = &acr;
        ctx.refStart = 0;
        // The window starts at 0 and ends just past its last base, with the site on the first
        // base.
        ctx.refEnd = unsigned(refBases.size());
        ctx.refBases = &refBases;
        ctx.variantType = int(alleleVariantType(ref, alts));
        // Cleared once, before the loop: the annotators of one call share the record, but nothing
        // carries over from an earlier run.
        vc.clear();
        for (const auto& k : keys) {
            AnnotatorBuilder* b = findAnnotatorBuilder(InfoAnnotatorRegistry(), k, nullptr);
            EXPECT_NE(b, nullptr) << k;
            if (!b) continue;
            std::unique_ptr<Annotator> a(b->create(false));
            a->infoKeys.insert(k);
            a->annotate(vc, ctx);
        }
        std::string out;
        // The output follows the order of the info map, which is by key and not by request: AN is
        // asked for first but comes after AC and AF.
        for (const auto& kv : vc.info) {
            out += out.empty() ? "" : ";";
            out += kv.first;
            std::string vals;
            for (const auto& v : kv.second) vals += (vals.empty() ? "" : ",") + v;
            // A flag such as STR has no values and appears as its bare name.
            if (!vals.empty()) out += "=" + vals;
        }
        return out;
    }
};

TEST(SiteAnnotators, AlleleCounts) {
    Site s;
    s.addSample({1, 1});
    s.addSample({0, 2});
    s.acr.mleAlleleCounts = {3};
    // Samples {1, 1} and {0, 2} hold four alleles, three of them C, so AC is 3, AN is 4 and AF is
    // 3 / 4.
    EXPECT_EQ(s.run({"AN", "AC", "AF", "MLEAC", "MLEAF"}), "AC=3;AF=0.75;AN=4;MLEAC=3;MLEAF=0.75");
    // A placeholder alternate gets no value; MLE entries keep its index.
    Site p;
    p.alts = {Allele("C", 1), Allele("", 0), Allele("G", 1)};
    p.addSample({1, 0, 0, 1});
    // A haploid sample adds one allele, so AN is 2 + 1 = 3, and the sample after it has no call
    // and counts only towards NCC.
    p.addSample({0, 1, 0, 0}, {}, 1);
    p.addSample({});
    // One entry per alternate, including the empty one, so G's 5 is at index 2. Its frequency 5 /
    // 3 is limited to 1, while the count is still written as 5.
    p.acr.mleAlleleCounts = {1, 0, 5};
    EXPECT_EQ(p.run({"AN", "AC", "AF", "MLEAC", "MLEAF", "NCC"}),
              "AC=1,1;AF=0.333,0.333;AN=3;MLEAC=1,5;MLEAF=0.333,1;NCC=1");
    Site none;
    none.addSample({});
    none.addSample({});
    // Without called alleles AN, AC and AF are left out, not written as 0.
    EXPECT_EQ(none.run({"AN", "AC", "AF", "NCC"}), "NCC=2");
}

TEST(SiteAnnotators, GQStatisticsSkipUndefinedValues) {
    Site s;
    s.addSample({2, 0});
    s.ctx.gqMean = 12.5;
    // A value that is not a number means that the key is skipped. CCC yields nothing here either.
    s.ctx.gqStdDev = NAN;
    EXPECT_EQ(s.run({"GQ_MEAN", "GQ_STDDEV", "CCC"}), "GQ_MEAN=12.50");
}

TEST(SiteAnnotators, GCContent) {
    struct {
        const char* window;
        // Only upper-case A, C, G and T are counted: in "ACGTNN" two of four bases give 50.00.
        // With none to count the result is 0.00 and not a division by zero.
        const char* out;
    } cases[] = {{"ACGTNN", "GC=50.00"}, {"acgt", "GC=0.00"}, {"", "GC=0.00"}, {"GGGA", "GC=75.00"}};
    for (const auto& c : cases) {
        Site s;
        s.refBases.assign(c.window, c.window + strlen(c.window));
        EXPECT_EQ(s.run({"GC"}), c.out) << c.window;
    }
}

TEST(SiteAnnotators, TandemRepeats) {
    struct {
        const char* ref;
        std::vector<const char*> alts;
        const char* window;  // reference from the site's first base
        const char* out;
    } cases[] = {
        {"CAG", {"C"}, "CAGAGT", "RPA=2,1;RU=AG;STR"},
        {"C", {"CAG"}, "CAGAGT", "RPA=2,3;RU=AG;STR"},
        {"C", {"CT"}, "CGGG", ""},         // no copy of the unit in the reference
        {"C", {"CT", "G"}, "CTTT", ""},    // a substitution stops the annotation
        {"CTT", {"C", "CTTTT"}, "CTTTTA", "RPA=4,2,6;RU=T;STR"},
        {"CAT", {"C"}, "CATGG", ""},  // one AT in the reference: the deletion leaves no copy
    };
    for (const auto& c : cases) {
        Site s;
        s.ref = Allele(c.ref, int32_t(strlen(c.ref)));
        s.alts.clear();
        for (const char* a : c.alts) s.alts.emplace_back(a, int32_t(strlen(a)));
        s.refBases.assign(c.window, c.window + strlen(c.window));
        EXPECT_EQ(s.run({"RPA", "RU", "STR"}), c.out) << c.ref << " " << c.window;
    }
}

TEST(SiteAnnotators, ExcessHetPValue) {
    // Exact Hardy-Weinberg mid-p values from an independent enumeration of
    // the heterozygote-count distribution with Python fractions.
    struct {
        int homRef, het, homVar;
        double p;
    } cases[] = {
        {0, 0, 5, 0.5},
        {10, 0, 10, 0.9999993298489211},
        {0, 20, 0, 3.8034182252395725e-06},
        {5, 10, 5, 0.5416367666210486},
        {50, 30, 20, 0.9996280905949156},
        {3, 7, 1, 0.22644847412649272},
        {1000, 2000, 1000, 0.5031528316619311},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(excessHetPValue(c.homRef, c.het, c.homVar), c.p, c.p * 1e-9) << c.het;
    // A cohort whose count products pass 32 bits stays a probability.
    double p = excessHetPValue(40000, 80000, 40000);
    // Each allele has 2 * 40000 + 80000 = 160000 copies, and their product of 25.6 billion needs
    // more than 32 bits. The genotypes are in the expected 1:2:1 ratio, so the result should lie
    // near one half.
    EXPECT_TRUE(p > 0.3 && p < 0.7) << p;
}

TEST(SiteAnnotators, InbreedingNeedsTenSamplesAndDefinedValues) {
    auto make = [](Site& s, int n, bool certain) {
        for (int i = 0; i < n; ++i) {
            if (certain) s.addSample({1, 1}, {-50, 0, -50});
            else s.addSample(i % 2 ? std::vector<int>{2, 0} : std::vector<int>{1, 1}, {-0.5, -0.3, -2});
        }
    };
    Site nine;
    make(nine, 9, false);
    std::string out = nine.run({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    // The search text is also part of AS_InbreedingCoeff, so this one check rules out both keys.
    EXPECT_EQ(out.find("InbreedingCoeff"), std::string::npos) << out;
    EXPECT_NE(out.find("ExcessHet="), std::string::npos) << out;
    Site ten;
    make(ten, 10, false);
    out = ten.run({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    EXPECT_NE(out.find("AS_InbreedingCoeff="), std::string::npos) << out;
    // The leading ';' tells this key from the AS_ one. It is there because AS_InbreedingCoeff and
    // ExcessHet sort ahead of it.
    EXPECT_NE(out.find(";InbreedingCoeff="), std::string::npos) << out;
    // Every sample certainly heterozygous: f (1 - f) is not 0 here, but every
    // sample certainly homozygous-reference gives 0 / 0: no value, never nan.
    Site hom;
    for (int i = 0; i < 12; ++i) hom.addSample({2, 0}, {0, -400, -400});
    out = hom.run({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    EXPECT_EQ(out.find("nan"), std::string::npos) << out;
    EXPECT_EQ(out.find("inf"), std::string::npos) << out;
    EXPECT_EQ(out.find(";InbreedingCoeff"), std::string::npos) << out;
    // No alternate: nothing at all.
    Site ref;
    ref.alts.clear();
    // With the reference as the only allele, each sample has a single count and a single genotype
    // likelihood.
    for (int i = 0; i < 12; ++i) ref.addSample({2}, {0});
    EXPECT_EQ(ref.run({"InbreedingCoeff", "ExcessHet"}), "");
}

}  // namespace

// The genotype fixer on hand-made records: GT texts from merged allele
// counts, the synthesis codes of GQ, the restored input GQ, GT rebuilt for
// model-likelihood inputs, phasing fields of no-calls, the likelihood keys it
// keeps, and the finite QUAL of a confident reference site.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/convelder/Convelder.h"
#include "algo/vcall/convelder/GTFixer.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// kGone has a base text but length 0, which is how a removed allele is marked.
const Allele kA("A", 1), kC("C", 1), kGone("G", 0);

TEST(GTFixerTest, GenotypeTexts) {
    // Counts run over REF and all merged alleles, removed ones included, while printed numbers
    // skip the removed ones. Empty counts are a no-call and give one "." per chromosome copy.
    // Phase -1 prints sorted alleles with "/", phase 0 keeps the lower allele first with "|", and
    // phase 1 puts the higher one first.
    const std::vector<Allele> alts = {kA, kGone, kC};
    struct Case {
        int ploidy;
        std::vector<int> counts;
        int phase;
        const char* want;
    } cases[] = {
        {2, {}, -1, "./."},
        {1, {}, -1, "."},
        {3, {}, -1, "././."},
        {2, {1, 0, 0, 1}, -1, "0/2"},  // allele 2 removed: 3 prints as 2
        {2, {1, 0, 0, 1}, 1, "2|0"},
        {2, {1, 1, 0, 0}, 0, "0|1"},
        {2, {0, 0, 0, 2}, -1, "2/2"},
        {1, {0, 1, 0, 0}, -1, "1"},
        {3, {1, 2, 0, 0}, -1, "0/1/1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GTFixer::fmtgt(alts, c.ploidy, c.counts, c.phase), c.want) << c.want;
    // Counts {0: 1, 2: 1} with allele 1 removed.
    const std::vector<Allele> firstGone = {kGone, kA};
    EXPECT_EQ(GTFixer::fmtgt(firstGone, 2, {1, 0, 1}, -1), "0/1");
    EXPECT_EQ(GTFixer::fmtgt(firstGone, 2, {1, 0, 1}, 1), "1|0");
}

// A called site of four diploid samples, each with every field that the fixer may change or
// remove. Tests alter single samples before they call annotate().
struct Site {
    std::vector<std::string> names = {"S1", "S2", "S3", "S4"};
    std::vector<Allele> alts = {kA, Allele::NON_REF};
    std::vector<GenotypeLikelihoods> gls;
    std::vector<MergedSample> samples;
    VariantContext vc;
    AnnotationContext ctx;

    Site() {
        gls.resize(names.size());
        for (auto& g : gls) g.ploidy = 2;
        samples.resize(names.size());
        // The context points at members of this same object, so a copied Site would still refer to
        // the original. Assigning new contents to alts is fine, since the vector itself stays in
        // place.
        ctx.sampleNames = &names;
        ctx.genotypeLikelihoods = &gls;
        ctx.alts = &alts;
        ctx.calledAlleleCounts.assign(names.size(), std::vector<int>{1, 1, 0});
        for (const auto& n : names) {
            vc.addFormatf(n, "GT", "%s", "0/1");
            // 17 is a filler that differs from the qualities set in the tests, so a value of 17
            // afterwards shows that the field was left alone.
            vc.addFormat(n, "GQ", 17);
            vc.addFormatf(n, "PL", "%s", "1");
            vc.addFormatf(n, "ML", "%s", "0.5");
            vc.addFormatf(n, "PGT", "%s", "0|1");
            vc.addFormatf(n, "PID", "%s", "100_A_C");
        }
        // The merged samples reach the fixer through this pointer; annotate() gets only the record
        // and the context.
        vc.priv = &samples;
    }
    bool has(int s, const char* key) const {
        // at() throws for an unknown sample, where operator[] would add one and hide the mistake.
        const auto& f = vc.format.at(names[size_t(s)]);
        return f.count(key) != 0;
    }
    std::string value(int s, const char* key) const { return vc.format.at(names[size_t(s)]).at(key).at(0); }
};

// Code -5 removes PL but leaves GQ, and -8 removes both. A real input quality, 42, replaces the
// 17. With -1 the PL stays, but the empty called counts make the sample a no-call, which loses PGT
// and PID. ML goes from all four because only PL is in the set to keep.
TEST(GTFixerTest, SynthesisCodesAndInputGQ) {
    Site site;
    site.samples[0].gq = -5;   // PL made from GT and the input GQ
    site.samples[1].gq = -8;   // reference block, GQ assumed
    site.samples[2].gq = 42;   // the input's GQ
    site.samples[3].gq = -1;   // nothing known
    site.ctx.calledAlleleCounts[3].clear();  // a no-call
    GTFixer fixer({"PL"}, false);
    fixer.annotate(site.vc, site.ctx);
    EXPECT_FALSE(site.has(0, "PL"));
    EXPECT_EQ(site.value(0, "GQ"), "17");
    EXPECT_FALSE(site.has(1, "PL"));
    EXPECT_FALSE(site.has(1, "GQ"));
    EXPECT_EQ(site.value(1, "GT"), "0/1");
    EXPECT_TRUE(site.has(1, "PGT"));
    EXPECT_EQ(site.value(2, "GQ"), "42");
    EXPECT_TRUE(site.has(2, "PL"));
    EXPECT_TRUE(site.has(2, "PGT"));
    EXPECT_TRUE(site.has(3, "PL"));
    EXPECT_FALSE(site.has(3, "PGT"));
    EXPECT_FALSE(site.has(3, "PID"));
    for (int s = 0; s < 4; ++s) EXPECT_FALSE(site.has(s, "ML")) << s;
}

TEST(GTFixerTest, ModelLikelihoodsRebuildGT) {
    Site site;
    site.alts = {kA, kGone, kC};
    // With the second constructor argument true, GT is rebuilt from these counts. The third allele
    // prints as 2 because the second is removed.
    site.samples[0].alleleCounts = {1, 0, 0, 1};
    site.samples[1].alleleCounts = {1, 0, 0, 1};
    site.samples[1].phase = 1;
    site.samples[2].gq = 30;  // a no-call keeps its phasing fields here
    site.ctx.calledAlleleCounts[2].clear();
    site.gls[3].ploidy = 0;  // not a sample of this site: untouched
    GTFixer fixer({"ML"}, true);
    fixer.annotate(site.vc, site.ctx);
    EXPECT_EQ(site.value(0, "GT"), "0/2");
    EXPECT_EQ(site.value(1, "GT"), "2|0");
    // This sample has no allele counts, so the rebuilt GT is a no-call of its ploidy.
    EXPECT_EQ(site.value(2, "GT"), "./.");
    EXPECT_TRUE(site.has(2, "PGT"));
    EXPECT_EQ(site.value(3, "GT"), "0/1");
    EXPECT_TRUE(site.has(3, "PL"));
    EXPECT_FALSE(site.has(0, "PL"));
    EXPECT_TRUE(site.has(0, "ML"));
}

TEST(GTFixerTest, HeaderKeepsOnlyRequestedLikelihoods) {
    for (const auto& keep : std::vector<std::set<std::string>>{{}, {"PL"}, {"ML"}, {"PL", "ML"}}) {
        VCFHeader h;
        h.addFormat("PL", "G", "Integer", "\"PL\"");
        h.addFormat("ML", "G", "Float", "\"ML\"");
        // GQ is no likelihood key, so its definition must survive for each set of keys.
        h.addFormat("GQ", "1", "Integer", "\"GQ\"");
        GTFixer fixer(keep, false);
        fixer.addHeaderLines(h);
        const char *number, *type, *desc;
        EXPECT_EQ(h.getFormatDef("PL", number, type, desc), keep.count("PL") != 0);
        EXPECT_EQ(h.getFormatDef("ML", number, type, desc), keep.count("ML") != 0);
        EXPECT_TRUE(h.getFormatDef("GQ", number, type, desc));
    }
}

TEST(ConvelderSiteQualTest, ReferenceQualIsFinite) {
    // At 0 the plain formula takes the logarithm of 1 - 1 and would be infinite, so a finite bound
    // has to step in.
    EXPECT_TRUE(std::isfinite(Convelder::Engine::referenceQual(0)));
    EXPECT_NEAR(Convelder::Engine::referenceQual(0), 3076.5, 0.1);
    EXPECT_NEAR(Convelder::Engine::referenceQual(30), -10 * std::log10(1 - 1e-3), 1e-9);
    // The argument is a phred value for the chance that is taken from 1. So 3 gives about 3.02 and
    // 30 only about 0.004: the result falls as the argument grows.
    EXPECT_NEAR(Convelder::Engine::referenceQual(3), -10 * std::log10(1 - std::pow(10.0, -0.3)), 1e-9);
}

}  // namespace

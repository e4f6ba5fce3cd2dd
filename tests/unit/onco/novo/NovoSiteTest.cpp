// Site calling stages of the TrevasinNovo family on hand-made sites: the
// site's alleles and per-allele read likelihoods, the reach of a read, the
// merging and thinning of overlapping mates, contamination downsampling,
// the tumor/normal statistics and the dbSNP/COSMIC lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../../support/HapTestReads.h"
#include "../NovoEngineFixture.h"
#include "algo/onco/novo/NovoAnnotationContext.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// Stands for "no values" at the start of a read's likelihood row. NaN compares unequal even to
// itself, so checks for it go through std::isnan; an EXPECT_EQ on a vector holding it would fail
// on correct output.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Its negative is the expected value of an allele that no haplotype supports: a maximum over an
// empty set, so it loses against any finite likelihood.
const double kInf = std::numeric_limits<double>::infinity();
using Texts = std::vector<std::pair<std::string, int>>;

// What calcAlleleLikelihoods hands back for one site.
struct SiteOut {
    // Room for the allele texts of one site. The engine is handed the cursor without a size, so
    // hand-made sites have to keep the summed length of their alleles under 64 bytes; the padded
    // site below uses 7.
    std::vector<char> buffer = std::vector<char>(64);
    char* cursor = nullptr;
    std::vector<bool> marks;
    // Points into the caller's events after a run, so that vector must stay alive and must not
    // grow while this is in use.
    const PHMMAllele* ref = nullptr;
    Texts texts;
    int maxRefLen = -1;
    // Starts as one empty list, the reference's. After a run, entry 0 holds the haplotypes that
    // carry the reference and entry k those that carry alternate k.
    std::vector<std::vector<int>> haps{{}};
    bool reached = false;

    // Rewinds the cursor and the marks but leaves ref, texts, maxRefLen and haps as they are, so
    // use a fresh SiteOut for each site. The events and the status vector are changed in place.
    // hapL holds one row per clip with nHap values in each, for example {-1, -3, -4, -2} for two
    // clips and two haplotypes. The result tells whether a read reaches loc.
    bool run(NovoSomaticAlgo::Engine& e, int loc, const std::vector<ReadClip>& clips, size_t nHap,
             std::vector<RegionVariant>& events, std::vector<int>& status, const std::vector<double>& hapL,
             int debug = 0) {
        cursor = buffer.data();
        // One entry per haplotype, all false on entry. The engine has to hand them back cleared,
        // which the padding test checks even though three of its four haplotypes carry an event.
        marks.assign(nHap, false);
        // No clip has a partner in this list. The test that merges mates links them through
        // ReadClip::mate instead.
        const std::vector<int> mates(clips.size(), -1);
        reached = e.calcAlleleLikelihoods(loc, clips, nHap, events, debug, cursor, mates, status, hapL, marks, ref, texts,
                                          maxRefLen, haps);
        return reached;
    }
};

std::vector<std::string> alleleStrings(const std::vector<Allele>& alleles) {
    std::vector<std::string> out;
    for (const Allele& a : alleles) out.push_back(a.toString());
    return out;
}

// Builds the event that haplotype hap carries; -1 stands for an allele that no haplotype carries.
// refLen may be shorter than refBases, so the events of one site can share a reference string and
// differ in how much of it they replace. With ext 1 the first alternate base gives way to the
// reference base: "GCC" over reference A is expected as "ACC".
RegionVariant event(int hap, const char* refBases, int refLen, const char* alt, int ext) {
    RegionVariant v;
    v.index = hap;
    v.ref = PHMMAllele(refBases, refLen);
    v.alt = PHMMAllele(alt, int32_t(std::string(alt).size()), ext);
    return v;
}

// An indexed VCF of chr1 with the given data lines.
std::string indexedVcf(const testutil::TempDir& dir, const std::string& name, const std::string& lines) {
    // The data lines are appended as they are, so they need tabs between fields, a newline at the
    // end of each and ascending positions; tabix refuses to index an unsorted file.
    const std::string plain = dir.write(name, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + lines);
    // bgzip replaces the plain file by its .gz, which is why the returned path carries that
    // suffix. A missing or failing tool ends the whole test program, since a helper that returns a
    // string cannot stop its caller with a gtest assertion.
    if (system(("bgzip -f '" + plain + "' && tabix -f -p vcf '" + plain + ".gz'").c_str()) != 0) abort();
    return plain + ".gz";
}

}  // namespace

TEST(NovoSiteAlleles, PaddedToTheLongestReferenceAndHaplotypeLists) {
    EngineFixture f(false);
    const std::string refHap = "CAGTA";
    // Haplotypes 0 and 2 carry the same C to T, haplotype 1 deletes AG from CAG, and haplotype 3
    // has no event. The longest reference is CAG, so the substitution is written as T plus the
    // remaining AG, giving TAG, while the deletion stays C.
    std::vector<RegionVariant> events{event(0, refHap.c_str(), 1, "T", 0), event(1, refHap.c_str(), 3, "C", 1),
                                      event(2, refHap.c_str(), 1, "T", 0)};
    SiteOut out;
    std::vector<int> status;
    // Without clips no read can reach the site, so the result is false. The alleles, texts and
    // haplotype lists are still built.
    EXPECT_FALSE(out.run(*f.engine, 100, {}, 4, events, status, {}));
    EXPECT_EQ(out.maxRefLen, 3);
    EXPECT_EQ(out.ref, &events[1].ref);
    EXPECT_EQ(alleleStrings(f.engine->siteAlleles), (std::vector<std::string>{"TAG", "C"}));
    // The tags match the number of reference bases by which each event falls short of the longest
    // one: 3 - 1 = 2 for the substitution and 3 - 3 = 0 for the deletion.
    EXPECT_EQ(events[0].alt.tag, 2);
    EXPECT_EQ(events[1].alt.tag, 0);
    // The length is given explicitly so that the comparison does not rely on a terminator after
    // the allele's bases.
    EXPECT_EQ(std::string(events[1].alt.bases, 1), "C");
    // The T of haplotype 2 repeats that of haplotype 0, so three events leave two distinct ones.
    // The entries are addresses inside the events vector, not separate objects.
    ASSERT_EQ(f.engine->siteEvents.size(), 2u);
    EXPECT_EQ(f.engine->siteEvents[1], &events[1]);
    // A haplotype without an event at the site carries the reference.
    EXPECT_EQ(out.haps, (std::vector<std::vector<int>>{{3}, {0, 2}, {1}}));
    // The number beside each text is the allele index: 0 is the reference and k is siteAlleles[k -
    // 1]. The entries do not come in index order, so look an allele up by its number and not by
    // its place in the list.
    EXPECT_EQ(out.texts, (Texts{{"CAG", 0}, {"C", 2}, {"TAG", 1}}));
    EXPECT_EQ(out.marks, std::vector<bool>(4, false));
    // The three texts take 3 + 1 + 3 = 7 bytes of the buffer.
    EXPECT_EQ(out.cursor - out.buffer.data(), 7);
}

TEST(NovoSiteAlleles, InsertionAnchoredOnTheReferenceBase) {
    EngineFixture f(false);
    const std::string refHap = "ATT";
    std::vector<RegionVariant> events{event(0, refHap.c_str(), 1, "GCC", 1), event(1, refHap.c_str(), 1, "", 0)};
    SiteOut out;
    std::vector<int> status;
    out.run(*f.engine, 50, {}, 2, events, status, {});
    EXPECT_EQ(alleleStrings(f.engine->siteAlleles), (std::vector<std::string>{"ACC"}));
    EXPECT_EQ(events[0].alt.tag, 0);
    // The empty alternative is skipped: its haplotype carries the reference.
    EXPECT_EQ(out.haps, (std::vector<std::vector<int>>{{1}, {0}}));
}

TEST(NovoSiteAlleles, GivenAllelesOnlyAndUncarriedGivenAllele) {
    EngineFixture f(false);
    testutil::TempDir dir("novo_site_given");
    // VCF positions count from 1 and loc from 0, so the record at 101 is the one for loc 100.
    f.engine->given.reset(new VCFCache(indexedVcf(dir, "given.vcf", "chr1\t101\t.\tC\tT\t.\t.\t.\n").c_str()));
    // The window starts at 90, so loc 100 is its offset 10, where the C is placed. The other bases
    // are A, so a wrong offset would show up as a different reference base.
    f.engine->refWindowStart = 90;
    f.engine->refWindow.assign(20, 'A');
    f.engine->refWindow[10] = 'C';
    const std::string hapRef = "CG";
    // The given T has no haplotype, and its reference "X" is a placeholder that the engine must
    // replace by a pointer into its reference window. Haplotype 0 carries a G that the given file
    // does not list.
    std::vector<RegionVariant> events{event(-1, "X", 1, "T", 0), event(0, hapRef.c_str(), 1, "G", 0)};
    TestRead a("ACGTACGTAC", 95, "a", 60, &f.tumor), b("ACGTACGTAC", 96, "b", 60, &f.normal);
    const std::vector<ReadClip> clips{a.clip(), b.clip()};
    std::vector<int> status{3, 3};
    SiteOut out;
    // Of the rows {-1, -3} and {-4, -2}, the second column belongs to haplotype 1, the sole
    // carrier of the reference, so the reference gets -3 and -2. Haplotype 0 is left out even
    // though it fits the first read better, and T has no haplotype at all, so it gets minus
    // infinity.
    EXPECT_TRUE(out.run(*f.engine, 100, clips, 2, events, status, {-1, -3, -4, -2}));
    EXPECT_EQ(events[0].ref.bases, f.engine->refWindow.data() + 10);
    EXPECT_EQ(alleleStrings(f.engine->siteAlleles), (std::vector<std::string>{"T"}));
    // Haplotype 0 carries an allele that is not given: it supports nothing.
    EXPECT_EQ(out.haps, (std::vector<std::vector<int>>{{1}, {}}));
    EXPECT_EQ(f.engine->readLikelihoods, (std::vector<double>{-3, -kInf, -2, -kInf}));
}

TEST(NovoSiteAlleles, ReachOfAReadAroundTheSite) {
    EngineFixture f(false);
    const std::string refHap = "CA";
    const int loc = 100;
    struct Case {
        const char* what;
        // eloc is one past the last aligned base: a read from 89 with ten aligned bases has eloc
        // 99 and ends on 98, two before the site. soff and eoff bound the aligned bases within the
        // read in the same way, so readLen 13 with eoff 10 leaves three clipped bases behind the
        // alignment.
        Locus sloc, eloc;
        int readLen, soff, eoff;
        bool covers;
    };
    // The limit is two positions on either side of the site. Clipped bases at the end extend the
    // read: the alignment that ends on loc - 5 gets three more bases, reaches loc - 2 and counts
    // as covering.
    const Case cases[] = {
        {"ends two before", 89, loc - 1, 10, 0, 10, true},
        {"ends three before", 88, loc - 2, 10, 0, 10, false},
        {"three clipped bases after loc - 5", 86, loc - 4, 13, 0, 10, true},
        {"starts two after", loc + 2, loc + 12, 10, 0, 10, true},
        {"starts three after", loc + 3, loc + 13, 10, 0, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRead r(std::string(size_t(c.readLen), 'A'), c.sloc, "r", 60, &f.tumor);
        ReadClip clip = r.clip();
        clip.sloc = c.sloc;
        clip.eloc = c.eloc;
        clip.soff = c.soff;
        clip.eoff = c.eoff;
        std::vector<RegionVariant> events{event(0, refHap.c_str(), 1, "T", 0)};
        // The overlap bit stands for a pass left from an earlier site. It must be gone afterwards
        // whether or not the read reaches this one: 3 becomes 7 on reaching the site and stays 3
        // otherwise.
        std::vector<int> status{3 | novo::CLIP_ALLELE_PASS_OVERLAP};
        SiteOut out;
        EXPECT_EQ(out.run(*f.engine, loc, {clip}, 2, events, status, {-1, -2}), c.covers);
        EXPECT_EQ(status[0], c.covers ? 7 : 3);
        EXPECT_EQ(std::isnan(f.engine->readLikelihoods[0]), !c.covers);
    }
    // A read that failed the likelihood filter reaches the site but gets no values.
    TestRead r("AAAAAAAAAA", 95, "r", 60, &f.tumor);
    std::vector<RegionVariant> events{event(0, refHap.c_str(), 1, "T", 0)};
    std::vector<int> status{1};
    SiteOut out;
    // Reaching the site and having values are separate outcomes: status 1 gains the reach bit and
    // becomes 5, yet the row stays hidden by NaN.
    EXPECT_TRUE(out.run(*f.engine, loc, {r.clip()}, 2, events, status, {-1, -2}));
    EXPECT_EQ(status[0], 5);
    EXPECT_TRUE(std::isnan(f.engine->readLikelihoods[0]));
}

TEST(NovoSiteAlleles, KeepOverlapMergesMateRows) {
    struct Case {
        bool trevasin;
        int mapqFirst, mapqSecond;
        int merged;  // -1 none
    };
    // The mate with the lower mapping quality is marked as merged, and on equal qualities it is
    // the second one. Trevasin's engine leaves both rows apart.
    const Case cases[] = {{false, 60, 50, 1}, {false, 60, 60, 1}, {false, 30, 60, 0}, {true, 60, 50, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mapqFirst) + "," + std::to_string(c.mapqSecond));
        EngineFixture f(c.trevasin);
        const std::string refHap = "CA";
        TestRead a("ACGTACGTAC", 95, "p", uint8_t(c.mapqFirst), &f.tumor),
            b("ACGTACGTAC", 97, "p", uint8_t(c.mapqSecond), &f.tumor);
        std::vector<ReadClip> clips{a.clip(), b.clip()};
        // The mates refer to each other by address inside clips, so the vector must not grow after
        // this point.
        clips[0].mate = &clips[1];
        clips[1].mate = &clips[0];
        std::vector<RegionVariant> events{event(1, refHap.c_str(), 1, "T", 0)};
        std::vector<int> status{3, 3};
        SiteOut out;
        out.run(*f.engine, 100, clips, 2, events, status, {-1, -5, -2, -4});
        if (c.merged < 0) {
            EXPECT_EQ(f.engine->readLikelihoods, (std::vector<double>{-1, -5, -2, -4}));
            EXPECT_EQ(status, (std::vector<int>{7, 7}));
            continue;
        }
        // The mates' log likelihoods are added per allele: -1 + -2 = -3 for the reference and -5 +
        // -4 = -9 for T. Both rows hold the sum, and the flag on one of them is what lets later
        // stages count the fragment once.
        EXPECT_EQ(f.engine->readLikelihoods, (std::vector<double>{-3, -9, -3, -9}));
        EXPECT_EQ(status[size_t(c.merged)], 7 | novo::CLIP_ALLELE_MATE_MERGED);
        EXPECT_EQ(status[size_t(1 - c.merged)], 7);
    }
}

TEST(NovoSiteAlleles, BestTwoWithMargin) {
    struct Case {
        std::vector<double> v;
        double margin;
        std::pair<int, int> want;
    };
    // A later value has to beat the current best by more than the margin. -0.9999995 leads -1.0 by
    // 5e-7, less than 2e-6, so index 0 stays best. Equal values keep index order, and a single
    // value has -1 as its second.
    const Case cases[] = {
        {{-1.0, -0.9999995}, 0.000002, {0, 1}},
        {{-1.0, -0.5}, 0.000002, {1, 0}},
        {{-3.0}, 0.000002, {0, -1}},
        {{-3, -1, -2}, 1e-6, {1, 2}},
        {{-1, -1, -1}, 1e-6, {0, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NovoSomaticAlgo::Engine::findBestTwoWithMargin(c.v.data(), int(c.v.size()), c.margin), c.want);
}

TEST(NovoSiteOverlap, OneMateOfAFragmentKeepsThePass) {
    // The status of a read that reaches the site and survived downsampling. Plain 7 lacks the
    // downsampling pass, so that read is no candidate for the overlap pass.
    const int kDown = 7 | novo::CLIP_ALLELE_PASS_DOWNSAMPLE;
    const int kPass = novo::CLIP_ALLELE_PASS_OVERLAP;
    struct Case {
        const char* what;
        bool tumor;
        std::vector<double> rows;  // first mate, second mate
        std::vector<int> status;
        Locus secondStart;
        std::vector<bool> keeps;
    };
    // When both mates favour the same allele, the one with the higher best value stays, and the
    // second stays on a tie, even if the first has the wider margin. When they disagree, a tumor
    // pair loses both mates, while a normal pair keeps the mate that favours the alternate, so
    // evidence against a somatic call is not lost.
    const Case cases[] = {
        {"same best, second weaker", true, {-1, -9, -2, -8}, {kDown, kDown}, 95, {true, false}},
        {"same best, equal values", true, {-1, -9, -1, -8}, {kDown, kDown}, 95, {false, true}},
        {"different best, tumor", true, {-1, -9, -8, -2}, {kDown, kDown}, 95, {false, false}},
        {"different best, normal, first alt", false, {-9, -1, -2, -8}, {kDown, kDown}, 95, {true, false}},
        {"different best, normal, first ref", false, {-1, -9, -8, -2}, {kDown, kDown}, 95, {false, true}},
        {"tie margin keeps the reference best", false, {-1.0, -0.9999995, -5, -1}, {kDown, kDown}, 95,
         {false, true}},
        {"one mate downsampled away", true, {-1, -9, -2, -8}, {kDown, 7}, 95, {true, false}},
        {"second mate off the site", true, {-1, -9, -2, -8}, {kDown, kDown}, 101, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineFixture f(false);
        ReadGroup* rg = c.tumor ? &f.tumor : &f.normal;
        TestRead a("ACGTACGTAC", 95, "p", 60, rg), b("ACGTACGTAC", c.secondStart, "p", 60, rg),
            u("ACGTACGTAC", 96, "u", 60, rg);
        const std::vector<ReadClip> clips{a.clip(), b.clip(), u.clip()};
        const std::string alt = "T";
        f.engine->siteAlleles = {Allele(alt.c_str(), 1)};
        // Rows are written straight into the engine, two values per read because there is one
        // alternate. The unpaired read's row follows the pair's, in the order of the clips.
        f.engine->readLikelihoods = c.rows;
        f.engine->readLikelihoods.insert(f.engine->readLikelihoods.end(), {-1, -3});
        std::vector<int> status = c.status;
        status.push_back(kDown);
        std::vector<int> mates{1, 0, -1};
        // Start 95 with ten bases covers 95 to 104 and so includes loc 100. A mate that starts at
        // 101 does not, and then the two are not thinned against each other.
        f.engine->call_region_removeOverlap(100, clips, 0, mates, status);
        EXPECT_EQ(bool(status[0] & kPass), c.keeps[0]);
        EXPECT_EQ(bool(status[1] & kPass), c.keeps[1]);
        EXPECT_TRUE(status[2] & kPass);
        // The pair names each other again; the unpaired eligible read itself.
        EXPECT_EQ(mates, (std::vector<int>{1, 0, 2}));
    }
}

TEST(NovoSiteDownsample, FractionsModesAndResidual) {
    const int kKept = novo::CLIP_ALLELE_PASS_DOWNSAMPLE;
    // Tumor reads: alt at the first altReads of 1, 3, 5, 7, 9, ref at the
    // others; a normal read and a read that does not reach the site.
    auto site = [](EngineFixture& f, std::vector<std::unique_ptr<TestRead>>& reads, std::vector<ReadClip>& clips,
                   int altReads) {
        // The odd reads may carry the alternate. With altReads 4, reads 1, 3, 5 and 7 do and read
        // 9 falls back to the reference, which gives six reference and four alternate reads.
        const bool alt[] = {false, true, false, true, false, true, false, true, false, true};
        for (int k = 0; k < 10; ++k) {
            const bool isAlt = alt[k] && altReads > 0;
            if (alt[k]) --altReads;
            reads.emplace_back(new TestRead("ACGTACGTAC", 95 + k, "r" + std::to_string(k), 60, &f.tumor));
            f.engine->readLikelihoods.insert(f.engine->readLikelihoods.end(),
                                             {isAlt ? -5.0 : -1.0, isAlt ? -1.0 : -5.0});
        }
        reads.emplace_back(new TestRead("ACGTACGTAC", 95, "n", 60, &f.normal));
        reads.emplace_back(new TestRead("ACGTACGTAC", 95, "x", 60, &f.tumor));
        // Read 10 is the normal's. Read 11 gets a NaN row because it does not reach the site, so
        // it must be neither counted nor changed.
        f.engine->readLikelihoods.insert(f.engine->readLikelihoods.end(), {-1, -5, kNaN, kNaN});
        for (auto& r : reads) clips.push_back(r->clip());
    };
    const std::string alt = "T";
    // The same pairs of text and allele index that calcAlleleLikelihoods returns: 0 is the
    // reference, 1 the alternate.
    const Texts texts{{"C", 0}, {"T", 1}};
    struct Case {
        const char* what;
        double tumorFrac, normalFrac;
        int mode, altReads;
        std::vector<int> removed;
    };
    // A fraction of 0.2 of the ten tumor reads means two to remove. From six reference and four
    // alternate reads, taking two reference reads leaves a balanced 4 to 4, so both modes take
    // reference reads and differ in which ones. At 5 to 5 no removal improves the balance and
    // nothing goes. 0.05 of ten tumor reads and 0.5 of one normal read are both one half and
    // truncate to zero.
    const Case cases[] = {
        {"no fractions", 0, 0, 1, 4, {}},
        {"truncates to none", 0.05, 0.5, 1, 4, {}},
        {"mode 0 takes the first reads", 0.2, 0, 0, 4, {0, 2}},
        {"mode 1 seeded choice", 0.2, 0, 1, 4, {6, 8}},
        {"no lower residual", 0.2, 0, 0, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same input removes the same reads, also in Trevasin's engine.
        for (bool trevasin : {false, true, false}) {
            // A fresh engine for each round. The last round repeats the first, so a choice that
            // depended on state kept outside the engine would show.
            EngineFixture f(trevasin);
            f.engine->siteAlleles = {Allele(alt.c_str(), 1)};
            std::vector<std::unique_ptr<TestRead>> reads;
            std::vector<ReadClip> clips;
            site(f, reads, clips, c.altReads);
            f.engine->tumor_contamination_frac = c.tumorFrac;
            f.engine->normal_contamination_frac = c.normalFrac;
            f.engine->contamination_downsample_mode = c.mode;
            std::vector<int> status(12, 7);
            status[11] = 3;
            f.engine->applyContaminationDownsampling(clips, texts, false, status);
            std::vector<int> removed;
            // Read 11 is left out because it lacks the kept bit from the start and would be listed
            // as removed; its unchanged status is checked on its own.
            for (int r = 0; r < 11; ++r)
                if (!(status[size_t(r)] & kKept)) removed.push_back(r);
            EXPECT_EQ(removed, c.removed);
            EXPECT_EQ(status[11], 3);
        }
    }
}

TEST(NovoSiteKnown, DbsnpAndCosmicLookups) {
    EngineFixture f(false);
    testutil::TempDir dir("novo_site_known");
    const std::string dbsnp = indexedVcf(dir, "dbsnp.vcf",
                                         "chr1\t101\trs1\tC\tT,<NON_REF>\t.\t.\t.\n"
                                         "chr1\t201\trs2\tA\tG\t.\t.\t.\n"
                                         "chr1\t300\trs3\tGAC\tG\t.\t.\t.\n");
    const std::string cosmic = indexedVcf(dir, "cosmic.vcf", "chr1\t201\tCOSM1\tA\tC\t.\t.\t.\n");
    // The contig is chosen before the prefetch. The range up to 1000 takes in every record of both
    // files, so the lookups below stay inside what was loaded.
    auto open = [](const std::string& path) {
        std::unique_ptr<VCFCache> c(new VCFCache(path.c_str()));
        c->setContig("chr1");
        c->prefetch(0, 1000);
        return c;
    };
    NovoSomaticAlgo::Engine& e = *f.engine;
    // Without files nothing is at risk.
    EXPECT_FALSE(e.isGermlineAtRisk(100, false));
    e.dbsnpCache = open(dbsnp);
    // With dbSNP alone, position 200 is at risk. The COSMIC record at the same position, added
    // next, takes that risk away, as the case for 200 then checks.
    EXPECT_TRUE(e.isGermlineAtRisk(200, false));
    e.cosmicCaches.push_back(open(cosmic));
    struct Case {
        Locus pos;
        bool atRisk;
    };
    // Inside the deletion at 299 but not at its position: no hit.
    for (const Case& c : {Case{100, true}, Case{200, false}, Case{150, false}, Case{300, false}, Case{299, true}}) {
        SCOPED_TRACE(c.pos);
        EXPECT_EQ(e.isGermlineAtRisk(c.pos, false), c.atRisk);
        // bcftools as the oracle of a dbSNP record starting at the position.
        if (testutil::haveTool("bcftools") || testutil::oraclesRequired()) {
            // A region query also returns records that merely overlap it: asking for 301 brings
            // back the deletion that starts at 300. The output is therefore searched for the
            // position itself and not just tested for being empty.
            const std::string hits = testutil::runOutput("bcftools query -r chr1:" + std::to_string(c.pos + 1) +
                                                         " -f '%POS\\n' '" + dbsnp + "'");
            const bool dbsnpHit = hits.find(std::to_string(c.pos + 1) + "\n") != std::string::npos;
            const std::string chits = testutil::runOutput("bcftools query -r chr1:" + std::to_string(c.pos + 1) +
                                                          " -f '%POS\\n' '" + cosmic + "'");
            const bool cosmicHit = chits.find(std::to_string(c.pos + 1) + "\n") != std::string::npos;
            EXPECT_EQ(dbsnpHit && !cosmicHit, c.atRisk);
        }
    }
    struct IdCase {
        Locus pos;
        std::string ref, alt;
        const char* id;
    };
    // The one-byte code by which Allele represents the symbolic <NON_REF> of the VCF record.
    const std::string nonRef(1, Allele::kCodeNonRef);
    // Position, reference and alternate must all agree with the record. The misses vary one of
    // them at a time: alternate G, reference A, and position 201 beside the record at 200.
    const IdCase ids[] = {{100, "C", "T", "rs1"}, {100, "C", nonRef, "rs1"}, {100, "C", "G", ""},
                          {100, "A", "T", ""},    {200, "A", "G", "rs2"},    {201, "A", "G", ""}};
    for (const IdCase& c : ids) {
        SCOPED_TRACE(c.alt);
        VariantContext vc;
        e.annotateDbsnpId(c.pos, vc, Allele(c.ref.c_str(), int32_t(c.ref.size())),
                          Allele(c.alt.c_str(), int32_t(c.alt.size())));
        // A miss leaves the default id and adds no DB entry, so the two go together.
        EXPECT_EQ(vc.id, c.id == std::string() ? VariantContext().id : std::string(c.id));
        EXPECT_EQ(vc.info.count("DB"), *c.id ? 1u : 0u);
    }
}

namespace {

// One read of a statistics site: sample, mapping quality, status, row.
struct StatRead {
    char sample;
    int mapq;
    int status;
    // Log likelihoods with the reference first. The rows are joined without separators, so each
    // must have exactly one value more than the site has alternates; a wrong length would shift
    // the rows of the reads after it.
    std::vector<double> row;
};

// The site's reads as clips of the fixture's engine; the rows become the
// engine's readLikelihoods and the alternates its siteAlleles.
struct StatSite {
    EngineFixture f{false};
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<int> status;
    std::string altBases = "TGA";

    // The fixture is built with false, which gives TrevasinNovo's engine; the cast reaches the
    // statistics methods that the common engine type does not offer here.
    TrevasinNovo::Engine& engine() { return *dynamic_cast<TrevasinNovo::Engine*>(f.engine); }

    explicit StatSite(const std::vector<StatRead>& rows, size_t nAlt) {
        engine().siteAlleles.clear();
        // Each alternate is one base of altBases, so a site can have at most three.
        for (size_t a = 0; a < nAlt; ++a) engine().siteAlleles.emplace_back(altBases.c_str() + a, 1);
        engine().readLikelihoods.clear();
        for (const StatRead& r : rows) {
            reads.emplace_back(new TestRead("ACGTACGTAC", 95, "r" + std::to_string(reads.size()), uint8_t(r.mapq),
                                            r.sample == 'T' ? &f.tumor : &f.normal));
            clips.push_back(reads.back()->clip());
            status.push_back(r.status);
            engine().readLikelihoods.insert(engine().readLikelihoods.end(), r.row.begin(), r.row.end());
        }
    }
};

// Passed to the statistics as the selection mask. A read with status 0x0f lacks one of its bits
// and is skipped; one with 0x100 on top is skipped too, although it has every bit of the mask.
const int kSel = 0x4f;  // read-pass, downsample and overlap bits

}  // namespace

TEST(NovoSiteStats, TNInfoEdgeCases) {
    struct Case {
        const char* what;
        std::vector<StatRead> reads;
        bool multi;
        int besti, bestj, afdp;
        std::vector<int> refCnt, altCnt;
        std::vector<double> af, tumorLOD;
    };
    // Three tumor reads that each favour the alternate by 4 give fraction 1 and a LOD of 3 * 4 =
    // 12. The row {0.0, 0.2} is used for the limit because its difference is exactly the double
    // 0.2, whereas -1.0 and -0.8 would give slightly less. An empty tumorLOD in a case means that
    // value is not compared.
    const Case cases[] = {
        {"no reads", {}, false, 0, 0, 0, {0}, {0}, {0}, {0}},
        {"tumor fraction 1", {{'T', 60, kSel, {-5, -1}}, {'T', 60, kSel, {-5, -1}}, {'T', 60, kSel, {-5, -1}}},
         false, 0, 0, 0, {0}, {3}, {1}, {12}},
        {"within 0.1 counts nowhere", {{'T', 60, kSel, {-1, -1.05}}, {'T', 60, kSel, {-1, -5}}}, false, 0, 0, 0, {1},
         {0}, {0}, {0}},
        {"margin of exactly 0.2 is not assigned", {{'T', 60, kSel, {0.0, 0.2}}}, true, 0, 0, 0, {0}, {0}, {0}, {0}},
        {"unselected and merged reads", {{'T', 60, 0x0f, {-5, -1}}, {'N', 60, kSel | 0x100, {-5, -1}}}, false, 0, 0,
         0, {0}, {0}, {0}, {0}},
        {"normal alt genotype switches to best alleles",
         {{'N', 60, kSel, {-5, -1}}, {'N', 60, kSel, {-5, -1}}, {'T', 60, kSel, {-5, -1}}, {'T', 60, kSel, {-1, -5}}},
         false, 1, 1, 2, {0}, {1}, {0.5}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatSite s(c.reads, 1);
        TNInfo info;
        // Sizes the per-alternate vectors, so it must come before the calculation and be given the
        // site's number of alternates.
        info.reset(1);
        s.engine().calcTNInfo(s.clips, s.status, kSel, info, c.multi, false);
        EXPECT_EQ(info.besti, c.besti);
        EXPECT_EQ(info.bestj, c.bestj);
        EXPECT_EQ(info.tumor_afdp, c.afdp);
        EXPECT_EQ(info.tumorRefCnt, c.refCnt);
        EXPECT_EQ(info.tumorAltCnt, c.altCnt);
        // This compares doubles without a tolerance, so new cases need results that come out
        // exact, such as one read of two. Anything else belongs in the numpy comparison.
        EXPECT_EQ(info.af, c.af);
        if (!c.tumorLOD.empty()) {
            EXPECT_EQ(info.tumorLOD, c.tumorLOD);
        }
        if (c.reads.empty()) {
            EXPECT_EQ(info.normalLOD, (std::vector<double>{0, 0}));
        }
    }
}

TEST(NovoSiteStats, TNInfoAgainstNumpy) {
    QV_NEED(std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0, "python3-numpy");
    const int merged = kSel | 0x100;
    struct Case {
        const char* what;
        size_t nAlt;
        bool multi;
        std::vector<StatRead> reads;
    };
    const Case cases[] = {
        {"one alternate, reference normal", 1, false,
         {{'T', 60, kSel, {-1.2, -7.5}},
          {'T', 60, kSel, {-8.1, -0.9}},
          {'T', 60, kSel, {-6.3, -1.1}},
          {'T', 0, kSel, {-0.7, -5.2}},
          {'T', 60, 0x0f, {-9.0, -0.5}},
          {'N', 60, kSel, {-0.8, -6.6}},
          {'N', 0, kSel, {-0.6, -4.4}},
          {'N', 60, kSel, {-5.9, -1.4}},
          {'N', 60, merged, {-0.2, -9.9}}}},
        {"two alternates, heterozygous normal, multi-allelic", 2, true,
         {{'T', 60, kSel, {-1.0, -6.0, -7.0}},
          {'T', 60, kSel, {-6.5, -0.8, -5.5}},
          {'T', 60, kSel, {-7.2, -6.1, -1.3}},
          {'T', 60, kSel, {-3.0, -2.9, -8.0}},
          {'N', 60, kSel, {-0.9, -7.0, -6.0}},
          {'N', 60, kSel, {-6.8, -1.1, -6.9}},
          {'N', 20, kSel, {-5.0, -0.95, -7.7}},
          {'N', 60, kSel, {-1.05, -1.2, -6.0}}}},
        {"two alternates, first pass", 2, false,
         {{'T', 60, kSel, {-1.0, -6.0, -7.0}},
          {'T', 60, kSel, {-6.5, -0.8, -5.5}},
          {'T', 60, kSel, {-7.2, -6.1, -1.3}},
          {'N', 60, kSel, {-0.9, -7.0, -6.0}},
          {'N', 60, kSel, {-1.1, -6.4, -5.9}}}},
    };
    const std::string script = std::string(QV_TESTDATA_DIR) + "/../tests/tools/novo_tn_oracle.py";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatSite s(c.reads, c.nAlt);
        TNInfo info;
        info.reset(c.nAlt);
        s.engine().calcTNInfo(s.clips, s.status, kSel, info, c.multi, false);
        testutil::TempDir dir("novo_tn");
        // The first line for the script holds the selection mask in decimal (79), the
        // multi-allelic switch and two settings. One line per read follows, for example "T 60 79
        // -1.200000 -7.500000".
        std::string text = std::to_string(kSel) + (c.multi ? " 1" : " 0") + " 0 0.2\n";
        for (const StatRead& r : c.reads) {
            text += std::string(1, r.sample) + " " + std::to_string(r.mapq) + " " + std::to_string(r.status);
            // std::to_string writes six decimals. A row with finer values would reach the script
            // rounded and no longer match what the engine saw.
            for (double v : r.row) text += " " + std::to_string(v);
            text += "\n";
        }
        const std::string in = dir.write("site.txt", text);
        std::vector<double> want;
        for (const std::string& line :
             testutil::lines(testutil::runOutput("/usr/bin/python3 '" + script + "' '" + in + "'")))
            want.push_back(std::strtod(line.c_str(), nullptr));
        // The script prints one number per line in this same order: the three integers, then af,
        // tumorLOD, normalLOD and normalLODF. A new field has to be added on both sides at the
        // same place.
        std::vector<double> got{double(info.besti), double(info.bestj), double(info.tumor_afdp)};
        for (const auto* v : {&info.af, &info.tumorLOD, &info.normalLOD, &info.normalLODF})
            got.insert(got.end(), v->begin(), v->end());
        // Fatal on purpose of the loop below, which indexes both vectors; a script that failed and
        // printed nothing stops here.
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-9) << "value " << k;
    }
}

TEST(NovoSiteStats, HighConfidenceAltRefCounts) {
    struct Case {
        const char* what;
        std::vector<StatRead> reads;
        bool normal;
        std::vector<int32_t> want;
    };
    // The last three values are the sums of the pairs before them: 2 + 1 = 3, 1 + 2 = 3 and 1 + 1
    // = 2. In the first case the tumor reads for the alternate have margins 4 and 2, mean 3, hence
    // threshold 1.5. The normal read with margin 0.3 counts in the second pair but stays below the
    // threshold of the third. Without a supporting tumor read the floor of 0.1 applies, so 0.15
    // counts and 0.05 does not.
    const Case cases[] = {
        {"tumor and normal",
         {{'T', 60, kSel, {-5, -1}},
          {'T', 60, kSel, {-5, -3}},
          {'T', 60, kSel, {-1, -5}},
          {'T', 60, kSel, {-1, -1.05}},
          {'N', 60, kSel, {-1, -1.05}},
          {'N', 60, kSel, {-1, -1.3}},
          {'N', 60, kSel, {-4, -1}},
          {'N', 60, kSel, {-1, -4}},
          {'N', 60, 0x0f, {-1, -4}}},
         true,
         {2, 1, 1, 2, 1, 1, 3, 3, 2}},
        {"threshold floor of 0.1", {{'T', 60, kSel, {-1, -1.15}}, {'T', 60, kSel, {-1, -1.05}}}, true,
         {0, 1, 0, 0, 0, 0, 1, 0, 0}},
        {"no normal sample", {{'T', 60, kSel, {-5, -1}}, {'N', 60, kSel, {-4, -1}}}, false,
         {1, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"rows hidden by NaN", {{'T', 60, kSel, {kNaN, -1}}}, true, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatSite s(c.reads, 1);
        // Stands for a run without a normal. The read of the normal group is then counted nowhere,
        // and the normal's entries stay 0.
        if (!c.normal) s.engine().normalSampleIndex = -1;
        TNInfo info;
        info.reset(1);
        // The counts depend on the normal's genotype in info, which calcTNInfo would have set.
        // Here it is put in by hand as reference and reference.
        info.besti = info.bestj = 0;
        // The leftover 7 shows that the result replaces the vector's contents and is not appended
        // to them.
        std::vector<int32_t> counts{7};
        s.engine().calcAltRefCnt(s.clips, s.status, kSel, info, 0, counts, false, false);
        EXPECT_EQ(counts, c.want);
    }
}

TEST(NovoSiteStats, MultiAllelicHighConfidenceCounts) {
    // Normal genotype (0, 1); the call is alternate 2.
    StatSite s({{'T', 60, kSel, {-6, -5, -1}},
                {'T', 60, kSel, {-6, -1, -5}},
                {'T', 60, kSel, {-1, -6, -5}},
                {'T', 60, kSel, {-6, -1.1, -1}},
                {'N', 60, kSel, {-1, -6, -6}},
                {'N', 60, kSel, {-6, -6, -1}}},
               2);
    TNInfo info;
    info.reset(2);
    // Either allele of this genotype counts on the reference side. So tumor rows 2 and 3, which
    // favour alleles 1 and 0, make up the two reference reads, and row 4, where alternate 2 leads
    // by just 0.1, counts nowhere.
    info.besti = 0;
    info.bestj = 1;
    std::vector<int32_t> counts;
    s.engine().calcAltRefCnt(s.clips, s.status, kSel, info, 1, counts, false, true);
    // Mean margin of the supporting tumor read 4, threshold 2.
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 1, 1, 1, 1, 3, 2, 2}));
}

TEST(NovoSiteTrace, LinesOfTheSiteStages) {
    EngineFixture f(false);
    NovoSomaticAlgo::Engine& e = *f.engine;
    const std::string refHap = "CA";
    TestRead a("ACGTACGTAC", 95, "p", 60, &f.tumor), b("ACGTACGTAC", 97, "p", 50, &f.tumor),
        n("ACGTACGTAC", 96, "n", 60, &f.normal);
    std::vector<ReadClip> clips{a.clip(), b.clip(), n.clip()};
    clips[0].mate = &clips[1];
    clips[1].mate = &clips[0];
    std::vector<RegionVariant> events{event(1, refHap.c_str(), 1, "T", 0)};
    std::vector<int> status{3, 3, 3};
    SiteOut out;
    out.run(e, 100, clips, 2, events, status, {-1, -5, -2, -4, -1, -6}, 0x100);
    // Half of the two tumor reads is one, enough to make the stage remove a read and write its
    // line.
    e.tumor_contamination_frac = 0.5;
    e.applyContaminationDownsampling(clips, out.texts, true, status);
    TNInfo info;
    info.reset(1);
    // The mask is 7 and not kSel because the overlap stage is not run here, so no read has its
    // bit; with kSel nothing would be selected.
    dynamic_cast<TrevasinNovo::Engine&>(e).calcTNInfo(clips, status, 7, info, false, true);
    std::vector<int32_t> counts;
    dynamic_cast<TrevasinNovo::Engine&>(e).calcAltRefCnt(clips, status, 7, info, 0, counts, true, false);
    e.isGermlineAtRisk(100, true);
    // Each stage appends to the same text, so it is searched once, after the last of them. Several
    // of the pieces stop before a number, which leaves the computed value open.
    const std::string& t = e.debugText;
    for (const char* line :
         {"Events at loc 101\n[C*, T]\n0\n1\n", "combine read pair likelihoods per allele\nR0,1 p\tT\t60,50\n",
          "\t-1.000000,-2.000000\t-5.000000,-4.000000\n", "org read likelihoods per allele\n",
          "R2 n\t97\t10\t10M\tN\n\t-1.000000\t-6.000000\n",
          "contaminationDownsampling for sample T with frac 0.500000 nAllele=2\n", "reads for allele C*\n",
          "read filtered by contamination downsample\n", "besti=0 bestj=0 bestL=", "call_alt_idx = 0 sig_thresh = ",
          "high confidence tumor alt cnt = ", "dbsnp f cosmic f germlineAtRisk f\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\nin\n" << t;
}

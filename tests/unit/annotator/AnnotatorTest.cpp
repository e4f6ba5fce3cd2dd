/*
 * Checks how annotators are chosen and what they write, then how AnnotationContext fills a
 * VariantContext with genotype, depth and dbSNP fields. The builders defined as globals enter the
 * registries when they are constructed, and the lookup tests depend on their order. Context tests
 * fill a Site, call its run, which points the context at the Site's own members, and read the
 * FORMAT values back as text. The dbSNP tests instead parse VCF lines into events and hand these
 * to addDbsnp.
 */
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

#include "algo/algo/Algo.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <list>

namespace {

// The overrides do nothing: the lookup needs only the type of the object, and no engine is ever
// created from it.
class AlgoA : public Algo {
public:
    AlgoA(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv) {}
    void merge(const Shard&, Result*) override {}
    Engine* createEngine(const AlgoContext&) override { return nullptr; }
};
// Derives from AlgoA so that the lookup can show that a builder made for a base class also serves
// its subclasses.
class AlgoB : public AlgoA {
    using AlgoA::AlgoA;
};
class AlgoC : public Algo {
public:
    AlgoC(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv) {}
    void merge(const Shard&, Result*) override {}
    Engine* createEngine(const AlgoContext&) override { return nullptr; }
};

class NopAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // Goes through setInfo, so TKA is written only when it is among the selected infoKeys.
    void annotate(VariantContext& vc, AnnotationContext&) const override { setInfo(vc, "TKA", 7); }
};
class OtherAnnotator : public NopAnnotator {
    using NopAnnotator::NopAnnotator;
};

// The first column tells the kind of key, 1 for INFO and 2 for FORMAT, and a row starting with 0
// ends the table. TKA is in all three tables so that the builders compete for it.
const AnnotationKeyDef kKeysGeneric[] = {
    {1, "TKA", "1", "Integer", "\"Test key A\""},
    {1, "TKB", "1", "Float", "\"Test key B\""},
    {2, "TKF", "2", "Integer", "\"Test format key\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDef kKeysSecond[] = {
    {1, "TKA", "1", "Integer", "\"Second A\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDef kKeysSpecific[] = {
    {1, "TKA", "1", "Integer", "\"Specific A\""},
    {1, "TKONLY", "1", "Integer", "\"Only for A\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Globals of one source file are constructed from top to bottom, so gGeneric registers before
// gSecond and wins their tie for TKA. Swapping these lines would break the lookup test.
TemplateAnnotatorBuilder<NopAnnotator> gGeneric(kKeysGeneric);
TemplateAnnotatorBuilder<OtherAnnotator> gSecond(kKeysSecond);
AlgoSpecificAnnotatorBuilder<NopAnnotator, AlgoA> gSpecific(kKeysSpecific);

char* const kArgv[] = {const_cast<char*>("T"), nullptr};

}  // namespace

// The score counts before the order: gSpecific registers last and still wins TKA for AlgoA. For
// another algo it does not qualify at all, so TKONLY, which no other builder has, gives null for
// AlgoC.
TEST(AnnotatorRegistry, LookupByScoreAndRegistrationOrder) {
    AlgoContext ctx;
    AlgoA a(ctx, 1, const_cast<char**>(kArgv));
    AlgoB b(ctx, 1, const_cast<char**>(kArgv));
    AlgoC c(ctx, 1, const_cast<char**>(kArgv));
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "TKA", &a), &gSpecific);
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "TKA", &b), &gSpecific);  // derived class
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "TKA", &c), &gGeneric);    // first of equal scores
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "TKA", nullptr), &gGeneric);
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "TKONLY", &c), nullptr);
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "TKONLY", &a), &gSpecific);
    // a FORMAT key is found only in the FORMAT registry
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "TKF", &c), nullptr);
    EXPECT_EQ(findAnnotatorBuilder(FormatAnnotatorRegistry(), "TKF", &c), &gGeneric);
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "NOPE", &c), nullptr);
}

// addHeaderLines covers the whole key table of its builder: a definition already in the header is
// replaced if its key is selected and removed if not. That is why the old TKB and TKF lines vanish
// when only TKA is selected.
TEST(Annotator, HeaderLinesFollowSelectedKeys) {
    VCFHeader h;
    h.addInfo("TKB", "1", "Float", "\"old\"");
    h.addFormat("TKF", "1", "Integer", "\"old\"");
    std::unique_ptr<Annotator> a(gGeneric.create(false));
    a->infoKeys.insert("TKA");
    a->addHeaderLines(h);
    const char *n, *t, *d;
    ASSERT_TRUE(h.getInfoDef("TKA", n, t, d));
    EXPECT_STREQ(d, "\"Test key A\"");
    EXPECT_FALSE(h.getInfoDef("TKB", n, t, d));  // in the table, not selected: removed
    EXPECT_FALSE(h.getFormatDef("TKF", n, t, d));
    // a FORMAT key is defined from the FORMAT selection, not the INFO one
    std::unique_ptr<Annotator> f(gGeneric.create(true));
    f->formatKeys.insert("TKF");
    f->addHeaderLines(h);
    ASSERT_TRUE(h.getFormatDef("TKF", n, t, d));
    EXPECT_STREQ(n, "2");
    // The flag passed to create arrives in gvcf.
    EXPECT_EQ(f->gvcf, 1);
}

// Repeated calls for one key append values instead of replacing them, with integers printed
// plainly and doubles with two decimals, so 3 and 2.5 give "3" and "2.50". An unselected key
// leaves the maps empty, without even an entry for the sample.
TEST(Annotator, SetInfoOnlyForSelectedKeys) {
    std::unique_ptr<Annotator> a(gGeneric.create(false));
    VariantContext vc;
    a->setInfo(vc, "TKA", 3);
    EXPECT_TRUE(vc.info.empty());
    a->infoKeys.insert("TKA");
    a->setInfo(vc, "TKA", 3);
    a->setInfo(vc, "TKA", 2.5);
    EXPECT_EQ(vc.info["TKA"], (std::vector<std::string>{"3", "2.50"}));
    a->setFormat(vc, "S1", "TKF", "%d", 1);
    EXPECT_TRUE(vc.format.empty());
    a->formatKeys.insert("TKF");
    a->setFormat(vc, "S1", "TKF", "%s", "x");
    EXPECT_EQ(vc.format["S1"]["TKF"], std::vector<std::string>{"x"});
}

// ---------------------------------------------------------------- context

namespace {

// Owns everything the context refers to. After run the context holds addresses of these members,
// so a Site must stay where it is and not be copied while its context is in use.
struct Site {
    Allele ref{"A", 1};
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> names;
    std::vector<int> rgIndex;
    std::vector<int> rgSample;
    AnnotationContext ctx;
    VariantContext vc;

    // Optional inputs such as the pileup or the scored reads have to be set in ctx before this
    // call. The variant type is derived from the alleles here, so alts must be final too.
    void run() {
        ctx.contig = "chr1";
        ctx.position = 99;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 50;
        ctx.genotypeLikelihoods = &gls;
        ctx.sampleNames = &names;
        ctx.sampleReadGroupIndex = &rgIndex;
        ctx.readGroupSample = &rgSample;
        ctx.variantType = int(alleleVariantType(ref, alts));
        vc.clear();
        ctx.initSite(vc);
        ctx.initSamples(vc);
    }
    // Gives each sample one read group of the same index, which makes both index maps the
    // identity.
    void samples(int n) {
        for (int i = 0; i < n; ++i) {
            names.push_back("S" + std::to_string(i + 1));
            rgIndex.push_back(i);
            rgSample.push_back(i);
        }
    }
    // The map lookups insert what they do not find, so an absent field reads as an empty vector.
    const std::vector<std::string>& fmt(int s, const char* key) { return vc.format[names[size_t(s)]][key]; }
};

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

}  // namespace

TEST(AnnotationContext, GenotypeFields) {
    Site s;
    s.alts = {Allele("C", 1)};
    s.samples(4);
    // PL is -10 times the distance to the best likelihood: 0, -1, -5 gives 0, 10, 50, and GQ is
    // the second smallest, 10. The other samples cover equal, absent and infinite likelihoods.
    s.gls = {GenotypeLikelihoods(2, {0, -1, -5}), GenotypeLikelihoods(2, {0, 0, 0}), GenotypeLikelihoods(2, {}),
             GenotypeLikelihoods(2, {0, -INFINITY, -INFINITY})};
    s.run();
    EXPECT_EQ(s.vc.chrom, "chr1");
    EXPECT_EQ(s.vc.pos, 99);
    // Positions count from 0 and end is exclusive, so a one-base reference at 99 ends at 100.
    EXPECT_EQ(s.vc.end, 100);
    EXPECT_EQ(s.vc.qual, 50);
    ASSERT_EQ(s.vc.alts.size(), 1u);
    EXPECT_EQ(joined(s.fmt(0, "PL")), "0,10,50");
    EXPECT_EQ(joined(s.fmt(0, "GT")), "0/0");
    EXPECT_EQ(joined(s.fmt(0, "GQ")), "10");
    // all PLs equal at a variant site: no-call without PL and GQ
    EXPECT_EQ(joined(s.fmt(1, "GT")), "./.");
    EXPECT_TRUE(s.fmt(1, "PL").empty());
    EXPECT_TRUE(s.fmt(1, "GQ").empty());
    EXPECT_TRUE(s.ctx.calledAlleleCounts[1].empty());
    EXPECT_EQ(joined(s.fmt(2, "GT")), "./.");
    // non-finite others: the second minimum stays at the int maximum, GQ 99
    EXPECT_EQ(joined(s.fmt(3, "GQ")), "99");
    EXPECT_EQ(s.ctx.calledAlleleCounts[0], (std::vector<int>{2, 0}));
    // no reads: no AD, no DP
    EXPECT_TRUE(s.fmt(0, "AD").empty());
    EXPECT_TRUE(s.fmt(0, "DP").empty());
    // GQ statistics over the uncapped differences (10 and 2147483647) in
    // wide accumulators: no wrap-around
    EXPECT_NEAR(s.ctx.gqMean, (10.0 + 2147483647.0) / 2, 1);
    EXPECT_GT(s.ctx.gqStdDev, 1e9);
}

TEST(AnnotationContext, GQStatisticsDoNotOverflow) {
    Site s;
    s.alts = {Allele("C", 1)};
    s.samples(3);
    // uncapped differences near 2e9 each: a 32-bit sum would wrap negative
    s.gls.assign(3, GenotypeLikelihoods(2, {0, -2e8, -2.1e8}));
    s.run();
    EXPECT_NEAR(s.ctx.gqMean, 2e9, 1);
    EXPECT_NEAR(s.ctx.gqStdDev, 0, 1e-3);
    EXPECT_EQ(joined(s.fmt(0, "GQ")), "99");
}

TEST(AnnotationContext, ReferenceOnlySiteAndPlaceholders) {
    Site r;
    r.samples(1);
    r.gls = {GenotypeLikelihoods(2, {0})};
    r.alts = {};
    r.run();
    EXPECT_EQ(joined(r.fmt(0, "GT")), "0/0");
    EXPECT_TRUE(r.fmt(0, "PL").empty());

    // a placeholder between two alternates: genotypes holding it are
    // skipped and numbering skips it
    Site p;
    p.samples(1);
    p.alts = {Allele("C", 1), Allele("", 0), Allele("G", 1)};
    // genotypes: 00 01 11 02 12 22 03 13 23 33
    p.gls = {GenotypeLikelihoods(2, {-5, -4, -6, -1, -1, -1, -3, 0, -1, -7})};
    p.run();
    ASSERT_EQ(p.vc.alts.size(), 2u);
    EXPECT_EQ(joined(p.fmt(0, "GT")), "1/2");
    EXPECT_EQ(joined(p.fmt(0, "PL")), "50,40,60,30,0,70");
}

TEST(AnnotationContext, TriploidAndPLOmission) {
    Site t;
    t.samples(1);
    t.alts = {Allele("C", 1), Allele("G", 1), Allele("T", 1)};
    // Three copies drawn from four alleles give C(6,3) = 20 genotypes. All but one lie 3 below the
    // best, hence GQ 30.
    std::vector<double> l(20, -3.0);
    l[4] = 0;  // (1,1,1,0) in triploid order: 000 001 011 111 002 ...
    t.gls = {GenotypeLikelihoods(3, l)};
    t.run();
    EXPECT_EQ(t.fmt(0, "PL").size(), 20u);
    EXPECT_EQ(joined(t.fmt(0, "GQ")), "30");
    // more than 100 genotypes without reads: GT and GQ, no PL
    Site big;
    big.samples(1);
    // Only the number of alternates matters here, so they may all be the same base.
    for (int i = 0; i < 10; ++i) big.alts.emplace_back("C", 1);
    std::vector<double> lb(286, -2.0);  // C(3 + 10, 10) triploid genotypes
    lb[0] = 0;
    big.gls = {GenotypeLikelihoods(3, lb)};
    big.run();
    EXPECT_TRUE(big.fmt(0, "PL").empty());
    EXPECT_EQ(joined(big.fmt(0, "GT")), "0/0/0");
    EXPECT_EQ(joined(big.fmt(0, "GQ")), "20");
}

// The mask joins the bits of the alternates: 14 is 2 + 4 + 8, without the 1 that a single-base
// change gives. An alternate equal to the reference adds no bit.
TEST(AnnotationContext, VariantTypeMask) {
    EXPECT_EQ(alleleVariantType(Allele("A", 1), {Allele("C", 1)}), 1u);
    std::vector<Allele> alts = {Allele("GT", 2), Allele("A", 1), Allele("AC", 2), Allele("AC.", 3), Allele("", 0)};
    EXPECT_EQ(alleleVariantType(Allele("AC", 2), alts), 14u);
    EXPECT_EQ(alleleVariantType(Allele("AC", 2), {Allele("AC", 2)}), 0u);
}

namespace {

struct EventStore {
    std::vector<std::vector<char>> buffers;
    std::vector<VCFCache::Event> events;
    std::vector<const VCFCache::Event*> ptrs;
    void add(const char* line) {
        buffers.emplace_back(line, line + std::strlen(line) + 1);
    }
    // The events are sized once before their addresses are taken, since growing the vector later
    // would leave the pointers dangling. Call it once per store, as a second call would add the
    // pointers again, and keep the store alive while they are used.
    const std::vector<const VCFCache::Event*>& parse() {
        events.resize(buffers.size());
        for (size_t i = 0; i < buffers.size(); ++i) EXPECT_EQ(events[i].parse(buffers[i].data()), 0);
        for (auto& e : events) ptrs.push_back(&e);
        return ptrs;
    }
};

// Returns the ID that addDbsnp chose, or an empty string when no record matched. The site is fixed
// at position 99, which is POS 100 in the lines because VCF counts from 1. A match must also set
// the DB key in INFO.
std::string dbsnpId(const char* ref, std::vector<Allele> alts, std::vector<const char*> lines) {
    EventStore st;
    for (const char* l : lines) st.add(l);
    Allele r(ref, int32_t(std::strlen(ref)));
    AnnotationContext ctx;
    ctx.position = 99;
    ctx.ref = &r;
    ctx.alts = &alts;
    VariantContext vc;
    ctx.addDbsnp(vc, st.parse());
    if (vc.id.empty()) return "";
    EXPECT_TRUE(vc.info.count("DB"));
    return vc.id;
}

}  // namespace

// A record matches when it holds the site's change, even beside other alternates. Alleles are
// compared after trimming: ACT to AT loses the shared last T and becomes AC to A.
TEST(AnnotationContext, DbsnpMatching) {
    EXPECT_EQ(dbsnpId("A", {Allele("AT", 2)}, {"chr1\t100\trs1\tA\tAT,AG\t.\t.\t."}), "rs1");
    // fewer unmatched alternates win the tie
    EXPECT_EQ(dbsnpId("A", {Allele("AT", 2)},
                      {"chr1\t100\trs1\tA\tAT,AG\t.\t.\t.", "chr1\t100\trs2\tA\tAT\t.\t.\t."}),
              "rs2");
    // a full tie keeps the earlier record
    EXPECT_EQ(dbsnpId("A", {Allele("C", 1)}, {"chr1\t100\trs1\tA\tC\t.\t.\t.", "chr1\t100\trs2\tA\tC\t.\t.\t."}),
              "rs1");
    // the same deletion written with one more reference base
    EXPECT_EQ(dbsnpId("AC", {Allele("A", 1)}, {"chr1\t100\trs3\tACT\tAT\t.\t.\t."}), "rs3");
    // other positions and other changes do not match
    EXPECT_EQ(dbsnpId("A", {Allele("C", 1)}, {"chr1\t99\trs4\tA\tC\t.\t.\t.", "chr1\t100\trs5\tA\tG\t.\t.\t.",
                                              "chr1\t101\trs6\tA\tC\t.\t.\t."}),
              "");
}

// ---------------------------------------------------------------- depths

#include "../readdata/ReadTestUtil.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"

TEST(AnnotationContext, DepthsFromPileupAndFromScoredReads) {
    ReadGroup g0, g1;
    g0.sampleIndex = 0;
    g1.sampleIndex = 1;
    // reads over position 99 (0-based): bases from the sequence given
    std::vector<std::unique_ptr<BAMRead>> owned;
    // The raw pointers stay valid as owned grows, because only the unique_ptrs move and not the
    // reads. The CIGAR is one match over the whole sequence, so a read at 95 with ten bases covers
    // 95 to 104.
    auto add = [&](int pos, const std::string& seq, ReadGroup* g) {
        owned.push_back(readtest::makeRead(readtest::RecordSpec("r" + std::to_string(owned.size()), 0, 0, pos,
                                                                std::to_string(seq.size()) + "M", -1, -1, 0, seq)));
        owned.back()->rg = g;
        return owned.back().get();
    };
    std::list<Read*> pileup;
    pileup.push_back(add(95, "AAAAAAAAAA", &g0));   // A at 99
    pileup.push_back(add(96, "CCCCCCCCCC", &g0));   // C at 99
    pileup.push_back(add(97, "CCNCCCCCCC", &g0));   // N at 99: no AD, no DP
    pileup.push_back(add(98, "GGGGGGGGGG", &g1));   // other sample
    pileup.push_back(add(90, "TTTTTTTTT", &g0));    // ends before 99
    pileup.push_back(add(100, "AAAAAAAAAA", &g0));  // starts after: the scan stops

    Site s;
    s.samples(2);
    s.alts = {Allele("C", 1)};
    s.gls = {GenotypeLikelihoods(2, {-10, 0, -10}), GenotypeLikelihoods(2, {0, -10, -20})};
    s.ctx.pileup = &pileup;
    s.run();
    EXPECT_EQ(joined(s.fmt(0, "AD")), "1,1");
    EXPECT_EQ(joined(s.fmt(0, "DP")), "2");
    // G is neither the reference nor the alternate, so it adds to DP but not to AD.
    EXPECT_EQ(joined(s.fmt(1, "AD")), "0,0");
    EXPECT_EQ(joined(s.fmt(1, "DP")), "1");

    // scored reads: a read supports the allele whose likelihood beats the
    // second best by more than 0.2
    std::vector<ReadClip> clips;
    for (Read* r : pileup) clips.emplace_back(r);
    const double nan = std::nan("");
    // One row per read in the order of clips, with the reference first and the alternate second.
    // The third row differs by only 0.1 and supports neither allele.
    std::vector<double> rows = {
        0, -3,     // ref
        -3, 0,     // alt
        -0.1, 0,   // not informative
        0, -5,     // sample 1: ref
        nan, 0,    // no evidence
        -2, 0,     // alt
    };
    Site r;
    r.samples(2);
    r.alts = {Allele("C", 1)};
    r.gls = s.gls;
    r.ctx.readClips = &clips;
    r.ctx.alleleLikelihoods = rows.data();
    r.run();
    // Positions play no part here: the last read starts at 100, after the site, and still counts
    // as the second alternate read.
    EXPECT_EQ(joined(r.fmt(0, "AD")), "1,2");
    EXPECT_EQ(joined(r.fmt(0, "DP")), "3");  // informative reads only without a pileup
    EXPECT_EQ(joined(r.fmt(1, "AD")), "1,0");
    EXPECT_EQ(joined(r.fmt(1, "DP")), "1");
}

// Record typing and matching, the shared record functions, and the eight
// counting modules on designed records.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "EvalTestUtil.h"
#include "base/Exception.h"

using evaltest::Modules;
using evaltest::pair;
using evaltest::rec;
using evaltest::track;

namespace {

// ---------------------------------------------------------------- typing

TEST(TrackVariant, Typing) {
    // The mask has one bit per kind of change: 1 for one base to one other base, 2 for a change of
    // length, 4 for an equal-length change of several bases, 8 for a symbolic allele. A record's
    // bits are OR-ed over its alleles, so AT to GC,A gives 4 | 2 = 6. An allele equal to the
    // reference adds no bit but still counts, and so does the empty allele in "G,,T", which makes
    // 3.
    struct Case {
        const char* ref;
        const char* alt;
        int mask, altCount;
        const char* firstAlt;
    };
    const Case cases[] = {
        {"A", "G", 1, 1, "G"},
        {"a", "g", 1, 1, "G"},  // bases read upper-case
        {"A", ".", 0, 0, "."},
        {"A", "A", 0, 1, "A"},
        {"AT", "GC", 4, 1, "GC"},
        {"ATG", "CTA", 4, 1, "CTA"},
        {"A", "AT", 2, 1, "AT"},
        {"AT", "A", 2, 1, "A"},
        {"A", "ATTT", 2, 1, "ATTT"},
        {"AT", "GC,A", 6, 2, "GC"},
        {"A", "G,T", 1, 2, "G"},
        {"A", "G,,T", 1, 3, "G"},
        {"A", "<DEL>", 8, 1, "<DEL>"},
        {"AAAAAA", "<DUP>", 8, 1, "<DUP>"},
        // Neither the spanning deletion nor the any-other allele is an
        // allele: no type, not counted, never the first allele.
        {"A", "*", 0, 0, "*"},
        {"A", "G,*", 1, 1, "G"},
        {"A", "*,G", 1, 1, "G"},
        {"A", "<*>,G", 1, 1, "G"},
        {"A", "G,<NON_REF>", 1, 1, "G"},
        {"A", "<NON_REF>", 0, 0, "\x0e"},  // its interned code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " " + c.alt);
        auto r = rec(c.ref, c.alt);
        // Track 3 goes in so that the first check can see the number come back unchanged.
        TrackVariant t = track(r.get(), 3);
        EXPECT_EQ(t.track, 3);
        EXPECT_EQ(t.typeMask, c.mask);
        EXPECT_EQ(t.altCount, c.altCount);
        // The allele is a pointer with a length, so the string is built from both. For "G,T" the
        // length of 1 stops before the comma.
        EXPECT_EQ(std::string(t.alt, size_t(t.altLength)), c.firstAlt);
        std::string ref = c.ref;
        // The cast matters because toupper is undefined for a negative char. The expected
        // reference is folded to upper case since the table also holds "a".
        for (char& b : ref) b = char(toupper(static_cast<unsigned char>(b)));
        EXPECT_EQ(std::string(t.ref, size_t(t.refLength)), ref);
    }
    // A missing record still yields a usable value that keeps its track number.
    TrackVariant empty = track(nullptr, 2);
    EXPECT_EQ(empty.track, 2);
    EXPECT_EQ(empty.event, nullptr);
    EXPECT_EQ(empty.ref, nullptr);
    // The OR of the four numbers is 0 only when each of them is 0.
    EXPECT_EQ(empty.typeMask | empty.altCount | empty.refLength | empty.altLength, 0);
}

TEST(TrackVariant, KnownSymbolicAllelesShareOneCode) {
    auto a = rec("A", "<*:DEL>");
    auto b = rec("A", "<*:DEL>");
    // The two records are separate objects, so equal addresses below can only come from a shared
    // entry. The length of 1 shows that the seven characters of "<*:DEL>" were replaced by a code.
    TrackVariant ta = track(a.get()), tb = track(b.get());
    EXPECT_EQ(ta.altLength, 1);
    EXPECT_EQ(ta.alt, tb.alt);  // the interned code, not the text
}

TEST(TrackVariant, MatchQuality) {
    struct Case {
        const char *er, *ea, *cr, *ca;
        // 2 means the same type with an agreeing allele, 1 the same type with a different allele,
        // 0 no type in common. ATT to A against AT to A scores 1: the ALT text is equal, but two
        // bases are deleted on one side and one on the other.
        int q;
    };
    const Case cases[] = {
        {"A", "G", "A", "G", 2},    {"A", "G", "A", "T", 1},   {"A", "G", "A", "AT", 0},
        // A record without an allele (ALT ".", a gVCF block) matches none.
        {"A", ".", "A", "AT", 0},   {"A", "G", "A", ".", 0},   {"AT", "A", "AT", "A", 2},
        {"A", "<NON_REF>", "A", "G", 0}, {"A", "G", "A", "<*>", 0}, {"A", "G,*", "A", "G", 2},
        {"A", "<*>,G", "A", "G", 2},
        {"ATT", "A", "AT", "A", 1}, {"A", "G,T", "A", "G", 2}, {"A", "<DEL>", "A", "<DUP>", 1},
        {"A", "<DEL>", "A", "<DEL>", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.er) + ">" + c.ea + " vs " + c.cr + ">" + c.ca);
        auto e = rec(c.er, c.ea);
        auto k = rec(c.cr, c.ca);
        // The eval record goes first and the comp record second.
        EXPECT_EQ(matchQuality(track(e.get()), track(k.get())), c.q);
    }
}

// ------------------------------------------------------ shared functions

TEST(EvalShared, ParseGenotypes) {
    struct Case {
        const char* samples;
        // One code per sample: 0 no call, 1 homozygous reference, 2 homozygous variant, 3
        // heterozygous, -1 unknown. 1/2 is 3 because its two alleles differ, even with no
        // reference allele. The half-missing 0/. is -1, not a no call. A record without samples
        // gives a single -1 rather than an empty list.
        std::vector<int8_t> codes;
    };
    const Case cases[] = {
        {"GT\t0/1", {3}},
        {"GT\t1|1", {2}},
        {"GT\t0/0", {1}},
        {"GT\t./.", {0}},
        {"GT\t.|.", {0}},
        // A haploid call is homozygous; a haploid "." is no call.
        {"GT\t1", {2}},
        {"GT\t0", {1}},
        {"GT\t|1", {2}},
        {"GT\t0/.", {-1}},
        {"GT\t.", {0}},
        {"GT\t1/2", {3}},
        {"GT\t2/2", {2}},
        {"GT:DP\t0/1:7\t1/1:3\t./.:0", {3, 2, 0}},
        {"GT\t10/10\t0|12", {2, 3}},
        {"", {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        auto r = rec("A", "G", c.samples);
        // A new vector for each row keeps codes of an earlier row out of the comparison.
        std::vector<int8_t> codes;
        parseGenotypes(&r->event, codes);
        EXPECT_EQ(codes, c.codes);
    }
}

TEST(EvalShared, FilteredAndTransitions) {
    // The record that rec makes here is a temporary, so the address of its event is valid just for
    // this call.
    EXPECT_FALSE(isFiltered(&rec("A", "G", "", "PASS")->event));
    EXPECT_FALSE(isFiltered(&rec("A", "G", "", ".")->event));
    EXPECT_TRUE(isFiltered(&rec("A", "G", "", "LowQual")->event));
    // PASS next to another filter name does not clear the record.
    EXPECT_TRUE(isFiltered(&rec("A", "G", "", "PASS;q10")->event));
    const std::string bases = "ACGTacgt";
    for (char x : bases)
        for (char y : bases) {
            // Of the 64 ordered pairs, just these four upper-case ones count. The function does
            // not fold case itself, so a lower-case pair is no transition here, although a record
            // of a to g counts as one in the module test below.
            const bool ti = (x == 'A' && y == 'G') || (x == 'G' && y == 'A') || (x == 'C' && y == 'T') ||
                            (x == 'T' && y == 'C');
            EXPECT_EQ(isTransition(x, y), ti) << x << y;
        }
}

TEST(EvalShared, AllelesMatch) {
    struct Case {
        const char *er, *ea, *cr, *ca;
        // The relation is one-sided: the eval alleles must be found in the comp record, which may
        // hold more. So G against G,T matches, but G,T against G does not. Reference and ALT are
        // not told apart, which is why A to G matches G to A.
        bool match;
    };
    const Case cases[] = {
        {"A", "G", "A", "G", true},   {"A", "G", "G", "A", true},    {"A", "G", "A", "T", false},
        {"A", "G,T", "A", "T,G", true}, {"A", "G,T", "A", "G", false}, {"A", "G", "A", "G,T", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.er) + ">" + c.ea + " vs " + c.cr + ">" + c.ca);
        auto e = rec(c.er, c.ea);
        auto k = rec(c.cr, c.ca);
        VariantPair p = pair(e.get(), k.get());
        // The scratch is declared before the view that receives it, so it is destroyed after the
        // view.
        PairView::Scratch s;
        PairView v(p, s);
        EXPECT_EQ(v.allelesMatch(), c.match);
    }
}

// --------------------------------------------------------------- modules

TEST(EvalModules, OnlyPairsTheModuleCountsCreateCounters) {
    Modules m;
    auto k = rec("A", "G");
    // Counters come into being when a module first counts a pair. With no eval record, the six
    // modules listed next have nothing to count and must not create one.
    m.count(pair(nullptr, k.get()));  // comp only
    for (const char* name : {"CompOverlap", "CountVariants", "IndelLengthHistogram", "IndelSummary",
                             "MultiallelicSummary", "VariantSummary"})
        EXPECT_FALSE(m.has(name)) << name;
    // These two also count the comp side, so a pair without an eval record is enough for them. A
    // to G is the one comp transition.
    EXPECT_TRUE(m.has("ValidationReport"));
    EXPECT_TRUE(m.has("TiTvVariantEvaluator"));
    EXPECT_EQ(m.value("TiTvVariantEvaluator", "nTiInComp"), "1");
}

TEST(EvalModules, CompOverlapFilteredComp) {
    Modules m;
    auto e = rec("A", "G");
    auto kf = rec("A", "G", "GT\t0/1", "LowQual");
    auto k = rec("A", "G");
    m.count(pair(e.get(), kf.get()));
    m.count(pair(e.get(), k.get()));
    m.count(pair(e.get(), nullptr));
    // Three eval records were counted. A filtered comp record is treated as absent, so the first
    // pair joins the third as the 2 without a comp. The one left gives 1 / 3 = 33.33, and its
    // alleles agree, so 1 / 1 = 100.00.
    EXPECT_EQ(m.row("CompOverlap"), (std::vector<std::string>{"3", "2", "1", "33.33", "1", "100.00"}));
}

TEST(EvalModules, TransitionsInEitherCaseAndBiallelicOnly) {
    struct Case {
        const char *ref, *alt;
        // Null in these columns means that the pair must not create a counter at all, which is
        // different from a counter holding "0". That applies to "*", which leaves no allele, and
        // to G,T, which leaves two.
        const char *ti, *tv;
    };
    const Case cases[] = {{"A", "G", "1", "0"}, {"a", "g", "1", "0"}, {"C", "A", "0", "1"}, {"A", "*", nullptr, nullptr},
                          {"A", "G,T", nullptr, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
        Modules m;
        auto e = rec(c.ref, c.alt);
        m.count(pair(e.get(), nullptr));
        if (!c.ti) {
            EXPECT_FALSE(m.has("TiTvVariantEvaluator"));
            // Such a row has no counter to read values from.
            continue;
        }
        EXPECT_EQ(m.value("TiTvVariantEvaluator", "nTi"), c.ti);
        EXPECT_EQ(m.value("TiTvVariantEvaluator", "nTv"), c.tv);
    }
}

TEST(EvalModules, CountVariantsClasses) {
    struct Case {
        const char *ref, *alt;
        // The column expected to hold 1. AT to GC,A is mixed because its alleles are of two types.
        // AT to G is complex because its first base changes as well as its length, and A to AT,ATT
        // because it has two indel alleles.
        const char* column;
    };
    const Case cases[] = {
        {"A", "G", "nSNPs"},          {"AT", "GC", "nMNPs"},      {"A", "AT", "nInsertions"},
        {"AT", "A", "nDeletions"},    {"AT", "GC,A", "nMixed"},   {"AT", "G", "nComplex"},
        {"A", "AT,ATT", "nComplex"},  {"A", "<DEL>", "nSymbolic"},
        // One allele of the reference bases. A record with no allele (ALT
        // ".", a gVCF block) never reaches the modules: see
        // VariantEvaluatorRun.RecordsWithNoAlleleAreNoSites.
        {"A", "A", "nRefLoci"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
        Modules m;
        // The same five samples go with every allele pair, so the genotype counts below must come
        // out alike whatever class the site falls into.
        auto e = rec(c.ref, c.alt, "GT\t0/1\t1/1\t./.\t0/0\t1");
        m.count(pair(e.get(), nullptr));
        EXPECT_EQ(m.value("CountVariants", c.column), "1");
        EXPECT_EQ(m.value("CountVariants", "nCalledLoci"), "1");
        EXPECT_EQ(m.value("CountVariants", "nHets"), "1");
        // The haploid "1" is homozygous too.
        EXPECT_EQ(m.value("CountVariants", "nHomVar"), "2");
        EXPECT_EQ(m.value("CountVariants", "nNoCalls"), "1");
        EXPECT_EQ(m.value("CountVariants", "nHomRef"), "1");
        EXPECT_EQ(m.value("CountVariants", "nSingletons"), "0");  // three alleles
    }
}

TEST(EvalModules, SitesOnlyRecord) {
    Modules m;
    // An empty sample text means a record without genotypes, whose single code is -1. That code
    // belongs to none of the four genotype columns, so they stay at 0.
    auto e = rec("A", "G", "");
    auto k = rec("A", "G", "");
    m.count(pair(e.get(), k.get()));
    EXPECT_EQ(m.value("CountVariants", "nSingletons"), "0");
    for (const char* col : {"nHets", "nHomRef", "nHomVar", "nNoCalls"}) EXPECT_EQ(m.value("CountVariants", col), "0");
    // Without genotypes to say otherwise, both records count as polymorphic, and the pair becomes
    // a true positive.
    EXPECT_EQ(m.value("ValidationReport", "CompPolyEvalPoly"), "1");
    EXPECT_EQ(m.value("ValidationReport", "TP"), "1");
    // One sample row whose unknown genotype carries the record.
    EXPECT_EQ(m.value("VariantSummary", "nSamples"), "1");
    EXPECT_EQ(m.value("VariantSummary", "nSNPs"), "1");
    EXPECT_EQ(m.value("VariantSummary", "nSNPsPerSample"), "1");
}

TEST(EvalModules, EmptyDenominators) {
    Modules m;
    // A symbolic allele and 0/0 genotypes leave no SNP, no insertion or deletion, no heterozygous
    // and no homozygous variant call, so many ratios have nothing to divide by.
    auto e = rec("A", "<DEL>", "GT\t0/0");
    auto k = rec("A", ".", "GT\t0/0");
    m.count(pair(e.get(), k.get()));
    EXPECT_EQ(m.row("ValidationReport"),
              (std::vector<std::string>{"1", "0", "0", "0", "0", "100.00", "100.00", "100.00", "0.00", "0", "0", "0",
                                        "0", "0", "0", "0", "0", "0", "0"}));
    // The text printed for an empty ratio depends on the column: 0.00 here, but 100.00 for the SNP
    // novelty rate below.
    EXPECT_EQ(m.value("CountVariants", "hetHomRatio"), "0.00");
    EXPECT_EQ(m.value("CountVariants", "insertionDeletionRatio"), "0.00");
    EXPECT_EQ(m.value("CompOverlap", "concordantRate"), "0.00");
    EXPECT_EQ(m.value("VariantSummary", "SNPNoveltyRate"), "100.00");
    EXPECT_EQ(m.value("VariantSummary", "SVNoveltyRate"), "0.00");
}

TEST(EvalModules, ValidationStatuses) {
    struct Case {
        const char* compSamples;
        const char* compFilter;
        const char* evalSamples;
        const char* evalFilter;
        // False passes a null eval record, which is how the no-call row is made.
        bool evalRecord;
        const char* column;
    };
    // The comp filter takes precedence: in the last row the eval record is a good polymorphic
    // call, yet the status is CompFiltered. The eval filter in turn outranks its genotypes, as the
    // q10 row shows with 0/1. A comp record with just 0/0 and ./. samples is monomorphic.
    const Case cases[] = {
        {"GT\t0/1", "PASS", "GT\t0/1", "PASS", true, "CompPolyEvalPoly"},
        {"GT\t0/1", "PASS", "GT\t0/0", "PASS", true, "CompPolyEvalMono"},
        {"GT\t0/1", "PASS", "GT\t0/1", "q10", true, "CompPolyEvalFiltered"},
        {"GT\t0/1", "PASS", "", "PASS", false, "CompPolyEvalNoCall"},
        {"GT\t0/0\t./.", "PASS", "GT\t1/1", "PASS", true, "CompMonoEvalPoly"},
        {"GT\t0/1", "q10", "GT\t1/1", "PASS", true, "CompFiltered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        Modules m;
        auto k = rec("A", "G", c.compSamples, c.compFilter);
        auto e = rec("A", "G", c.evalSamples, c.evalFilter);
        m.count(pair(c.evalRecord ? e.get() : nullptr, k.get()));
        EXPECT_EQ(m.value("ValidationReport", c.column), "1");
        // A filtered comp record is still included in this total.
        EXPECT_EQ(m.value("ValidationReport", "nComp"), "1");
    }
}

TEST(EvalModules, IndelLengthHistogram) {
    Modules m;
    auto large = rec("A", "AAAAAAAAAAAA");  // an 11-base insertion
    auto firstDiffers = rec("AT", "G");
    auto del2 = rec("ATT", "A");
    auto ins10 = rec("A", "ACCCCCCCCCC");
    auto multi = rec("A", "AT,ATT");
    // Of the five records, just del2 and ins10 enter the histogram. The others are too long,
    // differ in the first base or have two ALT alleles.
    for (auto* r : {large.get(), firstDiffers.get(), del2.get(), ins10.get(), multi.get()}) m.count(pair(r, nullptr));
    const auto& cols = m.list[m.index("IndelLengthHistogram")];
    // Ten deletion lengths and ten insertion lengths; there is no row for 0.
    ASSERT_EQ(cols->rowsPerStratum(), 20);
    std::vector<std::string> lengths, freqs;
    for (int r = 0; r < 20; ++r) {
        auto row = m.row("IndelLengthHistogram", r);
        lengths.push_back(row[0]);
        freqs.push_back(row[1]);
    }
    EXPECT_EQ(lengths, (std::vector<std::string>{"-10", "-9", "-8", "-7", "-6", "-5", "-4", "-3", "-2", "-1", "1", "2",
                                                 "3", "4", "5", "6", "7", "8", "9", "10"}));
    // Rows 0 to 9 hold -10 to -1 and rows 10 to 19 hold 1 to 10, so length -2 is row 8. Each
    // frequency is a share of the records that entered: 1 / 2 = 0.50.
    EXPECT_EQ(freqs[8], "0.50");   // -2
    EXPECT_EQ(freqs[19], "0.50");  // 10
    // Row 10 is length 1. It would not be zero if the AT allele of the multiallelic record had
    // been counted.
    EXPECT_EQ(freqs[10], "0.00");
    // IndelSummary counts what the histogram leaves out.
    EXPECT_EQ(m.value("IndelSummary", "n_large_insertions"), "1");
    // Counted per allele: four records with one indel each and one with two make 6, while the site
    // count below stays at 1.
    EXPECT_EQ(m.value("IndelSummary", "n_indels"), "6");
    EXPECT_EQ(m.value("IndelSummary", "n_multiallelic_indel_sites"), "1");
}

TEST(EvalModules, MultiallelicIndelSite) {
    Modules m;
    // Against AT, A deletes one base, ATT inserts one and ATTT inserts two. The samples carry a
    // single variant allele between them, which makes the site a singleton, and all three alleles
    // are then counted as singletons.
    auto e = rec("AT", "A,ATT,ATTT", "GT\t0/1\t0/0");
    m.count(pair(e.get(), nullptr));
    EXPECT_EQ(m.value("IndelSummary", "n_deletions"), "1");
    EXPECT_EQ(m.value("IndelSummary", "n_insertions"), "2");
    EXPECT_EQ(m.value("IndelSummary", "n_indels"), "3");
    EXPECT_EQ(m.value("IndelSummary", "n_singleton_indels"), "3");
    EXPECT_EQ(m.value("IndelSummary", "n_novel_indels"), "3");
    // (ins1 + ins2) / ins3 and (del1 + del2) / del3 with empty denominators.
    EXPECT_EQ(m.value("IndelSummary", "ratio_of_1_and_2_to_3_bp_insertions"), "2.00");
    EXPECT_EQ(m.value("IndelSummary", "ratio_of_1_and_2_to_3_bp_deletions"), "1.00");
    // This column counts sites, so three indel alleles make 1.
    EXPECT_EQ(m.value("MultiallelicSummary", "nMultiIndels"), "1");
}

TEST(EvalModules, KnownMultiallelicSnps) {
    struct Case {
        const char* compAlt;
        const char* partial;
        const char* complete;
    };
    // The eval alleles are G and T. Complete needs both in the comp record, where an extra C does
    // no harm; partial means that just one is there. With C alone neither is known, and both
    // columns stay at 0.
    const Case cases[] = {{"G,T", "0", "1"}, {"T,G,C", "0", "1"}, {"G", "1", "0"}, {"C", "0", "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compAlt);
        Modules m;
        auto e = rec("A", "G,T");
        auto k = rec("A", c.compAlt);
        m.count(pair(e.get(), k.get()));
        EXPECT_EQ(m.value("MultiallelicSummary", "knownSNPsPartial"), c.partial);
        EXPECT_EQ(m.value("MultiallelicSummary", "knownSNPsComplete"), c.complete);
        // A to G is a transition and A to T a transversion. Each allele is counted on its own,
        // whatever the comp record holds.
        EXPECT_EQ(m.value("MultiallelicSummary", "nTi"), "1");
        EXPECT_EQ(m.value("MultiallelicSummary", "nTv"), "1");
        EXPECT_EQ(m.value("MultiallelicSummary", "nMultiSNPs"), "1");
    }
}

TEST(EvalModules, LongDeletionIsAnSvForVariantSummaryOnly) {
    Modules m;
    // 52 bases reduced to one is a deletion of 51. VariantSummary moves it from its indels to its
    // structural variants, while IndelSummary keeps it as an indel and also as a large one.
    const std::string ref52(52, 'A');
    auto e = rec(ref52, "A");
    m.count(pair(e.get(), nullptr));
    EXPECT_EQ(m.value("VariantSummary", "nSVs"), "1");
    EXPECT_EQ(m.value("VariantSummary", "nIndels"), "0");
    EXPECT_EQ(m.value("IndelSummary", "n_large_deletions"), "1");
    EXPECT_EQ(m.value("IndelSummary", "n_indels"), "1");
}

TEST(EvalModules, VariantSummaryGrowsAndMerges) {
    Modules m;
    auto one = rec("A", "G", "GT:DP\t0/1:3");
    auto three = rec("C", "T", "GT\t0/0\t1/1\t0/1");
    m.count(pair(one.get(), nullptr));
    // The second record has more samples than the first, so the per-sample counts must grow from
    // one to three without losing what the first sample already holds. Sample 1 carries just the
    // first SNP, samples 2 and 3 just the second, which gives 1 SNP per sample. One of the two
    // SNPs has a comp record, hence the novelty rate of 50.00.
    m.count(pair(three.get(), one.get()));
    EXPECT_EQ(m.row("VariantSummary"),
              (std::vector<std::string>{"3", "1000", "2", "2.00", "50.00", "1", "1.00", "0.3", "0", "100.00", "0", "0.0",
                                        "0", "100.00", "0"}));
    // A one-sample counter merged into the three-sample one, both ways round.
    Modules a, b;
    a.count(pair(one.get(), nullptr));
    b.count(pair(three.get(), one.get()));
    const size_t vs = a.index("VariantSummary");
    // The second cell is added into the first, so the result is read from a. It must equal the row
    // of m, which counted both pairs in one run.
    a.list[vs]->merge(a.cells[vs], b.cells[vs]);
    EXPECT_EQ(a.row("VariantSummary"), m.row("VariantSummary"));
}

}  // namespace

namespace {

TEST(EvalModules, CountersOfAnotherModuleAreRefused) {
    Modules m;
    auto e = rec("A", "G");
    // One counted pair creates the counters of both modules, so the refusals below are about the
    // wrong kind of counter and not a missing one.
    m.count(pair(e.get(), nullptr));
    const size_t co = m.index("CompOverlap"), cv = m.index("CountVariants");
    VariantPair p = pair(e.get(), nullptr);
    PairView view(p, m.scratch);
    EXPECT_THROW(m.list[co]->update(m.cells[cv], view), RuntimeError);
    // The first cell is the module's own, so the exception has to come from the second.
    EXPECT_THROW(m.list[co]->merge(m.cells[co], m.cells[cv]), RuntimeError);
}

}  // namespace

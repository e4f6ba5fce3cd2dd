// Allele unification of joint genotyping on hand-written records: the
// common REF and extension, "*", reference-only sites, pruning, breakends by
// their haplotypes, allele scores, and the text readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "algo/vcall/convelder/ConvelderSite.h"
#include "base/Exception.h"

namespace {

// Parsed records that stay put while the test uses them.
struct Records {
    // A deque keeps its elements at fixed addresses when push_back or emplace_back adds more. The
    // pointers handed to parse() and set() below therefore stay valid. In a vector, growth would
    // move the elements, and a short string moves its characters along with itself.
    std::deque<std::string> lines;
    std::deque<VCFCache::Event> events;
    std::vector<InputRecord> inputs;

    // One input; text "" gives an input without a record here.
    void add(const std::string& text) {
        // The input is appended before the test for empty text, so input numbers follow the order
        // of the add() calls even when an input has no record. lines and events get no entry then,
        // so events[i] belongs to inputs[i] only while no empty text has been added.
        inputs.emplace_back();
        if (text.empty()) return;
        lines.push_back(text);
        events.emplace_back();
        // parse() gets a writable pointer into the stored copy, not into the caller's text. It
        // returns 0 on success, and text in the failure message shows which record was refused.
        EXPECT_EQ(events.back().parse(&lines.back()[0]), 0) << text;
        inputs.back().set(&events.back());
    }
};

// The length is passed along with the pointer, so the text ends where the allele ends, whatever
// follows it in memory.
std::string alt(const AlleleUnifier::Merged& m) { return std::string(m.bases, size_t(m.length)); }

// Offset 10 is the A of ACGT. The records below give this place as position 11, because VCF
// positions count from 1 while unify() is called with the offset 10.
const std::string kRef = "TTTTTTTTTTACGTAAAAAAAACCCCCGGGGG";  // window from 0

}  // namespace

TEST(ConvelderSite, RecordCursor) {
    Records r;
    r.add("c1\t11\t.\tACGT\tA,<NON_REF>,*,<DEL>\t.\t.\t.");
    const InputRecord& in = r.inputs[0];
    ASSERT_EQ(in.alts.size(), 4u);
    EXPECT_EQ(in.ref.length, 4);
    EXPECT_TRUE(isNonRef(in.alts[1].bases, in.alts[1].length));
    // The expected length is 1 although the text <NON_REF> has nine characters, so a symbolic
    // allele must not be measured by its text.
    EXPECT_EQ(in.alts[1].length, 1);
    EXPECT_TRUE(isStar(in.alts[2].bases, in.alts[2].length));
    EXPECT_EQ(std::string(in.alts[3].bases, size_t(in.alts[3].length)).size(), size_t(in.alts[3].length));
    // The 5 plays a merged index left over from an earlier use. Setting the same event again must
    // bring it back to 0 without appending the four alleles a second time.
    r.inputs[0].alts[0].idx = 5;
    r.inputs[0].set(&r.events[0]);  // the same record: indexes reset only
    EXPECT_EQ(r.inputs[0].alts.size(), 4u);
    EXPECT_EQ(r.inputs[0].alts[0].idx, 0);
    Records none;
    // A "." in the ALT column means no alternate allele, so the list must be empty and not hold
    // one allele called ".".
    none.add("c1\t11\t.\tA\t.\t.\t.\t.");
    EXPECT_TRUE(none.inputs[0].alts.empty());
}

TEST(ConvelderSite, CommonRefAndExtension) {
    Records r;
    r.add("c1\t11\t.\tACGT\tA\t.\t.\t.");
    r.add("c1\t11\t.\tA\tG\t.\t.\t.");
    r.add("c1\t11\t.\tA\t<NON_REF>\t.\t.\tEND=20");
    AlleleUnifier u;
    // The arguments are the site as an offset, the inputs, the offset at which the window starts,
    // the window with its size, and the flag that keeps reference-only sites.
    SiteAlleles s = u.unify(10, r.inputs, 0, kRef.data(), kRef.size(), false);
    EXPECT_EQ(std::string(s.ref.bases, size_t(s.ref.length)), "ACGT");
    ASSERT_EQ(u.mergedAlts.size(), 2u);
    EXPECT_EQ(alt(u.mergedAlts[0]), "A");
    // The longest REF, ACGT, becomes the common one. The second record has REF A and lacks CGT, so
    // its alternate G is extended by CGT to GCGT. The first record already has the common REF, and
    // its A stays as it is.
    EXPECT_EQ(alt(u.mergedAlts[1]), "GCGT");
    // Indexes count from 1 because 0 is REF, so idx 1 means mergedAlts[0]. The <NON_REF> of the
    // reference block gets no merged allele of its own and stays at 0.
    EXPECT_EQ(r.inputs[0].alts[0].idx, 1);
    EXPECT_EQ(r.inputs[1].alts[0].idx, 2);
    EXPECT_EQ(r.inputs[2].alts[0].idx, 0);
    EXPECT_TRUE(s.substitution);
    EXPECT_FALSE(s.referenceOnly);
}

TEST(ConvelderSite, SpanningDeletionAddsStar) {
    Records r;
    // The REF TTACG covers offsets 8 to 12 and the alternate keeps only its first T, so the site
    // at offset 10 lies inside the deleted bases.
    r.add("c1\t9\t.\tTTACG\tT\t.\t.\t.");  // started two bases before the site
    r.add("c1\t11\t.\tA\tC\t.\t.\t.");
    AlleleUnifier u;
    SiteAlleles s = u.unify(10, r.inputs, 0, kRef.data(), kRef.size(), false);
    // The common REF comes from the record that starts at the site. Had the spanning record taken
    // part, it would be longer than A.
    EXPECT_EQ(std::string(s.ref.bases, size_t(s.ref.length)), "A");
    ASSERT_EQ(u.mergedAlts.size(), 2u);
    EXPECT_EQ(alt(u.mergedAlts[1]), "*");
    // An allele that begins before the site gets -1, not the number 2 of the merged "*". Code that
    // uses idx as a position in the merged list has to test for negative values first.
    EXPECT_EQ(r.inputs[0].alts[0].idx, -1);
    EXPECT_EQ(r.inputs[1].alts[0].idx, 1);
}

TEST(ConvelderSite, ReferenceOnlySites) {
    // The flag decides what happens when the inputs hold nothing but reference blocks: without it
    // the site is dropped, with it the site is kept and marked referenceOnly. The second input has
    // no record and must not disturb either case.
    for (bool emitAll : {false, true}) {
        Records r;
        r.add("c1\t11\t.\tA\t<NON_REF>\t.\t.\tEND=20");
        r.add("");
        AlleleUnifier u;
        SiteAlleles s = u.unify(10, r.inputs, 0, kRef.data(), kRef.size(), emitAll);
        EXPECT_EQ(s.dropped, !emitAll);
        EXPECT_EQ(s.referenceOnly, emitAll);
        // A kept reference-only site still lists one merged allele, while a dropped one lists
        // none. The REF base is filled in both cases.
        EXPECT_EQ(u.mergedAlts.size(), emitAll ? 1u : 0u);
        EXPECT_EQ(std::string(s.ref.bases, size_t(s.ref.length)), "A");
    }
}

TEST(ConvelderSite, PruningKeepsTheBestScores) {
    // Lower scores are better, and slot 0 belongs to REF. In the first row alleles 2 and 3 tie at
    // -20 for the second place and the earlier one wins; the loser gets -2. A limit of 0 means no
    // limit. In the third row only the middle allele survives, and it is renumbered from 2 to 1.
    // In the last row the limit equals the number of alleles, so nothing is removed although the
    // scores are positive.
    struct Row {
        int maxAlts;
        std::vector<int> scores;  // over 0..n
        std::vector<int> idx;     // new idx of the three alts
    } rows[] = {
        {2, {0, -50, -20, -20}, {1, 2, -2}},
        {0, {0, -50, -20, -20}, {1, 2, 3}},
        {1, {0, -5, -50, 0}, {-2, 1, -2}},
        {3, {0, 1, 2, 3}, {1, 2, 3}},
    };
    for (const Row& row : rows) {
        Records r;
        r.add("c1\t11\t.\tA\tC,G,T\t.\t.\t.");
        AlleleUnifier u;
        u.unify(10, r.inputs, 0, kRef.data(), kRef.size(), false);
        // unify() has to run first, since it gives C, G and T the merged indexes 1 to 3 that
        // prune() then rewrites.
        u.prune(r.inputs, row.scores, row.maxAlts);
        std::vector<int> got;
        for (const InputAllele& a : r.inputs[0].alts) got.push_back(a.idx);
        EXPECT_EQ(got, row.idx) << row.maxAlts;
        // prune() shortens mergedAlts as well, so its size must equal the number of alleles that
        // still have a positive index.
        EXPECT_EQ(u.mergedAlts.size(), size_t(std::count_if(got.begin(), got.end(), [](int x) { return x > 0; })));
    }
}

// The two alternates differ in text (ACG. and AC.), so only their haplotypes can bring them
// together. The haplotypes start with TTTT and GGGG and agree from there to the end, which makes
// the common run exactly as long as run. A run of 20 bases merges them, and one of 19 does not.
TEST(ConvelderSite, BreakendsMergeByTheirHaplotypes) {
    const std::string common20 = "ACGTTGCAAGTCCATGACGT";
    for (int run : {19, 20}) {
        // Takes the last run bases of common20: all of them for 20, and all but the first for 19.
        const std::string shared = common20.substr(20 - size_t(run));
        Records r;
        // BNDHAP holds the haplotype and its CIGAR, split by "|". The CIGAR covers the four
        // leading bases too, so a run of 20 gives 24M, which the merge cuts down to 20M.
        r.add("c1\t11\t.\tA\tACG.\t.\t.\tBNDHAP=TTTT" + shared + "|" + std::to_string(4 + run) + "M");
        r.add("c1\t11\t.\tA\tAC.\t.\t.\tBNDHAP=GGGG" + shared + "|" + std::to_string(4 + run) + "M");
        AlleleUnifier u;
        u.unify(10, r.inputs, 0, kRef.data(), kRef.size(), false);
        EXPECT_EQ(u.mergedAlts.size(), run == 20 ? 1u : 2u) << run;
        if (run == 20) {
            EXPECT_EQ(r.inputs[1].alts[0].idx, 1);
            // The merged haplotype keeps the common run and its part of the CIGAR.
            EXPECT_EQ(u.bndHaps[0], shared + "|20M");
        }
    }
    // A breakend without its haplotype still gets a merged index.
    Records r;
    r.add("c1\t11\t.\tA\tAC.\t.\t.\t.");
    AlleleUnifier u;
    u.unify(10, r.inputs, 0, kRef.data(), kRef.size(), false);
    ASSERT_EQ(u.mergedAlts.size(), 1u);
    EXPECT_EQ(r.inputs[0].alts[0].idx, 1);
}

TEST(ConvelderSite, AlleleScores) {
    Records r;
    // With three alleles a diploid sample has six PL values in the order 0/0, 0/1, 1/1, 0/2, 1/2,
    // 2/2. S1 is best at 0/1 and has 50 at 0/0. S2 is best at 0/0, so it adds nothing to any
    // allele.
    r.add("c1\t11\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:PL\t0/1:50,0,60,90,90,90\t0/0:0,30,300,30,300,300");
    r.add("c1\t11\t.\tA\tG,<NON_REF>\t.\t.\t.\tGT:PL\t1/1:80,40,0,90,90,90");
    AlleleUnifier u;
    u.unify(10, r.inputs, 0, kRef.data(), kRef.size(), false);
    ASSERT_EQ(u.mergedAlts.size(), 2u);
    // One slot for REF and one for each merged allele, here C and G. addAlleleScores() adds to the
    // vector, so both inputs can share it.
    std::vector<int> scores(3, 0);
    const std::vector<std::string> names = {"S1", "S2", "S3"};
    // The list maps the sample columns of the input to positions in names: the two columns here
    // are S1 and S2, and the only column of the next input is S3.
    u.addAlleleScores(r.inputs[0], "c1", {0, 1}, names, scores);
    u.addAlleleScores(r.inputs[1], "c1", {2}, names, scores);
    // C: 0 - 50 from S1; G: 0 - 80 from S3; the NON_REF of input 1 stands
    // for G (not carried), but its genotypes score nothing here.
    EXPECT_EQ(scores, (std::vector<int>{0, -50, -80}));
    Records bad;
    // Five values fit no diploid sample with one alternate, which needs three. The message must
    // name the position counted from 1, the sample and the file.
    bad.add("c1\t11\t.\tA\tC\t.\t.\t.\tGT:PL\t0/1:50,0,60,1,2");
    AlleleUnifier v;
    v.unify(10, bad.inputs, 0, kRef.data(), kRef.size(), false);
    std::vector<int> s2(2, 0);
    try {
        v.addAlleleScores(bad.inputs[0], "c1", {0}, {"S9"}, s2, "in.g.vcf");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Convelder: Inconsistent PL length at c1:11 for sample S9 of in.g.vcf\n");
    }
}

// parseGT() returns the separator, or 0 when the text holds a single allele, and it replaces the
// contents of g.alleles on each call. A lone "." leaves the list empty while "./." gives two REF
// alleles, so the list alone does not tell a missing diploid call from 0/0.
TEST(ConvelderSite, TextReaders) {
    VcfGenotype g;
    EXPECT_EQ(parseGT("0|1", 3, g), '|');
    EXPECT_EQ(g.alleles, (std::vector<int>{0, 1}));
    EXPECT_EQ(parseGT("1", 1, g), 0);
    EXPECT_EQ(g.alleles, (std::vector<int>{1}));
    EXPECT_EQ(parseGT(".", 1, g), 0);
    EXPECT_TRUE(g.alleles.empty());
    EXPECT_EQ(parseGT("0/0/1", 5, g), '/');
    EXPECT_EQ(g.alleles.size(), 3u);
    // A missing allele and one that is no number count as REF.
    EXPECT_EQ(parseGT("1/.", 3, g), '/');
    EXPECT_EQ(g.alleles, (std::vector<int>{1, 0}));
    EXPECT_EQ(parseGT("x|1", 3, g), '|');
    EXPECT_EQ(g.alleles, (std::vector<int>{0, 1}));
    EXPECT_EQ(parseGT("./.", 3, g), '/');
    EXPECT_EQ(g.alleles, (std::vector<int>{0, 0}));
    std::vector<int> v;
    EXPECT_EQ(parseIntList("10,3,1", 6, v), VcfNumber::Ok);
    EXPECT_EQ(v, (std::vector<int>{10, 3, 1}));
    // A lone "." is an accepted, empty list. The same sign among numbers is reported as Missing
    // below, also with an empty list, so the caller needs the return value to tell the two apart.
    EXPECT_EQ(parseIntList(".", 1, v), VcfNumber::Ok);
    EXPECT_TRUE(v.empty());
    // A "." value is the list missing; others are read whole and named.
    EXPECT_EQ(parseIntList("0,.,30", 6, v), VcfNumber::Missing);
    EXPECT_TRUE(v.empty());
    std::string bad;
    EXPECT_EQ(parseIntList("1,x", 3, v, &bad), VcfNumber::NotANumber);
    EXPECT_EQ(bad, "x");
    EXPECT_EQ(parseIntList("0,3x,9", 6, v, &bad), VcfNumber::NotANumber);
    EXPECT_EQ(bad, "3x");
    // An empty item between two commas is refused and not skipped, since skipping it would shift
    // the values behind it to other alleles.
    EXPECT_EQ(parseIntList("0,,9", 4, v, &bad), VcfNumber::NotANumber);
    EXPECT_EQ(bad, "");
    // The value is a well-formed number but larger than a 32-bit int can hold, so it gets its own
    // result and does not wrap around.
    EXPECT_EQ(parseIntList("0,99999999999", 13, v, &bad), VcfNumber::OutOfRange);
    EXPECT_EQ(bad, "99999999999");
    // The empty field between the two colons counts, which keeps later fields at their positions.
    EXPECT_EQ(splitField("a:b::c", 6, ':').size(), 4u);
}

// The range from..to is half-open and counts query bases; the returned offset counts reference
// bases before the kept part. For 5M2D5M and 3..8, two bases of the first run, the deletion and
// three bases of the second run remain, at offset 3. From 5 the offset is 7, as the skipped
// deletion uses two reference bases. In 3M4I3M the inserted base before 4 uses none, so the offset
// stays 3. Soft-clipped bases count as query bases.
TEST(ConvelderSite, ClipQuery) {
    struct Row {
        const char* cigar;
        int from, to;
        const char* kept;
        int offset;
    } rows[] = {
        {"10M", 2, 5, "3M", 2},
        {"5M2D5M", 3, 8, "2M2D3M", 3},
        {"5M2D5M", 5, 10, "5M", 7},  // a deletion exactly at from is skipped
        {"3M4I3M", 4, 8, "3I1M", 3},
        {"2S8M", 0, 4, "2S2M", 0},
        {"10M", 0, 10, "10M", 0},
    };
    for (const Row& r : rows) {
        Cigar c(r.cigar);
        // clipQuery() changes the Cigar in place, so toString() has to be read after it.
        EXPECT_EQ(c.clipQuery(r.from, r.to), r.offset) << r.cigar << " " << r.from;
        EXPECT_EQ(c.toString(), r.kept) << r.cigar << " " << r.from;
    }
}

namespace {

// Genotypes of ploidy p over alleles 0..n in VCF order, enumerated without
// GenotypeIndex: a1 <= a2 <= ... <= ap, the last allele varying slowest.
std::vector<std::vector<int>> genotypes(int n, int p) {
    std::vector<std::vector<int>> out;
    std::vector<int> a(size_t(p), 0);
    // Fills the tuple from its last position to its first. The allele chosen at one position
    // limits the one before it, so the tuples come out sorted. For n = 1 and p = 2 the order is
    // {0,0}, {0,1}, {1,1}.
    std::function<void(int, int)> rec = [&](int pos, int maxAllele) {
        if (pos < 0) {
            out.push_back(a);
            return;
        }
        for (int v = 0; v <= maxAllele; ++v) {
            a[size_t(pos)] = v;
            rec(pos - 1, v);
        }
    };
    rec(p - 1, n);
    return out;
}

// Takes g by value because it sorts it. Mapping alleles can break the order: {1,2} may become
// {2,1}, which is the same genotype but is listed only as {1,2}.
size_t positionOf(const std::vector<std::vector<int>>& order, std::vector<int> g) {
    std::sort(g.begin(), g.end());
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == g) return i;
    // Not found gives the largest size_t, so a caller that indexes with the result must pass a
    // genotype that is in the list.
    return size_t(-1);
}

// Runs one sample called "S" through unify() and mergeSampleFormats() and keeps the results for
// the test. All work is done in the constructor, so an error in the sample data is thrown from
// there.
struct SampleCase {
    Records r;
    AlleleUnifier u;
    std::vector<int> P;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<MergedSample> ms;
    double contribution = 0;

    // All lines take part in the merge of alleles, but only the record numbered input gives the
    // sample. The other lines bring in merged alleles that this record does not carry.
    SampleCase(const std::vector<std::string>& lines, size_t input) {
        for (const auto& l : lines) r.add(l);
        u.unify(10, r.inputs, 0, kRef.data(), kRef.size(), true);
        // The output vectors need their one entry before the call, because the column map {0}
        // sends the first column of the record to output sample 0.
        gls.resize(1);
        ms.resize(1);
        contribution = mergeSampleFormats(r.inputs[input], "c1", {0}, int(u.mergedAlts.size()), P, gls, ms, {"S"},
                                          "in.g.vcf");
    }
};

}  // namespace

TEST(ConvelderSite, MapLikelihoodsMatchesBruteForce) {
    std::mt19937 rng(17);
    for (int p = 1; p <= 4; ++p)
        for (int trial = 0; trial < 20; ++trial) {
            const int a = 1 + int(rng() % 3), n = 1 + int(rng() % 3);
            std::vector<int> P(size_t(n) + 1);
            // REF reads REF. Each merged alternate may read any allele of the record, REF
            // included, and several may read the same one.
            P[0] = 0;
            for (int k = 1; k <= n; ++k) P[size_t(k)] = int(rng() % unsigned(a + 1));
            const auto recOrder = genotypes(a, p);
            std::vector<int> pl;
            for (size_t i = 0; i < recOrder.size(); ++i) pl.push_back(int(rng() % 1000));
            std::vector<double> got;
            mapLikelihoods(P, pl, p, a, n, got);
            const auto mergedOrder = genotypes(n, p);
            // An ASSERT, since the loop below indexes got by the size of the merged order.
            ASSERT_EQ(got.size(), mergedOrder.size());
            for (size_t g = 0; g < mergedOrder.size(); ++g) {
                std::vector<int> rec;
                for (int x : mergedOrder[g]) rec.push_back(P[size_t(x)]);
                // A PL of 30 stands for a log10 likelihood of -3, hence the factor -0.1. Each
                // merged genotype takes the value of the record genotype that its alleles map to.
                EXPECT_DOUBLE_EQ(got[g], pl[positionOf(recOrder, rec)] * -0.1) << p << " " << g;
            }
        }
}

TEST(ConvelderSite, SampleFormatsInMergedOrder) {
    const std::string G = "c1\t11\t.\tA\tG\t.\t.\t.\tGT\t0/1";
    const std::string T = "c1\t11\t.\tA\tT\t.\t.\t.\tGT\t0/1";
    // A reference block with GQ 40 at a site of G and T.
    {
        SampleCase c({G, T, "c1\t11\t.\tA\t<NON_REF>\t.\t.\tEND=20\tGT:GQ\t0/0:40"}, 2);
        // A negative gq is a code for how the likelihoods were made, not a quality. The GQ of 40
        // shows up in the likelihoods below.
        EXPECT_EQ(c.ms[0].gq, -6);
        std::vector<double> want;
        // The order is 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. One alternate copy costs the GQ, 40, and two
        // copies cost ten times that, whichever alternates they are.
        for (int v : {0, 40, 400, 40, 400, 400}) want.push_back(v * -0.1);
        EXPECT_EQ(c.gls[0].likelihoods, want);
        EXPECT_EQ(c.contribution, 0);
    }
    // GT 0/1 without PL or GQ at a site of G and T.
    {
        SampleCase c({G, "c1\t11\t.\tA\tT\t.\t.\t.\tGT\t0/0"}, 0);
        EXPECT_EQ(c.ms[0].gq, -7);
        std::vector<double> want;
        // The called 0/1 gets 0. Genotypes that differ from it in one allele get 30, among them
        // 0/0, 1/1, 0/2 and 1/2. Only 2/2 differs in both and gets 300.
        for (int v : {30, 0, 30, 30, 30, 300}) want.push_back(v * -0.1);
        EXPECT_EQ(c.gls[0].likelihoods, want);
    }
    // AD through NON_REF: merged G then C.
    {
        SampleCase c({G, "c1\t11\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:AD\t0/1:10,3,1"}, 1);
        // The record counts 10 for A, 3 for C and 1 for <NON_REF>. G is not in the record and
        // takes the <NON_REF> count, so the order REF, G, C gives 10, 1, 3.
        EXPECT_EQ(c.ms[0].ad, (std::vector<int>{10, 1, 3}));
    }
    // GT 1|0 whose alt is merged allele 2: phase 1; a "." column has no data.
    {
        SampleCase c({G, "c1\t11\t.\tA\tC\t.\t.\t.\tGT\t1|0"}, 1);
        // Phase 1 says that the higher allele is written first. The counts run over REF, G and C,
        // so the record's allele 1 is counted in the last slot.
        EXPECT_EQ(c.ms[0].phase, 1);
        EXPECT_EQ(c.ms[0].alleleCounts, (std::vector<int>{1, 0, 1}));
        SampleCase dot({G, "c1\t11\t.\tA\tC\t.\t.\t.\tGT\t."}, 1);
        // Ploidy 0 together with empty counts marks a sample without data at this site.
        EXPECT_EQ(dot.gls[0].ploidy, 0);
        EXPECT_TRUE(dot.ms[0].alleleCounts.empty());
    }
    // ML gives the call, GQ from the best genotype and the contribution from H.
    {
        SampleCase c({"c1\t11\t.\tA\tG\t.\t.\t.\tGT:ML\t./.:0.1,0.8,0.1"}, 0);
        EXPECT_EQ(c.ms[0].gq, 7);  // -10 log10(1 - 0.8)
        EXPECT_EQ(c.ms[0].alleleCounts, (std::vector<int>{1, 1}));
        EXPECT_EQ(c.ms[0].phase, -1);
        // The 0/0 probability is 0.1, and -10 log10(0.1) is 10. The GT text is missing here, so
        // the call 0/1 above can only come from ML.
        EXPECT_NEAR(c.contribution, 10.0, 1e-9);
        ASSERT_EQ(c.ms[0].extraFormats.size(), 1u);
        EXPECT_EQ(c.ms[0].extraFormats[0].first, "ML");
    }
    // DP replaced by MIN_DP; passed-through keys kept.
    {
        SampleCase c({"c1\t11\t.\tA\tG\t.\t.\t.\tGT:DP:MIN_DP:XX\t0/1:12:7:abc"}, 0);
        // MIN_DP is 7 and DP is 12; the lower bound of the block is what the merged sample
        // reports.
        EXPECT_EQ(c.ms[0].dp, 7);
        ASSERT_EQ(c.ms[0].extraFormats.size(), 2u);
        EXPECT_EQ(c.ms[0].extraFormats[1], (std::pair<std::string, std::string>("XX", "abc")));
    }
}

// With one alternate a diploid sample needs three PL or ML values and two AD values, and SAC needs
// four; each of the first rows breaks one of these. The corrupted column has two values for a
// single FORMAT key, and 0/3 names an allele the record does not have.
TEST(ConvelderSite, InconsistentSampleData) {
    struct Row {
        const char* line;
        const char* message;
    } rows[] = {
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:PL\t0/1:0,1,2,3,4", "Inconsistent PL length at c1:11 for sample S of in.g.vcf\n"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:AD\t0/1:1,2,3", "Inconsistent AD length at c1:11 for sample S of in.g.vcf\n"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:SAC\t0/1:1,2,3", "Inconsistent SAC length at c1:11 for sample S of in.g.vcf\n"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:ML\t0/1:0.5,0.5", "Inconsistent ML length at c1:11 for sample S of in.g.vcf\n"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT\t0/1:9", "FORMAT column corrupted at c1:11 for sample S of in.g.vcf\n"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT\t0/3", "Invalid GT at c1:11 for sample S of in.g.vcf"},
        // a value that is no number: the value, its sample, record and file
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:GQ\t0/1:9x", "Invalid FORMAT GQ value \"9x\" of sample S at c1:11 of in.g.vcf"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:DP\t0/1:abc", "Invalid FORMAT DP value \"abc\" of sample S at c1:11 of in.g.vcf"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:MIN_DP\t0/1:1e3",
         "Invalid FORMAT MIN_DP value \"1e3\" of sample S at c1:11 of in.g.vcf"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:PL\t0/1:0,6x,9", "Invalid FORMAT PL value \"6x\" of sample S at c1:11 of in.g.vcf"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:AD\t0/1:5,x", "Invalid FORMAT AD value \"x\" of sample S at c1:11 of in.g.vcf"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:SAC\t0/1:1,2,3,4x",
         "Invalid FORMAT SAC value \"4x\" of sample S at c1:11 of in.g.vcf"},
        {"c1\t11\t.\tA\tG\t.\t.\t.\tGT:ML\t0/1:0.5,0.0x,0.5",
         "Invalid FORMAT ML value \"0.0x\" of sample S at c1:11 of in.g.vcf"},
    };
    for (const Row& row : rows) {
        try {
            SampleCase c({row.line}, 0);
            // ADD_FAILURE() lets the loop go on to the remaining rows, where FAIL() would leave
            // the test at the first one.
            ADD_FAILURE() << "no error for " << row.line;
        } catch (const RuntimeError& e) {
            // An error of the joint caller, as its other refusals print.
            std::string want = row.message;
            // Some rows end in a line break and some do not. It is taken off here so that exactly
            // one is added below.
            if (want.back() == '\n') want.pop_back();
            EXPECT_EQ(std::string(e.what()), "Error: Convelder: " + want + "\n");
        }
    }
}

// The ML values belong to 0/0, 0/1, 1/1, 0/2, 1/2, 2/2 of the record. Merged 0/1 (REF, G) reads
// record 0/2 and gets 0.1, while merged 0/2 (REF, C) reads record 0/1 and gets 0.6. In the same
// way merged 1/1 reads 2/2 and merged 2/2 reads 1/1.
TEST(ConvelderSite, WrittenSampleFormats) {
    // Merged G and C; the record carries C and NON_REF with DP only, and ML.
    SampleCase c({"c1\t11\t.\tA\tG\t.\t.\t.\tGT\t0/1",
                  "c1\t11\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:DP:ML\t0/1:9:0.1,0.6,0.05,0.1,0.1,0.05"},
                 1);
    VariantContext out;
    // The return value is the depth of the samples written, here the DP of the only one.
    EXPECT_EQ(writeSampleFormats(out, {"S"}, {0}, c.u.mergedAlts, c.P, c.gls, c.ms), 9);
    EXPECT_EQ(out.format["S"]["DP"], (std::vector<std::string>{"9"}));
    // The record has no AD, so the whole depth is put on REF and each alternate gets 0.
    EXPECT_EQ(out.format["S"]["AD"], (std::vector<std::string>{"9", "0", "0"}));
    // Merged diploid order over (REF, G, C): G reads NON_REF (record allele 2), C is record allele 1.
    EXPECT_EQ(out.format["S"]["ML"],
              (std::vector<std::string>{"0.1", "0.1", "0.05", "0.6", "0.1", "0.05"}));
    // A removed merged allele is skipped.
    std::vector<AlleleUnifier::Merged> removed = c.u.mergedAlts;
    // Length 0 marks a merged allele as removed while it keeps its place, so the indexes of the
    // alleles behind it do not change.
    removed[0].length = 0;
    VariantContext out2;
    // With ad empty the values are made from the depth, this time for REF and C only.
    c.ms[0].ad.clear();
    writeSampleFormats(out2, {"S"}, {0}, removed, c.P, c.gls, c.ms);
    EXPECT_EQ(out2.format["S"]["AD"], (std::vector<std::string>{"9", "0"}));
    // Only the genotypes without G remain: 0/0, 0/2 and 2/2 of the merged order. Their values are
    // copied and not scaled up, so they no longer sum to 1.
    EXPECT_EQ(out2.format["S"]["ML"], (std::vector<std::string>{"0.1", "0.6", "0.05"}));
}

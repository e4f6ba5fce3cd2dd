// Somatic genotyping of a region in pieces: contamination downsampling, the
// alleles and per-allele likelihoods of a position, and the site decisions
// (gate, emitted alleles, trimming, allele fractions, population allele
// frequency).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/stats/ContaminationDownsample.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/onco/hapsomatic/SomaticGenotype.h"
#include "algo/onco/hapsomatic/SomaticSiteAlleles.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Three significant digits, so a frequency of 0.2 can be compared as the text "0.699" after the
// -log10, without choosing a tolerance.
std::string g3(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}
const double kInf = std::numeric_limits<double>::infinity();
// A read takes part in genotyping when both filter bits and the event-overlap bit are set. The
// tests compare whole status values against these masks, so an extra or stale bit also fails them.
constexpr int kPass = CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD_FILTER;
constexpr int kTakesPart = kPass | CLIP_OVERLAPS_EVENT;

// Reads of two samples (tumor sample index 0), with their clips.
struct Reads {
    ReadGroup tumor, normal;
    // Names and reads sit in deques because qname points into a stored string and each clip is
    // built on a pointer to its Read. Growing a deque at the end leaves its elements in place,
    // while a growing vector would move them. For the same reason an instance must not be copied:
    // rg points at its own two groups.
    std::deque<std::string> names;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    Reads() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
    }
    // A read of len bases at [pos, pos + len), clipped to [soff, eoff).
    void add(bool isTumor, Locus pos, int len = 100, const std::string& name = "", uint16_t flag = 0, int soff = 0,
             int eoff = -1) {
        // An empty name becomes r0, r1 and so on from the read count before this read is appended,
        // so unnamed reads never pair up. Giving two reads the same name is how a test makes them
        // one fragment.
        names.push_back(name.empty() ? "r" + std::to_string(reads.size()) : name);
        reads.emplace_back();
        Read& r = reads.back();
        r.qname = names.back().c_str();
        r.len = len;
        r.pos = pos;
        r.end = pos + Locus(len);
        r.flag = flag;
        r.rg = isTumor ? &tumor : &normal;
        ReadClip c(&r);
        c.soff = soff;
        // A negative eoff means no clipping at the right end. The window stays half-open, like pos
        // and end.
        c.eoff = eoff < 0 ? len : eoff;
        c.sloc = pos + Locus(soff);
        c.eloc = pos + Locus(c.eoff);
        clips.push_back(c);
    }
};

// A site of nAllele columns whose reads favour the listed columns by 1.0.
struct Site {
    Reads reads;
    // One row of nAllele values per read, appended in the same order as reads and status, so read
    // r starts at r * nAllele.
    std::vector<double> lik;
    std::vector<int> status;
    std::vector<std::pair<std::string, int>> texts;
    int nAllele;
    explicit Site(int n) : nAllele(n) {
        // The texts are A, C, CC, CCC and so on: distinct and in ascending order, with REF in
        // column 0.
        texts.emplace_back("A", 0);
        for (int k = 1; k < n; ++k) texts.emplace_back(std::string(size_t(k), 'C'), k);
    }
    // The favoured column gets -1 and the others -1 - margin, so margin is exactly the lead of the
    // best allele. The downsampling tests use 0.2 and less for reads that must not count as
    // informative.
    void add(bool isTumor, int favoured, double margin = 1.0, int flags = kTakesPart) {
        reads.add(isTumor, 100);
        for (int a = 0; a < nAllele; ++a) lik.push_back(a == favoured ? -1.0 : -1.0 - margin);
        status.push_back(flags);
    }
    // The view points at this object's vectors, so the Site must outlive it. Status is left out
    // and passed separately, which lets one site be downsampled several times on copies of its
    // flags.
    ContaminationSite view() const {
        ContaminationSite s;
        s.clips = &reads.clips;
        s.likelihoods = &lik;
        s.nAllele = nAllele;
        s.alleleTexts = &texts;
        s.tumorIndex = 0;
        s.tumorName = "T";
        s.normalName = "N";
        return s;
    }
    // Counts the sample's participating reads that lack the kept bit. This means "removed" only
    // after downsampling has run on that sample; before that, every participating read would be
    // counted.
    int removed(bool tumor) const {
        int n = 0;
        for (size_t r = 0; r < status.size(); ++r)
            if ((reads.reads[r].rg == &reads.tumor) == tumor && (status[r] & kTakesPart) == kTakesPart &&
                !(status[r] & CLIP_KEPT_BY_DOWNSAMPLING))
                ++n;
        return n;
    }
};

TEST(ContaminationDownsample, TargetOfTheWorkedExample) {
    const std::vector<std::pair<std::string, int>> texts{{"A", 0}, {"C", 1}, {"G", 2}};
    // In these four cases the cost is the total less the largest count: 63 - 50 = 13, 61 - 49 =
    // 12, and 60 - 50 = 10 twice.
    EXPECT_EQ(contaminationRemovalCost({50, 10, 3}, 63), 13);
    EXPECT_EQ(contaminationRemovalCost({49, 9, 3}, 61), 12);
    EXPECT_EQ(contaminationRemovalCost({50, 7, 3}, 60), 10);
    EXPECT_EQ(contaminationRemovalCost({50, 10, 0}, 60), 10);
    // Three reads must go. Taking them from C or from G both brings the cost from 13 to 10, and
    // one each from A and C only to 12. The tie goes to C, the earlier allele.
    EXPECT_EQ(contaminationTarget({50, 10, 3}, 63, 3, texts, 3), (std::vector<int>{50, 7, 3}));
    // nothing to remove, or no candidate strictly better: the counts stay
    EXPECT_EQ(contaminationTarget({50, 10, 3}, 63, 0, texts, 3), (std::vector<int>{50, 10, 3}));
    // An even split is kept. Its cost therefore cannot be the total less the largest count, since
    // {9, 10} would then win with 9 against 10.
    EXPECT_EQ(contaminationTarget({10, 10}, 20, 1, {{"A", 0}, {"C", 1}}, 2), (std::vector<int>{10, 10}));
}

TEST(ContaminationDownsample, NumberRemovedFromTheFraction) {
    struct Case {
        int informative;
        double fraction;
        int removed;
    };
    // The product is cut to a whole number: 100 * 0.05 gives 5, 40 * 0.1 gives 4, but 19 * 0.05 =
    // 0.95 gives 0.
    for (const Case& c : {Case{100, 0.05, 5}, Case{19, 0.05, 0}, Case{40, 0.1, 4}}) {
        // The mode decides which reads go, not how many, so both must give the same count.
        for (int mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.informative << " reads, mode " << mode);
            Site s(2);
            // REF-heavy site with a few ALT reads: the removal takes ALT reads
            for (int r = 0; r < c.informative; ++r) s.add(true, r < c.informative - 10 ? 0 : 1);
            // These follow the tumor reads, so their indexes start at c.informative. A call for
            // the tumor must not even set the kept bit on them, which is why their status is
            // compared for equality.
            for (int r = 0; r < 5; ++r) s.add(false, 1);
            ContaminationRule rule;
            rule.mode = mode;
            contaminationDownsample(rule, s.view(), true, c.fraction, s.status, nullptr);
            EXPECT_EQ(s.removed(true), c.removed);
            // the other sample is left alone
            for (size_t r = size_t(c.informative); r < s.status.size(); ++r) EXPECT_EQ(s.status[r], kTakesPart);
        }
    }
}

TEST(ContaminationDownsample, ModesPickTheirReads) {
    Site s(2);
    for (int r = 0; r < 60; ++r) s.add(true, r % 6 == 0 ? 1 : 0);  // 50 REF, 10 ALT
    ContaminationRule first;
    first.mode = 0;
    // Downsampling writes its result into the flags, so each run starts from its own copy of the
    // untouched status.
    std::vector<int> a = s.status;
    contaminationDownsample(first, s.view(), true, 0.1, a, nullptr);
    // six to remove, all from the ALT allele (cost 10 -> 4): its first six reads
    std::vector<int> gone;
    for (int r = 0; r < 60; ++r)
        if (!(a[size_t(r)] & CLIP_KEPT_BY_DOWNSAMPLING)) gone.push_back(r);
    EXPECT_EQ(gone, (std::vector<int>{0, 6, 12, 18, 24, 30}));
    // The rule is left at its defaults here. Two runs must agree bit for bit, but the test does
    // not pin which ALT reads are chosen, only that six go and that all are ALT (index divisible
    // by 6).
    ContaminationRule seeded;
    std::vector<int> b = s.status, c = s.status;
    contaminationDownsample(seeded, s.view(), true, 0.1, b, nullptr);
    contaminationDownsample(seeded, s.view(), true, 0.1, c, nullptr);
    EXPECT_EQ(b, c);
    int removed = 0;
    for (int r = 0; r < 60; ++r)
        if (!(b[size_t(r)] & CLIP_KEPT_BY_DOWNSAMPLING)) {
            ++removed;
            EXPECT_EQ(r % 6, 0) << r;
        }
    EXPECT_EQ(removed, 6);
}

TEST(ContaminationDownsample, SeededChoiceWrapsForLargeCounts) {
    // 32719 x 70000 passes 2^31: the state wraps and still removes exactly
    // the target's share.
    Site s(2);
    // 7000 of the reads are ALT, so the 700 to remove (70000 * 0.01) fit within that allele. Only
    // their number is checked.
    for (int r = 0; r < 70000; ++r) s.add(true, r % 10 == 0 ? 1 : 0);
    ContaminationRule rule;
    contaminationDownsample(rule, s.view(), true, 0.01, s.status, nullptr);
    EXPECT_EQ(s.removed(true), 700);
}

TEST(ContaminationDownsample, AmbiguousReadsAndFractionZeroAreKept) {
    Site s(2);
    for (int r = 0; r < 40; ++r) s.add(true, 1, r < 20 ? 0.2 : 1.0);  // 20 within 0.2: not informative
    s.add(true, 0, 1.0, kPass);                                          // not over the event: untouched
    // The normal has a fraction of 0, yet its reads must still receive the kept bit; without it
    // they would look the same as removed reads.
    for (int r = 0; r < 10; ++r) s.add(false, 0, 0.1);
    std::string debug;
    // The tumor fraction comes first, then the normal's. Only the 20 reads with a margin of 1.0
    // are informative, so 20 * 0.5 asks for 10 removals.
    downsampleForContamination(ContaminationRule(), s.view(), 0.5, 0.0, s.status, &debug);
    for (int r = 0; r < 20; ++r) EXPECT_TRUE(s.status[size_t(r)] & CLIP_KEPT_BY_DOWNSAMPLING) << r;
    EXPECT_EQ(s.status[40], kPass);
    for (size_t r = 41; r < s.status.size(); ++r) EXPECT_TRUE(s.status[r] & CLIP_KEPT_BY_DOWNSAMPLING);
    // half of the 20 informative reads, all of one allele: the cost is 0
    // already, so nothing is removed
    EXPECT_EQ(s.removed(true), 0);
    EXPECT_NE(debug.find("contaminationDownsampling for sample T with frac 0.500000 nAllele=2\n"), std::string::npos);
    EXPECT_NE(debug.find("totalValidRead 20 numReadsToRemove 10\n"), std::string::npos);
    // This text is expected although no read is removed, so it does not show that a removal took
    // place.
    EXPECT_NE(debug.find("read filtered by contamination downsample\n"), std::string::npos);
}

// ---- alleles and likelihoods of a position

struct Region {
    // The base at position p is "ACGT"[p % 4]: position 10 is G followed by TA, and position 20 is
    // A.
    std::string ref = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTAC";
    // Holds the ALT bases that the alleles point to. A deque keeps each string in place; moving a
    // short string could move its characters and leave an allele pointing at freed memory.
    std::deque<std::string> text;
    RegionVarMap vars;
    const char* keep(const std::string& s) {
        text.push_back(s);
        return text.back().c_str();
    }
    // Records that haplotype hap carries the event; -1 stands for an event that no haplotype
    // carries. REF is a stretch of the region's own reference, so refLength must stay inside it.
    RegionVariant& add(uint32_t pos, int hap, int refLength, const std::string& alt, bool indel) {
        RegionVariant v;
        v.index = hap;
        v.ref = PHMMAllele(ref.c_str() + pos, refLength);
        v.alt = PHMMAllele(keep(alt), int32_t(alt.size()), indel ? kSomaticIndelMark : 0);
        vars[pos].push_back(v);
        return vars[pos].back();
    }
    // An ALT of length 0 marks a haplotype that has neither the reference nor a called base here.
    void span(uint32_t pos, int hap) {
        RegionVariant v;
        v.index = hap;
        v.ref = PHMMAllele(nullptr, 1, 0);
        v.alt = PHMMAllele(nullptr, 0, 0);
        vars[pos].push_back(v);
    }
};

// hap rows: one row per read, H columns.
bool build(Region& g, uint32_t pos, Reads& reads, size_t H, const std::vector<double>& hapRows,
           std::vector<int>& status, SomaticSite& site, const FragmentRows* frags,
           const std::vector<RegionVariant>* given = nullptr) {
    // The size is taken from all of the region's variants, so they must be added before this call.
    // The range 0 to 1000 covers the positions used in these tests.
    site.startRegion(alleleBufferSize(0, 1000, g.vars));
    return buildAlleleLikelihoods(pos, reads.clips, H, g.vars[pos], given, g.ref.c_str() + pos, hapRows, frags,
                                  status, site);
}

TEST(SomaticSiteAlleles, OnlyAnEmptyAltYieldsNothing) {
    Region g;
    g.span(10, 1);
    Reads reads;
    reads.add(true, 0);
    std::vector<int> status{kPass};
    SomaticSite site;
    EXPECT_FALSE(build(g, 10, reads, 2, {-1, -1}, status, site, nullptr));
}

TEST(SomaticSiteAlleles, SharedAltAndExtendedInsertion) {
    Region g;
    // hap 1 and hap 3 carry the same SNV; hap 2 an insertion (REF 1) beside
    // hap 4's 3-base deletion; hap 5 spans the position
    g.add(10, 1, 1, "T", false);
    g.add(10, 2, 1, "GAA", true);
    g.add(10, 3, 1, "T", false);
    g.add(10, 4, 3, "C", true);
    g.span(10, 5);
    // An upper bound taken per haplotype: T with two extension bases is 3, counted for hap 1 and
    // again for hap 3, GAA with two is 5, the deletion is 1 and the spanning entry 0.
    EXPECT_EQ(alleleBufferSize(0, 100, g.vars), size_t(3 + 3 + 5 + 1));
    Reads reads;
    reads.add(true, 0);
    std::vector<int> status{kPass};
    SomaticSite site;
    // Indexed by haplotype, 0 to 6. Haplotypes 0 and 6 have no event at this position and so fall
    // to REF.
    const std::vector<double> rows{-5, -1, -2, -3, -4, -6, -7};
    ASSERT_TRUE(build(g, 10, reads, 7, rows, status, site, nullptr));
    ASSERT_EQ(site.alleles.size(), 4u);
    const std::string refAfter = g.ref.substr(11, 2);  // the two bases after the anchor
    // The longest REF at the position, that of the deletion, becomes the site's REF. Alleles with
    // a shorter REF are extended by the missing bases, and tag holds how many were added: 3 - 1 =
    // 2.
    EXPECT_EQ(site.refLength, 3);
    EXPECT_EQ(std::string(site.refBases, 3), g.ref.substr(10, 3));
    EXPECT_EQ(std::string(site.alleles[0].bases, 3), "T" + refAfter);
    EXPECT_EQ(site.alleles[0].tag, 2);
    EXPECT_EQ(std::string(site.alleles[1].bases, 5), "GAA" + refAfter);
    EXPECT_EQ(site.alleles[1].tag, 2);
    // the deletion is copied with the REF's first base and no extension
    EXPECT_EQ(std::string(site.alleles[2].bases, 1), g.ref.substr(10, 1));
    EXPECT_EQ(site.alleles[2].tag, 0);
    // The spanning haplotype keeps a column of its own with no bases, so its likelihood is not
    // credited to REF.
    EXPECT_EQ(site.alleles[3].length, 0);
    EXPECT_EQ(site.hapLists, (std::vector<std::vector<int>>{{0, 6}, {1, 3}, {2}, {4}, {5}}));
    // best haplotype per allele column
    const double* row = site.alleleLikelihoods.data();
    // REF takes max(-5, -7) = -5 from haplotypes 0 and 6, and the shared SNV takes max(-1, -3) =
    // -1 from 1 and 3. The other columns have one haplotype each.
    EXPECT_EQ(std::vector<double>(row, row + 5), (std::vector<double>{-5, -1, -2, -4, -6}));
    EXPECT_EQ(site.forcedAlleles, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(site.alleleTexts.front(), std::make_pair(g.ref.substr(10, 3), 0));
    EXPECT_EQ(site.alleleTexts.size(), 5u);
    EXPECT_EQ(site.alleleTexts[1], std::make_pair(std::string(), 4));  // the empty text sorts first
}

TEST(SomaticSiteAlleles, UncarriedGivenAlleleIsForcedAtMinusInfinity) {
    Region g;
    g.add(20, 1, 1, "G", false);
    g.add(20, -1, 1, "T", false);
    std::vector<RegionVariant> given{g.vars[20][1]};
    Reads reads;
    reads.add(true, 0);
    std::vector<int> status{kPass};
    SomaticSite site;
    ASSERT_TRUE(build(g, 20, reads, 2, {-3, -1}, status, site, nullptr, &given));
    // This list has no entry for REF: index 1 here is the allele T, which is column 2 in hapLists
    // and in the likelihood row.
    EXPECT_EQ(site.forcedAlleles, (std::vector<int>{0, 1}));
    EXPECT_TRUE(site.hapLists[2].empty());
    // The best over an empty haplotype list is minus infinity, which differs from the NaN used for
    // a read without a row.
    EXPECT_EQ(site.alleleLikelihoods[2], -kInf);
    EXPECT_EQ(site.alleleLikelihoods[1], -1);
}

TEST(SomaticSiteAlleles, ReadWindowsAtThePosition) {
    Region g;
    g.add(30, 1, 1, "G", false);
    Reads reads;
    // windows [pos - 2, pos + len + 2): ends at 30, and at 31
    reads.add(true, 0, 28);
    reads.add(true, 0, 29);
    std::vector<int> status{kPass, kPass};
    SomaticSite site;
    ASSERT_TRUE(build(g, 30, reads, 2, {-1, -2, -1, -2}, status, site, nullptr));
    EXPECT_TRUE(std::isnan(site.alleleLikelihoods[0]));
    EXPECT_EQ(status[0], kPass);
    EXPECT_EQ(site.alleleLikelihoods[2], -1);
    EXPECT_EQ(status[1], kTakesPart);
}

TEST(SomaticSiteAlleles, IndependentMatesRows) {
    struct Case {
        int flags;
        bool over;
        bool scored;
        int status;
        bool row;
    };
    // Overlap and row are decided separately. A read failing the likelihood filter, or one without
    // scores, still gets the overlap bit but no row. The last case also shows that annotate and
    // kept bits left from earlier work are cleared.
    const Case cases[] = {
        {kPass, true, true, kTakesPart, true},
        {CLIP_PASS_BASE_FILTER, true, true, CLIP_PASS_BASE_FILTER | CLIP_OVERLAPS_EVENT, false},
        {kPass, false, true, kPass, false},
        {kPass | CLIP_ANNOTATE | CLIP_KEPT_BY_DOWNSAMPLING, true, false, kTakesPart, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " over " << c.over << " scored " << c.scored);
        Region g;
        g.add(30, 1, 1, "G", false);
        Reads reads;
        reads.add(true, c.over ? 0 : 200);
        std::vector<int> status{c.flags};
        SomaticSite site;
        // A NaN in the haplotype row marks a read that was not scored.
        ASSERT_TRUE(build(g, 30, reads, 2, {c.scored ? -1 : kNaN, -2}, status, site, nullptr));
        EXPECT_EQ(status[0], c.status);
        EXPECT_EQ(!std::isnan(site.alleleLikelihoods[0]), c.row);
        EXPECT_TRUE(site.fragmentLikelihoods.empty());
    }
}

TEST(SomaticSiteAlleles, FragmentsOfAName) {
    Reads reads;
    reads.add(true, 0, 100, "pair");
    reads.add(true, 300, 100, "pair");
    reads.add(true, 0, 100, "three");
    reads.add(true, 50, 100, "three", 0x100);  // secondary
    reads.add(true, 500, 100, "three");
    reads.add(true, 0, 100, "single");
    reads.add(true, 0, 100, "unscored");
    // Two haplotype columns per read, in the order added. Rows of one name are summed: "pair"
    // gives -1 - 3 = -4 and -2 - 4 = -6, and "three" gives -1 - 2 - 4 = -7, its secondary read
    // included.
    const std::vector<double> rows{-1, -2, -3, -4, -1, -1, -2, -2, -4, -4, -5, -6, kNaN, kNaN};
    FragmentRows f;
    groupFragments(reads.clips, rows, 2, f);
    ASSERT_TRUE(f.rows[0] && f.rows[2] && f.rows[5]);
    // The first read of a name holds the fragment's row and its later reads hold null, so a
    // fragment is not counted twice. An unscored read has none.
    EXPECT_FALSE(f.rows[1] || f.rows[3] || f.rows[4] || f.rows[6]);
    EXPECT_EQ(std::vector<double>(f.rows[0], f.rows[0] + 2), (std::vector<double>{-4, -6}));
    EXPECT_EQ(f.windows[0].start, -2);
    // A fragment's window runs from its first start to its last end, with 2 added on each side:
    // 300 + 100 + 2 = 402. The gap between the mates counts as covered.
    EXPECT_EQ(f.windows[0].end, 402);
    EXPECT_EQ(std::vector<double>(f.rows[2], f.rows[2] + 2), (std::vector<double>{-7, -7}));
    EXPECT_EQ(f.windows[2].start, -2);
    EXPECT_EQ(f.windows[2].end, 602);
    // A lone read's row points straight into the input, so that vector must outlive f. Only the
    // two summed fragments take storage, 2 * 2 values.
    EXPECT_EQ(f.rows[5], rows.data() + 10);
    EXPECT_EQ(f.storage.size(), 4u);

    // per position: the fragment row at the first read, NaN elsewhere
    Region g;
    g.add(30, 1, 1, "G", false);
    std::vector<int> status(7, kPass);
    SomaticSite site;
    ASSERT_TRUE(build(g, 30, reads, 2, rows, status, site, &f));
    EXPECT_EQ(site.fragmentLikelihoods[0], -4);
    EXPECT_EQ(site.fragmentLikelihoods[1], -6);
    EXPECT_TRUE(std::isnan(site.fragmentLikelihoods[2 * 1]));
    EXPECT_EQ(site.fragmentLikelihoods[2 * 2], -7);
    EXPECT_TRUE(std::isnan(site.alleleLikelihoods[2 * 1]));  // the mate at 300 is not over 30
    EXPECT_TRUE(std::isnan(site.alleleLikelihoods[2 * 6]));
}

// ---- site decisions

SomaticSiteScores scores(std::vector<double> tlod, std::vector<double> nlod) {
    SomaticSiteScores s;
    // Must come before tlod is moved from, as its size is read here.
    s.nalod.assign(tlod.size(), 0);
    s.tlod = std::move(tlod);
    s.nlod = std::move(nlod);
    return s;
}

// Every allele starts with length 1, so a length of 0 afterwards shows that it was withdrawn.
std::vector<PHMMAllele> allelesOf(int n) { return std::vector<PHMMAllele>(size_t(n), PHMMAllele("T", 1)); }

TEST(SomaticGenotype, SiteGateAndAlleleFilter) {
    SomaticGate gate;
    gate.siteGate = true;
    struct Case {
        std::vector<double> tlod, nlod;
        std::vector<int> forced;
        std::vector<int> emitted;
    };
    // TLOD passes from 3.0 upward. The NLOD limit is 2.2 in single precision, 2.200000047683716,
    // so the double 2.2 falls just short. The site is judged by the NLOD of its best-TLOD allele:
    // with TLODs 1 and 5, the 0.1 of the second one fails the whole site.
    const Case cases[] = {
        {{5.0}, {2.0}, {0}, {}},
        {{5.0}, {2.2}, {0}, {}},
        {{5.0}, {2.200000047683716}, {0}, {0}},
        {{3.0}, {9.0}, {0}, {0}},
        {{2.99}, {9.0}, {0}, {}},
        {{5.0, 4.0}, {9.0, 0.1}, {0, 0}, {0, 1}},  // once the site passes, NLOD is not tested per allele
        {{1.0, 5.0}, {9.0, 0.1}, {0, 0}, {}},
        {{-2.0}, {-1.0}, {1}, {0}},                // a forced allele passes gate and filter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tlod " << c.tlod[0] << " nlod " << c.nlod[0]);
        std::vector<PHMMAllele> alleles = allelesOf(int(c.tlod.size()));
        EXPECT_EQ(emitSomaticAlleles(gate, scores(c.tlod, c.nlod), c.forced, alleles), c.emitted);
        for (size_t k = 0; k < alleles.size(); ++k) {
            const bool emitted = std::find(c.emitted.begin(), c.emitted.end(), int(k)) != c.emitted.end();
            EXPECT_EQ(alleles[k].length, emitted ? 1 : 0);
        }
    }
    // no gate without a normal: TLOD alone decides
    gate.siteGate = false;
    std::vector<PHMMAllele> alleles = allelesOf(1);
    EXPECT_EQ(emitSomaticAlleles(gate, scores({3.0}, {0.0}), {0}, alleles), (std::vector<int>{0}));
}

TEST(SomaticGenotype, SharedReferenceTailIsTrimmed) {
    // REF GTC; ALTs T+TC (ext 2) and AGG+TC (ext 2): both lose TC
    std::vector<PHMMAllele> alleles{PHMMAllele("TTC", 3, 2), PHMMAllele("AGGTC", 5, 2), PHMMAllele("", 0, 0)};
    // Returns the new REF length, 3 - 2 = 1. The empty allele is not in the emitted list and so
    // does not hold the trim at 0.
    EXPECT_EQ(trimSharedReferenceTail(alleles, {0, 1}, 3), 1);
    EXPECT_EQ(alleles[0].length, 1);
    EXPECT_EQ(alleles[1].length, 3);
    EXPECT_EQ(alleles[1].tag, 0);
    // the smallest extension wins, and the REF keeps one base
    std::vector<PHMMAllele> mixed{PHMMAllele("TTC", 3, 2), PHMMAllele("G", 1, 0)};
    // G has no extension, so the common tail is 0 and REF stays at 3. In the next case the tail of
    // 2 would use up the whole REF, so one base is kept.
    EXPECT_EQ(trimSharedReferenceTail(mixed, {0, 1}, 3), 3);
    std::vector<PHMMAllele> whole{PHMMAllele("TC", 2, 2)};
    EXPECT_EQ(trimSharedReferenceTail(whole, {0}, 2), 1);
}

TEST(SomaticGenotype, ScoresAndFractionsWithoutRows) {
    SomaticSiteScores s;
    // Three alleles with REF give two scores, one per ALT. Without reads they are 0 rather than
    // NaN, and the fractions below fall back to an even 1/3 over all three alleles.
    somaticSiteScores(3, {}, 0, {}, 0, true, s);
    EXPECT_EQ(s.tlod, (std::vector<double>{0, 0}));
    EXPECT_EQ(s.nlod, (std::vector<double>{0, 0}));
    EXPECT_EQ(s.nalod, (std::vector<double>{0, 0}));
    const std::vector<double> af = somaticAlleleFractions({}, 0, 3, {0, 1});
    ASSERT_EQ(af.size(), 2u);
    EXPECT_NEAR(af[0], 1.0 / 3, 1e-12);
    EXPECT_NEAR(af[1], 1.0 / 3, 1e-12);
}

TEST(SomaticGenotype, NormalLodOfAHeterozygote) {
    // one normal read: REF -1, ALT -3: NLOD = -1 - log10((10^-3 + 10^-1) / 2)
    SomaticSiteScores s;
    somaticSiteScores(2, {-1, -3}, 1, {-1, -3}, 1, true, s);
    // The mean of 0.001 and 0.1 is 0.0505, whose log10 is about -1.297, so the NLOD is about
    // 0.297.
    EXPECT_NEAR(s.nlod[0], -1 - std::log10((1e-3 + 1e-1) / 2), 1e-3);
    // Tumor and normal have the same rows here, so the two scores mirror each other.
    EXPECT_DOUBLE_EQ(s.nalod[0], -s.tlod[0]);
    // The same object is reused: without a normal, both normal scores must be reset to 0 and not
    // keep the previous call's values.
    somaticSiteScores(2, {-1, -3}, 1, {}, 0, false, s);
    EXPECT_EQ(s.nlod[0], 0);
    EXPECT_EQ(s.nalod[0], 0);
}

TEST(SomaticGenotype, GermlineFrequencies) {
    const std::vector<PHMMAllele> alleles{PHMMAllele("C", 1), PHMMAllele("G", 1)};
    std::vector<double> af(2, 1e-6);
    EXPECT_TRUE(applyGermlineFrequencies("A", "C,G", "0.1,0.2", "A", alleles, false, af));
    EXPECT_NEAR(-std::log10(af[0]), 1.0, 1e-12);
    EXPECT_EQ(g3(-std::log10(af[1])), "0.699");
    af.assign(2, 1e-6);
    // With the flag false, the number of values must match the number of ALTs. With it true, the
    // pairs that exist are applied, an ALT without a value keeps its af, and a surplus value is
    // ignored.
    EXPECT_FALSE(applyGermlineFrequencies("A", "C,G", "0.1", "A", alleles, false, af));
    af.assign(2, 1e-6);
    EXPECT_TRUE(applyGermlineFrequencies("A", "C,G", "0.1", "A", alleles, true, af));
    EXPECT_EQ(af[0], 0.1);
    EXPECT_EQ(af[1], 1e-6);
    EXPECT_TRUE(applyGermlineFrequencies("A", "C", "0.3,0.4", "A", alleles, true, af));
    EXPECT_FALSE(applyGermlineFrequencies("A", "C", "0.3,0.4", "A", alleles, false, af));
    // "." is missing: the allele keeps its af.
    af.assign(2, 1e-6);
    std::optional<std::string> bad;
    EXPECT_TRUE(applyGermlineFrequencies("A", "C,G", ".,0.2", "A", alleles, false, af, &bad));
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(af[0], 1e-6);
    EXPECT_EQ(af[1], 0.2);
    // A value that is no frequency is named, never read as 0 or its prefix.
    for (const char* text : {"0.1x", "x", "", "1.5", "-0.1", "nan", " 0.1"}) {
        SCOPED_TRACE(text);
        af.assign(2, 1e-6);
        bad.reset();
        EXPECT_FALSE(applyGermlineFrequencies("A", "C,G", std::string("0.3,") + text, "A", alleles, false, af, &bad));
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ(*bad, text);
        EXPECT_EQ(af[1], 1e-6);
    }
}

TEST(SomaticGenotype, SameVariantWithReferenceTail) {
    struct Case {
        const char *refA, *altA, *refB, *altB;
        bool same;
    };
    // Two variants are the same when adding one tail to both REF and ALT of the shorter record
    // gives the longer one: AT>A plus G is ATG>AG. A>C against AT>C differs because the T is
    // missing from the ALT. The order of the two records does not matter.
    const Case cases[] = {
        {"A", "C", "A", "C", true},      {"A", "C", "A", "G", false},   {"AT", "A", "ATG", "AG", true},
        {"ATG", "AG", "AT", "A", true},  {"A", "AC", "AT", "ACT", true}, {"A", "AC", "AT", "ACG", false},
        {"AT", "A", "GTG", "GG", false}, {"A", "C", "AT", "CT", true},  {"A", "C", "AT", "C", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sameVariantWithReferenceTail(c.refA, c.altA, c.refB, c.altB), c.same)
            << c.refA << ">" << c.altA << " " << c.refB << ">" << c.altB;
}

}  // namespace

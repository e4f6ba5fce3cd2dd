// The annotation step of the haplotype somatic callers: the read
// classification of a site, each annotator on hand-made contexts, the
// strand-artifact model's edge cases, and the registration per caller.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "../../readdata/ReadTestUtil.h"
#include "../MergeModeArgs.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/hapsomatic/DAvizo2.h"
#include "algo/onco/hapsomatic/HapSomaticAnnotate.h"
#include "algo/onco/hapsomatic/HapSomaticAnnotators.h"
#include "algo/onco/hapsomatic/Onco2Algo.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VariantContext.h"

using namespace hapsomatic;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// A default ReadSpec starts at 950 with 100M, so this position falls on read offset 50, the value
// many expectations below are built on.
constexpr uint32_t kPos = 1000;

// Describes one read for Site::add. The defaults give a forward, unpaired tumor read over 950 to
// 1049, so a test changes only the field it is about. The qual value fills the whole read;
// setQualAtSite changes a single base afterwards.
struct ReadSpec {
    bool tumor = true;
    int mapq = 60;
    uint16_t flag = 0;
    std::string cigar = "100M";
    Locus pos = 950;
    uint8_t qual = 30;
    int isize = 300;
};

// One site at kPos: REF and the alts, reads of the tumor (sample id 0) and
// the normal (sample id 1), columns NORMAL then TUMOR.
struct Site {
    ReadGroup tumorGroup, normalGroup;
    // Each Read holds raw pointers into its entry of cigars and quals. A deque keeps references to
    // its elements valid on push_back, so earlier reads stay usable while more are added.
    std::deque<std::vector<uint32_t>> cigars;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    // Row-major likelihoods: one row per read in the order of clips, each with 1 + alts.size()
    // values, REF first. A length-0 alt still takes its place in the row.
    std::vector<double> lik;
    std::vector<Allele> alts;
    Allele ref{"A", 1};
    std::vector<std::string> names{"NORMAL", "TUMOR"};
    // columnSample leads from a column to a sample id and sampleColumn from a sample id to a
    // column. With NORMAL first and the tumor as id 0, both happen to be {1, 0}.
    std::vector<int> columnSample{1, 0}, sampleColumn{1, 0};
    std::vector<int> readAllele, alleleDepth, readOffset;
    SomaticAnnotationContext ctx;

    explicit Site(std::vector<Allele> a) : alts(std::move(a)) {
        tumorGroup.sampleIndex = 0;
        normalGroup.sampleIndex = 1;
    }
    // A read whose row favours allele by 1.0 (or the row given).
    void add(int allele, ReadSpec s = ReadSpec(), std::vector<double> row = {}) {
        cigars.push_back(readtest::parseCigar(s.cigar));
        reads.emplace_back();
        Read& r = reads.back();
        r.cigar = cigars.back().data();
        r.ncigar = int(cigars.back().size());
        r.len = 0;
        Locus end = s.pos;
        for (uint32_t w : cigars.back()) {
            // A BAM CIGAR word has the operation in its low 4 bits and the length above them. M,
            // I, S, = and X (0, 1, 4, 7, 8) consume read bases; M, D, N, = and X (0, 2, 3, 7, 8)
            // consume reference. Hard clips add to neither: 5H40M5D60M gives len 100 and an end
            // 105 past pos.
            const uint32_t op = w & 0xf, n = w >> 4;
            if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) r.len += int32_t(n);
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) end += n;
        }
        quals.emplace_back(size_t(r.len), s.qual);
        r.quals = quals.back().data();
        r.pos = s.pos;
        // The end is exclusive: 100M at 950 ends at 1050.
        r.end = end;
        r.mapq = uint8_t(s.mapq);
        r.flag = s.flag;
        r.isize = s.isize;
        r.qname = "r";
        r.rg = s.tumor ? &tumorGroup : &normalGroup;
        clips.emplace_back(&r);
        // The default row gives the favoured allele -1.0 and the others -2.0, a lead of 1.0 that
        // is well above the 0.2 needed to be informative. A row passed by the caller must have one
        // value for REF and one for each alt, or all later rows shift.
        if (row.empty())
            for (size_t a = 0; a <= alts.size(); ++a) row.push_back(int(a) == allele ? -1.0 : -2.0);
        lik.insert(lik.end(), row.begin(), row.end());
    }
    // The base quality of the last read at kPos.
    void setQualAtSite(uint8_t q) { quals.back()[kPos - uint32_t(reads.back().pos)] = q; }

    // Classifies all reads again on each call, so reads added after an earlier call are taken in.
    // The context it returns points into this Site and is valid only as long as the Site lives and
    // stays in place.
    SomaticAnnotationContext& context(bool withNormal = true) {
        classifySomaticReads(kPos, clips, lik.data(), alts, readAllele, alleleDepth, readOffset);
        ctx.position = int(kPos);
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.readClips = &clips;
        ctx.alleleLikelihoods = lik.data();
        // Leaves one TUMOR column and no column (-1) for sample 1. The change stays in the Site: a
        // later call with the normal would not restore the NORMAL column, so tumor-only calls have
        // to come last in a test.
        if (!withNormal) {
            names = {"TUMOR"};
            columnSample = {0};
            sampleColumn = {0, -1};
        }
        ctx.sampleNames = &names;
        ctx.sampleReadGroupIndex = &columnSample;
        ctx.readGroupSample = &sampleColumn;
        ctx.tumorIndex = 0;
        ctx.normalIndex = withNormal ? 1 : -1;
        ctx.read_allele = &readAllele;
        ctx.allele_depth = &alleleDepth;
        ctx.read_offset = &readOffset;
        return ctx;
    }
};

// The annotator with every key of its table selected, run on the site.
template <class T>
VariantContext annotate(const AnnotationKeyDef* keys, Site& site, bool withNormal = true) {
    T a(keys, false);
    // The key table ends at an entry with a null id. Kind 1 selects an INFO key and any other kind
    // a FORMAT key.
    for (const AnnotationKeyDef* k = keys; k->id; ++k) (k->kind == 1 ? a.infoKeys : a.formatKeys).insert(k->id);
    // Each run starts from a fresh VariantContext, so values seen by a test come from this
    // annotator alone. An annotator that reads earlier INFO values, such as TLOD, must be run by
    // hand instead.
    VariantContext vc;
    vc.pos = int32_t(kPos);
    a.annotate(vc, site.context(withNormal));
    return vc;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}
// Returns "-" for an absent key, which lets a test tell a key that was not written from one
// written with a zero or \".\" value.
std::string info(const VariantContext& vc, const char* key) {
    auto it = vc.info.find(key);
    return it == vc.info.end() ? "-" : joined(it->second);
}
// Gives "-" both when the sample has no column and when the column lacks the key.
std::string format(const VariantContext& vc, const char* sample, const char* key) {
    auto s = vc.format.find(sample);
    if (s == vc.format.end()) return "-";
    auto it = s->second.find(key);
    return it == s->second.end() ? "-" : joined(it->second);
}

const Allele kAltC{"C", 1};
const Allele kAltG{"G", 1};
// Length 0 marks an alt that is not in use: it keeps its likelihood column and its slot in
// allele_depth, but it cannot be the best allele and gets no value in the written annotations.
const Allele kUnused{"T", 0};

}  // namespace

TEST(HapSomaticAnnotate, BestAlleleCases) {
    // The index is 0 for REF, 1 and up for the alts and -1 for a row that cannot be used. REF is
    // kept unless an alt leads it by more than 0.2, and a chosen allele is informative only if it
    // also leads every other usable allele by more than 0.2.
    struct Case {
        std::vector<double> row;
        std::vector<Allele> alts;
        int index;
        bool informative;
    } cases[] = {
        {{-1.0, -1.0}, {kAltC}, 0, false},             // equal best values
        {{-0.2, 0.0}, {kAltC}, 0, false},              // alt ahead by exactly 0.2
        {{-0.21, 0.0}, {kAltC}, 1, true},              // ahead by more
        {{-0.5, 0.0, -0.1}, {kAltC, kAltG}, 1, false}, // ahead of REF, not of the other alt
        {{-0.5, 0.0, -0.3}, {kAltC, kAltG}, 1, true},
        {{-5.0, 0.0}, {kUnused}, 0, true},             // a length-0 alt is skipped
        {{0.0, -3.0}, {kAltC}, 0, true},
        {{kNaN, 0.0}, {kAltC}, -1, false},
    };
    for (const Case& c : cases) {
        const BestAllele b = bestAllele(c.row.data(), c.alts);
        EXPECT_EQ(b.index, c.index) << c.row[0] << " " << c.row[1];
        EXPECT_EQ(isInformative(b), c.informative) << c.row[0] << " " << c.row[1];
    }
    // The margin is the chosen allele's value minus its best rival's. REF is kept here although
    // the alt is 0.1 ahead, so the margin is -0.5 - (-0.4) = -0.1: negative margins are legal and
    // mean a tolerated REF.
    EXPECT_DOUBLE_EQ(bestAllele(std::vector<double>{-0.5, -0.4}.data(), {kAltC}).margin, -0.1);
}

TEST(HapSomaticAnnotate, ReadClassification) {
    Site s({kAltC, kUnused});
    ReadSpec r;
    s.add(1, r);                                             // 0: alt, offset 50
    r.mapq = 255;
    s.add(1, r);                                             // 1: never informative
    r.mapq = 0;
    s.add(1, r);                                             // 2: neither
    r = ReadSpec();
    r.cigar = "50M5D50M";
    // The deletion covers 1000 to 1004, so the read has no base at the site. Its offset is stored
    // negated, -50, after the 50 bases that precede the gap, and the read still counts for its
    // allele.
    s.add(1, r);                                             // 3: deletion at the site
    r = ReadSpec();
    r.pos = 1100;
    s.add(0, r);                                             // 4: informative, not reaching
    r = ReadSpec();
    r.cigar = "10S90M";
    r.pos = 960;
    // The soft clip counts in the offset: 10 clipped bases plus 1000 - 960 = 40 gives 50. With the
    // last alt skipped, REF at -2.0 leads alt C at -3.0 and the read is informative.
    s.add(2, r, {-2.0, -3.0, 0.0});                          // 5: length-0 alt: the REF wins
    s.add(1, ReadSpec(), {kNaN, 0.0, -1.0});                  // 6: not to be counted
    s.add(0, ReadSpec(), {-1.0, -1.0, -5.0});                 // 7: tie
    s.context();
    EXPECT_EQ(s.readAllele, (std::vector<int>{1, -1, -1, 1, 0, 0, -1, -1}));
    // REF has reads 4 and 5, alt C has reads 0 and 3. Read 4 shows that the depth does not require
    // a read to reach the site.
    EXPECT_EQ(s.alleleDepth, (std::vector<int>{2, 2, 0}));
    EXPECT_EQ(s.readOffset, (std::vector<int>{50, kNoOffset, kNoOffset, -50, kNoOffset, 50, kNoOffset, kNoOffset}));
}

TEST(HapSomaticAnnotators, AltWithoutInformativeReads) {
    Site s({kAltC});
    ReadSpec r;
    s.add(0, r);
    r.tumor = false;
    s.add(0, r);
    const VariantContext ad = annotate<AlleleDepthAnnotator>(kAlleleDepthKeys, s);
    const VariantContext oxo = annotate<OxoGReadCountsAnnotator>(kOxoGReadCountsKeys, s);
    const VariantContext sb = annotate<StrandBiasAnnotator>(kStrandBiasKeys, s);
    for (const char* column : {"TUMOR", "NORMAL"}) {
        EXPECT_EQ(format(ad, column, "AD"), "1,0");
        EXPECT_EQ(format(oxo, column, "F1R2"), "0,0");
        // With flag 0 the reverse and first-of-pair bits are equal, which puts the REF read in
        // F2R1.
        EXPECT_EQ(format(oxo, column, "F2R1"), "1,0");
        EXPECT_EQ(format(sb, column, "SB"), "1,0,0,0");
    }
    const VariantContext med = annotate<MedianMetricsAnnotator>(kMedianMetricsKeys, s);
    // An allele without reads gets fixed fallbacks: 50 for MPOS and 60 for MMQ, but 0 for MFRL and
    // MBQ. A real read at offset 50 of 100 would give MPOS 49, so the 50 here is not a
    // measurement.
    EXPECT_EQ(info(med, "MPOS"), "50");
    EXPECT_EQ(info(med, "MMQ"), "60,60");
    EXPECT_EQ(info(med, "MFRL"), "300,0");
    EXPECT_EQ(info(med, "MBQ"), "30,0");
}

TEST(HapSomaticAnnotators, PairOrientationNeedsQuality20) {
    Site s({kAltC});
    struct {
        uint16_t flag;
        uint8_t qual;
    } reads[] = {{0x10, 19}, {0x10, 20}, {0x40, 20}, {0x50, 25}, {0x80 | 0x10 | 0x1, 30}};
    for (auto r : reads) {
        ReadSpec spec;
        spec.flag = r.flag;
        s.add(1, spec);
        // The qualities 19 and 20 on the same flag pin the limit as inclusive: the first read is
        // left out of both orientation counts, the second is counted.
        s.setQualAtSite(r.qual);
    }
    // a deletion at the site counts in AD but has no base
    ReadSpec del;
    del.cigar = "50M5D50M";
    s.add(1, del);
    VariantContext vc = annotate<OxoGReadCountsAnnotator>(kOxoGReadCountsKeys, s);
    // F1R2 when the reverse bit differs from the first-of-pair bit: 0x10
    // (quality 20), 0x40 and 0x91; F2R1: 0x50
    EXPECT_EQ(format(vc, "TUMOR", "F1R2"), "0,3");
    EXPECT_EQ(format(vc, "TUMOR", "F2R1"), "0,1");
    vc = annotate<AlleleDepthAnnotator>(kAlleleDepthKeys, s);
    // All six reads count here, including the one of quality 19 and the one with the deletion, so
    // F1R2 plus F2R1 (4) may be less than AD.
    EXPECT_EQ(format(vc, "TUMOR", "AD"), "0,6");
    EXPECT_EQ(format(vc, "NORMAL", "AD"), "0,0");
}

TEST(HapSomaticAnnotators, MediansRoundHalfUp) {
    Site s({kAltC});
    const int quals[][2] = {{0, 30}, {0, 31}, {1, 30}, {1, 33}};
    for (auto q : quals) {
        ReadSpec r;
        // REF reads go to the tumor and alt reads to the normal, so the alt medians exist only
        // because both samples are pooled.
        r.tumor = q[0] == 0;  // pooled over the samples
        s.add(q[0], r);
        s.setQualAtSite(uint8_t(q[1]));
    }
    VariantContext vc = annotate<MedianMetricsAnnotator>(kMedianMetricsKeys, s);
    // With an even number of reads the two middle values are averaged and a half goes up: 30 and
    // 31 give 30.5, so 31; 30 and 33 give 31.5, so 32.
    EXPECT_EQ(info(vc, "MBQ"), "31,32");
    EXPECT_EQ(info(vc, "MFRL"), "300,300");
    EXPECT_EQ(info(vc, "MMQ"), "60,60");
    // The distance to the nearer end: 50 bases lie before the site and 100 - 50 - 1 = 49 after it.
    EXPECT_EQ(info(vc, "MPOS"), "49");  // offset 50 of 100 bases
}

TEST(HapSomaticAnnotators, DeletionAtTheSiteAndHardClips) {
    Site s({kAltC});
    ReadSpec r;
    r.cigar = "5H40M5D60M";
    r.pos = 960;
    r.isize = -250;
    r.mapq = 50;
    s.add(1, r);
    VariantContext vc = annotate<MedianMetricsAnnotator>(kMedianMetricsKeys, s);
    // |offset| 40, 100 bases, 5 leading hard-clipped: min(45, 59)
    EXPECT_EQ(info(vc, "MPOS"), "45");
    // The fragment length is taken without its sign, so -250 counts as 250.
    EXPECT_EQ(info(vc, "MFRL"), "0,250");
    EXPECT_EQ(info(vc, "MMQ"), "60,50");
    // The alt read has a deletion at the site and so no base quality; the alt median falls back to
    // 0 as if there were no read.
    EXPECT_EQ(info(vc, "MBQ"), "0,0");
    vc = annotate<OxoGReadCountsAnnotator>(kOxoGReadCountsKeys, s);
    EXPECT_EQ(format(vc, "TUMOR", "F1R2") + " " + format(vc, "TUMOR", "F2R1"), "0,0 0,0");
}

TEST(HapSomaticAnnotators, StrandTableTakesColumnsOfMoreThanTwoReads) {
    Site s({kAltC});
    ReadSpec r;
    r.tumor = false;
    s.add(0, r);
    r.flag = 0x10;
    s.add(1, r);  // normal: 2 reads
    r.tumor = true;
    s.add(1, r);
    r.flag = 0;
    s.add(0, r);
    s.add(1, r);  // tumor: 3 reads
    VariantContext vc = annotate<StrandBiasAnnotator>(kStrandBiasKeys, s);
    // SB lists REF forward, REF reverse, alt forward, alt reverse, and is written for each column
    // whatever its depth.
    EXPECT_EQ(format(vc, "NORMAL", "SB"), "1,0,0,1");
    EXPECT_EQ(format(vc, "TUMOR", "SB"), "1,0,1,1");
    // Only the tumor enters this table. Had the normal's two reads been added, it would read
    // 2,0|1,2.
    EXPECT_EQ(info(vc, "AS_SB_TABLE"), "1,0|1,1");
    s.add(1, r);  // tumor: 4, normal still 2
    vc = annotate<StrandBiasAnnotator>(kStrandBiasKeys, s);
    EXPECT_EQ(info(vc, "AS_SB_TABLE"), "1,0|2,1");
}

TEST(HapSomaticAnnotators, DepthCountsEveryUsedRow) {
    Site s({kAltC});
    ReadSpec r;
    s.add(1, r);
    r.mapq = 0;
    s.add(1, r);
    r.mapq = 255;
    s.add(1, r);
    s.add(0, ReadSpec(), {-1.0, -1.0});  // not informative
    s.add(0, ReadSpec(), {kNaN, -1.0});  // not used
    VariantContext vc = annotate<CoverageAnnotator>(kCoverageKeys, s);
    // The INFO depth takes the alt read, the reads of mapping quality 0 and 255 and the tie; only
    // the NaN row is left out. The FORMAT depth below counts informative reads alone, hence 1.
    EXPECT_EQ(info(vc, "DP"), "4");
    EXPECT_EQ(format(vc, "TUMOR", "DP"), "1");
    EXPECT_EQ(format(vc, "NORMAL", "DP"), "0");
}

TEST(HapSomaticAnnotators, TwoAltsAndAnUnusedOne) {
    Site s({kAltC, kUnused, kAltG});
    ReadSpec r;
    // Allele numbers follow the likelihood columns, so alt G is 3. In the output the unused alt 2
    // is dropped and G moves up to the third value.
    for (int a : {0, 1, 3, 3}) s.add(a, r);
    r.tumor = false;
    s.add(0, r);
    EXPECT_EQ(format(annotate<AlleleDepthAnnotator>(kAlleleDepthKeys, s), "TUMOR", "AD"), "1,1,2");
    VariantContext vc = annotate<OxoGReadCountsAnnotator>(kOxoGReadCountsKeys, s);
    EXPECT_EQ(format(vc, "NORMAL", "F2R1"), "1,0,0");
    vc = annotate<MedianMetricsAnnotator>(kMedianMetricsKeys, s);
    EXPECT_EQ(info(vc, "MBQ"), "30,30,30");
    EXPECT_EQ(info(vc, "MFRL"), "300,300,300");
    EXPECT_EQ(info(vc, "MMQ"), "60,60,60");
    EXPECT_EQ(info(vc, "MPOS"), "49,49");
    vc = annotate<StrandBiasAnnotator>(kStrandBiasKeys, s);
    // SB pools all alts in its last two values, 1 + 2 = 3 forward reads, while AS_SB_TABLE keeps
    // them apart.
    EXPECT_EQ(format(vc, "TUMOR", "SB"), "1,0,3,0");
    // REF shows 1 although two reads support it: the normal has a single read and its column is
    // too shallow to be included.
    EXPECT_EQ(info(vc, "AS_SB_TABLE"), "1,0|1,0|2,0");
    vc = annotate<TumorNormalIndependenceAnnotator>(kTumorNormalIndependenceKeys, s);
    EXPECT_EQ(vc.info["ADFQ"].size(), 2u);
}

TEST(HapSomaticAnnotators, TumorNormalFisherTest) {
    // scipy fisher_exact, one-sided in the direction the table leans
    EXPECT_NEAR(tumorNormalFisherP(10, 0, 10, 20), 0.00021795989537925025, 1e-15);
    // With an empty cell the tail is one hypergeometric term: C(30,20) / C(35,20) = 30045015 /
    // 3247943160, about 0.00925.
    EXPECT_NEAR(tumorNormalFisherP(0, 5, 20, 10), 0.0092504743833017062, 1e-15);
    // Equal proportions lean neither way. The result is above 0.5 because the tail includes the
    // observed table itself.
    EXPECT_NEAR(tumorNormalFisherP(3, 3, 20, 20), 0.66742295329930035, 1e-13);
    // empty groups and empty rows: probability 1
    EXPECT_NEAR(tumorNormalFisherP(0, 0, 0, 0), 1.0, 1e-14);
    EXPECT_NEAR(tumorNormalFisherP(4, 0, 6, 0), 1.0, 1e-14);
    EXPECT_NEAR(tumorNormalFisherP(0, 0, 6, 3), 1.0, 1e-14);

    Site s({kAltC});
    ReadSpec r;
    s.add(1, r);
    s.add(0, r);
    VariantContext vc = annotate<TumorNormalIndependenceAnnotator>(kTumorNormalIndependenceKeys, s);
    // An empty normal still gets the key, with zero for no evidence of a difference; only a run
    // without a normal sample omits it.
    EXPECT_EQ(info(vc, "ADFQ"), "0.000000");  // no normal reads
    vc = annotate<TumorNormalIndependenceAnnotator>(kTumorNormalIndependenceKeys, s, false);
    EXPECT_EQ(info(vc, "ADFQ"), "-");  // tumor-only
    vc = annotate<AlleleDepthAnnotator>(kAlleleDepthKeys, s, false);
    EXPECT_EQ(format(vc, "TUMOR", "AD"), "1,1");
    // Tumor-only output must not create an empty NORMAL column.
    EXPECT_EQ(vc.format.size(), 1u);
}

TEST(HapSomaticStrandArtifact, NoCountedTumorRead) {
    Site s({kAltC});
    ReadSpec r;
    r.tumor = false;
    s.add(1, r);
    VariantContext vc = annotate<StrandArtifactAnnotator>(kStrandArtifactKeys, s);
    // Without tumor data the three posteriors are fixed values that sum to 1. The normal's alt
    // read does not enter the model.
    EXPECT_EQ(format(vc, "TUMOR", "SA_POST_PROB"), "0.025,0.025,0.950");
    // The third allele fraction would be alt reads over counted reads, 0 / 0 here, so it is
    // written as missing.
    EXPECT_EQ(format(vc, "TUMOR", "SA_MAP_AF"), "0.000,0.000,.");
    EXPECT_EQ(format(vc, "NORMAL", "SA_POST_PROB"), "-");
}

TEST(HapSomaticStrandArtifact, AltReadsOnOneStrand) {
    Site s({kAltC});
    ReadSpec r;
    for (int i = 0; i < 6; ++i) s.add(1, r);
    r.flag = 0x10;
    for (int i = 0; i < 6; ++i) s.add(0, r);
    VariantContext vc = annotate<StrandArtifactAnnotator>(kStrandArtifactKeys, s);
    const std::vector<std::string>& map = vc.format["TUMOR"]["SA_MAP_AF"];
    // Stops the test before the indexing below could run past a shorter vector.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0], "0.000");  // G_fwd is NaN at 0 and never replaced
    // The third value is the plain alt fraction: 6 alt reads of 12 counted.
    EXPECT_EQ(map[2], "0.500");
    const std::vector<std::string>& post = vc.format["TUMOR"]["SA_POST_PROB"];
    ASSERT_EQ(post.size(), 3u);
    // All alt reads are forward, so the first artifact state must outweigh the second.
    EXPECT_GT(std::stod(post[0]), std::stod(post[1]));

    const StrandArtifactAnnotator::Result none = StrandArtifactAnnotator::evaluate(6, 6, 0, 3);
    EXPECT_EQ(none.mapAf[1], 0.0);
}

TEST(HapSomaticStrandArtifact, TolerantClassificationAndChosenAlt) {
    Site s({kAltC, kAltG});
    ReadSpec r;
    // alt G ahead of the REF by 1e-4 only: the REF stays best, and G is
    // the second, so the read is not counted
    s.add(0, r, {-1.0, -5.0, -1.0 + 5e-5});
    s.add(2, r);
    s.add(2, r);
    s.add(1, r);
    VariantContext vc;
    // One TLOD value per alt, in the order of the alts. The higher one, 7.5, belongs to G and
    // makes it the alt the model is run for.
    vc.addInfof("TLOD", "%s", "3.1");
    vc.addInfof("TLOD", "%s", "7.5");
    StrandArtifactAnnotator a(kStrandArtifactKeys, false);
    a.annotate(vc, s.context());
    // counted: three forward reads, two of them for G (TLOD rank 1)
    EXPECT_EQ(vc.format["TUMOR"]["SA_MAP_AF"][2], "0.667");
}

TEST(HapSomaticStrandArtifact, QuadratureOrdersStopAt100) {
    const StrandArtifactAnnotator::Gauss_Legendre table;
    EXPECT_EQ(table.abscissa_weights.size(), 100u);
    const auto& x = StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(3);
    ASSERT_EQ(x.size(), 3u);
    // The three-point nodes are the roots of the Legendre polynomial of degree 3, in ascending
    // order: -sqrt(0.6), 0, sqrt(0.6).
    EXPECT_NEAR(x[0], -std::sqrt(0.6), 1e-15);
    EXPECT_EQ(x[1], 0.0);
    const auto& w = StrandArtifactAnnotator::Gauss_Legendre::get_weight(3);
    EXPECT_NEAR(w[0], 5.0 / 9, 1e-15);
    EXPECT_NEAR(w[1], 8.0 / 9, 1e-15);
    EXPECT_EQ(StrandArtifactAnnotator::orders(0), std::make_pair(size_t(1), size_t(3)));
    // A rule of n points is exact up to degree 2n - 1, so 99 points serve degree 197 and 198 needs
    // 100. That is the largest order in the table, and higher counts are held there instead of
    // indexing past it.
    EXPECT_EQ(StrandArtifactAnnotator::orders(197), std::make_pair(size_t(99), size_t(100)));
    EXPECT_EQ(StrandArtifactAnnotator::orders(198), std::make_pair(size_t(100), size_t(100)));
    EXPECT_EQ(StrandArtifactAnnotator::orders(1000), std::make_pair(size_t(100), size_t(100)));
    // 198 counted reads reach order 100 for both; more stay there
    for (int n : {198, 260}) {
        const StrandArtifactAnnotator::Result r = StrandArtifactAnnotator::evaluate(n / 2, n - n / 2, 10, 10);
        EXPECT_TRUE(r.hasPosterior) << n;
    }
    EXPECT_EQ(StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(100).size(), 100u);
    // every thread has a table of its own
    const std::vector<double>* mine = &StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(5);
    bool shared = true;
    // The flag starts as true so that the check fails if the lambda does not set it, and the join
    // before the read makes the access free of a race. The main thread's table is still alive, so
    // equal addresses could only mean a shared one.
    std::thread([&] { shared = &StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(5) == mine; }).join();
    EXPECT_FALSE(shared);
}

TEST(HapSomaticAnnotators, RegisteredPerCaller) {
    MergeModeArgs args;
    Trevasin2 t(args.ctx, args.argc(), args.argv.data());
    Pardune2 p(args.ctx, args.argc(), args.argv.data());
    for (const char* k : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS"}) {
        EXPECT_TRUE(t.infoKeys.count(k)) << k;
        EXPECT_TRUE(p.infoKeys.count(k)) << k;
        AnnotatorBuilder* b = findAnnotatorBuilder(InfoAnnotatorRegistry(), k, &t);
        ASSERT_NE(b, nullptr) << k;
        EXPECT_EQ(b->score(&t), 10) << k;
        // The builder found for one caller scores 0 for the other, so the same key can be
        // registered for both and the lookup depends on the caller passed in.
        EXPECT_EQ(b->score(&p), 0) << k;
        EXPECT_NE(b->createRawData(k), nullptr) << k;
    }
    for (const char* k : {"AD", "DP", "F1R2", "F2R1", "SB"}) {
        EXPECT_TRUE(t.formatKeys.count(k)) << k;
        EXPECT_EQ(findAnnotatorBuilder(FormatAnnotatorRegistry(), k, &p)->score(&p), 10) << k;
    }
    EXPECT_TRUE(p.infoKeys.count("ADFQ"));
    EXPECT_FALSE(t.infoKeys.count("ADFQ"));
    EXPECT_EQ(findAnnotatorBuilder(InfoAnnotatorRegistry(), "ADFQ", &t), nullptr);
    for (const char* k : {"SA_POST_PROB", "SA_MAP_AF"}) EXPECT_FALSE(t.formatKeys.count(k)) << k;

    // a test-only selection of the strand-artifact keys
    ASSERT_TRUE(t.addFormatAnnotation("SA_POST_PROB"));
    // Has to follow addFormatAnnotation: the annotators and header definitions checked below
    // reflect the keys selected by then.
    t.initAnnotators();
    const char *number, *type, *desc;
    ASSERT_TRUE(t.header.getFormatDef("SA_POST_PROB", number, type, desc));
    EXPECT_EQ(std::string(number) + " " + type, "3 Float");
    // Only the selected key gets a header definition, though one annotator class handles both
    // strand-artifact keys.
    EXPECT_FALSE(t.header.getFormatDef("SA_MAP_AF", number, type, desc));
    bool found = false;
    for (const auto& a : t.annotators) found |= dynamic_cast<const StrandArtifactAnnotator*>(a.get()) != nullptr;
    EXPECT_TRUE(found);
}

// A context of another class is refused; the strand table needs only the
// framework's fields, and no reads mean no values.
TEST(HapSomaticAnnotators, ContextOfAnotherClass) {
    Site s({kAltC});
    s.add(1);
    s.context();
    AnnotationContext plain;
    plain.alts = s.ctx.alts;
    plain.readClips = s.ctx.readClips;
    plain.alleleLikelihoods = s.ctx.alleleLikelihoods;
    plain.sampleNames = s.ctx.sampleNames;
    plain.sampleReadGroupIndex = s.ctx.sampleReadGroupIndex;
    VariantContext vc;
    AlleleDepthAnnotator ad(kAlleleDepthKeys, false);
    // The annotator needs the somatic context's own fields and casts the reference, so a plain
    // context ends in std::bad_cast rather than in wrong counts.
    EXPECT_THROW(ad.annotate(vc, plain), std::bad_cast);
    StrandBiasAnnotator sb(kStrandBiasKeys, false);
    sb.formatKeys.insert("SB");
    sb.annotate(vc, plain);
    // One forward alt read, counted with no read_allele in the context: SB has to work from the
    // likelihoods.
    EXPECT_EQ(format(vc, "TUMOR", "SB"), "0,0,1,0");
    // Now the context has the right class but no reads. Both annotators must return without
    // touching the format map, not even adding empty sample columns.
    s.ctx.readClips = nullptr;
    VariantContext none;
    ad.annotate(none, s.ctx);
    StrandArtifactAnnotator(kStrandArtifactKeys, false).annotate(none, s.ctx);
    EXPECT_TRUE(none.format.empty());
}

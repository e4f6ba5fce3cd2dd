/*
 * Checks the building blocks of gene-edit calling: read-name hashes and the key sets built on
 * them, the annotator that counts reads per allele, the summary writer, and the free functions
 * that place, flag and classify a candidate. The parts meet in the read key: a name becomes a
 * 32-bit hash, the hash a five-character text and a sortable key, and sets of such keys say which
 * reads support an edit. Most tests are tables of literal inputs and results, so a changed rule
 * shows up as one failing row. Sample 0 is the treated one and sample 1 the mock.
 */
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/genoediting/GeneEditCandidate.h"
#include "algo/genoediting/GeneEditEvaluator.h"
#include "algo/genoediting/ReadKey.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

std::string code(const char* name) {
    // Five characters and the terminating zero.
    char t[6];
    readHashText(readNameHash(name), t);
    return t;
}

}  // namespace

// ---------------------------------------------------------------- read codes

TEST(ReadKey, HashTexts) {
    // The hash starts at 0 and takes h * 131 + byte for each character, so "ab" gives 97 * 131 +
    // 98 = 12805. The text writes the hash in base 64 with the lowest digit first: 255 = 63 + 3 *
    // 64 becomes "/" then "D". A null text skips the text check.
    struct Case {
        const char* name;
        uint32_t hash;
        const char* text;
    } cases[] = {
        {"", 0, "AAAAA"},
        {"a", 97, "hBAAA"},  // 97 = 33 + 1 * 64
        {"ab", 97 * 131 + 98, nullptr},
        {"\xff", 255, "/DAAA"},  // bytes count unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readNameHash(c.name), c.hash);
        if (c.text) {
            EXPECT_EQ(code(c.name), c.text);
        }
    }
    // the hash wraps modulo 2^32
    std::string longName(40, 'z');
    // Recomputed in uint32_t, where overflow is defined to wrap; 40 characters exceed 32 bits many
    // times over.
    uint32_t h = 0;
    for (char ch : longName) h = h * 131u + uint8_t(ch);
    EXPECT_EQ(readNameHash(longName.c_str()), h);
}

TEST(ReadKey, KeysOrderLikeTheirTexts) {
    std::mt19937 rng(7);
    std::vector<uint32_t> hashes;
    for (int i = 0; i < 2000; ++i) hashes.push_back(rng());
    // Small values at the borders of the digit alphabet, where numeric and text order part: 63 is
    // written "/AAAA" and sorts before 0, "AAAAA", because "/" precedes "A" in ASCII. A key
    // therefore cannot simply be the hash.
    for (uint32_t h : {0u, 63u, 0xFFFFFFFFu, 62u, 52u, 51u, 26u, 25u}) hashes.push_back(h);
    std::vector<std::pair<std::string, ReadKey>> both;
    for (uint32_t h : hashes) {
        char t[6], back[6];
        readHashText(h, t);
        const ReadKey k = readKeyOf(h);
        readKeyText(k, back);
        ASSERT_STREQ(t, back);
        both.emplace_back(t, k);
    }
    std::sort(both.begin(), both.end());
    // Comparing neighbours of the sorted list is enough, as order is transitive. Pairs with equal
    // text are sorted by key, so two different keys for one text would fail here as well.
    for (size_t i = 1; i < both.size(); ++i)
        ASSERT_EQ(both[i - 1].first < both[i].first, both[i - 1].second < both[i].second) << both[i].first;
}

// The sets stay sorted and free of duplicates whichever way they are filled: the second 5 vanishes
// on insert, and assign() takes its keys unsorted and with repeats.
TEST(ReadKey, SetOperations) {
    ReadKeySet a, b;
    for (ReadKey k : {5u, 1u, 9u, 5u, 3u}) a.insert(k);
    for (ReadKey k : {3u, 4u, 9u}) b.insert(k);
    EXPECT_EQ(a.keys(), (std::vector<ReadKey>{1, 3, 5, 9}));
    EXPECT_EQ(ReadKeySet::unite(a, b).keys(), (std::vector<ReadKey>{1, 3, 4, 5, 9}));
    EXPECT_EQ(ReadKeySet::minus(a, b).keys(), (std::vector<ReadKey>{1, 5}));
    EXPECT_EQ(ReadKeySet::countMinus(a, b), 2u);
    // The difference is not symmetric: b without a leaves only 4, while a without b leaves 1 and
    // 5.
    EXPECT_EQ(ReadKeySet::countMinus(b, a), 1u);
    EXPECT_TRUE(a.contains(9));
    EXPECT_FALSE(a.contains(4));
    a.merge(b);
    EXPECT_EQ(a.size(), 5u);
    ReadKeySet c;
    c.assign({7u, 2u, 7u, 2u, 1u});  // keys gathered in read order, repeats from mates
    EXPECT_EQ(c.keys(), (std::vector<ReadKey>{1, 2, 7}));
    ReadKeySet names;
    names.insert(readNameKey("b"));
    names.insert(readNameKey("a"));
    EXPECT_EQ(names.join('|'), code("a") + "|" + code("b"));  // "hBAAA" < "iBAAA"
    EXPECT_EQ(ReadKeySet().join('|'), "");
}

// ---------------------------------------------------------------- annotator

namespace {

// Takes the first builder registered for the key straight from the registry, since the lookup
// without an algorithm finds none. The holder owns the annotator, so the returned pointer is good
// only as long as the holder lives. Null means the key is not registered, and callers assert on
// that, because a fatal assertion cannot be used in a function that returns a value.
Annotator* geAnnotator(std::unique_ptr<Annotator>& holder) {
    // ReadHash is a key of the gene-edit annotator alone.
    auto range = FormatAnnotatorRegistry().equal_range("ReadHash");
    EXPECT_NE(range.first, range.second);
    if (range.first == range.second) return nullptr;
    AnnotatorBuilder* b = range.first->second;
    holder = b->create(false);
    for (const char* k : {"GT", "AD", "DP", "ReadHash"}) holder->formatKeys.insert(k);
    // PV is requested on purpose, so that an empty info field after annotate() shows the annotator
    // leaving it alone and not merely that nobody asked.
    holder->infoKeys.insert("PV");
    return holder.get();
}

struct Site {
    ReadGroup groups[3];
    std::vector<Read> reads;
    std::list<Read*> list;
    // Each row needs one entry for REF and one per ALT, in the order of alts; rows are laid end to
    // end in the order the reads were added.
    std::vector<double> matrix;  // one row of (REF, ALT...) per read
    Allele ref{"A", 1};
    std::vector<Allele> alts;
    std::vector<std::string> names{"T", "M"};
    // Indexed by the sample index of a read group; the value is the position in names, or -1 for a
    // sample that is not counted.
    std::vector<int> rgSample{0, 1, -1};  // input sample 2 is neither
    std::vector<std::string> qnames;
    AnnotationContext ctx;
    VariantContext vc;

    void add(const char* qname, int sample, Locus pos, Locus end, std::vector<double> row) {
        qnames.emplace_back(qname);
        Read r;
        r.pos = pos;
        r.end = end;
        r.rg = &groups[sample];
        reads.push_back(r);
        matrix.insert(matrix.end(), row.begin(), row.end());
    }
    // Pointers to reads and names are taken only here, when all reads are in: growing the two
    // vectors in add() would move their elements and leave such pointers dangling. The list is
    // appended to, so a Site is run once.
    void run(const Annotator& a) {
        for (int i = 0; i < 3; ++i) groups[i].sampleIndex = i;
        for (size_t i = 0; i < reads.size(); ++i) {
            reads[i].qname = qnames[i].c_str();
            list.push_back(&reads[i]);
        }
        ctx.position = 100;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.pileup = &list;
        ctx.alleleLikelihoods = matrix.data();
        ctx.sampleNames = &names;
        ctx.readGroupSample = &rgSample;
        a.annotate(vc, ctx);
    }
    std::string fmt(const char* sample, const char* key) {
        std::string s;
        const auto& values = vc.format[sample][key];
        for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
        return s;
    }
};

}  // namespace

TEST(GEGTAnnotator, CountsDistinctNamesPerAllele) {
    std::unique_ptr<Annotator> holder;
    const Annotator* a = geAnnotator(holder);
    ASSERT_NE(a, nullptr);
    Site s;
    s.alts = {Allele("C", 1), Allele("G", 1)};
    s.add("p1", 0, 90, 160, {0, 1, 0});   // ALT 1
    s.add("p1", 0, 150, 220, {0, 1, 0});  // its mate: the same name once
    s.add("p2", 0, 50, 101, {0, 0, 0});   // REF, end touching the position
    s.add("p3", 0, 101, 150, {0, 0, 0});  // REF, starting one past it
    s.add("p4", 0, 102, 150, {0, 1, 0});  // starts too late: not counted
    s.add("p5", 0, 10, 99, {0, 1, 0});    // ends too early
    s.add("p6", 0, 90, 160, {0, 0, 0});   // REF mate ...
    s.add("p6", 0, 95, 160, {0, 1, 0});   // ... of an ALT read: the name counts once, for ALT
    s.add("m1", 1, 90, 160, {0, 0, 0});
    s.add("x1", 2, 90, 160, {0, 1, 1});  // neither sample
    s.run(*a);
    // REF holds p2 and p3, the first ALT p1 and p6. Equal likelihoods in a row count for REF, as
    // the rows of zeros show. The depth 4 is the number of distinct names, not of the six reads in
    // range.
    EXPECT_EQ(s.fmt("T", "AD"), "2,2,0");
    EXPECT_EQ(s.fmt("T", "DP"), "4");
    // One list per ALT, separated by commas and without an entry for REF; the second ALT has no
    // reads, hence the trailing comma.
    EXPECT_EQ(s.fmt("T", "ReadHash"), code("p1") + "|" + code("p6") + ",");
    EXPECT_EQ(s.fmt("T", "GT"), "./.");
    EXPECT_EQ(s.fmt("M", "AD"), "1,0,0");
    EXPECT_EQ(s.fmt("M", "DP"), "1");
    EXPECT_EQ(s.fmt("M", "ReadHash"), ",");
    EXPECT_EQ(s.fmt("M", "GT"), "./.");
    EXPECT_TRUE(s.vc.info.empty());  // PV belongs to the engine
}

TEST(GEGTAnnotator, NoReadListWritesNothing) {
    std::unique_ptr<Annotator> holder;
    const Annotator* a = geAnnotator(holder);
    ASSERT_NE(a, nullptr);
    AnnotationContext ctx;
    VariantContext vc;
    a->annotate(vc, ctx);
    EXPECT_TRUE(vc.format.empty());
}

TEST(GEGTAnnotator, HeaderHasNonRefAndNoGqOrPl) {
    std::unique_ptr<Annotator> holder;
    Annotator* a = geAnnotator(holder);
    ASSERT_NE(a, nullptr);
    VCFHeader h;
    // GQ and PL are put in first so that their absence afterwards proves that addHeaderLines()
    // removes them.
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) h.addStandardFormat(f);
    a->addHeaderLines(h);
    const char *number, *type, *desc;
    EXPECT_FALSE(h.getFormatDef("GQ", number, type, desc));
    EXPECT_FALSE(h.getFormatDef("PL", number, type, desc));
    ASSERT_TRUE(h.getFormatDef("ReadHash", number, type, desc));
    // "A" means one value per ALT allele, which matches the ReadHash lists written above; AD has
    // "R" because it also counts REF.
    EXPECT_STREQ(number, "A");
    EXPECT_STREQ(desc, "\"Unique IDs of reads supporting the alleles\"");
    ASSERT_TRUE(h.getFormatDef("AD", number, type, desc));
    EXPECT_STREQ(number, "R");
    size_t pos = 0;
    EXPECT_TRUE(h.findDef("ALT", "NON_REF", pos));
    ASSERT_TRUE(h.getInfoDef("PV", number, type, desc));
    EXPECT_STREQ(number, "A");
    EXPECT_STREQ(type, "Float");
}

TEST(GEGTAnnotator, OnlyTheGeneEditAlgoSelectsIt) {
    auto range = FormatAnnotatorRegistry().equal_range("ReadHash");
    ASSERT_NE(range.first, range.second);
    // The builder is registered but scores 0 without an algorithm, and the lookup then returns
    // null instead of falling back to it.
    EXPECT_EQ(range.first->second->score(nullptr), 0);
    EXPECT_EQ(findAnnotatorBuilder(FormatAnnotatorRegistry(), "ReadHash", nullptr), nullptr);
}

// ---------------------------------------------------------------- summary

TEST(GeneEditSummary, HeaderAndLines) {
    std::deque<TargetSummary> rows(2);
    rows[0].target.name = "T1";
    uint32_t* t = rows[0].counts[0];
    t[GE_TOTAL] = 200;
    t[GE_SUBSTITUTIONS] = 3;
    t[GE_DELETIONS] = 10;
    t[GE_INSERTIONS] = 40;
    t[GE_INDELS] = 50;
    t[GE_NON_REF] = 7;
    t[GE_MODIFIED_WITHOUT_NON_REF] = 52;
    t[GE_MODIFIED_WITH_NON_REF] = 59;
    rows[0].counts[1][GE_TOTAL] = 180;
    rows[0].counts[1][GE_SUBSTITUTIONS] = 1;
    rows[1].target.name = "T6";  // no mock, nothing counted: totals of 0 count as 1
    rows[1].counts[0][GE_SUBSTITUTIONS] = 0;
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The buffer and its length are valid only once the stream is closed, and the buffer comes
    // from malloc, so it is released with free().
    writeGeneEditSummary(f, rows);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        lines.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    ASSERT_EQ(lines.size(), 3u);
    // 29 columns: the region, two totals, and for each sample seven counts and six percentages.
    // The non-ref count has no percentage of its own.
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\t'), 28);
    EXPECT_EQ(lines[0].substr(0, 49), "region\ttotal_reads_treatment\ttotal_reads_control\t");
    EXPECT_NE(lines[0].find("\ttreatment_Substitutions%\t"), std::string::npos);
    // Each percentage is a count over the total of its own sample: 3 of 200 is 1.50 and 59 of 200
    // is 29.50, while 1 of 180 in the control is 0.56.
    EXPECT_EQ(lines[1],
              "T1\t200\t180\t3\t10\t40\t50\t7\t52\t59\t1.50\t5.00\t20.00\t25.00\t26.00\t29.50"
              "\t1\t0\t0\t0\t0\t0\t0\t0.56\t0.00\t0.00\t0.00\t0.00\t0.00");
    EXPECT_EQ(lines[2], "T6\t0\t0" + std::string(
                                         "\t0\t0\t0\t0\t0\t0\t0\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00"
                                         "\t0\t0\t0\t0\t0\t0\t0\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00"));
    for (const auto& l : lines) EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 28) << l;
}

// ---------------------------------------------------------------- candidates

TEST(GeneEditCandidate, EventSpans) {
    // All cases use position 50. Indel alleles come without their anchor base, so one side is
    // empty and the event starts at 51; alleles of equal length start at 50 itself. The end is
    // exclusive, and an insertion still spans one base.
    struct Case {
        const char* ref;
        const char* alt;
        bool nonRef;
        Locus start, end;
    } cases[] = {
        {"C", "T", false, 50, 51},      // substitution at its position
        {"", "AC", false, 51, 52},      // insertion after the anchor
        {"GTA", "", false, 51, 54},     // deletion over its deleted bases
        {"G", "", true, 51, 52},        // <NON_REF> one past the anchor
        {"CG", "TA", false, 50, 52},    // equal lengths
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
        GeneEditVariant v;
        v.ref = Allele(c.ref, int32_t(strlen(c.ref)));
        v.alt = c.nonRef ? Allele::NON_REF : Allele(c.alt, int32_t(strlen(c.alt)));
        GeneEditEvaluator::CandidateInfo info;
        geneEditEventSpan(v, 50, info);
        EXPECT_EQ(info.adjStart, c.start);
        EXPECT_EQ(info.adjEnd, c.end);
    }
}

TEST(GeneEditCandidate, Classes) {
    EXPECT_EQ(geneEditClass(0), 2);
    // These bits win over the low ones: 0x09 contains 0x01, which alone gives -1, and is still
    // class 0.
    for (uint32_t f : {0x08u, 0x10u, 0x40u, 0x09u, 0x50u}) EXPECT_EQ(geneEditClass(f), 0) << f;
    for (uint32_t f : {0x01u, 0x02u, 0x04u, 0x07u}) EXPECT_EQ(geneEditClass(f), -1) << f;
}

TEST(GeneEditCandidate, EditedReads) {
    ReadKeySet region[2];
    for (ReadKey k : {1u, 2u, 3u, 4u, 5u}) region[0].insert(k);
    for (ReadKey k : {11u, 12u, 13u, 14u}) region[1].insert(k);
    // The supporters are kept only if the allele frequency is strictly higher in the treated
    // sample than in the mock. Otherwise the roles are swapped and the edited reads are those of
    // the region that do not support the allele. One decision serves both samples.
    struct Case {
        int tDepth, tAlt, mDepth, mAlt;
        bool supporters;
    } cases[] = {
        {100, 40, 100, 0, true},    // a plain edit: its supporters
        {100, 40, 100, 20, true},   // mock-carried, rarer in the mock
        {100, 40, 100, 95, false},  // a germline SNV nearly fixed in the mock: the reads without it
        {100, 40, 100, 40, false},  // as frequent in the mock
        {100, 40, 100, 60, false},  // more frequent in the mock
        {0, 0, 0, 0, false},        // equal AFs of 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tAlt) + "/" + std::to_string(c.mAlt));
        GeneEditEvaluator::CandidateInfo info;
        info.depth[0] = c.tDepth;
        info.altCnt[0] = c.tAlt;
        info.depth[1] = c.mDepth;
        info.altCnt[1] = c.mAlt;
        info.readHashes[0].insert(2);
        info.readHashes[0].insert(4);
        info.readHashes[1].insert(12);
        ReadKeySet out[2];
        geneEditEditedReads(info, region, out);
        if (c.supporters) {
            EXPECT_EQ(out[0].keys(), (std::vector<ReadKey>{2, 4}));
            EXPECT_EQ(out[1].keys(), (std::vector<ReadKey>{12}));
        } else {
            // The region sets minus the supporters: 1 to 5 without 2 and 4, and 11 to 14 without
            // 12.
            EXPECT_EQ(out[0].keys(), (std::vector<ReadKey>{1, 3, 5}));
            EXPECT_EQ(out[1].keys(), (std::vector<ReadKey>{11, 13, 14}));
        }
    }
}

TEST(GeneEditCandidate, FlagsFollowTheSettings) {
    GeneEditEvaluator::Settings s;
    struct Case {
        int tDepth, tAlt, mDepth, mAlt;
        bool mock;
        double minAf;
        int minAltCnt;
        uint32_t flags;
    } cases[] = {
        {100, 1, 100, 0, true, 0.05, 0, 0x02},       // both AFs below min_af
        {100, 1, 100, 0, true, 0.0, 2, 0x04},        // too few supporting reads
        {100, 50, 100, 50, false, 0.0, 0, 0},        // no mock sample: no mock bits
        {5, 5, 100, 50, true, 0.0, 0, 0x01 | 0x08 | 0x10},  // shallow treated, and a mock het
    };
    for (const auto& c : cases) {
        // The settings object is shared by the cases, so both thresholds are set anew in every
        // round.
        s.minAf = c.minAf;
        s.minAltCnt = c.minAltCnt;
        GeneEditEvaluator::CandidateInfo info;
        info.depth[0] = c.tDepth;
        info.altCnt[0] = c.tAlt;
        info.depth[1] = c.mDepth;
        info.altCnt[1] = c.mAlt;
        geneEditTestCandidate(s, c.mock, info);
        // Bit 0x40 is masked out, so this test makes no statement about it.
        EXPECT_EQ(info.flags & ~0x40u, c.flags) << c.tDepth << "/" << c.tAlt;
        if (!c.mock) {
            EXPECT_EQ(info.pvalue, 0.0);
        }
    }
}

TEST(GeneEditCandidate, FisherEdges) {
    EXPECT_DOUBLE_EQ(geneEditFisherPValue(0, 0, 0, 0), 1.0);
    // At the mode the smaller tail counts (scipy's one-sided 0.67185910065167).
    EXPECT_NEAR(geneEditFisherPValue(5, 5, 5, 5), 0.6718591006516703, 1e-12);
    // Off the mode, only the tail away from it (scipy "greater" 0.014986561426189909).
    EXPECT_NEAR(geneEditFisherPValue(8, 2, 3, 9), 0.014986561426189909, 1e-12);
    // The tail is a single table of probability 1 / 184756, about 5.4e-6, well within the bound.
    EXPECT_LE(geneEditFisherPValue(10, 0, 0, 10), 1.1e-5);
    // symmetric tables give the same p-value
    EXPECT_DOUBLE_EQ(geneEditFisherPValue(8, 2, 3, 9), geneEditFisherPValue(2, 8, 9, 3));
}

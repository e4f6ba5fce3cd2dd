// The region stages of the TrevasinNovo family after the region loop, on
// small hand-made regions: the assembler choice, given-allele haplotypes and
// forced assembly; the site map of the haplotypes' events; scoring in
// chunks on a pool; realignment with its CIGAR trims and its start after a
// leading deletion (projected through the haplotype's CIGAR); the region's
// haplotype entropy; the mates of clips by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <list>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "../SomaticInputs.h"
#include "../../../support/HapTestReads.h"
#include "../NovoEngineFixture.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/onco/novo/NovoAnnotationContext.h"
#include "algo/onco/novo/Trevasin.h"
#include "algo/onco/novo/VAzedu.h"
#include "algo/vcall/GivenHaplotypes.h"
#include "algo/vcall/HaplotypeCallerEngine.h"
#include "algo/vcall/RegionScoring.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Serves as a likelihood in the first cell of a read's row, where it marks a read that was not
// scored. NaN is unequal to itself, so such rows need std::isnan or a byte comparison, never ==.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(NovoAssembly, AssemblerChoiceByModeDepthAndGivenAlleles) {
    struct Case {
        int mode, depth;
        bool given, kmer, multiKmer, featureGraph, fallback;
    } cases[] = {
        {0, 50, false, true, false, false, false},
        {1, 99, false, true, false, false, false},
        {1, 100, false, false, false, true, false},  // depth at resample_depth: feature graph only
        {2, 50, false, false, false, true, false},
        {2, 50, true, true, false, false, false},  // given alleles force the k-mer graph, no feature graph
        {3, 50, false, true, false, true, false},
        {4, 50, false, true, false, false, true},
        {4, 50, true, true, false, false, true},
        {12, 50, false, true, true, false, false},  // the multi-k-mer assembler has no fallback
        {5, 50, false, false, false, false, false},
        {5, 50, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.depth << " " << c.given);
        // The second argument is the depth limit that the mode 1 rows straddle: 99 still selects
        // the k-mer graph, 100 selects the feature graph. Modes 2 and 5 change their answer once
        // alleles are given, while mode 4 gives the same one either way.
        const AssemblerChoice a = somaticAssemblerChoice(c.mode, 100, c.depth, false, c.given);
        EXPECT_EQ(a.kmer, c.kmer);
        EXPECT_EQ(a.multiKmer, c.multiKmer);
        EXPECT_EQ(a.featureGraph, c.featureGraph);
        EXPECT_EQ(a.featureGraphFallback, c.fallback);
    }
}

TEST(NovoAssembly, GivenAlleleHaplotypesAndTheirCigars) {
    // The window starts at 100, so a record at 110 sits at offset 10 and its anchor base closes an
    // 11M block. The insertion then reads 11M1I29M (11 + 29 = 40 reference bases) and the
    // three-to-one deletion 11M2D27M (11 + 2 + 27 = 40). The last record covers 138 to 140, one
    // base beyond the window's end at 140.
    const std::string R = randomBases(3, 40);
    std::unique_ptr<Haplotype> ref = hap(R, 100, 140, "40M", true);
    struct Case {
        uint32_t pos;
        std::string ref, alt;
        const char* cigar;  // null: no haplotype
    } cases[] = {
        {110, R.substr(10, 1), R[10] == 'A' ? "C" : "A", "40M"},
        {110, R.substr(10, 1), R.substr(10, 1) + "G", "11M1I29M"},
        {110, R.substr(10, 3), R.substr(10, 1), "11M2D27M"},
        {110, R.substr(10, 1), "", nullptr},       // reference-only record
        {138, R.substr(38, 2) + "A", "C", nullptr},  // reaches past the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref + ">" + c.alt);
        RegionVarMap vars;
        RegionVariant v;
        v.ref = PHMMAllele(c.ref.data(), int32_t(c.ref.size()));
        v.alt = PHMMAllele(c.alt.data(), int32_t(c.alt.size()));
        vars[c.pos].push_back(v);
        std::vector<char> buffer;
        std::vector<Haplotype> haps;
        std::vector<Event> events;
        makeGivenHaplotypes(vars, *ref, buffer, haps, events);
        if (!c.cigar) {
            // The loop must go on to the next case here, because the checks below index haps[0].
            EXPECT_TRUE(haps.empty());
            continue;
        }
        ASSERT_EQ(haps.size(), 1u);
        const Haplotype& h = haps[0];
        EXPECT_EQ(h.cigar.toString(), c.cigar);
        // The expected bases are spliced independently of the CIGAR: 10 bases before the record,
        // the alternate, then the reference from just past the record's reference allele. A wrong
        // CIGAR and wrong bases therefore show up as separate failures.
        EXPECT_EQ(std::string(h.bases, h.length), R.substr(0, 10) + c.alt + R.substr(10 + c.ref.size()));
        EXPECT_FALSE(h.isRef);
        EXPECT_EQ(h.score, 0);
        EXPECT_EQ(h.loc.start, 100);
        EXPECT_EQ(h.loc.stop, 140);
    }
}

TEST(NovoAssembly, GivenAllelesRunTheKmerGraphWhateverTheMode) {
    const std::string R = randomBases(5, 300);
    std::string alt = R;
    alt[150] = R[150] == 'A' ? 'C' : 'A';
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    // Reads start at offsets 100 to 188 in steps of 8. The first seven, 100 to 148, span offset
    // 150 and carry the substitution; the other five start after it and match both sequences. The
    // last read ends at offset 268, inside the 300 bases.
    for (int i = 0; i < 12; ++i) {
        const int at = 100 + 8 * i;
        reads.emplace_back(new TestRead(alt.substr(size_t(at), 80), Locus(1000 + at), "r" + std::to_string(i)));
        clips.push_back(reads.back()->clip());
    }
    // These are named strings and not temporaries because the given alleles are built from their
    // data pointers in each round of the loops below.
    const std::string altBase(1, alt[150]), refBase(1, R[150]);
    for (bool trevasin : {false, true}) {
        SCOPED_TRACE(trevasin);
        // Trevasin's options refuse mode 5, which assembles nothing without given alleles.
        for (int mode : trevasin ? std::vector<int>{2} : std::vector<int>{2, 5}) {
            SCOPED_TRACE(mode);
            EngineFixture fx(trevasin, mode);
            ASSERT_NE(fx.engine, nullptr);
            EXPECT_EQ(fx.engine->trevasinRules, trevasin);
            std::unique_ptr<Haplotype> ref = hap(R, 1000, 1300, "300M", true);
            const Interval window("chr1", 1000, 1300);
            RegionVarMap given;
            RegionVariant v;
            v.ref = PHMMAllele(refBase.data(), 1);
            v.alt = PHMMAllele(altBase.data(), 1);
            // Offset 150 in a window that starts at 1000.
            given[1150].push_back(v);
            AssemblyResultSet result;
            fx.engine->assembleReads(window, *ref, clips, result, 12, 12, given);
            bool found = false;
            // The assembled haplotype has to equal all 300 bases of the altered sequence, not
            // merely contain the substitution.
            for (const Haplotype* h : result.haplotypes()) found |= std::string(h->bases, h->length) == alt;
            EXPECT_TRUE(found);
            ASSERT_NE(result.refHaplotype(), nullptr);
            // Without given alleles mode 5 assembles nothing.
            if (mode == 5) {
                // A separate result set is used, since the first one already holds the haplotypes
                // assembled with the given allele.
                AssemblyResultSet none;
                fx.engine->assembleReads(window, *ref, clips, none, 12, 12, RegionVarMap());
                EXPECT_TRUE(none.haplotypes().empty());
            }
        }
    }
}

TEST(NovoRegionCalc, SiteMapOfTheHaplotypeEvents) {
    const std::string R = randomBases(7, 30);
    std::unique_ptr<Haplotype> ref = hap(R, 500, 530, "30M", true);
    const char other = R[10] == 'A' ? 'C' : 'A';
    // A substitution at offset 10 and an insertion anchored there: one
    // record widened to both; a substitution to N at offset 20.
    const std::string widened = R.substr(0, 10) + other + "TT" + R.substr(11);
    // 11M covers the substituted base at offset 10, 2I holds the TT and 19M the rest: 32 haplotype
    // bases over 30 reference bases.
    std::unique_ptr<Haplotype> h1 = hap(widened, 500, 530, "11M2I19M", false);
    std::string withN = R;
    withN[20] = 'N';
    std::string sub = R;
    sub[25] = R[25] == 'G' ? 'T' : 'G';
    std::unique_ptr<Haplotype> h2 = hap(withN, 500, 530, "30M", false);
    std::unique_ptr<Haplotype> h3 = hap(sub, 500, 530, "30M", false);
    const std::vector<const Haplotype*> haps{h1.get(), h2.get(), h3.get()};
    {
        // Each block starts from its own map because buildRegionVariants adds to the map it is
        // passed: the second block fills it beforehand to name the permitted positions.
        RegionVarMap vars;
        std::vector<PHMMAllele> alleles;
        // The reference is the argument, not one of the haplotypes.
        EXPECT_EQ(buildRegionVariants(haps, false, vars, alleles, 1 | 2 | 8, ref.get(), true), ref.get());
        ASSERT_EQ(alleles.size(), 3u);
        EXPECT_EQ(alleles[0].tag, 0);
        // The size is checked before the lookups below, because operator[] on a map inserts an
        // entry for a missing key and would change the count.
        ASSERT_EQ(vars.size(), 2u);
        ASSERT_EQ(vars[510].size(), 1u);
        // The event at 510 replaces one reference base, R[10], with three: the substituted base
        // followed by TT. Its index of 0 is the position of h1 in haps.
        const RegionVariant& w = vars[510][0];
        EXPECT_EQ(w.index, 0);
        EXPECT_EQ(w.ref.length, 1);
        EXPECT_EQ(w.alt.length, 3);
        // The pointers are compared, not the bases: the site's reference allele is a view into the
        // reference haplotype at offset 510 - 500 = 10, so that haplotype has to outlive the map.
        EXPECT_EQ(w.ref.bases, ref->bases + 10);
        ASSERT_EQ(vars[525].size(), 1u);
        // The index counts places in haps, so h3 stays 2 even though h2 before it contributes no
        // event.
        EXPECT_EQ(vars[525][0].index, 2);
        EXPECT_EQ(vars[525][0].alt.tag, 0);
        // count is used here since operator[] would create the very entry whose absence is being
        // checked.
        EXPECT_EQ(vars.count(520), 0u);
    }
    {
        // Given alleles only: events at positions without one are left out.
        RegionVarMap vars;
        RegionVariant g;
        // A default-constructed variant is enough to mark 525 as a permitted position. h3's event
        // joins it, which makes two entries there, while h1's event at 510 is dropped and the map
        // keeps its single key.
        vars[525].push_back(g);
        std::vector<PHMMAllele> alleles;
        buildRegionVariants(haps, true, vars, alleles, 1 | 2 | 8, ref.get(), true);
        EXPECT_EQ(vars.size(), 1u);
        EXPECT_EQ(vars[525].size(), 2u);
    }
}

TEST(NovoRegionCalc, MatesOfClipsByName) {
    TestRead a("ACGTACGTAC", 100, "x"), b("ACGTACGTAC", 110, "y"), c("ACGTACGTAC", 120, "x"),
        d("ACGTACGTAC", 130, "x");
    const std::vector<ReadClip> clips{a.clip(), b.clip(), c.clip(), d.clip()};
    std::vector<int> mates;
    // The names are x, y, x, x. Clip 1 has no partner and gets -1. With three clips of one name
    // the links are not symmetric: clip 2 points to clip 0, but clip 0 points to clip 3.
    mateIndexByName(clips, mates);
    // The later clips of one name point to the first, the first to the last.
    EXPECT_EQ(mates, (std::vector<int>{3, -1, 0, 0}));
}

TEST(NovoScoring, ChunksOfPhmmChunkSizeCells) {
    struct Case {
        int chunkSize;
        size_t reads, haps;
        bool pool;
        size_t rows;
    } cases[] = {
        {1000, 250, 8, true, 125}, {1000, 1000, 3, true, 334}, {1000, 10, 2000, true, 1},
        {0, 250, 8, true, 250},    {1000, 250, 8, false, 250}, {2000, 250, 8, true, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunkSize << " " << c.reads << "x" << c.haps);
        // A row is one read against all haplotypes, so the rows per chunk are the chunk size
        // divided by the haplotypes, rounded up: 1000 / 8 = 125, 1000 / 3 gives 334, and 1000 /
        // 2000 gives 1, so a chunk is never empty. Without a pool, or with a chunk size of 0, all
        // reads stay in one chunk.
        EXPECT_EQ(scoringChunkRows(c.chunkSize, c.reads, c.haps, c.pool), c.rows);
    }

    // 250 reads against 8 haplotypes: two chunks on the pool, the same
    // matrix as in the calling thread.
    const std::string R = randomBases(11, 400);
    std::vector<std::string> bases(8, R);
    // Haplotype h differs from the reference only at offset 50 * h, from 50 up to 350, so no two
    // of the eight are equal.
    for (size_t h = 1; h < 8; ++h) bases[h][50 * h] = R[50 * h] == 'T' ? 'G' : 'T';
    // All eight strings are final before this point, because the alleles are built from their
    // c_str() pointers; growing or editing bases afterwards could leave those pointers dangling.
    std::vector<PHMMAllele> alleles;
    for (size_t h = 0; h < 8; ++h)
        alleles.emplace_back(bases[h].c_str(), int32_t(bases[h].size()), h == 0 ? PHMMAllele::IS_REF : 0);
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    ReadGroup tumor;
    tumor.sampleIndex = 0;
    // Read i is cut from haplotype i % 8. The index stops at 249, so the longest reads end at
    // offset 308 at the latest, well inside the 400 bases.
    for (int i = 0; i < 250; ++i) {
        const size_t at = size_t(i) % 300;
        // Every tenth read too short for the clip filter.
        const size_t n = i % 10 == 9 ? 20 : 60;
        reads.emplace_back(new TestRead(bases[size_t(i) % 8].substr(at, n), Locus(at), "r" + std::to_string(i), 60,
                                        &tumor));
        clips.push_back(reads.back()->clip());
    }
    // The pool is declared outside the loops because each fixture receives its address and must be
    // gone before the pool is.
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    std::vector<double> want;
    // The null pool has to come first: its matrix becomes the reference that the pooled run is
    // compared with. The cast gives both list elements the same type, without which the braced
    // list would not compile.
    for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
        EngineFixture fx(false, 1, p);
        std::vector<int> status;
        std::vector<double> lk;
        fx.engine->pairhmm(Interval("chr1", 0, 400), alleles, clips, 0, status, lk);
        // The matrix is stored read by read: the likelihood of read i on haplotype h is at i * 8 +
        // h. Filtered reads keep their row, so the row number remains the clip's index.
        ASSERT_EQ(lk.size(), 250u * 8u);
        for (size_t i = 0; i < 250; ++i) {
            // A filtered read shows in two ways that must agree: NaN at the start of its row and a
            // status of 0. That applies to 25 of the 250 reads, i = 9, 19 and so on.
            EXPECT_EQ(std::isnan(lk[i * 8]), i % 10 == 9) << i;
            EXPECT_EQ(status[i], i % 10 == 9 ? 0 : novo::CLIP_PASS_BASE_FILTER) << i;
        }
        // The comparison below is on bytes because the rows of the filtered reads hold NaN, which
        // would make an equality test on the vectors fail even for identical results.
        if (!p) want = lk;
        else EXPECT_EQ(memcmp(lk.data(), want.data(), want.size() * sizeof(double)), 0);
    }
    // The traces of the cut: 3 reads x 2 haplotypes in chunks of 4 cells.
    for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
        EngineFixture fx(false, 1, p);
        // Four cells over two haplotypes make two rows per chunk, so three reads split into chunks
        // of two and one.
        fx.engine->phmm_chunk_size = 4;
        const std::vector<ReadClip> three(clips.begin(), clips.begin() + 3);
        const std::vector<PHMMAllele> two(alleles.begin(), alleles.begin() + 2);
        std::vector<int> status;
        std::vector<double> lk;
        fx.engine->pairhmm(Interval("chr1", 0, 400), two, three, 8, status, lk);
        // The region line is expected with and without a pool, the CHUNK line only when the work
        // really is split.
        EXPECT_NE(fx.engine->debugText.find("+chr1:0-400 R3xH2\n"), std::string::npos);
        EXPECT_EQ(fx.engine->debugText.find("CHUNK chr1:0-400 R3xH2 split into 2 chunks\n") != std::string::npos,
                  p != nullptr);
    }
    // Stopped last, after the fixtures of both loops have gone out of scope and nothing uses the
    // pool any more.
    pool.stopPool();
}

TEST(NovoScoring, PoorlyModelledThreshold) {
    struct Case {
        int length;
        double best;
        bool well;
    } cases[] = {{40, -4.0, true}, {40, -4.01, false}, {51, -8.0, true}, {51, -8.01, false},
                 {150, -8.0, true}, {150, -8.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " " << c.best);
        TestRead r(std::string(size_t(c.length), 'A'), 0, "r");
        const std::vector<ReadClip> clips{r.clip()};
        // The better value is placed second, so a check that looked only at the first haplotype
        // would fail the passing cases: for 40 bases the row is -7, -4 and only the maximum
        // reaches the limit. The limit is inclusive, loosens from -4 at 40 bases to -8 at 51, and
        // is still -8 at 150.
        const std::vector<double> lk{c.best - 3, c.best};
        std::vector<int> status(1, novo::CLIP_PASS_BASE_FILTER);
        markLikelihoodPass(clips, lk, 2, 2.0, status);
        EXPECT_EQ((status[0] & novo::CLIP_PASS_LIKELIHOOD) != 0, c.well);
    }
}

TEST(NovoRealign, StartsProjectedThroughTheHaplotypeAndEndInsertions) {
    const std::string R = randomBases(17, 80);
    std::unique_ptr<Haplotype> ref = hap(R, 1000, 1080, "80M", true);
    // A 3-base deletion after reference offset 40, without a repeat that
    // left-aligning could move.
    ASSERT_NE(R[40], R[43]);
    // Bases 41 to 43 are left out, so the haplotype has 77 bases (41 + 36) yet still spans 80 on
    // the reference. R[40] equal to R[43] would let the deletion slide one base to the left and
    // change the expected CIGARs.
    const std::string delHap = R.substr(0, 41) + R.substr(44);
    std::unique_ptr<Haplotype> del = hap(delHap, 1000, 1080, "41M3D36M", false);
    // A 3-base insertion after reference offset 40 whose bases differ from
    // the reference around it.
    std::string ins = "GTC";
    // An insertion can slide left when its last base equals the reference base before it, so that
    // base is made to differ from R[40]. The next line likewise keeps its first base different
    // from R[41], which blocks a slide to the right.
    ins[2] = R[40] == 'C' ? 'A' : 'C';
    if (ins[0] == R[41]) ins[0] = 'T';
    const std::string insHap = R.substr(0, 41) + ins + R.substr(41);
    std::unique_ptr<Haplotype> insertion = hap(insHap, 1000, 1080, "41M3I39M", false);
    // The reference start of haplotype offset p: through the CIGAR.
    auto project = [](const Haplotype& h, int p) {
        // Walks both coordinates together. A deletion moves only the reference position and is
        // passed before the next base is tested, so offset 41 of the deletion haplotype gives 1041
        // + 3 = 1044. Inserted bases do not move the reference position, so offset 41 of the
        // insertion haplotype gives 1041.
        int hapOff = 0, refPos = h.loc.start;
        for (uint32_t e : h.cigar) {
            const int len = int(Cigar::getLength(e));
            const uint32_t op = Cigar::getOp(e);
            if (op == CigarOperator::D) {
                refPos += len;
                continue;
            }
            if (p < hapOff + len) return op == CigarOperator::I ? refPos : refPos + (p - hapOff);
            hapOff += len;
            if (op != CigarOperator::I) refPos += len;
        }
        // Reached only for an offset past the last haplotype base; the result is then the
        // reference end.
        return refPos;
    };
    // Each read is an exact piece of its haplotype, so its CIGAR follows from the offset. From 20
    // on the deletion haplotype, 41 - 20 = 21 bases precede the deletion and 19 of the 40 follow
    // it. From 11 on the insertion haplotype, 41 - 11 = 30 bases precede the 3 inserted ones. An
    // insertion at a read end is soft-clipped by TrevasinNovo and kept as an insertion by
    // Trevasin.
    struct Case {
        const Haplotype* hap;
        int offset, length;
        const char* novoCigar;
        const char* trevasinCigar;
    } cases[] = {
        {del.get(), 20, 40, "21M3D19M", "21M3D19M"},
        {del.get(), 41, 30, "30M", "30M"},  // a leading deletion once chained
        {insertion.get(), 41, 30, "3S27M", "3I27M"},
        {insertion.get(), 11, 33, "30M3S", "30M3I"},
    };
    const std::vector<const Haplotype*> haps{ref.get(), del.get(), insertion.get()};
    for (bool trevasin : {false, true}) {
        EngineFixture fx(trevasin);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << trevasin << " " << c.novoCigar);
            const int index = c.hap == del.get() ? 1 : 2;
            TestRead r(std::string(c.hap->bases + c.offset, size_t(c.length)), 1000, "r");
            std::vector<ReadClip> clips{r.clip()};
            std::vector<double> lk{-20.0, -20.0, -20.0};
            // A lead of 19 over the other two leaves no doubt about the chosen haplotype, so the
            // case tests the projection and not the choice.
            lk[size_t(index)] = -1.0;
            std::vector<const Haplotype*> out;
            fx.engine->realign(*ref, haps, lk, 0x10, out, clips);
            EXPECT_EQ(out, haps);
            // This must stop the test on failure: the next line takes ownership of the clip's
            // read, and if that were still r.read, a local object would be deleted.
            ASSERT_NE(clips[0].read, &r.read);
            std::unique_ptr<const Read> made(clips[0].read);
            const RealignedRead& rr = dynamic_cast<const RealignedRead&>(*made);
            EXPECT_EQ(rr.getCigarString(), trevasin ? c.trevasinCigar : c.novoCigar);
            EXPECT_EQ(int(rr.pos), project(*c.hap, c.offset));
            EXPECT_EQ(rr.haplotypeIndex, index);
            // The clip carries its own start, which has to move together with that of the new
            // read.
            EXPECT_EQ(int(clips[0].sloc), int(rr.pos));
        }
    }
}

TEST(NovoRealign, BestHaplotypeWithinATieMargin) {
    const std::string R = randomBases(19, 60);
    std::unique_ptr<Haplotype> ref = hap(R, 0, 60, "60M", true);
    std::string alt = R;
    alt[30] = R[30] == 'A' ? 'C' : 'A';
    std::unique_ptr<Haplotype> h1 = hap(alt, 0, 60, "60M", false);
    const std::vector<const Haplotype*> haps{ref.get(), h1.get()};
    struct Case {
        // Differences of 0.00005 and 0.1 lie on either side of the tie margin: within it the lower
        // index is kept even though the second value is larger. With no finite best value, or NaN
        // in the first cell, there is no choice to make.
        double a, b;
        int want;  // -2: left unchanged
    } cases[] = {{-1.0, -0.99995, 0}, {-1.0, -0.9, 1}, {-kInf, -kInf, -2}, {kNaN, 0.0, -2}};
    EngineFixture fx(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        TestRead r(R.substr(10, 40), 10, "r");
        std::vector<ReadClip> clips{r.clip()};
        std::vector<double> lk{c.a, c.b};
        std::vector<const Haplotype*> out;
        fx.engine->realign(*ref, haps, lk, 0, out, clips);
        if (c.want == -2) {
            // No new read was made, so there is nothing to own or delete in this case.
            EXPECT_EQ(clips[0].read, &r.read);
            continue;
        }
        std::unique_ptr<const Read> made(clips[0].read);
        EXPECT_EQ(dynamic_cast<const RealignedRead&>(*made).haplotypeIndex, c.want);
    }
}

TEST(NovoAreaInfo, HaplotypeEntropyOfTheRegion) {
    // The entropy uses the natural logarithm over the shares of the scored reads, and each poorly
    // modelled read is a class of its own. For 8 good and 2 poor reads the shares are 0.8, 0.1 and
    // 0.1: 0.178515 + 2 * 0.230259 = 0.639032. The diploid count adds the two best supported
    // haplotypes, 6 + 3 = 9 in the last case, and leaves poor reads out.
    struct Case {
        const char* name;
        std::vector<int> counts;  // well-modelled reads per haplotype
        int poor;
        double entropy;
        int diploid;
    } cases[] = {
        {"two equal haplotypes", {5, 5}, 0, 0.693147, 10},
        {"one haplotype", {10, 0}, 0, 0.0, 10},
        {"poor reads count apart", {8, 0}, 2, 0.639032, 8},
        {"three haplotypes", {6, 3, 1}, 0, 0.897946, 9},
    };
    EngineFixture fx(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t H = c.counts.size();
        std::vector<std::unique_ptr<TestRead>> reads;
        std::vector<ReadClip> clips;
        std::vector<int> status;
        std::vector<double> lk;
        auto add = [&](ReadGroup* rg, int best, int st, bool scored) {
            // The reads are held by pointer so that their addresses stay the same while the vector
            // grows. reads, clips, status and the rows of lk must gain one entry per call to stay
            // aligned.
            reads.emplace_back(new TestRead("ACGTACGTAC", 0, "r", 60, rg));
            clips.push_back(reads.back()->clip());
            status.push_back(st);
            for (size_t h = 0; h < H; ++h) lk.push_back(int(h) == best ? -1.0 : -30.0);
            // lk.size() - H is the start of the row just appended.
            if (!scored) lk[lk.size() - H] = kNaN;
        };
        for (size_t h = 0; h < H; ++h)
            for (int k = 0; k < c.counts[h]; ++k)
                add(&fx.tumor, int(h), novo::CLIP_PASS_BASE_FILTER | novo::CLIP_PASS_LIKELIHOOD, true);
        for (int k = 0; k < c.poor; ++k) add(&fx.tumor, 0, novo::CLIP_PASS_BASE_FILTER, true);
        add(&fx.tumor, 0, 0, false);  // not scored: not counted
        // The one normal read separates the three calls below: 10 tumor reads, 11 with both
        // samples, 1 for the normal alone, whose entropy is 0 because a single class has share 1.
        add(&fx.normal, 0, novo::CLIP_PASS_BASE_FILTER | novo::CLIP_PASS_LIKELIHOOD, true);
        std::vector<int> order(H);
        for (size_t h = 0; h < H; ++h) order[h] = int(h);
        NovoSomaticAlgo::AreaInfo tumorOnly, both, normalOnly;
        ASSERT_TRUE(fx.engine->calc_area_info(H, order, lk, clips, status, tumorOnly, true, false));
        EXPECT_EQ(tumorOnly.tot_read_cnt, 10);
        EXPECT_EQ(tumorOnly.poor_read_cnt, c.poor);
        EXPECT_EQ(tumorOnly.diploid_read_cnt, c.diploid);
        EXPECT_EQ(tumorOnly.hap_cnt, int(H));
        // The table gives six decimals, so the tolerance is half a unit of the last one.
        EXPECT_NEAR(tumorOnly.entropy, c.entropy, 5e-7);
        ASSERT_TRUE(fx.engine->calc_area_info(H, order, lk, clips, status, both, true, true));
        EXPECT_EQ(both.tot_read_cnt, 11);
        ASSERT_TRUE(fx.engine->calc_area_info(H, order, lk, clips, status, normalOnly, false, true));
        EXPECT_EQ(normalOnly.tot_read_cnt, 1);
        EXPECT_EQ(normalOnly.entropy, 0.0);
    }
    // Only unscored reads: no record.
    TestRead r("ACGTACGTAC", 0, "r", 60, &fx.tumor);
    const std::vector<ReadClip> clips{r.clip()};
    // NaN in the first cell alone marks the row as unscored; the ordinary value after it does not
    // rescue the read.
    const std::vector<double> lk{kNaN, 0.0};
    NovoSomaticAlgo::AreaInfo info;
    EXPECT_FALSE(fx.engine->calc_area_info(2, {0, 1}, lk, clips, {0}, info, true, true));
    EXPECT_EQ(info.tot_read_cnt, 0);
    EXPECT_EQ(info.entropy, 0.0);
}

TEST(NovoHapBam, MappingQualityOfARealignedRead) {
    // The quality is ten times the gap between the two best values: 10 * 2.5 = 25, and 10 * 99 =
    // 990 is capped. The cap of 254 keeps clear of 255, which in SAM means that no mapping quality
    // is available.
    const std::vector<double> rows[] = {{-10, -12.5}, {-10}, {-1, -100}};
    const int want[] = {25, 7, 254};  // one haplotype: the read's own; at most 254
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(realignedMappingQuality(rows[i].data(), rows[i].size(), 7), want[i]);
}

namespace {

// The haplotype BAM records and area-info line of one hand-made region as
// the caller writes them: "name zh zr mapq" per read record.
struct RegionOutputs {
    std::vector<std::string> reads;
    int haplotypes = 0;
    std::string area;
};

RegionOutputs calcOneRegion(bool trevasin) {
    Inputs in({"T", "N"});
    const std::string out = in.dir.file("o.vcf.gz"), bam = in.dir.file("o.hap.bam"), area = in.dir.file("o.area");
    std::unique_ptr<NovoSomaticAlgo> algo;
    if (trevasin) {
        algo = buildAlgo<Trevasin>(in.ctx, "Trevasin",
                                   {"--tumor_sample", "T", "--normal_sample", "N", "--bam_output", bam,
                                    "--area_info", area, out});
    } else {
        TrevasinNovo::Param p;
        p.kmer_sizes = {10, 25};
        TrevasinNovoBase::FileParam f;
        f.tumorSample = "T";
        f.normalSample = "N";
        f.output = out;
        f.bamOutput = bam;
        f.areaInfo = area;
        algo.reset(new TrevasinNovo(in.ctx, "Pardune", p, f));
    }
    // The order matters from here on: algo init, engine creation and init, calc_region, merge of
    // the engine's result, algo done, and last commitRunOutputs. The files are read back only
    // after that.
    algo->init();
    Contig chr1;
    chr1.name = "chr1";
    chr1.length = 20000;
    AlgoContext w = in.ctx;
    w.shard.contig = "chr1";
    w.shard.begin = 0;
    w.shard.end = 20000;
    // The context keeps a pointer to the local contig, which is why chr1 is declared outside the
    // engine's block.
    w.contig = &chr1;
    {
        std::unique_ptr<Algo::Engine> owned(algo->createEngine(w));
        auto& engine = dynamic_cast<NovoSomaticAlgo::Engine&>(*owned);
        engine.init();
        ReadGroup tumor;
        tumor.sampleIndex = 0;
        const std::string R = randomBases(29, 200);
        std::string alt = R;
        alt[100] = R[100] == 'A' ? 'C' : 'A';
        std::unique_ptr<Haplotype> ref = hap(R, 1000, 1200, "200M", true, 1.0);
        std::unique_ptr<Haplotype> h1 = hap(alt, 1000, 1200, "200M", false, 0.5);
        std::string noisy = R.substr(120, 60);
        // Changes every sixth base, 10 of 60. The read covers offsets 120 to 179 and so misses the
        // substitution at 100, which means both haplotypes explain it equally badly.
        for (int k = 0; k < 60; k += 6) noisy[size_t(k)] = noisy[size_t(k)] == 'G' ? 'T' : 'G';
        // a: the reference; b: the substitution; c: too short to score;
        // d: too many mismatches for any haplotype.
        TestRead a(R.substr(20, 60), 1020, "a", 60, &tumor), b(alt.substr(70, 60), 1070, "b", 60, &tumor),
            c(R.substr(150, 20), 1150, "c", 60, &tumor), d(noisy, 1120, "d", 60, &tumor);
        // The position in this list becomes the number after R in the ZR tag: d is R2 and c is R3,
        // by start and not by name.
        const std::list<Read*> reads{&a.read, &b.read, &d.read, &c.read};
        RegionVarMap vars;
        engine.calc_region(Interval("chr1", 1050, 1150), Interval("chr1", 1050, 1150), Interval("chr1", 1000, 1200),
                           *ref, {ref.get(), h1.get()}, reads, vars);
        EXPECT_EQ(vars.size(), 1u);
        // The substitution at offset 100 of a window that starts at 1000 is the only site.
        EXPECT_EQ(vars.count(1100), 1u);
        algo->merge(w.shard, engine.done());
    }
    algo->done();
    EXPECT_TRUE(commitRunOutputs());
    RegionOutputs o;
    std::istringstream text(testutil::runOutput("samtools view " + bam));
    std::string line;
    while (std::getline(text, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
        std::string zh, zr;
        // A SAM record has eleven fixed columns, so the optional tags start at index 11; column 0
        // is the name and column 4 the mapping quality.
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].rfind("ZH:Z:", 0) == 0) zh = f[i].substr(5);
            if (f[i].rfind("ZR:Z:", 0) == 0) zr = f[i].substr(5);
        }
        if (f[0] == "HAPLOTYPE") {
            ++o.haplotypes;
            EXPECT_EQ(f[4], "60");
            continue;
        }
        o.reads.push_back(f[0] + " " + zh + " " + zr + " " + f[4]);
    }
    // Sorting orders the lines by read name, so c comes before d in the checks although their R
    // numbers are the other way round.
    std::sort(o.reads.begin(), o.reads.end());
    EXPECT_EQ(testutil::runOutput("samtools quickcheck " + bam + " && echo ok"), "ok\n");
    std::ifstream areaFile(area);
    std::stringstream areaText;
    areaText << areaFile.rdbuf();
    o.area = areaText.str();
    return o;
}

}  // namespace

TEST(NovoHapBam, RegionRecordsByEachCallersRule) {
    for (bool trevasin : {false, true}) {
        SCOPED_TRACE(trevasin);
        const RegionOutputs o = calcOneRegion(trevasin);
        EXPECT_EQ(o.haplotypes, 2);
        ASSERT_EQ(o.reads.size(), 4u);
        // Clip order: a, b, d, c. a fits both haplotypes equally: the
        // first, with no margin.
        EXPECT_EQ(o.reads[0], "a A1050_1150_H0 A1050_1150_H0_R0 0");
        // The first 33 characters are the name and both tags with their trailing space; what
        // remains is the mapping quality. Its exact value depends on the scoring, so it is only
        // required to be positive, as b covers the substitution and prefers H1.
        EXPECT_EQ(o.reads[1].substr(0, 33), "b A1050_1150_H1 A1050_1150_H1_R1 ");
        EXPECT_GT(std::stoi(o.reads[1].substr(33)), 0);
        // Unscored: its own mapping quality (TrevasinNovo) or 0 (Trevasin).
        EXPECT_EQ(o.reads[2], trevasin ? "c A1050_1150_H-1 A1050_1150_H-1_R3 0" : "c A1050_1150_H-1 A1050_1150_H-1_R3 60");
        // Poorly modelled: TrevasinNovo scores it and writes it as it came
        // with mapping quality 0; Trevasin's PairHMM leaves it unscored.
        EXPECT_EQ(o.reads[3], "d A1050_1150_H-1 A1050_1150_H-1_R2 0");
        // TrevasinNovo: three scored reads, one poorly modelled (a class of
        // its own); Trevasin: two, one per haplotype.
        const std::string want = std::string("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\t"
                                             "diploid_read_ratio\tpoor_read_ratio\tentropy\thap_cnt\tphase_span\n") +
                                 (trevasin ? "chr1\t1051\t1150\t2\t2\t0\t1.000000\t0.000000\t0.693147\t2\t0\n"
                                           : "chr1\t1051\t1150\t3\t2\t1\t0.666667\t0.333333\t1.098612\t2\t0\n");
        // The start is written 1-based, hence 1051 for 1050. Three equal classes give ln 3 =
        // 1.098612 and two give ln 2 = 0.693147; the short read c is in neither total.
        EXPECT_EQ(o.area, want);
    }
}

TEST(NovoRealign, DeletionLeftAlignedToTheReadStart) {
    // A 2-base deletion written at the right end of an AC repeat; a read
    // starting inside the repeat has its deletion left-aligned to its
    // start, which is removed: the read starts after it, where the
    // left-aligned haplotype CIGAR (30M2D48M) projects its first base.
    std::string R = randomBases(31, 80);
    R.replace(30, 10, "ACACACACAC");
    // G before and T after the repeat fix its ends at offsets 30 and 40, so the left-aligned
    // deletion stops exactly at 30.
    R[29] = 'G';
    R[40] = 'T';
    std::unique_ptr<Haplotype> ref = hap(R, 1000, 1080, "80M", true);
    // Drops the repeat's last AC, offsets 38 and 39, which leaves 78 bases.
    const std::string delHap = R.substr(0, 38) + R.substr(40);
    std::unique_ptr<Haplotype> del = hap(delHap, 1000, 1080, "38M2D40M", false);
    const std::vector<const Haplotype*> haps{ref.get(), del.get()};
    for (bool trevasin : {false, true}) {
        SCOPED_TRACE(trevasin);
        EngineFixture fx(trevasin);
        // The read takes haplotype offsets 32 to 61. As written its alignment would be 6M2D24M;
        // left-aligned, the deletion reaches the read's first base.
        TestRead r(delHap.substr(32, 30), 1032, "r");
        std::vector<ReadClip> clips{r.clip()};
        const std::vector<double> lk{-20.0, -1.0};
        std::vector<const Haplotype*> out;
        fx.engine->realign(*ref, haps, lk, 0x10, out, clips);
        ASSERT_NE(clips[0].read, &r.read);
        std::unique_ptr<const Read> made(clips[0].read);
        // 1000 plus the haplotype offset 32 plus the 2 deleted bases that now lie before the read.
        // Keeping 1032 would place the read two bases too far left for a plain 30M.
        EXPECT_EQ(int(made->pos), 1000 + 32 + 2);
        EXPECT_EQ(made->getCigarString(), "30M");
        // The read now matches the reference base for base.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(made->getBases()), 30), R.substr(34, 30));
    }
}

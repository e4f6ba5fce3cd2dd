// The region form's steps: the allele map from the haplotypes' events, the
// reads left out of scoring, scoring in pieces on the pool, the pieces'
// failure handling, realignment through the best haplotype and the
// realigned read's mapping quality.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../support/HapTestReads.h"
#include "../../support/TestUtil.h"
#include "algo/algo/AlgoContext.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"
#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The length bounds the copy, so an allele that is a slice of a longer sequence yields just its
// own bases.
std::string text(const PHMMAllele& a) { return std::string(a.bases, size_t(a.length)); }

// 40 bases without short repeats at either end.
const std::string kP = "GATCCTTGAGCTAGGCATCGTTACGGATCTAGCCTTGACG";
const std::string kQ = "TTCGAGGCTAACGTCCATGAGTCGGATTCGCAGTAACGTG";

}  // namespace

// Turns haplotypes with known Cigars into the position-keyed map and checks each record's carrier
// index, alleles and tag. The first part starts from an empty map, which collects every event. The
// later parts pass true and a pre-filled map, where a position that is not yet a key stays out.
TEST(VuzizavaziScore, EventsBecomeAlleleMapRecords) {
    const int S = 1000;
    const std::string ref = kP + "TACACACAT" + kQ;  // 89 bases
    const int L = int(ref.size());
    auto r = hap(ref, S, S + L, (std::to_string(L) + "M").c_str(), true);
    // A SNP at 10, then at 20 a SNP with an insertion of "GG" after it.
    std::string a = ref;
    // Picking C when the reference has A, and A otherwise, guarantees a mismatch whatever the
    // constant sequence holds. Here C at 10 and T at 20 both become A.
    a[10] = a[10] == 'A' ? 'C' : 'A';
    a[20] = a[20] == 'A' ? 'C' : 'A';
    a.insert(21, "GG");
    // 21M ends on the changed base at 20, so the inserted GG is anchored there and meets the SNP
    // at the same map key. The query length stays consistent: 21 + 2 + 68 = 91 bases for a
    // reference span of 89.
    auto h1 = hap(a, S, S + L, ("21M2I" + std::to_string(L - 21) + "M").c_str(), false);
    // A lower-case SNP at 30 and a deletion of 2 at 60.
    std::string b = ref;
    b[30] = 'a';
    b.erase(61, 2);
    // Erasing bases 61 and 62 leaves base 60 as the last match, hence 61M2D. The remaining 26M
    // covers 63 to 88, so the haplotype still ends at S + 89.
    auto h2 = hap(b, S, S + L, ("61M2D" + std::to_string(L - 63) + "M").c_str(), false);
    // Only a soft clip.
    auto h3 = hap("GGG" + ref, S, S + L, ("3S" + std::to_string(L) + "M").c_str(), false);
    // Record indices are positions in this vector. The reference stands at 1, so neither the
    // returned pointer nor the IS_REF tag can come from assuming that it is first.
    std::vector<const Haplotype*> haps{h1.get(), r.get(), h2.get(), h3.get()};

    Vuzizavazi::VarMap vars;
    std::vector<PHMMAllele> alleles;
    EXPECT_EQ(buildRegionVariants(haps, false, vars, alleles), r.get());
    // The keys are 10, 20 and 60. The soft-clipped haplotype matches the reference over all its
    // aligned bases and adds no key.
    ASSERT_EQ(vars.size(), 3u);
    const auto& v10 = vars.at(S + 10);
    ASSERT_EQ(v10.size(), 1u);
    EXPECT_EQ(v10[0].index, 0);
    EXPECT_EQ(text(v10[0].ref), ref.substr(10, 1));
    EXPECT_EQ(text(v10[0].alt), a.substr(10, 1));
    EXPECT_EQ(v10[0].alt.tag, 0);
    // One record whose lengths are the larger of the SNP's and the insertion's.
    const auto& v20 = vars.at(S + 20);
    ASSERT_EQ(v20.size(), 1u);
    EXPECT_EQ(v20[0].index, 0);
    EXPECT_EQ(text(v20[0].ref), ref.substr(20, 1));
    // The SNP alone would be one base for one base, and the insertion one base for three. The
    // merged record keeps one REF base and takes three ALT bases: the changed base followed by GG.
    EXPECT_EQ(text(v20[0].alt), a.substr(20, 3));
    // The deletion, anchored at 60; the lower-case SNP never enters.
    EXPECT_EQ(vars.count(S + 30), 0u);
    const auto& v60 = vars.at(S + 60);
    ASSERT_EQ(v60.size(), 1u);
    EXPECT_EQ(v60[0].index, 2);
    EXPECT_EQ(text(v60[0].ref), ref.substr(60, 3));
    EXPECT_EQ(text(v60[0].alt), ref.substr(60, 1));
    // The tag is a signed 32-bit value and the indel mark is its top bit, so it reads as a
    // negative number. The cast lets it be compared with the unsigned constant.
    EXPECT_EQ(uint32_t(v60[0].alt.tag), 0x80000000u);

    ASSERT_EQ(alleles.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(alleles[i].length, int32_t(haps[i]->length)) << i;
        EXPECT_EQ(alleles[i].bases, haps[i]->bases) << i;
        EXPECT_EQ(alleles[i].tag, i == 1 ? int32_t(PHMMAllele::IS_REF) : 0) << i;
    }

    // Given alleles: events only at positions already in the map, appended
    // after the given allele.
    Vuzizavazi::VarMap given;
    // A default entry carries index -1, which is how a given allele is told from a haplotype's
    // record. With S + 60 as the only key, the events at 10 and 20 have nowhere to go and the map
    // keeps its size of one.
    given[S + 60].push_back(Vuzizavazi::VarEntry());
    buildRegionVariants(haps, true, given, alleles);
    ASSERT_EQ(given.size(), 1u);
    ASSERT_EQ(given.at(S + 60).size(), 2u);
    EXPECT_EQ(given.at(S + 60)[0].index, -1);
    EXPECT_EQ(given.at(S + 60)[1].index, 2);

    // A given multi-base substitution: a haplotype that changes its first
    // and last bases as the allele does gets one record spelling it; one
    // that changes the first base alone keeps its one-base record.
    std::string c = ref;
    // With REF CTA at 10 to 12, this haplotype reads ATC: it changes the first and the last base
    // and keeps the T between them. Compared base by base it would be two separate SNPs, and the
    // second one's position is not a key of the map.
    c[10] = a[10];
    c[12] = c[12] == 'A' ? 'C' : 'A';
    auto h4 = hap(c, S, S + L, (std::to_string(L) + "M").c_str(), false);
    const std::string g = c.substr(10, 3);
    Vuzizavazi::VarMap mnp;
    Vuzizavazi::VarEntry ge;
    ge.ref = PHMMAllele(ref.data() + 10, 3);
    ge.alt = PHMMAllele(g.data(), 3);
    mnp[S + 10].push_back(ge);
    // h4 is index 0 and h1 is index 2. Both put an A at 10, so only the base at 12 separates the
    // carrier of the three-base allele from the haplotype that must keep its one-base record.
    const std::vector<const Haplotype*> three{h4.get(), r.get(), h1.get()};
    buildRegionVariants(three, true, mnp, alleles);
    ASSERT_EQ(mnp.size(), 1u);
    const auto& m = mnp.at(S + 10);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1].index, 0);
    EXPECT_EQ(text(m[1].ref), ref.substr(10, 3));
    EXPECT_EQ(text(m[1].alt), g);
    EXPECT_EQ(m[2].index, 2);
    EXPECT_EQ(text(m[2].alt), a.substr(10, 1));

    // The same haplotype aligned as an insertion and a deletion: its bases
    // still spell the allele, and it gets its record.
    auto h5 = hap(c, S, S + L, ("10M1I2M1D" + std::to_string(L - 13) + "M").c_str(), false);
    Vuzizavazi::VarMap realigned;
    realigned[S + 10].push_back(ge);
    const std::vector<const Haplotype*> two{r.get(), h5.get()};
    buildRegionVariants(two, true, realigned, alleles);
    ASSERT_EQ(realigned.size(), 1u);
    int carriers = 0;
    // The record is looked up by its spelling instead of by a fixed slot, because this alignment
    // has mismatches of its own that can leave other records at the position. What must hold is
    // that the full allele appears exactly once for the haplotype.
    for (const auto& e : realigned.at(S + 10))
        if (e.index == 1 && text(e.alt) == g) {
            ++carriers;
            EXPECT_EQ(text(e.ref), ref.substr(10, 3));
            EXPECT_EQ(e.alt.tag, 0);
        }
    EXPECT_EQ(carriers, 1);
}

// The table sits on the limits: 10 bases pass and 9 do not, quality 20 passes and 19 does not. Bit
// 1 of extFlags excludes a read, while bit 2 and flag 0x400 leave it in.
TEST(VuzizavaziScore, ExcludedReads) {
    const struct {
        int length;
        uint8_t mapq;
        uint8_t ext;
        uint16_t flag;
        bool excluded;
    } cases[] = {
        {10, 60, 0, 0, false}, {9, 60, 0, 0, true},      {50, 19, 0, 0, true},   {50, 20, 0, 0, false},
        {50, 60, 1, 0, true},  {50, 60, 2, 0, false},    {50, 60, 0, 0x400, false},
    };
    // Each clip points at its read, so the reads are allocated one by one. Stored by value they
    // would move when the vector grows and leave the earlier clips dangling.
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    for (const auto& c : cases) {
        reads.emplace_back(new TestRead(std::string(size_t(c.length), 'A'), 100, c.mapq));
        reads.back()->read.extFlags = c.ext;
        reads.back()->read.flag = c.flag;
        clips.push_back(reads.back()->clip());
    }
    const size_t W = 3;
    std::vector<double> m(clips.size() * W, 0.0);
    size_t expected = 0;
    for (const auto& c : cases) expected += c.excluded;
    EXPECT_EQ(excludeClips(clips, 20, 1 << 16, W, m.data()), expected);
    for (size_t k = 0; k < clips.size(); ++k) {
        // Exclusion is recorded in the row's first cell alone, as a NaN with the sign bit set. The
        // sign is part of the mark, because a positive NaN has another meaning to the steps that
        // read the matrix.
        EXPECT_EQ(std::isnan(m[k * W]), cases[k].excluded) << k;
        if (cases[k].excluded) {
            EXPECT_TRUE(std::signbit(m[k * W])) << k;
        }
        EXPECT_EQ(m[k * W + 1], 0.0);
    }
    // A clip of a longer read covering 9 bases of the window is excluded too.
    ReadClip nine = clips[3];
    // clips[3] passed above with 50 bases at the limit quality of 20. Narrowing the offsets to 12
    // - 3 = 9 is the only change, which shows that the clipped length is measured and not the
    // read's.
    nine.soff = 3;
    nine.eoff = 12;
    std::vector<ReadClip> one{nine};
    double row[3] = {0, 0, 0};
    EXPECT_EQ(excludeClips(one, 20, 1 << 16, 3, row), 1u);
}

// The chunk size counts matrix cells, and the result is rows per piece: the size divided by the
// haplotypes, rounded up and capped at all rows. With 4 haplotypes, 101 cells give 26 rows, 3
// cells still give 1, and 1000 cells are capped at 100. A size of zero or less, or no pool, means
// one piece.
TEST(VuzizavaziScore, ScoringPieces) {
    const struct {
        int chunkSize;
        size_t rows, haps;
        bool pool;
        size_t chunk;
    } cases[] = {
        {0, 100, 4, true, 100},   {1000, 100, 4, true, 100}, {400, 100, 4, true, 100}, {399, 100, 4, true, 100},
        {100, 100, 4, true, 25},  {101, 100, 4, true, 26},   {100, 100, 4, false, 100}, {-5, 100, 4, true, 100},
        {3, 100, 4, true, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scoringChunkRows(c.chunkSize, c.rows, c.haps, c.pool), c.chunk)
            << c.chunkSize << " " << c.rows << "x" << c.haps;
}

// Splitting needs a pool, a positive chunk size and more cells than that size. For 5x2, a size of
// 10 equals the matrix and stays whole while 9 splits. A matrix without rows has no cells and
// never exceeds the limit.
TEST(VuzizavaziScore, ScoringSplitsBelowTheCellCount) {
    const struct {
        int chunkSize;
        size_t rows, haps;
        bool pool;
        bool splits;
    } cases[] = {
        {0, 5, 2, true, false},  {10, 5, 2, true, false}, {9, 5, 2, true, true}, {1, 5, 2, true, true},
        {9, 5, 2, false, false}, {-1, 5, 2, true, false}, {1, 0, 2, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scoringSplits(c.chunkSize, c.rows, c.haps, c.pool), c.splits)
            << c.chunkSize << " " << c.rows << "x" << c.haps << " " << c.pool;
}

// Cutting the rows into pieces must not change a single bit of the scores, whatever the piece size
// and whether or not the last piece is full.
TEST(VuzizavaziScore, ChunkedScoringMatchesOnePiece) {
    std::mt19937 rng(7);
    const char* acgt = "ACGT";
    std::string ref;
    for (int i = 0; i < 220; ++i) ref += acgt[rng() % 4];
    std::vector<std::string> hapBases{ref, ref, ref};
    hapBases[1][100] = hapBases[1][100] == 'A' ? 'G' : 'A';
    hapBases[2].erase(120, 3);
    std::vector<PHMMAllele> alleles;
    for (size_t i = 0; i < hapBases.size(); ++i)
        alleles.emplace_back(hapBases[i].data(), int32_t(hapBases[i].size()), i == 0 ? PHMMAllele::IS_REF : 0);
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    for (int k = 0; k < 45; ++k) {
        const std::string& src = hapBases[size_t(k) % hapBases.size()];
        // The longest read taken below has 89 bases, so keeping 90 free after the offset means
        // substr never comes back short, even on the haplotype that lost 3 bases.
        const size_t off = rng() % (src.size() - 90);
        std::string b = src.substr(off, 60 + rng() % 30);
        if (k % 5 == 0) b[b.size() / 2] = acgt[rng() % 4];
        reads.emplace_back(new TestRead(b, Locus(off), 60, 20 + int(rng() % 20)));
        clips.push_back(reads.back()->clip());
    }
    PairHMM hmm(3);
    const size_t H = alleles.size(), R = clips.size();
    auto score = [&](thread_coop* pool, unsigned chunk) {
        std::vector<double> m(R * H, 0.0);
        excludeClips(clips, 20, 1 << 16, H, m.data());
        // The simulated reads are long enough and have quality 60, so this row is marked by hand.
        // It has to come after the exclusion step and before scoring, which must skip the row and
        // leave the mark for later steps.
        m[7 * H] = std::copysign(kNaN, -1.0);  // an excluded row stays as it is
        runRowChunks(pool, unsigned(R), chunk,
                     [&](unsigned b, unsigned e) { scoreReadChunk(&hmm, clips, alleles, m.data(), b, e, 0); });
        return m;
    };
    const std::vector<double> whole = score(nullptr, 0);
    EXPECT_TRUE(std::isnan(whole[7 * H]) && std::signbit(whole[7 * H]));
    EXPECT_LT(whole[0], 0.0);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    // For 45 rows these sizes include even single rows, 4 and 7 with a short last piece, 44 with
    // one row left over, and 45 for the whole matrix at once.
    for (unsigned chunk : {1u, 4u, 7u, 44u, 45u, 0u}) {
        const std::vector<double> pieces = score(&pool, chunk);
        // The comparison is bytewise because the excluded row holds a NaN, which is unequal even
        // to itself. It also catches a lost sign bit or a difference in the last digit.
        EXPECT_EQ(memcmp(pieces.data(), whole.data(), whole.size() * sizeof(double)), 0) << chunk;
    }
    pool.stopPool();
}

// 40 rows in pieces of 4 make ten pieces, starting at 0, 4 and so on up to 36. The failing one is
// in turn the first, the second and the last, and the exception must reach the caller after the
// other nine have ended.
TEST(VuzizavaziScore, FailedPieceWaitsForTheOthers) {
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    for (unsigned failing : {0u, 4u, 36u}) {
        std::vector<int> rows(40, 0);
        std::atomic<int> finished{0};
        bool caught = false;
        try {
            runRowChunks(&pool, 40, 4, [&](unsigned b, unsigned e) {
                if (b == failing) throw std::runtime_error("piece failed");
                // The delay keeps the other pieces running while the failing one throws. If the
                // exception were passed on early, the count in the handler would be below 9, and
                // the late pieces would write into locals that are already gone.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                for (unsigned i = b; i < e; ++i) rows[i] = 1;
                ++finished;
            });
        } catch (const std::runtime_error& e) {
            caught = true;
            EXPECT_STREQ(e.what(), "piece failed");
            // Every other piece has ended before the failure went on.
            EXPECT_EQ(finished.load(), 9) << failing;
        }
        EXPECT_TRUE(caught) << failing;
        // i / 4 * 4 is the first row of the piece that holds row i, for example 4 for row 7. The
        // failed piece's rows stay 0 and all others must be filled.
        for (unsigned i = 0; i < 40; ++i) EXPECT_EQ(rows[i], i / 4 * 4 == failing ? 0 : 1) << failing << " " << i;
    }
    pool.stopPool();
}

// The quality is ten times the gap between the two best log10 scores, rounded and capped at 254:
// -1 against -2.04 gives 10.4 and so 10, and a gap of 25.34 gives 253. The read's own 33 is kept
// for a single haplotype, for a row without a finite score and for the negative NaN mark, whereas
// a positive NaN in front gives 0.
TEST(VuzizavaziScore, RealignedMappingQuality) {
    const double neg = std::copysign(kNaN, -1.0);
    const struct {
        std::vector<double> row;
        int expected;
    } cases[] = {
        {{-1, -2.04}, 10},      {{-2.04, -1}, 10},  {{-1, -1}, 0},          {{-1, -30}, 254},
        {{-1, -26.35}, 254},    {{-1, -26.34}, 253}, {{-1, -kInf}, 254},    {{-5}, 33},
        {{-kInf, -kInf}, 33},   {{kNaN, -1}, 0},    {{neg, 0}, 33},         {{-3, -1, -1.5}, 5},
    };
    for (const auto& c : cases) {
        std::string what;
        for (double v : c.row) what += std::to_string(v) + " ";
        EXPECT_EQ(realignedMappingQuality(c.row.data(), c.row.size(), 33), c.expected) << what;
    }
}

TEST(VuzizavaziScore, RealignThroughBestHaplotype) {
    // Reference TACACACAT between two unique stretches; the alternative lacks
    // one AC, written at the right end of the repeat in its Cigar.
    const int S = 1000;
    const std::string ref = kP + "TACACACAT" + kQ;
    const int L = int(ref.size());
    std::string alt = ref;
    alt.erase(45, 2);
    auto r = hap(ref, S, S + L, (std::to_string(L) + "M").c_str(), true);
    // Erasing 45 and 46 from the repeat at 40 to 48 gives the same bases as erasing 41 and 42. The
    // Cigar names the right-hand choice, so the test can see the realignment move the gap.
    auto h = hap(alt, S, S + L, ("45M2D" + std::to_string(L - 47) + "M").c_str(), false);
    std::vector<const Haplotype*> haps{r.get(), h.get()};

    TestRead onAlt(alt.substr(5, 70), S + 5);
    TestRead onRef(ref.substr(10, 60), S + 10);
    TestRead noBest(alt.substr(0, 50), S);
    TestRead poor(alt.substr(0, 50), S);
    TestRead excluded(alt.substr(0, 50), S);
    std::vector<ReadClip> clips{onAlt.clip(), onRef.clip(), noBest.clip(), poor.clip(), excluded.clip()};
    // One row per clip with the reference's score first. The last two rows hold a NaN before a
    // finite -1, so a search that merely skipped NaN would wrongly choose the alternative for
    // them.
    const std::vector<double> m{-20, -2,  // the alternative is best
                                -1,  -9,  -kInf, -kInf, kNaN, -1, std::copysign(kNaN, -1.0), -1};
    realignReadChunk(haps, m, r.get(), clips, 0, unsigned(clips.size()), 16);

    // Realignment swaps the clip's pointer to a newly allocated read. The cast tells it from an
    // untouched input, for which it returns null.
    auto* a = dynamic_cast<const RealignedRead*>(clips[0].read);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->haplotypeIndex, 1);
    EXPECT_EQ(a->pos, Locus(S + 5));
    // The deletion moves to the left end of the repeat: reference 41-42.
    EXPECT_EQ(a->getCigarString(), "36M2D34M");
    EXPECT_EQ(a->end, Locus(S + 77));
    EXPECT_EQ(clips[0].sloc, Locus(S + 5));
    EXPECT_EQ(clips[0].eoff - clips[0].soff, 70);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->getBases()), 70), alt.substr(5, 70));

    auto* b = dynamic_cast<const RealignedRead*>(clips[1].read);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->haplotypeIndex, 0);
    EXPECT_EQ(b->pos, Locus(S + 10));
    EXPECT_EQ(b->getCigarString(), "60M");

    // All -inf, NaN of either sign: the input read stays.
    EXPECT_EQ(clips[2].read, &noBest.read);
    EXPECT_EQ(clips[3].read, &poor.read);
    EXPECT_EQ(clips[4].read, &excluded.read);
    // The two replaced reads belong to the caller now. The other three clips still point into the
    // local TestRead objects and must not be deleted.
    delete clips[0].read;
    delete clips[1].read;
}

// 30 clips in pieces of 7 make four full pieces and one of 2. Each read has its own start, so a
// clip that was skipped or realigned with a neighbour's data shows up as a missing type or a wrong
// position.
TEST(VuzizavaziScore, RealignChunksCoverTheirOwnClips) {
    const int S = 1000;
    const std::string ref = kP + "TACACACAT" + kQ;
    const int L = int(ref.size());
    auto r = hap(ref, S, S + L, (std::to_string(L) + "M").c_str(), true);
    std::vector<const Haplotype*> haps{r.get()};
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    for (int k = 0; k < 30; ++k) {
        reads.emplace_back(new TestRead(ref.substr(size_t(k), 40), Locus(S + k)));
        clips.push_back(reads.back()->clip());
    }
    // With a single haplotype the matrix has one column, so one value per clip is the whole
    // matrix.
    const std::vector<double> m(clips.size(), -1.0);
    thread_coop pool;
    for (int i = 0; i < 2; ++i) pool.startWorker([] {});
    runRowChunks(&pool, unsigned(clips.size()), 7,
                 [&](unsigned b, unsigned e) { realignReadChunk(haps, m, r.get(), clips, b, e, 16); });
    pool.stopPool();
    for (size_t k = 0; k < clips.size(); ++k) {
        auto* rr = dynamic_cast<const RealignedRead*>(clips[k].read);
        ASSERT_NE(rr, nullptr) << k;
        EXPECT_EQ(rr->pos, Locus(S + int(k))) << k;
        EXPECT_EQ(rr->getCigarString(), "40M") << k;
        delete rr;
    }
}

// ---- the region form on an engine over the bundled reference and reads

namespace {

// Runs one shard the way the program would: it parses a command line, creates an engine, feeds it
// one region and then finishes, merges and commits. The member order matters. inputs and bam are
// initialised from members above them, and destruction in reverse order removes the engine before
// the algorithm, the read cache, the reference and the temporary directory.
struct EngineFixture {
    testutil::TempDir dir{"vzscore"};
    FAHandle ref{QV_TESTDATA_DIR "/ref.fa"};
    std::unique_ptr<BAMHandle> input{openBamFile(QV_TESTDATA_DIR "/sample.bam", nullptr, 1)};
    std::vector<BAMHandle*> inputs{input.get()};
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
    std::unique_ptr<Vuzizavazi> algo;
    std::unique_ptr<Vuzizavazi::Engine> engine;
    AlgoContext ectx;
    std::string bam = dir.file("haps.bam");

    EngineFixture(std::vector<std::string> args, thread_coop* pool) {
        cache.reset(new ReadCache(inputs));
        ctx.reference = &ref;
        ctx.reads = cache.get();
        ctx.pool = pool;
        args.insert(args.begin(), "Vuzizavazi");
        args.push_back("--bam_output");
        args.push_back(bam);
        args.push_back(dir.file("out.vcf"));
        std::vector<char*> argv;
        // The pointers are taken only after the last insertion, since growing the vector would
        // move its strings and invalidate them.
        for (std::string& s : args) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        // getopt keeps its position in this global. Every fixture parses a new command line in the
        // same process, so without the reset a later one would start in the middle of its
        // arguments.
        optind = 1;
        algo.reset(new Vuzizavazi(ctx, int(args.size()), argv.data()));
        algo->init();
        // The engine gets its own copy of the context, narrowed to one shard, and the algorithm's
        // context keeps no shard set here.
        ectx = ctx;
        ectx.shard.contig = "chr1";
        ectx.shard.begin = 0;
        ectx.shard.end = 20000;
        engine.reset(static_cast<Vuzizavazi::Engine*>(algo->createEngine(ectx)));
        engine->init();
    }
    // chr1:5001-5120 as the padded window; the alternative haplotype has a
    // SNP at 5060.
    static constexpr Locus S = 5000;
    static constexpr int L = 120;
    std::string refBases, altBases;
    std::unique_ptr<Haplotype> refHap, altHap;
    std::vector<const Haplotype*> haps;

    // Must run before calcRegion, which takes its haplotypes from here. It returns void because
    // the ASSERT macros of gtest can only be used in such functions.
    void loadRegion() {
        refBases.assign(size_t(L), 'N');
        ASSERT_EQ(ref.fetch("chr1", S, S + L, &refBases[0]), L);
        // The engine's reference window over the padded region, as the task
        // form leaves it.
        engine->refWindow.assign(refBases.begin(), refBases.end());
        engine->refWindowStart = S;
        engine->refWindowEnd = S + Locus(L);
        altBases = refBases;
        altBases[60] = altBases[60] == 'A' ? 'G' : 'A';
        refHap = hap(refBases, int(S), int(S) + L, "120M", true);
        altHap = hap(altBases, int(S), int(S) + L, "120M", false);
        haps = {refHap.get(), altHap.get()};
    }
    // The region form over the reads; what it printed.
    std::string calcRegion(const std::list<Read*>& reads, Vuzizavazi::VarMap& vars) {
        std::vector<ReadClip> taskClips;
        // The three intervals are nested: padded 5000 to 5120, region 5010 to 5110, active 5020 to
        // 5100. It is the active one that reappears in the dump lines and in the haplotype names.
        const Interval region("chr1", S + 10, S + 110), active("chr1", S + 20, S + 100), padded("chr1", S, S + L);
        testing::internal::CaptureStderr();
        engine->calcRegion(region, active, padded, haps, taskClips, reads, vars);
        return testing::internal::GetCapturedStderr();
    }
    // Ends the shard; the records of its haplotype BAM as SAM lines.
    std::vector<std::string> finish() {
        std::unique_ptr<Algo::Result> r(engine->done());
        const std::string temp = static_cast<Vuzizavazi::Result*>(r.get())->bamTempPath;
        std::vector<std::string> out = testutil::lines(testutil::runOutput("samtools view '" + temp + "'"));
        // release gives the result to merge, so the path had to be copied out of it beforehand.
        algo->merge(ectx.shard, r.release());
        engine.reset();
        algo->done();
        EXPECT_TRUE(commitRunOutputs());
        EXPECT_EQ(system(("samtools quickcheck '" + bam + "'").c_str()), 0);
        return out;
    }
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string x;
    while (std::getline(in, x, '\t')) f.push_back(x);
    return f;
}

}  // namespace

// Five reads by two haplotypes are 10 cells. A chunk size of 4 gives 2 rows per piece and so 3
// pieces, and 1 gives 5 pieces. The printed line, the tags and the BAM records are checked for
// each setting, and the records must be the same in all of them.
TEST(VuzizavaziScore, RegionFormWritesHaplotypesAndRealignedReads) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    std::vector<std::string> first;
    const struct {
        std::vector<std::string> args;
        bool pool;
        const char* chunkLine;
    } runs[] = {
        {{}, false, nullptr},
        {{"--phmm_chunk_size", "0"}, true, nullptr},
        {{"--phmm_chunk_size", "4"}, true, "CHUNK chr1:5020-5100 R5xH2 split into 3 chunks\n"},
        {{"--phmm_chunk_size", "1"}, true, "CHUNK chr1:5020-5100 R5xH2 split into 5 chunks\n"},
        // One cell fewer than the matrix: split, into a single piece.
        {{"--phmm_chunk_size", "9"}, true, "CHUNK chr1:5020-5100 R5xH2 split into 1 chunks\n"},
        {{"--phmm_chunk_size", "10"}, true, nullptr},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.args.empty() ? std::string("defaults") : run.args[1]);
        std::vector<std::string> args = run.args;
        args.push_back("--output_assemble_metric");
        EngineFixture f(args, run.pool ? &pool : nullptr);
        f.algo->debug.parse("*#24");
        f.loadRegion();
        const Locus S = f.S;
        const std::string& ref = f.refBases;
        const std::string& alt = f.altBases;
        // Two reads over the SNP on the alternative, one on the reference, one
        // away from it, one excluded for its mapping quality.
        std::vector<std::unique_ptr<TestRead>> reads;
        // The reads are deliberately listed out of coordinate order: 5020, 5030, 5025, 5000, 5040.
        // The row numbers expected further down follow the sorted starts.
        reads.emplace_back(new TestRead(alt.substr(20, 70), S + 20, 60));
        reads.emplace_back(new TestRead(alt.substr(30, 70), S + 30, 50));
        reads.emplace_back(new TestRead(ref.substr(25, 70), S + 25, 60));
        reads.emplace_back(new TestRead(ref.substr(0, 50), S, 40));
        reads.emplace_back(new TestRead(ref.substr(40, 60), S + 40, 5));
        std::list<Read*> list;
        for (auto& t : reads) list.push_back(&t->read);
        Vuzizavazi::VarMap vars;
        const std::string err = f.calcRegion(list, vars);

        ASSERT_EQ(vars.size(), 1u);
        EXPECT_EQ(vars.begin()->first, S + 60);
        EXPECT_EQ(f.engine->metrics.hist_hcnt[2], 1);
        EXPECT_EQ(f.engine->metrics.hist_poor_read_ratio[0], 1);
        EXPECT_NE(err.find("+chr1:5020-5100 R5xH2\n"), std::string::npos) << err;
        EXPECT_NE(err.find("REF\t5001\t120\t120M\t" + ref + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("HAP\t5001\t120\t120M\t" + alt + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("r5020\t5021\t70\t70M\t"), std::string::npos) << err;
        EXPECT_EQ(err.find("r5040\t"), std::string::npos) << err;  // excluded

        const std::vector<std::string> sam = f.finish();
        // Two haplotypes and five reads. The excluded read is written too, although it gets no
        // haplotype.
        ASSERT_EQ(sam.size(), 7u);
        std::map<std::string, std::vector<std::string>> byName;
        int haplotypes = 0;
        for (const std::string& line : sam) {
            const std::vector<std::string> x = fields(line);
            ASSERT_GE(x.size(), 12u) << line;
            if (x[0] == "HAPLOTYPE") {
                ++haplotypes;
                EXPECT_EQ(x[3], "5001");
                EXPECT_EQ(x[5], "120M");
                EXPECT_TRUE(x[9] == ref || x[9] == alt);
                EXPECT_NE(line.find(std::string("\tZH:Z:A5020_5100_H") + (x[9] == ref ? "0" : "1")), std::string::npos)
                    << line;
                continue;
            }
            byName[x[0]] = x;
        }
        EXPECT_EQ(haplotypes, 2);
        auto tag = [](const std::vector<std::string>& x, const std::string& t) {
            // The five characters compared are the two of the tag name and the type part, so the
            // value begins right after them.
            for (const std::string& v : x)
                if (v.compare(0, 5, t + ":Z:") == 0) return v.substr(5);
            return std::string();
        };
        const struct {
            const char* name;
            int hap, row;
            const char* pos;
        } expect[] = {// rows in clip order
                      {"r5000", 0, 0, "5001"},
                      {"r5020", 1, 1, "5021"},
                      {"r5025", 0, 2, "5026"},
                      {"r5030", 1, 3, "5031"},
                      {"r5040", -1, 4, "5041"}};
        // An excluded read still occupies its row of the matrix, which is why r5040 has row 4
        // together with haplotype -1.
        for (const auto& e : expect) {
            ASSERT_EQ(byName.count(e.name), 1u) << e.name;
            const std::vector<std::string>& x = byName[e.name];
            EXPECT_EQ(x[3], e.pos) << e.name;
            EXPECT_EQ(tag(x, "ZH"), "A5020_5100_H" + std::to_string(e.hap)) << e.name;
            EXPECT_EQ(tag(x, "ZR"), "A5020_5100_H" + std::to_string(e.hap) + "_R" + std::to_string(e.row)) << e.name;
        }
        // Reads over the SNP get a confident margin, the one away from it none;
        // the excluded read keeps its own.
        for (const char* n : {"r5020", "r5030", "r5025"}) {
            const int q = std::stoi(byName[n][4]);
            EXPECT_GT(q, 10) << n;
            EXPECT_LE(q, 254) << n;
        }
        // This read ends at offset 49, before the SNP at 60, so it fits both haplotypes equally
        // well and the gap of zero gives quality 0.
        EXPECT_EQ(byName["r5000"][4], "0");
        EXPECT_EQ(byName["r5040"][4], "5");
        if (run.chunkLine) {
            EXPECT_NE(err.find(run.chunkLine), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("CHUNK"), std::string::npos) << err;
        }
        // The same records whatever the pieces.
        if (first.empty()) first = sam;
        EXPECT_EQ(sam, first);
    }
    pool.stopPool();
}

TEST(VuzizavaziScore, RegionWithEveryReadExcludedWritesNoReads) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    EngineFixture f({"--output_assemble_metric"}, nullptr);
    f.algo->debug.parse("*#24");
    f.loadRegion();
    const Locus S = f.S;
    // Too low a mapping quality, and a window overlap of 9 bases.
    TestRead low(f.altBases.substr(20, 70), S + 20, 5);
    // 50 bases from S - 41 end at S + 9, so just 9 of them lie in the padded window, one short of
    // the minimum. Its quality of 60 rules out the other reason for exclusion.
    TestRead edge(f.refBases.substr(0, 50), S - 41, 60);
    std::list<Read*> list{&low.read, &edge.read};
    Vuzizavazi::VarMap vars;
    const std::string err = f.calcRegion(list, vars);
    EXPECT_EQ(vars.size(), 1u);  // the allele map is built all the same
    EXPECT_EQ(err.find("+chr1:"), std::string::npos) << err;
    // The region is left before it is counted, and the empty list below shows that the haplotypes
    // are not written either.
    EXPECT_EQ(f.engine->metrics.hist_hcnt[2], 0);
    EXPECT_EQ(f.finish(), std::vector<std::string>());
}

// Chunk size 0 keeps scoring in one piece, so the realignment step is what the pool divides here.
// Records and dump must match the run without a pool.
TEST(VuzizavaziScore, DeepRegionRealignsInPiecesLikeInOne) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    std::vector<std::string> first;
    std::string firstDump;
    for (bool withPool : {false, true}) {
        SCOPED_TRACE(withPool ? "pool" : "no pool");
        EngineFixture f({"--phmm_chunk_size", "0"}, withPool ? &pool : nullptr);
        f.algo->debug.parse("*#16");
        f.loadRegion();
        // 450 reads, more than two realignment pieces, every third on the
        // alternative, every seventh left out for its mapping quality.
        std::mt19937 rng(11);
        std::vector<std::unique_ptr<TestRead>> reads;
        for (int k = 0; k < 450; ++k) {
            // The generator is seeded anew in each pass, so both passes see identical reads. A
            // 60-base read from an offset below 60 stays inside the 120-base window and covers the
            // SNP unless the offset is 0.
            const int off = int(rng() % 60);
            const std::string& src = k % 3 == 0 ? f.altBases : f.refBases;
            reads.emplace_back(new TestRead(src.substr(size_t(off), 60), f.S + Locus(off), k % 7 == 0 ? 3 : 60));
        }
        std::sort(reads.begin(), reads.end(),
                  [](const std::unique_ptr<TestRead>& a, const std::unique_ptr<TestRead>& b) {
                      return a->read.pos < b->read.pos;
                  });
        std::list<Read*> list;
        for (auto& t : reads) list.push_back(&t->read);
        Vuzizavazi::VarMap vars;
        const std::string err = f.calcRegion(list, vars);
        const std::vector<std::string> sam = f.finish();
        // All 450 reads, the excluded ones among them, plus the two haplotypes.
        ASSERT_EQ(sam.size(), 452u);
        size_t onAlt = 0;
        // The tab after H1 pins the full tag value. Of the 150 reads from the alternative, 22 are
        // excluded, and the few that start at offset 0 cannot tell the haplotypes apart, so the
        // bound of 100 leaves some room.
        for (const std::string& line : sam) onAlt += line.find("\tZH:Z:A5020_5100_H1\t") != std::string::npos;
        EXPECT_GT(onAlt, 100u);
        if (first.empty()) {
            first = sam;
            firstDump = err;
        }
        EXPECT_EQ(sam, first);
        EXPECT_EQ(err, firstDump);
    }
    pool.stopPool();
}

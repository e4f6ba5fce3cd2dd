// The Genotyper's SNP pileup, SNP site decision and given-allele loading, on
// reads built in memory and pileup sums set by hand over a synthetic
// reference window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "GenotyperTestHarness.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

using readtest::RecordSpec;

constexpr Locus kWindow = 2000;
constexpr Locus kN = 1010;    // reference N
constexpr Locus kAmb = 1011;  // reference ambiguity letter R

std::string makeReference() {
    std::mt19937 rng(5);
    std::string s;
    while (s.size() < kWindow) s += "ACGT"[rng() % 4];
    s[kN] = 'N';
    s[kAmb] = 'R';
    return s;
}
const std::string kRef = makeReference();

using gttest::Written;

// Alternates as bases, also those the quality step dropped (length 0).
std::vector<std::string> altTexts(const Genotyper::Engine& e) {
    std::vector<std::string> v;
    for (const Allele& a : e.alts) v.emplace_back(1, a.bases[0]);
    return v;
}

typedef gttest::CaptureEngine CaptureEngine;

struct Caller : gttest::Caller {
    explicit Caller(std::vector<std::string> args) : gttest::Caller(std::move(args), kRef, 0, kWindow) {}
};

Caller& diploid() {
    static Caller c({});
    return c;
}

struct Reads : gttest::ReadSet {
    int serial = 0;

    // A read of the reference from pos with the given CIGAR, all qualities q.
    Read* ref(Locus pos, const std::string& cigar, uint8_t q = 30, uint8_t mapq = 60, int sample = 0) {
        std::vector<uint32_t> c = readtest::parseCigar(cigar);
        std::string seq;
        Locus p = pos;
        for (uint32_t w : c) {
            const uint32_t n = w >> 4, op = w & 0xf;
            if (op == 0) seq += kRef.substr(p, n), p += n;
            else if (op == 2) p += n;
            else if (op == 1 || op == 4) seq += std::string(n, 'A');
        }
        for (char& ch : seq)
            if (ch == 'R') ch = 'A';
        RecordSpec s("r" + std::to_string(++serial), 0, 0, int32_t(pos), cigar, -1, -1, 0, seq,
                     std::vector<uint8_t>(seq.size(), q), "", mapq);
        return add(s, sample);
    }
};

// The single vector of (q, base) of the diploid table.
std::vector<double> single(unsigned q, char base) {
    const double* v = diploid().algo->table.single(q, kBaseCode[uint8_t(base)]);
    return std::vector<double>(v, v + 10);
}
std::vector<double> sumsAt(CaptureEngine& e, int sample, Locus p) {
    const double* v = e.sumsAt(sample, p);
    return std::vector<double>(v, v + e.genotypes);
}
const std::vector<double> kZeros(10, 0.0);

}  // namespace

// ------------------------------------------------------------------ pileup

TEST(GenotyperPileup, QualityFloorAndCap) {
    struct Case {
        const char* name;
        uint8_t q, mapq;
        bool cap;
        int wantQual;  // -1: nothing added
    };
    const Case cases[] = {
        {"quality at the floor counts", 17, 60, true, 17},
        {"one below the floor adds nothing", 16, 60, true, -1},
        {"capped at the mapping quality", 40, 20, true, 20},
        {"mapping quality 255 never caps", 40, 255, true, 40},
        {"capping switched off", 40, 20, false, 40},
        {"a capped quality below the floor adds nothing", 40, 10, true, -1},
    };
    static Caller noCap({"--cap_base_qual", "0"});
    for (const Case& c : cases) {
        auto e = (c.cap ? diploid() : noCap).engine();
        Reads r;
        r.ref(100, "10M", c.q, c.mapq);
        e->resetPileup(90, 120);
        e->pileupSingles(r.list, 90, 120);
        for (Locus p = 100; p < 110; ++p) {
            EXPECT_EQ(sumsAt(*e, 0, p), c.wantQual < 0 ? kZeros : single(unsigned(c.wantQual), kRef[p])) << c.name;
            EXPECT_EQ(e->alignedAt(p), 1u) << c.name;
            EXPECT_EQ(sumsAt(*e, 1, p), kZeros) << c.name;
        }
        EXPECT_EQ(e->alignedAt(99), 0u);
        EXPECT_EQ(e->alignedAt(110), 0u);
    }
}

TEST(GenotyperPileup, NBasesDeletionsAndAmbiguousReference) {
    auto e = diploid().engine();
    Reads r;
    std::string withN = kRef.substr(300, 5);
    withN[2] = 'N';
    r.add(RecordSpec("n", 0, 0, 300, "5M", -1, -1, 0, withN, std::vector<uint8_t>(5, 30)));
    r.ref(400, "5M3D5M", 30);
    r.ref(kN - 3, "8M", 30);
    e->resetPileup(250, 1100);
    e->pileupSingles(r.list, 250, 1100);
    // a read N counts in depth only
    EXPECT_EQ(sumsAt(*e, 0, 302), kZeros);
    EXPECT_EQ(e->alignedAt(302), 1u);
    EXPECT_EQ(sumsAt(*e, 0, 303), single(30, kRef[303]));
    // a deletion counts in `deleted` only
    for (Locus p = 405; p < 408; ++p) {
        EXPECT_EQ(e->deletedAt(p), 1u);
        EXPECT_EQ(e->alignedAt(p), 0u);
        EXPECT_EQ(sumsAt(*e, 0, p), kZeros);
    }
    EXPECT_EQ(e->alignedAt(408), 1u);
    // reference N and ambiguity letters receive nothing at all
    for (Locus p : {kN, kAmb}) {
        EXPECT_EQ(e->alignedAt(p), 0u);
        EXPECT_EQ(sumsAt(*e, 0, p), kZeros);
    }
    EXPECT_EQ(e->alignedAt(kN - 1), 1u);
    EXPECT_EQ(e->alignedAt(kAmb + 1), 1u);
}

TEST(GenotyperPileup, QualityZeroWithNoFloor) {
    static Caller c({"--min_base_qual", "0"});
    auto e = c.engine();
    Reads r;
    r.ref(500, "1M", 0);
    e->resetPileup(500, 501);
    e->pileupSingles(r.list, 500, 501);
    const auto v = sumsAt(*e, 0, 500);
    // the observed base is taken as certainly wrong: its homozygous genotype
    // is the least likely
    const int d = kBaseCode[uint8_t(kRef[500])];
    for (int g = 0; g < 10; ++g) EXPECT_LE(v[size_t(d * (d + 1) / 2 + d)], v[size_t(g)]);
    EXPECT_EQ(v, single(0, kRef[500]));
}

TEST(GenotyperPileup, OverlappingMatesAddTheirPairVector) {
    auto e = diploid().engine();
    Reads r;
    RecordSpec a("pair", 0x1 | 0x20 | 0x40, 0, 600, "50M", 0, 630, 80, kRef.substr(600, 50),
                 std::vector<uint8_t>(50, 30));
    RecordSpec b("pair", 0x1 | 0x10 | 0x80, 0, 630, "50M", 0, 600, -80, kRef.substr(630, 50),
                 std::vector<uint8_t>(50, 30));
    b.quals[5] = 10;  // below the floor: the pair vector with quality 0 for it
    r.add(a);
    r.add(b);
    std::list<Read*> pairs;
    collectOverlappingMates(r.list, pairs);
    ASSERT_EQ(pairs.size(), 2u);
    ASSERT_TRUE(r.list.empty());
    e->resetPileup(590, 700);
    e->pileupPairs(pairs, 590, 700);
    const BaseLikelihoodTable& t = diploid().algo->table;
    for (Locus p = 600; p < 680; ++p) {
        const unsigned c = kBaseCode[uint8_t(kRef[p])];
        std::vector<double> want;
        if (p < 630 || p >= 650) {
            want = single(30, kRef[p]);
            EXPECT_EQ(e->alignedAt(p), 1u) << p;
        } else {
            const double* v = t.pair(30, p == 635 ? 0 : 30, c, c);
            want.assign(v, v + 10);
            EXPECT_EQ(e->alignedAt(p), 2u) << p;
        }
        EXPECT_EQ(sumsAt(*e, 0, p), want) << p;
    }
    EXPECT_EQ(sumsAt(*e, 0, 635), single(30, kRef[635]));  // pair vector with one quality 0
}

TEST(GenotyperPileup, PairsWithDeletionsAndNonBases) {
    auto e = diploid().engine();
    Reads r;
    std::string sa = kRef.substr(700, 20) + kRef.substr(723, 27);
    RecordSpec a("p2", 0x1 | 0x20, 0, 700, "20M3D27M", 0, 710, 60, sa, std::vector<uint8_t>(sa.size(), 30));
    std::string sb = kRef.substr(710, 40);
    sb[5] = 'N';  // at 715: only A's base counts, as a single
    RecordSpec b("p2", 0x1 | 0x10, 0, 710, "40M", 0, 700, -60, sb, std::vector<uint8_t>(40, 30));
    r.add(a);
    r.add(b);
    std::list<Read*> pairs;
    collectOverlappingMates(r.list, pairs);
    ASSERT_EQ(pairs.size(), 2u);
    e->resetPileup(700, 760);
    e->pileupPairs(pairs, 700, 760);
    EXPECT_EQ(sumsAt(*e, 0, 715), single(30, kRef[715]));
    EXPECT_EQ(e->alignedAt(715), 2u);
    for (Locus p = 720; p < 723; ++p) {
        EXPECT_EQ(e->deletedAt(p), 1u);
        EXPECT_EQ(e->alignedAt(p), 1u);  // B's base, as a single
        EXPECT_EQ(sumsAt(*e, 0, p), single(30, kRef[p]));
    }
    EXPECT_EQ(e->alignedAt(705), 1u);
    EXPECT_EQ(e->alignedAt(740), 2u);
    EXPECT_EQ(e->alignedAt(750), 0u);
}

TEST(GenotyperPileup, AdapterClippingOfShortFragments) {
    auto e = diploid().engine();
    Reads r;
    // forward read at 1500, insert size 50: bases past 1550 are adapter
    RecordSpec f("short", 0x1 | 0x20, 0, 1500, "100M", 0, 1500, 50, kRef.substr(1500, 100),
                 std::vector<uint8_t>(100, 30));
    r.add(f);
    e->resetPileup(1450, 1650);
    e->pileupSingles(r.list, 1450, 1650);
    EXPECT_EQ(e->alignedAt(1549), 1u);
    EXPECT_EQ(e->alignedAt(1550), 0u);
    EXPECT_EQ(sumsAt(*e, 0, 1550), kZeros);
}

TEST(GenotyperPileup, UnselectedSampleAddsNothing) {
    static Caller s1({"--sample", "S1"});
    auto e = s1.engine();
    Reads r;
    r.ref(100, "10M", 30, 60, 1);
    e->resetPileup(100, 110);
    e->pileupSingles(r.list, 100, 110);
    EXPECT_EQ(e->alignedAt(105), 0u);
    EXPECT_EQ(e->gls.size(), 1u);
    EXPECT_EQ(sumsAt(*e, 0, 105), kZeros);
}

TEST(GenotyperPileup, DepthTest) {
    struct Case {
        uint32_t aligned, deleted;
        bool deep;
    };
    const Case cases[] = {{20, 1, true}, {20, 2, false}, {0, 0, false}, {0, 1, false}, {1, 0, true}, {19, 1, true}};
    for (const Case& c : cases)
        EXPECT_EQ(Genotyper::Engine::deepEnough(c.aligned, c.deleted), c.deep) << c.aligned << "/" << c.deleted;
}

// ------------------------------------------------------------------ SNP sites

namespace {

// A site at p whose sums are given per sample (empty: no data), evaluated
// by callSnp.
std::unique_ptr<CaptureEngine> site(Caller& c, Locus p, const std::vector<std::vector<double>>& sums) {
    auto e = c.engine();
    e->resetPileup(p, p + 1);
    for (size_t s = 0; s < sums.size(); ++s)
        for (size_t g = 0; g < sums[s].size(); ++g) e->sumsAt(int(s), p)[g] = sums[s][g];
    std::list<Read*> none;
    e->callSnp(p, p, none);
    return e;
}

// Position of the first reference base b at or after 100.
Locus refPos(char b) { return Locus(kRef.find(b, 100)); }

// Diploid sums: -30 everywhere except the listed genotype positions.
std::vector<double> sums10(std::vector<std::pair<int, double>> set) {
    std::vector<double> v(10, -30);
    for (auto& kv : set) v[size_t(kv.first)] = kv.second;
    return v;
}

}  // namespace

TEST(GenotyperSnp, DiploidBestGenotypes) {
    struct Case {
        const char* name;
        char ref;
        std::vector<std::vector<double>> sums;
        std::vector<std::string> alts;
        std::vector<std::vector<double>> likelihoods;  // per sample, after rounding
    };
    const Case cases[] = {
        {"ref C, best CT: alternate T over CC, CT, TT",
         'C',
         {sums10({{2, -3.04}, {7, -1.0}, {9, -20.56}}), {}},
         {"T"},
         {{-2.0, 0, -19.6}, {}}},
        {"ref A, AG and AT in two samples",
         'A',
         {sums10({{0, -4}, {3, -1}, {5, -9}, {6, -7}, {8, -12}, {9, -15}}),
          sums10({{0, -6}, {3, -8}, {5, -13}, {6, -2}, {8, -11}, {9, -14}})},
         {"G", "T"},
         {{-3, 0, -8, -6, -11, -14}, {-4, -6, -11, 0, -9, -12}}},
        {"both best bases non-reference", 'A', {sums10({{8, -1}})}, {"G", "T"}, {{-29, -29, -29, -29, 0, -29}}},
        {"a tie with the homozygous reference keeps it", 'A', {sums10({{0, -1}, {1, -1}})}, {}, {{-1}}},
    };
    for (const Case& c : cases) {
        auto e = site(diploid(), refPos(c.ref), c.sums);
        EXPECT_EQ(altTexts(*e), c.alts) << c.name;
        for (size_t s = 0; s < c.likelihoods.size(); ++s) {
            ASSERT_EQ(e->gls[s].likelihoods.size(), c.likelihoods[s].size()) << c.name;
            for (size_t g = 0; g < c.likelihoods[s].size(); ++g)
                EXPECT_NEAR(e->gls[s].likelihoods[g], c.likelihoods[s][g], 1e-9) << c.name << " " << s << " " << g;
        }
    }
}

TEST(GenotyperSnp, RoundingIsHalfAwayFromZero) {
    EXPECT_DOUBLE_EQ(roundToTenth(-0.25), -0.3);
    EXPECT_DOUBLE_EQ(roundToTenth(-0.24), -0.2);
    EXPECT_DOUBLE_EQ(roundToTenth(-1.05), -1.1);
    EXPECT_DOUBLE_EQ(roundToTenth(0.0) + 0.0, 0.0);
}

TEST(GenotyperSnp, OtherPloidies) {
    static Caller haploid({"--ploidy", "1"});
    static Caller triploid({"--ploidy", "3"});
    const Locus pc = refPos('C');
    // haploid: a tie with the reference keeps it; a better base is the alternate
    auto e = site(haploid, pc, {{-1, -1, -5, -6}});
    EXPECT_TRUE(altTexts(*e).empty());
    e = site(haploid, pc, {{-5, -2, -1.04, -7}});
    EXPECT_EQ(altTexts(*e), std::vector<std::string>{"G"});
    ASSERT_EQ(e->gls[0].likelihoods.size(), 2u);
    EXPECT_NEAR(e->gls[0].likelihoods[0], -1.0, 1e-9);
    EXPECT_NEAR(e->gls[0].likelihoods[1], 0.0, 1e-9);
    // triploid: the first genotype of the walk with the largest sum wins,
    // with no preference for the reference (AAA comes before CCC)
    std::vector<double> t(20, -9);
    t[0] = -1;   // AAA
    t[3] = -1;   // CCC
    t[19] = -2;  // TTT
    e = site(triploid, pc, {t});
    EXPECT_EQ(altTexts(*e), std::vector<std::string>{"A"});
    // site genotypes over C, A: CCC, CCA, CAA, AAA at four-base positions
    // 3, 2, 1, 0, less the best
    ASSERT_EQ(e->gls[0].likelihoods.size(), 4u);
    EXPECT_NEAR(e->gls[0].likelihoods[0], 0, 1e-9);
    EXPECT_NEAR(e->gls[0].likelihoods[1], -8, 1e-9);
    EXPECT_NEAR(e->gls[0].likelihoods[2], -8, 1e-9);
    EXPECT_NEAR(e->gls[0].likelihoods[3], 0, 1e-9);
    // a NaN first genotype stays the best: its bases are alternates, but
    // the sample has no data and nothing is written
    t[0] = std::nan("");
    e = site(triploid, pc, {t});
    EXPECT_EQ(altTexts(*e), std::vector<std::string>{"A"});
    EXPECT_TRUE(e->gls[0].likelihoods.empty());
    EXPECT_TRUE(e->written.empty());
}

TEST(GenotyperSnp, EmitModesWithoutAlternates) {
    static Caller confident({"--emit_mode", "confident"});
    static Caller all({"--emit_mode", "all"});
    const Locus pa = refPos('A'), pg = refPos('G');
    const std::vector<double> homRef = sums10({{0, 0}});
    // variant mode: nothing, quality not even computed
    auto e = site(diploid(), pa, {homRef});
    EXPECT_TRUE(e->written.empty());
    EXPECT_TRUE(e->alts.empty());
    // confident: the placeholder alternate C at a reference A, else A; a
    // confident reference site is written without it
    e = site(confident, pa, {homRef, {}});
    ASSERT_EQ(e->alts.size(), 1u);
    EXPECT_EQ(e->alts[0].bases[0], 'C');
    ASSERT_EQ(e->written.size(), 1u);
    EXPECT_TRUE(e->written[0].alts.empty());
    e = site(confident, pg, {sums10({{5, 0}})});
    ASSERT_EQ(e->alts.size(), 1u);
    EXPECT_EQ(e->alts[0].bases[0], 'A');
    // no sample with data: only emit mode all writes, with missing quality
    e = site(confident, pa, {{}, {}});
    EXPECT_TRUE(e->written.empty());
    e = site(all, pa, {{}, {}});
    ASSERT_EQ(e->written.size(), 1u);
    EXPECT_TRUE(std::isnan(e->written[0].qual));
    EXPECT_TRUE(e->written[0].alts.empty());
    EXPECT_EQ(e->written[0].ref, std::string(1, kRef[pa]));
}

TEST(GenotyperSnp, CalledSiteIsWritten) {
    const Locus p = refPos('C');
    auto e = site(diploid(), p, {sums10({{2, -40}, {7, -1}, {9, -35}})});
    ASSERT_EQ(e->written.size(), 1u);
    EXPECT_EQ(e->written[0].pos, int(p));
    EXPECT_EQ(e->written[0].ref, "C");
    EXPECT_EQ(e->written[0].alts, std::vector<std::string>{"T"});
    EXPECT_GT(e->written[0].qual, 30);
}

// ------------------------------------------------------------------ given alleles

namespace {

// A bgzipped, indexed VCF over the fixture's contig.
std::string givenVcf(const testutil::TempDir& dir, const std::string& body) {
    const std::string text = "##fileformat=VCFv4.2\n##contig=<ID=gt1,length=4000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                             body;
    const std::string path = dir.write("given.vcf", text);
    const std::string cmd = "bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return path + ".gz";
}

typedef std::map<Locus, std::vector<std::pair<std::string, std::string>>> Entries;
Entries entries(const std::map<Locus, std::vector<AlleleCandidate>>& m) {
    Entries out;
    for (const auto& kv : m)
        for (const AlleleCandidate& c : kv.second)
            out[kv.first].emplace_back(std::string(c.ref.bases, size_t(c.ref.length)),
                                       std::string(c.alt.bases, size_t(c.alt.length)));
    return out;
}

}  // namespace

TEST(GenotyperGiven, LoadingRules) {
    testutil::TempDir dir("gtgiven");
    const std::string path = givenVcf(dir,
                                      "gt1\t101\t.\tA\tG,C\t.\tPASS\t.\n"
                                      "gt1\t121\t.\tC\tT\t.\tLowQual\t.\n"
                                      "gt1\t141\t.\tA\t*\t.\t.\t.\n"
                                      "gt1\t161\t.\tG\t<DEL>\t.\t.\t.\n"
                                      "gt1\t181\t.\tACGT\tA\t.\tPASS\t.\n"
                                      "gt1\t201\t.\tT\tc\t.\tPASS\t.\n"
                                      "gt1\t221\t.\tT\tN\t.\tPASS\t.\n"
                                      "gt1\t241\t.\tTA\tCA\t.\tPASS\t.\n"
                                      "gt1\t261\t.\tGA\tGT\t.\tPASS\t.\n"
                                      "gt1\t281\t.\tAC\tGT\t.\tPASS\t.\n"
                                      "gt1\t301\t.\tG\t.\t.\tPASS\t.\n"
                                      "gt1\t321\t.\t<X>\tA\t.\tPASS\t.\n"
                                      "gt1\t341\t.\tG\tG,T\t.\tPASS\t.\n"
                                      "gt1\t399\t.\tCA\tCG\t.\tPASS\t.\n");
    Caller c({"--given", path, "--var_type", "both"});
    auto e = c.engine();
    e->given->setContig("gt1");
    Locus start = 90, end = 399;
    ASSERT_TRUE(e->loadGivenAlleles(start, end));
    // a symbolic reference is its one-byte code; an alternate equal to the
    // reference is dropped
    const std::string symbolic(internSymbolicAllele("<X>", 3), 1);
    EXPECT_EQ(entries(e->givenSnps), (Entries{{100, {{"A", "G"}, {"A", "C"}}},
                                              {200, {{"T", "C"}}},
                                              {240, {{"T", "C"}}},
                                              {261, {{"A", "T"}}},
                                              {320, {{symbolic, "A"}}},
                                              {340, {{"G", "T"}}}}));
    // a multi-base substitution is one allele of a haplotype site
    EXPECT_EQ(entries(e->indelCandidates), (Entries{{180, {{"ACGT", "A"}}}, {280, {{"AC", "GT"}}}}));
    // ALT "*" (141) and "." (301) list no allele: no site, as if not given
    EXPECT_EQ(entries(e->givenOthers), (Entries{{160, {{"G", ""}}}, {220, {{"T", ""}}}}));
    EXPECT_EQ(start, 100u);
    EXPECT_EQ(end, 341u);

    // a record whose trimmed position passes the shard end belongs to the next
    // shard, so that records stay in order
    start = 390;
    end = 399;
    EXPECT_FALSE(e->loadGivenAlleles(start, end));
    start = 399;
    end = 500;
    ASSERT_TRUE(e->loadGivenAlleles(start, end));
    EXPECT_EQ(entries(e->givenSnps), (Entries{{399, {{"A", "G"}}}}));
    EXPECT_EQ(start, 399u);
    EXPECT_EQ(end, 400u);

    // SNPs not requested: SNP records become others
    Caller indelOnly({"--given", path, "--var_type", "indel", "--ploidy", "1"});
    auto f = indelOnly.engine();
    f->given->setContig("gt1");
    start = 90;
    end = 230;
    ASSERT_TRUE(f->loadGivenAlleles(start, end));
    EXPECT_TRUE(f->givenSnps.empty());
    EXPECT_EQ(f->givenOthers.count(100), 1u);
    EXPECT_EQ(f->givenOthers.count(200), 1u);
    EXPECT_EQ(f->indelCandidates.count(180), 1u);
}

// Records at one position are genotyped together, whatever their order:
// a record split into one record per allele loads as the joined record.
TEST(GenotyperGiven, RecordsAtAPositionJoin) {
    testutil::TempDir dir("gtgiven");
    const std::string path = givenVcf(dir,
                                      "gt1\t101\t.\tA\tG\t.\tPASS\t.\n"
                                      "gt1\t101\t.\tA\tC\t.\tPASS\t.\n"
                                      "gt1\t121\t.\tA\t*\t.\tPASS\t.\n"
                                      "gt1\t121\t.\tA\tT\t.\tPASS\t.\n"
                                      "gt1\t141\t.\tA\tAT\t.\tPASS\t.\n"
                                      "gt1\t141\t.\tA\tG\t.\tPASS\t.\n"
                                      "gt1\t161\t.\tA\tG\t.\tPASS\t.\n"
                                      "gt1\t161\t.\tA\tAT\t.\tPASS\t.\n"
                                      "gt1\t181\t.\tA\tG\t.\tPASS\t.\n"
                                      "gt1\t181\t.\ta\tg\t.\tPASS\t.\n"
                                      "gt1\t201\t.\tA\tC,G\t.\tPASS\t.\n");
    Caller c({"--given", path, "--var_type", "both"});
    auto e = c.engine();
    e->given->setContig("gt1");
    Locus start = 90, end = 399;
    ASSERT_TRUE(e->loadGivenAlleles(start, end));
    EXPECT_EQ(entries(e->givenSnps), (Entries{{100, {{"A", "G"}, {"A", "C"}}},
                                              {120, {{"A", "T"}}},
                                              {180, {{"A", "G"}}},
                                              {200, {{"A", "C"}, {"A", "G"}}}}));
    EXPECT_EQ(entries(e->indelCandidates),
              (Entries{{140, {{"A", "AT"}, {"A", "G"}}}, {160, {{"A", "G"}, {"A", "AT"}}}}));
    EXPECT_TRUE(e->givenOthers.empty());
}

TEST(GenotyperGiven, AlternatesWithoutReadSupportAreUsed) {
    testutil::TempDir dir("gtgiven");
    const Locus p = refPos('C');
    const std::string path =
        givenVcf(dir, "gt1\t" + std::to_string(p + 1) + "\t.\tC\tG\t.\tPASS\t.\n");
    Caller c({"--given", path, "--emit_mode", "all"});
    auto e = c.engine();
    e->given->setContig("gt1");
    Locus start = 0, end = kWindow;
    ASSERT_TRUE(e->loadGivenAlleles(start, end));
    e->resetPileup(p, p + 1);
    // sample 1 all reference, sample 2 no data
    const std::vector<double> v = sums10({{2, -1}, {7, -5}});
    for (size_t g = 0; g < 10; ++g) e->sumsAt(0, p)[g] = v[g];
    std::list<Read*> none;
    e->callSnp(p, p, none);
    EXPECT_EQ(altTexts(*e), std::vector<std::string>{"G"});
    // site genotypes CC, CG, GG at positions 2, 4, 5; normalised to the best
    ASSERT_EQ(e->gls[0].likelihoods.size(), 3u);
    EXPECT_NEAR(e->gls[0].likelihoods[0], 0, 1e-9);
    EXPECT_NEAR(e->gls[0].likelihoods[1], -29, 1e-9);
    EXPECT_NEAR(e->gls[0].likelihoods[2], -29, 1e-9);
    EXPECT_TRUE(e->gls[1].likelihoods.empty());
    ASSERT_EQ(e->written.size(), 1u);
    EXPECT_EQ(e->written[0].alts, std::vector<std::string>{"G"});
    // no sample with data: written in emit mode all with missing quality
    e->resetPileup(p, p + 1);
    e->written.clear();
    e->callSnp(p, p, none);
    ASSERT_EQ(e->written.size(), 1u);
    EXPECT_TRUE(std::isnan(e->written[0].qual));
    EXPECT_EQ(e->written[0].alts, std::vector<std::string>{"G"});
}

// ------------------------------------------------------------------ shard walk

TEST(GenotyperEngine, ReferenceWindowOfAShard) {
    struct Case {
        const char* varType;
        Locus start, end, wantStart, wantEnd;
    };
    // the fixture's contig has 4,000 bases
    const Case cases[] = {
        {"snp", 1000, 2000, 1000, 2000},   {"both", 1000, 2000, 800, 2200}, {"indel", 100, 300, 0, 500},
        {"both", 3900, 4000, 3700, 4000}, {"snp", 3900, 4100, 3900, 4000},
    };
    std::string contig(4000, 0);
    {
        FAHandle fa((std::string(QV_TESTDATA_DIR) + "/gt_ref.fa").c_str());
        ASSERT_EQ(fa.fetch("gt1", 0, 4000, &contig[0]), 4000);
    }
    for (const Case& c : cases) {
        gttest::Caller caller({"--ploidy", "1", "--var_type", c.varType}, "", c.start, c.end);
        caller.cache->setContig("gt1");
        caller.cache->advance(0, 4000);
        auto e = caller.engine();
        e->exec(c.start, c.end);
        EXPECT_EQ(e->refWindowStart, c.wantStart) << c.varType << " " << c.start;
        EXPECT_EQ(e->refWindowEnd, c.wantEnd) << c.varType << " " << c.start;
        EXPECT_EQ(std::string(e->refWindow.begin(), e->refWindow.end()),
                  contig.substr(c.wantStart, c.wantEnd - c.wantStart))
            << c.varType << " " << c.start;
        EXPECT_EQ(e->shardEnd, std::min<Locus>(c.end, 4000)) << c.varType << " " << c.start;
    }
}

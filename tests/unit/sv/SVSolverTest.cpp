#include "algo/sv/SVSolver.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFIndexing.h"

namespace {

typedef SVSolver::Breakend Breakend;
typedef SVSolver::Adjacency Adjacency;

struct Fixture {
    testutil::TempDir dir{"svsolvertest"};
    FAHandle ref{QV_TESTDATA_DIR "/ref.fa"};
    AlgoContext ctx;

    Fixture() { ctx.reference = &ref; }

    std::unique_ptr<SVSolver> build(std::vector<std::string> args) {
        args.insert(args.begin(), "SVSolver");
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        return std::make_unique<SVSolver>(ctx, int(args.size()), argv.data());
    }

    // An indexed copy of the VCF text; its path.
    std::string vcf(const std::string& name, const std::string& text) {
        const std::string plain = dir.write(name, text);
        const std::string gz = dir.file(name + ".gz");
        indexVcfFile("test", nullptr, plain.c_str(), gz.c_str());
        return gz;
    }
};

Breakend breakend(const std::string& contig, uint32_t pos, char orient, const std::string& ins,
                  const std::string& hap, int32_t allele = 0, const std::string& cigar = "") {
    Breakend b;
    b.contig = contig;
    b.pos = pos;
    b.end = pos + 1;
    b.alt = orient == 'R' ? "N" + ins + "." : "." + ins + "N";
    b.hap = hap;
    b.rcHap = seq_reverse_complement(hap);
    b.cigar = cigar;
    b.allele = allele;
    b.orient = orient;
    b.support = 5;
    return b;
}

std::string randomBases(std::mt19937& rng, size_t n, const char* alphabet = "ACGT") {
    const size_t k = strlen(alphabet);
    std::string s(n, 'A');
    for (char& c : s) c = alphabet[rng() % k];
    return s;
}

std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(SVSolver, OptionsAndTheirErrors) {
    Fixture f;
    auto s = f.build({"--vcf", "in.vcf.gz", "--min_support", "0", "--min_match", "25", "--max_insertion", "0",
                      "--max_overlap", "7", "--dump_matches", "out.vcf.gz", "ignored.vcf.gz"});
    EXPECT_EQ(s->params().min_support, 0);
    EXPECT_EQ(s->params().min_match, 25);
    EXPECT_EQ(s->params().max_insertion, 0);
    EXPECT_EQ(s->params().max_overlap, 7);
    EXPECT_TRUE(s->params().dump_matches);
    EXPECT_EQ(s->outputs, std::vector<std::string>{"out.vcf.gz"});
    EXPECT_EQ(s->ownInputs, std::vector<std::string>{"in.vcf.gz"});
    auto d = f.build({"-v", "a.vcf.gz", "out.vcf.gz"});
    EXPECT_EQ(d->params().min_support, 2);
    EXPECT_EQ(d->params().min_match, 20);
    EXPECT_EQ(d->params().max_insertion, 30);
    EXPECT_EQ(d->params().max_overlap, 50);
    EXPECT_FALSE(d->params().dump_matches);

    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--vcf", "a", "--bogus", "o.vcf"}, "SVSolver: unknown option"},
        {{"--vcf", "a"}, "SVSolver: missing output file"},
        {{"--min_match", "0", "o.vcf"}, "SVSolver: --min_match value 0 is not in [1, 2147483647]"},
        {{"--max_insertion", "-1", "o.vcf"}, "SVSolver: --max_insertion value -1 is not in [0, 2147483647]"},
        {{"--min_support", "-1", "o.vcf"}, "SVSolver: --min_support value -1 is not in [0, 2147483647]"},
        {{"--max_overlap", "-5", "o.vcf"}, "SVSolver: --max_overlap value -5 is not in [0, 2147483647]"},
        {{"--min_support", "abc", "o.vcf"}, "SVSolver: Invalid min_support value abc"},
        {{"--min_match", "12x", "o.vcf"}, "SVSolver: Invalid min_match value 12x"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) EXPECT_NE(message([&] { f.build(c.args); }).find(c.text), std::string::npos) << c.text;
    f.ctx.reference = nullptr;
    EXPECT_NE(message([&] { f.build({"--vcf", "a", "o.vcf"}); }).find("SVSolver: Missing reference"),
              std::string::npos);
    testing::internal::GetCapturedStderr();
}

TEST(SVSolver, ReverseComplementUsesTheFourBitAlphabet) {
    EXPECT_EQ(seq_reverse_complement("ACGT"), "ACGT");
    EXPECT_EQ(seq_reverse_complement("aacg"), "CGTT");
    EXPECT_EQ(seq_reverse_complement("MRWSYKVHDBN="), "=NVHDBMRSWYK");
    EXPECT_EQ(seq_reverse_complement("A.x-"), "NNNT");
    EXPECT_EQ(seq_reverse_complement(""), "");
}

TEST(SVSolver, LowComplexity) {
    Fixture f;
    auto s = f.build({"o.vcf"});
    struct Case {
        std::string seq;
        bool low;
    } cases[] = {
        {std::string(20, 'A') + "CGTACGGT", true},
        {std::string(19, 'A') + "CGTACGGT", false},
        {"ACACACACACACACACACACGGT", true},   // 10 copies of a dinucleotide
        {"ACACACACACACACACACAGGT", false},   // 9 and a half
        {"ACGTTACGTTACGTTACGTTGG", true},    // 4 copies of a pentanucleotide
        {"ACGTTACGTTACGTTACGTA", false},     // the fourth copy breaks
        {"ACGACGACGACGACGACGACGT", true},    // 7 copies of three bases span 21
        {"ACGACGACGACGACGACGTT", false},     // 6 copies span 18
        {"ACGTCAACGTCAACGTCAACGT", true},    // a period of 6: the last copy is partial
        {"AA", false},
        {"", false},
        {"GATTACAGATTACAGATTACAGATTACA", false},  // period 7 is beyond the test
        {"CGTAGGCTAAGCTTAGGCAT" + std::string(30, 'A'), false},  // only the start counts
    };
    for (const Case& c : cases) EXPECT_EQ(s->isLowComplexity(c.seq), c.low) << c.seq;
}

TEST(SVSolver, ReferenceOffsetWalksTheCigarFromTheJunction) {
    struct Case {
        char orient;
        std::string cigar;
        int count;
        int offset;
    } cases[] = {
        {'L', "30S50M", 3, 3},
        {'R', "50M30S", 3, -3},
        {'L', "80M", 3, 0},                  // one operation: no offset
        {'L', "30S50M", 0, 0},
        {'L', "30S50M", -2, 0},
        {'L', "10S5M2D10M", 7, 9},           // 5 bases, the deletion, 2 more
        {'L', "10S3M4I10M", 5, 3},           // stops inside the insertion
        {'R', "10M2I3M10S", 4, -3},
        {'L', "5S3M", 10, 3},                // runs out: the whole sum
        {'R', "4M1N6M3S", 7, -8},            // a skip counts as reference
        {'L', "3S2M", 2, 2},                 // exactly used up, then nothing left
        {'L', "bogus", 3, 0},                // unreadable CIGAR
        {'R', "", 3, 0},
    };
    for (const Case& c : cases) {
        Breakend b = breakend("chr1", 100, c.orient, "", "ACGT", 0, c.cigar);
        EXPECT_EQ(b.refOffset(c.count), c.offset) << c.orient << " " << c.cigar << " " << c.count;
    }
}

TEST(SVSolver, MateAltOfEachCase) {
    // self R with two inserted bases; mate L with four
    Breakend r = breakend("chr1", 99, 'R', "GT", "ACCTTTTTTT");
    Breakend l = breakend("chr2", 499, 'L', "CCAG", "CCAGTTTTTT");
    Adjacency a;
    a.b1 = &r;
    a.b2 = &l;
    a.homology = 2;
    a.offset1 = -2;
    a.offset2 = 2;
    // h >= 0: the junction base alone; the mate's position moves by its offset
    EXPECT_EQ(a.mateAlt(r), "G[chr2:502[");
    EXPECT_EQ(a.mateAlt(l), "]chr1:98]T");
    a.homology = 0;
    a.offset1 = a.offset2 = 0;
    EXPECT_EQ(a.mateAlt(r), "G[chr2:500[");
    // h < 0 with enough inserted bases: the last -h of them and the base
    a.homology = -2;
    EXPECT_EQ(a.mateAlt(r), "GGT[chr2:500[");  // reverse complement of "AC" + "C"
    EXPECT_EQ(a.mateAlt(l), "]chr1:100]AGT");
    // h < 0 beyond self's inserted bases: the mate's bases before its junction
    Breakend bare = breakend("chr1", 99, 'R', "", "GAAAAAAAAA");
    a.b1 = &bare;
    a.homology = -3;
    EXPECT_EQ(a.mateAlt(bare), "CCAG[chr2:500[");  // the base, then "CAG" as it stands in the mate
    // a side that is its own mate
    Adjacency self;
    self.b1 = self.b2 = &r;
    EXPECT_EQ(self.mateAlt(r), "G]chr1:100]");
    // a haplotype that ends at the junction has no junction base
    Breakend empty = breakend("chr3", 9, 'L', "AC", "AC");
    Adjacency e;
    e.b1 = &empty;
    e.b2 = &r;
    EXPECT_EQ(e.mateAlt(empty), "]chr1:100]");
}

// Breakends of a small alphabet share many seeds: the indexed search must
// give exactly the adjacencies of the scan, in the same order.
TEST(SVSolver, SeedIndexFindsWhatTheScanFinds) {
    Fixture f;
    for (int round = 0; round < 6; ++round) {
        std::vector<std::string> args = {"o.vcf"};
        if (round % 2) args = {"--min_match", std::to_string(6 + round), "--max_insertion", "4", "o.vcf"};
        if (round == 4) args = {"--min_match", "30", "--max_overlap", "0", "o.vcf"};
        auto s = f.build(args);
        std::mt19937 rng(1000 + round);
        const std::string genome = randomBases(rng, 400, round < 3 ? "AC" : "ACGT");
        for (int i = 0; i < 120; ++i) {
            // Pieces of one genome, half of them reverse-complemented: pieces
            // of both strands over common ground overlap exactly.
            const size_t len = 40 + rng() % 60;
            std::string hap = genome.substr(rng() % 300, len);
            const char orient = rng() % 2 ? 'R' : 'L';
            if (orient == 'R') hap = seq_reverse_complement(hap);
            if (rng() % 10 == 0) hap[rng() % hap.size()] = 'n';
            const std::string ins = hap.substr(0, rng() % (len - 20));
            s->addBreakend(breakend(i % 3 ? "chr1" : "chr2", uint32_t(rng() % 200), orient, ins, hap, int32_t(i % 2),
                                    std::to_string(ins.size()) + "S40M2D30M"));
        }
        s->indexSeeds();
        std::vector<Adjacency> scan, indexed;
        s->solveChunkByScan(scan, s->breakends().begin(), s->breakends().end());
        auto mid = s->breakends().begin();
        std::advance(mid, s->breakends().size() / 3);
        s->solveChunk(indexed, s->breakends().begin(), mid);
        s->solveChunk(indexed, mid, s->breakends().end());
        EXPECT_GT(scan.size(), 10u) << round;
        EXPECT_TRUE(scan == indexed) << round << ": " << scan.size() << " vs " << indexed.size();
    }
}

// The same on the planted-junction fixture, with the default limits and with
// tight ones.
TEST(SVSolver, SeedIndexAgreesWithTheScanOnTheFixture) {
    Fixture f;
    const std::string fixture = QV_TESTDATA_DIR "/svsolver_breakends.vcf.gz";
    for (const std::vector<std::string>& limits :
         {std::vector<std::string>{}, {"--max_insertion", "3", "--max_overlap", "2", "--min_match", "12"}}) {
        std::vector<std::string> args = limits;
        args.insert(args.end(), {"--vcf", fixture, "o.vcf"});
        auto s = f.build(args);
        s->loadBreakends();
        EXPECT_GT(s->breakends().size(), 100u);
        s->indexSeeds();
        std::vector<Adjacency> scan, indexed;
        s->solveChunkByScan(scan, s->breakends().begin(), s->breakends().end());
        s->solveChunk(indexed, s->breakends().begin(), s->breakends().end());
        EXPECT_GT(scan.size(), 20u);
        EXPECT_TRUE(scan == indexed) << scan.size() << " vs " << indexed.size();
    }
}

TEST(SVSolver, LargestOverlapIsAssignedFirstAndBlocksLaterOnes) {
    Fixture f;
    auto s = f.build({"--dump_matches", "o.vcf"});
    std::mt19937 rng(7);
    const std::string w = randomBases(rng, 100);
    // a's seed w[40,60) reversed sits at 0 in b (overlap 20) and at 10 in c (30)
    s->addBreakend(breakend("chr1", 1000, 'L', "", w.substr(40)));
    s->addBreakend(breakend("chr1", 2000, 'R', "", seq_reverse_complement(w.substr(0, 60))));
    s->addBreakend(breakend("chr1", 3000, 'R', "", seq_reverse_complement(w.substr(0, 70))));
    testing::internal::CaptureStderr();
    s->solve();
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump, "30\t30\tchr1:1001:L\t5\tchr1:3001:R\t5\n20\t20\tchr1:1001:L\t5\tchr1:2001:R\t5\n");
    ASSERT_EQ(s->adjacencies().size(), 2u);
    auto it = s->breakends().begin();
    const Adjacency* a = it->second;
    const Adjacency* b = (++it)->second;
    const Adjacency* c = (++it)->second;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a->overlap, 30);
    EXPECT_EQ(b, nullptr);  // its only partner is taken
}

TEST(SVSolver, ChunkedSolvingOnThePoolEqualsOneCall) {
    Fixture f;
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    for (int n : {100, 101, 350}) {
        std::vector<std::vector<Adjacency>> lists;
        std::vector<std::vector<std::pair<int, int>>> assigned;
        for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
            f.ctx.pool = p;
            auto s = f.build({"o.vcf"});
            std::mt19937 rng(n);
            const std::string genome = randomBases(rng, 3000);
            for (int i = 0; i < n; ++i) {
                // Two reads over one spot of the genome, each clipped 25 bases
                // past it: an L side and, for every other spot, its R mate.
                const size_t cut = 40 + rng() % 2800;
                const std::string left = genome.substr(cut - 25, 85);
                s->addBreakend(breakend("chr1", uint32_t(i * 10), 'L', left.substr(0, 25), left));
                if (i % 2) {
                    const std::string right = genome.substr(cut - 40, 65);
                    s->addBreakend(breakend("chr2", uint32_t(i * 10), 'R', right.substr(40),
                                            seq_reverse_complement(right)));
                }
            }
            s->solve();
            lists.emplace_back();
            for (const Adjacency& a : s->adjacencies()) lists.back().push_back(a);
            assigned.emplace_back();
            int i = 0;
            for (const auto& kv : s->breakends()) {
                int j = -1;
                if (kv.second) j = int(kv.second - s->adjacencies().data());
                assigned.back().emplace_back(i++, j);
            }
            // pointers differ between the runs: compare what they name
            std::vector<Adjacency>& l = lists.back();
            for (Adjacency& a : l) {
                a.b1 = reinterpret_cast<const Breakend*>(uintptr_t(std::distance(
                    s->breakends().begin(), s->breakends().find(*a.b1))));
                a.b2 = reinterpret_cast<const Breakend*>(uintptr_t(std::distance(
                    s->breakends().begin(), s->breakends().find(*a.b2))));
            }
        }
        EXPECT_GT(lists[0].size(), size_t(n / 3)) << n;
        EXPECT_TRUE(lists[0] == lists[1]) << n;
        EXPECT_EQ(assigned[0], assigned[1]) << n;
    }
    f.ctx.pool = nullptr;
    pool.stopPool();
}

TEST(SVSolver, LoadingReadsAllelesHaplotypesAndSupport) {
    Fixture f;
    const std::string hap20 = "CGTAGGCTAAGCTTAGGCATTGCA";
    const std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
        // R with inserted bases and a CIGAR; L without a CIGAR
        "chr1\t100\tr\tA\tAGG.,.TTA\t.\t.\tX=1;BNDHAP=" + hap20 + "|24M2S," + hap20 + "\tGT:AD\t0/1:10,3,1\t0/1:4,2,2\n"
        // ALT ".", no breakend allele, no BNDHAP
        "chr1\t200\tdot\tA\t.\t.\t.\t.\tGT:AD\t0/1:1,1\t0/1:1,1\n"
        "chr1\t300\tsnp\tA\tG\t.\t.\tBNDHAP=" + hap20 + "\tGT:AD\t0/1:10,5\t0/1:10,5\n"
        "chr1\t400\tnohap\tA\tA.\t.\t.\t.\tGT:AD\t0/1:10,5\t0/1:10,5\n"
        // support: 10,2 alone gives 1 (out); "." counts 0; no AD keeps -1
        "chr1\t500\tweak\tA\tA.\t.\t.\tBNDHAP=" + hap20 + "\tGT:AD\t0/1:10,2\t0/1:.,.\n"
        "chr1\t600\tnoad\tA\tA.\t.\t.\tBNDHAP=" + hap20 + "\tGT\t0/1\t0/1\n"
        // low complexity, too short
        "chr1\t700\tpoly\tA\tA.\t.\t.\tBNDHAP=" + std::string(24, 'A') + "\tGT:AD\t0/1:1,9\t0/1:1,9\n"
        "chr1\t800\tshort\tA\tA.\t.\t.\tBNDHAP=ACGTACGTACGTACGTACG\tGT:AD\t0/1:1,9\t0/1:1,9\n"
        // the same key twice: the first stays
        "chr1\t900\tfirst\tA\t.A\t.\t.\tBNDHAP=" + hap20 + "\tGT:AD\t0/1:1,9\t0/1:1,9\n"
        "chr1\t900\tsecond\tA\t.A\t.\t.\tBNDHAP=TTTTGGGGCCCCAAAATTTTGGGG\tGT:AD\t0/1:1,9\t0/1:1,9\n"
        // a contig the header lacks
        "chrX\t50\tunlisted\tA\t.A\t.\t.\tBNDHAP=" + hap20 + "\tGT:AD\t0/1:1,9\t0/1:1,9\n";
    const std::string path = f.vcf("load.vcf", text);
    auto s = f.build({"--vcf", path, "o.vcf"});
    s->loadBreakends();
    std::vector<std::string> seen;
    for (const auto& kv : s->breakends()) seen.push_back(kv.first.contig + ":" + std::to_string(kv.first.pos) + ":" +
                                                         std::to_string(kv.first.allele));
    EXPECT_EQ(seen, (std::vector<std::string>{"chr1:99:0", "chr1:99:1", "chr1:899:0", "chrX:49:0"}));
    auto it = s->breakends().begin();
    const Breakend& r = it->first;
    EXPECT_EQ(r.orient, 'R');
    EXPECT_EQ(r.alt, "AGG.");
    EXPECT_EQ(r.cigar, "24M2S");
    EXPECT_EQ(r.hap, seq_reverse_complement(hap20 + "GG"));
    EXPECT_EQ(r.support, -1 + 3 + 2);
    EXPECT_EQ(r.end, 100u);
    const Breakend& l = (++it)->first;
    EXPECT_EQ(l.orient, 'L');
    EXPECT_EQ(l.hap, "TT" + hap20);
    EXPECT_EQ(l.cigar, "");
    EXPECT_EQ(l.support, -1 + 1 + 2);
    EXPECT_EQ((++it)->first.hap, hap20);  // the first of the two records

    // A record past its contig's length is refused with the file, never
    // taken as a breakend the reference cannot hold.
    const std::string past = f.vcf("past.vcf", text.substr(0, text.find("#CHROM")) +
                                                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
                                                   "chr1\t2500\tpast\tA\tA.\t.\t.\tBNDHAP=" +
                                                   hap20 + "\tGT:AD\t0/1:1,9\t0/1:1,9\n");
    auto p = f.build({"--vcf", past, "o.vcf"});
    try {
        p->loadBreakends();
        ADD_FAILURE() << "a record past its contig loaded";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("The record at chr1:2500 of vcf file " + past +
                                             " lies past the end of contig chr1 (length 2000)"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace

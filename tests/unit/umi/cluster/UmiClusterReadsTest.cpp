// Clustering of a locus's reads by coordinates and by base similarity, and the
// edit distances, with python-Levenshtein and zlib as oracles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/model/UMIParam.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/BarcodeDistance.h"

using namespace readtest;

namespace {

// The script that computes the expected values. It is called with a mode, "key" or "lev", and the
// path of an input file.
const std::string kOracle = std::string(QV_TESTDATA_DIR) + "/../tests/unit/umi/umi_cluster_oracle.py";

// True only if the interpreter starts and can import the module, since either failure gives a
// non-zero status. Output is discarded to keep the test log quiet.
bool havePython(const char* module) {
    return system(("/usr/bin/python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1").c_str()) == 0;
}

// Owns the reads of one locus.
struct Site {
    // Clusters refer to these reads by raw pointer, so a Site must outlive each Out made from it.
    // The reads vector is the view handed to the clustering calls, in insertion order.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<BAMRead*> reads;
    BAMRead* add(const RecordSpec& s) {
        owned.push_back(makeRead(s));
        reads.push_back(owned.back().get());
        return reads.back();
    }
    // A forward first mate at fwdPos and a reverse second mate whose 5' end
    // (its last aligned base) is revFive; 10M each.
    void pair(const std::string& name, int32_t fwdPos, int32_t revFive, const std::string& aux = "",
              const std::string& seq = "") {
        // Flags mark a paired first mate whose mate is reversed, then a reversed second mate. A
        // 10M read starting at p ends at p + 9, so for revFive 250 the second mate starts at 241.
        // Only the first mate carries aux, and both get the same seq.
        add(RecordSpec(name, 0x1 | 0x20 | 0x40, 0, fwdPos, "10M", 0, revFive - 9, 0, seq, {}, aux));
        add(RecordSpec(name, 0x1 | 0x10 | 0x80, 0, revFive - 9, "10M", 0, fwdPos, 0, seq, {}, ""));
    }
};

// One header shared by all tests, built without any input file and created on first use.
ReadFileHeader& header() {
    static ReadFileHeader h(std::vector<BAMHandle*>{}, nullptr, 0);
    return h;
}

struct Out {
    PairedReadClusterArray pairs;
    SingleReadClusterArray singles;
};

// With rangeUnset the clusters get an unbounded span instead of the one taken from their reads.
Out byCoord(Site& l, const UMIParam& p, bool rangeUnset = false) {
    Out o;
    ClusterUmiReadsByCoord(&p, rangeUnset).cluster(header(), l.reads, o.pairs, o.singles);
    return o;
}

std::string oracleLines(const std::string& mode, const std::string& input) {
    // The directory lives until the function returns, by which time the script has read its input
    // and its output has been collected.
    testutil::TempDir dir;
    const std::string path = dir.write("in.txt", input);
    return testutil::runOutput("/usr/bin/python3 " + kOracle + " " + mode + " " + path);
}

}  // namespace

TEST(UmiClusterReads, EmptyLocusGivesNoClusters) {
    UMIParam p;
    Site l;
    Out o = byCoord(l, p);
    o.pairs.resize(2);  // the call clears what was there
    ClusterUmiReadsByCoord(&p, false).cluster(header(), l.reads, o.pairs, o.singles);
    EXPECT_TRUE(o.pairs.empty());
    // The base similarity variant must accept an empty locus too, leaving both arrays empty.
    ClusterUmiReadsSimple(&p).cluster(header(), l.reads, o.pairs, o.singles);
    EXPECT_TRUE(o.pairs.empty() && o.singles.empty());
}

TEST(UmiClusterReads, ByCoordCoordinateTolerance) {
    // Pair c starts one base after a and b. With tolerance 0 it forms its own cluster with the
    // next id; with tolerance 1 all three pairs fall together.
    for (int tol : {0, 1}) {
        UMIParam p;
        p.coord_cmp_tol = tol;
        Site l;
        l.pair("a", 100, 250);
        l.pair("b", 100, 250);
        l.pair("c", 101, 250);
        Out o = byCoord(l, p);
        if (tol == 0) {
            ASSERT_EQ(o.pairs.size(), 2u);
            EXPECT_EQ(o.pairs[0].id, 0);
            EXPECT_EQ(o.pairs[0].pairs.size(), 2u);
            EXPECT_EQ(o.pairs[1].id, 1);
            EXPECT_EQ(std::string(o.pairs[1].pairs[0].first->qname), "c");
        } else {
            ASSERT_EQ(o.pairs.size(), 1u);
            EXPECT_EQ(o.pairs[0].pairs.size(), 3u);
        }
        EXPECT_TRUE(o.singles.empty());
        for (const auto& c : o.pairs)
            for (const auto& pr : c.pairs) EXPECT_FALSE(pr.first->flag & 0x10) << "end 0 is the forward mate";
    }
}

TEST(UmiClusterReads, ByCoordRangeAndRev1640) {
    UMIParam p;
    Site l;
    l.pair("a", 100, 250);
    Out o = byCoord(l, p);
    ASSERT_EQ(o.pairs.size(), 1u);
    EXPECT_EQ(o.pairs[0].spanBegin, 100);
    // The span is half open: the outermost base is 250, so the end is 251.
    EXPECT_EQ(o.pairs[0].spanEnd, 251);
    Site l2;
    l2.pair("a", 100, 250);
    // The same pair with rangeUnset, where the span covers the whole int64 range.
    o = byCoord(l2, p, true);
    EXPECT_EQ(o.pairs[0].spanBegin, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(o.pairs[0].spanEnd, std::numeric_limits<int64_t>::max());
    // A chained cluster widens its range.
    UMIParam wide;
    // Both ends of b lie exactly 2 from those of a, so the pairs just meet. The span then runs
    // from the smaller start, 100, to one past the larger end, 252 + 1 = 253.
    wide.coord_cmp_tol = 2;
    Site l3;
    l3.pair("a", 100, 250);
    l3.pair("b", 102, 252);
    o = byCoord(l3, wide);
    ASSERT_EQ(o.pairs.size(), 1u);
    EXPECT_EQ(o.pairs[0].spanBegin, 100);
    EXPECT_EQ(o.pairs[0].spanEnd, 253);
}

TEST(UmiClusterReads, ByCoordEditDistanceTolerance) {
    const std::string s1 = "ACGTACGTAC", s2 = "ACGTTTGTAC";  // two substitutions
    // Coordinates are equal, so only the sequences can separate the pairs. A tolerance of -1
    // switches the comparison off. Each mate differs by 2: tolerance 1 splits the pairs, while 2
    // joins them, which shows that the distances of the two mates are not added up to 4.
    for (int tol : {-1, 1, 2}) {
        UMIParam p;
        p.edit_dist_tol = tol;
        Site l;
        l.pair("a", 100, 250, "", s1);
        l.pair("b", 100, 250, "", s2);
        Out o = byCoord(l, p);
        EXPECT_EQ(o.pairs.size(), tol == 1 ? 2u : 1u) << "edit_dist_tol " << tol;
    }
}

TEST(UmiClusterReads, ByCoordIdsOfSingleClusters) {
    UMIParam p;
    Site l;
    l.add(RecordSpec("s1", 0, 0, 100, "10M"));
    l.add(RecordSpec("s2", 0, 0, 300, "10M"));
    // Same start as s2 but reversed, so its 5' end is base 309. It must not join s2.
    l.add(RecordSpec("s3", 0x10, 0, 300, "10M"));
    Out o = byCoord(l, p);
    ASSERT_EQ(o.singles.size(), 3u);
    // Without pair clusters the ids of single clusters start at 1, not 0.
    EXPECT_EQ(o.singles[0].id, 1);
    EXPECT_EQ(o.singles[2].id, 3);
    Site l2;
    l2.pair("a", 100, 250);
    l2.pair("b", 110, 250);
    l2.pair("c", 120, 250);
    l2.add(RecordSpec("s1", 0, 0, 100, "10M"));
    o = byCoord(l2, p);
    ASSERT_EQ(o.pairs.size(), 3u);
    ASSERT_EQ(o.singles.size(), 1u);
    // The three pair clusters take ids 0 to 2, and the single cluster follows with 3.
    EXPECT_EQ(o.singles[0].id, 3);
}

TEST(UmiClusterReads, ByCoordKeysMatchZlib) {
    QV_NEED(havePython("zlib"), "python3");
    UMIParam p;
    // Turns on the molecule strand, which then takes part in both the grouping and the key.
    // Without it a and b, with equal coordinates, would share a cluster.
    p.duplex = 1;
    Site l;
    l.pair("a", 100, 250, zTag("XR", "ACGT-0"));
    l.pair("b", 100, 250, zTag("XR", "ACGT-2"));
    l.pair("c", 4000, 4100, zTag("XR", "ACGT-1"));
    // Soft clips count towards the 5' end. Forward, 3S at 77 gives 77 - 3 = 74; the reverse read
    // below ends at 509, and 2S moves that to 511. These are the positions in the oracle input.
    l.add(RecordSpec("s1", 0, 0, 77, "3S10M"));
    l.add(RecordSpec("s2", 0x10, 0, 500, "10M2S"));
    Out o = byCoord(l, p);
    // Molecule strands 1 (tag -0, first mate), 0 (tag -2) and 0 (tag -1, end
    // 0 is not second of pair) keep the first two apart.
    ASSERT_EQ(o.pairs.size(), 3u);
    ASSERT_EQ(o.singles.size(), 2u);
    // Keys are looked up by the name of the first read in a cluster, so the test does not depend
    // on cluster order.
    std::map<std::string, std::string> keyOf;
    for (const auto& c : o.pairs) keyOf[c.pairs[0].first->qname] = c.key;
    for (const auto& c : o.singles) keyOf[c.reads[0]->qname] = c.key;
    // The last field of each line is the strand. Pair b (strand 0) comes before a (strand 1), and
    // the comparisons below follow that order.
    const std::string input =
        "pair 100 250 2 0\npair 100 250 2 1\npair 4000 4100 2 0\nsingle 74 0\nsingle 511 1\n";
    auto want = testutil::lines(oracleLines("key", input));
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(keyOf["b"], want[0]);
    EXPECT_EQ(keyOf["a"], want[1]);
    EXPECT_EQ(keyOf["c"], want[2]);
    EXPECT_EQ(keyOf["s1"], want[3]);
    EXPECT_EQ(keyOf["s2"], want[4]);
    for (const auto& k : keyOf) {
        // A key has a fixed width of eight lowercase hex digits, so small values need leading
        // zeros.
        EXPECT_EQ(k.second.size(), 8u);
        EXPECT_EQ(k.second.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(UmiClusterReads, ByCoordDuplexMoleculeStrand) {
    // Protocol 0: -0 takes the first-of-pair bit, -1 the second-of-pair bit;
    // protocol 1 always the first-of-pair bit; other suffixes give 0.
    const struct {
        int protocol;
        const char* a;
        const char* b;
        bool apart;
    } rows[] = {
        {0, "AC-0", "AC-2", true},  {0, "AC-1", "AC-2", false}, {0, "AC-0", "AC-1", true},
        {1, "AC-0", "AC-1", false}, {1, "AC-2", "AC-1", true}, {2, "AC-0", "AC-2", false},
    };
    for (const auto& r : rows) {
        UMIParam p;
        p.duplex = 1;
        p.duplex_umi_protocol = r.protocol;
        Site l;
        l.pair("a", 100, 250, zTag("XR", r.a));
        l.pair("b", 100, 250, zTag("XR", r.b));
        Out o = byCoord(l, p);
        EXPECT_EQ(o.pairs.size(), r.apart ? 2u : 1u) << r.protocol << " " << r.a << " " << r.b;
    }
}

TEST(UmiClusterReads, SimpleByHammingWindowAndLength) {
    // Sequences of unequal length are never joined, even with window 5. AAAA and AATT differ by 2
    // but meet through AAAT at window 1. ATTT is 2 from AAAT and 3 from AAAA, so it stays alone.
    const struct {
        int window;
        std::vector<std::string> seqs;
        size_t clusters;
    } rows[] = {
        {1, {"ACGT", "ACGA"}, 1},
        {0, {"ACGT", "ACGA"}, 2},
        {5, {"ACGT", "ACGTA"}, 2},
        {1, {"AAAA", "AAAT", "AATT"}, 1},  // single linkage chains
        {1, {"AAAA", "ATTT", "AAAT"}, 2},
    };
    for (const auto& r : rows) {
        UMIParam p;
        p.group_window = r.window;
        Site l;
        int n = 0;
        for (const auto& s : r.seqs)
            l.add(RecordSpec("r" + std::to_string(n++), 0, 0, 100, std::to_string(s.size()) + "M", -1, -1, 0, s));
        Out o;
        ClusterUmiReadsSimple(&p).cluster(header(), l.reads, o.pairs, o.singles);
        EXPECT_EQ(o.singles.size(), r.clusters) << r.window << " " << r.seqs[0];
        // Ids of single clusters start at 0 here when there are no pairs, unlike in the clustering
        // by coordinates.
        for (size_t k = 0; k < o.singles.size(); ++k) EXPECT_EQ(o.singles[k].id, int(k));
    }
}

TEST(UmiClusterReads, SimplePairsUseTwiceTheWindow) {
    UMIParam p;
    // The distances of the two mates are added and compared with 2 * 1 = 2. Pair c reaches 6
    // against both others, so it is left alone.
    p.group_window = 1;
    Site l;
    l.pair("a", 100, 250, "", "AAAAAAAAAA");
    l.pair("b", 100, 250, "", "AAAAAAAAAT");  // 1 + 1 <= 2
    l.pair("c", 100, 250, "", "AAAAAAAGGG");  // 3 + 3 from both
    l.add(RecordSpec("s", 0, 0, 100, "10M"));
    Out o;
    ClusterUmiReadsSimple(&p).cluster(header(), l.reads, o.pairs, o.singles);
    ASSERT_EQ(o.pairs.size(), 2u);
    EXPECT_EQ(o.pairs[0].pairs.size(), 2u);
    EXPECT_EQ(o.pairs[0].id, 0);
    EXPECT_EQ(o.pairs[1].id, 1);
    ASSERT_EQ(o.singles.size(), 1u);
    // Single clusters continue the numbering after the two pair clusters.
    EXPECT_EQ(o.singles[0].id, 2);
}

TEST(UmiClusterReads, EditDistanceCases) {
    // With the flag set, swapping two neighbours costs 1 instead of 2. CA to ABC still costs 3,
    // because swapped letters may not be edited again; the unrestricted measure would give 2 by
    // putting a B between them. Against an empty string the distance is the length of the other.
    const struct {
        const char* a;
        const char* b;
        int transpositions;
        size_t want;
    } rows[] = {
        {"AB", "BA", 0, 2}, {"AB", "BA", 1, 1}, {"", "ACG", 0, 3}, {"ACG", "", 1, 3},
        {"ACGT", "ACGT", 0, 0}, {"ACGT", "AGT", 0, 1}, {"CA", "ABC", 1, 3},
    };
    for (const auto& r : rows)
        EXPECT_EQ(edit_distance(r.a, r.b, strlen(r.a), strlen(r.b), r.transpositions), r.want)
            << r.a << " " << r.b << " " << r.transpositions;
}

TEST(UmiClusterReads, EditDistanceTraceback) {
    // The old content must be gone after the call: results replace it and are not appended.
    std::vector<int> matched = {9};
    EXPECT_EQ(edit_distance_traceback("ACGT", "AGT", nullptr, nullptr, 4, 3, matched), 1u);
    // Indices refer to the first string: A, G and T match at 0, 2 and 3, and the C at 1 is
    // dropped. Null qualities are accepted.
    EXPECT_EQ(matched, (std::vector<int>{0, 2, 3}));
    // Qualities choose between equally long matchings: A with A, or C with C.
    EXPECT_EQ(edit_distance_traceback("AC", "CA", "\x28\x05", "\x05\x1e", 2, 2, matched), 2u);
    // The matched A has qualities 40 and 30, the C only 5 and 5, so the A at index 0 is kept. The
    // distance is 2 either way.
    EXPECT_EQ(matched, (std::vector<int>{0}));
    // Now the C has 40 and 30 and the A 5 and 5, so the matching moves to index 1.
    EXPECT_EQ(edit_distance_traceback("AC", "CA", "\x05\x28", "\x1e\x05", 2, 2, matched), 2u);
    EXPECT_EQ(matched, (std::vector<int>{1}));
    EXPECT_EQ(edit_distance_traceback("", "AC", nullptr, nullptr, 0, 2, matched), 2u);
    // With an empty first string nothing can match, and the previous index must be cleared.
    EXPECT_TRUE(matched.empty());
}

// The reads have 6 and 5 bases, and removing the first G of ACGTAC gives ACTAC. A single gap costs
// 1, where a base by base comparison would see a shift.
TEST(UmiClusterReads, ReadEditDistance) {
    auto a = makeRead(RecordSpec("a", 0, 0, 100, "6M", -1, -1, 0, "ACGTAC"));
    auto b = makeRead(RecordSpec("b", 0, 0, 100, "5M", -1, -1, 0, "ACTAC"));
    EXPECT_EQ(read_edit_distance(a.get(), b.get()), 1u);
}

TEST(UmiClusterReads, DistancesMatchPythonLevenshtein) {
    QV_NEED(havePython("Levenshtein"), "python3-levenshtein");
    // The fixed seed makes each run test the same 400 cases.
    std::mt19937 rng(122);
    std::ostringstream in;
    std::vector<std::pair<std::string, std::string>> cases;
    for (int k = 0; k < 400; ++k) {
        auto rnd = [&](int len) {
            std::string s;
            // Every third case draws from A and C only, which gives many repeats and so many
            // equally good alignments. The others use all five letters, N included.
            for (int i = 0; i < len; ++i) s += "ACGTN"[rng() % (k % 3 == 0 ? 2 : 5)];
            return s;
        };
        std::string a = rnd(int(rng() % 14)), b = rnd(int(rng() % 14));
        // Every fourth case makes b a copy of a with one base set to T, so near-equal strings are
        // covered too. If that base already was T, or a is empty, the two are equal.
        if (k % 4 == 0) {
            b = a;
            if (!b.empty()) b[rng() % b.size()] = 'T';
        }
        cases.emplace_back(a, b);
        in << (a.empty() ? "-" : a) << " " << (b.empty() ? "-" : b) << "\n";
    }
    // Empty strings are written as "-", so each input line keeps two fields. The oracle must
    // answer with one line per case.
    auto want = testutil::lines(oracleLines("lev", in.str()));
    ASSERT_EQ(want.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        std::ostringstream have;
        // The Hamming distance needs equal lengths, so it covers only the first n bases, n being
        // the shorter length. The edit distance uses both strings in full, without transpositions.
        const size_t n = std::min(c.first.size(), c.second.size());
        have << edit_distance(c.first.c_str(), c.second.c_str(), c.first.size(), c.second.size(), 0) << " "
             << hammingDistance(c.first.c_str(), c.second.c_str(), int(n));
        EXPECT_EQ(have.str(), want[k]) << c.first << " " << c.second;
    }
}

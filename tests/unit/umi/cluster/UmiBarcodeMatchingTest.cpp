// Barcode matching strategies: singleton and graph matching, word segments,
// minimizers, the rooted components, the tunables, independence from the
// pool, and the brute-force Python grouping as the oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestPool.h"
#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/cluster/BarcodeMatching.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

using namespace readtest;

namespace {

// Groups reads by the barcode in their XR tag under many matching modes and checks the groups, the
// merge records and the refused inputs. The fixtures turn lists of barcode and count into
// clusters, run a matcher on them and reduce the result to sets or text that can be compared.
// Small hand-made clusters pin single rules, while simulated ones are compared across pools and
// split sizes and with the groups of a Python script. Clusters and groups hold plain pointers to
// reads, so the Reads object that made them has to outlive both.
const std::string kUmiDir = std::string(QV_TESTDATA_DIR) + "/../tests/unit/umi/";
const std::string kSim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";

bool havePython(const char* module) {
    return system(("/usr/bin/python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1").c_str()) == 0;
}

// Owns the reads that its clusters point to. The running serial number gives each read its own
// name, which lets the dumps tell apart reads with equal barcodes.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    int serial = 0;
    // An empty tagValue makes a read without an XR tag.
    BAMRead* make(const std::string& tagValue, uint16_t flag = 0) {
        owned.push_back(makeRead(RecordSpec("r" + std::to_string(serial++), flag, 0, 100, "10M", -1, -1, 0, "", {},
                                            tagValue.empty() ? "" : zTag("XR", tagValue))));
        return owned.back().get();
    }
    // Adds the reads group by group in list order: {"AAAA", 1}, {"CCCC", 5} gives one AAAA read
    // followed by five CCCC reads.
    SingleReadCluster single(const std::vector<std::pair<std::string, int>>& groups, uint16_t flag = 0) {
        SingleReadCluster c;
        c.key = "k";
        for (const auto& g : groups)
            for (int k = 0; k < g.second; ++k) c.reads.push_back(make(g.first, flag));
        return c;
    }
    // The flags mark first (0x41) and second (0x81) mates of a pair. Only the first mate carries
    // the barcode; the second is made without a tag.
    PairedReadCluster paired(const std::vector<std::pair<std::string, int>>& groups) {
        PairedReadCluster c;
        c.key = "k";
        for (const auto& g : groups)
            for (int k = 0; k < g.second; ++k) c.pairs.emplace_back(make(g.first, 0x41), make("", 0x81));
        return c;
    }
};

std::unique_ptr<BarcodeECCModelByMatch> byMatch(int ecc, int lev, int mode, int tagFormat = 0) {
    std::unique_ptr<BarcodeECCModelByMatch> m(new BarcodeECCModelByMatch("XR", ecc, lev, mode));
    m->tagFormat = tagFormat;
    return m;
}

// Writes each group as "tag:reads", such as "AAAT:2". The set drops the group order and would fold
// two groups of equal tag and size into one entry.
std::set<std::string> sortedSummary(const SingleReadClusterArray& groups) {
    std::set<std::string> s;
    for (const auto& g : groups) s.insert(g.tag + ":" + std::to_string(g.reads.size()));
    return s;
}

// The tag values of a read list, without strand suffixes, sorted.
std::string members(const std::vector<BAMRead*>& reads) {
    // A set, so a barcode is listed once however many reads carry it.
    std::set<std::string> s;
    for (const BAMRead* r : reads) {
        std::string v = aux_string_value(bam1_aux_find(&r->bam, "XR"));
        // A dash in the second last place marks a strand suffix: "ACGT-A" has its dash at index 4
        // of 6 and is cut to "ACGT".
        if (v.size() > 2 && v[v.size() - 2] == '-') v.resize(v.size() - 2);
        s.insert(v);
    }
    std::string out;
    for (const auto& v : s) out += (out.empty() ? "" : ",") + v;
    return out;
}

// Everything a grouping produced, in order: groups with their reads, then
// the records.
std::string dump(const SingleReadClusterArray& groups, const ReadAndEdList& records) {
    std::ostringstream o;
    for (const auto& g : groups) {
        o << g.tag << " " << g.key << " " << g.id << ":";
        for (const BAMRead* r : g.reads) o << " " << r->qname;
        o << "\n";
    }
    for (const auto& r : records)
        o << "rec " << r.read->qname << " " << r.ed << " " << r.fromSize << " " << r.toSize << " " << r.minEd << " "
          << r.minEdCount << "\n";
    return o.str();
}

// Identifies a pair by the names of both mates, so a swap of mates between pairs shows up as well.
std::string dump(const PairedReadClusterArray& groups, const ReadAndEdList& records) {
    std::ostringstream o;
    for (const auto& g : groups) {
        o << g.tag << ":";
        for (const auto& p : g.pairs) o << " " << p.first->qname << "/" << p.second->qname;
        o << "\n";
    }
    for (const auto& r : records) o << "rec " << r.read->qname << " " << r.ed << " " << r.fromSize << "\n";
    return o.str();
}

// "barcode count" lines of one simulated cluster.
std::vector<std::pair<std::string, int>> simulate(int seed, int n, int len, const std::string& flags) {
    testutil::TempDir dir;
    const std::string cmd = "/usr/bin/python3 " + kSim + " --out " + dir.path() + " --seed " + std::to_string(seed) +
                            " --barcodes " + std::to_string(n) + " --barcode-len " + std::to_string(len) + " " + flags;
    // A fatal assertion cannot be used in a function that returns a value. A failed run is
    // recorded here and the function goes on to read whatever file there is.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::vector<std::pair<std::string, int>> v;
    std::ifstream in(dir.path() + "/barcodes.tsv");
    std::string bc;
    int cnt;
    while (in >> bc >> cnt) v.emplace_back(bc, cnt);
    return v;
}

std::string writeGroups(const testutil::TempDir& dir, const std::vector<std::pair<std::string, int>>& groups) {
    std::ostringstream o;
    for (const auto& g : groups) o << g.first << " " << g.second << "\n";
    return dir.write("groups.tsv", o.str());
}

// Oracle lines "barcode members" for each (mode, ecc), from one run.
std::vector<std::set<std::string>> oracleGroups(const std::vector<std::pair<int, int>>& settings,
                                                const std::vector<std::pair<std::string, int>>& groups) {
    testutil::TempDir dir;
    const std::string path = writeGroups(dir, groups);
    std::string list;
    // Joins the settings as "mode:ecc" with commas, for example "1:1,1:2,2:1", so that one Python
    // start answers them all in this order.
    for (const auto& st : settings) list += (list.empty() ? "" : ",") + std::to_string(st.first) + ":" + std::to_string(st.second);
    auto lines = testutil::lines(
        testutil::runOutput("/usr/bin/python3 " + kUmiDir + "umi_barcode_oracle.py " + list + " " + path));
    // Starts with one open set, and each "--" line opens the next. The lines a, b, --, c, -- give
    // {a, b}, {c} and an empty set, which is dropped after the loop.
    std::vector<std::set<std::string>> out(1);
    for (const auto& l : lines) {
        if (l == "--") {
            out.emplace_back();
            continue;
        }
        out.back().insert(l);
    }
    out.pop_back();  // after the last separator
    EXPECT_EQ(out.size(), settings.size());
    // Callers index the result by setting, so it gets the full size even when the count above was
    // wrong.
    out.resize(settings.size());
    return out;
}

std::set<std::string> oracleGroups(int mode, int ecc, const std::vector<std::pair<std::string, int>>& groups) {
    return oracleGroups(std::vector<std::pair<int, int>>{{mode, ecc}}, groups)[0];
}

// Builds the same "barcode members" text as the oracle's lines, so the two sets can be compared
// directly.
std::set<std::string> ourGroups(const SingleReadClusterArray& groups) {
    std::set<std::string> s;
    for (const auto& g : groups) s.insert(g.tag + " " + members(g.reads));
    return s;
}

// Sets the three split sizes far below their defaults of 500, 50000 and 1000. The groups may not
// depend on them, so a test can use these values and still expect the same result.
void smallSteps(BarcodeECCModelByMatch& m) {
    m.tuning.grpsize = 2;
    m.tuning.stepsize = 7;
    m.tuning.segStepsize = 3;
}

}  // namespace

// AAAA and AAAT are one base apart and have one read each. Mode 2 joins them under AAAT, while
// mode -2 leaves both alone. CCCC differs from either in at least three bases, so ecc 1 keeps it
// separate.
TEST(UmiBarcodeMatching, NegativeModeKeepsLoneSingletonsApart) {
    Reads reads;
    SingleReadCluster c = reads.single({{"AAAA", 1}, {"AAAT", 1}, {"CCCC", 5}});
    auto pos = byMatch(1, 0, 2);
    SingleReadClusterArray g1;
    pos->groupSingleCluster(c, g1, nullptr, nullptr);
    EXPECT_EQ(sortedSummary(g1), (std::set<std::string>{"AAAT:2", "CCCC:5"}));
    auto neg = byMatch(1, 0, -2);
    SingleReadClusterArray g2;
    neg->groupSingleCluster(c, g2, nullptr, nullptr);
    EXPECT_EQ(sortedSummary(g2), (std::set<std::string>{"AAAA:1", "AAAT:1", "CCCC:5"}));
}

// These modes start merges from barcodes with a single read, and here the smallest count is 2. The
// graph mode would join the same pair, since 9 reaches its threshold of 2*2-1 = 3.
TEST(UmiBarcodeMatching, RunWithoutSingletonsMergesNothing) {
    Reads reads;
    SingleReadCluster c = reads.single({{"AAAA", 2}, {"AAAT", 9}});
    for (int mode : {2, -2}) {
        SingleReadClusterArray g;
        byMatch(1, 0, mode)->groupSingleCluster(c, g, nullptr, nullptr);
        EXPECT_EQ(g.size(), 2u) << mode;
    }
}

// Both links pass the count threshold: 5 is at least 2*1-1 = 1, and 20 is at least 2*5-1 = 9. All
// 1+5+20 = 26 reads therefore end under AATT, and each of the two moved barcodes leaves one
// record.
TEST(UmiBarcodeMatching, GraphTreeMergesIntoItsRoot) {
    Reads reads;
    // A -> B -> C: A and B both end in C, though A is 2 from C.
    SingleReadCluster c = reads.single({{"AAAA", 1}, {"AAAT", 5}, {"AATT", 20}});
    auto m = byMatch(1, 0, 1);
    SingleReadClusterArray g;
    ReadAndEdList records;
    m->groupSingleCluster(c, g, &records, nullptr);
    EXPECT_EQ(sortedSummary(g), (std::set<std::string>{"AATT:26"}));
    ASSERT_EQ(records.size(), 2u);
    // The distance is taken to the root and not to the neighbour that made the link, so it may
    // exceed the ecc of 1.
    EXPECT_EQ(records[0].ed, 2);  // A, first in item order
    EXPECT_EQ(records[0].fromSize, 1);
    EXPECT_EQ(records[1].ed, 1);
    EXPECT_EQ(records[1].fromSize, 5);
    // The size is the root's 20 reads plus the one of AAAA, without the 5 that are just arriving.
    EXPECT_EQ(records[1].toSize, 21);  // A already arrived
}

// A barcode links to a neighbour that has at least 2*count-1 reads. For a count of 3 the limit is
// 5, so 4 is refused and 5 accepted. With one read on each side the limit is 1, which both meet,
// and a single group must still come out.
TEST(UmiBarcodeMatching, GraphThresholdTwiceCountMinusOne) {
    const struct {
        int small, big;
        bool linked;
    } rows[] = {{2, 2, false}, {2, 3, true}, {3, 4, false}, {3, 5, true}, {1, 1, true}};
    for (const auto& r : rows) {
        Reads reads;
        SingleReadCluster c = reads.single({{"AAAA", r.small}, {"AAAT", r.big}});
        SingleReadClusterArray g;
        byMatch(1, 0, 1)->groupSingleCluster(c, g, nullptr, nullptr);
        EXPECT_EQ(g.size(), r.linked ? 1u : 2u) << r.small << " " << r.big;
    }
}

TEST(UmiBarcodeMatching, RootedComponents) {
    std::vector<std::vector<int>> comps;
    // Arcs run candidate -> query: 4 roots {0, 1, 2}; 3 is alone.
    std::deque<std::pair<int, int>> edges = {{0, 4}, {1, 4}, {2, 1}, {3, 3}};
    // Drops the self edge of 3. The number 3 then appears in no edge and is only a gap between 2
    // and 4.
    edges.pop_back();
    EXPECT_EQ(getRootedComponents(edges, comps, true), 1);
    ASSERT_EQ(comps.size(), 1u);
    // The root comes first in its component.
    EXPECT_EQ(comps[0][0], 4);
    EXPECT_EQ(std::set<int>(comps[0].begin(), comps[0].end()), (std::set<int>{0, 1, 2, 4}));
    EXPECT_EQ(comps[0].back(), 2);  // breadth first: 2 is a grandchild
    comps.clear();
    // With the last argument false, nodes without edges count as components too: {4, 0, 1, 2} and
    // {3}. With true, the call above returned 1.
    EXPECT_EQ(getRootedComponents(edges, comps, false), 2);  // 3 alone
    comps.clear();
    // Two nodes pointing at each other leave no root. The result is -1 and no component is stored,
    // which differs from the 0 returned for no edges.
    EXPECT_EQ(getRootedComponents({{0, 1}, {1, 0}}, comps, true), -1);
    EXPECT_TRUE(comps.empty());
    EXPECT_EQ(getRootedComponents({}, comps, true), 0);
}

TEST(UmiBarcodeMatching, SegmentsMergeDistanceOneInOnePass) {
    // 16 bases: two 8-base words.
    const std::string big = "ACGTACGTACGTACGT";
    std::string oneOff = big, twoWords = big;
    // This change lies in the second word, so the first word still equals that of big. The other
    // barcode is changed at 1 and 9, once in each word: it shares no whole word with big and is 2
    // bases away, beyond the ecc of 1.
    oneOff[12] = 'T';
    twoWords[1] = 'A';
    twoWords[9] = 'A';
    Reads reads;
    SingleReadCluster c = reads.single({{big, 5}, {oneOff, 1}, {twoWords, 1}});
    for (int mode : {11, 12}) {
        auto m = byMatch(1, 0, mode);
        SingleReadClusterArray g;
        ReadAndEdList records;
        m->groupSingleCluster(c, g, &records, nullptr);
        EXPECT_EQ(sortedSummary(g), (std::set<std::string>{big + ":6", twoWords + ":1"})) << mode;
        EXPECT_EQ(records.size(), 1u) << mode;
    }
}

// The second tag differs from the first only in its last base, which is in word 1, and the third
// only in its first base, which is in word 0. The keys and words compared at the end follow from
// that.
TEST(UmiBarcodeMatching, SegmentKeysHoldTheOtherWords) {
    std::vector<std::string> tags = {"ACGTACGTTTTTTTTT", "ACGTACGTTTTTTTTA", "CCGTACGTTTTTTTTT"};
    SmallStringStore store(1 << 16);
    std::vector<std::vector<BAMRead*>> reads(3);
    // The items list points into this container. A deque keeps its elements in place when it grows
    // at the end, while a vector could move them and leave the pointers dangling.
    std::deque<GroupItemSingle> owned;
    std::vector<GroupItem*> items;
    for (size_t k = 0; k < 3; ++k) {
        owned.emplace_back(&reads[k]);
        owned.back().tag = tags[k].data();
        owned.back().tagLen = 16;
        encodeItem(owned.back(), 8, store);
        items.push_back(&owned.back());
    }
    auto m = byMatch(1, 0, 12);
    correctBySegments(*m, items, nullptr, nullptr, 16, 8);
    // After the last pass (word 1 varies) the key is word 0.
    EXPECT_EQ(owned[0].segmentKey, owned[1].segmentKey);
    EXPECT_NE(owned[0].segmentKey, owned[2].segmentKey);
    EXPECT_NE(owned[0].segmentWord, owned[1].segmentWord);
}

TEST(UmiBarcodeMatching, LshNeedsKPlusWBases) {
    Reads reads;
    // The limit is klen + w = 15 + 5 = 20 bases, so 19 must be refused and 20 accepted.
    for (int len : {19, 20}) {
        std::string big(size_t(len), 'C'), small = big;
        // Of the 20 bases, one window covers the 15-mers starting at 0 to 4. Those starting at 0
        // to 3 contain the changed base, and only the one at 4 is the same in both barcodes.
        small[3] = 'A';
        SingleReadCluster c = reads.single({{big, 4}, {small, 1}});
        auto m = byMatch(1, 0, 92);
        m->tuning.klen = 15;
        m->tuning.w = 5;
        SingleReadClusterArray g;
        if (len == 19) {
            // Written as try and catch because the message has to be checked too; it names the
            // length found.
            try {
                m->groupSingleCluster(c, g, nullptr, nullptr);
                ADD_FAILURE() << "19 bases accepted";
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find("tag len 19 is too short for lsh method"), std::string::npos);
            }
        } else {
            m->groupSingleCluster(c, g, nullptr, nullptr);
            EXPECT_EQ(sortedSummary(g), (std::set<std::string>{big + ":5"}));
        }
    }
    // Only the first barcode is tested; a shorter later one has no minimizers
    // and simply finds no candidates.
    const std::string longTag(24, 'G'), shortTag = "GGGGGGGGGGGGGGGGGGT";
    // The lists hold null reads. What counts for the test is their length, which has to agree with
    // the counts set below.
    std::vector<BAMRead*> r1(4, nullptr), r2(1, nullptr);
    GroupItemSingle a(&r1), b(&r2);
    a.tag = longTag.data();
    a.tagLen = longTag.size();
    a.count = a.size = 4;
    b.tag = shortTag.data();
    b.tagLen = shortTag.size();
    b.count = b.size = 1;
    std::vector<GroupItem*> items = {&a, &b};
    auto m = byMatch(1, 0, 92);
    EXPECT_NO_THROW(correctByLsh(*m, items, nullptr, nullptr));
    EXPECT_TRUE(b.minimizers.empty());
    EXPECT_FALSE(a.minimizers.empty());
    // The short barcode still has its one read, so it was not moved into the long one.
    EXPECT_EQ(r2.size(), 1u);
    // With the short barcode in front, the length test now sees it and the same call must throw.
    std::swap(items[0], items[1]);
    EXPECT_THROW(correctByLsh(*m, items, nullptr, nullptr), RuntimeError);
}

TEST(UmiBarcodeMatching, Minimizers) {
    // The list starts with a leftover entry, so an empty result shows that the call clears its
    // output even when it finds nothing. The 10 bases are fewer than k + w = 4 + 8 = 12.
    std::vector<std::pair<uint64_t, int>> out = {{1, 1}};
    computeMinimizers("ACGTACGTAC", 10, 4, 8, out);
    EXPECT_TRUE(out.empty());  // shorter than k + w
    // Against a direct recomputation: every window's minimum appears, later
    // positions winning ties, no position twice in a row.
    std::mt19937 rng(9);
    for (int trial = 0; trial < 50; ++trial) {
        std::string s;
        // N is among the letters on purpose: it has to be coded as 0, the same as A.
        for (int i = 0; i < 30; ++i) s += "ACGTN"[rng() % 5];
        const int k = 1 + int(rng() % 8), w = 1 + int(rng() % 6);
        computeMinimizers(s.data(), 30, k, w, out);
        std::vector<uint64_t> h;
        for (int t = 0; t + k <= 30; ++t) {
            uint64_t v = 0;
            // Packs two bits per base with the first base highest: CGT becomes 1*16 + 2*4 + 3 =
            // 27.
            for (int i = t; i < t + k; ++i) v = v << 2 | (s[size_t(i)] == 'C' ? 1 : s[size_t(i)] == 'G' ? 2 : s[size_t(i)] == 'T' ? 3 : 0);
            uint64_t x = v;
            // These mixing steps have to agree bit for bit with those of computeMinimizers, since
            // the hashes themselves are compared and not just the positions.
            x = ~x + (x << 21);
            x ^= x >> 24;
            x = x + (x << 3) + (x << 8);
            x ^= x >> 14;
            x = x + (x << 2) + (x << 4);
            x ^= x >> 28;
            x = x + (x << 31);
            h.push_back(x);
        }
        std::vector<std::pair<uint64_t, int>> want;
        // A window holds w starts and needs k + w bases, which leaves the last k-mer out of every
        // window. With k 4 and w 3 the last window begins at 23 and covers 23 to 25, although a
        // 4-mer also starts at 26.
        for (int t = 0; t + k + w <= 30; ++t) {
            int at = t;
            for (int x = t; x < t + w; ++x)
                if (h[size_t(x)] <= h[size_t(at)]) at = x;
            if (want.empty() || want.back().second != at) want.emplace_back(h[size_t(at)], at);
        }
        EXPECT_EQ(out, want) << s << " k " << k << " w " << w;
    }
}

// Each row sets one environment variable and expects its value to be accepted or refused. Rows sit
// on the limits, such as 31 and 32 for the k-mer length, or hold zero, a negative number or text.
TEST(UmiBarcodeMatching, TunablesAreChecked) {
    const struct {
        const char* var;
        const char* value;
        bool ok;
    } rows[] = {
        {"umi_ecc_mm_klen", "31", true},  {"umi_ecc_mm_klen", "32", false}, {"umi_ecc_mm_klen", "0", false},
        {"umi_ecc_mm_w", "1", true},      {"umi_ecc_mm_w", "0", false},     {"subgroup_coop_grpsize", "x", false},
        {"subgroup_coop_stepsize", "0", false}, {"subgroup_by_seg_stepsize", "-4", false},
        {"subgroup_by_seg_stepsize", "3", true},
    };
    for (const auto& r : rows) {
        setenv(r.var, r.value, 1);
        if (r.ok) {
            EXPECT_NO_THROW(BarcodeMatchTuning::fromEnvironment()) << r.var << "=" << r.value;
        } else {
            try {
                BarcodeMatchTuning::fromEnvironment();
                ADD_FAILURE() << r.var << "=" << r.value << " accepted";
            } catch (const RuntimeError& e) {
                // The message must name both the variable and the value, as in "umi_ecc_mm_w value
                // 0".
                EXPECT_NE(std::string(e.what()).find(std::string(r.var) + " value " + r.value), std::string::npos)
                    << e.what();
            }
        }
        // Cleared after each row, or a refused value would make the later rows fail and change the
        // defaults read after the loop.
        unsetenv(r.var);
    }
    // All five variables have been unset by now, so these are the built-in values.
    BarcodeMatchTuning t = BarcodeMatchTuning::fromEnvironment();
    EXPECT_EQ(t.klen, 15);
    EXPECT_EQ(t.w, 5);
    EXPECT_EQ(t.grpsize, 500);
    EXPECT_EQ(t.stepsize, 50000);
    EXPECT_EQ(t.segStepsize, 1000);
}

TEST(UmiBarcodeMatching, SameResultsForAnyPoolAndSplit) {
    QV_NEED(havePython("numpy"), "python3 with numpy");
    auto sim = simulate(11, 300, 24, "");
    Reads reads;
    // Both clusters are built once and grouped again in every run, so the comparison also needs
    // grouping to leave its input unchanged.
    SingleReadCluster single = reads.single(sim);
    PairedReadCluster paired = reads.paired(sim);
    Pool two(2), eight(8);
    for (int mode : {1, 2, -2, 11, 12, -12, 90, 91, 92}) {
        for (int ecc : {1, 2}) {
            std::string want, wantPaired;
            // Each mode and ecc is run six times: without a pool, with two and with eight threads,
            // each with default and small split sizes. The first run, without a pool and with
            // default sizes, sets the text that the other five must repeat, order included.
            for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &two.pool, &eight.pool}) {
                for (bool small : {false, true}) {
                    auto m = byMatch(ecc, 0, mode);
                    if (small) smallSteps(*m);
                    SingleReadClusterArray g;
                    ReadAndEdList rec;
                    m->groupSingleCluster(single, g, &rec, pool);
                    PairedReadClusterArray gp;
                    ReadAndEdList recp;
                    m->groupPairedCluster(paired, gp, &recp, pool);
                    const std::string have = dump(g, rec), haveP = dump(gp, recp);
                    if (want.empty()) {
                        want = have;
                        wantPaired = haveP;
                        // Without any merge the comparison would say little, so the reference run
                        // must have moved at least one barcode.
                        EXPECT_FALSE(rec.empty()) << "mode " << mode;
                    } else {
                        EXPECT_EQ(have, want) << "mode " << mode << " ecc " << ecc << " small " << small;
                        EXPECT_EQ(haveP, wantPaired) << "mode " << mode << " ecc " << ecc << " small " << small;
                    }
                }
            }
        }
    }
}

TEST(UmiBarcodeMatching, SubgroupsMatchBruteForceOracle) {
    QV_NEED(havePython("networkx") && havePython("numpy"), "python3 with networkx and numpy");
    Pool pool(3);
    for (int seed : {1, 2}) {
        for (const char* flags : {"", "--suffix"}) {
            auto sim = simulate(seed, 60, 12, flags);
            Reads reads;
            SingleReadCluster c = reads.single(sim);
            // One script run answers all six settings. The sets come back in this order, which is
            // why want is indexed by the same k.
            const std::vector<std::pair<int, int>> settings = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {-2, 1}, {-2, 2}};
            const auto want = oracleGroups(settings, sim);
            for (size_t k = 0; k < settings.size(); ++k) {
                const int mode = settings[k].first, ecc = settings[k].second;
                // The simulator's --suffix option goes with tag format 1, and plain barcodes go
                // with 0.
                auto m = byMatch(ecc, 0, mode, flags[0] ? 1 : 0);
                smallSteps(*m);
                SingleReadClusterArray g;
                // Seed 1 runs without a pool and seed 2 with one, so both paths are held against
                // the oracle.
                m->groupSingleCluster(c, g, nullptr, seed == 2 ? &pool.pool : nullptr);
                EXPECT_EQ(ourGroups(g), want[k]) << "seed " << seed << " " << flags << " mode " << mode << " ecc " << ecc;
            }
        }
    }
}

TEST(UmiBarcodeMatching, SegmentsAndLshAgainstOracleOnUniqueErrors) {
    QV_NEED(havePython("networkx") && havePython("numpy"), "python3 with networkx and numpy");
    for (int seed : {4, 5}) {
        auto sim = simulate(seed, 80, 24, "--unique-nearest");
        Reads reads;
        SingleReadCluster c = reads.single(sim);
        const auto want = oracleGroups(2, 1, sim);
        // The word modes 11 and 12 are held to the oracle's mode 2 groups here, which relies on
        // the simulator's --unique-nearest option.
        for (int mode : {2, 11, 12}) {
            SingleReadClusterArray g;
            byMatch(1, 0, mode)->groupSingleCluster(c, g, nullptr, nullptr);
            EXPECT_EQ(ourGroups(g), want) << "seed " << seed << " mode " << mode;
        }
        // LSH finds a subset of the merges: every group it makes lies inside
        // an oracle group.
        std::map<std::string, std::set<std::string>> oracleOf;
        // Turns the oracle's lines round, from root to members into member to roots: "AAAT
        // AAAA,AAAT" files AAAT as a root under both AAAA and AAAT.
        for (const auto& line : want) {
            const std::string root = line.substr(0, line.find(' '));
            std::stringstream ms(line.substr(line.find(' ') + 1));
            std::string x;
            while (std::getline(ms, x, ',')) oracleOf[x].insert(root);
        }
        auto m = byMatch(1, 0, 92);
        // Shorter k-mers are needed for 24 bases. A changed base in the middle, at index 8 to 14,
        // falls into every 15-mer the default windows cover, starts 0 to 8. With k 5 and w 3 the
        // windows cover 19 starts, and one change spoils at most five.
        m->tuning.klen = 5;
        m->tuning.w = 3;
        SingleReadClusterArray g;
        m->groupSingleCluster(c, g, nullptr, nullptr);
        // Every missed merge leaves one more group, so there can be more groups than the oracle
        // has but not fewer.
        EXPECT_GE(g.size(), want.size());
        int merged = 0;
        for (const auto& grp : g) {
            std::set<std::string> roots;
            // Relies on the barcode of each read being listed in some oracle group, as the first
            // root of its set is taken without a check. Reads of one group must all lead to the
            // same root.
            for (const BAMRead* r : grp.reads) roots.insert(*oracleOf[aux_string_value(bam1_aux_find(&r->bam, "XR"))].begin());
            EXPECT_EQ(roots.size(), 1u) << grp.tag;
            std::string mem = members(grp.reads);
            merged += mem.find(',') != std::string::npos;
        }
        // A comma in the member list means at least two barcodes were joined. If nothing had
        // merged, the subset check above would pass without testing anything.
        EXPECT_GT(merged, 0);
    }
}

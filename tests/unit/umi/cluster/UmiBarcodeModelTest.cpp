// Barcode models: tag format, bucketing, exact grouping, correction by
// matching (all strategies) and by a design list, with a brute-force Python
// grouping as the oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/TestPool.h"
#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/cluster/BarcodeMatching.h"
#include "algo/umi/cluster/UmiGraph.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

using namespace readtest;

namespace {

// Owns the reads of the clusters a test builds.
struct Reads {
    // Clusters hold raw pointers into these reads, so a Reads object must outlive each cluster and
    // group built from it. Growing the vector moves the unique_ptrs, not the reads, so pointers
    // handed out earlier stay valid.
    std::vector<std::unique_ptr<BAMRead>> owned;
    // Names run r0, r1, ... in creation order. The debug message test relies on this when it
    // expects r3 for the fourth read.
    int serial = 0;
    // An empty tagValue adds no aux field at all, so the read is untagged rather than tagged with
    // an empty string.
    BAMRead* make(const std::string& tagValue, uint16_t flag = 0, const std::string& tag = "XR") {
        const std::string aux = tagValue.empty() ? "" : zTag(tag.c_str(), tagValue);
        owned.push_back(makeRead(RecordSpec("r" + std::to_string(serial++), flag, 0, 100, "10M", -1, -1, 0, "", {},
                                            aux)));
        return owned.back().get();
    }
    // A single-read cluster of "value count" groups.
    SingleReadCluster single(const std::vector<std::pair<std::string, int>>& groups) {
        // Reads are appended group by group in the order given, so after {{"X", 3}, {"Y", 1}} the
        // only Y read is c.reads[3]. The id, key, position and spanMismatch values are arbitrary
        // but distinctive, so tests can see that they are carried over to the groups.
        SingleReadCluster c;
        c.id = 7;
        c.key = "k1";
        c.position = 1234;
        c.spanMismatch = 3;
        for (const auto& g : groups)
            for (int k = 0; k < g.second; ++k) c.reads.push_back(make(g.first));
        return c;
    }
    // Only the first mate (0x41, paired and first) gets the barcode; the second (0x81) is made
    // untagged. Grouping such a cluster by tag therefore has to work from the first mate alone.
    PairedReadCluster paired(const std::vector<std::pair<std::string, int>>& groups) {
        PairedReadCluster c;
        c.id = 4;
        c.key = "pk";
        c.spanBegin = 100;
        c.spanEnd = 251;
        for (const auto& g : groups)
            for (int k = 0; k < g.second; ++k) {
                BAMRead* a = make(g.first, 0x41);
                BAMRead* b = make("", 0x81);
                c.pairs.emplace_back(a, b);
            }
        return c;
    }
};

std::list<Read*> asList(const SingleReadCluster& c) { return std::list<Read*>(c.reads.begin(), c.reads.end()); }

// "tag:count" of each group, in output order.
std::vector<std::string> summary(const SingleReadClusterArray& groups) {
    std::vector<std::string> v;
    for (const auto& g : groups) v.push_back(g.tag + ":" + std::to_string(g.reads.size()));
    return v;
}

// Drops the output order, for tests that only care which groups exist. An untagged group shows up
// with nothing before the colon, as in ":3".
std::set<std::string> sortedSummary(const SingleReadClusterArray& groups) {
    auto v = summary(groups);
    return std::set<std::string>(v.begin(), v.end());
}

// Sets tagFormat directly so that a test can group without calling checkTagFormat first: 0 for
// plain values, 1 for values with a strand suffix, -1 for not yet decided.
std::unique_ptr<BarcodeECCModelByMatch> byMatch(int ecc, int lev, int mode, int tagFormat = 0) {
    std::unique_ptr<BarcodeECCModelByMatch> m(new BarcodeECCModelByMatch("XR", ecc, lev, mode));
    m->tagFormat = tagFormat;
    return m;
}

}  // namespace

TEST(UmiBarcodeModel, CheckTagFormat) {
    // The first tagged read decides: untagged ones are skipped, and "GG" after "ACGT-2" raises no
    // error. A dash counts as a suffix mark only in the second-last place, so "AC-GT" is plain.
    // With untagged reads alone the format stays -1. Rows that throw still want 1, because the
    // format is settled even when the value is then rejected.
    const struct {
        std::vector<std::string> values;  // "" = untagged read
        int want;
        bool throws;
    } rows[] = {
        {{"ACGT"}, 0, false},      {{"", "ACGT-1"}, 1, false}, {{"ACGT-2", "GG"}, 1, false},
        {{"ACGT-0"}, 1, false},    {{"ACGT-3"}, 1, true},      {{"-1"}, 1, true},
        {{"", ""}, -1, false},     {{"AC-GT"}, 0, false},
    };
    for (const auto& r : rows) {
        Reads reads;
        SingleReadCluster c;
        for (const auto& v : r.values) c.reads.push_back(reads.make(v));
        BarcodeECCModelBase m("XR");
        if (r.throws) {
            try {
                m.checkTagFormat(asList(c), "Dedup");
                ADD_FAILURE() << "no error for " << r.values.back();
            } catch (const RuntimeError& e) {
                // The message has to carry the caller's label, the tag name, the bad value and the
                // start of a read name, which is "r" for reads made by Reads.
                EXPECT_NE(std::string(e.what()).find("Dedup: Invalid XR tag value " + r.values.back() + " in read r"),
                          std::string::npos)
                    << e.what();
            }
        } else {
            m.checkTagFormat(asList(c), "Dedup");
        }
        EXPECT_EQ(m.tagFormat.load(), r.want) << r.values.back();
        // Decided once: a later check with other values changes nothing.
        if (r.want >= 0) {
            // The second cluster holds a value of the opposite kind. For the throwing rows this
            // also shows that a plain value passes without an error once the format is 1. Rows
            // with -1 are left out, since there the next tagged read would still decide.
            Reads more;
            SingleReadCluster c2;
            c2.reads.push_back(more.make(r.want == 1 ? "ACGT" : "ACGT-1"));
            m.checkTagFormat(asList(c2), "Dedup");
            EXPECT_EQ(m.tagFormat.load(), r.want);
        }
    }
}

TEST(UmiBarcodeModel, UntaggedClusterIsCopiedWhole) {
    Reads reads;
    SingleReadCluster c = reads.single({{"", 3}});
    // With no tag on any read the format must not matter, so all three states are tried on both
    // models.
    for (int fmt : {-1, 0, 1}) {
        BarcodeECCModelBase base("XR");
        base.tagFormat = fmt;
        auto bm = byMatch(1, 0, 1, fmt);
        for (const BarcodeECCModelBase* m : {static_cast<const BarcodeECCModelBase*>(&base),
                                             static_cast<const BarcodeECCModelBase*>(bm.get())}) {
            SingleReadClusterArray groups;
            // With one group already in the array, the result must land at index 1: grouping
            // appends and does not clear its output.
            groups.emplace_back();  // groups of earlier clusters stay
            m->groupSingleCluster(c, groups, nullptr, nullptr);
            ASSERT_EQ(groups.size(), 2u);
            const SingleReadCluster& g = groups[1];
            EXPECT_EQ(g.id, 7);
            EXPECT_EQ(g.key, "k1");
            EXPECT_EQ(g.position, 1234);
            EXPECT_EQ(g.spanMismatch, 3u);
            // Compares pointers, so the group must refer to the very same reads in the same order,
            // not to clones of them.
            EXPECT_EQ(g.reads, c.reads);
            EXPECT_TRUE(g.tag.empty());
            EXPECT_TRUE(g.scores.empty());
        }
    }
}

TEST(UmiBarcodeModel, ExactGroupingAndKeys) {
    Reads reads;
    // Four distinct values, counting the untagged one, give four groups. AAAT is one base away
    // from AAAA yet stays apart, because the base model groups by exact value and corrects
    // nothing.
    SingleReadCluster c = reads.single({{"AAAA", 2}, {"CCCC", 1}, {"", 1}, {"AAAT", 1}});
    BarcodeECCModelBase m("XR");
    m.tagFormat = 0;
    SingleReadClusterArray groups;
    m.groupSingleCluster(c, groups, nullptr, nullptr);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_TRUE(groups[0].tag.empty()) << "untagged reads come first";
    // Only the place of the untagged group is fixed, so the others are looked up by tag. The
    // pointers refer to elements of groups and are not used after the clear() below.
    std::map<std::string, const SingleReadCluster*> byTag;
    for (const auto& g : groups) byTag[g.tag] = &g;
    EXPECT_EQ(byTag["AAAA"]->reads.size(), 2u);
    EXPECT_EQ(byTag["AAAA"]->key, "AAAA-k1");
    EXPECT_EQ(byTag["CCCC"]->id, 7);
    // Without a cluster key the group key is the bare tag, with no joining dash. The untagged
    // group comes first, so back() is a tagged one and the comparison is not between two empty
    // strings.
    c.key.clear();
    groups.clear();
    m.groupSingleCluster(c, groups, nullptr, nullptr);
    EXPECT_EQ(groups.back().key, groups.back().tag);
}

TEST(UmiBarcodeModel, SuffixedValuesMeetWithoutTheirStrand) {
    // With the suffix cut off, two ACGT-1 and one ACGT-2 become ACGT:3. The reads "A", "CCAA" and
    // the untagged one form the group of three with an empty tag.
    Reads reads;
    // Values without a suffix (and too short for one) go with the untagged.
    SingleReadCluster c = reads.single({{"ACGT-1", 2}, {"ACGT-2", 1}, {"GGTT-2", 1}, {"A", 1}, {"CCAA", 1}, {"", 1}});
    for (int model = 0; model < 2; ++model) {
        BarcodeECCModelBase base("XR");
        base.tagFormat = 1;
        // A correction distance of 1 must not change the result here: ACGT and GGTT differ in
        // three bases, so the matching model gives the same groups as the base model.
        auto bm = byMatch(1, 0, 1, 1);
        const BarcodeECCModelBase& m = model ? static_cast<const BarcodeECCModelBase&>(*bm) : base;
        SingleReadClusterArray groups;
        m.groupSingleCluster(c, groups, nullptr, nullptr);
        EXPECT_EQ(sortedSummary(groups), (std::set<std::string>{":3", "ACGT:3", "GGTT:1"})) << model;
    }
}

TEST(UmiBarcodeModel, MergesAtEccDistNotBeyond) {
    // Each distance limit is tried with a barcode exactly at the limit and with one a single base
    // beyond it. With ecc 1, AAAAAAAT (distance 1) joins AAAAAAAA, while AAAAAATT (distance 2)
    // does not.
    const struct {
        int ecc;
        const char* small;
        bool merged;
    } rows[] = {
        {1, "AAAAAAAT", true}, {1, "AAAAAATT", false}, {2, "AAAAAATT", true}, {2, "AAAAATTT", false},
    };
    for (const auto& r : rows) {
        Reads reads;
        SingleReadCluster c = reads.single({{"AAAAAAAA", 3}, {r.small, 1}});
        auto m = byMatch(r.ecc, 0, 1);
        // Replaces the mode given to the constructor, so the mode in force is the one set when the
        // cluster is grouped.
        m->mode = 2;  // singleton matching
        SingleReadClusterArray groups;
        ReadAndEdList records;
        m->groupSingleCluster(c, groups, &records, nullptr);
        if (r.merged) {
            ASSERT_EQ(summary(groups), (std::vector<std::string>{"AAAAAAAA:4"})) << r.small;
            // One record is written per read that changes group. The three reads already carrying
            // the target barcode get none.
            ASSERT_EQ(records.size(), 1u);
            const ReadAndEd& rec = records[0];
            EXPECT_EQ(rec.ed, hammingDistance("AAAAAAAA", r.small, 8));
            EXPECT_EQ(rec.fromSize, 1);
            // Sizes are those before the merge: 1 read moved into a group of 3, although the
            // merged group has 4.
            EXPECT_EQ(rec.toSize, 3);
            EXPECT_EQ(rec.minEd, rec.ed);
            EXPECT_EQ(rec.minEdCount, 1);
            // The text stays empty while the debug_tag_match environment variable is unset.
            EXPECT_STREQ(rec.message, "");
            EXPECT_EQ(rec.read, c.reads[3]);
        } else {
            EXPECT_EQ(groups.size(), 2u) << r.small;
            // A barcode left in its own group leaves no record.
            EXPECT_TRUE(records.empty());
        }
    }
}

TEST(UmiBarcodeModel, AmbiguousCorrectionCountsCandidates) {
    Reads reads;
    // AAAC lies at distance 1 from both larger groups.
    SingleReadCluster c = reads.single({{"AAAA", 5}, {"AACC", 4}, {"AAAC", 1}});
    auto m = byMatch(1, 0, 2);
    SingleReadClusterArray groups;
    ReadAndEdList records;
    m->groupSingleCluster(c, groups, &records, nullptr);
    // AAAA and AACC are two bases apart, beyond ecc 1, so neither absorbs the other and only the
    // single AAAC read moves.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].minEd, 1);
    // Both larger groups are counted as candidates at the minimum distance, yet the read moves to
    // only one of them. AAAA goes from 5 to 6 and AACC keeps its 4.
    EXPECT_EQ(records[0].minEdCount, 2);
    EXPECT_EQ(sortedSummary(groups), (std::set<std::string>{"AAAA:6", "AACC:4"}));
}

TEST(UmiBarcodeModel, PairedMergesRecordBothMates) {
    Reads reads;
    PairedReadCluster c = reads.paired({{"ACGTACGT", 3}, {"ACGTACGA", 1}});
    auto m = byMatch(1, 0, 2);
    PairedReadClusterArray groups;
    ReadAndEdList records;
    // The spans of the cluster (100 to 251) are copied to the group, and its key is built as for
    // single reads: tag, dash, cluster key.
    m->groupPairedCluster(c, groups, &records, nullptr);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].pairs.size(), 4u);
    EXPECT_EQ(groups[0].tag, "ACGTACGT");
    EXPECT_EQ(groups[0].key, "ACGTACGT-pk");
    EXPECT_EQ(groups[0].spanBegin, 100);
    EXPECT_EQ(groups[0].spanEnd, 251);
    // One moved pair yields two records, first mate then second. fromSize counts pairs, so it is 1
    // and not 2.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].read, c.pairs[3].first);
    EXPECT_EQ(records[1].read, c.pairs[3].second);
    EXPECT_EQ(records[1].fromSize, 1);
}

TEST(UmiBarcodeModel, DebugTagMatchMessage) {
    // The threadsafe style starts the test binary anew for the child, whereas the fast style would
    // only fork this process with whatever state it already has. The child exits with 0 only if
    // the single record carries the exact text. The moved read is r3 because the three AAAAAAAA
    // reads take r0 to r2. The message is also printed to stderr to show what came out on a
    // mismatch.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so the switch is read with the variable set.
    EXPECT_EXIT(
        {
            setenv("debug_tag_match", "1", 1);
            Reads reads;
            SingleReadCluster c = reads.single({{"AAAAAAAA", 3}, {"AAAAAAAT", 1}});
            auto m = byMatch(1, 0, 2);
            SingleReadClusterArray groups;
            ReadAndEdList records;
            m->groupSingleCluster(c, groups, &records, nullptr);
            const bool ok = records.size() == 1 &&
                            std::string(records[0].message) ==
                                "r3 tag match AAAAAAAT (size 1) --> AAAAAAAA (size 3) ed 1 out of 2\n";
            fprintf(stderr, "%s", records.empty() ? "none" : records[0].message);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UmiBarcodeModel, WordSizesAndLongBarcodes) {
    // 8, 16 and 32 bases per word; the error sits in the last word.
    for (int len : {8, 40, 41, 48, 49, 64}) {
        std::string big(size_t(len), 'C'), small = big;
        // Putting the only mismatch on the last base means that a comparison stopping one word
        // early would see two equal barcodes.
        small[size_t(len - 1)] = 'G';
        for (int mode : {2, 11, 12}) {
            Reads reads;
            SingleReadCluster c = reads.single({{big, 3}, {small, 1}});
            auto m = byMatch(1, 0, mode);
            SingleReadClusterArray groups;
            m->groupSingleCluster(c, groups, nullptr, nullptr);
            EXPECT_EQ(summary(groups), (std::vector<std::string>{big + ":4"})) << len << " mode " << mode;
        }
    }
    Reads reads;
    // 64 bases are accepted in the loop above, so 65 is the first length that must throw.
    SingleReadCluster c = reads.single({{std::string(65, 'A'), 1}, {"AC", 1}});
    auto m = byMatch(1, 0, 2);
    SingleReadClusterArray groups;
    try {
        m->groupSingleCluster(c, groups, nullptr, nullptr);
        ADD_FAILURE() << "65 bases accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot support barcode length more than 64bp"), std::string::npos);
    }
}

namespace {

// Two encoded barcodes ready for itemDistance. The items point into ta, tb, ra and rb of the same
// object, so it must stay where it was built: a copy would still point at the strings and vectors
// of the source.
struct TwoItems {
    std::string ta, tb;
    SmallStringStore store{1 << 16};
    std::vector<BAMRead*> ra, rb;
    GroupItemSingle a{&ra}, b{&rb};
    TwoItems(const std::string& x, const std::string& y, int bpw) : ta(x), tb(y) {
        // Text and length must be set before encodeItem, which packs the item from them.
        a.tag = ta.data();
        a.tagLen = ta.size();
        b.tag = tb.data();
        b.tagLen = tb.size();
        encodeItem(a, bpw, store);
        encodeItem(b, bpw, store);
    }
};

}  // namespace

TEST(UmiBarcodeModel, ItemDistance) {
    // Distances are not capped by ecc, which is 1 here while one row wants 4. With a lev bound,
    // anything above it is reported as lev + 1: AACCGGTT to CCAAGGTT needs four edits, so lev 2
    // gives 3. For dual barcodes AG-GT and AC-GA differ by one in each half, and the result is 1,
    // not the sum 2. Texts of unequal length are not comparable.
    const struct {
        const char* a;
        const char* b;
        int lev;
        int fmt;
        int want;
    } rows[] = {
        {"ACGTACGT", "ACGTACGA", 0, 0, 1},
        {"acgt", "AAAA", 0, 0, 4},       // lower case is not A
        {"ACRT", "ACAT", 0, 0, 1},       // nor is an IUPAC letter
        {"ACNT", "ACAT", 0, 0, 1},
        {"ACGT", "ACG", 0, 0, kBarcodeNotComparable},
        {"AACCGGTT", "CCAAGGTT", 2, 0, 3},  // base counts equal, edit distance above the bound
        {"AAAAAAAA", "TTTTTTTT", 1, 0, 2},   // base-count bound: lev + 1
        {"AC-GT", "AC-GA", 0, 1, 1},   // dual: the larger half
        {"AG-GT", "AC-GA", 0, 1, 1},
        {"ACGT", "AC-GT", 0, 1, kBarcodeNotComparable},
        {"ACGT", "ACGA", 0, 1, 1},
    };
    for (const auto& r : rows) {
        auto m = byMatch(1, r.lev, 2, r.fmt);
        TwoItems t(r.a, r.b, 8);
        EXPECT_EQ(itemDistance(*m, t.a, t.b), r.want) << r.a << " " << r.b;
    }
    // Packed and text distances agree on random barcodes of every word size.
    std::mt19937 rng(5);
    // No barcode here is longer than 64 bases, so with ecc 64 no distance can exceed the limit.
    auto m = byMatch(64, 0, 2);
    for (int k = 0; k < 500; ++k) {
        const int len = 1 + int(rng() % 64);
        std::string x, y;
        for (int i = 0; i < len; ++i) {
            x += "ACGT"[rng() % 4];
            // Two times in three the base is copied, otherwise drawn at random. About a quarter of
            // the positions then differ, so most pairs are neither equal nor unrelated.
            y += rng() % 3 ? x.back() : "ACGT"[rng() % 4];
        }
        // The same thresholds as in the word size test: 8 bases per word up to 40, 16 up to 48, 32
        // above.
        const int bpw = len <= 40 ? 8 : len <= 48 ? 16 : 32;
        TwoItems t(x, y, bpw);
        // Bases take two bits and the length is rounded up to whole words. For 41 bases that is 40
        // / 16 + 1 = 3 words of 16 / 4 = 4 bytes, 12 in all.
        EXPECT_EQ(t.a.packedBytes, long((len - 1) / bpw + 1) * bpw / 4);
        EXPECT_EQ(itemDistance(*m, t.a, t.b), hammingDistance(x.data(), y.data(), len)) << x << " " << y;
    }
}

TEST(UmiBarcodeModel, CorrectMapInsertRule) {
    TwoItems t("AAAA", "CCCC", 8);
    std::vector<BAMRead*> rc;
    // This item is never encoded. Item order here follows the tags, AAAA, CCCC, GGGG, so c ranks
    // after t.b.
    GroupItemSingle c(&rc);
    c.tag = "GGGG";
    c.tagLen = 4;
    CorrectMap map;
    // The map keeps one target per source, keyed by the address of the item. The calls below offer
    // rival targets for the same source.
    map.insert(&t.a, &t.b, 2);
    map.insert(&t.a, &c, 3);  // farther: stays
    EXPECT_EQ(map.entries().at(&t.a).target, &t.b);
    map.insert(&t.a, &c, 2);  // as near and later in item order: taken
    EXPECT_EQ(map.entries().at(&t.a).target, &c);
    map.insert(&t.a, &t.b, 2);  // as near, earlier: stays
    EXPECT_EQ(map.entries().at(&t.a).target, &c);
    // A strictly smaller distance wins whatever the item order: CCCC ranks before GGGG, yet it
    // replaces it.
    map.insert(&t.a, &t.b, 1);
    EXPECT_EQ(map.entries().at(&t.a).ed, 1);
}

TEST(UmiBarcodeModel, DesignTable) {
    BarcodeECCModelWithDesign refused("XR");
    testing::internal::CaptureStderr();
    // The smallest distance between two designed barcodes is printed to stderr, and a table with
    // distance 1 is refused: there a single error could turn one valid barcode into another.
    EXPECT_FALSE(refused.buildDesignTable({"AAAA", "AAAT"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ed_min = 1\n");

    BarcodeECCModelWithDesign m("XR");
    testing::internal::CaptureStderr();
    // AAAA and AATT are two bases apart and the other two pairs four, so the minimum is 2, which
    // is enough to be accepted.
    EXPECT_TRUE(m.buildDesignTable({"AAAA", "AATT", "CCCC"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ed_min = 2\n");
    EXPECT_STREQ(m.correct("AAAA"), "AAAA");
    EXPECT_STREQ(m.correct("ANAA"), "AAAA");
    EXPECT_STREQ(m.correct("CCGC"), "CCCC");
    // AATA is a variant of both AAAA and AATT: the one nearer the front wins.
    EXPECT_STREQ(m.correct("AATA"), "AAAA");
    const char* odd = "GGGG";
    // Compares addresses, not text: a value with no match is returned as the caller's own pointer.
    EXPECT_EQ(m.correct(odd), odd);
    char buffer[64];
    // Each half is corrected separately and the result is written to the caller's buffer without
    // the strand suffix.
    EXPECT_STREQ(m.correctDual("ANAA-CCCG-1", buffer), "AAAA-CCCC");
    // One correctable half is enough: GGGG has no match and is kept as it is, while CCCG becomes
    // CCCC.
    EXPECT_STREQ(m.correctDual("GGGG-CCCG-2", buffer), "GGGG-CCCC");
    const char* none = "GGGG-GGGG-1";
    // If neither half can be corrected, the input pointer itself comes back, suffix included, and
    // not the buffer.
    EXPECT_EQ(m.correctDual(none, buffer), none);

    BarcodeECCModelWithDesign empty("XR");
    testing::internal::CaptureStderr();
    // With no pair to compare, the minimum stays at the largest int, so an empty design counts as
    // valid.
    EXPECT_TRUE(empty.buildDesignTable({}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ed_min = 2147483647\n");

    // The largest jump of the rooted counts: 4 -> 100.
    BarcodeECCModelWithDesign sel("XR");
    testing::internal::CaptureStderr();
    // The roots are 1, 2, 10 and 11, so the widest gap follows index 1, whose count is 4. Barcodes
    // up to that index are dropped, and AAAA and CCCC remain with distance 4. That is why AAAC is
    // corrected below while TTTA, one base from the dropped TTTT, is returned unchanged.
    EXPECT_TRUE(sel.selectDesignBarcodes({{1, "GGGA"}, {4, "TTTT"}, {100, "AAAA"}, {121, "CCCC"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "k_min = 1 cnt = 4\ned_min = 4\n");
    EXPECT_STREQ(sel.correct("AAAC"), "AAAA");
    EXPECT_STREQ(sel.correct("TTTA"), "TTTA");
}

TEST(UmiBarcodeModel, DesignListLoader) {
    testutil::TempDir dir;
    const std::string good = dir.path() + "/list.gz", bad = dir.path() + "/bad.gz";
    // The "#x" line is skipped. The message counts the repeated AAAA and says 3, while the table
    // holds two distinct barcodes, with a count of 2 for AAAA.
    ASSERT_EQ(system(("printf '#x\\nAAAA\\nCCCC\\nAAAA\\n' | gzip -c > " + good).c_str()), 0);
    ASSERT_EQ(system(("printf 'AAAA\\nCCC\\n' | gzip -c > " + bad).c_str()), 0);
    DesignListCounts counts;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loadDesignList(good, counts, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "3 barcodes in superlist " + good + "\n");
    EXPECT_EQ(counts.counts.size(), 2u);
    EXPECT_EQ(counts.counts.at(BarcodeKey{"AAAA", 4}), 2);
    DesignListCounts c2;
    testing::internal::CaptureStderr();
    // The last argument is the required length. A single line of another length fails the load,
    // even after a good one.
    EXPECT_FALSE(loadDesignList(bad, c2, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "barcode CCC len 3 not equal to 4\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadDesignList(dir.path() + "/missing.gz", c2, 4));
    // Only the text up to the colon and space is compared; what follows is left open.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open " + dir.path() + "/missing.gz: "),
              std::string::npos);
}

TEST(UmiBarcodeModel, UndecidedFormatGroupsPlainValues) {
    Reads reads;
    SingleReadCluster c = reads.single({{"ACGT-1", 2}, {"ACGT-2", 1}});
    BarcodeECCModelBase m("XR");
    ASSERT_EQ(m.tagFormat.load(), -1);
    SingleReadClusterArray groups;
    // While undecided, values are taken whole, so the two strands of ACGT stay apart as 2 and 1.
    // With format 1 they would meet as ACGT:3, so checkTagFormat has to run before grouping for
    // suffixed tags.
    m.groupSingleCluster(c, groups, nullptr, nullptr);
    EXPECT_EQ(sortedSummary(groups), (std::set<std::string>{"ACGT-1:2", "ACGT-2:1"}));
}

TEST(UmiBarcodeModel, ConcurrentChecksAndGroupingAgree) {
    Reads reads;
    SingleReadCluster c = reads.single({{"AAAAAAAA-1", 3}, {"AAAAAAAT-2", 1}, {"CCCCCCCC-1", 2}});
    // Starts undecided, so all eight threads may race to settle the format on the shared model.
    auto m = byMatch(1, 0, 2, -1);
    const std::list<Read*> list = asList(c);
    // One slot per thread, sized before the threads start. Each thread writes only its own slot,
    // so no lock is needed, and the slots are read only after the joins.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t]() {
            // Each thread checks before it groups, so the format is settled by the time that
            // thread reads it, whichever thread decided it.
            m->checkTagFormat(list, "Dedup");
            SingleReadClusterArray groups;
            m->groupSingleCluster(c, groups, nullptr, nullptr);
            for (const auto& s : sortedSummary(groups)) seen[size_t(t)] += s + " ";
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(m->tagFormat.load(), 1);
    // AAAAAAAT-2 loses its suffix and is corrected into the three AAAAAAAA reads, giving 4. The
    // summaries come from a sorted set, so equal results give equal strings in each thread.
    for (const auto& s : seen) EXPECT_EQ(s, "AAAAAAAA:4 CCCCCCCC:2 ");
}

// Record streams: the two comparators, k-way merges, read-ahead buffers and
// the group layout of hierarchical merges.
#include "readdata/bam/BamRecord.h"
#include "base/Exception.h"
#include "readdata/bam/ReadStream.h"
#include "base/ThreadCoop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The caller owns the returned record. The end is the position plus the sequence length, which
// fits because the CIGAR is a single match over the whole sequence.
bam1_t* makeRecord(const std::string& name, int tid, int pos, uint16_t flag = 0, const char* tagValue = nullptr,
                   const std::string& seq = "ACGT") {
    bam1_t* b = bam1_init();
    // The low four bits of a CIGAR word hold the operator, and 0 is M, so "ACGT" gives 4 << 4 =
    // 64.
    const uint32_t cigar = uint32_t(seq.size()) << 4;  // nM
    std::vector<uint8_t> aux;
    if (tagValue) {
        aux = {'R', 'X', 'Z'};
        // The extra byte copies the terminating NUL that a Z tag needs. The value "AC" therefore
        // makes a block of 3 + 3 = 6 bytes and "ACGT" one of 8, which the tag length case of the
        // coordinate order relies on.
        aux.insert(aux.end(), tagValue, tagValue + strlen(tagValue) + 1);
    }
    bam1_fill(b, name.c_str(), int(name.size()), flag, tid, pos, pos + int(seq.size()), 60, 1, &cigar, -1, -1, 0,
              int(seq.size()), seq.c_str(), nullptr, int(aux.size()), aux.empty() ? nullptr : aux.data());
    return b;
}

// Hands out copies of its records, tagged with its own index.
class VectorStream : public ReadStream {
public:
    // Takes over the records behind the pointers: the destructor destroys them, so a test that
    // passes its own vector must not free them as well.
    VectorStream(std::vector<bam1_t*> recs, int index) : recs(std::move(recs)), index(index) {}
    ~VectorStream() override {
        for (bam1_t* b : recs) bam1_destroy(b);
    }
    using ReadStream::read;
    // A null record is allocated on first use and then refilled, so callers start with null and
    // destroy it once at the end. At the end of the data it returns 0 and leaves both arguments as
    // they were.
    int read(bam1_t*& record, int& streamIndex) override {
        if (next >= recs.size()) return 0;
        if (!record) record = bam1_init();
        // Copies the content instead of handing out the stored pointer, since the caller destroys
        // what it gets and the destructor destroys the stored one.
        bam1_assign(record, recs[next++]);
        streamIndex = index;
        return 1;
    }
    std::vector<bam1_t*> recs;
    size_t next = 0;
    int index;
};

std::vector<std::string> drain(ReadStream& s, std::vector<int>* indices = nullptr) {
    std::vector<std::string> out;
    bam1_t* b = nullptr;
    int idx = 0;
    // One record is reused for the whole stream, so the name is copied out before the next read
    // overwrites it. A negative result ends the loop just as 0 does.
    while (s.read(b, idx) > 0) {
        out.push_back(bam1_qname(b));
        if (indices) indices->push_back(idx);
    }
    bam1_destroy(b);
    return out;
}

}  // namespace

TEST(BamCoordLess, KeysInOrder) {
    BamCoordLess less;
    struct Case {
        bam1_t* first;
        bam1_t* second;
    } cases[] = {
        {makeRecord("z", 0, 5), makeRecord("a", 1, 0)},                         // contig first
        {makeRecord("z", 0, 5), makeRecord("a", -1, 0)},                        // unplaced after every contig
        {makeRecord("z", 0, 5), makeRecord("a", 0, 6)},                         // position
        {makeRecord("z", 0, 5), makeRecord("a", 0, 5, BAM_FREVERSE)},           // forward strand first
        {makeRecord("a", 0, 5), makeRecord("b", 0, 5)},                         // name
        {makeRecord("a", 0, 5, 0x40), makeRecord("a", 0, 5, 0x80)},             // flag word
        {makeRecord("a", 0, 5, 0, "AC"), makeRecord("a", 0, 5, 0, "ACGT")},     // shorter tag data first
        {makeRecord("a", 0, 5, 0, nullptr, "ACG"), makeRecord("a", 0, 5, 0, nullptr, "ACGT")},
    };
    // Each pair is tested both ways round, so a tie fails too. The early rows name the first
    // record "z" and the second "a", so that a comparator looking at names too soon gives the
    // wrong answer.
    for (const Case& c : cases) {
        EXPECT_TRUE(less(c.first, c.second)) << bam1_qname(c.first);
        EXPECT_FALSE(less(c.second, c.first)) << bam1_qname(c.first);
        bam1_destroy(c.first);
        bam1_destroy(c.second);
    }
}

TEST(BamTagLess, TagNameAndPairOrder) {
    // The tag is set on the class and not on an object, so it has to be in place before the first
    // comparison.
    BamTagLess::setTag("RX");
    BamTagLess less;
    struct Case {
        bam1_t* first;
        bam1_t* second;
        bool strict;
    } cases[] = {
        {makeRecord("z", 0, 0), makeRecord("a", 0, 0, 0, "AAA"), true},           // untagged first
        {makeRecord("z", 0, 0, 0, "AAA"), makeRecord("a", 0, 0, 0, "AAC"), true},  // by value
        {makeRecord("z", 9, 0, 0, "AA"), makeRecord("a", 0, 0, 0, "AAA"), true},   // prefix first
        {makeRecord("a", 0, 0, 0, "AAA"), makeRecord("b", 0, 0, 0, "AAA"), true},  // then name
        {makeRecord("a", 0, 0, 0x40, "AAA"), makeRecord("a", 0, 0, 0x80, "AAA"), true},  // first of pair
        {makeRecord("a", 0, 0), makeRecord("b", 0, 0), false},  // both untagged: equal
    };
    // Where strict is false, neither direction may be less. Two untagged records count as equal
    // even though their names differ. The "AA" row also puts contig 9 before contig 0, to show
    // that the tag value outranks the contig.
    for (const Case& c : cases) {
        EXPECT_EQ(less(c.first, c.second), c.strict) << bam1_qname(c.first);
        EXPECT_FALSE(less(c.second, c.first)) << bam1_qname(c.first);
        bam1_destroy(c.first);
        bam1_destroy(c.second);
    }
}

TEST(AggregateReadStream, EmptyAndSingleInputs) {
    std::vector<ReadStream*> none = {new VectorStream({}, 0), new VectorStream({}, 1)};
    AggregateReadStream<BamCoordLess> empty(nullptr, none, 0);
    // Here -2 means that no record is waiting. The same value is expected once a merge has been
    // drained.
    EXPECT_EQ(empty.peekIndex(), -2);
    bam1_t* b = nullptr;
    EXPECT_EQ(empty.read(b), 0);
    bam1_destroy(b);

    // A single input passes through in its own order, even unsorted.
    std::vector<ReadStream*> one = {new VectorStream({makeRecord("c", 0, 9), makeRecord("a", 0, 1), makeRecord("b", 0, 5)}, 3)};
    AggregateReadStream<BamCoordLess> single(nullptr, one, 0);
    // This is the index the input reports for itself, not its place in the vector, which would be
    // 0.
    EXPECT_EQ(single.peekIndex(), 3);
    std::vector<int> idx;
    EXPECT_EQ(drain(single, &idx), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(idx, (std::vector<int>{3, 3, 3}));
}

TEST(AggregateReadStream, MergesByComparatorAndReportsInputs) {
    // Each input is already in coordinate order, as a merge needs. At position 10 the forward a2
    // comes before the reverse c2, then contig 1 follows, and the unplaced u1 is last although its
    // input was listed first.
    std::vector<ReadStream*> in = {
        new VectorStream({makeRecord("a1", 0, 1), makeRecord("a2", 0, 10), makeRecord("u1", -1, -1)}, 0),
        new VectorStream({makeRecord("b1", 0, 5), makeRecord("b2", 1, 0)}, 1),
        new VectorStream({makeRecord("c1", 0, 2), makeRecord("c2", 0, 10, BAM_FREVERSE)}, 2)};
    AggregateReadStream<BamCoordLess> m(nullptr, in, 0);
    std::vector<int> idx;
    EXPECT_EQ(drain(m, &idx), (std::vector<std::string>{"a1", "c1", "b1", "a2", "c2", "b2", "u1"}));
    EXPECT_EQ(idx, (std::vector<int>{0, 2, 1, 0, 2, 1, 0}));
    EXPECT_EQ(m.peekIndex(), -2);
}

class AsyncReadStreamCase : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Inputs ending exactly at a buffer boundary, just after it, and short;
// read ahead on a pool and synchronously.
TEST_P(AsyncReadStreamCase, DeliversEverythingInOrder) {
    const int count = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    // The pool is declared outside the block that holds the stream, so its workers outlive any
    // read-ahead. With 0 threads the stream gets null instead and reads synchronously.
    std::unique_ptr<thread_coop> pool(new thread_coop());
    for (int i = 0; i < threads; ++i) pool->startWorker([] {});
    std::vector<bam1_t*> recs;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("r" + std::to_string(i));
        recs.push_back(makeRecord(names.back(), 0, i));
    }
    VectorStream inner(recs, 7);
    {
        // With buffers of 4 records, counts 4 and 8 end exactly on a boundary, 9 leaves one record
        // over, 3 never fills a buffer and 0 has nothing to deliver.
        AsyncReadStream s(&inner, threads ? pool.get() : nullptr, 4);
        std::vector<int> idx;
        EXPECT_EQ(drain(s, &idx), names);
        EXPECT_EQ(idx, std::vector<int>(size_t(count), 7));
        bam1_t* b = nullptr;
        EXPECT_EQ(s.read(b), 0);  // stays at the end
        bam1_destroy(b);
        s.close();
    }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, AsyncReadStreamCase,
                         ::testing::Combine(::testing::Values(0, 3, 4, 8, 9, 41), ::testing::Values(0, 2)));

TEST(AsyncReadStream, ByteLimitEndsABuffer) {
    std::vector<bam1_t*> recs;
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("r" + std::to_string(i));
        recs.push_back(makeRecord(names.back(), 0, i, 0, nullptr, std::string(200, 'A')));
    }
    VectorStream inner(recs, 0);
    // The record limit of 5120 is far above the 20 records, so only the 1000 bytes can end a
    // buffer. Each record takes over 300 bytes, 100 for packed bases and 200 for qualities.
    AsyncReadStream s(&inner, nullptr, 5120, 1000);  // a few records per buffer
    EXPECT_EQ(drain(s), names);
}

TEST(HierarchyLayout, GroupSizes) {
    struct Case {
        int inputs, groups, upper;
        std::vector<int> first, second;
    } cases[] = {
        {4, 3, 2, {2, 2}, {}},               // an empty third group is skipped
        {10, 4, 2, {3, 3, 3, 1}, {2, 2}},    // second level of two
        {20, 4, 8, {5, 5, 5, 5}, {}},        // 8 is not below 4: no second level
        {7, 2, 2, {4, 3}, {}},               // two groups and m = 2: top reads them
        {5, 1, 2, {5}, {}},                  // one group
        {3, 8, 2, {1, 1, 1}, {2, 1}},        // more groups than inputs
        {6, 6, 1, {1, 1, 1, 1, 1, 1}, {}},   // m below 2: no second level
        {0, 4, 2, {}, {}},
    };
    // The sizes follow from rounding up: 10 inputs in 4 groups take 3 each, which leaves 1 for the
    // last, and those 4 groups fall into 2 upper ones of 2. A second level appears only if the
    // upper count is at least 2 and below the number of groups in use.
    for (const Case& c : cases) {
        HierarchyLayout l = hierarchyLayout(c.inputs, c.groups, c.upper);
        EXPECT_EQ(l.firstLevel, c.first) << c.inputs << "/" << c.groups << "/" << c.upper;
        EXPECT_EQ(l.secondLevel, c.second) << c.inputs << "/" << c.groups << "/" << c.upper;
    }
}

TEST(HierarchyLayout, GroupSetting) {
    struct Case {
        const char* text;
        int groups, upper;
    } cases[] = {{nullptr, 8, 2}, {"1", 1, 2}, {"0", 1, 2}, {"-3", 1, 2}, {"4/8", 4, 8}, {"6/1", 6, 1},
                 {"junk", 8, 2}, {"4x", 8, 2}, {"4/x", 8, 2}, {"4/", 8, 2}, {" 4", 8, 2}};
    for (const Case& c : cases) {
        // Reset for each row, because text that doesn't parse must leave both values alone. "4/x"
        // keeps 8 and 2 and does not apply the valid 4. Group counts below 1 become 1, and a lone
        // number leaves the upper count unchanged.
        int g = 8, m = 2;
        applyGroupSetting(c.text, &g, &m);
        EXPECT_EQ(g, c.groups) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(m, c.upper) << (c.text ? c.text : "(unset)");
    }
}

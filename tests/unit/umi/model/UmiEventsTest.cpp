// The common alignment of a UMI group: weighted evidence over a window, the
// consensus mask with its trimmed ends and accepted insertions, and the
// consensus CIGAR built from them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiEvents.h"

using namespace readtest;

namespace {

// Each window position becomes "match/del/clip" with a space after it, so a failure shows the
// whole window at once.
std::string countsText(const std::vector<PositionCounts>& c) {
    std::string s;
    for (const PositionCounts& p : c)
        s += std::to_string(p.match) + "/" + std::to_string(p.del) + "/" + std::to_string(p.clip) + " ";
    return s;
}

// An entry reads position+length:first,other, so "13+1:3,0" is a one-base insertion at 13 with
// weight 3 from first-of-pair reads. Map order puts shorter insertions of a position first.
std::string insertionsText(const InsertionEventMap& m) {
    std::string s;
    for (const auto& e : m)
        s += std::to_string(e.first.pos) + "+" + std::to_string(e.first.len) + ":" + std::to_string(e.second.first) +
             "," + std::to_string(e.second.other) + " ";
    return s;
}

// The values are the BAM operation codes for M, D and S. Any other code becomes '?', which no
// expected text contains.
std::string maskText(const std::vector<uint8_t>& m) {
    std::string s;
    for (uint8_t v : m) s += v == 0 ? 'M' : v == 2 ? 'D' : v == 4 ? 'S' : '?';
    return s;
}

std::string acceptedText(const std::set<InsertionKey>& a) {
    std::string s;
    for (const InsertionKey& k : a) s += std::to_string(k.pos) + "+" + std::to_string(k.len) + " ";
    return s;
}

// One pair per read, in the order of the reads, because the collector receives the clips as a list
// parallel to them.
std::vector<std::pair<int, int>> clipsOf(const ReadArray& reads) {
    std::vector<std::pair<int, int>> clips;
    for (const Read* r : reads) {
        int lead, trail;
        r->getSoftClips(lead, trail);
        clips.emplace_back(lead, trail);
    }
    return clips;
}

// Reads that only lend their names to the mask decision.
struct NamedReads {
    // The reads list holds bare pointers into owned, so both must live together. Repeating a name
    // makes two reads a pair, which changes the thresholds of the mask decision.
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray reads;
    explicit NamedReads(const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            owned.push_back(makeRead(RecordSpec(n)));
            reads.push_back(owned.back().get());
        }
    }
};

}  // namespace

// Weights and clips can be traced at single positions. At 8 the first read's leading clip adds 3
// and the read starting at 2 adds one match, giving 1/0/3. At 15 its deletion adds 3 against two
// matches, giving 2/3/0.
TEST(UmiEvents, CollectWeightsClipsAndInsertions) {
    auto r1 = makeRead(RecordSpec("a", 0x41, 0, 10, "2S3M1I2M1D2M", -1, -1, 0, "", {}, zTag("XZ", "3")));
    auto r2 = makeRead(RecordSpec("a", 0x81, 0, 12, "4M2S"));
    // A tag of 0 still counts as one read: the insertion at 14 has weight 1 in the expected text.
    auto r3 = makeRead(RecordSpec("b", 0, 0, 14, "1I3M", -1, -1, 0, "", {}, zTag("XZ", "0")));
    auto r5 = makeRead(RecordSpec("c", 0, 0, 2, "3M1I10M"));
    auto other = makeRead(RecordSpec("d", 0, 0, 10, "5M"));
    // Copying into a plain Read drops the BAMRead part. Had it counted, positions 10 to 14 would
    // each show one more match.
    Read plain = *other;  // not a BAMRead: no evidence
    const ReadArray reads = {r1.get(), r2.get(), r3.get(), &plain, r5.get()};
    std::vector<PositionCounts> counts;
    InsertionEventMap insertions;
    collect_reads_events(reads, clipsOf(reads), 8, 20, counts, insertions);
    EXPECT_EQ(countsText(counts),
              "1/0/3 1/0/3 4/0/0 4/0/0 5/0/0 5/0/0 6/0/0 2/3/0 4/0/1 3/0/1 0/0/0 0/0/0 ");
    // The insertion before the window is kept; the first-of-pair read counts
    // apart from the others.
    EXPECT_EQ(insertionsText(insertions), "5+1:0,1 13+1:3,0 14+1:0,1 ");
}

// Each row runs the whole decision: choose M, D or S per position, optionally trim the window,
// then accept insertions by their support and by the mask around them.
TEST(UmiEvents, CommonEvents) {
    struct Row {
        const char* what;
        std::vector<std::string> names;
        int64_t start;
        std::vector<PositionCounts> counts;
        InsertionEventMap insertions;
        bool trim;
        int64_t wantStart, wantEnd;
        const char* mask;
        const char* accepted;
    };
    auto same = [](int n, PositionCounts c) { return std::vector<PositionCounts>(size_t(n), c); };
    std::vector<PositionCounts> withDel = same(5, {4, 0, 0});
    // Only the middle position is deleted, so an insertion there has full support and can be
    // refused for the mask alone.
    withDel[2] = {0, 3, 0};
    // In the first trimmed row the window is [10, 16). Position 10 is empty, 11 and 14 are
    // deletions and 15 is empty, so only 12 and 13 remain and the window becomes [12, 14).
    const Row rows[] = {
        {"ties go to match; clips stay S only at the ends", {"a", "b"}, 0,
         {{0, 0, 3}, {2, 2, 0}, {0, 0, 3}, {3, 0, 0}, {0, 0, 3}}, {}, false, 0, 5, "SMMMS", ""},
        {"an inner clip with more deletions becomes D", {"a", "b"}, 0,
         {{3, 0, 0}, {1, 2, 3}, {3, 0, 0}}, {}, false, 0, 3, "MDM", ""},
        {"trimmed: low-depth and deleted ends go", {"a", "b"}, 10,
         {{0, 0, 0}, {0, 2, 0}, {2, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, {}, true, 12, 14, "MM", ""},
        {"trimmed: a low-depth hole inside becomes M", {"a", "b", "c", "d"}, 0,
         {{4, 0, 0}, {1, 0, 0}, {4, 0, 0}}, {}, true, 0, 3, "MMM", ""},
        {"trimmed: nothing deep enough", {"a", "b", "c", "d"}, 7, same(3, {1, 0, 0}), {}, true, 7, 7, "", ""},
        {"pair group: the threshold is n / 4", {"a", "a"}, 0, {{0, 0, 1}, {1, 0, 0}}, {}, true, 0, 2, "SM", ""},
        {"single read: the threshold is 1 / 2", {"a"}, 0, {{0, 0, 0}, {1, 0, 0}}, {}, true, 1, 2, "M", ""},
        {"insertion in 2 of 4 reads", {"a", "b", "c", "d"}, 0, same(5, {4, 0, 0}), {{{2, 1}, {1, 1}}}, false, 0, 5,
         "MMMMM", "2+1 "},
        {"insertion in 1 of 2 reads", {"a", "b"}, 0, same(5, {2, 0, 0}), {{{2, 1}, {0, 1}}}, false, 0, 5, "MMMMM",
         ""},
        {"a rejected insertion folds into a shorter one", {"a", "b", "c", "d"}, 98, same(6, {4, 0, 0}),
         {{{100, 3}, {0, 1}}, {{100, 2}, {1, 0}}}, false, 98, 104, "MMMMMM", "100+2 "},
        {"never at the first or last position of the window", {"a", "b", "c", "d"}, 98, same(6, {4, 0, 0}),
         {{{98, 1}, {4, 0}}, {{103, 1}, {4, 0}}}, false, 98, 104, "MMMMMM", ""},
        {"never where the mask holds a deletion", {"a", "b", "c", "d"}, 0, withDel, {{{2, 1}, {4, 0}}}, false, 0, 5,
         "MMDMM", ""},
        {"pair group: one-sided support of a third", {"a", "a", "b", "b", "c", "c"}, 0, same(5, {6, 0, 0}),
         {{{2, 1}, {2, 0}}}, false, 0, 5, "MMMMM", "2+1 "},
        {"other groups: the same support is too little", {"a", "b", "c", "d", "e", "f"}, 0, same(5, {6, 0, 0}),
         {{{2, 1}, {2, 0}}}, false, 0, 5, "MMMMM", ""},
        {"an insertion just past the trimmed window is judged by its own depth", {"a", "b"}, 0,
         {{2, 0, 0}, {2, 0, 0}, {2, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{{3, 1}, {2, 0}}}, true, 0, 3, "MMM", "3+1 "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        NamedReads g(r.names);
        // The call folds rejected insertions into shorter ones within the map, so it works on a
        // copy and the table stays constant.
        InsertionEventMap insertions = r.insertions;
        // Both bounds are in-out arguments. With trimming they move inwards, and the mask returned
        // covers the new window.
        int64_t start = r.start, end = r.start + int64_t(r.counts.size());
        std::vector<uint8_t> mask;
        std::set<InsertionKey> accepted;
        mark_reads_common_events(g.reads, r.counts, insertions, start, end, mask, accepted, r.trim);
        EXPECT_EQ(start, r.wantStart);
        EXPECT_EQ(end, r.wantEnd);
        EXPECT_EQ(maskText(mask), r.mask);
        EXPECT_EQ(acceptedText(accepted), r.accepted);
    }
}

TEST(UmiEvents, FoldedCountsMoveToTheShorterInsertion) {
    NamedReads g({"a", "b", "c", "d"});
    // Each length starts with support from one read of four, too little alone. Folding 5 into 3
    // brings that one to two of four, which is enough.
    InsertionEventMap insertions = {{{100, 3}, {0, 1}}, {{100, 2}, {1, 0}}, {{100, 5}, {0, 1}}};
    int64_t start = 98, end = 104;
    std::vector<uint8_t> mask;
    std::set<InsertionKey> accepted;
    mark_reads_common_events(g.reads, std::vector<PositionCounts>(6, {4, 0, 0}), insertions, start, end, mask,
                             accepted, false);
    // 5 folds into 3 (the longest shorter one), which then holds 2 and is
    // accepted; 2 keeps its own count.
    EXPECT_EQ(insertionsText(insertions), "100+2:1,0 100+3:0,2 100+5:0,0 ");
    EXPECT_EQ(acceptedText(accepted), "100+3 ");
}

TEST(UmiEvents, TrimMaskEnds) {
    const struct {
        std::vector<uint8_t> mask;
        int64_t wantStart, wantEnd;
        const char* want;
    } rows[] = {
        {{}, 10, 10, ""},
        {{0, 0}, 10, 12, "MM"},
        {{2, 0, 2, 2}, 11, 12, "M"},
        {{2, 2}, 10, 10, ""},
    };
    for (const auto& r : rows) {
        int64_t start = 10, end = 10 + int64_t(r.mask.size());
        std::vector<uint8_t> mask = r.mask;
        // The last argument is the operation to strip, here deletion. For {2, 0, 2, 2} the start
        // moves from 10 to 11 and the end from 14 to 12. If everything is stripped, the window
        // closes at its old start.
        trim_mask_ends(start, end, mask, 2);
        EXPECT_EQ(start, r.wantStart);
        EXPECT_EQ(end, r.wantEnd);
        EXPECT_EQ(maskText(mask), r.want);
    }
}

// Insertions are placed before the reference base at their position. With the window starting at
// 10, one at 12 follows two matches and splits the run: 2M2I3M.
TEST(UmiEvents, ConsensusCigar) {
    const struct {
        const char* what;
        std::vector<uint8_t> mask;
        std::set<InsertionKey> accepted;
        const char* want;
    } rows[] = {
        {"insertion inside a run", {0, 0, 0, 0, 0}, {{12, 2}}, "2M2I3M"},
        {"the shortest insertion of a position", {0, 0, 0, 0, 0}, {{12, 2}, {12, 1}}, "2M1I3M"},
        {"clips and a deletion", {4, 4, 0, 0, 2, 0}, {}, "2S2M1D1M"},
        {"insertion where the operation changes", {4, 4, 0, 0, 0}, {{12, 1}}, "2S1I3M"},
        {"insertion before the first base", {0, 0, 0}, {{10, 1}}, "1I3M"},
        {"insertions outside the window are left out", {0, 0}, {{9, 1}, {12, 1}}, "2M"},
        {"empty mask", {}, {{10, 1}}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint32_t> cigar;
        // The end is exclusive, so with a two-base mask an insertion at 12 lies outside the window
        // [10, 12), just as one at 9 does.
        build_consensus_cigar(r.mask, r.accepted, 10, 10 + int64_t(r.mask.size()), cigar);
        EXPECT_EQ(Read::cigarToString(int(cigar.size()), cigar.data()), r.want);
    }
}

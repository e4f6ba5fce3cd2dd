// The assembler base: the region's read sequence list with and without
// anchors (and its debug text), anchor stripping of candidate paths, and
// haplotype evaluation against a from-scratch recount on random cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "base/OutputStaging.h"
#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadClip.h"
#include "algo/assembler/graph/SeqStringGraph.h"
#include "../../support/TestUtil.h"

namespace {

struct Base : AssemblerBase {
    void runLocalAssembly_(const GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

// Owns everything the clips point to. push_back on a deque leaves the existing elements in place;
// in a vector, growth would move the reads and short strings and leave the stored pointers
// dangling.
struct Reads {
    ReadGroup rg;
    std::deque<Read> reads;
    std::deque<std::string> texts;
    std::deque<std::vector<uint8_t>> quals;
    std::vector<ReadClip> clips;

    Reads() { rg.sample = "S1"; }
    // A read aligned at [pos, end) with its bases; the clip covers the
    // reference span [sloc, eloc) and read offsets [soff, eoff).
    ReadClip& add(const char* name, const std::string& bases, uint8_t q, Locus pos, Locus end, int soff, int eoff,
                  Locus sloc, Locus eloc) {
        texts.push_back(bases);
        quals.emplace_back(bases.size(), q);
        reads.emplace_back();
        Read& r = reads.back();
        r.qname = name;
        r.bases = reinterpret_cast<const uint8_t*>(texts.back().c_str());
        r.quals = quals.back().data();
        r.len = int32_t(bases.size());
        r.pos = pos;
        r.end = end;
        r.rg = &rg;
        ReadClip c(&r);
        c.soff = soff;
        c.eoff = eoff;
        c.sloc = sloc;
        c.eloc = eloc;
        clips.push_back(c);
        // Valid only until the next add, which may reallocate clips; callers that adjust the clip
        // do so at once.
        return clips.back();
    }
};

Haplotype hap(const std::string& bases) {
    Haplotype h;
    h.bases = bases.c_str();
    h.length = bases.size();
    return h;
}

std::string text(const GRAPH::ReadSequence& s) { return std::string(s.bases + s.start, size_t(s.stop - s.start)); }

TEST(ReadSequenceListFromClips, ReferenceOnly) {
    Base b;
    const std::string refText = "ACGTACGTAC";
    const Haplotype ref = hap(refText);
    auto list = b.getReadSequenceList({}, ref, {}, nullptr, 5);
    ASSERT_EQ(list->entries.size(), 1u);
    EXPECT_EQ(GRAPH::ReadSequenceList::elementToString(list->entries[0].sequence), "ref:0-10:(0,10):1:ACGTACGTAC:r");
    EXPECT_STREQ(list->entries[0].sample, "XXX_UNNAMED_XXX");
    // The statistics cover read sequences only: the reference is an entry but leaves count,
    // totalBases and longest at 0.
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->totalBases, 0);
    EXPECT_EQ(list->longest, 0);
}

TEST(ReadSequenceListFromClips, SplitsAndClipBounds) {
    Base b;
    // The low 8 bits of 266 are 10, so quality 30 passes and quality 5 does not. Compared as a
    // whole, 266 would reject every uint8_t quality.
    b.minBaseQual = 10 + 256;  // only the low 8 bits count
    const std::string refText = "ACGTACGTACGTACGTACGTACGTACGT", given = "TTTTGGGG";
    const Haplotype ref = hap(refText), g = hap(given);
    Reads r;
    // 20 bases aligned at 100..116 with 2 soft-clipped bases at each end;
    // the clip spans the whole read (98..118) and has an N at offset 10.
    r.add("q1", "GGACGTACGTNCGTACGTCC", 30, 100, 116, 0, 20, 98, 118);
    // a low-quality read adds nothing
    r.add("q2", "ACGTACGTACGT", 5, 100, 112, 0, 12, 100, 112);
    auto list = b.getReadSequenceList(r.clips, ref, {&g}, nullptr, 5);
    ASSERT_EQ(list->entries.size(), 4u);
    EXPECT_EQ(GRAPH::ReadSequenceList::elementToString(list->entries[1].sequence),
              "activeAllele:0-8:(0,8):1000:TTTTGGGG:-");
    // The N splits the read into 0-10 and 11-20. Both parts keep the aligned range of the whole
    // clip, 100 - 98 = 2 to 20 - 2 = 18, even where it reaches past the part.
    EXPECT_EQ(GRAPH::ReadSequenceList::elementToString(list->entries[2].sequence), "q1:0-10:(2,18):1:GGACGTACGT:-");
    EXPECT_EQ(GRAPH::ReadSequenceList::elementToString(list->entries[3].sequence), "q1:11-20:(2,18):1:CGTACGTCC:-");
    EXPECT_STREQ(list->entries[2].sample, "S1");
    // Each part counts as a sequence, 10 + 9 = 19 bases; the given allele, weighted 1000, is not
    // in these numbers.
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(list->totalBases, 19);
    EXPECT_EQ(list->longest, 10);
}

TEST(ReadSequenceListFromClips, Anchors) {
    Base b;
    b.anchorLen = 3;
    const std::string refText = "CCCCAAAA", given = "ACGT";
    const Haplotype ref = hap(refText), g = hap(given);
    Reads r;
    ReadClip& c = r.add("q1", "TTACGTACGTAA", 30, 100, 110, 1, 11, 99, 110);
    c.padLeft = 2;
    c.padRight = 1;
    ReadClip& e = r.add("q2", "ACGT", 30, 100, 104, 2, 2, 102, 102);  // empty window
    (void)e;
    char* dbg = nullptr;
    size_t dbgLen = 0;
    // open_memstream sets dbg and dbgLen on a flush or close, so the text is read only after
    // fclose, and the buffer must then be freed here.
    FILE* out = open_memstream(&dbg, &dbgLen);
    testing::internal::CaptureStderr();
    auto list = b.getReadSequenceList(r.clips, ref, {&g}, out, 5);
    const std::string err = testing::internal::GetCapturedStderr();
    fclose(out);
    const std::string trace(dbg, dbgLen);
    free(dbg);
    ASSERT_EQ(list->entries.size(), 3u);
    EXPECT_EQ(text(list->entries[0].sequence), "ZZZCCCCAAAAZZZ");
    EXPECT_EQ(list->entries[0].sequence.alignedEnd, 14);
    EXPECT_EQ(text(list->entries[1].sequence), "ZZZACGTZZZ");
    EXPECT_EQ(list->entries[1].sequence.stop, 10);
    EXPECT_EQ(list->entries[1].sequence.count, 1000);
    // padded window: 2 'Z', offsets 1..11, 1 'Z'; head = 2 + (100 - 99)
    EXPECT_EQ(GRAPH::ReadSequenceList::elementToString(list->entries[2].sequence),
              "q1:0-13:(3,13):1:ZZTACGTACGTAZ:-");
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(list->totalBases, 13);
    // The padded texts fill the assembler's buffer with no separators or terminators between them:
    // 8 + 6, 4 + 6 and 10 + 3 bytes.
    EXPECT_EQ(b.seqBuffer.size(), 14u + 10u + 13u);
    EXPECT_EQ(err, "Add ref : ZZZCCCCAAAAZZZ\nAdd hap : ZZZACGTZZZ\n");
    const std::string q(13, '?');
    // Qualities print as Phred + 33, with the pads at 127. The printed position is sloc + 1, here
    // 99 + 1 = 100.
    EXPECT_EQ(trace, "sorted read clips : \nS1 0:100:q1 len 13 sc(3,13) anchor(2,1)\nZZTACGTACGTAZ Q:" +
                         std::string(2, char(127 + 33)) + std::string(10, char(30 + 33)) + char(127 + 33) + "\n");
}

TEST(ReadSequenceListFromClips, DebugTextWithoutAnchors) {
    Base b;
    const std::string refText = "ACGTACGT";
    const Haplotype ref = hap(refText);
    Reads r;
    // Offsets 1 to 5 of ACGTAC are CGTA, and the sequence is numbered from 0 within that window.
    // Without anchors the debug line drops the len, sc and anchor fields.
    r.add("q1", "ACGTAC", 30, 100, 106, 1, 5, 101, 105);
    char* dbg = nullptr;
    size_t dbgLen = 0;
    FILE* out = open_memstream(&dbg, &dbgLen);
    auto list = b.getReadSequenceList(r.clips, ref, {}, out, 2);
    fclose(out);
    EXPECT_EQ(std::string(dbg, dbgLen), "sorted read clips : \nS1 0:102:q1\nCGTA Q:????\n");
    free(dbg);
    ASSERT_EQ(list->entries.size(), 2u);
    EXPECT_EQ(GRAPH::ReadSequenceList::elementToString(list->entries[1].sequence), "q1:0-4:(0,4):1:CGTA:-");
}

TEST(HandleAnchor, StripsRuns) {
    Base b;
    const Haplotype ref;
    std::vector<HaplotypeInfo> infos(4);
    infos[0].bases = "ZZZACGTZZ";
    infos[1].bases = "ACGTZ";
    infos[2].bases = "ACGT";
    infos[3].bases = "ZZZZ";
    // handleAnchor asserts that is_start is still clear, as the death test below shows, so the
    // flags are reset before the call.
    for (HaplotypeInfo& h : infos) h.is_start = h.is_end = false;
    b.handleAnchor(ref, infos);
    EXPECT_EQ(infos[0].bases, "ACGT");
    EXPECT_TRUE(infos[0].is_start && infos[0].is_end);
    EXPECT_EQ(infos[1].bases, "ACGT");
    EXPECT_TRUE(!infos[1].is_start && infos[1].is_end);
    EXPECT_EQ(infos[2].bases, "ACGT");
    EXPECT_TRUE(!infos[2].is_start && !infos[2].is_end);
    // The leading strip consumes the whole string, so nothing is left for a trailing run and
    // is_end stays false.
    EXPECT_EQ(infos[3].bases, "");
    EXPECT_TRUE(infos[3].is_start && !infos[3].is_end);
}

TEST(HandleAnchorDeathTest, FlagWithoutAnchor) {
    Base b;
    const Haplotype ref;
    std::vector<HaplotypeInfo> infos(1);
    infos[0].bases = "ACGT";
    // Only is_end is cleared; is_start keeps its default, which must be true for the assertion
    // named below to fire.
    infos[0].is_end = false;
    EXPECT_DEATH(b.handleAnchor(ref, infos), "!hi.is_start");
}

// A list holding the given sequences with the given counts.
struct SeqList {
    std::deque<std::string> texts;
    GRAPH::ReadSequenceList list{1, 0};
    void add(const std::string& t, int count) {
        texts.push_back(t);
        list.add("r", "s", texts.back().c_str(), 0, int(t.size()), count, false, 0, int(t.size()));
    }
};

std::vector<int> order(const std::vector<AssemblerBase::HapCoverInfo>& v) {
    std::vector<int> o;
    for (const auto& h : v) o.push_back(h.iH);
    return o;
}

TEST(EvaluateHaps, Cases) {
    // Shared by the cases, so each call must replace the earlier results, not append to them.
    std::vector<AssemblerBase::HapCoverInfo> out;
    {
        SCOPED_TRACE("nothing contained: removed in index order");
        SeqList s;
        s.add("GGGG", 1);
        const std::vector<const char*> haps = {"ACAC", "TTTT", "CACA"};
        AssemblerBase::evaluateHaps(s.list, haps, out);
        // With all sums at 0 the lowest index is removed first: 0, 1, 2. Results are listed in
        // reverse order of removal, best candidate first.
        EXPECT_EQ(order(out), (std::vector<int>{2, 1, 0}));
        for (const auto& h : out) EXPECT_EQ(h.p_cover, 0);
    }
    {
        SCOPED_TRACE("a given haplotype's sequence keeps its holder");
        SeqList s;
        s.add("ACGTT", 1000);
        s.add("AAA", 1);
        s.add("AAA", 1);
        const std::vector<const char*> haps = {"AAAC", "GACGTTG", "AAAAT"};
        AssemblerBase::evaluateHaps(s.list, haps, out);
        // AAA is shared by candidates 0 and 2, so both start with a unique sum of 0 against 1000
        // for candidate 1. Candidate 0 goes first, 2 then gains the two AAA reads, and 1 is left
        // as the winner with p_cover 1000.
        EXPECT_EQ(out[0].iH, 1);
        EXPECT_GE(out[0].o_distinct, 1000);
        EXPECT_EQ(out[0].p_cover, 1000);
    }
    {
        SCOPED_TRACE("two candidates sharing all reads");
        SeqList s;
        s.add("CCGG", 3);
        s.add("GGTT", 2);
        const std::vector<const char*> haps = {"ACCGGTTA", "CCGGTT", "AAAA"};
        AssemblerBase::evaluateHaps(s.list, haps, out);
        // unique sums 0, 0, 0; o_cover 5, 5, 0: AAAA goes first, then
        // candidate 0 (equal o_cover, lower index); 1 gains both reads.
        EXPECT_EQ(order(out), (std::vector<int>{1, 0, 2}));
        // o_distinct is taken with all candidates present, p_distinct at the moment of removal:
        // candidate 1 had nothing of its own at first, but 3 + 2 = 5 once candidate 0 was gone.
        EXPECT_EQ(out[0].o_distinct, 0);
        EXPECT_EQ(out[0].p_distinct, 5);
        EXPECT_EQ(out[0].p_cover, 5);
        EXPECT_EQ(out[1].p_cover, 5);
        EXPECT_EQ(out[2].o_cover, 0);
    }
}

// From scratch each round: the unique sum of a remaining candidate is the
// count of the sequences that it alone of the remaining ones contains.
std::vector<AssemblerBase::HapCoverInfo> bruteForce(const std::vector<std::string>& reads,
                                                    const std::vector<int>& counts,
                                                    const std::vector<std::string>& haps) {
    const size_t H = haps.size();
    std::vector<char> removed(H, 0);
    auto holds = [&](size_t h, size_t r) { return haps[h].find(reads[r]) != std::string::npos; };
    // Skips removed candidates when it looks for another holder, so the sum of a survivor can only
    // grow as others go.
    auto uniqueSum = [&](size_t h) {
        int s = 0;
        for (size_t r = 0; r < reads.size(); ++r) {
            if (!holds(h, r)) continue;
            bool other = false;
            for (size_t g = 0; g < H; ++g) other = other || (g != h && !removed[g] && holds(g, r));
            if (!other) s += counts[r];
        }
        return s;
    };
    // Fixed before any removal; these become o_cover and o_distinct, and cover also breaks ties
    // below.
    std::vector<int> cover(H, 0), distinct(H, 0);
    for (size_t h = 0; h < H; ++h) {
        for (size_t r = 0; r < reads.size(); ++r) cover[h] += holds(h, r) ? counts[r] : 0;
        distinct[h] = uniqueSum(h);
    }
    std::vector<AssemblerBase::HapCoverInfo> out;
    for (size_t step = 0; step < H; ++step) {
        size_t worst = H;
        int worstU = 0;
        for (size_t h = 0; h < H; ++h) {
            if (removed[h]) continue;
            const int u = uniqueSum(h);
            // The smallest unique sum goes, then the smallest original cover. Both comparisons are
            // strict, so on a full tie the lower index, met first, is removed.
            if (worst == H || u < worstU || (u == worstU && cover[h] < cover[worst])) {
                worst = h;
                worstU = u;
            }
        }
        AssemblerBase::HapCoverInfo i;
        i.iH = int(worst);
        i.o_cover = cover[worst];
        i.o_distinct = distinct[worst];
        i.p_distinct = worstU;
        out.push_back(i);
        removed[worst] = 1;
    }
    // A sequence that some candidate contains is counted once, at its best-ranked holder, the last
    // one to be removed. The running sum from the top is therefore the count covered by that
    // candidate and those above it. Unique sums 1000, 2, 0 give 1000, 1002, 1002.
    std::reverse(out.begin(), out.end());
    int run = 0;
    for (auto& i : out) i.p_cover = run += i.p_distinct;
    return out;
}

TEST(EvaluateHaps, AgreesWithRecountOnRandomCases) {
    std::mt19937 rng(11);
    std::vector<AssemblerBase::HapCoverInfo> out;
    for (int trial = 0; trial < 300; ++trial) {
        const int H = 1 + int(rng() % 9), R = int(rng() % 90);
        std::vector<std::string> haps(static_cast<size_t>(H));
        // Two letters and 6 to 25 bases make short reads likely to occur in several candidates,
        // which is where ties and shared counts arise.
        for (auto& h : haps)
            for (int i = 0, n = 6 + int(rng() % 20); i < n; ++i) h += "AC"[rng() % 2];
        SeqList s;
        std::vector<std::string> reads;
        std::vector<int> counts;
        for (int r = 0; r < R; ++r) {
            const std::string& h = haps[rng() % unsigned(H)];
            // at is at most size - 2, so substr gives at least 2 bases; near the end it returns
            // fewer than len. With size 6 and at 4 the read has 2.
            const size_t len = 2 + rng() % 5, at = rng() % (h.size() - 1);
            std::string t = h.substr(at, len);
            // The extra base can make a read that no candidate contains, which must then count for
            // none.
            if (rng() % 4 == 0) t += 'C';
            const int count = rng() % 10 == 0 ? 1000 : 1 + int(rng() % 3);
            reads.push_back(t);
            counts.push_back(count);
            s.add(t, count);
        }
        std::vector<const char*> ptrs;
        for (const auto& h : haps) ptrs.push_back(h.c_str());
        AssemblerBase::evaluateHaps(s.list, ptrs, out);
        const auto want = bruteForce(reads, counts, haps);
        ASSERT_EQ(out.size(), want.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].iH, want[i].iH) << "trial " << trial << " rank " << i;
            EXPECT_EQ(out[i].o_cover, want[i].o_cover);
            EXPECT_EQ(out[i].o_distinct, want[i].o_distinct);
            EXPECT_EQ(out[i].p_distinct, want[i].p_distinct);
            EXPECT_EQ(out[i].p_cover, want[i].p_cover);
        }
    }
}

}  // namespace

namespace {

// Regions assembled on several threads dump under the same step names: the
// file left behind must be one whole dump, never an interleaving of several.
TEST(GraphDumps, SameNameFromManyThreadsStaysWhole) {
    testutil::TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the process, so all the threads dump into this directory;
    // it is switched back before the final checks.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    constexpr int kThreads = 8;
    // Declared before graphs so that the factories are destroyed after the graphs built on them,
    // and held by pointer so that growth of the vector does not move them.
    std::vector<std::unique_ptr<IdFactory>> ids;
    std::vector<std::unique_ptr<GRAPH::SeqStringGraph>> graphs;
    std::vector<std::string> texts;
    for (int t = 0; t < kThreads; ++t) {
        ids.push_back(std::make_unique<IdFactory>());
        graphs.push_back(std::make_unique<GRAPH::SeqStringGraph>(5, *ids.back()));
        GRAPH::Vertex prev = GRAPH::addSeqVertex(*graphs.back(), "ACGTA");
        // From 2000 to 5500 steps, each thread's graph has a different size and so a different
        // text; a matching file is then one whole dump.
        for (int i = 0; i < 2000 + 500 * t; ++i) {
            GRAPH::Vertex v = GRAPH::addSeqVertex(*graphs.back(), std::string(1 + i % 7, "ACGT"[i % 4]));
            GRAPH::addOrMergeEdge(*graphs.back(), prev, v, 1 + i % 3, i % 2 == 0);
            prev = v;
        }
        std::ostringstream text;
        // Rendered on one thread, as the reference. The arguments 2 and true have to agree with
        // what dumpSeqGraph writes, or no round could match.
        GRAPH::printSeqStringGraphDot(*graphs.back(), text, 2, true);
        texts.push_back(text.str());
    }
    // Rounds of simultaneous dumps; after each the file is one whole text.
    int torn = 0;
    for (int round = 0; round < 20; ++round) {
        // Start gate: each thread adds itself and spins until all 8 are there, so that the dumps
        // start close together and compete for the one name.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                Base a;
                a.debug = true;
                ++ready;
                while (ready.load() < kThreads) {
                }
                a.dumpSeqGraph(*graphs[t], "sequenceGraph.5.3.pruned.dot");
            });
        for (auto& th : threads) th.join();
        // A dump is an output of the run: in place once the run commits.
        ASSERT_TRUE(commitRunOutputs());
        const std::string left = testutil::readFile("sequenceGraph.5.3.pruned.dot");
        if (std::find(texts.begin(), texts.end(), left) == texts.end()) ++torn;
    }
    // ls -A counts hidden files too, so a leftover temporary under another name makes the command
    // exit non-zero. It runs before the chdir back because it looks at the current directory.
    const int files = std::system("test $(ls -A | wc -l) -eq 1");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(torn, 0) << "rounds that left a torn dump";
    EXPECT_EQ(files, 0) << "temporary dump files left behind";
}

}  // namespace

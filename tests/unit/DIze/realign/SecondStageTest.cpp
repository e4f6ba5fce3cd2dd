// Contig numbering and the progress lines of the second stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../ClipFixtures.h"
#include "algo/DIze/junction/PairResolve.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "algo/DIze/junction/SecondStage.h"
#include "algo/DIze/realign/SvVcfOutput.h"
#include "base/ThreadCoop.h"

namespace {

TEST(SecondStage, ContigIndexFollowsTheClipTableKeys) {
    std::vector<Contig> contigs(4);
    const char* names[] = {"chr1", "chr2", "chr3", "chr1"};
    for (size_t i = 0; i < contigs.size(); ++i) contigs[i].name = names[i];
    ClipLists table;
    // Indexing creates an empty list for each key. The numbering looks at the keys alone, so no
    // clips are needed.
    for (const char* k : {"chr2", "chr1", "chrX"}) table[k];
    std::vector<const Contig*> out;
    const std::map<std::string, int> index = buildContigIndex(contigs, out, table);
    // chrX has a clip list but no contig, and chr3 a contig but no list, so neither gets a number.
    // A number is also the position of the contig in out, which the pointer checks below rely on.
    EXPECT_EQ(index, (std::map<std::string, int>{{"chr1", 0}, {"chr2", 1}}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], &contigs[3]);  // the later chr1
    EXPECT_EQ(out[1], &contigs[1]);
}

// A line is due when the count enters a new 5 % step. Going from 4 to 5 of 100 enters one, 5 to 9
// stays inside it, and 3 to 12 passes two limits at once but still gives a single line with the
// final figure. A total of 0 gives no line and must not be divided by.
TEST(SecondStage, ProgressLinesEveryFivePercent) {
    const struct {
        const char* name;
        uint64_t total;
        std::vector<uint64_t> steps;  // counts added, the last one observed
        int lines;
        const char* shown;
    } cases[] = {
        {"4 to 5", 100, {4, 1}, 1, "progress 5%,"},
        {"5 to 9", 100, {5, 4}, 0, ""},
        {"3 to 12", 100, {3, 9}, 1, "progress 12%,"},
        {"no total", 0, {3, 50}, 0, ""},
        {"to the end", 1000, {999, 1}, 1, "progress 100%,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecondStageProgress p(c.total, 0);
        // The steps before the last run outside the capture. In "5 to 9" the line for 5 % is
        // printed here and so is not counted.
        for (size_t i = 0; i + 1 < c.steps.size(); ++i) p.advance(c.steps[i]);
        testing::internal::CaptureStderr();
        p.advance(c.steps.back());
        const std::string err = testing::internal::GetCapturedStderr();
        int lines = 0;
        for (char ch : err) lines += ch == '\n';
        EXPECT_EQ(lines, c.lines) << err;
        if (c.lines) {
            // rfind with position 0 can only match at the start, so this is a test for a prefix.
            EXPECT_EQ(err.rfind(std::string("DIze 2nd stage: ") + c.shown, 0), 0u) << err;
        }
        uint64_t sum = 0;
        for (uint64_t s : c.steps) sum += s;
        // The counter runs on even when there is no total to report against: 3 and 50 give 53.
        EXPECT_EQ(p.done(), sum);
    }
}

TEST(SecondStage, ProgressFromManyThreads) {
    // One step is 8000 / 20 = 400 counts, so the limits are 400, 800 and so on up to 8000.
    // Whichever thread crosses a limit must print its line, and no other thread may print it
    // again.
    SecondStageProgress p(8000, 0);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&p] {
            for (int i = 0; i < 1000; ++i) p.advance(1);
        });
    // All threads have to be done before the captured text is read, or late lines would be missed.
    for (std::thread& t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    int lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 20);  // one per 5 % step
    EXPECT_EQ(p.done(), 8000u);
}

}  // namespace

namespace {

using clipfix::clip;
using clipfix::naiveSeeded;
using clipfix::NaiveSeeded;
using clipfix::randomBases;
using clipfix::seedText;

constexpr int kSeedK = 16;

// Seeds a record as the detection run does: the k bases around the junction.
void seed(PointMtStruct& r) {
    // With at least 10 bases on both sides, the 8 that the seed takes from each always fit. A
    // shorter record keeps the seedOffset it came with, and the naive search below skips partners
    // whose offset is negative.
    if (r.altLength < 10 || r.refLength < 10) return;
    // An altLength of 40 gives offset 32, so the seed covers bases 32 to 47 with the junction in
    // its middle.
    r.seedOffset = int16_t(r.altLength - kSeedK / 2);
    r.seedMid = packedKmer(r.bases, r.seedOffset, kSeedK);
}

// The bounds the tests run the stage with.
SecondStageParams stageParams(const ClipPointerLists& map, const std::vector<PMUGroup>& groups,
                              const std::map<std::string, int>& contigIndex, uint32_t minDist) {
    // The parameters keep the addresses of map, groups and contigIndex, so all three must live as
    // long as the result is used.
    SecondStageParams p;
    p.clipMap = &map;
    p.groups = &groups;
    p.contigIndex = &contigIndex;
    // A record needs more support than this to look for a partner; 4 reads are not enough, 5 are.
    p.minSupport = 4;
    p.minLength = 30;
    p.k = kSeedK;
    p.minDist = minDist;
    p.bufferWords = 2;
    return p;
}

// Random contigs with planted junctions: each junction gives an 'R' record
// at one end and an 'L' record at the other whose clips are each other's
// anchors; noise records clip random bases.
struct RecordSet {
    BaseBlockPool pool;
    std::map<std::string, std::string> genome;
    ClipLists lists;
    // Holds pointers to the records inside lists, so lists must not grow or be sorted again once
    // this is filled.
    ClipPointerLists map;
    std::vector<PMUGroup> groups;
    std::map<std::string, int> contigIndex;

    RecordSet(uint32_t seedValue, int junctions, int noise) {
        std::mt19937 rng(seedValue);
        for (const char* c : {"chr1", "chr2", "chr3"}) genome[c] = randomBases(rng, 20000);
        const std::vector<std::string> names{"chr1", "chr2", "chr3"};
        // Takes the record by value, since it sets the support and the seed before storing it.
        // Support runs from 3 to 10, so some records are too weak to start a search but can still
        // be found as a partner.
        auto add = [&](const std::string& c, PointMtStruct r) {
            r.rct = 3 + rng() % 8;
            seed(r);
            lists[c].push_back(r);
        };
        for (int j = 0; j < junctions; ++j) {
            const std::string& c1 = names[rng() % 3];
            const std::string& c2 = names[rng() % 3];
            // Positions run from 200 to 19199 on contigs of 20000 bases, so a clip of at most 59
            // and an anchor of 60 stay inside on either side.
            const uint32_t p1 = 200 + rng() % 19000, p2 = 200 + rng() % 19000;
            const size_t clip1 = 20 + rng() % 40, clip2 = 20 + rng() % 40;
            const std::string& g1 = genome[c1];
            const std::string& g2 = genome[c2];
            // The joined sequence is contig c1 up to p1 followed by c2 from p2. The 'R' record
            // sees it from the left, with 60 bases before p1 as anchor and the start of c2 as
            // clip; the 'L' record below sees the same junction from the right.
            add(c1, clip(pool, 'R', p1, g2.substr(p2, clip1), g1.substr(p1 - 60, 60)));
            add(c2, clip(pool, 'L', p2, g1.substr(p1 - clip2, clip2), g2.substr(p2, 60)));
        }
        for (int j = 0; j < noise; ++j) {
            const std::string& c = names[rng() % 3];
            const uint32_t p = 200 + rng() % 19000;
            // The anchor is real sequence, the 50 bases before p for 'R' or from p on for 'L'. The
            // clip is random, so it should match no other record.
            const bool right = rng() % 2;
            add(c, clip(pool, right ? 'R' : 'L', p, randomBases(rng, 20 + rng() % 30),
                        genome[c].substr(right ? p - 50 : p, 50)));
        }
        for (auto& [c, l] : lists) {
            // Sorting comes before the pointers are taken, because it moves the records. The order
            // by position is also the scan order that decides which partner is found first.
            std::sort(l.begin(), l.end(), [](const PointMtStruct& a, const PointMtStruct& b) { return a.pos < b.pos; });
            for (PointMtStruct& r : l) map[c].push_back(&r);
        }
        // Contigs are numbered in the key order of lists; the test of the output passes asserts
        // that buildContigIndex gives the same numbers.
        int i = 0;
        for (const auto& entry : lists) contigIndex[entry.first] = i++;
    }

    // The result points into this set, so it must not outlive it.
    SecondStageParams params() const { return stageParams(map, groups, contigIndex, 100); }
};

// One line per pair: record contig and index, partner, positions, shift,
// matched lengths and bases.
std::vector<std::string> describe(const BreakendPairMap& pairs) {
    // The pairs are held through unique_ptr, so comparing two maps directly would compare
    // addresses. Text lines let runs be compared by what they found.
    std::vector<std::string> out;
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const std::unique_ptr<BNDIndex>& b : list)
                out.push_back(contig + ":" + std::to_string(index) + " -> " + std::to_string(b->contig2) + ":" +
                              std::to_string(b->second->pos) + b->second->side + " pos " + std::to_string(b->pos1) +
                              "," + std::to_string(b->pos2) + " shift " + std::to_string(b->shift) + " matched " +
                              std::to_string(b->support1) + "," + std::to_string(b->support2) + " " + b->seq1 + "/" +
                              b->seq2);
    return out;
}

// With workers at 0 the stage gets a null pool and has to do the work without one.
BreakendPairMap runStage(const SecondStageParams& params, int workers) {
    std::unique_ptr<thread_coop> pool;
    if (workers > 0) {
        pool = std::make_unique<thread_coop>();
        for (int i = 0; i < workers; ++i) pool->startWorker([] {});
    }
    BreakendPairs out;
    // A total of 0 keeps the progress silent, so these runs print no progress lines.
    SecondStageProgress progress(0, 0);
    runSecondStage(pool.get(), params, out, progress);
    if (pool) pool->stopPool();
    // A member of a local variable is not moved by itself on return, and lists of unique_ptr
    // cannot be copied, so the move has to be written out.
    return std::move(out.pairs);
}

TEST(SecondStage, PartnersEqualANaiveSearch) {
    for (uint32_t s : {11u, 12u, 13u}) {
        SCOPED_TRACE(s);
        RecordSet set(s, 40, 40);
        const SecondStageParams params = set.params();
        const BreakendPairMap got = runStage(params, 0);
        // The first partner in scan order, by base loops.
        std::map<std::pair<std::string, uint32_t>, std::pair<const PointMtStruct*, NaiveSeeded>> want;
        // A record looks only at those after it: the rest of its own contig, then every later
        // contig in full. So a pair is reached from its earlier record alone and cannot turn up
        // twice.
        for (auto it = set.map.begin(); it != set.map.end(); ++it) {
            for (uint32_t i = 0; i < it->second.size(); ++i) {
                const PointMtStruct& r = *it->second[i];
                if (int(r.rct) <= params.minSupport || r.length() < int(params.minLength)) continue;
                const std::string s1 = seedText(r);
                // A clip longer than 30 raises the length the match must reach: altLength 45 asks
                // for 45. The partner's own clip can raise it further in the call below.
                const int minLen = std::max<int>(int(params.minLength), r.altLength);
                bool done = false;
                for (auto v = it; v != set.map.end() && !done; ++v) {
                    for (size_t q = v == it ? i + 1 : 0; q < v->second.size() && !done; ++q) {
                        const PointMtStruct& o = *v->second[q];
                        // Positions are unsigned, so they are widened before subtracting; a plain
                        // difference would wrap when the partner lies to the left. The distance
                        // counts only between records of the same contig.
                        const int64_t d = std::llabs(int64_t(o.pos) - int64_t(r.pos));
                        if (v->first == it->first && d <= int64_t(params.minDist)) continue;
                        if (o.seedOffset < 0) continue;
                        std::string s2;
                        unpackBases(o.bases, 0, o.length(), s2);
                        // The whole partner is unpacked to plain letters and compared base by
                        // base, so the expected result owes nothing to the packed comparison of
                        // the stage.
                        const NaiveSeeded m = naiveSeeded(s1, s2, kSeedK, o.seedOffset, kSeedK,
                                                          std::max<int>(minLen, o.altLength), r.refLength, 10,
                                                          r.side, int(r.side == 'R' ? r.pos - 1 : r.pos));
                        if (m.ret != 0) continue;
                        want[{it->first, i}] = {&o, m};
                        // Ends both partner loops: the first match in scan order wins, even if a
                        // later one would be longer.
                        done = true;
                    }
                }
            }
        }
        size_t n = 0;
        for (const auto& [key, expect] : want) {
            SCOPED_TRACE(key.first + ":" + std::to_string(key.second));
            const auto c = got.find(key.first);
            // Asserted, not expected, because the next lines go through the iterator.
            ASSERT_NE(c, got.end());
            const auto e = c->second.find(key.second);
            ASSERT_NE(e, c->second.end());
            ASSERT_EQ(e->second.size(), 1u);
            const BNDIndex& b = *e->second[0];
            EXPECT_EQ(b.second, expect.first);
            EXPECT_EQ(int(b.pos1), expect.second.pos1);
            EXPECT_EQ(b.shift, expect.second.shift);
            EXPECT_EQ(int(b.support1), expect.second.left);
            EXPECT_EQ(int(b.support2), expect.second.right);
            ++n;
        }
        // The loop above finds pairs that are missing or different; this count finds extra ones
        // the naive search did not have. The line after it makes sure the comparison was not made
        // on almost nothing.
        EXPECT_EQ(describe(got).size(), n);
        EXPECT_GT(n, 20u);
    }
}

TEST(SecondStage, SameMapForAnyThreadCount) {
    RecordSet set(21, 60, 60);
    const SecondStageParams params = set.params();
    const std::vector<std::string> alone = describe(runStage(params, 0));
    // Without this check, empty results from all three runs would also count as equal.
    EXPECT_GT(alone.size(), 30u);
    EXPECT_EQ(describe(runStage(params, 1)), alone);
    EXPECT_EQ(describe(runStage(params, 8)), alone);
}

TEST(SecondStage, RecordsAndPartnersOutsideTheBounds) {
    // One planted junction on chr1 between 5000 ('R') and 8000 ('L').
    BaseBlockPool pool;
    std::mt19937 rng(5);
    const std::string g = randomBases(rng, 10000);
    ClipLists lists;
    // The clip is the sequence from 8000 on and the anchor the 60 bases before 5000. The next
    // record mirrors it, so the two match each other and lie 3000 apart.
    lists["chr1"].push_back(clip(pool, 'R', 5000, g.substr(8000, 40), g.substr(4940, 60)));
    lists["chr1"].push_back(clip(pool, 'L', 8000, g.substr(4960, 40), g.substr(8000, 60)));
    for (PointMtStruct& r : lists["chr1"]) seed(r);
    // The two records are 3000 apart. A minDist of 3000 refuses them and 2999 lets them pair, so
    // the distance must be greater than the limit; support must likewise be greater than 4.
    const struct {
        const char* name;
        uint32_t support, minDist;
        bool indexed;
        size_t pairs;
    } cases[] = {
        {"paired", 5, 100, true, 1},
        {"support equal to the minimum", 4, 100, true, 0},
        {"exactly minDist apart", 5, 3000, true, 0},
        {"one base further", 5, 2999, true, 1},
        {"contig not indexed", 5, 100, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipPointerLists map;
        for (PointMtStruct& r : lists["chr1"]) {
            // The records are shared by all cases, so each case writes its own support over that
            // of the one before.
            r.rct = c.support;
            map["chr1"].push_back(&r);
        }
        std::map<std::string, int> index;
        if (c.indexed) index["chr1"] = 0;
        std::vector<PMUGroup> groups;
        const SecondStageParams p = stageParams(map, groups, index, c.minDist);
        BreakendPairs out;
        SecondStageProgress progress(1, 0);
        // With a total of 1 the single count reaches 100 % and prints a line, which is caught here
        // and dropped.
        testing::internal::CaptureStderr();
        runSecondStage(nullptr, p, out, progress);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(describe(out.pairs).size(), c.pairs);
        // The first record accounts for the one after it when it runs.
        EXPECT_EQ(progress.done(), c.support > 4 && c.indexed ? 1u : 0u);
        if (c.pairs) {
            // Indexing would create missing entries, so this is done only where a pair is
            // expected. The first 0 is the index of the record, the second its first partner.
            const BNDIndex& b = *out.pairs["chr1"][0][0];
            EXPECT_EQ(b.first, map["chr1"][0]);
            EXPECT_EQ(b.second, map["chr1"][1]);
            // This destroys the pairs, so b must not be used from here on.
            releasePairs(out.pairs);
            EXPECT_TRUE(out.pairs["chr1"][0].empty());
        }
    }
}

// The passes over a second stage's pairs, in the order read-pair clustering
// runs them, into the sorted output: bcftools reads every line and the
// independent mate check holds.
TEST(SecondStage, PassesWriteWhatTheOraclesRead) {
    QV_NEED(testutil::haveTool("bcftools"), "bcftools");
    RecordSet set(41, 80, 40);
    const SecondStageParams params = set.params();
    BreakendPairMap pairs = runStage(params, 4);
    std::vector<Contig> contigs(set.genome.size());
    size_t i = 0;
    for (const auto& [name, seq] : set.genome) {
        // The characters belong to the keys of set.genome, which live to the end of the test, so a
        // pointer to them stays valid.
        contigs[i].name = name.c_str();
        contigs[i++].length = uint32_t(seq.size());
    }
    std::vector<const Contig*> table;
    // The pairs carry the numbers of set.contigIndex, while the passes look contigs up in table;
    // both have to agree. table points into contigs, which must therefore not be resized any more.
    ASSERT_EQ(buildContigIndex(contigs, table, set.lists), set.contigIndex);
    // Read-pair support on every third pair, so that the first pass records some.
    size_t n = 0;
    for (auto& [c, byIndex] : pairs)
        for (auto& [k, list] : byIndex)
            for (auto& p : list) p->count1 = n++ % 3 == 0 ? 2 : 0;
    // Insertion candidates: per contig, each pair offered the others after it.
    InsertionPairMap insertions;
    // The inner loop stops at the first partner that makes an insertion, so a pair starts at most
    // one, though it may serve as partner for several.
    for (auto& [c, byIndex] : pairs)
        for (auto a = byIndex.begin(); a != byIndex.end(); ++a)
            for (auto b = std::next(a); b != byIndex.end(); ++b)
                if (makeInsertionPair(*a->second[0], *b->second[0], set.contigIndex[c], 300, 10, insertions[c],
                                      false))
                    break;
    testutil::TempDir dir;
    const std::string out = dir.file("passes.vcf.gz");
    SvVcfOutput o("DIze", out, "");
    o.open(0, "TUMOR", "");
    PairPassContext ctx;
    ctx.out = o.sink();
    ctx.contigs = &table;
    ctx.groups = &set.groups;
    // Starts empty and goes through the first four passes as one object, so the order of the calls
    // decides what each of them finds in it.
    KnownBreakpoints known;
    // Shared by the three breakend passes, so the numbering goes on from one to the next. It
    // counts lines, two for each pair, which is why it can be compared with the number of records
    // below.
    unsigned bnd = 0;
    int ins = 0;
    BreakendPassLimits limits;
    limits.gapLimit = 0;
    limits.overlapLimit = 10;
    limits.slack = 5;
    limits.recordThreshold = 30;
    limits.passThreshold = 30;
    brnResolve(pairs, limits, known, ctx, &bnd);
    insResolve(insertions, known, 10, 30, 30, ctx, &ins);
    emitBreakendPairs(pairs, known, 300, false, 30, ctx, &bnd);
    emitInsertionPairs(insertions, known, 300, 10, 30, ctx, &ins);
    brnResolve2ndRnd(pairs, false, 30, ctx, &bnd);
    o.finish(contigs, dir.path(), nullptr);
    // The pairs may go only after the last pass that reads them.
    releasePairs(pairs);
    EXPECT_GT(bnd, 40u);
    EXPECT_GT(ins, 0);
    const std::string rc = testutil::runOutput("bcftools view -H '" + out + "' 2>/dev/null | wc -l");
    // Every record counted by the passes must come back from the finished file, so none was lost
    // in sorting and none written without being counted.
    EXPECT_EQ(std::stoul(rc), bnd + unsigned(ins));
    // runOutput hands back only text, so the exit status is added as a last line and checked
    // together with the output.
    const std::string check = testutil::runOutput("/usr/bin/python3 '" QV_TESTDATA_DIR
                                                  "/../tests/tools/check_sv_vcf.py' '" + out + "' 2>&1; echo rc=$?");
    EXPECT_EQ(check, "ok\nrc=0\n");
}

}  // namespace

// The minimizer index: adding, building (single and multi index, cid ranges,
// low-quality keys), pruning, and its file read by an independent parser,
// round trips and damaged files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/minimizer/MinimerIndex.h"

namespace {

using MinimizerAligner::CidRange;
using MinimizerAligner::MinimerIndex;
using MinimizerAligner::Minimizer;
using MinimizerAligner::Param;

// Comparing these words as numbers orders postings by cid, then position, then strand, which is
// the order the tests expect in items. yWord(1, 20, 1) is 0x100000029. The position must stay
// below 2^31, or its top bit would run into the cid.
uint64_t yWord(uint32_t cid, uint32_t pos, uint32_t strand) {
    return uint64_t(cid) << 32 | uint64_t(pos) << 1 | strand;
}

// Minimizers with the given keys at positions 10, 20, ... of cid.
std::vector<Minimizer> withKeys(uint32_t cid, const std::vector<uint64_t>& keys) {
    // The strand alternates, starting with 0, so withKeys(1, {7, 8, 7}) has the y words (1, 10,
    // 0), (1, 20, 1) and (1, 30, 0). Tests that expect a cleared strand bit rely on the 1 at every
    // second key.
    std::vector<Minimizer> ms;
    for (size_t i = 0; i < keys.size(); ++i) {
        Minimizer m;
        m.x = keys[i] << 8 | 23;
        m.y = yWord(cid, uint32_t(10 * (i + 1)), uint32_t(i & 1));
        ms.push_back(m);
    }
    return ms;
}

Param indexParam(int multiLen, int maxOcc, double lqRatio) {
    Param p;
    p.multi_len = multiLen;
    p.max_occ = maxOcc;
    p.multi_lq_ratio = lqRatio;
    return p;
}

// The multi index as key text -> postings, for comparisons.
std::map<std::vector<uint64_t>, std::vector<uint64_t>> multiOf(const MinimerIndex& idx) {
    std::map<std::vector<uint64_t>, std::vector<uint64_t>> m;
    // The cid ranges are left out here, so callers that care about them compare them separately.
    for (const auto& e : idx.multi_index) m[e.first] = e.second.items;
    return m;
}

TEST(MinimerIndex, AddSequenceReplaces) {
    MinimerIndex idx;
    idx.addSequence(4, "a", 100, withKeys(4, {1, 2, 3}));
    // The same cid again: the new entry takes the place of the old one, and the minimizers are not
    // merged.
    idx.addSequence(4, "b", 50, withKeys(4, {9}));
    ASSERT_EQ(idx.seq_table.size(), 1u);
    const auto& e = idx.seq_table.at(4);
    EXPECT_STREQ(e.name, "b");
    EXPECT_EQ(e.length, 50u);
    EXPECT_EQ(e.minimizers, withKeys(4, {9}));
}

TEST(MinimerIndex, BuildSingleIndexAndCidRanges) {
    MinimerIndex idx;
    // Key 7 at cid 1 twice, cid 2 once and cid 5 once.
    idx.addSequence(5, "e", 100, withKeys(5, {7}));
    // The sequences are added in the order 5, 1, 2, so the ascending postings expected below must
    // come from build and not from the order of insertion.
    idx.addSequence(1, "a", 100, withKeys(1, {7, 8, 7}));
    idx.addSequence(2, "b", 100, withKeys(2, {7}));
    ASSERT_TRUE(idx.build(Param()));
    EXPECT_TRUE(idx.model_ready);
    const auto& seven = idx.single_index.at(7);
    EXPECT_EQ(seven.items, (std::vector<uint64_t>{yWord(1, 10, 0), yWord(1, 30, 0), yWord(2, 10, 0), yWord(5, 10, 0)}));
    // Each range is a cid with a half-open span of indexes into items: {1, 0, 2} says that items 0
    // and 1 belong to cid 1. The spans join without gaps and end at the number of items.
    EXPECT_EQ(seven.cid_ranges, (std::vector<CidRange>{{1, 0, 2}, {2, 2, 3}, {5, 3, 4}}));
    EXPECT_EQ(idx.single_index.at(8).items, std::vector<uint64_t>{yWord(1, 20, 1)});
    EXPECT_EQ(idx.single_index.at(8).cid_ranges, (std::vector<CidRange>{{1, 0, 1}}));
    EXPECT_EQ(idx.single_index.size(), 2u);
}

// A window of multi_len neighbouring keys is filed under the smaller of its forward and reversed
// reading, so both strands of a sequence meet at one key. {5, 9, 3} is filed as {3, 9, 5}. The
// strand bit of the posting tells which reading was used, and a window equal to its own reverse is
// dropped.
TEST(MinimerIndex, BuildMultiIndexCases) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint64_t>> seqs;  // keys per cid 0, 1, ...
        Param p;
        std::map<std::vector<uint64_t>, std::vector<uint64_t>> want;
    };
    // max_occ -1 makes every key low quality.
    const Case cases[] = {
        {"fewer minimizers than multi_len", {{1, 2}}, indexParam(3, -1, 0.25), {}},
        {"multi_len 1 reads the same both ways", {{1, 2, 3}}, indexParam(1, -1, 0.25), {}},
        {"palindromic window 5 9 5", {{5, 9, 5}}, indexParam(3, -1, 0.25), {}},
        // Forward order smaller: posting is the last y, strand cleared.
        {"forward window", {{3, 9, 5}}, indexParam(3, -1, 0.25), {{{3, 9, 5}, {yWord(0, 30, 0)}}}},
        // Reversed smaller: posting is the first y, strand set.
        {"reversed window", {{5, 9, 3}}, indexParam(3, -1, 0.25), {{{3, 9, 5}, {yWord(0, 10, 1)}}}},
        {"both orientations meet",
         {{3, 9, 5}, {5, 9, 3}},
         indexParam(3, -1, 0.25),
         {{{3, 9, 5}, {yWord(0, 30, 0), yWord(1, 10, 1)}}}},
        {"first differing word decides", {{4, 1, 2, 4}}, indexParam(4, -1, 0.25), {{{4, 1, 2, 4}, {yWord(0, 40, 0)}}}},
        {"sliding windows",
         {{1, 2, 3, 4}},
         indexParam(2, -1, 0.25),
         {{{1, 2}, {yWord(0, 20, 0)}}, {{2, 3}, {yWord(0, 30, 0)}}, {{3, 4}, {yWord(0, 40, 0)}}}},
        {"no low-quality key, no window", {{3, 9, 5}}, indexParam(3, 1000, 0.25), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MinimerIndex idx;
        // The index in seqs serves as the cid, which is why the expected postings use cid 0 and 1.
        for (size_t i = 0; i < c.seqs.size(); ++i) idx.addSequence(int32_t(i), "s", 1000, withKeys(uint32_t(i), c.seqs[i]));
        ASSERT_TRUE(idx.build(c.p));
        EXPECT_EQ(multiOf(idx), c.want);
        // The map comparison ignores cid ranges, so this loop checks that build fills them for
        // windows too.
        for (const auto& e : idx.multi_index) {
            EXPECT_TRUE(std::is_sorted(e.second.items.begin(), e.second.items.end()));
            EXPECT_FALSE(e.second.cid_ranges.empty());
        }
    }
}

// Pins the limit as strict: a key with exactly max_occ postings still counts as high quality, and
// one more makes it low quality.
TEST(MinimerIndex, LowQualityAtMaxOcc) {
    // Key 7 is frequent; key 8 has max_occ postings, then one more. A window
    // (7, 8) needs both low quality (ratio 1).
    for (int extra = 0; extra <= 1; ++extra) {
        SCOPED_TRACE(extra);
        MinimerIndex idx;
        // The probe is the only sequence with two keys and so the only one that can form a window
        // at multi_len 2. The others merely raise the posting counts.
        idx.addSequence(0, "probe", 100, withKeys(0, {7, 8}));
        int32_t cid = 1;
        // Together with the probe this gives key 7 four postings, above the limit of 3 in both
        // rounds. The cid runs on into the next loop so that no sequence replaces an earlier one.
        for (int i = 0; i < 3; ++i, ++cid) idx.addSequence(cid, "s", 100, withKeys(uint32_t(cid), {7}));
        // 8 already has one posting from cid 0: 2 more make max_occ = 3.
        for (int i = 0; i < 2 + extra; ++i, ++cid) idx.addSequence(cid, "s", 100, withKeys(uint32_t(cid), {8}));
        ASSERT_TRUE(idx.build(indexParam(2, 3, 1.0)));
        EXPECT_EQ(idx.single_index.at(8).items.size(), size_t(3 + extra));
        // With extra = 0 only key 7 is low quality, half of the window, which misses the ratio
        // 1.0. With extra = 1 both keys are, and the window is filed forward: position 20 of its
        // last key, strand cleared.
        if (extra)
            EXPECT_EQ(multiOf(idx), (std::map<std::vector<uint64_t>, std::vector<uint64_t>>{{{7, 8}, {yWord(0, 20, 0)}}}));
        else
            EXPECT_TRUE(idx.multi_index.empty());
    }
}

TEST(MinimerIndex, BuildRefusesWhatTheRoutinesCannotHold) {
    // Values just outside what build takes at either end are tried; a multi_len of 1 is accepted
    // in the cases above.
    for (int multiLen : {0, 32}) {
        MinimerIndex idx;
        idx.addSequence(0, "s", 100, withKeys(0, {1, 2, 3}));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(idx.build(indexParam(multiLen, -1, 0.25)));
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("multi_len"), std::string::npos);
        // A refused build must not leave the index marked as ready.
        EXPECT_FALSE(idx.model_ready);
    }
    Param p;
    p.max_candidates = 0;
    // The index has no sequences, which build accepts under usable parameters, so the refusal here
    // can only come from max_candidates.
    MinimerIndex idx;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(idx.build(p));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("max_candidates"), std::string::npos);
}

// Keys 1, 2 and 3 have one, two and three postings. pruneSingle(2) drops only key 3, since a key
// with exactly the given count stays; pruneSingle(0) drops the rest because an indexed key has at
// least one posting.
TEST(MinimerIndex, PruneSingle) {
    MinimerIndex idx;
    idx.addSequence(0, "a", 100, withKeys(0, {1, 2, 3}));
    idx.addSequence(1, "b", 100, withKeys(1, {2, 3}));
    idx.addSequence(2, "c", 100, withKeys(2, {3}));
    ASSERT_TRUE(idx.build(Param()));
    idx.pruneSingle(2);
    EXPECT_EQ(idx.single_index.size(), 2u);
    EXPECT_EQ(idx.single_index.count(3), 0u);
    idx.pruneSingle(0);
    EXPECT_TRUE(idx.single_index.empty());
}

// The hash starts from the first word, then multiplies by 131 and adds the next word, wrapping
// modulo 2^64. {5, 7, 11} gives 662 * 131 + 11 = 86733. The last case checks the wrap: ~0 * 131 +
// 2 ends up as 2^64 - 129.
TEST(MinimerIndex, KeyVectorHash) {
    const MinimizerAligner::KeyVectorHash h;
    EXPECT_EQ(h({5}), 5u);
    EXPECT_EQ(h({5, 7, 11}), size_t((5 * 131 + 7) * 131 + 11));
    EXPECT_EQ(h({~0ULL, 2}), size_t(~0ULL * 131 + 2));
}

// ---------------------------------------------------------------------------
// Index file

std::string tempPath(const std::string& name) {
    // The process id keeps test processes that run at the same time from sharing a file.
    return ::testing::TempDir() + "minidx_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened reads as an empty vector, so callers notice it through the size or
// content they expect.
std::vector<char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// An index of a few random sequences sketched for real, with shared and
// repeated keys (one sequence is a copy of another's middle, one is a
// tandem repeat).
MinimerIndex sampleIndex(const Param& p) {
    // The fixed seed makes each call with equal parameters build the same index. The save and load
    // test relies on this when it calls the function a second time to get a copy to prune.
    std::mt19937 g(17);
    std::vector<std::string> seqs;
    for (int i = 0; i < 4; ++i) {
        std::string s;
        for (int j = 0; j < 400 + 100 * i; ++j) s += "ACGT"[g() % 4];
        seqs.push_back(s);
    }
    seqs.push_back(seqs[1].substr(100, 200));
    // The 37-base unit is repeated 12 times, 444 bases in all, so its keys recur far more often
    // than the max_occ of sampleParam and supply low-quality windows.
    std::string unit = seqs[0].substr(0, 37), tandem;
    for (int i = 0; i < 12; ++i) tandem += unit;
    seqs.push_back(tandem);
    MinimerIndex idx;
    std::vector<Minimizer> ms;
    for (size_t i = 0; i < seqs.size(); ++i) {
        // The cids are 0, 3, 6 and so on, so code that mistakes a sequence's place in the table
        // for its cid shows up.
        EXPECT_TRUE(MinimizerAligner::sketch(seqs[i].data(), int32_t(seqs[i].size()), p, uint32_t(i * 3), ms));
        idx.addSequence(int32_t(i * 3), "seq", seqs[i].size(), ms);
    }
    EXPECT_TRUE(idx.build(p));
    return idx;
}

Param sampleParam() {
    Param p;
    p.w = 5;
    p.k = 15;
    p.max_occ = 2;
    p.multi_len = 3;
    return p;
}

// What the independent parser should print for idx.
std::string expectedDump(const MinimerIndex& idx) {
    // Ordered maps give the dump a fixed ascending order that does not depend on how the index
    // iterates. The text is compared exactly, so spacing and hex format must match the parser's
    // output as well.
    std::map<uint64_t, std::vector<uint64_t>> keys;
    for (const auto& e : idx.single_index) keys[e.first] = e.second.items;
    std::map<int32_t, const MinimizerAligner::SeqEntry*> seqs;
    for (const auto& s : idx.seq_table) seqs[s.first] = &s.second;
    std::string out;
    // The longest piece is a seq header with at most 58 characters plus the terminator, so 64
    // bytes are enough.
    char buf[64];
    for (const auto& k : keys) {
        snprintf(buf, sizeof buf, "key %llx %zu ", (unsigned long long)k.first, k.second.size());
        out += buf;
        for (size_t i = 0; i < k.second.size(); ++i) {
            snprintf(buf, sizeof buf, i ? " %llx" : "%llx", (unsigned long long)k.second[i]);
            out += buf;
        }
        out += "\n";
    }
    for (const auto& s : seqs) {
        snprintf(buf, sizeof buf, "seq %d %llu %zu ", s.first, (unsigned long long)s.second->length,
                 s.second->minimizers.size());
        out += buf;
        for (size_t i = 0; i < s.second->minimizers.size(); ++i) {
            snprintf(buf, sizeof buf, i ? " %llx:%llx" : "%llx:%llx", (unsigned long long)s.second->minimizers[i].x,
                     (unsigned long long)s.second->minimizers[i].y);
            out += buf;
        }
        out += "\n";
    }
    return out;
}

std::string runDump(const std::string& path, int* status) {
    const std::string cmd =
        std::string("/usr/bin/python3 ") + QV_SOURCE_DIR + "/tests/tools/minimizer_index_dump.py " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    // If popen fails, p is null, the loop does not run and the status becomes -1. Otherwise the
    // status is what pclose returns, 0 only when the script exits normally with 0. Error output is
    // merged into the text, so a failing test shows it.
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    *status = p ? pclose(p) : -1;
    return out;
}

void expectSameIndex(const MinimerIndex& a, const MinimerIndex& b) {
    // Equal sizes plus a lookup of each key of a in b prove that both hold the same keys. A fatal
    // assertion here leaves only this function, and the calling test goes on.
    ASSERT_EQ(a.single_index.size(), b.single_index.size());
    for (const auto& e : a.single_index) {
        const auto it = b.single_index.find(e.first);
        ASSERT_NE(it, b.single_index.end()) << std::hex << e.first;
        EXPECT_EQ(it->second.items, e.second.items);
        EXPECT_EQ(it->second.cid_ranges, e.second.cid_ranges);
    }
    EXPECT_EQ(multiOf(a), multiOf(b));
    for (const auto& e : a.multi_index) EXPECT_EQ(b.multi_index.at(e.first).cid_ranges, e.second.cid_ranges);
    ASSERT_EQ(a.seq_table.size(), b.seq_table.size());
    // Names are not compared, because a loaded index calls its sequences "unknown".
    for (const auto& s : a.seq_table) {
        const auto& t = b.seq_table.at(s.first);
        EXPECT_EQ(t.length, s.second.length);
        EXPECT_EQ(t.minimizers, s.second.minimizers);
    }
}

TEST(MinimerIndexFile, IndependentParserReadsIt) {
    const MinimerIndex idx = sampleIndex(sampleParam());
    // Makes sure that the saved index has windows. The expected dump lists none of them: the file
    // carries keys and sequences only.
    ASSERT_FALSE(idx.multi_index.empty());
    const std::string path = tempPath("parse.idx");
    ASSERT_TRUE(idx.save(path));
    int status = 0;
    const std::string dump = runDump(path, &status);
    EXPECT_EQ(status, 0) << dump;
    EXPECT_EQ(dump, expectedDump(idx));
    remove(path.c_str());
}

TEST(MinimerIndexFile, SaveLoadSaveAndLookups) {
    const Param p = sampleParam();
    const MinimerIndex built = sampleIndex(p);
    const std::string a = tempPath("a.idx"), b = tempPath("b.idx");
    ASSERT_TRUE(built.save(a));
    MinimerIndex loaded;
    // An entry from before the load, used to check that load replaces the contents instead of
    // adding to them.
    loaded.addSequence(99, "stale", 5, withKeys(99, {1, 2, 3}));
    ASSERT_TRUE(loaded.load(a));
    // The multi index is not in the file, so a loaded index is not ready until build has run.
    EXPECT_FALSE(loaded.model_ready);
    EXPECT_EQ(loaded.seq_table.count(99), 0u);
    for (const auto& s : loaded.seq_table) EXPECT_STREQ(s.second.name, "unknown");
    ASSERT_TRUE(loaded.save(b));
    // Equal bytes mean that what load restores is enough to write the file again, and that its
    // layout does not depend on how the index was filled.
    EXPECT_EQ(readBytes(a), readBytes(b));
    // Building a loaded index adds the multi index without repeating postings.
    ASSERT_TRUE(loaded.build(p));
    EXPECT_TRUE(loaded.model_ready);
    expectSameIndex(built, loaded);
    // A further build on the same object must also leave the postings as they are instead of
    // appending them again.
    ASSERT_TRUE(loaded.build(p));
    expectSameIndex(built, loaded);
    // A pruned index keeps its pruning through the file.
    MinimerIndex pruned = sampleIndex(p);
    // Drops the keys with more than one posting. Their minimizers remain in the sequence table, so
    // the builds below would bring them back if they recounted from it.
    pruned.pruneSingle(1);
    ASSERT_TRUE(pruned.save(a));
    MinimerIndex again;
    ASSERT_TRUE(again.load(a));
    ASSERT_TRUE(again.build(p));
    // The first build of this index came before the pruning. Building it again puts both sides in
    // the same state before they are compared.
    ASSERT_TRUE(pruned.build(p));
    expectSameIndex(pruned, again);
    remove(a.c_str());
    remove(b.c_str());
}

TEST(MinimerIndexFile, EmptyIndex) {
    MinimerIndex empty, loaded;
    const std::string path = tempPath("empty.idx");
    ASSERT_TRUE(empty.save(path));
    // Four words of 8 bytes remain: prefix, key count 0, sequence count 0 and suffix.
    EXPECT_EQ(readBytes(path).size(), 32u);
    ASSERT_TRUE(loaded.load(path));
    EXPECT_TRUE(loaded.single_index.empty());
    EXPECT_TRUE(loaded.seq_table.empty());
    remove(path.c_str());
}

// Stores v with its lowest byte first, whatever the byte order of the machine: 0xacad becomes ad
// ac followed by six zero bytes. There must be 8 bytes from at onwards.
void putWord(std::vector<char>& bytes, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes[at + size_t(i)] = char(v >> (8 * i));
}

TEST(MinimerIndexFile, DamagedFilesAreRefused) {
    MinimerIndex small;
    small.addSequence(1, "a", 100, withKeys(1, {7, 8}));
    small.addSequence(2, "b", 100, withKeys(2, {7}));
    ASSERT_TRUE(small.build(Param()));
    const std::string good = tempPath("good.idx");
    ASSERT_TRUE(small.save(good));
    const std::vector<char> bytes = readBytes(good);
    // prefix, keys 2, (7, 2 postings), (8, 1 posting), seqs 2, seq 1 with 2
    // minimizers, seq 2 with 1, suffix.
    ASSERT_EQ(bytes.size(), size_t(8 + 8 + 8 * 4 + 8 * 3 + 8 + (20 + 32) + (20 + 16) + 8));
    // Key 7 takes bytes 16 to 47: the key, its count at 24 and two postings. Key 8 therefore
    // starts at 48 and the sequence count is at 72. Sequence 1 starts at 80, and its cid and
    // length fill 12 bytes before the minimizer count at 92.
    const size_t keyCount = 8, firstPostings = 24, secondKey = 48, seqCount = 72, firstMinimizers = 92;

    struct Case {
        std::string what;
        std::vector<char> file;
        const char* message;
    };
    std::vector<Case> cases;
    auto patched = [&](size_t at, uint64_t v) {
        std::vector<char> b = bytes;
        putWord(b, at, v);
        return b;
    };
    cases.push_back({"another prefix", patched(0, 0xacad), "due to prefix check"});
    cases.push_back({"another suffix", patched(bytes.size() - 8, 0), "due to prefix check"});
    cases.push_back({"missing suffix", std::vector<char>(bytes.begin(), bytes.end() - 8), "due to prefix check"});
    // Sequence 1 has a 20-byte header, so cuts at multiples of 8 also fall inside its fields, such
    // as 96 within the count at 92. The message depends on where the data ends, so only its common
    // start is required. A cut at 0 is an empty file.
    for (size_t cut = 0; cut < bytes.size(); cut += 8)
        cases.push_back({"cut at " + std::to_string(cut), std::vector<char>(bytes.begin(), bytes.begin() + long(cut)),
                         "due to "});
    cases.push_back({"cut inside a word", std::vector<char>(bytes.begin(), bytes.end() - 3), "due to prefix check"});
    cases.push_back({"key count too large", patched(keyCount, 1ULL << 40), "key count"});
    cases.push_back({"key count huge", patched(keyCount, ~0ULL), "key count"});
    cases.push_back({"posting count too large", patched(firstPostings, 1000), "posting count"});
    cases.push_back({"posting count huge", patched(firstPostings, ~0ULL >> 1), "posting count"});
    // Ten sequences need at least 10 * 20 = 200 bytes of headers, but only 96 bytes follow the
    // count.
    cases.push_back({"sequence count too large", patched(seqCount, 10), "sequence count"});
    // 2^60 minimizers of 16 bytes make 2^64 bytes, which wraps to 0 in 64-bit arithmetic. The
    // count has to be refused without trusting that product.
    cases.push_back({"minimizer count too large", patched(firstMinimizers, 1ULL << 60), "minimizer count"});
    std::vector<char> trailing = bytes;
    trailing.push_back(0);
    cases.push_back({"a byte after the suffix", trailing, "after the suffix"});
    // The file lists key 7 first, so changing the second key from 8 to 7 repeats it while all
    // counts still fit.
    cases.push_back({"a key given twice", patched(secondKey, 7), "given twice"});

    const std::string bad = tempPath("bad.idx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(bad, c.file);
        MinimerIndex idx;
        // The index is filled and built beforehand so that the checks after the failed load can
        // tell an untouched object from a cleared or half-loaded one.
        idx.addSequence(5, "kept", 10, withKeys(5, {3}));
        ASSERT_TRUE(idx.build(Param()));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(idx.load(bad));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Error : corrupted idx file " + bad + " "), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Untouched by the failed load.
        EXPECT_TRUE(idx.model_ready);
        ASSERT_EQ(idx.seq_table.size(), 1u);
        EXPECT_STREQ(idx.seq_table.at(5).name, "kept");
        ASSERT_EQ(idx.single_index.size(), 1u);
        EXPECT_EQ(idx.single_index.at(3).cid_ranges.size(), 1u);
    }
    remove(bad.c_str());
    remove(good.c_str());
}

// A file that cannot be opened raises an exception, unlike a damaged one, for which load returns
// false. The path appears only in the stderr message, not in the text of the exception.
TEST(MinimerIndexFile, OpenFailuresThrow) {
    MinimerIndex idx;
    const std::string missing = tempPath("no/such/dir/x.idx");
    ::testing::internal::CaptureStderr();
    try {
        idx.load(missing);
        // Reached only if load returns normally. It records a failure without throwing, so the
        // handler below does not swallow it.
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open file to load MinimerIndex");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error : Failed to open file " + missing + " to load MinimerIndex\n");
    ::testing::internal::CaptureStderr();
    try {
        idx.save(missing);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open file to save MinimerIndex");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error : Failed to open file " + missing + " to save MinimerIndex\n");
}

TEST(MinimerIndexFile, FailedWriteLeavesNoFile) {
    const MinimerIndex idx = sampleIndex(sampleParam());
    const std::string path = tempPath("full.idx");
    writeBytes(path, {'o', 'l', 'd'});
    // A file size limit makes the writes fail (EFBIG) instead of raising
    // SIGXFSZ, which is ignored here. It holds the captured message (a file
    // too), not the index.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    const bool ok = idx.save(path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The limit and the handler are restored before the results are checked, so the checks and the
    // files written from here on are not affected by them.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    // The same index saves without the limit and takes more than 1024 bytes, which shows that the
    // limit is what made the first save fail.
    ASSERT_TRUE(idx.save(path + ".whole"));
    EXPECT_GT(readBytes(path + ".whole").size(), 1024u);
    remove((path + ".whole").c_str());
    EXPECT_NE(err.find("Error : Failed to write MinimerIndex to " + path + ": "), std::string::npos) << err;
    // The earlier file stands and no temporary is left beside it.
    EXPECT_EQ(readBytes(path), (std::vector<char>{'o', 'l', 'd'}));
    // The temporary has the process id in its name, so the test can work out the exact path that
    // must be gone.
    EXPECT_EQ(access((path + ".tmp." + std::to_string(getpid())).c_str(), F_OK), -1);
    remove(path.c_str());
}

}  // namespace

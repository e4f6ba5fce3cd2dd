#include "base/ParallelSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "base/Exception.h"

namespace {

std::vector<int> randomInts(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 1 << 30);
    std::vector<int> v(n);
    for (auto& x : v)
        x = d(rng);
    return v;
}

// Notes whether any comparison ran off the calling thread.
struct TracingLess {
    std::thread::id caller;
    std::atomic<bool>* offThread;
    bool operator()(int a, int b) const {
        if (std::this_thread::get_id() != caller)
            offThread->store(true);
        return a < b;
    }
};

class ParallelSortTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i)
            pool.startWorker([] {});
    }
    void TearDown() override { pool.stopPool(); }
    thread_coop pool;
};

TEST_F(ParallelSortTest, SortsAroundTheChunkThreshold) {
    struct Case {
        size_t n;
        bool usePool;
        bool parallel;  // chunk tasks run on pool workers
    };
    const Case cases[] = {
        {0, true, false},         {1, true, false},          {499999, true, false},
        {500000, true, true},     {1000001, true, true},     {2000000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " pool=" << c.usePool);
        std::vector<int> v = randomInts(c.n, static_cast<uint32_t>(c.n));
        std::vector<int> expect = v;
        std::sort(expect.begin(), expect.end());
        std::atomic<bool> offThread{false};
        parallelSort(c.usePool ? &pool : nullptr, v.begin(), v.end(),
                     TracingLess{std::this_thread::get_id(), &offThread});
        EXPECT_TRUE(v == expect);
        EXPECT_EQ(c.parallel, offThread.load());
    }
}

TEST_F(ParallelSortTest, LoneElementOfLastChunkMergesWhereverItFalls) {
    // 1,000,001 elements: chunks of 500,000, 500,000 and 1.
    for (int last : {-1, 500000, 2000000}) {
        SCOPED_TRACE(last);
        std::vector<int> v(1000001);
        for (size_t i = 0; i + 1 < v.size(); ++i)
            v[i] = static_cast<int>((i * 7919) % 1000000) * 2;  // even values 0..1999998
        v.back() = last;
        std::vector<int> expect = v;
        std::sort(expect.begin(), expect.end());
        parallelSort(&pool, v.begin(), v.end(), [](int a, int b) { return a < b; });
        EXPECT_TRUE(v == expect);
    }
}

TEST_F(ParallelSortTest, AllEqualKeysKeepTheMultiset) {
    struct Item {
        int key;
        int id;
    };
    std::vector<Item> v(1000001);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = {7, static_cast<int>(i)};
    parallelSort(&pool, v.begin(), v.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    std::vector<char> seen(v.size(), 0);
    for (const auto& it : v) {
        ASSERT_EQ(7, it.key);
        ASSERT_FALSE(seen[it.id]);
        seen[it.id] = 1;
    }
}

TEST_F(ParallelSortTest, DequeOfPointers) {
    std::vector<int> values = randomInts(600000, 5);
    std::deque<const int*> d;
    for (const int& x : values)
        d.push_back(&x);
    parallelSort(&pool, d.begin(), d.end(), [](const int* a, const int* b) { return *a < *b; });
    ASSERT_EQ(values.size(), d.size());
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end(), [](const int* a, const int* b) { return *a < *b; }));
    std::vector<const int*> ptrs(d.begin(), d.end());
    std::sort(ptrs.begin(), ptrs.end());
    EXPECT_TRUE(std::adjacent_find(ptrs.begin(), ptrs.end()) == ptrs.end());
}

TEST_F(ParallelSortTest, CalledFromInsidePoolTasks) {
    // The usual caller is an engine on a pool worker, which runs chunks
    // itself while waiting; two sorts at once share the workers.
    std::vector<std::vector<int>> data = {randomInts(1200000, 11), randomInts(1700000, 12)};
    std::vector<std::future<void>> futs;
    for (auto& v : data)
        futs.push_back(coop_async(&pool, [&v, this] {
            parallelSort(&pool, v.begin(), v.end(), [](int a, int b) { return a < b; });
        }));
    for (auto& f : futs)
        f.get();
    for (const auto& v : data)
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

// Throws when comparing a poisoned value: in one chunk, or (both heads
// poisoned) only during the merge.
struct PoisonLess {
    int poisonBelow;
    bool bothNeeded;
    bool operator()(int a, int b) const {
        bool pa = a < poisonBelow, pb = b < poisonBelow;
        if (bothNeeded ? (pa && pb) : (pa || pb))
            throw RuntimeError("corrupt record");
        return a < b;
    }
};

TEST_F(ParallelSortTest, ComparisonFailureReachesTheCaller) {
    struct Case {
        const char* name;
        bool insideTask;
        bool mergeOnly;
        size_t n;
    };
    const Case cases[] = {
        {"chunk, caller outside pool", false, false, 1000001},
        {"chunk, caller on a worker", true, false, 1000001},
        {"merge only", false, true, 1000001},
        {"below threshold", false, false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> v = randomInts(c.n, 3);
        // Negative values are poisoned; in merge-only mode one per chunk, each
        // its chunk's minimum, so only the merge compares two of them.
        v[c.n / 2] = -1;
        if (c.mergeOnly)
            v[10] = -2;
        std::vector<int> before = v;
        std::sort(before.begin(), before.end());
        PoisonLess comp{0, c.mergeOnly};
        bool thrown = false;
        auto run = [&] {
            try {
                parallelSort(&pool, v.begin(), v.end(), comp);
            } catch (const RuntimeError& e) {
                thrown = std::string(e.what()) == "corrupt record";
            }
        };
        if (c.insideTask)
            coop_async(&pool, run).get();
        else
            run();
        EXPECT_TRUE(thrown);
        std::sort(v.begin(), v.end());
        EXPECT_TRUE(v == before) << "elements lost or duplicated";
    }
}

}  // namespace

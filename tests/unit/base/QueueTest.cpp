// The blocking queue between pipeline threads: closing it with a null push.
#include "base/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace {

// A null push wakes every thread blocked in pop; each gets null once the
// queue is empty, and later pushes are ignored.
TEST(Queue, NullPushWakesEveryPopper) {
    Queue<int> q(INT_MAX);
    int item = 7;
    std::atomic<int> nulls{0}, items{0};
    std::vector<std::thread> poppers;
    for (int i = 0; i < 4; ++i)
        poppers.emplace_back([&] {
            while (int* p = q.pop()) {
                EXPECT_EQ(p, &item);
                ++items;
            }
            ++nulls;
        });
    q.push(&item);
    q.push(nullptr);
    for (std::thread& t : poppers) t.join();
    EXPECT_EQ(items.load(), 1);
    EXPECT_EQ(nulls.load(), 4);
    q.push(&item);
    EXPECT_EQ(q.pop(), nullptr);
}

}  // namespace

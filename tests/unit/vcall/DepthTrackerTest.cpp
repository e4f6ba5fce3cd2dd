#include <gtest/gtest.h>

#include <vector>

#include "algo/vcall/DepthTracker.h"

namespace {

TEST(DepthTracker, ResetAndAdvance) {
    DepthTracker t;
    EXPECT_EQ(t.reset(30, 100), 50);
    EXPECT_EQ(t.origin, 0u);
    EXPECT_EQ(t.reset(130, 100), 50);
    EXPECT_EQ(t.origin, 80u);
    std::vector<int> v(20, 7);
    t.setDepth(80, 100, v.data());
    t.setCount(80, 90, v.data());
    t.advance(120);  // 70 is not beyond 80
    EXPECT_EQ(t.origin, 80u);
    EXPECT_EQ(t.depth.size(), 20u);
    t.advance(135);  // new origin 85
    EXPECT_EQ(t.origin, 85u);
    EXPECT_EQ(t.depth.size(), 15u);
    EXPECT_EQ(t.count.size(), 5u);
    t.advance(1000);
    EXPECT_EQ(t.origin, 950u);
    EXPECT_TRUE(t.depth.empty());
    EXPECT_TRUE(t.count.empty());
    t.advance(900);  // never backwards
    EXPECT_EQ(t.origin, 950u);
}

TEST(DepthTracker, SetDepthResizesAndClipsBeforeOrigin) {
    DepthTracker t;
    t.reset(10, 4);  // origin 8
    const int a[] = {1, 2, 3, 4, 5, 6};
    t.setDepth(8, 14, a);
    EXPECT_EQ(t.depth, std::deque<int32_t>({1, 2, 3, 4, 5, 6}));
    t.setDepth(10, 12, a);  // end before the held positions: the rest is dropped
    EXPECT_EQ(t.depth, std::deque<int32_t>({1, 2, 1, 2}));
    // Values for positions before the origin are skipped, not written in front.
    t.setDepth(5, 11, a);
    EXPECT_EQ(t.depth, std::deque<int32_t>({4, 5, 6}));
    EXPECT_EQ(t.origin, 8u);
    t.setDepth(2, 6, a);  // entirely before the origin
    EXPECT_TRUE(t.depth.empty());
}

TEST(DepthTracker, MinWindowDepth) {
    DepthTracker t;
    t.reset(0, 4);
    const int v[] = {5, 5, 1, 1, 1, 1, 5, 5};
    t.setDepth(0, 8, v);
    EXPECT_EQ(t.minWindowDepth(2, 6), 1);
    EXPECT_EQ(t.minWindowDepth(2, 2), 0);
    EXPECT_EQ(t.minWindowDepth(2, 3), 2);  // centres 2 and 3: sums 12 and 8, 8/4
    t.reset(0, 10);
    t.setDepth(0, 8, v);
    EXPECT_EQ(t.minWindowDepth(0, 8), 0);  // fewer values than the window
}

TEST(DepthTracker, MedianAndRatio) {
    DepthTracker t;
    t.reset(0, 0);
    const int d[] = {3, 1, 2, 4};
    const int c[] = {6, 2, 4, 8};
    t.setDepth(0, 4, d);
    EXPECT_EQ(t.medianDepth(0, 4), 3);
    EXPECT_EQ(t.medianDepth(0, 3), 2);
    EXPECT_EQ(t.medianDepth(5, 9), 0);
    EXPECT_EQ(t.meanRatio(0, 4), 0u);  // no counts
    t.setCount(0, 4, c);
    EXPECT_EQ(t.meanRatio(0, 4), 2u);
    const int zero[] = {0, 0, 0, 0};
    t.setDepth(0, 4, zero);
    EXPECT_EQ(t.meanRatio(0, 4), 0u);
}

}  // namespace

/*
 * Tests a pool that recycles pixel buffers between video frames. A buffer is taken from the pool
 * and wrapped in a frame, and comes back when the last reference to that frame goes. A recycled
 * buffer keeps its old bytes, so whoever takes one must overwrite all of it. The tests pin which
 * buffer is chosen, how many are kept and how long the pool lives.
 */
#include "scrcpy/video/frame_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kest {
namespace {

FramePool::Buffer buffer_with_capacity(std::size_t capacity, std::size_t length = 0, std::uint8_t fill = 0) {
    FramePool::Buffer b;
    // Reserving first fixes the capacity, and the fill stays within it as long as the length is no
    // larger.
    b.reserve(capacity);
    b.assign(length, fill);
    return b;
}

std::shared_ptr<FramePool> pool_holding(std::initializer_list<std::size_t> capacities) {
    auto pool = FramePool::create();
    for (auto c : capacities) {
        pool->give_back(buffer_with_capacity(c));
    }
    return pool;
}

TEST(FramePool, EmptyPoolAllocatesExactlyNZeroBytes) {
    auto pool = FramePool::create();
    auto b = pool->take(4321);
    EXPECT_EQ(b.size(), 4321u);
    EXPECT_EQ(b.capacity(), 4321u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](auto v) { return v == 0; }));
}

TEST(FramePool, FirstFitTakesFirstLargeEnoughAndMovesLastIntoItsPlace) {
    auto pool = pool_holding({100, 500, 300});
    // 100 is too small and 500 is the first that fits, so it is handed out cut to 400 bytes with
    // its capacity unchanged.
    auto b = pool->take(400);
    EXPECT_EQ(b.capacity(), 500u);
    EXPECT_EQ(b.size(), 400u);
    EXPECT_EQ(pool->capacities(), (std::vector<std::size_t>{100, 300}));
}

TEST(FramePool, NoFitGrowsTheLastEntryAndZeroesOnlyTheGrowth) {
    auto pool = FramePool::create();
    pool->give_back(buffer_with_capacity(100));
    pool->give_back(buffer_with_capacity(300, 200, 0xAB));
    // Neither 100 nor 300 can hold 400. The last entry grows: its 200 bytes of 0xAB survive, 200
    // zero bytes follow, and the 100 stays in the pool.
    auto b = pool->take(400);
    ASSERT_EQ(b.size(), 400u);
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 200, [](auto v) { return v == 0xAB; }));
    EXPECT_TRUE(std::all_of(b.begin() + 200, b.end(), [](auto v) { return v == 0; }));
    EXPECT_EQ(pool->capacities(), (std::vector<std::size_t>{100}));
}

TEST(FramePool, RecycledBufferOfTheSameSizeKeepsItsBytes) {
    auto pool = FramePool::create();
    {
        // The frame ends with this scope, which returns its buffer; the next take then gets the
        // same bytes back uncleared.
        auto frame = PooledFrame::wrap(pool->take(64), pool);
        std::fill(frame->pixels_mut().begin(), frame->pixels_mut().end(), std::uint8_t{0x5C});
    }
    ASSERT_EQ(pool->capacities().size(), 1u);
    auto b = pool->take(64);
    EXPECT_EQ(b.size(), 64u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](auto v) { return v == 0x5C; }));
}

TEST(FramePool, HoldsAtMostTwelveBuffers) {
    auto pool = FramePool::create();
    std::vector<std::shared_ptr<PooledFrame>> frames;
    // All 13 frames live at once, so no buffer can be reused and 13 come back together; the pool
    // keeps twelve.
    for (int i = 0; i < 13; ++i) {
        frames.push_back(PooledFrame::wrap(pool->take(16), pool));
    }
    frames.clear();
    EXPECT_EQ(pool->capacities().size(), FramePool::kMaxBuffers);
}

TEST(FramePool, BufferWithoutStorageIsNotKept) {
    auto pool = FramePool::create();
    { PooledFrame frame(FramePool::Buffer{}, pool); }
    EXPECT_TRUE(pool->capacities().empty());
}

TEST(FramePool, FrameOutlivingEveryOtherPoolHandleStillReturnsSafely) {
    auto pool = FramePool::create();
    auto frame = PooledFrame::wrap(pool->take(32), pool);
    std::weak_ptr<FramePool> weak = pool;
    pool.reset();
    EXPECT_FALSE(weak.expired());  // the frame keeps its pool alive
    frame.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(FramePool, FramesReleasedOnManyThreadsAllComeBack) {
    auto pool = FramePool::create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([pool] {
            for (int i = 0; i < 2000; ++i) {
                auto f = PooledFrame::wrap(pool->take(256), pool);
                f->pixels_mut()[0] = 1;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto held = pool->capacities();
    EXPECT_GE(held.size(), 1u);
    // Each of the four threads holds at most one buffer at a time, so a fifth is never needed.
    EXPECT_LE(held.size(), 4u);
}

}  // namespace
}  // namespace kest
